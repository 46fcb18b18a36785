#include "packer/input_checks.h"
#include "packer/failure.h"
#include "packer/signing.h"
#include "packer/target_spec.h"
#include "packer/executable/icon_set.h"
#include "packer/executable/launcher_build.h"
#include "packer/executable/png_image.h"
#include "packer/host/host_system.h"
#include "packer/text/unicode_text.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

namespace fs = std::filesystem;

namespace {

bool same_ignoring_ascii_case(const std::string &a, const std::string &b)
{
    // The sizes are compared first because std::equal reads as many characters of b as a has. The
    // casts keep bytes above 127 from reaching tolower as negative values, which it does not
    // accept.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Every file of the packer's own installation: the packers in bin/ and what share/onefile
// and lib/cmake/ZorvatOnefile hold (folders that are not there hold nothing).
std::vector<fs::path> installation_files(const fs::path &packer)
{
    // Links are resolved first, so a packer started through a link still leads to its real folder:
    // /opt/x/bin/onefile-pack gives the prefix /opt/x.
    fs::path bin = fs::weakly_canonical(packer).parent_path(), prefix = bin.parent_path();
    std::vector<fs::path> files = {bin / "onefile-pack", bin / "onefile-pack.exe"};
    for (const fs::path &folder : {prefix / "share" / "onefile", prefix / "lib" / "cmake" / "ZorvatOnefile"}) {
        std::string why;
        // The result and the reason are ignored on purpose, since a missing folder must not stop a
        // pack. Only direct entries are added, without descending into subfolders.
        list_directory(folder, files, why);
    }
    return files;
}

// The output may replace an older executable, never one of the inputs or a file of the
// packer's installation, which every later pack needs.
void check_output_overwrites_no_input(const Options &o, const fs::path &output)
{
    // An output that does not exist yet cannot be one of the kept files, so the installation need
    // not be listed.
    if (!entry_kind(output).exists)
        return;
    std::vector<std::pair<std::string, fs::path>> kept;
    for (const auto &[what, file] : {std::pair{"the icon", o.icon}, {"the splash image", o.splash},
                                     {"the certificate", o.sign_pkcs12}})
        if (file)
            kept.emplace_back(what, *file);
    for (const fs::path &file : installation_files(own_executable_path()))
        kept.emplace_back("the packer's own file", file);
    // same_file also catches a hard link or another spelling of the path. It is false when either
    // file cannot be opened, so listed names that do not exist do no harm.
    for (const auto &[what, file] : kept)
        if (same_file(output, file))
            fail("the output would overwrite " + what + " " + utf8_of(file));
}

}  // namespace

void check_inputs(const Options &o, const fs::path &output)
{
    check_output_overwrites_no_input(o, output);
    if (o.splash)
        check_single_frame_png(read_whole_file(*o.splash, "splash image"), "splash image " + utf8_of(*o.splash));
    if (o.icon)
        make_icon_set(*o.icon);
    if (o.sign_pkcs12)
        check_signing_inputs(*o.sign_pkcs12, o.sign_password_env);
    // A missing APP_DIR or output directory is reported when it is used.
    fs::path app, out_dir;
    if (final_path(o.app_dir, app) && final_path(output.parent_path(), out_dir)) {
        auto [a, b] = std::mismatch(app.begin(), app.end(), out_dir.begin(), out_dir.end());
        if (a == app.end())
            fail("the output must not lie inside the application directory: " + utf8_of(output));
    }
}

fs::path output_to_replace(const fs::path &output)
{
    EntryKind kind = entry_kind(output);
    if (kind.link && !kind.exists)
        fail("the output is a symbolic link to nothing: " + utf8_of(output));
    if (!kind.exists)
        return output;
    if (kind.directory)
        fail("output is a directory: " + utf8_of(output));
    if (!kind.regular)
        fail("the output is neither a regular file nor a link to one: " + utf8_of(output));
    return written_path(output);
}

void check_own_names_are_free(const Options &o, const std::vector<AppFile> &files, bool program)
{
    for (const AppFile &f : files) {
        std::string name = utf16_to_utf8(f.name);
        if (program && same_ignoring_ascii_case(name, RUNNER_ENTRY_NAME))
            fail(std::string("the name ") + RUNNER_ENTRY_NAME +
                 " at the top of the application directory is the ready runner's, which "
                 "starts the program: " + utf8_of(f.source));
        for (const char *own : {RUN_MARKER_NAME, PENDING_MARKER_NAME})
            if (same_ignoring_ascii_case(name, own))
                fail(std::string("the name ") + own + " at the top of the application directory is the launcher's own: " +
                     utf8_of(f.source));
        if (target_spec_reuses(o.target_dir) && same_ignoring_ascii_case(name, TREE_MARKER_NAME))
            fail(std::string("the name ") + TREE_MARKER_NAME +
                 " at the top of the application directory is the launcher's own when it "
                 "reuses its directory: " + utf8_of(f.source));
    }
}
