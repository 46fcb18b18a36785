// Starting the child and waiting for it.
#pragma once

#include <windows.h>

int launch_child_and_wait(void);
const wchar_t *build_child_command_line(void);
int supervise_child(void);
