#include "launcher/clean_up.h"
#include "run_directory/tree_removal.h"
#include "run_directory/leftover_sweep.h"
#include "attached/file_writer.h"
#include "attached/frame_extraction.h"
#include "state/launcher_state.h"

constexpr DWORD CHILD_GRACE_MS = 5000;
constexpr DWORD REMOVAL_RETRY_INTERVAL_MS = 100;
constexpr DWORD REMOVAL_RETRIES = 20;

void clean_up(void)
{
    LauncherState *s = &launcher_state;
    stop_leftover_sweep();
    // An event during the extraction: the files being written are closed first.
    stop_file_writer();
    stop_frame_threads();
    EnterCriticalSection(&s->cleanup_lock);
    if (s->child_process != NULL) {
        // The handle stays with supervise_child, which alone closes it.
        if (WaitForSingleObject(s->child_process, CHILD_GRACE_MS) != WAIT_OBJECT_0)
            TerminateProcess(s->child_process, 0);
    }
    // What a packed program started and left running ends now, unless the run keeps its
    // directory (then the job holds the program alone): its files would keep the tree.
    if (s->program_job != NULL)
        TerminateJobObject(s->program_job, 0);
    if (s->extraction_started && !s->keep_run_directory && s->run_directory_known) {
        // A file held open by another process keeps the directory a little longer.
        for (DWORD retry = 0;
             !remove_own_run_tree(s->run_directory, &s->run_directory_identity) && retry < REMOVAL_RETRIES; retry++)
            Sleep(REMOVAL_RETRY_INTERVAL_MS);
    }
    LeaveCriticalSection(&s->cleanup_lock);
}

// In a console build the application shares the parent's console, so an interrupt
// reaches it as well, and it decides whether to end: a command-line tool may ask whether
// the user is sure. Once the child runs, the parent leaves the event to it and goes on
// waiting; its clean-up follows the child's end as usual. Before that, and in the child
// (where child_process is never set), an interrupt is handled as every other console
// event: the clean-up runs and the system's default handling ends the process.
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
