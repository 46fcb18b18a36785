#include "base/program_start.h"
#include "base/process_creation.h"

HANDLE create_program_job(bool descendants_stay)
{
    HANDLE job = CreateJobObjectW(NULL, NULL);
    if (job == NULL)
        return NULL;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    ZeroMemory(&limits, sizeof limits);
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
        (descendants_stay ? JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK : JOB_OBJECT_LIMIT_BREAKAWAY_OK);
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return NULL;
    }
    return job;
}

// A console program started from a process without a console (a GUI build) would get a
// console window of its own; it gets a console without a window instead. With a console,
// shown or not, it shares that one, so that the prompt, the keyboard and Ctrl+C reach it.
// The list of a console's processes is there only for a process attached to one.
static DWORD console_flags(void)
{
    DWORD attached = 0;
    return GetConsoleProcessList(&attached, 1) == 0 ? CREATE_NO_WINDOW : 0;
}

BOOL start_program(const wchar_t *path, wchar_t *command_line, HANDLE *job, PROCESS_INFORMATION *program)
{
    STARTUPINFOW startup;
    fill_startup_with_std_handles(&startup);
    if (!create_inheriting_process(path, command_line, CREATE_SUSPENDED | console_flags(), &startup, program))
        return FALSE;
    if (*job != NULL && !AssignProcessToJobObject(*job, program->hProcess)) {
        CloseHandle(*job);
        *job = NULL;
    }
    if (ResumeThread(program->hThread) == (DWORD)-1) {
        DWORD error = GetLastError();
        TerminateProcess(program->hProcess, ERROR_PROCESS_ABORTED);
        CloseHandle(program->hThread);
        CloseHandle(program->hProcess);
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}
