/*
 * Builds one Windows launcher executable with the mingw-w64 tools and can then sign it.
 * build_launcher generates a C++ source, a version block, icons and a resource script in the work
 * directory, has them compiled into two objects and links these with the prebuilt launcher
 * library. find_toolchain comes first, as it supplies tool names and directories; signing comes
 * last, as it reads the linked output and replaces it. run_tool throws when a tool fails, so no
 * step starts on a failed one's result. Steps pass files under fixed names, so simultaneous builds
 * need separate work directories.
 */
#include "packer/launcher_build.h"
#include "packer/app_tree.h"
#include "packer/icon_set.h"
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

void write_file(const fs::path &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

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
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which would otherwise be run and flushed a second time.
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

// Gives the path as a quoted string for the resource script. It is made absolute, so it does not
// depend on where windres looks for files, and inner quotes are doubled: /w/a"b becomes "/w/a""b".
std::string rc_path(const fs::path &p)
{
    std::string s = fs::absolute(p).string(), out = "\"";
    for (char c : s)
        out += (c == '"') ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Little-endian writers for the version block.
void put16(std::string &b, unsigned v) { b.push_back(char(v & 0xFF)); b.push_back(char((v >> 8) & 0xFF)); }
void put32(std::string &b, unsigned long v) { put16(b, v & 0xFFFF); put16(b, (v >> 16) & 0xFFFF); }
void put_wide(std::string &b, const std::u16string &s)
{
    for (char16_t c : s)
        put16(b, c);
    put16(b, 0);
}
// Pads relative to the start of `b`, so a node's inner offsets stay aligned in the whole block
// only if the node itself begins at a multiple of 4; callers pad before appending the next one.
void pad4(std::string &b)
{
    while (b.size() % 4)
        b.push_back('\0');
}

// One node of the version block: length, value length, type, key, value, children.
std::string version_node(const std::u16string &key, const std::string &value, unsigned value_length, unsigned type,
                         const std::string &children)
{
    std::string b;
    put16(b, 0);
    put16(b, value_length);
    put16(b, type);
    put_wide(b, key);
    pad4(b);
    b += value;
    // A leaf gets no padding at its end, so its length leaves out the bytes that the caller adds
    // to align the next node.
    if (!children.empty()) {
        pad4(b);
        b += children;
    }
    b[0] = char(b.size() & 0xFF);
    b[1] = char((b.size() >> 8) & 0xFF);
    return b;
}

std::string string_node(const std::u16string &key, const std::string &utf8_value)
{
    std::u16string value = utf8_to_utf16(utf8_value);
    std::string v;
    put_wide(v, value);
    // The value length of a text node counts UTF-16 units with the NUL, not bytes: "Acme" gives 5
    // for 10 bytes.
    std::string node = version_node(key, v, static_cast<unsigned>(value.size() + 1), 1, "");
    pad4(node);
    return node;
}

void parse_version(const std::string &text, unsigned (&parts)[3])
{
    // valid_version goes first because sscanf alone would accept trailing text, as in 1.2.3x, and
    // does not bound the numbers.
    if (!valid_version(text) || std::sscanf(text.c_str(), "%u.%u.%u", &parts[0], &parts[1], &parts[2]) != 3)
        throw std::runtime_error("version must be three numbers of 0 to 65535: " + text);
}

}  // namespace

bool is_executable_on_path(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    // Empty PATH entries are skipped. An absolute `name` replaces `dir` in the join and is tested
    // as it stands.
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0)
            return true;
    return false;
}

bool valid_version(const std::string &text)
{
    std::size_t numbers = 0, at = 0;
    // `<=` gives a final dot or an empty text one last, empty part: in "1.2." the third part
    // starts at 4, the text's size, and is refused.
    while (at <= text.size()) {
        std::size_t dot = std::min(text.find('.', at), text.size());
        std::string part = text.substr(at, dot - at);
        // The length and digit tests come before std::stoul, which could otherwise throw; five
        // digits at most reach the 65535 test.
        if (part.empty() || part.size() > 5 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(part) > 65535)
            return false;
        numbers++;
        at = dot + 1;
    }
    return numbers == 3;
}

// Builds the tree from the inside out, because a node's length needs its children complete.
std::string version_block(const BuildSettings &s)
{
    unsigned v[3];
    parse_version(s.version, v);
    std::string four = s.version + ".0";

    std::string fixed;
    put32(fixed, 0xFEEF04BDul);
    put32(fixed, 0x00010000ul);
    put32(fixed, (v[0] << 16) | v[1]);  // file version
    put32(fixed, v[2] << 16);
    put32(fixed, (v[0] << 16) | v[1]);  // product version
    put32(fixed, v[2] << 16);
    put32(fixed, 0x3F);  // flags mask
    put32(fixed, 0);     // flags
    put32(fixed, 4);     // VOS__WINDOWS32
    put32(fixed, 1);     // VFT_APP
    put32(fixed, 0);
    put32(fixed, 0);
    put32(fixed, 0);

    std::string strings = string_node(u"CompanyName", s.company) + string_node(u"ProductName", s.product) +
                          string_node(u"FileDescription", s.description) +
                          string_node(u"LegalCopyright", s.company) + string_node(u"ProductVersion", four) +
                          string_node(u"FileVersion", four) + string_node(u"OriginalFilename", s.product + ".exe") +
                          string_node(u"InternalName", s.product);
    // The key spells the language and code page in hex and must agree with the Translation pair
    // below: 0000 is locale 0, 04b0 is 1200.
    std::string table = version_node(u"000004b0", "", 0, 1, strings);
    pad4(table);
    std::string string_info = version_node(u"StringFileInfo", "", 0, 1, table);
    pad4(string_info);
    std::string translation;
    put16(translation, 0);     // neutral locale
    put16(translation, 1200);  // UTF-16
    std::string var = version_node(u"Translation", translation, 4, 0, "");
    pad4(var);
    std::string var_info = version_node(u"VarFileInfo", "", 0, 1, var);
    return version_node(u"VS_VERSION_INFO", fixed, static_cast<unsigned>(fixed.size()), 0, string_info + var_info);
}

// A C++ wide literal for any text: non-ASCII characters as \x escapes, each literal
// piece closed after an escape so that a following hex digit is not swallowed.
std::string wide_literal(const std::string &utf8)
{
    std::string out = "L\"";
    char hex[16];
    for (char16_t c : utf8_to_utf16(utf8)) {
        // A question mark is escaped so that two of them cannot start a trigraph. The text é1
        // becomes L"\x00e9" L"1", and a character beyond 16 bits becomes two escapes, one for each
        // surrogate.
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(hex, sizeof hex, "\\x%04x\" L\"", static_cast<unsigned>(c));
            out += hex;
        }
    }
    return out + "\"";
}

Toolchain find_toolchain(const fs::path &packer_executable)
{
    // Symbolic links are resolved first, so a link to the packer still leads to its installation:
    // /opt/onefile/bin/onefile-pack gives /opt/onefile.
    fs::path prefix = fs::weakly_canonical(packer_executable).parent_path().parent_path();
    Toolchain t;
    t.lib_dir = prefix / "lib" / "onefile";
    t.share_dir = prefix / "share" / "onefile";
    if (!fs::exists(t.lib_dir / "libonefile_launcher.a"))
        throw std::runtime_error("launcher library not found in " + t.lib_dir.string());
    const char *cross = std::getenv("ONEFILE_MINGW_PREFIX");
    std::string p = cross ? cross : "x86_64-w64-mingw32-";
    t.cxx = p + "g++-posix";
    t.windres = p + "windres";
    for (const auto &tool : {t.cxx, t.windres})
        if (!is_executable_on_path(tool))
            throw std::runtime_error("mingw-w64 tool not found on PATH: " + tool);
    return t;
}

void build_launcher(const Toolchain &t, const BuildSettings &s, const fs::path &work, const fs::path &output)
{
    std::string settings = "// Generated by onefile-pack: the build-time texts of this executable.\n"
                           "extern \"C\" const wchar_t onefile_build_company[] = " + wide_literal(s.company) + ";\n"
                           "extern \"C\" const wchar_t onefile_build_product[] = " + wide_literal(s.product) + ";\n"
                           "extern \"C\" const wchar_t onefile_build_version[] = " + wide_literal(s.version) + ";\n";
    write_file(work / "settings.cpp", settings);
    write_file(work / "version.bin", version_block(s));
    IconSet icons = make_icon_set(s.icon ? *s.icon : t.share_dir / "default-icon.png");

    std::string rc = "LANGUAGE 0, 0\n";
    // Each line names a resource's id, its type and the file with its contents, so those files
    // must exist before windres runs; attached_data is the caller's to provide.
    rc += "1 16 " + rc_path(work / "version.bin") + "\n";
    rc += "1 24 " + rc_path(t.share_dir / "manifest.xml") + "\n";
    for (std::size_t k = 0; k < icons.images.size(); k++) {
        fs::path image = work / ("icon" + std::to_string(k + 1) + ".bin");
        write_file(image, icons.images[k]);
        rc += std::to_string(k + 1) + " 3 " + rc_path(image) + "\n";
    }
    write_file(work / "icons.bin", icons.group);
    rc += "1 14 " + rc_path(work / "icons.bin") + "\n";
    rc += "27 10 " + rc_path(s.attached_data) + "\n";
    if (s.splash_png)
        rc += "28 10 " + rc_path(*s.splash_png) + "\n";
    write_file(work / "resources.rc", rc);

    run_tool({t.windres, "-O", "coff", "-i", (work / "resources.rc").string(), "-o", (work / "resources.o").string()},
             work / "windres.log");
    run_tool({t.cxx, "-c", "-O2", "-o", (work / "settings.o").string(), (work / "settings.cpp").string()},
             work / "compile.log");

    std::vector<std::string> link = {t.cxx, "-o", output.string(), (work / "settings.o").string(),
                                     (work / "resources.o").string(), "-L" + t.lib_dir.string()};
    // One linker argument per line, passed without a shell, so spaces and quotes in a line stay
    // literal. They follow the objects, since the linker searches a static library only for
    // symbols already wanted.
    std::ifstream flags(t.share_dir / "launcher-link.txt");
    for (std::string line; std::getline(flags, line);)
        if (!line.empty())
            link.push_back(line);
    run_tool(link, work / "link.log");
    write_pe_checksum(output);
}

void sign_launcher(const Toolchain &t, const SigningSettings &signing, const fs::path &work, const fs::path &output)
{
    // The password reaches osslsigncode through a file only this user can read, never
    // through its command line, which every user of the machine can see.
    fs::path password_file = work / "signing-password";
    // O_EXCL refuses a file or link that is already there, mode 0600 holds from the moment of
    // creation, and O_CLOEXEC keeps the descriptor from the tools started later.
    int fd = ::open(password_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create a private file for the signing password");
    bool written = ::write(fd, signing.password.data(), signing.password.size()) ==
                   static_cast<ssize_t>(signing.password.size());
    // close stands first in the test so that the descriptor is closed even after a failed write.
    if (::close(fd) != 0 || !written) {
        fs::remove(password_file);
        throw std::runtime_error("cannot write the signing password file");
    }
    // Signed into a second file, so `output` stays as it was until signing and the checksum have
    // succeeded.
    fs::path signed_output = work / "signed.exe";
    std::vector<std::string> command = {t.signer, "sign", "-pkcs12", signing.pkcs12.string(), "-readpass",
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
