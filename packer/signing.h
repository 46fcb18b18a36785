// Authenticode signing of a packed executable with osslsigncode, the one outside
// program the packer uses.
#pragma once

#include <filesystem>
#include <string>

struct SigningSettings {
    std::filesystem::path pkcs12;
    std::string password;
    std::string timestamp_url;  // empty: no time stamp
};

// Throws std::runtime_error with one line when signing could not run: the certificate
// unreadable, the password's environment variable unset, or osslsigncode missing.
void check_signing_inputs(const std::filesystem::path &pkcs12, const std::string &password_env);

// What --list and --verify say of an executable's Authenticode signature: none, or one
// and, where osslsigncode is on PATH, whether it verifies (the digest of the file and the
// certificate chain, as the machine's trusted certificates judge it).
std::string describe_signature(const std::filesystem::path &executable, bool carries_signature);

// Signs `output` in place and fills in its checksum again; `work` holds the
// intermediate files (the password file among them, readable by this user only).
void sign_executable(const SigningSettings &signing, const std::filesystem::path &work,
                     const std::filesystem::path &output);
