// The DLLs the application's modules import that it does not carry and Windows does not
// provide: without them the executable fails at start (or when the module is loaded)
// with "module not found", so the packer names them while packing.
#pragma once

#include "packer/app_tree.h"

#include <string>
#include <vector>

// One line per module of `files` and DLL that it imports, loaded with it or delay-loaded,
// that lies neither beside it nor beside the main module (at the top) nor among the DLLs
// that Windows provides. A runtime that the user installs separately is legitimate, so
// these are warnings, never refusals.
std::vector<std::string> missing_dll_warnings(const std::vector<AppFile> &files);
