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
// SYSTEM and the Administrators alone, notes which directory it is (the clean-up removes
// that one only), and marks it as the run's own: held, and removed when the run ends. One
// that exists (another run's, or one made to catch this run's files) is left untouched
// and the run fails.
void create_run_directory(void);

// Child: notes which directory run_directory names (the parent's), for a clean-up on a
// console event.
void note_run_directory(void);
