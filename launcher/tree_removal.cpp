// The walk keeps one open listing per level and a single path buffer, so a tree of any
// depth needs neither recursion nor the heap. It does not use the shell's recursive
// delete: Wine's joins deeper paths into MAX_PATH buffers, and when one does not fit it
// goes on with an empty path, which is the current directory.
#include "launcher/tree_removal.h"
#include "base/launcher_state.h"
#include "base/wide_text.h"

#include <windows.h>

static const wchar_t LONG_PATH_PREFIX[] = L"\\\\?\\";
static const wchar_t LONG_UNC_PREFIX[] = L"\\\\?\\UNC";

static size_t path_length(void)
{
    return wcslen(launcher_state.removal_path);
}

// False when the result would not fit; the path is then unchanged.
static bool append_component(const wchar_t *name)
{
    wchar_t *path = launcher_state.removal_path;
    size_t length = path_length();
    size_t name_length = wcslen(name);
    if (length + 1 + name_length + 1 > REMOVAL_PATH_CAPACITY)
        return false;
    path[length] = L'\\';
    wmemcpy(path + length + 1, name, name_length + 1);
    return true;
}

static void cut_last_component(void)
{
    ptrdiff_t backslash = find_last_backslash(launcher_state.removal_path, launcher_state.removal_root_length);
    if (backslash >= 0)
        launcher_state.removal_path[backslash] = 0;
}

// The one test that guards every deletion: the path is the directory being removed or
// lies below it.
static bool lies_below_root(void)
{
    const wchar_t *path = launcher_state.removal_path;
    size_t root_length = launcher_state.removal_root_length;
    if (root_length == 0 || path_length() < root_length)
        return false;
    return path[root_length] == 0 || (path[root_length] == L'\\' && path[root_length + 1] != 0);
}

// The final path of an open file or directory, in `destination`; false when unknown.
static bool read_final_path(HANDLE handle, wchar_t *destination)
{
    DWORD length = GetFinalPathNameByHandleW(handle, destination, REMOVAL_PATH_CAPACITY, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= REMOVAL_PATH_CAPACITY) {
        destination[0] = 0;
        return false;
    }
    return true;
}

// Where the directory being removed really is, for the test of a link's final path; read
// when the first link is met, since most trees hold none.
static bool read_root_final_path(void)
{
    LauncherState *s = &launcher_state;
    if (s->removal_root_final_path[0] != 0)
        return true;
    wchar_t *path = s->removal_path;
    wchar_t cut = path[s->removal_root_length];
    path[s->removal_root_length] = 0;
    HANDLE root = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    path[s->removal_root_length] = cut;
    if (root == INVALID_HANDLE_VALUE)
        return false;
    bool known = read_final_path(root, s->removal_root_final_path);
    CloseHandle(root);
    return known;
}

// The removal path becomes the full path of `directory` with the prefix that lifts the
// MAX_PATH limit. False, and nothing is to be removed, when the directory is not there,
// is itself a link, or names a drive's root.
static bool prepare_root(const wchar_t *directory)
{
    LauncherState *s = &launcher_state;
    s->removal_root_length = 0;
    if (directory == NULL || directory[0] == 0)
        return false;
    // The root's final-path buffer serves as scratch until the walk begins.
    wchar_t *full = s->removal_root_final_path;
    DWORD length = GetFullPathNameW(directory, REMOVAL_PATH_CAPACITY, full, NULL);
    if (length == 0 || length >= REMOVAL_PATH_CAPACITY || full[length - 1] == L'\\' || full[length - 1] == L':')
        return false;

    wchar_t *path = s->removal_path;
    if (wcsncmp(full, LONG_PATH_PREFIX, 4) == 0) {
        copy_text(path, full, REMOVAL_PATH_CAPACITY);
    } else if (wcsncmp(full, L"\\\\", 2) == 0) {
        // \\server\share\... becomes \\?\UNC\server\share\...
        copy_text(path, LONG_UNC_PREFIX, REMOVAL_PATH_CAPACITY);
        append_text(path, full + 1, REMOVAL_PATH_CAPACITY);
    } else {
        copy_text(path, LONG_PATH_PREFIX, REMOVAL_PATH_CAPACITY);
        append_text(path, full, REMOVAL_PATH_CAPACITY);
    }

    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    s->removal_root_final_path[0] = 0;
    s->removal_root_length = path_length();
    return true;
}

typedef BOOL(WINAPI *RemoveCall)(LPCWSTR path);

// Deletes the file or empty directory at the removal path with `remove_call` (DeleteFileW or
// RemoveDirectoryW). A read-only entry is refused: it is made writable and tried again.
static void remove_entry(RemoveCall remove_call)
{
    const wchar_t *path = launcher_state.removal_path;
    if (!lies_below_root())
        return;
    if (remove_call(path))
        return;
    if (GetLastError() == ERROR_ACCESS_DENIED && SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL))
        remove_call(path);
}

// The link is opened as itself and deleted through that handle, but only once its final
// path shows that the handle is the link below the root: a system that cannot open a link
// as itself (Wine follows it) hands out its target instead, which must stay untouched.
static void remove_directory_link(void)
{
    LauncherState *s = &launcher_state;
    if (!lies_below_root() || !read_root_final_path())
        return;
    HANDLE link = CreateFileW(s->removal_path, DELETE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (link == INVALID_HANDLE_VALUE)
        return;
    wchar_t *link_final_path = s->removal_link_final_path;
    size_t root_length = wcslen(s->removal_root_final_path);
    if (read_final_path(link, link_final_path) &&
        wcsncmp(link_final_path, s->removal_root_final_path, root_length) == 0 &&
        link_final_path[root_length] == L'\\') {
        FILE_DISPOSITION_INFO disposition = {TRUE};
        SetFileInformationByHandle(link, FileDispositionInfo, &disposition, sizeof disposition);
    }
    CloseHandle(link);
}

// Opens the listing of the directory that the removal path names, at `depth`; its first
// entry lands in removal_entry.
static bool open_listing(int depth)
{
    LauncherState *s = &launcher_state;
    size_t length = path_length();
    if (!append_component(L"*"))
        return false;
    HANDLE listing = FindFirstFileExW(s->removal_path, FindExInfoBasic, &s->removal_entry, FindExSearchNameMatch, NULL,
                                      FIND_FIRST_EX_LARGE_FETCH);
    s->removal_path[length] = 0;
    s->removal_listings[depth] = listing;
    return listing != INVALID_HANDLE_VALUE;
}

static bool is_dot_entry(const wchar_t *name)
{
    return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

enum EntryKind { ENTRY_FILE, ENTRY_DIRECTORY, ENTRY_LINK };

static EntryKind kind_of_entry(void)
{
    DWORD attributes = launcher_state.removal_entry.dwFileAttributes;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return ENTRY_FILE;
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? ENTRY_LINK : ENTRY_DIRECTORY;
}

void remove_directory_tree(const wchar_t *directory)
{
    LauncherState *s = &launcher_state;
    if (!prepare_root(directory))
        return;
    int depth = 0;
    bool have_entry = open_listing(0);
    if (!have_entry) {
        remove_entry(RemoveDirectoryW);
        return;
    }
    for (;;) {
        if (!have_entry) {
            // This directory's listing is done: it is empty now unless something stayed.
            FindClose(s->removal_listings[depth]);
            remove_entry(RemoveDirectoryW);
            if (depth == 0)
                return;
            depth--;
            cut_last_component();
        } else if (!is_dot_entry(s->removal_entry.cFileName) && append_component(s->removal_entry.cFileName)) {
            EntryKind kind = kind_of_entry();
            if (kind == ENTRY_DIRECTORY && depth + 1 < (int)REMOVAL_DEPTH_MAX && open_listing(depth + 1)) {
                // Its first entry is at hand: go on one level down.
                depth++;
                continue;
            }
            if (kind == ENTRY_FILE)
                remove_entry(DeleteFileW);
            else if (kind == ENTRY_LINK)
                remove_directory_link();
            else
                remove_entry(RemoveDirectoryW);
            cut_last_component();
        }
        have_entry = FindNextFileW(s->removal_listings[depth], &s->removal_entry);
    }
}
