// The marker of a reused target directory: the list of the files extracted into it, with
// their sizes, and the identity of the attached data they came from. It is written last,
// into a directory not yet in its place, so a directory that holds it was extracted
// completely. Whether the tree is in use is told by its run marker (attached/run_marker.h),
// which every launcher that runs from the tree holds.
#pragma once

#include <windows.h>
#include <stdint.h>

#define TREE_MARKER_NAME L".onefile-tree"

// Notes one extracted file for the marker.
void record_tree_entry(const wchar_t *name, uint64_t size);

// Writes the marker into `directory`; a failure is reported and ends the process.
void write_tree_marker(const wchar_t *directory);

// Holds the run marker of `directory` and checks that its tree marker names this attached
// data and that every file it lists is there with its size. True, with the run marker
// held in run_marker, when it does. A tree that the current user, SYSTEM or the
// Administrators do not own is never trusted: neither this nor the next call takes it.
bool hold_matching_tree(const wchar_t *directory);

// Takes the run marker of `directory`, possible only while no launcher runs from it (for
// a tree of an earlier version, which has none, its tree marker). The handle, or
// INVALID_HANDLE_VALUE when it is in use, missing or not trusted; `*matches` tells
// whether the directory holds this attached data complete, as hold_matching_tree checks.
HANDLE take_tree_exclusively(const wchar_t *directory, bool *matches);
