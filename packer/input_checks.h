// What the packer checks of its inputs before it compresses anything.
#pragma once

#include "packer/app_tree.h"
#include "packer/options.h"

#include <filesystem>
#include <vector>

// Everything that can be wrong with the options is found before the application
// directory is read, and long before the compression: unreadable or unusable icon, splash
// image or certificate, signing that cannot run, an output that would overwrite an input
// or the packer's installation, or that lies inside the application directory.
void check_inputs(const Options &o, const std::filesystem::path &output);
// The file that the finished output replaces: none yet, a regular file, or the regular
// file that a link leads to, written through (the link stays a link). Anything else at
// the output's path (a directory, a device, a named pipe, a socket, a link to nothing)
// is refused: a device or a pipe would become a file, and a system's /dev/null with it.
std::filesystem::path output_to_replace(const std::filesystem::path &output);
// The names the launcher, and the ready runner of a program, give files of their own at
// the top of the target directory are free in the application.
void check_own_names_are_free(const Options &o, const std::vector<AppFile> &files, bool program);
