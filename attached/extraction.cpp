#include "attached/extraction.h"
#include "attached/attached_data.h"
#include "attached/directory_cache.h"
#include "attached/file_writer.h"
#include "attached/tree_marker.h"
#include "base/fatal_error.h"
#include "base/launcher_state.h"
#include "base/private_access.h"
#include "base/wide_text.h"

#include <windows.h>

// Ends the process abnormally once the files handed to the writer are written, so that a
// failure of theirs, reported first, is not lost.
[[noreturn]] static void abort_after_pending_writes(void)
{
    wait_for_pending_writes();
    abort_process();
}

// Reads one name, 2 bytes at a time, up to and including its zero code unit.
static void read_entry_name(void)
{
    wchar_t *name = launcher_state.entry_name;
    for (size_t i = 0;; i++) {
        if (i >= ENTRY_NAME_CAPACITY)
            abort_after_pending_writes();
        uint16_t unit;
        read_attached_data(&unit, sizeof unit);
        name[i] = (wchar_t)unit;
        if (unit == 0)
            return;
    }
}

static uint64_t read_entry_size(void)
{
    uint8_t bytes[8];
    read_attached_data(bytes, sizeof bytes);
    uint64_t size = 0;
    for (int i = 7; i >= 0; i--)
        size = (size << 8) | bytes[i];
    return size;
}

// file_path = target_directory + "\\" + entry_name.
static void build_file_path(void)
{
    LauncherState *s = &launcher_state;
    if (!join_path(s->file_path, s->target_directory, s->entry_name, PATH_CAPACITY))
        abort_after_pending_writes();
}

// Hands the file at file_path with `size` bytes of content to the writer, slot by slot:
// the first slot creates the file, the last one closes it. Content comes in chunks, and a
// slot counts only whole chunks: when the data fails in the middle, the writer still gets
// the file and every chunk before the failure, as if it wrote chunk by chunk.
static void hand_over_entry(uint64_t size)
{
    bool first = true;
    do {
        WriteSlot *slot = claim_write_slot();
        slot->opens_file = first;
        slot->closes_file = false;
        slot->length = 0;
        if (first)
            copy_text(slot->path, launcher_state.file_path, PATH_CAPACITY);
        while (size > 0 && slot->length < WRITE_SLOT_SIZE) {
            uint32_t n = size < WRITE_CHUNK_SIZE ? (uint32_t)size : (uint32_t)WRITE_CHUNK_SIZE;
            read_attached_data(slot->data + slot->length, n);
            slot->length += n;
            size -= n;
        }
        slot->closes_file = size == 0;
        submit_write_slot();
        first = false;
    } while (size > 0);
}

void create_target_directory(void)
{
    LauncherState *s = &launcher_state;
    SECURITY_ATTRIBUTES *security = private_security_attributes();
    if (security == NULL)
        fatal_open_error(s->target_directory);
    if (CreateDirectoryW(s->target_directory, security))
        return;
    // Only missing folders above it are made; the directory itself must be new.
    if (GetLastError() != ERROR_PATH_NOT_FOUND)
        fatal_open_error(s->target_directory);
    create_containing_directories(s->target_directory);
    if (!CreateDirectoryW(s->target_directory, security))
        fatal_open_error(s->target_directory);
}

void extract_entries(bool is_child)
{
    LauncherState *s = &launcher_state;
    if (!is_child)
        start_file_writer();
    for (;;) {
        read_entry_name();
        if (s->entry_name[0] == 0) {
            // The end record: every file is in place when the extraction returns.
            wait_for_pending_writes();
            return;
        }
        build_file_path();

        if (s->main_module_path[0] == 0) {
            copy_text(s->main_module_path, s->file_path, ENTRY_NAME_CAPACITY);
            // The child only needs to know where the parent put the main module.
            if (is_child)
                return;
        }

        uint64_t size = read_entry_size();
        if (s->reuse_mode)
            record_tree_entry(s->entry_name, size);
        hand_over_entry(size);
    }
}
