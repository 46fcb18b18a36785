#include "packer/signing.h"
#include "packer/failure.h"
#include "packer/host/host_system.h"
#include "packer/executable/pe_file.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char *SIGNER = "osslsigncode";

// Runs a tool without a shell; its output goes to `log`, shown only when it fails.
void run_tool(const std::vector<std::string> &argv, const fs::path &log)
{
    int status = run_program(argv, log);
    if (status == 0)
        return;
    if (status < 0)
        fail("cannot start " + argv[0]);
    // One line, however much the tool said.
    std::string output, line;
    try {
        std::istringstream lines(read_whole_file(log, "log"));
        while (std::getline(lines, line))
            if (line.find_first_not_of(" \t\r") != std::string::npos)
                output += (output.empty() ? "" : " / ") + line.substr(0, line.find_last_not_of("\r") + 1);
    } catch (...) {
    }
    fail(argv[0] + " failed: " + output);
}

}  // namespace

void check_signing_inputs(const fs::path &pkcs12, const std::string &password_env)
{
    read_whole_file(pkcs12, "certificate");
    if (!environment_variable(password_env))
        fail("environment variable " + password_env + " (signing password) is not set");
    if (!program_on_path(SIGNER))
        fail(std::string(SIGNER) + " not found on PATH (Debian package osslsigncode), needed to sign");
}

void sign_executable(const SigningSettings &signing, const fs::path &work, const fs::path &output)
{
    // The password reaches osslsigncode through a file only this user can read, never
    // through its command line, which every user of the machine can see.
    fs::path password_file = work / "signing-password";
    write_private_file(password_file, signing.password);
    fs::path signed_output = work / "signed.exe";
    remove_on_interrupt(signed_output);
    std::vector<std::string> command = {SIGNER, "sign", "-pkcs12", utf8_of(signing.pkcs12), "-readpass",
                                        utf8_of(password_file)};
    if (!signing.timestamp_url.empty()) {
        command.push_back("-ts");
        command.push_back(signing.timestamp_url);
    }
    for (const std::string &a : {std::string("-in"), utf8_of(output), std::string("-out"), utf8_of(signed_output)})
        command.push_back(a);
    try {
        run_tool(command, work / "sign.log");
    } catch (...) {
        fs::remove(password_file);
        throw;
    }
    fs::remove(password_file);
    // The signature's hash leaves the checksum field out, so filling it in keeps it valid.
    write_pe_checksum(signed_output);
    fs::copy_file(signed_output, output, fs::copy_options::overwrite_existing);
}

std::string describe_signature(const fs::path &executable, bool carries_signature)
{
    if (!carries_signature)
        return "none";
    if (!program_on_path(SIGNER))
        return std::string("Authenticode (not checked: ") + SIGNER + " not on PATH)";
    fs::path work = create_private_directory();
    remove_directory_on_interrupt(work);
    fs::path log = work / "verify.log";
    int status = run_program({SIGNER, "verify", "-in", utf8_of(executable)}, log);
    std::string said;
    try {
        said = read_whole_file(log, "log");
    } catch (const std::runtime_error &) {
    }
    remove_file(log);
    std::error_code ignored;
    fs::remove(work, ignored);
    if (status == 0)
        return std::string("Authenticode, verified by ") + SIGNER;
    if (said.find("MISMATCH") != std::string::npos)
        return "Authenticode, does NOT verify: the file changed after it was signed (" + std::string(SIGNER) + ")";
    if (said.find("Calculated message digest") != std::string::npos)
        return "Authenticode, does not verify: the file is as signed, but " + std::string(SIGNER) +
               " does not trust the certificate chain here";
    return std::string("Authenticode, does not verify (") + SIGNER + " could not check it)";
}
