// The DLLs the application's modules import that it does not carry and Windows does not
// provide: without them the executable fails at start (or when the module is loaded)
// with "module not found", so the packer names them while packing.
#pragma once

#include "packer/app_tree.h"

#include <string>
#include <vector>

// One line per module of `files` and DLL that it imports that lies neither where Windows
// will look for it (the folder of the program whose process loads it; for the main DLL
// and what it loads, the top) nor among the DLLs that Windows provides: "warning: ..."
// for a DLL loaded with the module, "note: ..." for a delay-loaded one, which fails only
// the first call into it. A runtime that the user installs separately is legitimate, so
// these are never refusals.
std::vector<std::string> missing_dll_warnings(const std::vector<AppFile> &files);
