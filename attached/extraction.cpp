#include "attached/extraction.h"
#include "attached/attached_data.h"
#include "attached/file_writer.h"
#include "attached/tree_marker.h"
#include "base/fatal_error.h"
#include "base/launcher_state.h"
#include "base/private_access.h"
#include "base/wide_text.h"
#include "paths/expand_spec.h"

#include <windows.h>
#include <stdlib.h>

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

// Cuts `path` at its last backslash (never the first character); false when it has none.
static bool cut_at_last_backslash(wchar_t *path)
{
    ptrdiff_t backslash = find_last_backslash(path, 1);
    if (backslash < 0)
        return false;
    path[backslash] = 0;
    return true;
}

// Tries the nearest directory first and climbs only while attempts fail; on the way back
// down each directory is tried once more (for T\a\b\f with only T present: T\a\b fails,
// T\a succeeds, T\a\b succeeds). Iterative, so a path of 2047 levels needs no deep stack:
// one buffer serves every level, climbing cuts it at a backslash, descending puts the
// backslash back at the current end.
bool create_containing_directories(const wchar_t *path)
{
    if (path == NULL)
        abort_process();
    wchar_t directory[PATH_CAPACITY];
    copy_text(directory, path, PATH_CAPACITY);
    if (!cut_at_last_backslash(directory))
        return true;
    if (create_directory_cached(directory))
        return true;

    int levels_climbed = 0;
    bool exists;
    for (;;) {
        if (!cut_at_last_backslash(directory)) {
            // The topmost directory failed and has nothing above it: try it once more.
            exists = create_directory_cached(directory);
            break;
        }
        levels_climbed++;
        if (create_directory_cached(directory)) {
            exists = true;
            break;
        }
    }
    for (; levels_climbed > 0; levels_climbed--) {
        directory[wcslen(directory)] = L'\\';
        exists = create_directory_cached(directory);
    }
    return exists;
}

static bool is_remembered_directory(const wchar_t *directory)
{
    for (int32_t i = 0; i < launcher_state.created_directory_count; i++)
        if (wcscmp(launcher_state.created_directories[i], directory) == 0)
            return true;
    return false;
}

static void remember_directory(const wchar_t *directory)
{
    LauncherState *s = &launcher_state;
    if (s->created_directory_count >= (int32_t)CREATED_DIRECTORIES_MAX)
        return;
    wchar_t *copy = _wcsdup(directory);
    if (copy != NULL)
        s->created_directories[s->created_directory_count++] = copy;
}

// The profile folder is known to exist; it seeds the list so that a target directory
// below it never asks for it. False when it cannot be expanded.
static bool seed_remembered_directories(void)
{
    wchar_t home[PATH_CAPACITY];
    if (!expand_spec(home, L"{HOME}", PATH_CAPACITY))
        return false;
    remember_directory(home);
    return true;
}

void prepare_remembered_directories(void)
{
    // A failure is reported by the first directory to make, where it always was.
    if (launcher_state.created_directory_count == 0)
        seed_remembered_directories();
}

bool create_directory_cached(const wchar_t *directory)
{
    if (launcher_state.created_directory_count == 0 && !seed_remembered_directories())
        fatal_spec_error(L"{HOME}");
    if (is_remembered_directory(directory))
        return true;
    // A drive root such as "C:" always exists.
    if (wcslen(directory) == 2 && directory[1] == L':')
        return true;
    if (!CreateDirectoryW(directory, NULL) && GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    remember_directory(directory);
    return true;
}
