// The benchmark's main module: reports when its process was created and the moment
// run_code is entered, both as the system's precise time in 100 ns units, and returns.
#include <windows.h>
#include <stdio.h>

static unsigned long long ticks_of(FILETIME t)
{
    return ((unsigned long long)t.dwHighDateTime << 32) | t.dwLowDateTime;
}

extern "C" __declspec(dllexport) int run_code(int, wchar_t **)
{
    FILETIME now, created, exited, kernel, user;
    GetSystemTimePreciseAsFileTime(&now);
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        printf("PROCESS_CREATED %llu\n", ticks_of(created));
    printf("RUN_CODE %llu\n", ticks_of(now));
    fflush(stdout);
    return 0;
}
