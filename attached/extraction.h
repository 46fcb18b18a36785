// Extraction of the entry stream's files below the target directory.
#pragma once

// Parent: makes the target directory, which must not exist yet (the folders above it may),
// open to the current user alone. One that exists (another run's, or one made to catch
// this run's files) is left untouched and the run fails.
void create_target_directory(void);

// In the child role returns as soon as the first entry's name (the main module) is known.
void extract_entries(bool is_child);

// Makes sure the directory that contains `path` exists, creating missing ones upward.
bool create_containing_directories(const wchar_t *path);

// Makes sure one directory exists, remembering the ones known to exist.
bool create_directory_cached(const wchar_t *directory);

// Seeds the remembered directories ahead of the first one to make; a failure is left for
// that first directory to report.
void prepare_remembered_directories(void);
