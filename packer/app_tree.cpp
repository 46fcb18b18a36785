#include "packer/app_tree.h"

#include "base/packed_format.h"
#include "packer/failure.h"
#include "packer/stream_order.h"
#include "packer/host/host_system.h"
#include "packer/executable/pe_file.h"
#include "packer/text/unicode_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <map>
#include <optional>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

const char FORBIDDEN_CHARACTERS[] = "<>:\"|?*\\/";
// Device names in every folder, with any extension. Windows counts the superscript digits
// ¹ ² ³ (U+00B9, U+00B2, U+00B3) as digits here too.
const char16_t *const RESERVED_NAMES[] = {
    u"CON",  u"PRN",  u"AUX",  u"NUL",  u"COM1", u"COM2", u"COM3", u"COM4", u"COM5", u"COM6",
    u"COM7", u"COM8", u"COM9", u"LPT1", u"LPT2", u"LPT3", u"LPT4", u"LPT5", u"LPT6", u"LPT7",
    u"LPT8", u"LPT9", u"COM\u00B9", u"COM\u00B2", u"COM\u00B3", u"LPT\u00B9", u"LPT\u00B2", u"LPT\u00B3"};

char16_t ascii_upper(char16_t c)
{
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool is_reserved_device_name(const std::u16string &component)
{
    std::u16string stem = component.substr(0, component.find(u'.'));
    while (!stem.empty() && stem.back() == u' ')
        stem.pop_back();
    for (const char16_t *reserved : RESERVED_NAMES) {
        std::size_t k = 0;
        while (reserved[k] && k < stem.size() && ascii_upper(stem[k]) == reserved[k])
            k++;
        if (!reserved[k] && k == stem.size())
            return true;
    }
    return false;
}

}  // namespace

std::string windows_name_problem(const std::u16string &component)
{
    for (char16_t c : component) {
        if (c < 0x20 || c == 0x7F)
            return "name with a control character, which Windows forbids";
        if (c < 0x80 && std::strchr(FORBIDDEN_CHARACTERS, static_cast<char>(c)))
            return std::string("name with '") + char(c) + "', which Windows forbids in names";
    }
    if (component.empty())
        return "empty name";
    // This also refuses ".", ".." and "...".
    if (component.back() == u'.' || component.back() == u' ')
        return "name ending in a dot or space, which Windows drops";
    if (is_reserved_device_name(component))
        return "reserved device name, which Windows cannot use as a file name";
    return "";
}

namespace {

// The longest entry name the launcher reads.
constexpr std::size_t MAX_NAME_UNITS = ONEFILE_MAX_NAME_UNITS;

// Windows could not create a file of this name, or would create one of another name.
// Checked on the decoded name, which is what the launcher will use.
void check_component(const std::u16string &component, const fs::path &where)
{
    std::string problem = windows_name_problem(component);
    if (!problem.empty())
        fail(problem + ": " + utf8_of(where));
}

bool inside(const fs::path &path, const fs::path &root)
{
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end();
}

class TreeWalker {
public:
    explicit TreeWalker(const fs::path &root) : root_(root) {}

    // Walks `dir` (whose entries are named below `relative`); `real` is its resolved path.
    void walk(const fs::path &dir, const std::u16string &relative, const fs::path &real)
    {
        std::vector<fs::path> entries;
        std::string why;
        if (!list_directory(dir, entries, why))
            fail("cannot read directory " + utf8_of(dir) + ": " + why);
        on_path_.push_back(real);
        for (const fs::path &entry : entries)
            visit(entry, listed_name(dir, entry), relative);
        on_path_.pop_back();
        if (entries.empty())
            std::fprintf(stderr, "onefile-pack: warning: empty directory %s cannot be carried; skipped\n",
                         utf8_of(dir).c_str());
    }

    std::vector<AppFile> files;

private:
    // The name as the directory listed it: the entry's text after the directory's. Wine
    // lists a Linux name that holds '\\' as it is, and the path's own filename() would
    // show only its last part.
    static fs::path listed_name(const fs::path &dir, const fs::path &entry)
    {
        const auto &d = dir.native();
        bool separated = !d.empty() && (d.back() == '/' || d.back() == fs::path::preferred_separator);
        return fs::path(entry.native().substr(d.size() + (separated ? 0 : 1)));
    }

    void visit(const fs::path &path, const fs::path &listed, const std::u16string &relative)
    {
        std::u16string component;
        if (!name_units(listed, component))
            fail(std::string(INVALID_NAME_TEXT) + ": " + utf8_of(path));
        check_component(component, path);
        std::u16string name = relative.empty() ? component : relative + u'\\' + component;
        // Links (and junctions) are followed only when they lead inside the application
        // directory; where an entry really leads decides, not what it says it is.
        OpenedEntry entry;
        bool opened = open_entry(path, keep_up_to(), entry);
        if (!opened)
            entry = queried_entry(path);
        const fs::path &real = entry.real;
        if (!inside(real, root_))
            fail("symbolic link pointing outside the application directory: " + utf8_of(path));
        if (entry.kind.directory) {
            if (std::find(on_path_.begin(), on_path_.end(), real) != on_path_.end())
                fail("symbolic link loop: " + utf8_of(path));
            walk(path, name, real);
        } else if (entry.kind.regular) {
            std::string why;
            if (!opened && !can_read(path, why))
                fail("cannot read " + utf8_of(path) + ": " + why);
            std::shared_ptr<const std::string> content;
            if (entry.content) {
                kept_bytes_ += entry.kind.size;
                content = std::make_shared<const std::string>(std::move(*entry.content));
            }
            files.push_back({path, name, entry.kind.size, std::move(content)});
        } else {
            fail("neither a file nor a directory: " + utf8_of(path));
        }
    }

    // The content of small files is kept from the walk, up to a bound on the memory it takes.
    std::uint64_t keep_up_to() const { return kept_bytes_ < MAX_KEPT_BYTES ? MAX_KEPT_FILE_BYTES : 0; }

    // An entry that the walk could not open (a directory it may not read, a link to
    // nothing, a file it may not read, a socket): the separate queries tell what it is.
    static OpenedEntry queried_entry(const fs::path &path)
    {
        OpenedEntry entry;
        entry.kind = entry_kind(path);
        if (entry.kind.exists && !entry.kind.directory && !entry.kind.regular)
            fail("neither a file nor a directory: " + utf8_of(path));
        if (!final_path(path, entry.real))
            fail((entry.kind.loop ? "symbolic link loop: "
                  : entry.kind.link ? "symbolic link to nothing: "
                                    : "cannot resolve ") +
                 utf8_of(path));
        return entry;
    }

    static constexpr std::uint64_t MAX_KEPT_FILE_BYTES = 64 * 1024, MAX_KEPT_BYTES = 256 * 1024 * 1024;
    fs::path root_;
    std::vector<fs::path> on_path_;
    std::uint64_t kept_bytes_ = 0;
};

// Two names that differ only in letter case are one file on Windows; so are a file and a
// directory of the same name.
void check_case_collisions(const std::vector<AppFile> &files)
{
    std::vector<std::u16string> names;
    for (const AppFile &f : files)
        names.push_back(f.name);
    std::string problem = name_clash_problem(names);
    if (!problem.empty())
        fail(problem);
}

}  // namespace

bool is_program(const fs::path &main_module)
{
    return upper_case(main_module.extension().u16string()) == u".EXE";
}

namespace {

// A DLL that exports run_code, or an x64 program (NAME.exe), which the launcher starts.
void check_main_module(const fs::path &path)
{
    PeFile pe(path);
    if (is_program(path)) {
        if (pe.machine != PE_MACHINE_AMD64 || (pe.characteristics & PE_FILE_DLL) ||
            !(pe.characteristics & PE_FILE_EXECUTABLE_IMAGE))
            fail("main program is not an x64 executable: " + utf8_of(path));
        return;
    }
    if (pe.machine != PE_MACHINE_AMD64 || !(pe.characteristics & PE_FILE_DLL))
        fail("main module is not an x64 DLL: " + utf8_of(path));
    auto names = pe.export_names();
    if (std::find(names.begin(), names.end(), "run_code") == names.end())
        fail("main module does not export run_code: " + utf8_of(path));
}

// The main module's name as the file system has it. Windows finds TOOL.EXE under the name
// tool.exe, and so does the launcher: a name that differs but for letter case names the
// one file at the top that it folds to, on both hosts alike.
std::u16string main_entry_name(const fs::path &app_dir, const std::string &main_name)
{
    std::u16string given = utf8_to_utf16(main_name, "main module name"), wanted = upper_case(given);
    std::vector<fs::path> entries;
    std::string why;
    if (!list_directory(app_dir, entries, why))
        fail("cannot read directory " + utf8_of(app_dir) + ": " + why);
    std::u16string found;
    for (const fs::path &entry : entries) {
        std::u16string name;
        if (!name_units(entry.filename(), name) || upper_case(name) != wanted || !entry_kind(entry).regular)
            continue;
        if (name == given)
            return name;
        found = name;
    }
    if (found.empty())
        fail("main module not found at the top of the application directory: " +
             utf8_of(app_dir / path_from_utf8(main_name)));
    return found;
}

}  // namespace

std::optional<NameClash> find_name_clash(const std::vector<std::u16string> &names)
{
    std::map<std::u16string, std::size_t> by_name, directories;
    for (std::size_t i = 0; i < names.size(); i++) {
        std::u16string key = upper_case(names[i]);
        auto [it, added] = by_name.emplace(key, i);
        if (!added)
            return NameClash{it->second, i, false};
        for (std::size_t at = key.find(u'\\'); at != std::u16string::npos; at = key.find(u'\\', at + 1))
            directories.emplace(key.substr(0, at), i);
    }
    for (const auto &[key, file] : by_name) {
        auto clash = directories.find(key);
        if (clash != directories.end())
            return NameClash{file, clash->second, true};
    }
    return std::nullopt;
}

std::string name_clash_problem(const std::vector<std::u16string> &names)
{
    std::optional<NameClash> clash = find_name_clash(names);
    if (!clash)
        return "";
    return std::string(clash->file_and_folder ? "file and directory of the same name (letter case aside): "
                                              : "names that differ only in letter case: ") +
           printable_utf8(names[clash->first]) + " and " + printable_utf8(names[clash->second]);
}

std::string entry_name_problem(const std::u16string &name)
{
    if (const char *problem = path_problem_of_entry_name(name))
        return std::string("is not a plain relative path (it ") + problem + ")";
    if (!valid_utf16(name))
        return "holds an unpaired UTF-16 surrogate, which is no text";
    for (std::size_t start = 0, end; start <= name.size(); start = end + 1) {
        end = std::min(name.find(u'\\', start), name.size());
        std::string problem = windows_name_problem(name.substr(start, end - start));
        if (!problem.empty())
            return "has a " + problem;
    }
    return "";
}

const char *path_problem_of_entry_name(const std::u16string &name)
{
    std::size_t start = 0;
    for (;;) {
        std::size_t end = std::min(name.find(u'\\', start), name.size());
        std::u16string_view part(name.data() + start, end - start);
        if (part.empty())
            return start == 0 && end == name.size() ? "is empty" : "has an empty component (a leading, trailing or double '\\')";
        if (part == u"." || part == u"..")
            return "has a '.' or '..' component";
        if (part.find_first_of(u"/:", 0) != std::u16string_view::npos)
            return "holds '/' or ':'";
        if (end == name.size())
            return nullptr;
        start = end + 1;
    }
}

std::vector<AppFile> walk_app_directory(const fs::path &app_dir)
{
    fs::path root;
    if (!final_path(app_dir, root))
        fail("cannot resolve the application directory " + utf8_of(app_dir));
    TreeWalker walker(root);
    walker.walk(app_dir, u"", root);
    return std::move(walker.files);
}

// Paths stay as the user wrote them, for the messages; the host layer and the readers
// give them to the system in the form it takes at any length.
std::vector<AppFile> collect_app_tree(const fs::path &app_dir, const std::string &main_name)
{
    EntryKind app = entry_kind(app_dir);
    if (!app.exists)
        fail("application directory not found: " + utf8_of(app_dir));
    if (!app.directory)
        fail("not a directory: " + utf8_of(app_dir));
    if (main_name.empty() || main_name.find_first_of("/\\") != std::string::npos || main_name == "." ||
        main_name == "..")
        fail("main module must be a file at the top of the application directory: " + main_name);
    std::u16string main_entry = main_entry_name(app_dir, main_name);
    fs::path main_path = app_dir / path_from_utf8(utf16_to_utf8(main_entry));

    std::vector<AppFile> all = walk_app_directory(app_dir);
    auto main_it = std::find_if(all.begin(), all.end(), [&](const AppFile &f) { return f.name == main_entry; });
    if (main_it == all.end())
        fail("main module not found at the top of the application directory: " + utf8_of(main_path));
    if (main_entry.size() > MAX_MAIN_NAME_UNITS)
        fail("main module name too long: " + std::to_string(main_entry.size()) + " UTF-16 units, at most " +
             std::to_string(MAX_MAIN_NAME_UNITS) + ", so that the path it is loaded by stays short");
    check_main_module(main_path);

    std::vector<AppFile> files{*main_it};
    all.erase(main_it);
    for (const auto &f : all)
        if (f.name.size() > MAX_NAME_UNITS)
            fail("name longer than " + std::to_string(MAX_NAME_UNITS) + " UTF-16 units: " + utf8_of(f.source));
    // Name order first, so that the balanced order depends on the input alone, never on
    // the order the system lists a directory in.
    std::sort(all.begin(), all.end(), [](const AppFile &a, const AppFile &b) { return a.name < b.name; });
    std::vector<AppFile> rest = balanced_stream_order(all);
    files.insert(files.end(), rest.begin(), rest.end());
    check_case_collisions(files);
    return files;
}
