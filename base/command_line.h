// Command lines for the processes the launcher starts: its child, and the program that a
// packed executable runs.
#pragma once

#include <stddef.h>
#include <wchar.h>

// Appends one argument to `command_line` (length in wide characters, capacity with the
// terminator), quoted so that the new process's parse gives it back exactly. False when
// it does not fit; the text is then left as it was.
bool append_command_line_argument(wchar_t *command_line, size_t capacity, const wchar_t *argument);

// What follows the first argument of `line` as CommandLineToArgvW delimits it (a quoted
// first argument ends at the next double quote, any other at the first space or tab):
// the rest of the line exactly as the process received it, whitespace and all.
const wchar_t *command_line_tail(const wchar_t *line);

// Takes the next argument from `*rest`, the arguments behind the first of a command line,
// as CommandLineToArgvW splits them (whitespace between them; double quotes group; 2n
// backslashes before a quote are n and the quote groups, 2n + 1 are n and a literal
// quote; a doubled quote inside quotes is a literal one and ends them), into `argument` (capacity with
// the terminator), and moves `*rest` behind it. False when no argument is left, or the
// argument does not fit (then `*fits` is false).
bool take_command_line_argument(const wchar_t **rest, wchar_t *argument, size_t capacity, bool *fits);

// `command_line` = `program` in double quotes; then, unless `fixed_arguments` is empty,
// one space and `fixed_arguments` with every ONEFILE_APP_DIR_PLACEHOLDER replaced by
// `app_dir`; then `tail` unchanged. False when it does not fit `capacity` (terminator
// included); the text is then empty.
bool build_program_command_line(wchar_t *command_line, size_t capacity, const wchar_t *program,
                                const wchar_t *fixed_arguments, const wchar_t *app_dir, const wchar_t *tail);
