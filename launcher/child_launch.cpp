#include "launcher/child_launch.h"
#include "launcher/leftover_sweep.h"
#include "launcher/clean_up.h"
#include "static_src/OnefileSplashScreen.h"
#include "base/fatal_error.h"
#include "base/launcher_state.h"
#include "base/command_line.h"
#include "base/own_executable.h"
#include "base/process_creation.h"
#include "base/wide_text.h"

#include <shellapi.h>
#include <shlwapi.h>

static const char LAUNCH_ERROR[] = "Error, couldn't launch child";
enum : DWORD { SPLASH_POLL_INTERVAL_MS = 50 };

static void fill_launch_path(void)
{
    if (launcher_state.launch_path[0] != 0)
        return;
    if (read_own_executable_path(launcher_state.launch_path, PATH_CAPACITY) == 0)
        abort_process();
}

// The child gets the arguments as the system splits this process's own command line,
// with the first one replaced by the full executable path. A line that does not fit is
// never cut short: no child is started with it.
const wchar_t *build_child_command_line(void)
{
    LauncherState *s = &launcher_state;
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == NULL)
        fatal_error_with_code(LAUNCH_ERROR, GetLastError());
    s->command_line[0] = 0;
    fill_launch_path();
    arguments[0] = s->launch_path;
    for (int i = 0; i < count; i++)
        if (!append_command_line_argument(s->command_line, COMMAND_LINE_CAPACITY, arguments[i]))
            fatal_launch_error(LAUNCH_ERROR, ERROR_FILENAME_EXCED_RANGE);
    // The vector is not released: it lives until the process ends.
    return s->command_line;
}

int launch_child_and_wait(void)
{
    LauncherState *s = &launcher_state;
    fill_launch_path();

    STARTUPINFOW startup;
    fill_startup_with_std_handles(&startup);
    build_child_command_line();

    // A console event between the creation and the store would find no child to stop and
    // remove the directory under the running child: the handler's clean_up waits here.
    EnterCriticalSection(&s->cleanup_lock);
    PROCESS_INFORMATION child;
    if (!create_inheriting_process(s->launch_path, s->command_line, NORMAL_PRIORITY_CLASS, &startup, &child)) {
        DWORD error = GetLastError();
        LeaveCriticalSection(&s->cleanup_lock);
        fatal_launch_error(LAUNCH_ERROR, error);
    }
    s->child_process = child.hProcess;
    LeaveCriticalSection(&s->cleanup_lock);
    CloseHandle(child.hThread);
    start_leftover_sweep();

    return supervise_child();
}

// While the splash is shown, looks every 50 ms whether the application has deleted the
// feedback file; then waits without a time-out.
static DWORD watch_splash(void)
{
    LauncherState *s = &launcher_state;
    if (s->splash_active && PathFileExistsW(s->splash_feedback_path))
        return SPLASH_POLL_INTERVAL_MS;
    if (s->splash_active) {
        if (s->splash_window != NULL)
            close_splash_window();
        s->splash_active = false;
    }
    return INFINITE;
}

int supervise_child(void)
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
