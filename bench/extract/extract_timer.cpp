// Runs a program once and prints the milliseconds from just before CreateProcessW to the
// moment it reported "RUN_CODE <100 ns ticks>" on its standard output, and the process's
// peak private memory, sampled every 5 ms while it runs (the counters of an ended
// process are not kept everywhere).
//
//   extract_timer PROGRAM [ARGS...]
//   -> "start_to_run_code_ms <x> total_ms <y> return_to_exit_ms <r> peak_private_kb <z>
//       peak_working_set_kb <w> status <s>" followed by the program's own output; the
//      end of a run, r, is from run_code's "RUN_CODE_RETURN <ticks>" to the program's end
#include <windows.h>
#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

static unsigned long long precise_now(void)
{
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    return ((unsigned long long)now.dwHighDateTime << 32) | now.dwLowDateTime;
}

static std::wstring quote(const std::wstring &a)
{
    return a.find_first_of(L" \t\"") == std::wstring::npos && !a.empty() ? a : L"\"" + a + L"\"";
}

// The time in a line "KEY <ticks>" of the program's output.
static bool reported_ticks(const std::string &output, const char *key, unsigned long long *ticks)
{
    size_t at = output.find(key);
    if (at == std::string::npos)
        return false;
    *ticks = strtoull(output.c_str() + at + strlen(key), NULL, 10);
    return true;
}

struct Sampler {
    HANDLE process;
    SIZE_T peak_private, peak_working_set;
};

static DWORD WINAPI sample_memory(void *parameter)
{
    Sampler *s = (Sampler *)parameter;
    do {
        PROCESS_MEMORY_COUNTERS_EX memory = {};
        memory.cb = sizeof memory;
        if (GetProcessMemoryInfo(s->process, (PROCESS_MEMORY_COUNTERS *)&memory, sizeof memory)) {
            SIZE_T private_bytes = memory.PrivateUsage > memory.PeakPagefileUsage ? memory.PrivateUsage
                                                                                    : memory.PeakPagefileUsage;
            if (private_bytes > s->peak_private)
                s->peak_private = private_bytes;
            if (memory.PeakWorkingSetSize > s->peak_working_set)
                s->peak_working_set = memory.PeakWorkingSetSize;
        }
    } while (WaitForSingleObject(s->process, 5) == WAIT_TIMEOUT);
    return 0;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: extract_timer PROGRAM [ARGS...]\n");
        return 2;
    }
    std::wstring line = quote(argv[1]);
    for (int i = 2; i < argc; i++)
        line += L" " + quote(argv[i]);

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE out_read, out_write;
    CreatePipe(&out_read, &out_write, &inherit, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out_write;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info;
    unsigned long long start;
    // Wine's process creation now and then answers ERROR_INTERNAL_ERROR under load, as the
    // launcher also knows: a few more attempts, each timed from its own start.
    for (int attempt = 0;; attempt++) {
        start = precise_now();
        if (CreateProcessW(argv[1], line.data(), NULL, NULL, TRUE, 0, NULL, NULL, &startup, &info))
            break;
        if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 3) {
            fprintf(stderr, "cannot start: %lu\n", GetLastError());
            return 2;
        }
        Sleep(100);
    }
    CloseHandle(out_write);
    CloseHandle(info.hThread);
    Sampler sampler = {info.hProcess, 0, 0};
    HANDLE sampling = CreateThread(NULL, 0, sample_memory, &sampler, 0, NULL);
    std::string output;
    char buffer[4096];
    DWORD n;
    while (ReadFile(out_read, buffer, sizeof buffer, &n, NULL) && n > 0)
        output.append(buffer, n);
    WaitForSingleObject(info.hProcess, INFINITE);
    unsigned long long end = precise_now();
    WaitForSingleObject(sampling, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(info.hProcess, &status);

    double to_run_code = -1, return_to_exit = -1;
    unsigned long long ticks = 0;
    if (reported_ticks(output, "RUN_CODE ", &ticks))
        to_run_code = (double)(ticks - start) / 10000.0;
    if (reported_ticks(output, "RUN_CODE_RETURN ", &ticks))
        return_to_exit = (double)(end - ticks) / 10000.0;
    printf("start_to_run_code_ms %.1f total_ms %.1f return_to_exit_ms %.1f peak_private_kb %llu "
           "peak_working_set_kb %llu status %lu\n%s",
           to_run_code, (double)(end - start) / 10000.0, return_to_exit, (unsigned long long)sampler.peak_private / 1024,
           (unsigned long long)sampler.peak_working_set / 1024, status, output.c_str());
    return 0;
}
