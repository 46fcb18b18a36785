// Starts a program RUNS times and prints, per run, the milliseconds from just before
// CreateProcessW to the moment its run_code reported (a "RUN_CODE <filetime>" line on
// its standard output), the milliseconds until it ended, and its peak private memory.
//
//   launch_timer RUNS PROGRAM [ARGS...]
//   -> "run <i> start_to_run_code_ms <x> total_ms <y> peak_private_kb <z> status <s>"
#include <windows.h>
#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>

// Reads the system-wide clock in 100 ns units, the scale in which the started program reports its
// own moment, so a value taken here and one taken there can be subtracted.
static unsigned long long precise_now(void)
{
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    return ((unsigned long long)now.dwHighDateTime << 32) | now.dwLowDateTime;
}

// An empty argument gets quotes too: without them it would vanish from the command line and shift
// those after it.
static std::wstring quote(const std::wstring &a)
{
    return a.find_first_of(L" \t\"") == std::wstring::npos && !a.empty() ? a : L"\"" + a + L"\"";
}

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: launch_timer RUNS PROGRAM [ARGS...]\n");
        return 2;
    }
    int runs = _wtoi(argv[1]);
    std::wstring line = quote(argv[2]);
    for (int i = 3; i < argc; i++)
        line += L" " + quote(argv[i]);

    for (int run = 0; run < runs; run++) {
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
        HANDLE out_read, out_write;
        CreatePipe(&out_read, &out_write, &inherit, 0);
        // The child must inherit only the write end; the read end stays private to this process.
        SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = out_write;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION info;
        // CreateProcessW may write into its command line buffer, so each run gets a fresh copy.
        std::wstring command = line;
        unsigned long long start = precise_now();
        if (!CreateProcessW(argv[2], command.data(), NULL, NULL, TRUE, 0, NULL, NULL, &startup, &info)) {
            fprintf(stderr, "cannot start: %lu\n", GetLastError());
            return 2;
        }
        // While this process holds a write end, the read loop below would never see the end of the
        // pipe.
        CloseHandle(out_write);
        CloseHandle(info.hThread);
        std::string output;
        char buffer[4096];
        DWORD n;
        // Drained before the wait, because a child that fills the pipe would block and never end.
        while (ReadFile(out_read, buffer, sizeof buffer, &n, NULL) && n > 0)
            output.append(buffer, n);
        WaitForSingleObject(info.hProcess, INFINITE);
        unsigned long long end = precise_now();
        CloseHandle(out_read);

        DWORD status = 0;
        GetExitCodeProcess(info.hProcess, &status);
        PROCESS_MEMORY_COUNTERS_EX memory = {};
        memory.cb = sizeof memory;
        // The counters of an ended process stay readable while its handle is open, so this
        // precedes the close.
        GetProcessMemoryInfo(info.hProcess, (PROCESS_MEMORY_COUNTERS *)&memory, sizeof memory);
        CloseHandle(info.hProcess);

        // The trailing space keeps RUN_CODE_RETURN from matching. With start 1000000 and a
        // reported 1250000, the difference of 250000 ticks gives 25.0 ms; without the line, -1 is
        // printed.
        size_t at = output.find("RUN_CODE ");
        double to_run_code = -1;
        if (at != std::string::npos)
            to_run_code = (double)(strtoull(output.c_str() + at + 9, NULL, 10) - start) / 10000.0;
        printf("run %d start_to_run_code_ms %.1f total_ms %.1f peak_private_kb %llu status %lu\n", run, to_run_code,
               (double)(end - start) / 10000.0, (unsigned long long)memory.PeakPagefileUsage / 1024, status);
        fflush(stdout);
    }
    return 0;
}
