// Starting the program of a packed executable (--main NAME.exe): the launcher starts it
// as its own child, and the ready runner when the executable is started again from
// inside its own program.
#pragma once

#include <windows.h>

// The job of a run's child: the child and whatever it starts, unless that asks to break
// away (CREATE_BREAKAWAY_FROM_JOB), so that its list of processes tells who of the run
// still runs, however they were started. With `ends_with_its_holder` every process in it
// ends once the job's last handle closes, however the process that holds it ends; the
// handle is not inheritable, so that only that process holds it. NULL when the system
// refuses a job.
HANDLE create_run_job(bool ends_with_its_holder);

// Once the child has ended: what it started and left running stays when the job's last
// handle closes, as it would had the child been started directly.
void let_job_outlive_its_holder(HANDLE job);

// The processes still in the job (0 for no job), and in `ids` (room for
// JOB_PROCESS_LIST_CAPACITY) the identifiers of `listed` of them: all that fit, where the
// system lists them.
constexpr DWORD JOB_PROCESS_LIST_CAPACITY = 64;
DWORD list_job_processes(HANDLE job, ULONG_PTR *ids, DWORD *listed);

// True for the system's console host (conhost.exe of its own directory): it serves the
// console that a console program started without one gets, and ends just after the last
// program on it, running nothing of the run's own.
bool is_console_host(DWORD process_id);

// Starts `path` with `flags` on this process's standard handles, inheriting its
// inheritable handles and environment, in `*job` from its creation where the system can,
// else suspended until it is in `*job`: it runs no instruction outside it. A job that the system refuses (a job of the caller's that
// allows none inside it) is closed and set to NULL, and the process runs all the same.
// False, with the system's error code, when it could not be started.
BOOL start_in_job(const wchar_t *path, wchar_t *command_line, DWORD flags, HANDLE *job, PROCESS_INFORMATION *started);

// start_in_job for the program, on this process's console.
BOOL start_program(const wchar_t *path, wchar_t *command_line, HANDLE *job, PROCESS_INFORMATION *program);
