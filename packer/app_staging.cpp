#include "packer/app_staging.h"
#include "packer/app_tree.h"
#include "packer/failure.h"
#include "packer/host/host_system.h"
#include "packer/text/unicode_text.h"

#include <optional>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

struct StagedFile {
    fs::path source;
    std::u16string name;  // relative, backslash-separated, as the packer will name it
};

// A file given by itself keeps its own name, which must be one Windows can hold.
StagedFile top_level_file(const fs::path &source)
{
    std::u16string name;
    if (!name_units(source.filename(), name))
        fail(std::string(INVALID_NAME_TEXT) + ": " + utf8_of(source));
    std::string problem = windows_name_problem(name);
    if (!problem.empty())
        fail(problem + ": " + utf8_of(source));
    return {source, name};
}

// One name in the application, letter case aside, comes from one input only, and a file
// never takes the name of a folder that another input brings.
void check_one_input_per_name(const std::vector<StagedFile> &files)
{
    std::vector<std::u16string> names;
    for (const StagedFile &f : files)
        names.push_back(f.name);
    if (std::optional<NameClash> clash = find_name_clash(names)) {
        // The name as the later input gives it, or the file's where the other has a folder.
        const StagedFile &a = files[clash->first], &b = files[clash->second];
        const std::u16string &name = clash->file_and_folder ? a.name : b.name;
        fail("two inputs for one name in the application, " + utf16_to_utf8(name) + ": " + utf8_of(a.source) +
             " and " + utf8_of(b.source));
    }
}

void copy_into(const fs::path &stage, const StagedFile &f)
{
    fs::path target = stage;
    std::string name = utf16_to_utf8(f.name);
    for (std::size_t start = 0, end; start <= name.size(); start = end + 1) {
        end = std::min(name.find('\\', start), name.size());
        target /= path_from_utf8(name.substr(start, end - start));
    }
    std::error_code ec;
    fs::create_directories(system_path(target.parent_path()), ec);
    if (!ec)
        fs::copy_file(system_path(f.source), system_path(target), fs::copy_options::overwrite_existing, ec);
    if (ec)
        fail("cannot copy " + utf8_of(f.source) + " to " + utf8_of(target) + ": " + ec.message());
}

}  // namespace

void stage_application(const fs::path &stage, const StagedInputs &inputs)
{
    std::vector<StagedFile> files{top_level_file(inputs.main)};
    for (const fs::path &file : inputs.files)
        files.push_back(top_level_file(file));
    if (inputs.app_dir) {
        EntryKind kind = entry_kind(*inputs.app_dir);
        if (!kind.directory)
            fail("not a directory: " + utf8_of(*inputs.app_dir));
        for (const AppFile &f : walk_app_directory(*inputs.app_dir))
            files.push_back({f.source, f.name});
    }
    check_one_input_per_name(files);
    for (const StagedFile &f : files)
        copy_into(stage, f);
}
