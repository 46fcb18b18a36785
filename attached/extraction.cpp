#include "attached/extraction.h"
#include "attached/attached_data.h"
#include "base/fatal_error.h"
#include "base/launcher_state.h"
#include "base/wide_text.h"
#include "paths/expand_spec.h"

#include <windows.h>
#include <stdlib.h>

static const char WRITE_ERROR[] = "Error, couldn't unpack file to target path.";

// Reads one name, 2 bytes at a time, up to and including its zero code unit.
static void read_entry_name(void)
{
    wchar_t *name = launcher_state.entry_name;
    for (size_t i = 0;; i++) {
        if (i >= ENTRY_NAME_CAPACITY)
            abort_process();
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

static void write_entry_content(HANDLE file, uint64_t size)
{
    while (size > 0) {
        DWORD n = size < WRITE_CHUNK_SIZE ? (DWORD)size : (DWORD)WRITE_CHUNK_SIZE;
        read_attached_data(launcher_state.write_buffer, n);
        DWORD written = 0;
        if (!WriteFile(file, launcher_state.write_buffer, n, &written, NULL))
            fatal_error_with_code(WRITE_ERROR, GetLastError());
        size -= n;
    }
}

void extract_entries(bool is_child)
{
    LauncherState *s = &launcher_state;
    for (;;) {
        read_entry_name();
        if (s->entry_name[0] == 0)
            return;  // the end record

        copy_text(s->file_path, s->target_directory, PATH_CAPACITY);
        append_char(s->file_path, L'\\', PATH_CAPACITY);
        append_text(s->file_path, s->entry_name, PATH_CAPACITY);

        if (s->main_module_path[0] == 0) {
            copy_text(s->main_module_path, s->file_path, ENTRY_NAME_CAPACITY);
            // The child only needs to know where the parent put the main module.
            if (is_child)
                return;
        }

        uint64_t size = read_entry_size();
        create_containing_directories(s->file_path);
        HANDLE file = CreateFileW(s->file_path, GENERIC_WRITE, FILE_SHARE_WRITE, NULL, CREATE_ALWAYS, 0, NULL);
        if (file == INVALID_HANDLE_VALUE)
            fatal_open_error();
        write_entry_content(file, size);
        CloseHandle(file);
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
// below it never asks for it.
static void seed_remembered_directories(void)
{
    wchar_t home[PATH_CAPACITY];
    if (!expand_spec(home, L"{HOME}", PATH_CAPACITY))
        fatal_spec_error(L"{HOME}");
    remember_directory(home);
}

bool create_directory_cached(const wchar_t *directory)
{
    if (launcher_state.created_directory_count == 0)
        seed_remembered_directories();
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
