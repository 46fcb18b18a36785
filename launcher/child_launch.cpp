#include "launcher/child_launch.h"
#include "run_directory/leftover_sweep.h"
#include "launcher/clean_up.h"
#include "static_src/OnefileSplashScreen.h"
#include "state/launcher_state.h"
#include "base/fatal_error.h"
#include "base/command_line.h"
#include "base/process_creation.h"
#include "base/program_start.h"
#include "base/wide_text.h"

#include <shlwapi.h>

constexpr char LAUNCH_ERROR[] = "Error, couldn't launch child";
constexpr char PROGRAM_LAUNCH_ERROR[] = "Error, couldn't launch program";
constexpr DWORD SPLASH_POLL_INTERVAL_MS = 50;
// A GUI program that never waits for input (or one that is busy for long before its
// window shows) takes the splash off the screen after this time all the same.
constexpr DWORD PROGRAM_UP_LIMIT_MS = 10000;

static bool is_program_build(void)
{
    return onefile_build_program[0] != 0;
}

// The child gets the arguments as the system splits this process's own command line,
// with the first one replaced by the full executable path. Split here, as
// CommandLineToArgvW would, rather than by it: its shell library and what that loads take
// a start tens of milliseconds under Wine. A line that does not fit is never cut short: no
// child is started with it.
static void prepare_child_launch(void)
{
    LauncherState *s = &launcher_state;
    // publish_environment read the path before the launch.
    copy_text(s->launch_path, s->own_executable_path, PATH_CAPACITY);
    s->command_line[0] = 0;
    if (!append_command_line_argument(s->command_line, COMMAND_LINE_CAPACITY, s->launch_path))
        fatal_launch_error(LAUNCH_ERROR, ERROR_FILENAME_EXCED_RANGE);
    // No argument is longer than the line it comes from.
    wchar_t argument[COMMAND_LINE_CAPACITY];
    const wchar_t *rest = command_line_tail(GetCommandLineW());
    bool fits = true;
    while (take_command_line_argument(&rest, argument, COMMAND_LINE_CAPACITY, &fits))
        if (!append_command_line_argument(s->command_line, COMMAND_LINE_CAPACITY, argument))
            fatal_launch_error(LAUNCH_ERROR, ERROR_FILENAME_EXCED_RANGE);
    if (!fits)
        fatal_launch_error(LAUNCH_ERROR, ERROR_FILENAME_EXCED_RANGE);
}

// Its fixed arguments (--main-args), which name the run's directory, go between its path
// and the tail.
// The packed program (--main NAME.exe) is the child itself: its full path below the
// run's directory, then this process's command line tail exactly as the user gave it, so
// that a program that splits its command line by rules of its own reads what the user
// typed. Its job ends it with the run however the launcher ends; what it starts stays
// once the program has ended, as it would had the program been started directly.
static void prepare_program_launch(void)
{
    LauncherState *s = &launcher_state;
    if (!join_path(s->launch_path, s->run_directory, onefile_build_program, PATH_CAPACITY) ||
        !build_program_command_line(s->command_line, COMMAND_LINE_CAPACITY, s->launch_path,
                                    onefile_build_program_args, s->run_directory,
                                    command_line_tail(GetCommandLineW())))
        fatal_launch_error(PROGRAM_LAUNCH_ERROR, ERROR_FILENAME_EXCED_RANGE);
    s->run_job = create_run_job(true);
}

static BOOL start_child(PROCESS_INFORMATION *child)
{
    LauncherState *s = &launcher_state;
    if (is_program_build())
        return start_program(s->launch_path, s->command_line, &s->run_job, child);
    // The application's job only tells who of the run still runs: it ends nothing.
    s->run_job = create_run_job(false);
    return start_in_job(s->launch_path, s->command_line, NORMAL_PRIORITY_CLASS, &s->run_job, child);
}

// A packed program cannot know the feedback file: it is up once it first waits for input
// (a GUI program), at once (a console program, for which there is nothing to wait for), or
// after the limit. The feedback file is then the launcher's own to delete.
static bool program_is_up(void)
{
    LauncherState *s = &launcher_state;
    if (WaitForInputIdle(s->child_process, 0) == WAIT_TIMEOUT &&
        GetTickCount64() - s->program_started_ms < PROGRAM_UP_LIMIT_MS)
        return false;
    DeleteFileW(s->splash_feedback_long_path);
    return true;
}

// While the splash is shown, looks every 50 ms whether the application has deleted the
// feedback file, or the packed program is up; then waits without a time-out.
static DWORD watch_splash(void)
{
    LauncherState *s = &launcher_state;
    bool feedback_file_stays = GetFileAttributesW(s->splash_feedback_long_path) != INVALID_FILE_ATTRIBUTES;
    if (s->splash_active && feedback_file_stays && !(is_program_build() && program_is_up()))
        return SPLASH_POLL_INTERVAL_MS;
    if (s->splash_active) {
        if (s->splash_window != NULL)
            close_splash_window();
        s->splash_active = false;
    }
    return INFINITE;
}

static int supervise_child(void)
{
    LauncherState *s = &launcher_state;
    DWORD exit_status = 0;
    DWORD timeout = SPLASH_POLL_INTERVAL_MS;
    for (;;) {
        DWORD wait = WaitForSingleObject(s->child_process, timeout);
        if (wait != WAIT_TIMEOUT) {
            // Ended, or the wait failed: either way supervision is over. The handle is
            // closed here and nowhere else, under the lock that clean_up holds.
            EnterCriticalSection(&s->cleanup_lock);
            if (!GetExitCodeProcess(s->child_process, &exit_status))
                exit_status = 1;
            CloseHandle(s->child_process);
            s->child_process = NULL;
            LeaveCriticalSection(&s->cleanup_lock);
            break;
        }
        timeout = watch_splash();
    }
    clean_up();
    return (int)exit_status;
}

int launch_child_and_wait(void)
{
    LauncherState *s = &launcher_state;
    if (is_program_build())
        prepare_program_launch();
    else
        prepare_child_launch();

    // A console event between the creation and the store would find no child to stop and
    // remove the directory under the running child: the handler's clean_up waits here.
    EnterCriticalSection(&s->cleanup_lock);
    PROCESS_INFORMATION child;
    if (!start_child(&child)) {
        DWORD error = GetLastError();
        LeaveCriticalSection(&s->cleanup_lock);
        fatal_launch_error(is_program_build() ? PROGRAM_LAUNCH_ERROR : LAUNCH_ERROR, error);
    }
    s->child_process = child.hProcess;
    s->program_started_ms = GetTickCount64();
    LeaveCriticalSection(&s->cleanup_lock);
    CloseHandle(child.hThread);
    start_leftover_sweep();

    return supervise_child();
}
