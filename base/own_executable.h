// The launcher's own executable: its full path, and the subsystem its image says it runs in.
#pragma once

#include <windows.h>

// Writes the path into `destination` (capacity in wide characters, terminator included)
// and returns its length, 0 when the system has none. A path that fills the whole buffer
// may have been cut short, and a cut path names another file: that ends the process
// abnormally, as does any text that does not fit.
DWORD read_own_executable_path(wchar_t *destination, DWORD capacity);

// True when the image's subsystem is the console's (the packer's --console): the process
// then shares a console with its child and with whatever the application starts.
bool own_image_is_console(void);
