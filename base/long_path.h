// The form of a path that the system takes at any length: on Windows without the long-path
// policy, a plain path of MAX_PATH characters or more fails to open, create or rename,
// while the same path behind \\?\ (a share's behind \\?\UNC\) works up to 32,767.
#pragma once

#include <stddef.h>
#include <wchar.h>

// destination = path made full, behind \\?\ or \\?\UNC\ (a path already in that form, or
// a device path \\.\, stays as it is); false, with the error code set, when it cannot be
// made full or does not fit `capacity`. The path is made full by the system's own rules
// once: for the files below a directory, join their names to its long form.
bool make_long_path(wchar_t *destination, const wchar_t *path, size_t capacity);

// The length of the part of a long path that names its volume ("\\?\C:",
// "\\?\UNC\server\share"), below which there is no folder to make.
size_t long_path_root_length(const wchar_t *long_path);
