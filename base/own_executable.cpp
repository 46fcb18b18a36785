#include "base/own_executable.h"
#include "base/fatal_error.h"

DWORD read_own_executable_path(wchar_t *destination, DWORD capacity)
{
    DWORD length = GetModuleFileNameW(NULL, destination, capacity);
    if (length >= capacity)
        abort_process();
    return length;
}
