// The role test: a process is the child when ZORVAT_ONEFILE_PARENT names a live process
// that runs the very same executable file.
#pragma once

#include <stddef.h>
#include <stdint.h>

bool detect_child_role(void);

// The canonical final path of the existing file `source`, in the usual drive-letter or
// \\server\share form; false when the file cannot be opened. A path that does not fit
// `capacity` ends the process abnormally.
bool make_canonical_path(wchar_t *destination, const wchar_t *source, uint32_t capacity);

// Rewrites `path` in place with its directory part in short (8.3) form.
void make_short_directory_path(wchar_t *path, size_t capacity);
