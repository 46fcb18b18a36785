#include "paths/role_detection.h"
#include "state/launcher_state.h"
#include "base/environment.h"
#include "base/fatal_error.h"
#include "base/own_executable.h"
#include "base/wide_text.h"

#include <windows.h>
#include <psapi.h>
#include <errno.h>
#include <stdlib.h>

constexpr size_t PARENT_IMAGE_PATH_CAPACITY = 2048;
constexpr DWORD QUERY_INFORMATION_AND_VM_READ = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;

static bool starts_with(const wchar_t *text, const wchar_t *prefix)
{
    return wcsncmp(text, prefix, wcslen(prefix)) == 0;
}

// The final path comes in the \\?\ form: bring it back to its usual form.
static void remove_long_path_prefix(wchar_t *path)
{
    if (starts_with(path, L"\\\\?\\") && path[4] != 0 && path[5] == L':')
        memmove(path, path + 4, (wcslen(path + 4) + 1) * sizeof(wchar_t));
    if (starts_with(path, L"\\\\?\\UNC\\"))
        memmove(path + 2, path + 8, (wcslen(path + 8) + 1) * sizeof(wchar_t));
}

bool make_canonical_path(wchar_t *destination, const wchar_t *source, uint32_t capacity)
{
    HANDLE file = CreateFileW(source, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD length = GetFinalPathNameByHandleW(file, destination, capacity, 0);
    CloseHandle(file);
    // A cut path would name another file.
    if (length >= capacity)
        abort_process();
    if (length == 0)
        return false;
    remove_long_path_prefix(destination);
    return true;
}

void make_short_directory_path(wchar_t *path, size_t capacity)
{
    wchar_t last_component[OWN_PATH_CAPACITY];
    bool has_last_component = false;
    ptrdiff_t backslash = find_last_backslash(path, 0);
    if (backslash >= 0) {
        copy_text(last_component, path + backslash + 1, OWN_PATH_CAPACITY);
        path[backslash] = 0;
        has_last_component = true;
    }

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
    if (errno != 0 || end == text || *end != 0)
        return false;
    *process_id = (DWORD)value;
    return true;
}

static bool fill_own_identity_path(void)
{
    wchar_t *own = launcher_state.own_identity_path;
    read_own_executable_path(own, OWN_PATH_CAPACITY);
    if (!make_canonical_path(own, own, OWN_PATH_CAPACITY)) {
        own[0] = 0;
        return false;
    }
    make_short_directory_path(own, OWN_PATH_CAPACITY);
    return true;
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

    // An image that cannot be opened (renamed or removed by an updater, say) names no file
    // to compare: this process is then a parent of its own, like every other doubt here.
    wchar_t parent_image_path[PARENT_IMAGE_PATH_CAPACITY];
    bool named = K32GetModuleFileNameExW(process, NULL, parent_image_path, PARENT_IMAGE_PATH_CAPACITY) != 0 &&
                 make_canonical_path(parent_image_path, parent_image_path, PARENT_IMAGE_PATH_CAPACITY);
    CloseHandle(process);
    if (!named)
        return false;
    make_short_directory_path(parent_image_path, PARENT_IMAGE_PATH_CAPACITY);
    if (launcher_state.own_identity_path[0] == 0 && !fill_own_identity_path())
        return false;
    return wcscmp(parent_image_path, launcher_state.own_identity_path) == 0;
}
