// --list and --verify: what a packed executable is and holds, read back out of it.
#pragma once

#include <string>

// Prints the executable's description and its entries (--list), or checks it and says
// OK (--verify); 0, or 1 with a line on stderr naming what is wrong.
int inspect(const std::string &exe, bool verify);
