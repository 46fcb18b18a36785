// The resource section of a packed executable: the three-level directory (type,
// identifier, language; integer identifiers, neutral language only), the data entries
// and the resources' bytes, with one resource, the attached data, left for last so that
// it can be streamed straight into place after everything else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The layout of a resource directory, as the PE format fixes it.
constexpr std::size_t RESOURCE_DIRECTORY_HEADER_SIZE = 16;
constexpr std::size_t RESOURCE_DIRECTORY_ENTRY_SIZE = 8;
constexpr std::size_t RESOURCE_DATA_ENTRY_SIZE = 16;
constexpr std::uint32_t RESOURCE_SUBDIRECTORY = 0x80000000u;  // an entry's target is a table

struct Resource {
    std::uint32_t type, id;
    std::string data;
};

struct ResourceSectionHead {
    std::string bytes;                  // everything before the streamed resource
    std::size_t streamed_size_field;    // where in `bytes` its data entry's size goes
};

// Lays out `resources` and one more resource of `streamed_type`/`streamed_id` whose data
// follows the head directly (the head's length is a multiple of 8). `section_rva` is the
// section's address in the image, which the data entries refer to.
ResourceSectionHead lay_out_resource_section(const std::vector<Resource> &resources, std::uint32_t streamed_type,
                                             std::uint32_t streamed_id, std::uint32_t section_rva);
