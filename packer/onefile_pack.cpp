// onefile-pack: turns an application directory into one launcher executable.
#include "packer/app_staging.h"
#include "packer/app_tree.h"
#include "packer/attached_writer.h"
#include "packer/dependency_check.h"
#include "packer/failure.h"
#include "packer/input_checks.h"
#include "packer/input_stamp.h"
#include "packer/inspection.h"
#include "packer/options.h"
#include "packer/signing.h"
#include "packer/executable/launcher_build.h"
#include "packer/executable/pe_file.h"
#include "packer/host/host_system.h"
#include "packer/text/unicode_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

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

// The ready runner with the program's name, as the application directory has it, and its
// fixed arguments in its slots, written into the work directory for the attached data to
// read as its first entry.
AppFile runner_entry(const LauncherFiles &launcher, const AppFile &program, const std::string &program_args,
                     const WorkDir &work)
{
    fs::path path = work.path / RUNNER_ENTRY_NAME;
    std::string image = build_runner(launcher, utf16_to_utf8(program.name), program_args);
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
    compression.frames = static_cast<std::uint32_t>(o.frames);
    compression.progress = !o.quiet && stderr_is_terminal();
    BuildSettings settings{{o.company, o.product, o.version, o.description, o.copyright},
                           o.target_dir,
                           o.splash,
                           o.icon,
                           kind.console,
                           kind.program_name,
                           o.main_args};
    auto write_attached = [&](const ByteSink &write, std::uint64_t max_bytes) {
        compression.max_bytes = max_bytes;
        return write_attached_data(files, write, compression).resource_bytes;
    };
    build_launcher(launcher, settings, write_attached, partial.file, utf8_of(o.output));
    if (std::fclose(std::exchange(partial.file, nullptr)) != 0)
        fail("cannot write the output " + utf8_of(o.output) + ": " + std::strerror(errno));
    if (o.sign_pkcs12)
        sign_executable({*o.sign_pkcs12, *environment_variable(o.sign_password_env), o.timestamp_url}, work.path,
                        partial.path);
}

int pack(const Options &o)
{
    LauncherFiles launcher = find_launcher_files(own_executable_path());
    fs::path output = fs::absolute(o.output), replaced = output_to_replace(output);
    check_inputs(o, output);
    std::vector<AppFile> files = collect_app_tree(o.app_dir, o.main_name);
    ExecutableKind kind = executable_kind(o, files.front());
    check_own_names_are_free(o, files, kind.program);
    WorkDir work;
    if (kind.program)
        files.insert(files.begin(), runner_entry(launcher, files.front(), o.main_args, work));
    // Not hidden by --quiet, which only silences the progress line.
    for (const std::string &warning : missing_dll_warnings(files))
        std::fprintf(stderr, "onefile-pack: %s\n", warning.c_str());

    // A file beside the output, renamed over it at the very end, so that a failure never
    // leaves a partial executable under the output's name.
    PartialOutput partial = create_partial_output(replaced, utf8_of(output));
    try {
        write_executable(o, launcher, files, kind, partial, work);
        set_new_file_permissions(partial.path);
        finish_partial_output(partial.path, replaced, utf8_of(output));
    } catch (...) {
        if (partial.file)
            std::fclose(partial.file);
        remove_file(partial.path);
        throw;
    }
    return 0;
}

// onefile-pack --stage DIR [--main FILE [--main-dir FOLDER]] [--app-dir DIR] [FILE...]: the build system's
// application directory, put together by the packer's rules (packer/app_staging.h).
int stage_command(const std::vector<std::string> &arguments)
{
    StagedInputs inputs;
    try {
        for (std::size_t i = 3; i < arguments.size(); i++) {
            bool has_value = i + 1 < arguments.size();
            if (arguments[i] == "--main" && has_value)
                inputs.main = path_from_utf8(arguments[++i]);
            else if (arguments[i] == "--main-dir" && has_value)
                inputs.main_dir = arguments[++i];
            else if (arguments[i] == "--app-dir" && has_value)
                inputs.app_dir = path_from_utf8(arguments[++i]);
            else
                inputs.files.push_back(path_from_utf8(arguments[i]));
        }
        stage_application(path_from_utf8(arguments[2]), inputs);
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "onefile-pack: %s\n", e.what());
        return 1;
    }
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
    if (arguments.size() >= 3 && arguments[1] == "--stage")
        return stage_command(arguments);
    Options options = parse_options(arguments);
    if (options.action == Options::Action::show_version) {
        std::printf("onefile-pack %s\n", ONEFILE_VERSION);
        return 0;
    }
    if (options.action != Options::Action::pack)
        return inspect(options.inspected, options.action == Options::Action::verify);
    try {
        return pack(options);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "onefile-pack: %s\n", e.what());
        return 1;
    }
}
