// Removal of a directory with everything below it.
//
// Every removal deletes each file and directory below the tree's root, bottom-up, then the
// root itself. Paths of any length; read-only entries too. A link (symbolic link,
// junction, mount point) is removed as a link where the system allows it and never
// followed, and nothing is deleted that does not lie below the root. What cannot be
// deleted (a file held open, for example) stays, with the directories that hold it;
// nothing is reported.
#pragma once

#include "base/relative_open.h"

#include <windows.h>
#include <atomic>

// A tree that a run made: its mark of ownership (run_directory/run_marker.h) goes last,
// only once nothing else stays, so that a tree that keeps anything stays recognisable as
// a leftover of ours. Its remover takes the mark first, which only succeeds once no
// process of the run holds it, and holds the tree's root open for deletion, shared with no
// other deletion, until the tree is gone. So two removals never walk one tree, and a
// sweep never takes a tree that its run is removing.

// Opens the directory `name` of the open `folder` as a candidate leftover: as itself, to
// look at only (shared with everything, no right to delete it), and only when it is a
// plain directory of that folder that the current user, SYSTEM or the Administrators own.
// INVALID_HANDLE_VALUE otherwise.
HANDLE open_leftover_root(HANDLE folder, const wchar_t *name);

// The candidate `name` of `folder`, which the caller opened as `candidate`, opened again
// for removal (listing, deletion, its attributes), shared with no other deletion: the very
// directory that was checked (the same file identity), or INVALID_HANDLE_VALUE.
HANDLE reopen_leftover_for_removal(HANDLE folder, const wchar_t *name, HANDLE candidate);

// Removes the leftover `name` of `folder`, which the caller opened as `candidate` (from
// open_leftover_root) and whose mark it took: opened again for removal, shared with no
// other deletion, and only when it is still that directory. All three handles are closed
// here. Stops between two entries once `stop` is set, the mark kept. True when the tree is
// gone; false too while another removal holds it.
bool remove_leftover_tree(HANDLE folder, const wchar_t *name, HANDLE candidate, HANDLE taken_marker,
                          const std::atomic<bool> *stop);

// Removes the tree below the directory open at `root`, then the directory; the handle is
// closed here. The caller opened it as itself, for listing and deletion with its
// attributes readable and writable, and checked on this very handle that it is the
// directory to remove. Nothing at its top is kept for last.
void remove_open_tree(HANDLE root);
