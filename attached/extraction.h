// Extraction of the entry stream's files below the target directory.
#pragma once

// In the child role returns as soon as the first entry's name (the main module) is known.
// In the parent role the files go to the writer thread, when start_file_writer made one.
void extract_entries(bool is_child);
