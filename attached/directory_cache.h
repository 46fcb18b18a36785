// The directories inside the run's directory that hold its files: made upward as far as
// needed and remembered, so that the many files of one directory ask the system for it
// only once. Whatever writes the files (the writer thread, or the extraction when that
// thread could not be made) uses it for every file; the run's directory itself and the
// folders above it are made by run_directory/, with their own access. The profile folder
// seeds the list.
#pragma once

// Makes sure the directory that contains `path` exists, creating missing ones upward.
bool create_containing_directories(const wchar_t *path);

// Makes sure one directory exists, remembering the ones known to exist.
bool create_directory_cached(const wchar_t *directory);

// Seeds the remembered directories ahead of the first one to make; a failure is left for
// that first directory to report.
void prepare_remembered_directories(void);
