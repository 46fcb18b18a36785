#include "run_directory/run_marker.h"
#include "run_directory/private_access.h"
#include "state/launcher_state.h"
#include "base/fatal_error.h"

#include <string.h>
#include <wchar.h>

constexpr const char *MARK_TEXTS[] = {"", ONEFILE_MARK_TEXT_RUN, ONEFILE_MARK_TEXT_TREE, ONEFILE_MARK_TEXT_ASIDE};
constexpr DWORD MARK_TEXT_CAPACITY = 8;
// A mark being made is renamed through its handle, which needs the right to delete it.
constexpr DWORD PENDING_MARKER_ACCESS = DELETE;
constexpr DWORD RUN_ROOT_HOLD_ACCESS = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD RUN_ROOT_HOLD_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE;

// A held mark is inherited by the child, so that the run holds it from the child's first
// instruction.
static HANDLE open_marker(HANDLE root, const wchar_t *name, ACCESS_MASK access, ULONG sharing, ULONG disposition,
                          bool inheritable)
{
    return open_trusted_file(root, name, access, sharing, disposition, inheritable);
}

// An existing mark, opened with `access`, or with `read_only_access` when it is read-only.
static HANDLE open_existing_marker(HANDLE root, ACCESS_MASK access, ACCESS_MASK read_only_access, ULONG sharing,
                                   bool inheritable)
{
    HANDLE marker = open_marker(root, RUN_MARKER_NAME, access, sharing, FILE_OPEN, inheritable);
    if (marker == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        marker = open_marker(root, RUN_MARKER_NAME, read_only_access, sharing, FILE_OPEN, inheritable);
    return marker;
}

// True when the `length` bytes of `text` begin the text of a kind (or are none).
static bool begins_a_kind(const char *text, DWORD length)
{
    for (int kind = MARK_RUN; kind <= MARK_ASIDE; kind++)
        if (length <= strlen(MARK_TEXTS[kind]) && strncmp(MARK_TEXTS[kind], text, length) == 0)
            return true;
    return false;
}

// A pending mark that a launcher killed while it made one left behind, in a tree that
// keeps it (a reused tree marked again): removed when nobody holds it and it holds no more
// than a kind's text, or part of one, as only a mark of ours does.
static bool remove_stale_pending_marker(HANDLE root)
{
    HANDLE pending = open_marker(root, PENDING_MARKER_NAME, GENERIC_READ | DELETE, FILE_SHARE_DELETE, FILE_OPEN, false);
    if (pending == INVALID_HANDLE_VALUE)
        return false;
    char text[MARK_TEXT_CAPACITY + 1] = {};
    DWORD read = 0;
    bool ours = ReadFile(pending, text, sizeof text, &read, NULL) && read <= MARK_TEXT_CAPACITY &&
                begins_a_kind(text, read);
    FILE_DISPOSITION_INFO disposition = {TRUE};
    bool removed = ours && SetFileInformationByHandle(pending, FileDispositionInfo, &disposition, sizeof disposition);
    CloseHandle(pending);
    return removed;
}

// Makes the mark of `kind` in the open `root` in one step: written under the pending name
// and renamed into place. The pending file is always a new one: whatever has its name (an
// application's file) is never written over. The handle, opened with `access` and
// `sharing`, or INVALID_HANDLE_VALUE when `root` has a mark already or the mark could not
// be made; no pending mark stays then.
static HANDLE make_marker(HANDLE root, RunMarkKind kind, ACCESS_MASK access, ULONG sharing, bool inheritable)
{
    HANDLE marker =
        open_marker(root, PENDING_MARKER_NAME, access | PENDING_MARKER_ACCESS, sharing, FILE_CREATE, inheritable);
    if (marker == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ALREADY_EXISTS && remove_stale_pending_marker(root))
        marker =
            open_marker(root, PENDING_MARKER_NAME, access | PENDING_MARKER_ACCESS, sharing, FILE_CREATE, inheritable);
    if (marker == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;
    if (write_mark_kind(marker, kind) && rename_open_entry(marker, root, RUN_MARKER_NAME))
        return marker;
    DWORD error = GetLastError();
    FILE_DISPOSITION_INFO disposition = {TRUE};
    SetFileInformationByHandle(marker, FileDispositionInfo, &disposition, sizeof disposition);
    CloseHandle(marker);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

void create_run_marker(HANDLE root, RunMarkKind kind)
{
    LauncherState *s = &launcher_state;
    s->run_marker = make_marker(root, kind, RUN_MARKER_HOLD_ACCESS, RUN_MARKER_HOLD_SHARING, true);
    if (s->run_marker == INVALID_HANDLE_VALUE)
        fatal_open_error(s->run_directory);
}

bool hold_run_root(const wchar_t *directory, const FileIdentity *identity)
{
    LauncherState *s = &launcher_state;
    HANDLE root = open_plain_directory(directory, RUN_ROOT_HOLD_ACCESS, RUN_ROOT_HOLD_SHARING);
    if (root == INVALID_HANDLE_VALUE)
        return false;
    FileIdentity found;
    if (!read_file_identity(root, &found) || !same_file_identity(&found, identity) ||
        !SetHandleInformation(root, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        CloseHandle(root);
        return false;
    }
    s->run_root = root;
    return true;
}

bool hold_run_marker(HANDLE root)
{
    LauncherState *s = &launcher_state;
    s->run_marker = open_existing_marker(root, RUN_MARKER_HOLD_ACCESS, RUN_MARKER_READ_ACCESS,
                                         RUN_MARKER_HOLD_SHARING, true);
    return s->run_marker != INVALID_HANDLE_VALUE;
}

bool remake_run_marker(HANDLE root, RunMarkKind kind)
{
    LauncherState *s = &launcher_state;
    s->run_marker = make_marker(root, kind, RUN_MARKER_HOLD_ACCESS, RUN_MARKER_HOLD_SHARING, true);
    return s->run_marker != INVALID_HANDLE_VALUE;
}

void release_run_marker(void)
{
    LauncherState *s = &launcher_state;
    // Both values occur: NULL after a release, INVALID_HANDLE_VALUE after a failed open.
    if (s->run_marker != NULL && s->run_marker != INVALID_HANDLE_VALUE)
        CloseHandle(s->run_marker);
    s->run_marker = NULL;
}

HANDLE take_run_marker(HANDLE root)
{
    return open_existing_marker(root, RUN_MARKER_TAKE_ACCESS, RUN_MARKER_READ_ONLY_TAKE_ACCESS,
                                RUN_MARKER_TAKE_SHARING, false);
}

HANDLE take_new_run_marker(HANDLE root, RunMarkKind kind)
{
    return make_marker(root, kind, RUN_MARKER_TAKE_ACCESS, RUN_MARKER_TAKE_SHARING, false);
}

// At offset 0 whatever the handle's position: the handle is shared with the child.
RunMarkKind read_mark_kind(HANDLE marker)
{
    char text[MARK_TEXT_CAPACITY + 1] = {};
    OVERLAPPED at_start = {};
    DWORD read = 0;
    if (!ReadFile(marker, text, MARK_TEXT_CAPACITY, &read, &at_start))
        return MARK_UNKNOWN;
    text[read] = 0;
    // Starts past MARK_UNKNOWN, whose empty text would otherwise match an empty file.
    for (int kind = MARK_RUN; kind <= MARK_ASIDE; kind++)
        if (strcmp(text, MARK_TEXTS[kind]) == 0)
            return (RunMarkKind)kind;
    return MARK_UNKNOWN;
}

bool write_mark_kind(HANDLE marker, RunMarkKind kind)
{
    const char *text = MARK_TEXTS[kind];
    OVERLAPPED at_start = {};
    DWORD written = 0;
    FILE_END_OF_FILE_INFO end = {};
    // The file is cut to the new text's length: "tree" written over "aside" would otherwise leave
    // "treee", which reads as MARK_UNKNOWN.
    end.EndOfFile.QuadPart = (LONGLONG)strlen(text);
    return WriteFile(marker, text, (DWORD)strlen(text), &written, &at_start) && written == strlen(text) &&
           SetFileInformationByHandle(marker, FileEndOfFileInfo, &end, sizeof end);
}

void share_run_marker_with(DWORD process_id)
{
    LauncherState *s = &launcher_state;
    if (s->run_marker == NULL || s->run_marker == INVALID_HANDLE_VALUE)
        return;
    HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, process_id);
    if (process == NULL)
        return;
    HANDLE shared = NULL;
    DuplicateHandle(GetCurrentProcess(), s->run_marker, process, &shared, 0, TRUE, DUPLICATE_SAME_ACCESS);
    CloseHandle(process);
}

bool hold_run_marker_to_read(HANDLE root)
{
    LauncherState *s = &launcher_state;
    s->run_marker = open_marker(root, RUN_MARKER_NAME, RUN_MARKER_READ_ACCESS, RUN_MARKER_HOLD_SHARING, FILE_OPEN, true);
    return s->run_marker != INVALID_HANDLE_VALUE;
}
