// The mark of a directory that a run made: a small file at its top, the first thing
// written into it, that names the kind of directory. A directory without it is never
// ours to remove. Every process of a run holds the mark of the directory it uses; the
// parent's handle is inherited by the child, and by whatever the application starts with
// inheritance, without a moment's gap. An open that shares only deletion therefore
// succeeds once no process that uses the directory is left: that is how a sweep tells a
// leftover from a directory in use.
//
// The kind says what may become of the directory once nobody holds it: a run's own
// directory and an old tree moved aside are leftovers to remove; a reused tree in its
// place is never a leftover, whatever lies beside it and however it is named.
#pragma once

#include "base/packed_format.h"
#include "base/relative_open.h"

#include <windows.h>

constexpr wchar_t RUN_MARKER_NAME[] = L"" ONEFILE_RUN_MARKER_NAME;
// A mark is written under this name and renamed to RUN_MARKER_NAME once it names its kind:
// a launcher killed meanwhile leaves no mark of an unknown kind, only this file in an
// otherwise empty directory, which the sweep removes with it.
constexpr wchar_t PENDING_MARKER_NAME[] = L"" ONEFILE_PENDING_MARKER_NAME;

enum RunMarkKind {
    MARK_UNKNOWN,  // empty (an older release's), or another text: never removed
    MARK_RUN,      // "run": a run's own directory, removed when the run ends
    MARK_TREE,     // "tree": a reused tree in its place
    MARK_ASIDE,    // "aside": a reused tree moved aside to be removed
};

constexpr DWORD RUN_MARKER_HOLD_ACCESS = GENERIC_READ | GENERIC_WRITE | READ_CONTROL;
constexpr DWORD RUN_MARKER_HOLD_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD RUN_MARKER_TAKE_ACCESS = GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL;
constexpr DWORD RUN_MARKER_TAKE_SHARING = FILE_SHARE_DELETE;
// A read-only mark (an application that made its whole tree read-only) opens for writing
// to no one: it is held (RUN_MARKER_READ_ACCESS, below), or taken, without the right to
// write its data, which conflicts with the same opens all the same.
constexpr DWORD RUN_MARKER_READ_ONLY_TAKE_ACCESS = GENERIC_READ | FILE_WRITE_ATTRIBUTES | DELETE | READ_CONTROL;

// Parent: makes the mark of `kind` in the open `root`, which the run has just made, and
// holds it in run_marker. A failure is reported and ends the process.
void create_run_marker(HANDLE root, RunMarkKind kind);

// Reuse mode: holds the reused tree `directory` itself in run_root, open without sharing
// its deletion and inherited like the mark, when it is the directory of `identity`: no
// other start can then move it aside or remove it while the run uses it, even after its
// application deleted the mark. False when it could not be held.
bool hold_run_root(const wchar_t *directory, const FileIdentity *identity);

// Holds the mark of the open `root` in run_marker, for a run from a tree that another run
// made; false when it has none that the current user, SYSTEM or the Administrators own.
bool hold_run_marker(HANDLE root);

// Gives a tree that lost its mark a new one of `kind`, held in run_marker; false when
// something else has the mark's name.
bool remake_run_marker(HANDLE root, RunMarkKind kind);

// Lets go of run_marker: of a tree that turned out not to fit, or of the run's own tree
// once only the marker stays of it.
void release_run_marker(void);

// Opens the mark of the open `root` as only a process can once no process of its run is
// left, and only when the current user, SYSTEM or the Administrators own it: the handle,
// shared for deletion alone, or INVALID_HANDLE_VALUE when the directory has no mark, a run
// holds it, or it belongs to someone else (ERROR_FILE_NOT_FOUND tells the first).
HANDLE take_run_marker(HANDLE root);
// Makes a new mark of `kind` in the open `root`, which has none, taken as take_run_marker
// takes one.
HANDLE take_new_run_marker(HANDLE root, RunMarkKind kind);

// The kind that the open mark names, and a new kind for it.
RunMarkKind read_mark_kind(HANDLE marker);
bool write_mark_kind(HANDLE marker, RunMarkKind kind);

// Gives the process `process_id` a handle of its own to run_marker, inheritable as the
// run's is: a process of the run that got none at its start (one started without handle
// inheritance) holds the mark from now on, for as long as it runs, and so does what it
// starts with inheritance. A process that cannot be opened gets none.
void share_run_marker_with(DWORD process_id);

// hold_run_marker with the right to read alone, for a process that only uses the tree: a
// mark that the application has made read-only is held all the same, and holds off a take
// as well as a hold does.
constexpr DWORD RUN_MARKER_READ_ACCESS = GENERIC_READ | READ_CONTROL;
bool hold_run_marker_to_read(HANDLE root);
