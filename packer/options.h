// The packer's command line: what the user asks for, checked before anything is read.
#pragma once

#include "base/build_text_slots.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct Options {
    enum class Action { pack, list, verify, show_version } action = Action::pack;
    std::string inspected;  // the executable that --list or --verify reads
    std::filesystem::path app_dir;
    std::string main_name;  // relative to app_dir, folders separated by '\'
    std::string main_args;  // --main-args: the program's fixed arguments, before the user's
    std::filesystem::path output;
    std::string product, company, version = "1.0.0", description, copyright;
    std::string target_dir = ONEFILE_DEFAULT_TARGET_SPEC;
    std::optional<std::filesystem::path> splash, icon;
    int level = 19;
    int jobs = 0;
    int frames = 0;  // 0: by the entry stream's size
    bool quiet = false;
    std::optional<bool> console;  // --console or --windowed; by default the program's own kind
    std::optional<std::filesystem::path> sign_pkcs12;
    std::string sign_password_env, timestamp_url;
};

// The options of `argv` (UTF-8, the program's name first), with their defaults filled in.
// --help prints the usage and ends the packer; a command line it cannot use ends it with
// a line on stderr and status 2.
Options parse_options(const std::vector<std::string> &argv);
[[noreturn]] void usage_error(const std::string &message);
