// Starting a process the way the launcher starts its child, and the ready runner its
// program: on this process's standard handles, inheriting its inheritable handles (the
// run's marker among them), its environment and its current directory.
#pragma once

#include <windows.h>

// Start-up information that hands on the three standard handles as the system reports
// them, whatever they are, none included.
void fill_startup_with_std_handles(STARTUPINFOW *startup);

// CreateProcessW with handle inheritance, no environment block and no current directory
// of its own. False with the system's error code of the last attempt.
BOOL create_inheriting_process(const wchar_t *application, wchar_t *command_line, DWORD flags,
                               STARTUPINFOW *startup, PROCESS_INFORMATION *created);
