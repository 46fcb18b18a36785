#include "base/process_creation.h"

// Wine answers a process creation with ERROR_INTERNAL_ERROR when the new process died
// before its start-up was complete: a fork or a mapping that failed for want of memory,
// or a process killed from outside. None of the new process's code has run then, and the
// same call a moment later succeeds. Every other answer is final.
constexpr int CREATION_RETRIES = 3;
constexpr DWORD CREATION_RETRY_PAUSES_MS[CREATION_RETRIES] = {100, 250, 500};

void fill_startup_with_std_handles(STARTUPINFOW *startup)
{
    ZeroMemory(startup, sizeof *startup);
    startup->cb = sizeof *startup;
    startup->dwFlags = STARTF_USESTDHANDLES;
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
