// The marker of a reused target directory: whose tree it is (company, product and version
// as the packer wrote them into the launcher), the identity of the attached data it came
// from, and the list of the files extracted into it with their sizes and last-write times,
// which one listing per folder can compare. It is written last,
// into a directory not yet in its place, so a directory that holds it was extracted
// completely. Whether the tree is in use is told by its run marker (run_directory/run_marker.h),
// which every launcher that runs from the tree holds.
#pragma once

#include "base/packed_format.h"

#include <windows.h>
#include <stdint.h>

constexpr wchar_t TREE_MARKER_NAME[] = L"" ONEFILE_TREE_MARKER_NAME;

// Notes one extracted file for the marker.
void record_tree_entry(const wchar_t *name, uint64_t size);

// Writes the marker into `directory`, once every file is written; a failure is reported
// and ends the process.
void write_tree_marker(const wchar_t *directory);

// Holds the run mark of the open tree `root` (at `directory`), which the caller found to
// be a plain directory that the current user, SYSTEM or the Administrators own, and checks
// that its tree marker names this attached data and that every file it lists is there
// with its size and last-write time. True, with the mark held in run_marker and naming a tree in its place,
// when it does; a complete tree that lost its mark gets a new one. A tree marker that
// someone else owns is never trusted: neither this nor the next calls take the tree.
bool hold_matching_tree(HANDLE root, const wchar_t *directory);

// Takes the run mark of the open tree `root`, possible only while no launcher runs from
// it; a tree that lost its mark gets a new one, taken. The handle, or
// INVALID_HANDLE_VALUE when it is in use, has no mark that can be had, or is not trusted;
// `*matches` tells whether the directory holds this attached data complete, and
// `*same_product` whether its marker names this company and product (only then is it ours
// to replace). A tree that lost its mark is marked again only when it is this product's.
HANDLE take_tree_exclusively(HANDLE root, const wchar_t *directory, bool *matches, bool *same_product);

// True when the open tree `root` holds a complete-tree marker that may be trusted and that
// names this company and product with another version. An older release's marker names
// none and is never one.
bool holds_tree_of_other_version(HANDLE root);

// True when the open tree `root` is this product's (a trusted tree marker) but something
// other than a file has its mark's name: it can never be marked, held or taken again.
bool tree_mark_is_unusable(HANDLE root);
