#include "base/program_start.h"
#include "base/process_creation.h"

#include <stdint.h>
#include <wchar.h>

constexpr wchar_t CONSOLE_HOST_NAME[] = L"\\conhost.exe";

// Breaking away stays allowed: a process that asks for it (CREATE_BREAKAWAY_FROM_JOB)
// would otherwise fail to start.
static bool set_job_limits(HANDLE job, DWORD flags)
{
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    ZeroMemory(&limits, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK | flags;
    return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) != 0;
}

HANDLE create_run_job(bool ends_with_its_holder)
{
    HANDLE job = CreateJobObjectW(NULL, NULL);
    if (job == NULL)
        return NULL;
    if (!set_job_limits(job, ends_with_its_holder ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0)) {
        CloseHandle(job);
        return NULL;
    }
    return job;
}

void let_job_outlive_its_holder(HANDLE job)
{
    if (job != NULL)
        set_job_limits(job, 0);
}

bool is_console_host(DWORD process_id)
{
    wchar_t host[MAX_PATH + sizeof CONSOLE_HOST_NAME];
    UINT length = GetSystemDirectoryW(host, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return false;
    wcscat(host, CONSOLE_HOST_NAME);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (process == NULL)
        return false;
    wchar_t image[MAX_PATH + sizeof CONSOLE_HOST_NAME];
    DWORD size = MAX_PATH + sizeof CONSOLE_HOST_NAME;
    bool is_host = QueryFullProcessImageNameW(process, 0, image, &size) &&
                   CompareStringOrdinal(image, -1, host, -1, TRUE) == CSTR_EQUAL;
    CloseHandle(process);
    return is_host;
}

DWORD list_job_processes(HANDLE job, ULONG_PTR *ids, DWORD *listed)
{
    alignas(JOBOBJECT_BASIC_PROCESS_ID_LIST) uint8_t buffer[sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) +
                                                            JOB_PROCESS_LIST_CAPACITY * sizeof(ULONG_PTR)];
    JOBOBJECT_BASIC_PROCESS_ID_LIST *list = (JOBOBJECT_BASIC_PROCESS_ID_LIST *)buffer;
    *listed = 0;
    if (job == NULL)
        return 0;
    // A list that does not fit comes as far as it fits, with the whole count.
    if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, sizeof buffer, NULL) &&
        GetLastError() != ERROR_MORE_DATA) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting;
        if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, NULL))
            return 0;
        return accounting.ActiveProcesses;
    }
    *listed = list->NumberOfProcessIdsInList <= JOB_PROCESS_LIST_CAPACITY ? list->NumberOfProcessIdsInList
                                                                            : JOB_PROCESS_LIST_CAPACITY;
    for (DWORD i = 0; i < *listed; i++)
        ids[i] = list->ProcessIdList[i];
    return list->NumberOfAssignedProcesses;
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

// Room for an attribute list of one attribute (48 bytes on x64 Windows).
constexpr SIZE_T JOB_ATTRIBUTE_LIST_BYTES = 128;

// Where the system can (Windows 10 and later), the process is created in the job: a
// launcher ended between a creation and the job's assignment would otherwise leave the
// process suspended outside the job for good, holding the run's mark. False when the
// system would not, or could not start it so.
static bool create_in_job(const wchar_t *path, wchar_t *command_line, DWORD flags, HANDLE job,
                          const STARTUPINFOW *startup, PROCESS_INFORMATION *started)
{
    alignas(8) uint8_t list_bytes[JOB_ATTRIBUTE_LIST_BYTES];
    LPPROC_THREAD_ATTRIBUTE_LIST list = (LPPROC_THREAD_ATTRIBUTE_LIST)list_bytes;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(NULL, 1, 0, &size);
    if (size == 0 || size > sizeof list_bytes || !InitializeProcThreadAttributeList(list, 1, 0, &size))
        return false;
    STARTUPINFOEXW extended;
    ZeroMemory(&extended, sizeof extended);
    extended.StartupInfo = *startup;
    extended.StartupInfo.cb = sizeof extended;
    extended.lpAttributeList = list;
    bool created = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job, sizeof job, NULL, NULL) &&
                   create_inheriting_process(path, command_line, flags | EXTENDED_STARTUPINFO_PRESENT,
                                             &extended.StartupInfo, started);
    DeleteProcThreadAttributeList(list);
    return created;
}

BOOL start_in_job(const wchar_t *path, wchar_t *command_line, DWORD flags, HANDLE *job, PROCESS_INFORMATION *started)
{
    STARTUPINFOW startup;
    fill_startup_as_started(&startup);
    if (*job != NULL && create_in_job(path, command_line, flags, *job, &startup, started))
        return TRUE;
    if (!create_inheriting_process(path, command_line, CREATE_SUSPENDED | flags, &startup, started))
        return FALSE;
    if (*job != NULL && !AssignProcessToJobObject(*job, started->hProcess)) {
        CloseHandle(*job);
        *job = NULL;
    }
    if (ResumeThread(started->hThread) == (DWORD)-1) {
        DWORD error = GetLastError();
        TerminateProcess(started->hProcess, ERROR_PROCESS_ABORTED);
        CloseHandle(started->hThread);
        CloseHandle(started->hProcess);
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL start_program(const wchar_t *path, wchar_t *command_line, HANDLE *job, PROCESS_INFORMATION *program)
{
    return start_in_job(path, command_line, console_flags(), job, program);
}
