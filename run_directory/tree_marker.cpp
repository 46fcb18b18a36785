#include "run_directory/tree_marker.h"
#include "run_directory/run_marker.h"
#include "run_directory/private_access.h"
#include "state/launcher_state.h"
#include "base/fatal_error.h"
#include "base/little_endian.h"
#include "base/long_path.h"
#include "base/relative_open.h"
#include "base/wide_text.h"

#include <stdlib.h>
#include <string.h>

constexpr char WRITE_ERROR[] = "Error, couldn't unpack file to target path.";

// A list far beyond any real application's: a bigger file is no marker of ours.
constexpr uint64_t TREE_MARKER_SIZE_MAX = 64u << 20;

constexpr size_t MARKER_SIZE_BYTES = 8;  // a file's size, little-endian

// The marker's contents: for each file its name with a NUL and its size in 8 bytes, then
// an empty name, then the attached data's identity with a NUL.
static void append_record_bytes(const void *bytes, size_t count)
{
    LauncherState *s = &launcher_state;
    if (s->tree_record_length + count > s->tree_record_capacity) {
        size_t capacity = s->tree_record_capacity ? 2 * s->tree_record_capacity : 65536;
        while (capacity < s->tree_record_length + count)
            capacity *= 2;
        uint8_t *grown = (uint8_t *)realloc(s->tree_record, capacity);
        if (grown == NULL)
            fatal_error("Error, couldn't allocate memory.");
        s->tree_record = grown;
        s->tree_record_capacity = capacity;
    }
    memcpy(s->tree_record + s->tree_record_length, bytes, count);
    s->tree_record_length += count;
}

void record_tree_entry(const wchar_t *name, uint64_t size)
{
    append_record_bytes(name, (wcslen(name) + 1) * sizeof(wchar_t));
    uint8_t bytes[MARKER_SIZE_BYTES];
    put_le(bytes, sizeof bytes, size);
    append_record_bytes(bytes, sizeof bytes);
}

void write_tree_marker(const wchar_t *directory)
{
    LauncherState *s = &launcher_state;
    static constexpr wchar_t end_record = 0;
    append_record_bytes(&end_record, sizeof end_record);
    append_record_bytes(onefile_build_data_id, (wcslen(onefile_build_data_id) + 1) * sizeof(wchar_t));

    wchar_t path[PATH_CAPACITY], long_path[LONG_PATH_CAPACITY];
    if (!join_path(path, directory, TREE_MARKER_NAME, PATH_CAPACITY))
        abort_process();
    HANDLE marker = make_long_path(long_path, path, LONG_PATH_CAPACITY)
                        ? CreateFileW(long_path, GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL)
                        : INVALID_HANDLE_VALUE;
    if (marker == INVALID_HANDLE_VALUE)
        fatal_open_error(path);
    DWORD written = 0;
    if (!WriteFile(marker, s->tree_record, (DWORD)s->tree_record_length, &written, NULL) ||
        written != s->tree_record_length)
        fatal_error_with_code(WRITE_ERROR, GetLastError());
    CloseHandle(marker);
    free(s->tree_record);
    s->tree_record = NULL;
    s->tree_record_length = s->tree_record_capacity = 0;
}

// Reads the whole open marker into a heap block; NULL when it cannot be ours.
static uint8_t *read_marker(HANDLE marker, size_t *length)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(marker, &size) || size.QuadPart < 0 || (uint64_t)size.QuadPart > TREE_MARKER_SIZE_MAX)
        return NULL;
    uint8_t *bytes = (uint8_t *)malloc((size_t)size.QuadPart + sizeof(wchar_t));
    if (bytes == NULL)
        return NULL;
    DWORD read = 0;
    if (!ReadFile(marker, bytes, (DWORD)size.QuadPart, &read, NULL) || read != (DWORD)size.QuadPart) {
        free(bytes);
        return NULL;
    }
    *length = read;
    return bytes;
}

// The name that starts at `at`, or NULL when no NUL ends it inside the marker.
static const wchar_t *name_at(const uint8_t *bytes, size_t length, size_t at, size_t *units)
{
    for (size_t i = at; i + sizeof(wchar_t) <= length; i += sizeof(wchar_t)) {
        wchar_t unit;
        memcpy(&unit, bytes + i, sizeof unit);
        if (unit == 0) {
            *units = (i - at) / sizeof(wchar_t);
            return (const wchar_t *)(bytes + at);
        }
    }
    return NULL;
}

// `directory` in the long form: the names are joined to it as they are.
static bool file_has_size(const wchar_t *directory, const wchar_t *name, uint64_t size)
{
    wchar_t path[LONG_PATH_CAPACITY];
    if (!join_path(path, directory, name, LONG_PATH_CAPACITY))
        return false;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data) || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    return (((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow) == size;
}

// Walks the marker: every file it lists must be there below `directory` with its size.
static bool marker_matches(const uint8_t *bytes, size_t length, const wchar_t *directory)
{
    size_t at = 0, units;
    for (;;) {
        const wchar_t *name = name_at(bytes, length, at, &units);
        if (name == NULL)
            return false;
        at += (units + 1) * sizeof(wchar_t);
        if (units == 0)
            break;
        if (at + MARKER_SIZE_BYTES > length)
            return false;
        uint64_t size = get_le(bytes + at, MARKER_SIZE_BYTES);
        at += MARKER_SIZE_BYTES;
        if (!file_has_size(directory, name, size))
            return false;
    }
    const wchar_t *id = name_at(bytes, length, at, &units);
    return id != NULL && at + (units + 1) * sizeof(wchar_t) == length && wcscmp(id, onefile_build_data_id) == 0;
}

// The marker of the open tree `root`, when it may be trusted: it belongs to the current
// user, SYSTEM or the Administrators (as the caller found the tree's root to). Anyone else
// may have put any file there, so such a tree is never run from, moved or removed.
static HANDLE open_tree_marker(HANDLE root)
{
    return open_trusted_file(root, TREE_MARKER_NAME, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN,
                             false);
}

// Reads the open marker and checks it and the files it lists.
static bool check_open_marker(HANDLE marker, const wchar_t *directory)
{
    size_t length = 0;
    wchar_t long_directory[LONG_PATH_CAPACITY];
    if (!make_long_path(long_directory, directory, LONG_PATH_CAPACITY))
        return false;
    uint8_t *bytes = read_marker(marker, &length);
    if (bytes == NULL)
        return false;
    bool matches = marker_matches(bytes, length, long_directory);
    free(bytes);
    return matches;
}

static bool tree_marker_matches(HANDLE root, const wchar_t *directory)
{
    HANDLE marker = open_tree_marker(root);
    if (marker == INVALID_HANDLE_VALUE)
        return false;
    bool matches = check_open_marker(marker, directory);
    CloseHandle(marker);
    return matches;
}

bool hold_matching_tree(HANDLE root, const wchar_t *directory)
{
    LauncherState *s = &launcher_state;
    // Held first: from then on nobody replaces the tree while it is checked and used.
    if (hold_run_marker(root)) {
        if (!tree_marker_matches(root, directory)) {
            release_run_marker();
            return false;
        }
        // A tree in its place says so, whatever an interrupted start left in its mark.
        if (read_mark_kind(s->run_marker) != MARK_TREE)
            write_mark_kind(s->run_marker, MARK_TREE);
        return true;
    }
    // A complete tree whose mark was deleted gets it back; without, every later start
    // would extract a directory of its own.
    return GetLastError() == ERROR_FILE_NOT_FOUND && tree_marker_matches(root, directory) &&
           remake_run_marker(root, MARK_TREE);
}

// A tree that lost its mark but holds our complete-tree marker is ours: it gets a mark
// again, taken as only a mark that nobody holds can be.
static HANDLE remark_tree_exclusively(HANDLE root)
{
    return holds_tree_marker(root) ? take_new_run_marker(root) : INVALID_HANDLE_VALUE;
}

HANDLE take_tree_exclusively(HANDLE root, const wchar_t *directory, bool *matches)
{
    *matches = false;
    HANDLE taken = take_run_marker(root);
    if (taken == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND)
        taken = remark_tree_exclusively(root);
    if (taken == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;
    // A tree marker of someone else's makes the whole tree another's; none at all (a tree
    // not extracted completely) leaves it ours, but not matching.
    HANDLE marker = open_tree_marker(root);
    if (marker == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND)
            return taken;
        CloseHandle(taken);
        return INVALID_HANDLE_VALUE;
    }
    *matches = check_open_marker(marker, directory);
    CloseHandle(marker);
    return taken;
}

bool holds_tree_marker(HANDLE root)
{
    HANDLE marker = open_tree_marker(root);
    if (marker == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(marker);
    return true;
}

bool tree_mark_is_unusable(HANDLE root)
{
    if (!holds_tree_marker(root))
        return false;
    HANDLE directory = open_relative(root, RUN_MARKER_NAME, FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                     FILE_DIRECTORY_FILE, false);
    if (directory == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(directory);
    return true;
}
