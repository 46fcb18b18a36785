// The ready runner: the main module that the packer puts first when the application is a
// program (--main NAME.exe). In the child it starts that program from the extracted
// folder with the arguments it received, waits for it and returns its exit status, which
// the child and then the launcher pass on unchanged.
#include "base/build_text_slots.h"
#include "base/capacities.h"
#include "base/command_line.h"
#include "base/fatal_error.h"
#include "base/process_creation.h"
#include "base/wide_text.h"

#include <windows.h>

extern "C" const wchar_t onefile_runner_program[ONEFILE_PROGRAM_SLOT_UNITS];
// The linker's symbol for the start of this module's image: its module handle.
extern "C" IMAGE_DOS_HEADER __ImageBase;

static const char LAUNCH_ERROR[] = "Error, couldn't launch program";
enum : DWORD { STATUS_UNREADABLE = 1 };  // as the launcher's own, for a status it cannot read

struct RunnerState {
    wchar_t program_path[PATH_CAPACITY];
    wchar_t command_line[COMMAND_LINE_CAPACITY];
    HANDLE job;
};
static RunnerState runner_state;

// The runner lies at the top of the extracted application; the slot names the program
// relative to that folder.
static void fill_program_path(void)
{
    RunnerState *r = &runner_state;
    DWORD length = GetModuleFileNameW((HMODULE)&__ImageBase, r->program_path, PATH_CAPACITY);
    if (length == 0)
        fatal_error_with_code(LAUNCH_ERROR, GetLastError());
    if (length >= PATH_CAPACITY)
        fatal_error_with_code(LAUNCH_ERROR, ERROR_FILENAME_EXCED_RANGE);
    r->program_path[find_last_backslash(r->program_path, 0) + 1] = 0;
    append_text(r->program_path, onefile_runner_program, PATH_CAPACITY);
}

// The program's first argument is its full path, as the launcher's child gets its own;
// the others pass as the child received them, quoted as the launcher quotes its child's.
static void build_program_command_line(int argc, wchar_t **argv)
{
    RunnerState *r = &runner_state;
    r->command_line[0] = 0;
    bool fits = append_command_line_argument(r->command_line, COMMAND_LINE_CAPACITY, r->program_path);
    for (int i = 1; i < argc && fits; i++)
        fits = append_command_line_argument(r->command_line, COMMAND_LINE_CAPACITY, argv[i]);
    if (!fits)
        fatal_launch_error(LAUNCH_ERROR, ERROR_FILENAME_EXCED_RANGE);
}

// The program shares the console and gets an interrupt itself; it decides whether to end,
// and the runner waits for it either way. Other events end the runner as usual, and the
// program with it.
static BOOL WINAPI leave_interrupts_to_the_program(DWORD event)
{
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

// A job that ends the program, and whatever it starts, once its last handle closes: when
// the child ends, however it ends, a child terminated by the launcher's clean-up included.
// Its handle is not inheritable, so that only the child holds it. Without a job (a system
// that refuses one) the program runs all the same, without that guarantee.
static void create_job(void)
{
    RunnerState *r = &runner_state;
    r->job = CreateJobObjectW(NULL, NULL);
    if (r->job == NULL)
        return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    ZeroMemory(&limits, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(r->job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(r->job);
        r->job = NULL;
    }
}

// A console program started from a process without a console (the child of a GUI build)
// would get a console window of its own; it gets a console without a window instead. With
// a console, shown or not, it shares that one, so that the prompt, the keyboard and Ctrl+C
// reach it. The list of a console's processes is there only for a process attached to one.
static DWORD console_flags(void)
{
    DWORD attached = 0;
    return GetConsoleProcessList(&attached, 1) == 0 ? CREATE_NO_WINDOW : 0;
}

// Started suspended, so that it runs no instruction outside the job.
static void start_program(PROCESS_INFORMATION *program)
{
    RunnerState *r = &runner_state;
    STARTUPINFOW startup;
    fill_startup_with_std_handles(&startup);
    if (!create_inheriting_process(r->program_path, r->command_line, CREATE_SUSPENDED | console_flags(), &startup,
                                   program))
        fatal_launch_error(LAUNCH_ERROR, GetLastError());
    // A job of the caller's that allows none inside it refuses this one: run without it.
    if (r->job != NULL && !AssignProcessToJobObject(r->job, program->hProcess)) {
        CloseHandle(r->job);
        r->job = NULL;
    }
    if (ResumeThread(program->hThread) == (DWORD)-1) {
        DWORD error = GetLastError();
        TerminateProcess(program->hProcess, FAILURE_EXIT_STATUS);
        fatal_error_with_code(LAUNCH_ERROR, error);
    }
    CloseHandle(program->hThread);
}

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t **argv)
{
    fill_program_path();
    build_program_command_line(argc, argv);
    if (!SetConsoleCtrlHandler(leave_interrupts_to_the_program, TRUE))
        fatal_error("Error, failed to register signal handler.");
    create_job();
    PROCESS_INFORMATION program;
    start_program(&program);
    DWORD status = STATUS_UNREADABLE;
    if (WaitForSingleObject(program.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(program.hProcess, &status))
        status = STATUS_UNREADABLE;
    CloseHandle(program.hProcess);
    return (int)status;
}
