/*
 * Makes, holds, releases and probes a directory's marker file, with the sharing mode of an open
 * handle serving as the lock. Creating and holding both keep their handle in
 * launcher_state.run_marker, which releasing closes and resets; taking hands its handle to the
 * caller and leaves that field alone.
 */
#include "attached/run_marker.h"
#include "base/fatal_error.h"
#include "base/launcher_state.h"
#include "base/private_access.h"
#include "base/wide_text.h"

static bool join_marker_path(wchar_t *path, const wchar_t *directory)
{
    return join_path(path, directory, RUN_MARKER_NAME, PATH_CAPACITY);
}

// Inherited by the child, so that the run holds it from the child's first instruction.
static HANDLE open_held_marker(const wchar_t *path, DWORD disposition)
{
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, NULL, TRUE};
    return CreateFileW(path, RUN_MARKER_HOLD_ACCESS, RUN_MARKER_HOLD_SHARING, &inherited, disposition,
                       FILE_ATTRIBUTE_NORMAL, NULL);
}

void create_run_marker(void)
{
    LauncherState *s = &launcher_state;
    wchar_t path[PATH_CAPACITY];
    if (!join_marker_path(path, s->target_directory))
        abort_process();
    // CREATE_NEW fails on an existing file, so a directory that already has a marker ends the
    // process here.
    s->run_marker = open_held_marker(path, CREATE_NEW);
    if (s->run_marker == INVALID_HANDLE_VALUE)
        fatal_open_error(path);
}

bool hold_run_marker(const wchar_t *directory)
{
    LauncherState *s = &launcher_state;
    wchar_t path[PATH_CAPACITY];
    if (!join_marker_path(path, directory))
        return false;
    // A failed open leaves INVALID_HANDLE_VALUE in the field, which release_run_marker accepts
    // just as it does NULL.
    s->run_marker = open_held_marker(path, OPEN_EXISTING);
    return s->run_marker != INVALID_HANDLE_VALUE;
}

void release_run_marker(void)
{
    LauncherState *s = &launcher_state;
    if (s->run_marker != NULL && s->run_marker != INVALID_HANDLE_VALUE)
        CloseHandle(s->run_marker);
    s->run_marker = NULL;
}

HANDLE take_run_marker(const wchar_t *directory)
{
    wchar_t path[PATH_CAPACITY];
    if (!join_marker_path(path, directory))
        return INVALID_HANDLE_VALUE;
    // A marker that is a link is opened as the link itself, so the owner check looks at the link,
    // not its target.
    HANDLE marker = CreateFileW(path, RUN_MARKER_TAKE_ACCESS | READ_CONTROL, RUN_MARKER_TAKE_SHARING, NULL,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (marker != INVALID_HANDLE_VALUE && (!has_trusted_owner(marker) || !directory_has_trusted_owner(directory))) {
        CloseHandle(marker);
        // Set after CloseHandle, which could otherwise overwrite the error the caller reads.
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return marker;
}
