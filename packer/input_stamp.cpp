#include "packer/input_stamp.h"
#include "packer/failure.h"

#include "packer/host/host_system.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// A time in either direction counts: a copy that keeps an older time (cp -p, mv, an
// unpacked archive) changes the stamp as much as an edit does. Names may hold any
// character a file system allows, ';' and '[' included, which a build system's own lists
// would split; here each is a line of its own.
void list_input(const fs::path &path, std::string &listing)
{
    EntryKind kind = entry_kind(path);
    std::error_code ec;
    if (kind.directory && !kind.link) {
        std::vector<fs::path> entries;
        std::string why;
        if (!list_directory(path, entries, why))
            fail("cannot read directory " + utf8_of(path) + ": " + why);
        listing += utf8_of(path) + "\tdirectory\n";
        for (const fs::path &entry : entries)
            list_input(entry, listing);
        return;
    }
    // A link to a directory is followed by the packer only when it stays inside the
    // application directory, whose files are listed from their own places: its target is
    // what counts here.
    if (kind.directory) {
        fs::path target;
        listing += utf8_of(path) + "\tlink\t" + (final_path(path, target) ? utf8_of(target) : "") + "\n";
        return;
    }
    auto time = fs::last_write_time(path, ec);
    if (!kind.exists || ec)
        fail("cannot read " + utf8_of(path) + (ec ? ": " + ec.message() : ": not found"));
    listing += utf8_of(path) + "\t" + std::to_string(kind.size) + "\t" +
               std::to_string(time.time_since_epoch().count()) + "\n";
}

}  // namespace

void update_input_stamp(const fs::path &stamp, const std::vector<fs::path> &inputs)
{
    std::string listing;
    for (const fs::path &input : inputs)
        list_input(input, listing);
    std::string old;
    if (entry_kind(stamp).regular)
        old = read_whole_file(stamp, "stamp");
    if (old == listing)
        return;
    std::ofstream out(stamp, std::ios::binary | std::ios::trunc);
    out << listing;
    out.close();
    if (!out)
        fail("cannot write the stamp " + utf8_of(stamp));
}
