#include "packer/stream_order.h"
#include "packer/host/host_system.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>

namespace {

// Estimated costs of the launcher's two threads under Wine on this project's 2-core
// virtual machine, in nanoseconds. Decoding: the reference application at level 19, the
// packer's default, decodes 440 MiB in about 700 ms. Writing: bench/extract/pipeline_bound
// over trees made to tell the costs apart (2001 files of 2.7 KB in 20 directories: 0.42 ms
// a file; 1001 such files each in a directory of its own: 0.27 ms more a directory; four
// executables of 266 MiB: 0.72 ms a MiB once the page cache is warm), measured under a
// load of about 5 and scaled by 0.67 so that they sum to the reference application's
// write floor on a quiet machine (about 590 ms for 1281 files, 90 directories, 440 MiB).
// Only their ratios matter: they decide which files count as large, and how far the
// writing has to go to keep pace with the decoding.
constexpr std::uint64_t DECODE_NS_PER_MIB = 1'600'000;
// Content that is compressed already (archives, media) leaves zstd little but raw blocks,
// which decode at the speed of a copy: the reference application's two .tgz archives
// (59 MB) take a small share of its decoding, not the share of their bytes.
constexpr std::uint64_t STORED_DECODE_NS_PER_MIB = 200'000;
constexpr std::uint64_t WRITE_NS_PER_MIB = 480'000;
constexpr std::uint64_t WRITE_NS_PER_FILE = 280'000;
constexpr std::uint64_t WRITE_NS_PER_DIRECTORY = 180'000;

// Only the files that decode a far larger share than they write move; everything else
// keeps its name order, so that similar files stay neighbours and compression keeps its
// matches. On the reference application this moves 10 of its programs and modules (1.4 to
// 107 MB; its archives, compressed already, stay): moving every file that decodes a larger
// share than it writes (65 of them) gained nothing more in the pipeline and cost more in
// size at level 3 (0.29 % against 0.16 %).
constexpr std::uint64_t LARGE_SHARE_RATIO = 2;

using Wide = unsigned __int128;  // products of two costs; exact, unlike doubles across compilers
using SignedWide = __int128;

struct CostedFile {
    const AppFile *file;
    std::uint64_t decode_ns;
    std::uint64_t write_ns;
};

std::uint64_t per_mib(std::uint64_t bytes, std::uint64_t ns_per_mib)
{
    return static_cast<std::uint64_t>((static_cast<Wide>(bytes) * ns_per_mib) >> 20);
}

// The directories of `name` that no earlier file of the list lay in; each directory is
// charged once, to the first file below it in name order.
std::uint64_t new_directories(const std::u16string &name, std::set<std::u16string> &seen)
{
    std::uint64_t count = 0;
    for (std::size_t at = name.find(u'\\'); at != std::u16string::npos; at = name.find(u'\\', at + 1))
        if (seen.insert(name.substr(0, at)).second)
            count++;
    return count;
}

// Whether `f` looks compressed already: in samples spread evenly over it, no byte value is
// much more frequent than the others, as in the output of any good compressor and in no
// program, text or image left uncompressed. Only files large enough to matter are read.
constexpr std::uint64_t SAMPLED_FROM_BYTES = 1 << 20;
constexpr std::size_t SAMPLES = 16;
constexpr std::size_t SAMPLE_BYTES = 4096;
// Of SAMPLES * SAMPLE_BYTES bytes each value is expected 256 times; in random bytes the
// most frequent one comes about 300 times.
constexpr std::uint64_t MOST_FREQUENT_LIMIT = SAMPLES * SAMPLE_BYTES / 256 * 3 / 2;

bool looks_compressed(const AppFile &f)
{
    if (f.size < SAMPLED_FROM_BYTES)
        return false;
    std::ifstream in(system_path(f.source), std::ios::binary);
    std::array<std::uint64_t, 256> counts{};
    std::array<char, SAMPLE_BYTES> sample;
    for (std::size_t i = 0; i < SAMPLES; i++) {
        in.seekg(static_cast<std::streamoff>((f.size - SAMPLE_BYTES) / (SAMPLES - 1) * i));
        // A file that cannot be read here fails the pack when its content is read.
        if (!in.read(sample.data(), SAMPLE_BYTES))
            return false;
        for (char c : sample)
            counts[static_cast<unsigned char>(c)]++;
    }
    return *std::max_element(counts.begin(), counts.end()) <= MOST_FREQUENT_LIMIT;
}

std::vector<CostedFile> estimate_costs(const std::vector<AppFile> &files)
{
    std::vector<CostedFile> costed;
    std::set<std::u16string> seen;
    for (const AppFile &f : files) {
        std::uint64_t write = WRITE_NS_PER_FILE + per_mib(f.size, WRITE_NS_PER_MIB) +
                              WRITE_NS_PER_DIRECTORY * new_directories(f.name, seen);
        std::uint64_t decode = per_mib(f.size, looks_compressed(f) ? STORED_DECODE_NS_PER_MIB : DECODE_NS_PER_MIB);
        costed.push_back({&f, decode, write});
    }
    return costed;
}

// A stretch of the stream that the merge keeps whole: one large file, or consecutive other
// files of one directory in name order, at most 1/MAX_STRETCHES of all the writing (so that
// a directory of very many small files still spreads).
using Stretch = std::vector<CostedFile>;
constexpr std::uint64_t MAX_STRETCHES = 8;

std::u16string directory_of(const std::u16string &name)
{
    std::size_t at = name.rfind(u'\\');
    return at == std::u16string::npos ? std::u16string() : name.substr(0, at);
}

// Files whose directories share their first FAMILY_DEPTH components are of one family (the
// DLLs of lib\wine\dll, whatever their letter folders): they compress best within reach of
// each other, so a large file goes only where one family ends and another begins.
constexpr std::size_t FAMILY_DEPTH = 3;

std::u16string family_of(const std::u16string &name)
{
    std::size_t end = 0;
    for (std::size_t level = 0; level < FAMILY_DEPTH; level++) {
        std::size_t at = name.find(u'\\', end == 0 ? 0 : end + 1);
        if (at == std::u16string::npos)
            break;
        end = at;
    }
    return name.substr(0, end);
}

std::vector<Stretch> directory_stretches(const std::vector<CostedFile> &files, std::uint64_t write_total)
{
    std::vector<Stretch> stretches;
    std::uint64_t stretch_write = 0;
    for (const CostedFile &f : files) {
        if (stretches.empty() || directory_of(stretches.back().back().file->name) != directory_of(f.file->name) ||
            (stretch_write + f.write_ns) * MAX_STRETCHES > write_total) {
            stretches.emplace_back();
            stretch_write = 0;
        }
        stretches.back().push_back(f);
        stretch_write += f.write_ns;
    }
    return stretches;
}

// Walks the two lists of stretches, the large files and the directories of the rest, each in
// name order, and takes from whichever keeps the share of writing done closest to the share
// of decoding done: writing never waits long for data, nor data long for the writer. A large
// file goes only between two families of files, never inside one.
class BalancedMerge {
public:
    BalancedMerge(std::uint64_t decode_total, std::uint64_t write_total)
        : decode_total_(decode_total), write_total_(write_total)
    {
    }

    // Whether `f`'s share of all the decoding is at least LARGE_SHARE_RATIO times its share
    // of all the writing.
    bool is_large(const CostedFile &f) const
    {
        return static_cast<Wide>(f.decode_ns) * write_total_ >=
               static_cast<Wide>(f.write_ns) * decode_total_ * LARGE_SHARE_RATIO;
    }

    std::vector<AppFile> merge(const std::vector<Stretch> &large, const std::vector<Stretch> &rest)
    {
        std::vector<AppFile> order;
        std::size_t l = 0, r = 0;
        while (l < large.size() || r < rest.size()) {
            bool inside_family = r > 0 && r < rest.size() &&
                                 family_of(rest[r - 1].back().file->name) == family_of(rest[r].front().file->name);
            bool take_rest = l == large.size() || inside_family ||
                             (r < rest.size() && imbalance_after(rest[r]) < imbalance_after(large[l]));
            const Stretch &next = take_rest ? rest[r++] : large[l++];
            imbalance_ = signed_imbalance_after(next);
            for (const CostedFile &f : next)
                order.push_back(*f.file);
        }
        return order;
    }

private:
    // Share of writing done minus share of decoding done, both scaled by the two totals.
    SignedWide signed_imbalance_after(const Stretch &stretch) const
    {
        SignedWide after = imbalance_;
        for (const CostedFile &f : stretch)
            after += static_cast<SignedWide>(static_cast<Wide>(f.write_ns) * decode_total_) -
                     static_cast<SignedWide>(static_cast<Wide>(f.decode_ns) * write_total_);
        return after;
    }

    Wide imbalance_after(const Stretch &stretch) const
    {
        SignedWide after = signed_imbalance_after(stretch);
        return static_cast<Wide>(after < 0 ? -after : after);
    }

    std::uint64_t decode_total_;
    std::uint64_t write_total_;
    SignedWide imbalance_ = 0;
};

}  // namespace

std::vector<AppFile> balanced_stream_order(const std::vector<AppFile> &files)
{
    std::vector<CostedFile> costed = estimate_costs(files);
    std::uint64_t decode_total = 0, write_total = 0;
    for (const CostedFile &f : costed) {
        decode_total += f.decode_ns;
        write_total += f.write_ns;
    }
    BalancedMerge merge(decode_total, write_total);
    std::vector<Stretch> large;
    std::vector<CostedFile> rest;
    for (const CostedFile &f : costed) {
        if (merge.is_large(f))
            large.push_back({f});
        else
            rest.push_back(f);
    }
    return merge.merge(large, directory_stretches(rest, write_total));
}
