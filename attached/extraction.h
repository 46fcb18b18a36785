// Extraction of the entry stream's files below the target directory.
#pragma once

// Parent: makes the target directory, which must not exist yet (the folders above it may),
// open to the current user alone. One that exists (another run's, or one made to catch
// this run's files) is left untouched and the run fails.
void create_target_directory(void);

// In the child role returns as soon as the first entry's name (the main module) is known.
// In the parent role the files go to the writer thread, when start_file_writer made one.
void extract_entries(bool is_child);
