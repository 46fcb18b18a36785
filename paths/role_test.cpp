/*
 * Decides whether this process is the child by comparing two executable paths as text: that of the
 * process named in PARENT_VARIABLE and its own. Both pass through make_canonical_path and then
 * make_short_directory_path, so that two spellings of one file compare equal. The own path is
 * worked out at the first comparison and kept in launcher_state.
 */
#include "paths/role_test.h"
#include "base/environment.h"
#include "base/fatal_error.h"
#include "base/launcher_state.h"
#include "base/own_executable.h"
#include "base/wide_text.h"

#include <windows.h>
#include <psapi.h>
#include <errno.h>
#include <stdlib.h>

enum { PARENT_IMAGE_PATH_CAPACITY = 2048 };
enum : DWORD { QUERY_INFORMATION_AND_VM_READ = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ };

typedef DWORD(WINAPI *GetFinalPathNameByHandleW_fn)(HANDLE, LPWSTR, DWORD, DWORD);

static bool starts_with(const wchar_t *text, const wchar_t *prefix)
{
    return wcsncmp(text, prefix, wcslen(prefix)) == 0;
}

// The final path comes in the \\?\ form: bring it back to its usual form.
static void remove_long_path_prefix(wchar_t *path)
{
    // \\?\C:\x becomes C:\x; the ranges overlap, hence memmove, and the count includes the
    // terminator.
    if (starts_with(path, L"\\\\?\\") && path[4] != 0 && path[5] == L':')
        memmove(path, path + 4, (wcslen(path + 4) + 1) * sizeof(wchar_t));
    // \\?\UNC\server\share becomes \\server\share: the first two backslashes stay and the rest
    // moves up.
    if (starts_with(path, L"\\\\?\\UNC\\"))
        memmove(path + 2, path + 8, (wcslen(path + 8) + 1) * sizeof(wchar_t));
}

void make_canonical_path(wchar_t *destination, const wchar_t *source, uint32_t capacity, bool resolve)
{
    if (!resolve) {
        copy_text(destination, source, capacity);
        return;
    }
    // Asks for no access right and shares everything, so that a running executable can be opened
    // too.
    HANDLE file = CreateFileW(source, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        abort_process();
    // Where the lookup below finds no function, length stays 0, passes the size check, and this
    // copy is the result.
    copy_text(destination, source, capacity);

    // Looked up at run time: older systems lack it, and then the path stays as given.
    DWORD length = 0;
    GetFinalPathNameByHandleW_fn get_final_path = (GetFinalPathNameByHandleW_fn)(void *)GetProcAddress(
        GetModuleHandleA("Kernel32.dll"), "GetFinalPathNameByHandleW");
    if (get_final_path != NULL)
        length = get_final_path(file, destination, capacity, 0);
    CloseHandle(file);
    // A result that fits is the length without the terminator, one that does not is the size
    // needed: 2047 characters fit a capacity of 2048, no more.
    if (length >= capacity)
        abort_process();
    remove_long_path_prefix(destination);
}

void make_short_directory_path(wchar_t *path, size_t capacity)
{
    wchar_t last_component[OWN_PATH_CAPACITY];
    bool has_last_component = false;
    ptrdiff_t backslash = find_last_backslash(path, 0);
    if (backslash >= 0) {
        // The file name is set aside and put back unchanged; only its directory takes the short
        // form.
        copy_text(last_component, path + backslash + 1, OWN_PATH_CAPACITY);
        path[backslash] = 0;
        has_last_component = true;
    }

    // This query returns a size with the terminator, the second one a length without it: for
    // C:\PROGRA~1, 12 and then 11.
    DWORD short_length = GetShortPathNameW(path, NULL, 0);
    if (short_length != 0) {
        wchar_t *short_form = (wchar_t *)malloc(((size_t)short_length + 1) * sizeof(wchar_t));
        if (short_form == NULL)
            abort_process();
        DWORD second_length = GetShortPathNameW(path, short_form, short_length);
        if (second_length > short_length)
            abort_process();
        // Only a result below the buffer size means the short form was written; after a
        // failed second query the buffer holds nothing defined, so the long form stays.
        if (second_length != 0 && second_length < short_length)
            copy_text(path, short_form, capacity);
        free(short_form);
    }

    if (has_last_component) {
        append_char(path, L'\\', capacity);
        append_text(path, last_component, capacity);
    }
}

static bool parse_process_id(const wchar_t *text, DWORD *process_id)
{
    wchar_t *end = NULL;
    errno = 0;
    unsigned long value = wcstoul(text, &end, 10);
    // Refuses a value out of range (errno), text without digits (end has not moved) and trailing
    // characters, as in 12x.
    if (errno != 0 || end == text || *end != 0)
        return false;
    *process_id = (DWORD)value;
    return true;
}

static void fill_own_identity_path(void)
{
    wchar_t *own = launcher_state.own_identity_path;
    read_own_executable_path(own, OWN_PATH_CAPACITY);
    make_canonical_path(own, own, OWN_PATH_CAPACITY, true);
    make_short_directory_path(own, OWN_PATH_CAPACITY);
}

bool detect_child_role(void)
{
    wchar_t *value = get_env_var(PARENT_VARIABLE);
    if (value == NULL)
        return false;
    DWORD process_id = 0;
    bool parsed = parse_process_id(value, &process_id);
    free(value);
    if (!parsed)
        return false;

    HANDLE process = OpenProcess(QUERY_INFORMATION_AND_VM_READ, FALSE, process_id);
    if (process == NULL)
        return false;

    wchar_t parent_image_path[PARENT_IMAGE_PATH_CAPACITY];
    if (K32GetModuleFileNameExW(process, NULL, parent_image_path, PARENT_IMAGE_PATH_CAPACITY) == 0) {
        CloseHandle(process);
        return false;
    }
    make_canonical_path(parent_image_path, parent_image_path, PARENT_IMAGE_PATH_CAPACITY, true);
    make_short_directory_path(parent_image_path, PARENT_IMAGE_PATH_CAPACITY);

    if (launcher_state.own_identity_path[0] == 0)
        fill_own_identity_path();

    // The comparison is exact, letter case included, so both sides must have had the same two
    // steps. An identifier that now belongs to another program fails here.
    bool is_child = wcscmp(parent_image_path, launcher_state.own_identity_path) == 0;
    CloseHandle(process);
    return is_child;
}
