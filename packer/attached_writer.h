// Writes the attached data: "QJV", the zstd frames over the entry stream (one for a small
// application; several with their table behind them for a larger one), the trailer.
#pragma once

#include "packer/app_tree.h"

#include <cstdint>
#include <functional>
#include <vector>

struct CompressionOptions {
    int level = 19;
    int jobs = 0;  // 0: every core
    std::uint32_t frames = 0;  // 0: as many as the entry stream's size asks for
    bool progress = false;
    // The most the whole attached data may hold; beyond it packing stops with an error.
    std::uint64_t max_bytes = UINT64_MAX;
};

struct AttachedStats {
    std::uint64_t entry_stream_bytes = 0;
    std::uint64_t resource_bytes = 0;
};

std::uint64_t entry_stream_size(const std::vector<AppFile> &files);
// The smallest power of two that covers the entry stream, within what zstd and the
// launcher's decoder accept.
int window_log_for(std::uint64_t entry_stream_bytes);

using ByteSink = std::function<void(const char *data, std::size_t size)>;
// Hands the attached data to `out` in pieces, in order, as it is compressed.
AttachedStats write_attached_data(const std::vector<AppFile> &files, const ByteSink &out,
                                  const CompressionOptions &options);
