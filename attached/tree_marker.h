// The marker of a reused target directory: the list of the files extracted into it, with
// their sizes, and the identity of the attached data they came from. It is written last,
// into a directory not yet in its place, so a directory that holds it was extracted
// completely. A launcher that runs from the directory keeps the marker open, shared;
// replacing the directory takes it exclusively, so a tree in use is never replaced.
#pragma once

#include <windows.h>
#include <stdint.h>

#define TREE_MARKER_NAME L".onefile-tree"

// Notes one extracted file for the marker.
void record_tree_entry(const wchar_t *name, uint64_t size);

// Writes the marker into `directory` and keeps it open in tree_marker; a failure is
// reported and ends the process.
void write_tree_marker(const wchar_t *directory);

// Opens the marker of `directory` shared and checks that it names this attached data and
// that every file it lists is there with its size. A tree that the current user, SYSTEM or
// the Administrators do not own is never trusted: neither this nor the next call opens it. True, with the marker kept open in
// tree_marker, when it does.
bool hold_matching_tree(const wchar_t *directory);

// Opens the marker of `directory` exclusively: no launcher runs from it. The handle, or
// INVALID_HANDLE_VALUE when it is in use, missing or unreadable; `*matches` tells
// whether the directory holds this attached data complete, as hold_matching_tree checks.
HANDLE take_tree_exclusively(const wchar_t *directory, bool *matches);
