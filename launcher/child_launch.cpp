#include "launcher/child_launch.h"
#include "launcher/leftover_sweep.h"
#include "launcher/clean_up.h"
#include "base/fatal_error.h"
#include "base/launcher_state.h"
#include "base/own_executable.h"
#include "base/wide_text.h"

#include <shellapi.h>
#include <shlwapi.h>

static const char LAUNCH_ERROR[] = "Error, couldn't launch child";
enum : DWORD { SPLASH_POLL_INTERVAL_MS = 50 };

// Wine answers a process creation with ERROR_INTERNAL_ERROR when the new process died
// before its start-up was complete: a fork or a mapping that failed for want of memory,
// or a process killed from outside. None of the new process's code has run then, and the
// same call a moment later succeeds. Every other answer is final.
enum { LAUNCH_RETRIES = 3 };
static const DWORD LAUNCH_RETRY_PAUSES_MS[LAUNCH_RETRIES] = {100, 250, 500};

static void fill_launch_path(void)
{
    if (launcher_state.launch_path[0] != 0)
        return;
    if (read_own_executable_path(launcher_state.launch_path, PATH_CAPACITY) == 0)
        abort_process();
}

static bool needs_quoting(const wchar_t *argument)
{
    return wcspbrk(argument, L" \t\n\v\"") != NULL;
}

// A bounded writer over the command line; it stops accepting once anything did not fit.
struct CommandLineWriter {
    wchar_t *text;
    size_t length;
    size_t capacity;
    bool overflowed;
};

static void put(CommandLineWriter *w, wchar_t c, size_t times = 1)
{
    for (; times > 0; times--) {
        if (w->overflowed || w->length + 2 > w->capacity) {
            w->overflowed = true;
            return;
        }
        w->text[w->length++] = c;
    }
}

// Backslashes are literal except before a double quote, so only runs that precede a
// quote (or the closing quote) are doubled.
static void put_quoted(CommandLineWriter *w, const wchar_t *argument)
{
    put(w, L'"');
    const wchar_t *c = argument;
    for (;;) {
        size_t backslashes = 0;
        for (; *c == L'\\'; c++)
            backslashes++;
        if (*c == 0) {
            put(w, L'\\', 2 * backslashes);
            break;
        }
        if (*c == L'"') {
            put(w, L'\\', 2 * backslashes + 1);
        } else {
            put(w, L'\\', backslashes);
        }
        put(w, *c);
        c++;
    }
    put(w, L'"');
}

bool append_command_line_argument(wchar_t *command_line, size_t capacity, const wchar_t *argument)
{
    size_t start = wcslen(command_line);
    CommandLineWriter w = {command_line, start, capacity, false};
    if (start > 0)
        put(&w, L' ');
    if (needs_quoting(argument))
        put_quoted(&w, argument);
    else if (argument[0] == 0)
        put(&w, L'"', 2);
    else
        for (const wchar_t *c = argument; *c; c++)
            put(&w, *c);
    if (w.overflowed) {
        command_line[start] = 0;
        return false;
    }
    command_line[w.length] = 0;
    return true;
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
            fatal_error_with_code(LAUNCH_ERROR, ERROR_FILENAME_EXCED_RANGE);
    // The vector is not released: it lives until the process ends.
    return s->command_line;
}

// False with the system's error code of the last attempt.
static BOOL create_child_process(STARTUPINFOW *startup, PROCESS_INFORMATION *child)
{
    LauncherState *s = &launcher_state;
    for (int attempt = 0;; attempt++) {
        if (CreateProcessW(s->launch_path, s->command_line, NULL, NULL, TRUE, NORMAL_PRIORITY_CLASS, NULL, NULL,
                           startup, child))
            return TRUE;
        if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == LAUNCH_RETRIES)
            return FALSE;
        Sleep(LAUNCH_RETRY_PAUSES_MS[attempt]);
    }
}

int launch_child_and_wait(void)
{
    LauncherState *s = &launcher_state;
    fill_launch_path();

    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);

    build_child_command_line();

    // A console event between the creation and the store would find no child to stop and
    // remove the directory under the running child: the handler's clean_up waits here.
    EnterCriticalSection(&s->cleanup_lock);
    PROCESS_INFORMATION child;
    if (!create_child_process(&startup, &child)) {
        DWORD error = GetLastError();
        LeaveCriticalSection(&s->cleanup_lock);
        fatal_error_with_code(LAUNCH_ERROR, error);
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
            DestroyWindow(s->splash_window);
        s->splash_window = NULL;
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
