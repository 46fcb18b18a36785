// The scenario application as a program of its own: packed with --main actor.exe, and
// beside the main module as the helper that scripts start.
#include <windows.h>

extern "C" int run_code(int argc, wchar_t **argv);

int wmain(int argc, wchar_t **argv)
{
    return run_code(argc, argv);
}
