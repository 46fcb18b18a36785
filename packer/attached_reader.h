// Reads the attached data back out of a built executable, for --list and --verify:
// finds RT_RCDATA 27, checks the header, decodes the frame as the launcher's decoder
// would, walks the entry stream, and checks the trailer.
#pragma once

#include "packer/executable/pe_file.h"

#include <cstdint>
#include <functional>
#include <string>

struct AttachedSummary {
    std::uint64_t files = 0;
    std::uint64_t content_bytes = 0;       // sum of the entries' sizes
    std::uint64_t entry_stream_bytes = 0;  // the frame's decompressed size
    std::uint64_t resource_bytes = 0;      // S, the whole resource
    int window_log = 0;                    // the largest of the frames' windows
    std::uint32_t frames = 0;
};

// Calls `on_entry` for every file entry in order. Throws std::runtime_error naming the
// first thing that is wrong.
AttachedSummary read_attached(const PeFile &pe,
                              const std::function<void(const std::u16string &name, std::uint64_t size)> &on_entry);
