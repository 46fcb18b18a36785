// The application directory that a build system's packing puts together (the CMake
// package's APP_DIR, FILES and main module) by the packer's own rules, so that a build
// refuses what the packer refuses, with the packer's line.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

struct StagedInputs {
    std::filesystem::path main;                    // the main module, at the top
    std::optional<std::filesystem::path> app_dir;  // walked as the packer walks APP_DIR
    std::vector<std::filesystem::path> files;      // each at the top under its own name
};

// Copies the inputs into `stage`, a new or empty directory. Throws std::runtime_error with
// one line for what the packer would refuse in APP_DIR (a link out of it, a loop, a name
// Windows cannot hold) and for two inputs that would take one name (letter case aside,
// or a file where the other input has a folder).
void stage_application(const std::filesystem::path &stage, const StagedInputs &inputs);
