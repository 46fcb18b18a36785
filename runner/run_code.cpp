// The ready runner: the main module that the packer puts first when the application is a
// program (--main NAME.exe). The launcher starts that program itself; the runner does
// when the packed executable is started again from inside its own program and so runs
// in the child role: it starts the program from the extracted folder with the command
// line tail that it received, waits for it and returns its exit status, which the child
// passes on unchanged.
#include "base/build_text_slots.h"
#include "base/capacities.h"
#include "base/command_line.h"
#include "base/fatal_error.h"
#include "base/program_start.h"
#include "base/wide_text.h"

#include <windows.h>

extern "C" const wchar_t onefile_runner_program[ONEFILE_PROGRAM_SLOT_UNITS];
// The linker's symbol for the start of this module's image: its module handle.
extern "C" IMAGE_DOS_HEADER __ImageBase;

constexpr char LAUNCH_ERROR[] = "Error, couldn't launch program";
constexpr DWORD STATUS_UNREADABLE = 1;  // as the launcher's own, for a status it cannot read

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

// The program shares the console and gets an interrupt itself; it decides whether to end,
// and the runner waits for it either way. Other events end the runner as usual, and the
// program with it.
static BOOL WINAPI leave_interrupts_to_the_program(DWORD event)
{
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

// The arguments are not used: the program gets the command line tail as this process
// received it, which a program that splits its command line by rules of its own needs.
extern "C" __declspec(dllexport) int run_code(int, wchar_t **)
{
    RunnerState *r = &runner_state;
    fill_program_path();
    if (!build_program_command_line(r->command_line, COMMAND_LINE_CAPACITY, r->program_path,
                                    command_line_tail(GetCommandLineW())))
        fatal_launch_error(LAUNCH_ERROR, ERROR_FILENAME_EXCED_RANGE);
    if (!SetConsoleCtrlHandler(leave_interrupts_to_the_program, TRUE))
        fatal_error("Error, failed to register signal handler.");
    r->job = create_run_job(true);
    PROCESS_INFORMATION program;
    if (!start_program(r->program_path, r->command_line, &r->job, &program))
        fatal_launch_error(LAUNCH_ERROR, GetLastError());
    CloseHandle(program.hThread);
    DWORD status = STATUS_UNREADABLE;
    if (WaitForSingleObject(program.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(program.hProcess, &status))
        status = STATUS_UNREADABLE;
    CloseHandle(program.hProcess);
    let_job_outlive_its_holder(r->job);
    return (int)status;
}
