// The mark of a directory that a run made: an empty file at its top, the first thing
// written into it. A directory without it is never ours to remove. Every process of the
// run holds it open, sharing reading and deletion only; the parent's handle is inherited
// by the child, and by whatever the application starts with inheritance, without a
// moment's gap. An open for writing that shares only deletion therefore succeeds once
// no process of the run is left: that is how a sweep tells a leftover from a tree in use.
#pragma once

#include <windows.h>

#define RUN_MARKER_NAME L".onefile-run"

enum : DWORD {
    RUN_MARKER_HOLD_ACCESS = GENERIC_READ,
    RUN_MARKER_HOLD_SHARING = FILE_SHARE_READ | FILE_SHARE_DELETE,
    RUN_MARKER_TAKE_ACCESS = GENERIC_READ | GENERIC_WRITE | DELETE,
    RUN_MARKER_TAKE_SHARING = FILE_SHARE_DELETE,
};

// Parent: makes the marker in target_directory, which the run has just made, and holds
// it in run_marker. A failure is reported and ends the process.
void create_run_marker(void);

// Holds the marker of `directory` in run_marker, for a run from a tree that another run
// made; false when it has none.
bool hold_run_marker(const wchar_t *directory);

// Lets go of run_marker: of a tree that turned out not to fit, or of the run's own tree
// once only the marker stays of it.
void release_run_marker(void);

// Opens the marker of `directory` as only a process can once no process of its run is
// left, and only when the current user, SYSTEM or the Administrators own it: the handle,
// shared for deletion alone, or INVALID_HANDLE_VALUE when the directory has no marker, a
// run holds it, or it belongs to someone else.
HANDLE take_run_marker(const wchar_t *directory);
