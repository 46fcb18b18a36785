// The main module of a packed third-party program: runs PROGRAM_NAME from the target
// directory with the launcher's own arguments, on the same standard handles, and returns
// its exit status.
#include "tests/support/command_line_text.h"
#include "tests/support/fixture_module.h"

#include <windows.h>

#include <string>

#ifndef PROGRAM_NAME
#error PROGRAM_NAME names the program to run, beside this module
#endif

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t **argv)
{
    std::wstring program = own_module_directory() + L"\\" + PROGRAM_NAME;
    std::wstring line;
    append_quoted_argument(line, program);
    for (int i = 1; i < argc; i++)
        append_quoted_argument(line, argv[i]);
    STARTUPINFOW startup = startup_on_own_handles();
    return (int)run_and_wait(program.c_str(), line, startup);
}
