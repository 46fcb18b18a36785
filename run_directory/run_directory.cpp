#include "run_directory/run_directory.h"
#include "run_directory/run_marker.h"
#include "run_directory/private_access.h"
#include "run_directory/tree_removal.h"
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
    // The 2 covers the closing brace and the NUL: for "{TEMP}" the brace is at 5, so 7 units are
    // needed.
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
    // A file that has the folder's name: no folder can be made there, and nobody else's
    // folder is in the way.
    DWORD attributes = GetFileAttributesW(long_folder);
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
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
    // The backslash test keeps a base of C:\Temp from matching C:\Temporary\x.
    if (wcsncmp(folder, base, base_length) != 0 || folder[base_length] != L'\\')
        fatal_spec_error(TARGET_DIRECTORY_SPEC);
    // Works from the top down, as each folder needs its parent. For base C:\T and target C:\T\a\b
    // only C:\T\a is secured: the base is skipped, and b has no backslash after it.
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
    create_run_marker(root, MARK_RUN);
    if (!read_file_identity(s->run_marker, &s->run_marker_identity))
        fatal_open_error(s->run_directory);
    s->run_directory_made = true;
    CloseHandle(root);
}

void hold_parents_run_directory(void)
{
    LauncherState *s = &launcher_state;
    wchar_t long_directory[LONG_PATH_CAPACITY];
    if (!make_long_path(long_directory, s->run_directory, LONG_PATH_CAPACITY))
        fatal_unmarked_folder(s->run_directory);
    HANDLE root = open_plain_directory(long_directory, READ_CONTROL | FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (root == INVALID_HANDLE_VALUE)
        fatal_unmarked_folder(s->run_directory);
    if (!has_trusted_owner(root))
        fatal_foreign_folder(s->run_directory);
    RunMarkKind expected = s->keep_run_directory ? MARK_TREE : MARK_RUN;
    if (!hold_run_marker_to_read(root) || read_mark_kind(s->run_marker) != expected)
        fatal_unmarked_folder(s->run_directory);
    CloseHandle(root);
}

// The folder that holds run_directory, opened wherever it is (as the sweep opens it), and
// the directory's name in it; INVALID_HANDLE_VALUE when the path has no such parts.
static HANDLE open_containing_folder(wchar_t *name)
{
    LauncherState *s = &launcher_state;
    wchar_t path[LONG_PATH_CAPACITY];
    if (!make_long_path(path, s->run_directory, LONG_PATH_CAPACITY))
        return INVALID_HANDLE_VALUE;
    size_t volume = long_path_root_length(path);
    ptrdiff_t backslash = find_last_backslash(path, volume);
    if (backslash < 0 || path[backslash + 1] == 0)
        return INVALID_HANDLE_VALUE;
    copy_text(name, path + backslash + 1, PATH_CAPACITY);
    // A drive's root is opened with its backslash: "\\?\C:" names the volume instead.
    path[(size_t)backslash == volume ? backslash + 1 : backslash] = 0;
    return CreateFileW(path, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, NULL);
}

static bool is_identity(HANDLE handle, const FileIdentity *expected)
{
    FileIdentity found;
    return read_file_identity(handle, &found) && same_file_identity(&found, expected);
}

// The mark of the open `root`, taken when no process but this one holds it any more (this
// one lets go of its own first), and only when it is the very mark the run made and still
// says that the directory is a run's own; INVALID_HANDLE_VALUE otherwise.
static HANDLE take_own_run_marker(HANDLE root)
{
    LauncherState *s = &launcher_state;
    release_run_marker();
    HANDLE marker = take_run_marker(root);
    if (marker != INVALID_HANDLE_VALUE &&
        (!is_identity(marker, &s->run_marker_identity) || read_mark_kind(marker) != MARK_RUN)) {
        CloseHandle(marker);
        return INVALID_HANDLE_VALUE;
    }
    return marker;
}

RunDirectoryEnd remove_run_directory_if_unused(void)
{
    LauncherState *s = &launcher_state;
    if (!s->run_directory_made || s->keep_run_directory)
        return RUN_DIRECTORY_LEFT;
    wchar_t name[PATH_CAPACITY];
    HANDLE folder = open_containing_folder(name);
    if (folder == INVALID_HANDLE_VALUE)
        return RUN_DIRECTORY_LEFT;
    HANDLE root = open_leftover_root(folder, name);
    if (root != INVALID_HANDLE_VALUE && !is_identity(root, &s->run_directory_identity)) {
        CloseHandle(root);
        root = INVALID_HANDLE_VALUE;
    }
    HANDLE marker = root != INVALID_HANDLE_VALUE ? take_own_run_marker(root) : INVALID_HANDLE_VALUE;
    if (marker == INVALID_HANDLE_VALUE) {
        if (root != INVALID_HANDLE_VALUE)
            CloseHandle(root);
        CloseHandle(folder);
        return RUN_DIRECTORY_LEFT;
    }
    bool gone = remove_leftover_tree(folder, name, root, marker, NULL);
    CloseHandle(folder);
    return gone ? RUN_DIRECTORY_GONE : RUN_DIRECTORY_STAYED;
}
