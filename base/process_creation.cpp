#include "base/process_creation.h"

// Wine answers a process creation with ERROR_INTERNAL_ERROR when the new process died
// before its start-up was complete: a fork or a mapping that failed for want of memory,
// or a process killed from outside. None of the new process's code has run then, and the
// same call a moment later succeeds. Every other answer is final.
constexpr int CREATION_RETRIES = 3;
constexpr DWORD CREATION_RETRY_PAUSES_MS[CREATION_RETRIES] = {100, 250, 500};

// What the starter of this process chose for its first window and its console: a
// shortcut's "Run: minimized", `start /min "title"`, a ShellExecute with SW_HIDE. The
// hot key flag is not among them: it shares its field with the standard input.
constexpr DWORD STARTER_CHOICES = STARTF_USESHOWWINDOW | STARTF_USEPOSITION | STARTF_USESIZE |
                                  STARTF_USECOUNTCHARS | STARTF_USEFILLATTRIBUTE | STARTF_RUNFULLSCREEN |
                                  STARTF_FORCEONFEEDBACK | STARTF_FORCEOFFFEEDBACK | STARTF_TITLEISLINKNAME |
                                  STARTF_TITLEISAPPID | STARTF_PREVENTPINNING;

// The system gives a process started without a title its own image path as the title;
// handed on, that would name this process in place of the new one.
static bool title_was_given(const STARTUPINFOW *own)
{
    if (own->lpTitle == NULL || own->lpTitle[0] == 0)
        return false;
    if (own->dwFlags & (STARTF_TITLEISLINKNAME | STARTF_TITLEISAPPID))
        return true;
    wchar_t own_path[MAX_PATH];
    DWORD length = GetModuleFileNameW(NULL, own_path, MAX_PATH);
    // A path too long for the buffer cannot be compared: the title goes on as it is.
    if (length == 0 || length >= MAX_PATH)
        return true;
    return CompareStringOrdinal(own->lpTitle, -1, own_path, -1, TRUE) != CSTR_EQUAL;
}

void fill_startup_as_started(STARTUPINFOW *startup)
{
    STARTUPINFOW own;
    GetStartupInfoW(&own);
    ZeroMemory(startup, sizeof *startup);
    startup->cb = sizeof *startup;
    startup->dwFlags = (own.dwFlags & STARTER_CHOICES) | STARTF_USESTDHANDLES;
    startup->wShowWindow = own.wShowWindow;
    startup->dwX = own.dwX;
    startup->dwY = own.dwY;
    startup->dwXSize = own.dwXSize;
    startup->dwYSize = own.dwYSize;
    startup->dwXCountChars = own.dwXCountChars;
    startup->dwYCountChars = own.dwYCountChars;
    startup->dwFillAttribute = own.dwFillAttribute;
    if (title_was_given(&own))
        startup->lpTitle = own.lpTitle;
    startup->hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup->hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup->hStdError = GetStdHandle(STD_ERROR_HANDLE);
}

BOOL create_inheriting_process(const wchar_t *application, wchar_t *command_line, DWORD flags,
                               STARTUPINFOW *startup, PROCESS_INFORMATION *created)
{
    for (int attempt = 0;; attempt++) {
        if (CreateProcessW(application, command_line, NULL, NULL, TRUE, flags, NULL, NULL, startup, created))
            return TRUE;
        if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == CREATION_RETRIES)
            return FALSE;
        Sleep(CREATION_RETRY_PAUSES_MS[attempt]);
    }
}
