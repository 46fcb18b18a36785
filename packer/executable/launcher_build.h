// Builds one packed executable from the launcher image, which the project links once
// with empty text slots: fills the slots, adds a resource section with the
// application's resources, streams the attached data into that section's end, then
// fixes up the sizes and the checksum that depend on its length.
#pragma once

#include "packer/executable/pe_file.h"
#include "packer/executable/version_block.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>

// The launcher image, the ready runner and the default resources, installed beside the
// packer.
struct LauncherFiles {
    std::filesystem::path image, runner, manifest, default_icon;
};

// The name of the ready runner in a packed program: the first entry, at the top.
constexpr char RUNNER_ENTRY_NAME[] = "onefile-runner.dll";

struct BuildSettings {
    BuildTexts texts;
    std::string target_spec;  // checked by check_target_spec
    std::optional<std::filesystem::path> splash_png;
    std::optional<std::filesystem::path> icon;  // none: the default icon
    bool console = false;  // the console subsystem instead of the GUI one
    std::string program;   // the program that the launcher starts (--main NAME.exe), or empty
    std::string program_args;  // its fixed arguments (--main-args), or empty
};

// Throws std::runtime_error when a file is missing: the installation is incomplete.
LauncherFiles find_launcher_files(const std::filesystem::path &packer_executable);

// The ready runner with its slots naming `program` (relative to the application folder)
// and its fixed arguments.
std::string build_runner(const LauncherFiles &launcher, const std::string &program, const std::string &program_args);

// Hands the attached data to `write` in pieces, in order, never more than `max_bytes` of
// it in all, and returns its size.
using AttachedDataWriter = std::function<std::uint64_t(const std::function<void(const char *, std::size_t)> &write,
                                                       std::uint64_t max_bytes)>;

// The texts the launcher of a packed executable runs with, read from its slots.
struct PackedTexts {
    std::string company, product, version, target_spec, program, program_args;
};
// Read at the places the installed launcher image has its slots: nothing when the
// executable was built from another image (another version of the packer).
std::optional<PackedTexts> read_packed_texts(const LauncherFiles &launcher, const PeFile &packed);
// Whether the executable carries a splash image.
bool has_splash_image(const PeFile &packed);

// Writes the whole executable into `output`, a new file open for writing, and flushes it;
// its errors name the output as `output_name`.
void build_launcher(const LauncherFiles &launcher, const BuildSettings &settings,
                    const AttachedDataWriter &write_attached_data, std::FILE *output, const std::string &output_name);
