// Removal of a directory with everything below it.
#pragma once

#include <windows.h>

// Deletes every file and directory below `directory`, bottom-up, then `directory` itself.
// Paths of any length; read-only entries too. A link (symbolic link, junction, mount
// point) is removed as a link where the system allows it and never followed, and nothing
// is deleted that does not lie below `directory`. What cannot be deleted (a file held
// open, for example) stays, with the directories that hold it; nothing is reported.
void remove_directory_tree(const wchar_t *directory);

// The same for a tree that a run made: its mark of ownership (attached/run_marker.h) goes
// last, only once nothing else stays and no process of the run holds it, so that a tree
// that keeps anything stays recognisable as a leftover of ours.
//
// Whoever removes a run's tree holds its root open for deletion, shared with no other
// deletion, from before the run's marker is free until the tree is gone. So two removals
// never walk one tree, and a sweep never takes a tree that its run is removing.

// This run's tree, at its end: the run holds its marker until only the marker stays.
void remove_own_run_tree(const wchar_t *directory);

// A leftover, whose marker the caller took (the handle is closed here). False when
// nothing was removed, because another removal holds the root or it is no plain directory.
bool remove_leftover_tree(const wchar_t *directory, HANDLE taken_marker);

// Deletes the file `name` of `directory`, with the same care: a link in its place is
// never followed to what lies behind it.
void remove_file_in_directory(const wchar_t *directory, const wchar_t *name);
