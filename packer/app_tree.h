// The application tree that the packer reads: the main module first, then every other
// file in a fixed order that depends on the input alone (packer/stream_order.h),
// each with its name as the launcher will see it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AppFile {
    std::filesystem::path source;
    std::u16string name;  // relative, backslash-separated, UTF-16
    std::uint64_t size;
    // A small file's content, read when the tree was walked (up to a bound on what all of
    // them take); null for any other, which is read when it is packed.
    std::shared_ptr<const std::string> content;
};

// The main module is loaded by its plain path, the name the application reads back, not
// in the long form: its name is kept short so that the path stays short too.
constexpr std::size_t MAX_MAIN_NAME_UNITS = 200;

// What keeps an entry name from being a plain relative path below the target directory
// (an empty, "." or ".." component, '/' or ':'); null when it is one.
const char *path_problem_of_entry_name(const std::u16string &name);

// Why Windows could not make a file or folder of this one name, or would make one of
// another name (a forbidden or control character, a trailing dot or space, a device
// name), as a phrase for a message; empty when it can.
std::string windows_name_problem(const std::u16string &component);

// Why an entry name breaks a rule that every name the packer writes obeys (a plain
// relative path, valid UTF-16, every component one that Windows can make), as a phrase
// that follows the name in a message; empty when it breaks none.
std::string entry_name_problem(const std::u16string &name);
// Two of these names that Windows takes for one: equal but for letter case, or a file
// (`first`) and a name below a folder of its name (`second`).
struct NameClash {
    std::size_t first, second;
    bool file_and_folder;
};
std::optional<NameClash> find_name_clash(const std::vector<std::u16string> &names);
// The first such clash as a message; empty when there is none.
std::string name_clash_problem(const std::vector<std::u16string> &names);

// The main module is a program, named NAME.exe, not a DLL: the launcher starts it itself,
// and the ready runner when the executable is started again from inside it.
bool is_program(const std::filesystem::path &main_module);

// Every file below `app_dir` in the order the walk met them, by the rules the packer
// packs by (names Windows can hold, links followed only inside, no loops); throws
// std::runtime_error with one line on the first that breaks one.
std::vector<AppFile> walk_app_directory(const std::filesystem::path &app_dir);
// Throws std::runtime_error with a one-line message on any input the launcher could
// not carry faithfully.
std::vector<AppFile> collect_app_tree(const std::filesystem::path &app_dir, const std::string &main_name);
