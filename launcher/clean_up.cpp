#include "launcher/clean_up.h"
#include "base/launcher_state.h"

#include <shellapi.h>

enum : DWORD {
    CHILD_GRACE_MS = 5000,
    DELETE_RETRY_INTERVAL_MS = 100,
    DELETE_RETRIES = 20,
};
enum : FILEOP_FLAGS { DELETE_FLAGS = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI };

// A permanent, silent, recursive delete; the request is filled afresh for every attempt.
static void request_directory_removal(void)
{
    // The source is a list of paths ended by an empty one: one more terminator.
    static wchar_t source[PATH_CAPACITY + 1];
    ZeroMemory(source, sizeof source);
    wcscpy(source, launcher_state.target_directory);

    SHFILEOPSTRUCTW request;
    ZeroMemory(&request, sizeof request);
    request.hwnd = NULL;
    request.wFunc = FO_DELETE;
    request.pFrom = source;
    request.pTo = L"";
    request.fFlags = DELETE_FLAGS;
    request.fAnyOperationsAborted = FALSE;
    request.hNameMappings = NULL;
    request.lpszProgressTitle = L"";
    SHFileOperationW(&request);
}

static bool target_directory_exists(void)
{
    DWORD attributes = GetFileAttributesW(launcher_state.target_directory);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void clean_up(void)
{
    LauncherState *s = &launcher_state;
    EnterCriticalSection(&s->cleanup_lock);
    if (s->child_process != NULL) {
        // The handle stays with supervise_child, which alone closes it.
        if (WaitForSingleObject(s->child_process, CHILD_GRACE_MS) != WAIT_OBJECT_0)
            TerminateProcess(s->child_process, 0);
    }
    // An empty path would make the shell delete the current directory instead; the run
    // sequence never sets extraction_started without a target, but that must not rest
    // on the caller alone.
    if (s->extraction_started && s->target_directory[0] != 0) {
        request_directory_removal();
        // A file held open by another process keeps the directory a little longer.
        for (DWORD retry = 0; retry < DELETE_RETRIES && target_directory_exists(); retry++) {
            Sleep(DELETE_RETRY_INTERVAL_MS);
            request_directory_removal();
        }
    }
    LeaveCriticalSection(&s->cleanup_lock);
}

// Runs on a thread of the system's. Returning FALSE passes the event on, so the
// system's default handling ends the process afterwards.
BOOL WINAPI console_control_handler(DWORD event)
{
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
