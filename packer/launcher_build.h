// Builds one launcher executable: the launcher library linked with the build-time texts
// and the resources of the packaged application.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

struct BuildSettings {
    std::string company;
    std::string product;
    std::string version;  // three numbers, "A.B.C"
    std::string description;
    std::filesystem::path attached_data;
    std::optional<std::filesystem::path> splash_png;
    std::optional<std::filesystem::path> icon;  // none: the default icon of the share directory
};

// Authenticode signing with osslsigncode.
struct SigningSettings {
    std::filesystem::path pkcs12;
    std::string password;
    std::string timestamp_url;  // empty: no time stamp
};

// Where the packer finds the launcher library, its link line and the default resources.
struct Toolchain {
    std::filesystem::path lib_dir;
    std::filesystem::path share_dir;
    std::string cxx;
    std::string windres;
    std::string signer = "osslsigncode";
};

Toolchain find_toolchain(const std::filesystem::path &packer_executable);

// Links into `output`, fills in the optional header's checksum and, when asked, signs.
// `work_dir` holds the intermediate files.
void build_launcher(const Toolchain &toolchain, const BuildSettings &settings, const std::filesystem::path &work_dir,
                    const std::filesystem::path &output);
void sign_launcher(const Toolchain &toolchain, const SigningSettings &signing, const std::filesystem::path &work_dir,
                   const std::filesystem::path &output);
// Three numbers of 0 to 65535, "A.B.C"; false for anything else.
bool valid_version(const std::string &text);
bool is_executable_on_path(const std::string &name);

std::string wide_literal(const std::string &utf8);
std::string version_block(const BuildSettings &settings);
