// A program that outlives the application that started it and keeps a file of the target
// directory open without sharing.
//   holder --detach MS   start "holder --hold MS FILE" with FILE = data\held.txt beside this
//                        program, wait until it holds the file, print "HOLDER_PID n", exit 7
//   holder --hold MS FILE   open FILE without sharing, signal, sleep MS, exit
#include "tests/support/command_line_text.h"

#include <windows.h>

#include <stdio.h>
#include <string>

static std::wstring ready_event_name(DWORD process_id)
{
    return L"Local\\reliability_holder_ready_" + std::to_wstring(process_id);
}

static int hold(DWORD milliseconds, const wchar_t *file)
{
    HANDLE held = CreateFileW(file, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (held == INVALID_HANDLE_VALUE)
        return 3;
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, ready_event_name(GetCurrentProcessId()).c_str());
    if (ready)
        SetEvent(ready);
    Sleep(milliseconds);
    CloseHandle(held);
    return 0;
}

static int detach(const wchar_t *milliseconds)
{
    wchar_t self[4096];
    DWORD n = GetModuleFileNameW(NULL, self, 4096);
    std::wstring program(self, n);
    std::wstring file = program.substr(0, program.rfind(L'\\')) + L"\\data\\held.txt";
    std::wstring line = quote_arguments({program, L"--hold", milliseconds, file});
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    // Suspended, so that the event exists before the holder looks for it; no inherited
    // handles, so that it keeps no pipe of the launcher's caller open.
    if (!CreateProcessW(program.c_str(), line.data(), NULL, NULL, FALSE, CREATE_SUSPENDED | DETACHED_PROCESS, NULL,
                        NULL, &startup, &info))
        return 4;
    HANDLE ready = CreateEventW(NULL, TRUE, FALSE, ready_event_name(info.dwProcessId).c_str());
    ResumeThread(info.hThread);
    HANDLE waits[2] = {ready, info.hProcess};
    DWORD woke = WaitForMultipleObjects(2, waits, FALSE, 20000);
    printf("HOLDER_PID %lu\n", (unsigned long)info.dwProcessId);
    fflush(stdout);
    return woke == WAIT_OBJECT_0 ? 7 : 5;
}

int wmain(int argc, wchar_t **argv)
{
    std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"--detach" && argc > 2)
        return detach(argv[2]);
    if (mode == L"--hold" && argc > 3)
        return hold(wcstoul(argv[2], NULL, 10), argv[3]);
    return 64;
}
