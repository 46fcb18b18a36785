// The benchmark's main module: reports when its process was created, the moment run_code
// is entered and the moment it returns, all as the system's precise time in 100 ns units.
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
    GetSystemTimePreciseAsFileTime(&now);
    printf("RUN_CODE_RETURN %llu\n", ticks_of(now));
    fflush(stdout);
    return 0;
}
