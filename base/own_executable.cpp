#include "base/own_executable.h"
#include "base/fatal_error.h"

DWORD read_own_executable_path(wchar_t *destination, DWORD capacity)
{
    DWORD length = GetModuleFileNameW(NULL, destination, capacity);
    if (length >= capacity)
        abort_process();
    return length;
}

// The linker's symbol for the start of this module's own image: its headers, as mapped.
extern "C" IMAGE_DOS_HEADER __ImageBase;

bool own_image_is_console(void)
{
    // Through an address, not a pointer into the one header the symbol stands for.
    ULONG_PTR image = (ULONG_PTR)&__ImageBase;
    const IMAGE_NT_HEADERS *headers = (const IMAGE_NT_HEADERS *)(image + __ImageBase.e_lfanew);
    return headers->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}
