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

// The process's own executable, whatever module asks (the ready runner is a DLL).
static bool process_is_console_program(void)
{
    const BYTE *image = (const BYTE *)GetModuleHandleW(NULL);
    const IMAGE_NT_HEADERS *headers = (const IMAGE_NT_HEADERS *)(image + ((const IMAGE_DOS_HEADER *)image)->e_lfanew);
    return headers->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}

// With a console, shown or not, the program shares it, so that the prompt, the keyboard
// and Ctrl+C reach it. Without one, a console program started from a GUI program would
// get a console window of its own: it gets a console without a window instead. A console
// program that has no console was started detached, and the program then runs detached
// too, as it would if started directly (the console of its own would cost a console
// host process under Wine). The list of a console's processes is there only for a
// process attached to one.
static DWORD console_flags(void)
{
    DWORD attached = 0;
    if (GetConsoleProcessList(&attached, 1) != 0)
        return 0;
    return process_is_console_program() ? DETACHED_PROCESS : CREATE_NO_WINDOW;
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
