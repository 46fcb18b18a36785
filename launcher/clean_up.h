// Removal of the target directory, at the end and on console events.
#pragma once

#include <windows.h>

void clean_up(void);
BOOL WINAPI console_control_handler(DWORD event);
