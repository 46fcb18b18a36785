// Starting the child and waiting for it.
#pragma once

#include <windows.h>

// Parent: starts the child (this executable again, or the packed program) with the user's
// arguments, supervises it, runs the clean-up and returns the child's exit status.
int launch_child_and_wait(void);
