// onefile-pack: turns an application directory into one launcher executable.
#include "packer/app_tree.h"
#include "packer/attached_reader.h"
#include "packer/attached_writer.h"
#include "packer/dependency_check.h"
#include "packer/input_stamp.h"
#include "packer/signing.h"
#include "packer/target_spec.h"
#include "packer/executable/icon_set.h"
#include "packer/executable/launcher_build.h"
#include "packer/executable/pe_file.h"
#include "packer/executable/png_image.h"
#include "packer/executable/version_block.h"
#include "packer/host/host_system.h"
#include "packer/text/unicode_text.h"

#include "base/build_text_slots.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char USAGE[] =
    "usage: onefile-pack APP_DIR --main NAME.dll|NAME.exe -o OUT.exe [options]\n"
    "       onefile-pack --list EXE      what it is (product, company, version, kind, target\n"
    "                                    directory, splash screen, main module), then every\n"
    "                                    packed file in order (size, name), then totals\n"
    "       onefile-pack --verify EXE    checks the packed data and names what is wrong, or\n"
    "                                    says OK and what it is\n"
    "       onefile-pack --stamp FILE PATH...  for build systems: writes the name, size and\n"
    "                                    time of every file below the PATHs to FILE, only\n"
    "                                    when that changed (a build packs again by it)\n"
    "\n"
    "Packs every file below APP_DIR into one Windows executable. When it runs, the\n"
    "executable extracts the files below %TEMP%, then loads NAME.dll from there and\n"
    "calls its run_code export, or starts the program NAME.exe from there, with the\n"
    "user's arguments; it ends with the application's exit status and removes the\n"
    "files again when the application ends.\n"
    "\n"
    "  --main NAME.dll       main module, at the top of APP_DIR (required)\n"
    "  --main NAME.exe       or a program there (x64): the executable starts it with\n"
    "                        the command line tail exactly as it received it, the\n"
    "                        standard handles and the console, and passes its exit\n"
    "                        status on (a ready runner, onefile-runner.dll, does so\n"
    "                        when it is started again from inside its own program)\n"
    "  -o, --output OUT.exe  the executable to write (required)\n"
    "  --product TEXT        product name (default: the main module's base name)\n"
    "  --company TEXT        company name (default: the product name)\n"
    "  --version A.B.C       version, three numbers of 0 to 65535 (default: 1.0.0)\n"
    "  --description TEXT    file description (default: the product name)\n"
    "  --copyright TEXT      the version block's copyright (default: the company name)\n"
    "  --icon FILE           .ico (the executable gets 16, 24, 32, 48, 64, 128 and 256 px\n"
    "                        images; a size it lacks is scaled from the nearest larger),\n"
    "                        or one square PNG of at least 256 px (default: the project's icon)\n"
    "  --splash FILE.png     single-frame PNG, shown until the application deletes the\n"
    "                        splash feedback file (default: no splash); with --main\n"
    "                        NAME.exe, until the program is up: a GUI program once it\n"
    "                        first waits for input (10 s at most), a console one at once\n"
    "  --console             a console program: it shares the console it is started from,\n"
    "                        the prompt waits for it, and Ctrl+C goes to the application\n"
    "                        (default: a GUI program, which needs no console; with\n"
    "                        --main NAME.exe, the program's own kind)\n"
    "  --windowed            a GUI program, whatever the kind of NAME.exe\n"
    "  --target-dir SPEC     where the executable extracts the application (default:\n"
    "                        {TEMP}\\onefile_{PID}_{TIME}, a fresh directory for every run,\n"
    "                        removed when the application ends). A spec without {PID}\n"
    "                        and {TIME} names one directory that every start reuses:\n"
    "                        extracted once, checked at each start, kept afterwards,\n"
    "                        for example {CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}.\n"
    "                        It begins with {TEMP} (the temporary folder), {HOME} (the\n"
    "                        profile folder, C:\\Users\\NAME) or {CACHE_DIR} (the local\n"
    "                        application data folder, C:\\Users\\NAME\\AppData\\Local),\n"
    "                        only there; {COMPANY}, {PRODUCT}, {VERSION} (the texts\n"
    "                        above), {PID} (the launcher's process id) and {TIME} (its\n"
    "                        start time) may follow\n"
    "  --level N             zstd level, 1 to 22 (default: 19, with long-distance matching)\n"
    "  --jobs N              compression threads (default: every core)\n"
    "  --quiet               no progress line (none is shown when stderr is no terminal)\n"
    "  --sign-pkcs12 FILE    sign with this certificate and key (osslsigncode)\n"
    "  --sign-password-env VAR  the environment variable that holds its password\n"
    "  --timestamp-url URL   time-stamp the signature with this server\n"
    "  --help, --version\n"
    "\n"
    "Names must be valid on Windows (no <>:\"|?* or control characters, no trailing dot\n"
    "or space, no device names such as CON or NUL, no two names equal but for letter\n"
    "case), at most 1023 UTF-16 units long. The main module's name holds at most 200\n"
    "units, so that its path below %TEMP% fits the launcher's buffer for any %TEMP% of\n"
    "up to 783 characters.\n"
    "Symbolic links are followed when they point inside APP_DIR, refused otherwise;\n"
    "empty directories cannot be carried (a warning). The same inputs always give a\n"
    "byte-identical executable (unless signed).\n";

struct Options {
    fs::path app_dir;
    std::string main_name;
    fs::path output;
    std::string product, company, version = "1.0.0", description, copyright;
    std::string target_dir = ONEFILE_DEFAULT_TARGET_SPEC;
    std::optional<fs::path> splash, icon;
    int level = 19;
    int jobs = 0;
    bool quiet = false;
    std::optional<bool> console;  // --console or --windowed; by default the program's own kind
    std::optional<fs::path> sign_pkcs12;
    std::string sign_password_env, timestamp_url;
};

// Which kind of program an executable is, as --list and --verify name it.
const char *program_kind(const PeFile &pe)
{
    return pe.subsystem == PE_SUBSYSTEM_WINDOWS_CONSOLE ? "console program" : "GUI program";
}

// What a user asks of an executable first, as --list and --verify show it before the rest.
void print_description(const PeFile &pe, const std::vector<std::pair<std::u16string, std::uint64_t>> &entries)
{
    std::optional<PackedTexts> texts = read_packed_texts(find_launcher_files(own_executable_path()), pe);
    const std::string unknown = "(not known: packed by another version of onefile-pack)";
    auto line = [](const char *what, const std::string &value) { std::printf("%-18s%s\n", what, value.c_str()); };
    line("product:", texts ? texts->product : unknown);
    line("company:", texts ? texts->company : unknown);
    line("version:", texts ? texts->version : unknown);
    line("kind:", program_kind(pe));
    line("target directory:", texts ? texts->target_spec : unknown);
    line("splash screen:", has_splash_image(pe) ? "yes" : "no");
    // A program comes second, after the ready runner that starts it.
    std::string main = entries.empty() ? "" : utf16_to_utf8(entries[0].first);
    if (main == RUNNER_ENTRY_NAME && entries.size() > 1)
        main = utf16_to_utf8(entries[1].first) + " (a program, started by " + RUNNER_ENTRY_NAME + ")";
    line("main module:", main);
}

// --list and --verify: read the attached data back out of a built executable.
int inspect(const std::string &exe, bool verify)
{
    try {
        PeFile pe(path_from_utf8(exe));
        std::vector<std::pair<std::u16string, std::uint64_t>> entries;
        AttachedSummary summary = read_attached(pe, [&](const std::u16string &name, std::uint64_t size) {
            const char *problem = path_problem_of_entry_name(name);
            if (verify && problem)
                throw std::runtime_error("entry " + utf16_to_utf8(name) + " is not a plain relative path (it " +
                                         problem + ")");
            entries.emplace_back(name, size);
        });
        if (verify) {
            if (summary.files == 0)
                throw std::runtime_error(exe + ": the entry stream holds no file, so no main module");
            if (entries[0].first.find(u'\\') != std::u16string::npos)
                throw std::runtime_error(exe + ": the main module " + utf16_to_utf8(entries[0].first) +
                                         " does not lie at the top of the target directory");
            if (pe.machine != PE_MACHINE_AMD64)
                throw std::runtime_error(exe + ": not an x64 executable");
            std::uint32_t expected = pe.compute_checksum();
            if (pe.checksum != expected) {
                char text[96];
                std::snprintf(text, sizeof text, ": optional header checksum is 0x%08x, should be 0x%08x", pe.checksum,
                              expected);
                throw std::runtime_error(exe + text);
            }
            std::printf("%s: OK: a %s, %llu files, %llu bytes in a %llu-byte entry stream, window 2^%d, "
                        "%llu bytes of attached data\n",
                        exe.c_str(), program_kind(pe), static_cast<unsigned long long>(summary.files),
                        static_cast<unsigned long long>(summary.content_bytes),
                        static_cast<unsigned long long>(summary.entry_stream_bytes), summary.window_log,
                        static_cast<unsigned long long>(summary.resource_bytes));
            print_description(pe, entries);
        } else {
            print_description(pe, entries);
            std::printf("\n");
            for (const auto &[name, size] : entries)
                std::printf("%14llu  %s\n", static_cast<unsigned long long>(size), utf16_to_utf8(name).c_str());
            double ratio = summary.resource_bytes ? double(summary.entry_stream_bytes) / summary.resource_bytes : 0;
            std::printf("%14llu  total in %llu files; entry stream %llu bytes, attached data %llu bytes "
                        "(ratio %.2f); a %s\n",
                        static_cast<unsigned long long>(summary.content_bytes),
                        static_cast<unsigned long long>(summary.files),
                        static_cast<unsigned long long>(summary.entry_stream_bytes),
                        static_cast<unsigned long long>(summary.resource_bytes), ratio, program_kind(pe));
        }
        return 0;
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "onefile-pack: %s\n", e.what());
        return 1;
    }
}

bool same_ignoring_ascii_case(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

[[noreturn]] void usage_error(const std::string &message)
{
    std::fprintf(stderr, "onefile-pack: %s\n(see onefile-pack --help)\n", message.c_str());
    std::exit(2);
}

int parse_int(const std::string &option, const std::string &text, int low, int high)
{
    try {
        size_t used = 0;
        int value = std::stoi(text, &used);
        if (used == text.size() && value >= low && value <= high)
            return value;
    } catch (const std::exception &) {
    }
    usage_error(option + " takes a number from " + std::to_string(low) + " to " + std::to_string(high));
}

Options parse_options(const std::vector<std::string> &argv)
{
    int argc = static_cast<int>(argv.size());
    Options o;
    std::vector<std::string> positional;
    if (argc == 1) {
        std::fputs(USAGE, stderr);
        std::exit(2);
    }
    for (int i = 1; i < argc; i++) {
        const std::string &arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        } else if (arg == "--version" && argc == 2) {
            // Alone it asks for the packer's own version; otherwise it sets the application's.
            std::printf("onefile-pack %s\n", ONEFILE_VERSION);
            std::exit(0);
        } else if ((arg == "--list" || arg == "--verify") && argc == 3) {
            std::exit(inspect(argv[2], arg == "--verify"));
        } else if (arg == "--list" || arg == "--verify") {
            usage_error(arg + " takes exactly one executable and nothing else");
        } else if (arg == "--version") o.version = value();
        else if (arg == "--main") o.main_name = value();
        else if (arg == "-o" || arg == "--output") o.output = path_from_utf8(value());
        else if (arg == "--product") o.product = value();
        else if (arg == "--company") o.company = value();
        else if (arg == "--description") o.description = value();
        else if (arg == "--copyright") o.copyright = value();
        else if (arg == "--target-dir") o.target_dir = value();
        else if (arg == "--splash") o.splash = path_from_utf8(value());
        else if (arg == "--icon") o.icon = path_from_utf8(value());
        else if (arg == "--level") o.level = parse_int(arg, value(), 1, 22);
        else if (arg == "--jobs") o.jobs = parse_int(arg, value(), 1, 256);
        else if (arg == "--quiet" || arg == "-q") o.quiet = true;
        else if (arg == "--console" || arg == "--windowed") {
            if (o.console && *o.console != (arg == "--console"))
                usage_error("--console and --windowed exclude each other");
            o.console = arg == "--console";
        }
        else if (arg == "--sign-pkcs12") o.sign_pkcs12 = path_from_utf8(value());
        else if (arg == "--sign-password-env") o.sign_password_env = value();
        else if (arg == "--timestamp-url") o.timestamp_url = value();
        else if (!arg.empty() && arg[0] == '-') usage_error("unknown option " + arg);
        else positional.push_back(arg);
    }
    if (positional.size() != 1)
        usage_error("exactly one APP_DIR expected");
    o.app_dir = path_from_utf8(positional[0]);
    if (o.main_name.empty())
        usage_error("--main is required");
    if (o.output.empty())
        usage_error("-o is required");
    if (o.sign_pkcs12 && o.sign_password_env.empty())
        usage_error("--sign-pkcs12 needs --sign-password-env VAR");
    if (!o.sign_pkcs12 && (!o.sign_password_env.empty() || !o.timestamp_url.empty()))
        usage_error("--sign-password-env and --timestamp-url need --sign-pkcs12");
    if (o.product.empty())
        o.product = utf8_of(path_from_utf8(o.main_name).stem());
    if (o.company.empty())
        o.company = o.product;
    if (o.description.empty())
        o.description = o.product;
    try {
        BuildTexts texts{o.company, o.product, o.version, o.description, o.copyright};
        check_build_texts(texts);
        // Written as numbers, without the leading zeros they may have been given with.
        o.version = texts.version = normalised_version(o.version);
        check_target_spec(o.target_dir, texts);
    } catch (const std::runtime_error &e) {
        usage_error(e.what());
    }
    return o;
}

// A private work directory, removed however the packer ends.
struct WorkDir {
    fs::path path = create_private_directory();
    WorkDir() { remove_directory_on_interrupt(path); }
    ~WorkDir()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Every file of the packer's own installation: the packers in bin/ and what share/onefile
// and lib/cmake/ZorvatOnefile hold (folders that are not there hold nothing).
std::vector<fs::path> installation_files(const fs::path &packer)
{
    fs::path bin = fs::weakly_canonical(packer).parent_path(), prefix = bin.parent_path();
    std::vector<fs::path> files = {bin / "onefile-pack", bin / "onefile-pack.exe"};
    for (const fs::path &folder : {prefix / "share" / "onefile", prefix / "lib" / "cmake" / "ZorvatOnefile"}) {
        std::string why;
        list_directory(folder, files, why);
    }
    return files;
}

// The output may replace an older executable, never one of the inputs or a file of the
// packer's installation, which every later pack needs.
void check_output_overwrites_no_input(const Options &o, const fs::path &output)
{
    if (!entry_kind(output).exists)
        return;
    std::vector<std::pair<std::string, fs::path>> kept;
    for (const auto &[what, file] : {std::pair{"the icon", o.icon}, {"the splash image", o.splash},
                                     {"the certificate", o.sign_pkcs12}})
        if (file)
            kept.emplace_back(what, *file);
    for (const fs::path &file : installation_files(own_executable_path()))
        kept.emplace_back("the packer's own file", file);
    for (const auto &[what, file] : kept)
        if (same_file(output, file))
            throw std::runtime_error("the output would overwrite " + what + " " + utf8_of(file));
}

// Everything that can be wrong with the options is found before the application
// directory is read, and long before the compression.
void check_inputs(const Options &o, const fs::path &output)
{
    check_output_overwrites_no_input(o, output);
    if (o.splash)
        check_single_frame_png(read_whole_file(*o.splash, "splash image"), "splash image " + utf8_of(*o.splash));
    if (o.icon)
        make_icon_set(*o.icon);
    if (o.sign_pkcs12) {
        read_whole_file(*o.sign_pkcs12, "certificate");
        if (!environment_variable(o.sign_password_env))
            throw std::runtime_error("environment variable " + o.sign_password_env + " (signing password) is not set");
        if (!program_on_path("osslsigncode"))
            throw std::runtime_error("osslsigncode not found on PATH (Debian package osslsigncode), needed to sign");
    }
    // A missing APP_DIR or output directory is reported when it is used.
    fs::path app, out_dir;
    if (final_path(o.app_dir, app) && final_path(output.parent_path(), out_dir)) {
        auto [a, b] = std::mismatch(app.begin(), app.end(), out_dir.begin(), out_dir.end());
        if (a == app.end())
            throw std::runtime_error("the output must not lie inside the application directory: " + utf8_of(output));
    }
    std::error_code ec;
    if (fs::is_directory(output, ec))
        throw std::runtime_error("output is a directory: " + utf8_of(output));
}

// The names the launcher, and the ready runner of a program, give files of their own at
// the top of the target directory.
void check_own_names_are_free(const Options &o, const std::vector<AppFile> &files, bool program)
{
    for (const AppFile &f : files) {
        std::string name = utf16_to_utf8(f.name);
        if (program && same_ignoring_ascii_case(name, RUNNER_ENTRY_NAME))
            throw std::runtime_error(std::string("the name ") + RUNNER_ENTRY_NAME +
                                     " at the top of the application directory is the ready runner's, which "
                                     "starts the program: " + utf8_of(f.source));
        if (same_ignoring_ascii_case(name, RUN_MARKER_NAME))
            throw std::runtime_error(std::string("the name ") + RUN_MARKER_NAME +
                                     " at the top of the application directory is the launcher's own: " +
                                     utf8_of(f.source));
        if (target_spec_reuses(o.target_dir) && same_ignoring_ascii_case(name, TREE_MARKER_NAME))
            throw std::runtime_error(std::string("the name ") + TREE_MARKER_NAME +
                                     " at the top of the application directory is the launcher's own when it "
                                     "reuses its directory: " + utf8_of(f.source));
    }
}

// The ready runner with the program's name, as the application directory has it, in its
// slot, written into the work directory for the attached data to read as its first entry.
AppFile runner_entry(const LauncherFiles &launcher, const AppFile &program, const WorkDir &work)
{
    fs::path path = work.path / RUNNER_ENTRY_NAME;
    remove_on_interrupt(4, path);
    std::string image = build_runner(launcher, utf16_to_utf8(program.name));
    write_private_file(path, image);
    return AppFile{path, utf8_to_utf16(RUNNER_ENTRY_NAME, "runner name"), image.size(), nullptr};
}

// What the packed executable is: a program's launcher (--main NAME.exe, with the name the
// application directory gives it), and a console program or a GUI one.
struct ExecutableKind {
    bool program, console;
    std::string program_name;
};

// A program keeps its own subsystem unless told otherwise, so that a console tool stays
// one that a prompt waits for; a DLL's application is a GUI program by default.
ExecutableKind executable_kind(const Options &o, const AppFile &main_file)
{
    bool program = is_program(path_from_utf8(o.main_name));
    return {program, o.console.value_or(program && PeFile(main_file.source).subsystem == PE_SUBSYSTEM_WINDOWS_CONSOLE),
            program ? utf16_to_utf8(main_file.name) : std::string()};
}

// Writes the executable into `partial`, and signs it if asked.
void write_executable(const Options &o, const LauncherFiles &launcher, const std::vector<AppFile> &files,
                      const ExecutableKind &kind, PartialOutput &partial, const WorkDir &work)
{
    CompressionOptions compression;
    compression.level = o.level;
    compression.jobs = o.jobs;
    compression.progress = !o.quiet && stderr_is_terminal();
    BuildSettings settings{{o.company, o.product, o.version, o.description, o.copyright},
                           o.target_dir,
                           o.splash,
                           o.icon,
                           kind.console,
                           kind.program_name};
    auto write_attached = [&](const ByteSink &write, std::uint64_t max_bytes) {
        compression.max_bytes = max_bytes;
        return write_attached_data(files, write, compression).resource_bytes;
    };
    build_launcher(launcher, settings, write_attached, partial.file, utf8_of(o.output));
    if (std::fclose(std::exchange(partial.file, nullptr)) != 0)
        throw std::runtime_error("cannot write the output " + utf8_of(o.output) + ": " + std::strerror(errno));
    if (o.sign_pkcs12) {
        remove_on_interrupt(1, work.path / "signing-password");
        remove_on_interrupt(2, work.path / "signed.exe");
        remove_on_interrupt(3, work.path / "sign.log");
        sign_executable({*o.sign_pkcs12, *environment_variable(o.sign_password_env), o.timestamp_url}, work.path,
                        partial.path);
    }
}

int pack(const Options &o)
{
    LauncherFiles launcher = find_launcher_files(own_executable_path());
    fs::path output = fs::absolute(o.output);
    check_inputs(o, output);
    std::vector<AppFile> files = collect_app_tree(o.app_dir, o.main_name);
    ExecutableKind kind = executable_kind(o, files.front());
    check_own_names_are_free(o, files, kind.program);
    WorkDir work;
    if (kind.program)
        files.insert(files.begin(), runner_entry(launcher, files.front(), work));
    // Not hidden by --quiet, which only silences the progress line.
    for (const std::string &warning : missing_dll_warnings(files))
        std::fprintf(stderr, "onefile-pack: %s\n", warning.c_str());

    // A file beside the output, renamed over it at the very end, so that a failure never
    // leaves a partial executable under the output's name.
    PartialOutput partial = create_partial_output(output);
    try {
        write_executable(o, launcher, files, kind, partial, work);
        set_new_file_permissions(partial.path);
        finish_partial_output(partial.path, output);
    } catch (...) {
        if (partial.file)
            std::fclose(partial.file);
        remove_file(partial.path);
        throw;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> arguments;
    try {
        arguments = utf8_arguments(argc, argv);
    } catch (const std::runtime_error &e) {
        usage_error(e.what());
    }
    if (arguments.size() >= 3 && arguments[1] == "--stamp") {
        std::vector<fs::path> inputs;
        for (std::size_t i = 3; i < arguments.size(); i++)
            inputs.push_back(path_from_utf8(arguments[i]));
        try {
            update_input_stamp(path_from_utf8(arguments[2]), inputs);
            return 0;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "onefile-pack: %s\n", e.what());
            return 1;
        }
    }
    Options options = parse_options(arguments);
    try {
        return pack(options);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "onefile-pack: %s\n", e.what());
        return 1;
    }
}
