#include "packer/inspection.h"
#include "packer/app_tree.h"
#include "packer/attached_reader.h"
#include "packer/failure.h"
#include "packer/signing.h"
#include "packer/target_spec.h"
#include "packer/executable/launcher_build.h"
#include "packer/executable/pe_file.h"
#include "packer/host/host_system.h"
#include "packer/text/unicode_text.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

namespace {

// Which kind of program an executable is, as --list and --verify name it.
const char *program_kind(const PeFile &pe)
{
    // Every subsystem other than the console one is reported as GUI.
    return pe.subsystem == PE_SUBSYSTEM_WINDOWS_CONSOLE ? "console program" : "GUI program";
}

// A text read out of the executable, as a terminal may safely show it.
std::string printable_text(const std::string &utf8)
{
    std::u16string units;
    return utf8_to_utf16(utf8, units) ? printable_utf8(units) : "(not valid UTF-8)";
}

// The rules the packer applies to every name it packs, applied to what an executable
// holds: which entry breaks which, or empty for names the packer writes.
std::string entry_names_problem(const std::vector<std::pair<std::u16string, std::uint64_t>> &entries)
{
    const std::u16string mark = upper_case(utf8_to_utf16(RUN_MARKER_NAME, "marker name"));
    const std::u16string pending_mark = upper_case(utf8_to_utf16(PENDING_MARKER_NAME, "marker name"));
    std::vector<std::u16string> names;
    for (const auto &[name, size] : entries) {
        std::string problem = entry_name_problem(name);
        if (problem.empty() && (upper_case(name) == mark || upper_case(name) == pending_mark))
            problem = "is the launcher's own mark, which no application may hold";
        if (!problem.empty())
            return "entry " + printable_utf8(name) + " " + problem;
        names.push_back(name);
    }
    return name_clash_problem(names);
}

// What a user asks of an executable first, as --list and --verify show it before the rest.
void print_description(const PeFile &pe, const std::vector<std::pair<std::u16string, std::uint64_t>> &entries)
{
    std::optional<PackedTexts> texts = read_packed_texts(find_launcher_files(own_executable_path()), pe);
    const std::string unknown = "(not known: packed by another version of onefile-pack)";
    auto line = [](const char *what, const std::string &value) {
        std::printf("%-18s%s\n", what, printable_text(value).c_str());
    };
    line("product:", texts ? texts->product : unknown);
    line("company:", texts ? texts->company : unknown);
    line("version:", texts ? texts->version : unknown);
    line("kind:", program_kind(pe));
    line("target directory:", texts ? texts->target_spec : unknown);
    line("splash screen:", has_splash_image(pe) ? "yes" : "no");
    // A program comes second, after the ready runner that starts it, wherever it lies.
    std::string main = entries.empty() ? "" : utf16_to_utf8(entries[0].first);
    if (main == RUNNER_ENTRY_NAME && entries.size() > 1)
        main = utf16_to_utf8(entries[1].first) + " (a program, started by " + RUNNER_ENTRY_NAME + ")";
    line("main module:", main);
    if (texts && !texts->program_args.empty())
        line("main arguments:", texts->program_args);
    bool signed_ = pe.directories.size() > PE_DIRECTORY_SECURITY && pe.directories[PE_DIRECTORY_SECURITY].size != 0;
    line("signature:", describe_signature(pe.path(), signed_));
}

}  // namespace

int inspect(const std::string &exe, bool verify)
{
    try {
        PeFile pe(path_from_utf8(exe));
        std::vector<std::pair<std::u16string, std::uint64_t>> entries;
        AttachedSummary summary = read_attached(pe, [&](const std::u16string &name, std::uint64_t size) {
            entries.emplace_back(name, size);
        });
        if (verify) {
            std::string names_problem = entry_names_problem(entries);
            if (!names_problem.empty())
                fail(exe + ": " + names_problem);
            if (summary.files == 0)
                fail(exe + ": the entry stream holds no file, so no main module");
            if (entries[0].first.find(u'\\') != std::u16string::npos)
                fail(exe + ": the main module " + printable_utf8(entries[0].first) +
                     " does not lie at the top of the target directory");
            if (pe.machine != PE_MACHINE_AMD64)
                fail(exe + ": not an x64 executable");
            std::uint32_t expected = pe.compute_checksum();
            if (pe.checksum != expected) {
                char text[96];
                std::snprintf(text, sizeof text, ": optional header checksum is 0x%08x, should be 0x%08x", pe.checksum,
                              expected);
                fail(exe + text);
            }
            std::printf("%s: OK: a %s, %llu files, %llu bytes in a %llu-byte entry stream, %u %s, window 2^%d, "
                        "%llu bytes of attached data\n",
                        exe.c_str(), program_kind(pe), static_cast<unsigned long long>(summary.files),
                        static_cast<unsigned long long>(summary.content_bytes),
                        static_cast<unsigned long long>(summary.entry_stream_bytes), summary.frames,
                        summary.frames == 1 ? "frame" : "frames", summary.window_log,
                        static_cast<unsigned long long>(summary.resource_bytes));
            print_description(pe, entries);
        } else {
            print_description(pe, entries);
            std::printf("\n");
            for (const auto &[name, size] : entries)
                std::printf("%14llu  %s\n", static_cast<unsigned long long>(size), printable_utf8(name).c_str());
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
