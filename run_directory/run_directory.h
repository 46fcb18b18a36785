// The directory a run extracts into, and the folders above it.
#pragma once

#include <windows.h>

// Parent: every folder between the one the target directory spec begins with ({TEMP},
// {HOME} or {CACHE_DIR}) and target_directory is either made now, open to the current
// user, SYSTEM and the Administrators alone, or, where it exists, a plain directory that
// one of them owns. Anyone else could swap what it holds for a folder of theirs before
// the application is loaded from it: the run then fails before it touches anything.
void secure_folders_above_target(void);

// Both roles: `directory` holds this run's files from now on, and the run keeps it at its
// end (`keep`: a reused tree) or removes it. The one place that sets run_directory.
void use_run_directory(const wchar_t *directory, bool keep);

// Parent: makes run_directory, which must not exist yet, open to the current user,
// SYSTEM and the Administrators alone, notes which directory it is and which mark it gave
// it (the clean-up removes those only), and marks it as the run's own: held, and removed
// when the run ends. One that exists (another run's, or one made to catch this run's
// files) is left untouched and the run fails.
void create_run_directory(void);

// Child: the directory the parent chose, from which the application is loaded, must be a
// plain directory that the current user, SYSTEM or the Administrators own, with the mark
// that the parent gave it (a reused tree's, or a run's own): its mark is held from now on,
// by this process itself, whether or not it was started with the parent's handles. Any
// other directory (made by another user, or never by a run: an environment crafted to
// name it) ends the run before anything is loaded from it. A child never removes it.
void hold_parents_run_directory(void);

enum RunDirectoryEnd {
    RUN_DIRECTORY_GONE,    // removed
    RUN_DIRECTORY_LEFT,    // not to be removed now: another process holds its mark, or it is not the one made
    RUN_DIRECTORY_STAYED,  // something in it stayed (a file held open elsewhere); its mark stays with it
};

// Parent, at the run's end: removes the directory that this process made, unless a run
// keeps it, only when no process other than this one holds its mark and the mark is the
// one made, still saying it is a run's own. This process lets go of its own hold first:
// a directory left so keeps its mark for a later start's sweep, once nobody holds it.
RunDirectoryEnd remove_run_directory_if_unused(void);
