#include "run_directory/run_directory.h"
#include "run_directory/run_marker.h"
#include "run_directory/private_access.h"
#include "paths/expand_spec.h"
#include "state/launcher_state.h"
#include "base/fatal_error.h"
#include "base/long_path.h"
#include "base/relative_open.h"
#include "base/wide_text.h"

#include <wchar.h>

constexpr size_t BASE_VARIABLE_CAPACITY = 64;

// The folder that the spec begins with: its first variable, expanded.
static bool expand_base_folder(wchar_t *base)
{
    const wchar_t *spec = TARGET_DIRECTORY_SPEC;
    const wchar_t *close = wcschr(spec, L'}');
    if (spec[0] != L'{' || close == NULL || (size_t)(close - spec) + 2 > BASE_VARIABLE_CAPACITY)
        return false;
    wchar_t variable[BASE_VARIABLE_CAPACITY];
    wmemcpy(variable, spec, (size_t)(close - spec) + 1);
    variable[close - spec + 1] = 0;
    return expand_spec(base, variable, PATH_CAPACITY);
}

static void secure_folder(const wchar_t *folder)
{
    SECURITY_ATTRIBUTES *security = private_security_attributes();
    wchar_t long_folder[LONG_PATH_CAPACITY];
    if (security == NULL || !make_long_path(long_folder, folder, LONG_PATH_CAPACITY))
        fatal_open_error(folder);
    if (CreateDirectoryW(long_folder, security))
        return;
    if (GetLastError() != ERROR_ALREADY_EXISTS)
        fatal_open_error(folder);
    HANDLE existing =
        open_plain_directory(long_folder, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    bool trusted = existing != INVALID_HANDLE_VALUE && has_trusted_owner(existing);
    if (existing != INVALID_HANDLE_VALUE)
        CloseHandle(existing);
    if (!trusted)
        fatal_foreign_folder(folder);
}

void secure_folders_above_target(void)
{
    LauncherState *s = &launcher_state;
    wchar_t base[PATH_CAPACITY], folder[PATH_CAPACITY];
    if (!expand_base_folder(base))
        fatal_spec_error(TARGET_DIRECTORY_SPEC);
    size_t base_length = wcslen(base);
    copy_text(folder, s->target_directory, PATH_CAPACITY);
    if (wcsncmp(folder, base, base_length) != 0 || folder[base_length] != L'\\')
        fatal_spec_error(TARGET_DIRECTORY_SPEC);
    for (size_t at = base_length + 1; folder[at]; at++) {
        if (folder[at] != L'\\')
            continue;
        folder[at] = 0;
        secure_folder(folder);
        folder[at] = L'\\';
    }
}

void use_run_directory(const wchar_t *directory, bool keep)
{
    LauncherState *s = &launcher_state;
    // The clean-up reads both: they change together.
    EnterCriticalSection(&s->cleanup_lock);
    copy_text(s->run_directory, directory, PATH_CAPACITY);
    s->keep_run_directory = keep;
    LeaveCriticalSection(&s->cleanup_lock);
}

void create_run_directory(void)
{
    LauncherState *s = &launcher_state;
    SECURITY_ATTRIBUTES *security = private_security_attributes();
    if (security == NULL || !make_long_path(s->long_extraction_directory, s->run_directory, LONG_PATH_CAPACITY) ||
        !CreateDirectoryW(s->long_extraction_directory, security))
        fatal_open_error(s->run_directory);
    HANDLE root = open_plain_directory(s->long_extraction_directory,
                                       FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (root == INVALID_HANDLE_VALUE || !read_file_identity(root, &s->run_directory_identity))
        fatal_open_error(s->run_directory);
    s->run_directory_known = true;
    create_run_marker(root, MARK_RUN);
    CloseHandle(root);
}

void note_run_directory(void)
{
    LauncherState *s = &launcher_state;
    HANDLE root = open_plain_directory(s->run_directory, FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (root == INVALID_HANDLE_VALUE)
        return;
    s->run_directory_known = read_file_identity(root, &s->run_directory_identity);
    CloseHandle(root);
}
