#include "run_directory/run_marker.h"
#include "run_directory/private_access.h"
#include "state/launcher_state.h"
#include "base/fatal_error.h"

#include <winternl.h>
#include <string.h>

constexpr const char *MARK_TEXTS[] = {"", ONEFILE_MARK_TEXT_RUN, ONEFILE_MARK_TEXT_TREE, ONEFILE_MARK_TEXT_ASIDE};
constexpr DWORD MARK_TEXT_CAPACITY = 8;

// A held mark is inherited by the child, so that the run holds it from the child's first
// instruction.
static HANDLE open_marker(HANDLE root, ACCESS_MASK access, ULONG sharing, ULONG disposition, bool inheritable)
{
    return open_trusted_file(root, RUN_MARKER_NAME, access, sharing, disposition, inheritable);
}

void create_run_marker(HANDLE root, RunMarkKind kind)
{
    LauncherState *s = &launcher_state;
    s->run_marker = open_marker(root, RUN_MARKER_HOLD_ACCESS, RUN_MARKER_HOLD_SHARING, FILE_CREATE, true);
    if (s->run_marker == INVALID_HANDLE_VALUE || !write_mark_kind(s->run_marker, kind))
        fatal_open_error(s->run_directory);
}

bool hold_run_marker(HANDLE root)
{
    LauncherState *s = &launcher_state;
    s->run_marker = open_marker(root, RUN_MARKER_HOLD_ACCESS, RUN_MARKER_HOLD_SHARING, FILE_OPEN, true);
    return s->run_marker != INVALID_HANDLE_VALUE;
}

bool remake_run_marker(HANDLE root, RunMarkKind kind)
{
    LauncherState *s = &launcher_state;
    s->run_marker = open_marker(root, RUN_MARKER_HOLD_ACCESS, RUN_MARKER_HOLD_SHARING, FILE_CREATE, true);
    if (s->run_marker == INVALID_HANDLE_VALUE)
        return false;
    if (write_mark_kind(s->run_marker, kind))
        return true;
    release_run_marker();
    return false;
}

void release_run_marker(void)
{
    LauncherState *s = &launcher_state;
    if (s->run_marker != NULL && s->run_marker != INVALID_HANDLE_VALUE)
        CloseHandle(s->run_marker);
    s->run_marker = NULL;
}

HANDLE take_run_marker(HANDLE root)
{
    return open_marker(root, RUN_MARKER_TAKE_ACCESS, RUN_MARKER_TAKE_SHARING, FILE_OPEN, false);
}

HANDLE take_new_run_marker(HANDLE root)
{
    return open_marker(root, RUN_MARKER_TAKE_ACCESS, RUN_MARKER_TAKE_SHARING, FILE_CREATE, false);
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
    s->run_marker = open_marker(root, RUN_MARKER_READ_ACCESS, RUN_MARKER_HOLD_SHARING, FILE_OPEN, true);
    return s->run_marker != INVALID_HANDLE_VALUE;
}
