// Keeps Wine's desktop process alive for a whole test run. That process starts with the
// first program that needs a window and inherits its standard handles; once no program has
// a window any more it ends, and the next one starts it again. A test that reads a
// program's output to its end then waits until the desktop process ends, seconds after
// the test's own programs did. Started first, with no standard handles, this program's
// hidden window keeps one desktop process, holding nothing of any test's, for the run.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    if (CreateWindowExA(0, "STATIC", "desktop keeper", WS_POPUP, 0, 0, 1, 1, NULL, NULL, NULL, NULL) == NULL)
        return 1;
    Sleep(INFINITE);
    return 0;
}
