// The DLLs the application's modules import that it does not carry and Windows does not
// provide: without them the executable fails at start (or when the module is loaded)
// with "module not found", so the packer names them while packing.
#pragma once

#include "packer/app_tree.h"

#include <string>
#include <vector>

// One line per DLL that modules of `files` import and that lies neither where Windows
// will look for it for them (the folder of the program whose process loads them; for the
// main DLL and what it loads, the top; for a plug-in, which no process loads at its
// start, its own folder and the programs' folders) nor among the DLLs that Windows
// provides; a file of that name that is no x64 image counts as none. The line names how
// many modules import it and one or two of them, and what its absence costs:
// "warning: ..." for a program that would not start or a plug-in that would not load,
// "note: ..." for a delay-loaded one, which fails only the first call into it; and, for a
// DLL of the Visual C++ runtime, its redistributable and what to do. A runtime that the
// user installs separately is legitimate, so these are never refusals.
std::vector<std::string> missing_dll_warnings(const std::vector<AppFile> &files);
