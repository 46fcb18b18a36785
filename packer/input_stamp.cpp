#include "packer/input_stamp.h"
#include "packer/failure.h"

#include "packer/host/host_system.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// A file whose times lie this close to the time the stamp was written may have changed
// again within the same tick of the file system's clock (one second on some, two on
// FAT) without a change of its times: its hash is not taken over but computed again.
constexpr std::int64_t CLOCK_TICK_NS = 2'000'000'000;

// What the last stamp recorded of each file: the line without its hash, and the hash,
// which a file that kept that line and is not too recent for it need not be read for.
struct RecordedFile {
    std::string line, hash;
};
using Recorded = std::map<std::string, RecordedFile>;

struct StampListing {
    const Recorded &recorded;
    std::int64_t recorded_at;  // the last stamp's last-write time; 0 when there was none
    std::string text;
};

// FNV-1a, 64 bits: the stamp needs to see that content changed, not to resist anyone.
std::string content_hash(const fs::path &path)
{
    std::ifstream in(system_path(path), std::ios::binary);
    if (!in)
        fail("cannot read " + utf8_of(path));
    std::uint64_t hash = 14695981039346656037ull;
    static thread_local char buffer[1 << 16];
    while (in) {
        in.read(buffer, sizeof buffer);
        for (std::streamsize i = 0; i < in.gcount(); i++)
            hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
    }
    if (in.bad())
        fail("cannot read " + utf8_of(path));
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// The hash of a file: the recorded one while nothing of the file changed since it was
// recorded, read afresh otherwise.
std::string file_hash(const fs::path &path, const std::string &line, const FileTimes &times,
                      const StampListing &listing)
{
    auto found = listing.recorded.find(utf8_of(path));
    bool settled = std::max(times.written, times.changed) < listing.recorded_at - CLOCK_TICK_NS;
    if (found != listing.recorded.end() && found->second.line == line && settled)
        return found->second.hash;
    return content_hash(path);
}

// A link to nothing or a loop fails as the packer's own walk fails on it.
[[noreturn]] void fail_unreadable(const fs::path &path, const EntryKind &kind, const std::string &why)
{
    if (kind.loop)
        fail("symbolic link loop: " + utf8_of(path));
    if (kind.link && !kind.exists)
        fail("symbolic link to nothing: " + utf8_of(path));
    fail("cannot read " + utf8_of(path) + ": " + why);
}

// A time in either direction counts: a copy that keeps an older time (cp -p, mv, an
// unpacked archive) changes the stamp as much as an edit does, and the change time and the
// content's hash catch an edit that keeps size and last-write time (within one tick of a
// coarse clock, or put back with touch -r). Names may hold any character a file system
// allows, ';' and '[' included, which a build system's own lists would split; here each
// is a line of its own.
void list_input(const fs::path &path, StampListing &listing)
{
    EntryKind kind = entry_kind(path);
    if (kind.directory && !kind.link) {
        std::vector<fs::path> entries;
        std::string why;
        if (!list_directory(path, entries, why))
            fail("cannot read directory " + utf8_of(path) + ": " + why);
        listing.text += utf8_of(path) + "\tdirectory\n";
        for (const fs::path &entry : entries)
            list_input(entry, listing);
        return;
    }
    // A link to a directory is followed by the packer only when it stays inside the
    // application directory, whose files are listed from their own places: its target is
    // what counts here.
    if (kind.directory) {
        fs::path target;
        listing.text += utf8_of(path) + "\tlink\t" + (final_path(path, target) ? utf8_of(target) : "") + "\n";
        return;
    }
    FileTimes times;
    if (!kind.exists || !file_times(path, times))
        fail_unreadable(path, kind, "not found");
    std::string line = utf8_of(path) + "\t" + std::to_string(kind.size) + "\t" + std::to_string(times.written) +
                       "\t" + std::to_string(times.changed);
    listing.text += line + "\t" + file_hash(path, line, times, listing) + "\n";
}

Recorded recorded_files(const std::string &stamp_text)
{
    Recorded recorded;
    for (std::size_t at = 0; at < stamp_text.size();) {
        std::size_t end = stamp_text.find('\n', at);
        if (end == std::string::npos)
            break;
        std::string line = stamp_text.substr(at, end - at);
        std::size_t path_end = line.find('\t'), hash_at = line.rfind('\t');
        if (path_end != std::string::npos && hash_at > path_end)
            recorded[line.substr(0, path_end)] = {line.substr(0, hash_at), line.substr(hash_at + 1)};
        at = end + 1;
    }
    return recorded;
}

}  // namespace

void update_input_stamp(const fs::path &stamp, const std::vector<fs::path> &inputs)
{
    std::string old;
    FileTimes stamp_times;
    if (entry_kind(stamp).regular && file_times(stamp, stamp_times))
        old = read_whole_file(stamp, "stamp");
    Recorded recorded = recorded_files(old);
    StampListing listing{recorded, old.empty() ? 0 : stamp_times.written, ""};
    for (const fs::path &input : inputs)
        list_input(input, listing);
    if (old == listing.text)
        return;
    std::ofstream out(system_path(stamp), std::ios::binary | std::ios::trunc);
    out << listing.text;
    out.close();
    if (!out)
        fail("cannot write the stamp " + utf8_of(stamp));
}
