// Builds one packed executable from the launcher image, which the project links once
// with empty text slots: fills the slots, adds a resource section with the
// application's resources, streams the attached data into that section's end, then
// fixes up the sizes and the checksum that depend on its length.
#pragma once

#include "packer/app_tree.h"
#include "packer/attached_writer.h"
#include "packer/version_block.h"

#include <filesystem>
#include <optional>
#include <vector>

// The launcher image and the default resources, installed beside the packer.
struct LauncherFiles {
    std::filesystem::path image, manifest, default_icon;
};

struct BuildSettings {
    BuildTexts texts;
    std::string target_spec;  // checked by check_target_spec
    std::optional<std::filesystem::path> splash_png;
    std::optional<std::filesystem::path> icon;  // none: the default icon
};

// Throws std::runtime_error when a file is missing: the installation is incomplete.
LauncherFiles find_launcher_files(const std::filesystem::path &packer_executable);

// Writes the whole executable into `output`, which it creates or truncates.
AttachedStats build_launcher(const LauncherFiles &launcher, const BuildSettings &settings,
                             const std::vector<AppFile> &files, CompressionOptions compression,
                             const std::filesystem::path &output);
