// Starting a process the way the launcher starts its child, and the ready runner its
// program: on this process's standard handles, inheriting its inheritable handles (the
// run's marker among them), its environment and its current directory.
#pragma once

#include <windows.h>

// Start-up information that hands on what this process was started with: the show state,
// position, size, console buffer and colours and the title where its starter set them,
// and the three standard handles as the system reports them, whatever they are, none
// included. The title points into this process's own start-up information, which lives
// as long as the process.
void fill_startup_as_started(STARTUPINFOW *startup);

// CreateProcessW with handle inheritance, no environment block and no current directory
// of its own. False with the system's error code of the last attempt.
BOOL create_inheriting_process(const wchar_t *application, wchar_t *command_line, DWORD flags,
                               STARTUPINFOW *startup, PROCESS_INFORMATION *created);
