// The benchmark's main module: reports the moment run_code is entered, as the system's
// precise time in 100 ns units, and returns at once.
#include <windows.h>
#include <stdio.h>

extern "C" __declspec(dllexport) int run_code(int, wchar_t **)
{
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    unsigned long long ticks = ((unsigned long long)now.dwHighDateTime << 32) | now.dwLowDateTime;
    printf("RUN_CODE %llu\n", ticks);
    fflush(stdout);
    return 0;
}
