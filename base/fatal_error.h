// Failure reporting: every failure prints one fixed message and ends the process.
#pragma once

#include <windows.h>

// The exit status of every reported failure.
constexpr int FAILURE_EXIT_STATUS = 2;

[[noreturn]] void abort_process(void);
[[noreturn]] void fatal_error(const char *message);
void print_error_with_code(const char *message, DWORD error_code);
[[noreturn]] void fatal_error_with_code(const char *message, DWORD error_code);
// For a process that could not be started: a code that says a name is too long means its
// command line is.
[[noreturn]] void fatal_launch_error(const char *message, DWORD error_code);
[[noreturn]] void fatal_open_error(const wchar_t *path);
[[noreturn]] void fatal_spec_error(const wchar_t *spec);
[[noreturn]] void fatal_foreign_folder(const wchar_t *path);
// A directory that the run would load from carries no mark of a run, or another kind.
[[noreturn]] void fatal_unmarked_folder(const wchar_t *path);
