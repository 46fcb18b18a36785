#include "launcher/clean_up.h"
#include "run_directory/run_directory.h"
#include "run_directory/run_marker.h"
#include "run_directory/leftover_sweep.h"
#include "attached/file_writer.h"
#include "attached/frame_extraction.h"
#include "state/launcher_state.h"
#include "base/program_start.h"

constexpr DWORD CHILD_GRACE_MS = 5000;
// A terminated child is gone within moments; its job's list is read only after that.
constexpr DWORD TERMINATED_CHILD_WAIT_MS = 1000;
constexpr DWORD REMOVAL_RETRY_INTERVAL_MS = 100;
constexpr DWORD REMOVAL_RETRIES = 20;

static void end_child(void)
{
    LauncherState *s = &launcher_state;
    // The handle stays with supervise_child, which alone closes it.
    if (s->child_process == NULL || WaitForSingleObject(s->child_process, CHILD_GRACE_MS) == WAIT_OBJECT_0)
        return;
    TerminateProcess(s->child_process, 0);
    WaitForSingleObject(s->child_process, TERMINATED_CHILD_WAIT_MS);
}

// A console host that is all that is left of the run ends at once, with the program it
// served; under Wine it holds the run's handles until then.
constexpr DWORD CONSOLE_HOST_END_MS = 1000;

static void wait_for_end(DWORD process_id, DWORD timeout_ms)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, process_id);
    if (process == NULL)
        return;
    WaitForSingleObject(process, timeout_ms);
    CloseHandle(process);
}

// What the child started and left running stays, as it would had it been started
// directly, and so does the directory that it may run from. Whatever of it got no handle
// of the run's (started without handle inheritance) gets one to the run's mark now, so
// that no later start's sweep takes the directory from under it either. True when
// something of the run still runs.
static bool descendants_stay(void)
{
    LauncherState *s = &launcher_state;
    let_job_outlive_its_holder(s->run_job);
    ULONG_PTR ids[JOB_PROCESS_LIST_CAPACITY];
    DWORD listed = 0;
    DWORD running = list_job_processes(s->run_job, ids, &listed), hosts = 0;
    for (DWORD i = 0; i < listed; i++)
        hosts += is_console_host((DWORD)ids[i]);
    if (running == hosts) {
        for (DWORD i = 0; i < listed; i++)
            wait_for_end((DWORD)ids[i], CONSOLE_HOST_END_MS);
        return false;
    }
    for (DWORD i = 0; i < listed; i++)
        share_run_marker_with((DWORD)ids[i]);
    return true;
}

void clean_up(void)
{
    LauncherState *s = &launcher_state;
    stop_leftover_sweep();
    // An event during the extraction: the files being written are closed first.
    stop_file_writer();
    stop_frame_threads();
    EnterCriticalSection(&s->cleanup_lock);
    end_child();
    // Only the directory this process made goes, and only once no process of the run is
    // left in it: none in the job, none that holds the mark. One still in use keeps its
    // mark and is left at once for a later start's sweep. A file held open by a process
    // outside the run keeps the directory a little longer.
    if (s->extraction_started && !descendants_stay()) {
        for (DWORD retry = 0; remove_run_directory_if_unused() == RUN_DIRECTORY_STAYED && retry < REMOVAL_RETRIES;
             retry++)
            Sleep(REMOVAL_RETRY_INTERVAL_MS);
    }
    LeaveCriticalSection(&s->cleanup_lock);
}

// In a console build the application shares the parent's console, so an interrupt
// reaches it as well, and it decides whether to end: a command-line tool may ask whether
// the user is sure. Once the child runs, the parent leaves the event to it and goes on
// waiting; its clean-up follows the child's end as usual. Before that, and in the child
// (where child_process is never set), an interrupt is handled as every other console
// event: the clean-up runs (a child's removes nothing: it made no directory) and the
// system's default handling ends the process.
static bool interrupt_is_the_applications(DWORD event)
{
    LauncherState *s = &launcher_state;
    if (!s->console_build || (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT))
        return false;
    EnterCriticalSection(&s->cleanup_lock);
    bool child_runs = s->child_process != NULL;
    LeaveCriticalSection(&s->cleanup_lock);
    return child_runs;
}

// Runs on a thread of the system's. Returning FALSE passes the event on, so the
// system's default handling ends the process afterwards; TRUE keeps the process running.
BOOL WINAPI console_control_handler(DWORD event)
{
    if (interrupt_is_the_applications(event))
        return TRUE;
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        clean_up();
        break;
    default:
        break;
    }
    return FALSE;
}
