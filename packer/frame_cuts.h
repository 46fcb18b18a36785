// Where the entry stream is cut into independent frames, which the launcher decodes and
// writes on as many threads as the machine gives it. Each frame's thread decodes its bytes
// and writes its files, so the cuts balance the two costs together, and they fall
// anywhere in a file's content (never inside a name or a size): a large file spreads over
// frames like any other bytes.
#pragma once

#include "packer/app_tree.h"

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr std::size_t NO_FILE = SIZE_MAX;

struct FrameCut {
    std::uint64_t stream_offset;   // the frame's first byte in the entry stream
    std::size_t file = NO_FILE;    // the file whose content the frame begins inside
    std::uint64_t content_offset = 0;  // and how many of its bytes earlier frames hold
};

// Where each file's entry begins in the entry stream, then where its content begins.
struct EntryPlace {
    std::uint64_t entry_offset;
    std::uint64_t content_offset;
};

std::vector<EntryPlace> entry_places(const std::vector<AppFile> &files);

// How many frames an entry stream of `stream_bytes` in `files` files is cut into: one for a
// small application, for which one thread is quick enough and every cut costs size.
std::uint32_t frame_count_for(std::uint64_t stream_bytes, std::uint64_t files);

// The frames' beginnings in stream order, the first at offset 0. A pure function of the
// names and sizes: the same input gives the same cuts on every host.
std::vector<FrameCut> frame_cuts(const std::vector<AppFile> &files);
// The same with `count` frames at most (fewer where cuts would fall on one place).
std::vector<FrameCut> frame_cuts(const std::vector<AppFile> &files, std::uint32_t count);
