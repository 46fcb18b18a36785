// Starting the program of a packed executable (--main NAME.exe): the launcher starts it
// as its own child, and the ready runner when the executable is started again from
// inside its own program.
#pragma once

#include <windows.h>

// A job that ends the program once its last handle closes, however the process that
// holds it ends; the handle is not inheritable, so that only that process holds it. What
// the program starts is inside the job too, unless it asks to break away
// (CREATE_BREAKAWAY_FROM_JOB), or, with `descendants_stay`, always outside it, so that
// only the program itself ends with the job. NULL when the system refuses a job.
HANDLE create_program_job(bool descendants_stay);

// Starts the program on this process's standard handles and console, inheriting its
// inheritable handles and environment, suspended until it is in `*job`: it runs no
// instruction outside it. A job that the system refuses (a job of the caller's that
// allows none inside it) is closed and set to NULL, and the program runs all the same.
// False, with the system's error code, when the program could not be started.
BOOL start_program(const wchar_t *path, wchar_t *command_line, HANDLE *job, PROCESS_INFORMATION *program);
