// Starting the child and waiting for it.
#pragma once

#include <windows.h>

int launch_child_and_wait(void);
const wchar_t *build_child_command_line(void);
int supervise_child(void);

// Appends one argument to `command_line` (length in wide characters, capacity with the
// terminator), quoted so that the child's parse gives it back exactly. False when it
// does not fit; the text is then left as it was.
bool append_command_line_argument(wchar_t *command_line, size_t capacity, const wchar_t *argument);
