// No path is looked up twice: every directory is opened once, as itself, checked on its
// handle and listed through it, and each entry is opened and deleted relative to that
// handle. A rename or a link made while the walk runs can therefore not redirect it to
// another place. Systems that follow links whatever the flags say (Wine) hand out the
// link's target on such an open; what holds there too is the name the system gives every
// entry opened (where it really is), which must lie below the tree's own before anything
// is done through it. That name is read with NtQueryObject rather than
// GetFinalPathNameByHandleW, which Wine limits to MAX_PATH.
//
// The walk keeps one open directory per level and reads one entry at a time, so a tree
// of any depth needs neither recursion nor the heap. It does not use the shell's
// recursive delete: Wine's joins deeper paths into MAX_PATH buffers, and when one does
// not fit it goes on with an empty path, which is the current directory.
#include "run_directory/tree_removal.h"
#include "run_directory/run_marker.h"
#include "run_directory/private_access.h"
#include "state/launcher_state.h"
#include "base/long_path.h"
#include "base/relative_open.h"
#include "base/wide_text.h"

#include <windows.h>
#include <winternl.h>
#include <atomic>

extern "C" NTSTATUS NTAPI NtSetInformationFile(HANDLE file, PIO_STATUS_BLOCK io_status, PVOID information,
                                               ULONG length, FILE_INFORMATION_CLASS information_class);
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc_routine,
                                               PVOID apc_context, PIO_STATUS_BLOCK io_status, PVOID information,
                                               ULONG length, FILE_INFORMATION_CLASS information_class,
                                               BOOLEAN return_single_entry, PUNICODE_STRING file_name,
                                               BOOLEAN restart_scan);

// FileDispositionInformationEx (Windows 10 1809 and later; other systems refuse it).
constexpr FILE_INFORMATION_CLASS FILE_DISPOSITION_INFORMATION_EX_CLASS = (FILE_INFORMATION_CLASS)64;

// A directory is listed and deleted through its handle; other sharing is refused for
// deletion, so that nobody renames it away while it is walked. Other entries are opened
// only to be deleted, sharing everything, as a plain delete would.
constexpr ACCESS_MASK DIRECTORY_ACCESS =
    FILE_LIST_DIRECTORY | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
constexpr ACCESS_MASK ENTRY_ACCESS = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
constexpr ACCESS_MASK ROOT_ACCESS = DIRECTORY_ACCESS;
constexpr ULONG DIRECTORY_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr ULONG ENTRY_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

static bool is_plain_directory(DWORD attributes)
{
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

static size_t units_of(const UNICODE_STRING *text)
{
    return text->Length / sizeof(wchar_t);
}

// True when `text` names something below the directory `prefix`: it begins with it,
// followed by a backslash unless the prefix ends with one (a drive's root), and goes on.
static bool begins_with_directory(const UNICODE_STRING *text, const UNICODE_STRING *prefix)
{
    size_t length = units_of(prefix);
    if (units_of(text) <= length || wmemcmp(text->Buffer, prefix->Buffer, length) != 0)
        return false;
    if (prefix->Buffer[length - 1] != L'\\' && text->Buffer[length++] != L'\\')
        return false;
    return units_of(text) > length;
}

// The one test that guards every deletion below the tree's top: the open entry is
// really below the tree being removed.
static bool handle_lies_below_root(HANDLE handle)
{
    LauncherState *s = &launcher_state;
    const UNICODE_STRING *name = read_handle_name(handle, s->removal_entry_name);
    return name != NULL && begins_with_directory(name, (const UNICODE_STRING *)s->removal_root_name);
}

static bool read_attributes(HANDLE handle, DWORD *attributes)
{
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        return false;
    *attributes = basic.FileAttributes;
    return true;
}

// A read-only directory cannot be deleted; it is made writable through the same handle.
// Files are not: their attributes belong to the file, which a hard link shares with
// places outside the tree.
static void clear_read_only(HANDLE handle, DWORD attributes)
{
    if (!(attributes & FILE_ATTRIBUTE_READONLY))
        return;
    FILE_BASIC_INFO basic = {};  // times of 0 are left as they are
    basic.FileAttributes = (attributes & ~FILE_ATTRIBUTE_READONLY) ? (attributes & ~FILE_ATTRIBUTE_READONLY)
                                                                    : FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
}

static bool has_other_links(HANDLE handle)
{
    FILE_STANDARD_INFO standard;
    return !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) ||
           standard.NumberOfLinks > 1;
}

// A read-only file goes without a change of its attributes where the system can do that;
// elsewhere it is made writable first, unless another name outside the tree may share it:
// such a file stays rather than change under its other names.
static bool delete_read_only_file(HANDLE handle, DWORD attributes)
{
    ULONG flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
    IO_STATUS_BLOCK io;
    if (NT_SUCCESS(NtSetInformationFile(handle, &io, &flags, sizeof flags, FILE_DISPOSITION_INFORMATION_EX_CLASS)))
        return true;
    if (has_other_links(handle))
        return false;
    clear_read_only(handle, attributes);
    FILE_DISPOSITION_INFO disposition = {TRUE};
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
}

// The entry goes when its last handle closes; a directory only when it is empty by then
// (false when it is not).
static bool delete_on_close(HANDLE handle, DWORD attributes)
{
    if ((attributes & FILE_ATTRIBUTE_READONLY) && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return delete_read_only_file(handle, attributes);
    clear_read_only(handle, attributes);
    FILE_DISPOSITION_INFO disposition = {TRUE};
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
}

// The next entry of `directory`, read into removal_entry; NULL at the end of its listing.
static const FILE_FULL_DIR_INFORMATION *next_entry(HANDLE directory)
{
    LauncherState *s = &launcher_state;
    IO_STATUS_BLOCK io;
    NTSTATUS status = NtQueryDirectoryFile(directory, NULL, NULL, NULL, &io, s->removal_entry, sizeof s->removal_entry,
                                           FileFullDirectoryInformation, TRUE, NULL, FALSE);
    return NT_SUCCESS(status) ? (const FILE_FULL_DIR_INFORMATION *)s->removal_entry : NULL;
}

static bool is_dot_entry(const FILE_FULL_DIR_INFORMATION *entry)
{
    const wchar_t *name = entry->FileName;
    size_t units = entry->FileNameLength / sizeof(wchar_t);
    return name[0] == L'.' && (units == 1 || (units == 2 && name[1] == L'.'));
}

// Opens the entry `name` (of `bytes` bytes) relative to its directory, as itself (a link
// is not followed where the system can help it); INVALID_HANDLE_VALUE when it cannot be
// opened or is not below the root after all.
static HANDLE open_entry(HANDLE directory, const wchar_t *name, ULONG bytes, ACCESS_MASK access, ULONG sharing)
{
    HANDLE handle =
        open_relative_counted(directory, name, bytes, access, sharing, FILE_OPEN, FILE_OPEN_FOR_BACKUP_INTENT, false);
    if (handle != INVALID_HANDLE_VALUE && !handle_lies_below_root(handle)) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

static bool is_named(const FILE_FULL_DIR_INFORMATION *entry, const wchar_t *name)
{
    size_t units = entry->FileNameLength / sizeof(wchar_t);
    return name != NULL && wcslen(name) == units && wmemcmp(entry->FileName, name, units) == 0;
}

// True when the root lists nothing but `marker`.
static bool only_marker_stays(HANDLE root, const wchar_t *marker)
{
    LauncherState *s = &launcher_state;
    const FILE_FULL_DIR_INFORMATION *entry = (const FILE_FULL_DIR_INFORMATION *)s->removal_entry;
    IO_STATUS_BLOCK io;
    BOOLEAN restart = TRUE;
    while (NT_SUCCESS(NtQueryDirectoryFile(root, NULL, NULL, NULL, &io, s->removal_entry, sizeof s->removal_entry,
                                           FileFullDirectoryInformation, TRUE, NULL, restart))) {
        restart = FALSE;
        if (!is_dot_entry(entry) && !is_named(entry, marker))
            return false;
    }
    return true;
}

// The marker of the run that made the tree goes last, through the handle that the caller
// took once no process of that run held it any longer: only once nothing else stays. A
// tree that keeps anything keeps its mark, so that a later start can tell it is a leftover
// of ours and remove it.
static void remove_marker_last(HANDLE root, HANDLE taken)
{
    if (!only_marker_stays(root, RUN_MARKER_NAME) || !handle_lies_below_root(taken)) {
        CloseHandle(taken);
        return;
    }
    // A read-only mark (an application made its whole tree read-only) goes as any
    // read-only file does.
    DWORD attributes = 0;
    if (read_attributes(taken, &attributes))
        delete_on_close(taken, attributes & ~FILE_ATTRIBUTE_DIRECTORY);
    CloseHandle(taken);
}

static bool stop_requested(const std::atomic<bool> *stop)
{
    return stop != NULL && stop->load(std::memory_order_relaxed);
}

// Closes every directory still open when a walk stops early; the tree keeps its mark.
static void close_levels(int depth, HANDLE taken)
{
    for (; depth >= 0; depth--)
        CloseHandle(launcher_state.removal_directories[depth]);
    if (taken != INVALID_HANDLE_VALUE)
        CloseHandle(taken);
}

// The walk from the open root (whose name removal_root_name holds), which it closes; with
// `is_run_tree`, the run marker at the top goes last (`taken`: taken by the caller, who
// hands it over). Stops between two entries once `stop` is set. True when the root itself
// is gone.
static bool walk_and_remove(HANDLE root, bool is_run_tree, HANDLE taken, const std::atomic<bool> *stop)
{
    LauncherState *s = &launcher_state;
    const wchar_t *marker = is_run_tree ? RUN_MARKER_NAME : NULL;
    HANDLE *levels = s->removal_directories;
    levels[0] = root;
    int depth = 0;
    for (;;) {
        if (stop_requested(stop)) {
            close_levels(depth, taken);
            return false;
        }
        const FILE_FULL_DIR_INFORMATION *entry = next_entry(levels[depth]);
        if (entry == NULL) {
            // Listed to the end: the directory is empty now unless something stayed.
            if (depth == 0 && is_run_tree)
                remove_marker_last(levels[0], taken);
            bool gone = delete_on_close(levels[depth], 0);
            CloseHandle(levels[depth]);
            if (depth == 0)
                return gone;
            depth--;
            continue;
        }
        if (is_dot_entry(entry) || (depth == 0 && is_named(entry, marker)))
            continue;
        bool listed_as_directory = is_plain_directory(entry->FileAttributes);
        HANDLE opened = listed_as_directory
                            ? open_entry(levels[depth], entry->FileName, entry->FileNameLength, DIRECTORY_ACCESS,
                                         DIRECTORY_SHARING)
                            : open_entry(levels[depth], entry->FileName, entry->FileNameLength, ENTRY_ACCESS,
                                         ENTRY_SHARING);
        if (opened == INVALID_HANDLE_VALUE)
            continue;
        // What the handle is decides; the listing may be older than a swap. A link is
        // deleted as a link, never entered.
        DWORD attributes = entry->FileAttributes;
        if (listed_as_directory && read_attributes(opened, &attributes) && is_plain_directory(attributes) &&
            depth + 1 < (int)REMOVAL_DEPTH_MAX) {
            clear_read_only(opened, attributes);
            levels[++depth] = opened;
            continue;
        }
        delete_on_close(opened, attributes);
        CloseHandle(opened);
    }
}

// Looking costs a run in use nothing: the candidate is opened without the right to delete
// it, shared with everything, so that the run's own opens of its directory never fail for
// it. Only once its mark is taken (the run is over) is it opened again for removal.
constexpr ACCESS_MASK CANDIDATE_ACCESS = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL;

HANDLE open_leftover_root(HANDLE folder, const wchar_t *name)
{
    HANDLE root = open_relative(folder, name, CANDIDATE_ACCESS, ENTRY_SHARING, FILE_OPEN,
                                FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, false);
    if (root == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;
    DWORD attributes = 0;
    if (!read_attributes(root, &attributes) || !is_plain_directory(attributes) || !is_entry_of(root, folder, name) ||
        !has_trusted_owner(root)) {
        CloseHandle(root);
        return INVALID_HANDLE_VALUE;
    }
    return root;
}

// The candidate opened again for removal, shared with no other deletion: the very
// directory that was checked (the same file identity), or INVALID_HANDLE_VALUE.
HANDLE reopen_leftover_for_removal(HANDLE folder, const wchar_t *name, HANDLE candidate)
{
    HANDLE root = open_relative(folder, name, ROOT_ACCESS, DIRECTORY_SHARING, FILE_OPEN,
                                FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, false);
    if (root == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;
    FileIdentity checked, opened;
    if (!read_file_identity(candidate, &checked) || !read_file_identity(root, &opened) ||
        !same_file_identity(&checked, &opened)) {
        CloseHandle(root);
        return INVALID_HANDLE_VALUE;
    }
    return root;
}

// The walk from a root that the caller opened and checked, which it closes with `taken`.
static bool remove_open_root(HANDLE root, bool is_run_tree, HANDLE taken, const std::atomic<bool> *stop)
{
    AcquireSRWLockExclusive(&launcher_state.removal_lock);
    DWORD attributes = 0;
    bool gone = false;
    if (root == INVALID_HANDLE_VALUE || read_handle_name(root, launcher_state.removal_root_name) == NULL ||
        !read_attributes(root, &attributes)) {
        close_levels(-1, taken);
        if (root != INVALID_HANDLE_VALUE)
            CloseHandle(root);
    } else {
        clear_read_only(root, attributes);
        gone = walk_and_remove(root, is_run_tree, taken, stop);
    }
    ReleaseSRWLockExclusive(&launcher_state.removal_lock);
    return gone;
}

bool remove_leftover_tree(HANDLE folder, const wchar_t *name, HANDLE candidate, HANDLE taken_marker,
                          const std::atomic<bool> *stop)
{
    HANDLE root = reopen_leftover_for_removal(folder, name, candidate);
    CloseHandle(candidate);
    return remove_open_root(root, true, taken_marker, stop);
}

void remove_open_tree(HANDLE root)
{
    remove_open_root(root, false, INVALID_HANDLE_VALUE, NULL);
}
