// Command lines for the processes the launcher starts: its child, and the program that a
// packed executable runs.
#pragma once

#include <stddef.h>
#include <wchar.h>

// Appends one argument to `command_line` (length in wide characters, capacity with the
// terminator), quoted so that the new process's parse gives it back exactly. False when
// it does not fit; the text is then left as it was.
bool append_command_line_argument(wchar_t *command_line, size_t capacity, const wchar_t *argument);
