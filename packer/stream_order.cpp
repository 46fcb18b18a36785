#include "packer/stream_order.h"

#include <cstdint>
#include <set>

namespace {

// Estimated costs of the launcher's two threads under Wine on this project's 2-core
// virtual machine, in nanoseconds. Decoding: the reference application at level 19, the
// packer's default, decodes 440 MiB in about 700 ms. Writing: bench/extract/pipeline_bound
// over trees made to tell the costs apart (2001 files of 2.7 KB in 20 directories: 0.42 ms
// a file; 1001 such files each in a directory of its own: 0.27 ms more a directory; four
// executables of 266 MiB: 0.72 ms a MiB once the page cache is warm), measured under a
// load of about 5 and scaled by 0.67 so that they sum to the reference application's
// write floor on a quiet machine (about 590 ms for 1281 files, 90 directories, 440 MiB).
// Only their ratios matter: they decide which files write a larger share than they
// decode, and how far the writing has to go to keep pace with the decoding.
constexpr std::uint64_t DECODE_NS_PER_MIB = 1'600'000;
constexpr std::uint64_t WRITE_NS_PER_MIB = 480'000;
constexpr std::uint64_t WRITE_NS_PER_FILE = 280'000;
constexpr std::uint64_t WRITE_NS_PER_DIRECTORY = 180'000;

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

std::vector<CostedFile> estimate_costs(const std::vector<AppFile> &files)
{
    std::vector<CostedFile> costed;
    std::set<std::u16string> seen;
    for (const AppFile &f : files) {
        std::uint64_t write = WRITE_NS_PER_FILE + per_mib(f.size, WRITE_NS_PER_MIB) +
                              WRITE_NS_PER_DIRECTORY * new_directories(f.name, seen);
        costed.push_back({&f, per_mib(f.size, DECODE_NS_PER_MIB), write});
    }
    return costed;
}

// Walks the two lists, each in name order so that a directory's files stay together within
// it, and takes from whichever keeps the share of writing done closest to the share of
// decoding done: writing never waits long for data, nor data long for the writer.
class BalancedMerge {
public:
    BalancedMerge(std::uint64_t decode_total, std::uint64_t write_total)
        : decode_total_(decode_total), write_total_(write_total)
    {
    }

    // Whether `f` writes a larger share of all the writing than it decodes of all the decoding.
    bool writes_more_than_it_decodes(const CostedFile &f) const
    {
        return static_cast<Wide>(f.write_ns) * decode_total_ > static_cast<Wide>(f.decode_ns) * write_total_;
    }

    std::vector<AppFile> merge(const std::vector<CostedFile> &decoding, const std::vector<CostedFile> &writing)
    {
        std::vector<AppFile> order;
        std::size_t d = 0, w = 0;
        while (d < decoding.size() || w < writing.size()) {
            bool take_writing = d == decoding.size() ||
                                (w < writing.size() && imbalance_after(writing[w]) < imbalance_after(decoding[d]));
            const CostedFile &next = take_writing ? writing[w++] : decoding[d++];
            imbalance_ = signed_imbalance_after(next);
            order.push_back(*next.file);
        }
        return order;
    }

private:
    // Share of writing done minus share of decoding done, both scaled by the two totals.
    SignedWide signed_imbalance_after(const CostedFile &f) const
    {
        return imbalance_ + static_cast<SignedWide>(static_cast<Wide>(f.write_ns) * decode_total_) -
               static_cast<SignedWide>(static_cast<Wide>(f.decode_ns) * write_total_);
    }

    Wide imbalance_after(const CostedFile &f) const
    {
        SignedWide after = signed_imbalance_after(f);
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
    std::vector<CostedFile> decoding, writing;
    for (const CostedFile &f : costed)
        (merge.writes_more_than_it_decodes(f) ? writing : decoding).push_back(f);
    return merge.merge(decoding, writing);
}
