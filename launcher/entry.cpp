// The GUI program's wide entry point. Its own parameters are not used: the run takes the
// argument vector that the runtime has already parsed.
#include "launcher/launcher_main.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int)
{
    return launcher_main();
}
