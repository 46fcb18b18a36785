#include "packer/signing.h"
#include "packer/pe_file.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char *SIGNER = "osslsigncode";

std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a tool without a shell; its output goes to `log`, shown only when it fails.
void run_tool(const std::vector<std::string> &argv, const fs::path &log)
{
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("cannot start " + argv[0]);
    if (pid == 0) {
        FILE *f = std::fopen(log.c_str(), "w");
        if (f) {
            dup2(fileno(f), 1);
            dup2(fileno(f), 2);
        }
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // One line, however much the tool said.
        std::string output, line;
        try {
            std::istringstream lines(read_file(log));
            while (std::getline(lines, line))
                if (line.find_first_not_of(" \t\r") != std::string::npos)
                    output += (output.empty() ? "" : " / ") + line;
        } catch (...) {
        }
        throw std::runtime_error(argv[0] + " failed: " + output);
    }
}

}  // namespace

bool is_executable_on_path(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0)
            return true;
    return false;
}

void sign_executable(const SigningSettings &signing, const fs::path &work, const fs::path &output)
{
    // The password reaches osslsigncode through a file only this user can read, never
    // through its command line, which every user of the machine can see.
    fs::path password_file = work / "signing-password";
    int fd = ::open(password_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create a private file for the signing password");
    bool written = ::write(fd, signing.password.data(), signing.password.size()) ==
                   static_cast<ssize_t>(signing.password.size());
    if (::close(fd) != 0 || !written) {
        fs::remove(password_file);
        throw std::runtime_error("cannot write the signing password file");
    }
    fs::path signed_output = work / "signed.exe";
    std::vector<std::string> command = {SIGNER, "sign", "-pkcs12", signing.pkcs12.string(), "-readpass",
                                        password_file.string()};
    if (!signing.timestamp_url.empty()) {
        command.push_back("-ts");
        command.push_back(signing.timestamp_url);
    }
    for (const std::string &a : {std::string("-in"), output.string(), std::string("-out"), signed_output.string()})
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
