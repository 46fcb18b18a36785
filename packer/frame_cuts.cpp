#include "packer/frame_cuts.h"
#include "packer/attached_writer.h"
#include "base/packed_format.h"

#include <algorithm>

namespace {

// A frame for every 32 MiB of the entry stream, or for every 256 files where files are
// small: the reference application (440 MiB, 1,281 files) in 13 frames costs about 1.4 %
// of size against one frame, and its frames' decoders, each holding its frame, fit the
// launcher's memory budget seven at a time; writing 256 small files under Wine takes about
// as long as decoding 32 MiB. No frame holds less than 1 MiB, so that the files in it still
// find their matches: an application smaller than that, or than 32 MiB with few files,
// keeps one frame.
constexpr std::uint64_t FRAME_TARGET_BYTES = std::uint64_t{32} << 20;
constexpr std::uint64_t FRAME_TARGET_FILES = 256;
constexpr std::uint64_t FRAME_MIN_BYTES = std::uint64_t{1} << 20;

// A frame's thread decodes and then writes: its cost is the sum. In nanoseconds, as the
// stream order's model has them (packer/stream_order.cpp): decoding at level 19 and
// writing a MiB, and writing one file.
constexpr std::uint64_t NS_PER_MIB = 1'600'000 + 480'000;
constexpr std::uint64_t NS_PER_FILE = 280'000;

using Wide = unsigned __int128;  // exact products, the same on every compiler

Wide bytes_cost(std::uint64_t bytes)
{
    return static_cast<Wide>(bytes) * NS_PER_MIB;  // in units of 2^-20 ns
}

constexpr Wide FILE_COST = static_cast<Wide>(NS_PER_FILE) << 20;

}  // namespace

std::vector<EntryPlace> entry_places(const std::vector<AppFile> &files)
{
    std::vector<EntryPlace> places;
    std::uint64_t at = 0;
    for (const auto &f : files) {
        std::uint64_t content = at + 2 * (f.name.size() + 1) + ONEFILE_ENTRY_SIZE_BYTES;
        places.push_back({at, content});
        at = content + f.size;
    }
    return places;
}

std::uint32_t frame_count_for(std::uint64_t stream_bytes, std::uint64_t files)
{
    std::uint64_t count = std::max(stream_bytes / FRAME_TARGET_BYTES, files / FRAME_TARGET_FILES);
    count = std::min(count, stream_bytes / FRAME_MIN_BYTES);
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(count, 1, ONEFILE_MAX_FRAMES));
}

// Walks the files with the cost so far; each cut goes where the cost reaches its share of
// the whole: before an entry when the share falls on its writing, inside its content when
// on its bytes.
std::vector<FrameCut> frame_cuts(const std::vector<AppFile> &files)
{
    return frame_cuts(files, frame_count_for(entry_stream_size(files), files.size()));
}

std::vector<FrameCut> frame_cuts(const std::vector<AppFile> &files, std::uint32_t count)
{
    std::vector<EntryPlace> places = entry_places(files);
    std::vector<FrameCut> cuts{{0}};
    if (count == 1 || files.empty())
        return cuts;

    Wide total = 0;
    for (const auto &f : files)
        total += FILE_COST + bytes_cost(f.size);
    Wide before = 0;  // the cost of every file before the one at hand
    std::size_t index = 0;
    for (std::uint32_t k = 1; k < count; k++) {
        Wide target = total * k / count;
        while (index < files.size() && before + FILE_COST + bytes_cost(files[index].size) <= target) {
            before += FILE_COST + bytes_cost(files[index].size);
            index++;
        }
        if (index == files.size())
            break;
        FrameCut cut{places[index].entry_offset};
        Wide into = target - before;
        if (into >= FILE_COST) {
            cut.file = index;
            cut.content_offset = static_cast<std::uint64_t>((into - FILE_COST) / NS_PER_MIB);
            cut.stream_offset = places[index].content_offset + cut.content_offset;
        }
        // Two shares that fall on one place make one cut; the first frame begins with the
        // main module's entry, and none begins inside a name or a size.
        if (cut.stream_offset > cuts.back().stream_offset && cut.stream_offset > places[0].content_offset)
            cuts.push_back(cut);
    }
    return cuts;
}
