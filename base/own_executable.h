// The full path of the launcher's own executable.
#pragma once

#include <windows.h>

// Writes the path into `destination` (capacity in wide characters, terminator included)
// and returns its length, 0 when the system has none. A path that fills the whole buffer
// may have been cut short, and a cut path names another file: that ends the process
// abnormally, as does any text that does not fit.
DWORD read_own_executable_path(wchar_t *destination, DWORD capacity);
