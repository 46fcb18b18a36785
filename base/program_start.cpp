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

// With a console, shown or not, the program shares it, so that the prompt, the keyboard
// and Ctrl+C reach it. Without one (a GUI build, or a console build started detached, as
// a service or a CI runner with pipes for its output starts it), the program gets a
// console without a window: a detached console program would give every console program
// it starts a console of its own (a window on the desktop), whose output would not reach
// the pipes or files that the program writes to. The list of a console's processes is
// there only for a process attached to one.
static DWORD console_flags(void)
{
    DWORD attached = 0;
    if (GetConsoleProcessList(&attached, 1) != 0)
        return 0;
    return CREATE_NO_WINDOW;
}

BOOL start_program(const wchar_t *path, wchar_t *command_line, HANDLE *job, PROCESS_INFORMATION *program)
{
    STARTUPINFOW startup;
    fill_startup_as_started(&startup);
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
