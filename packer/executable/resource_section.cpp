/*
 * Builds the front part of a PE resource section in one string: all tables and data entries at
 * offsets worked out beforehand, then the resources' bytes behind them. A first pass over the
 * sorted tree adds up the sizes and a second fills the tables in, so both must count the same
 * tables in the same order. The streamed resource takes part in the tree as a null pointer; its
 * address is written last, once the head's end is known, and its size field stays zero for whoever
 * streams the data.
 */
#include "packer/executable/resource_section.h"
#include "packer/executable/little_endian.h"

#include <map>

namespace {

constexpr std::size_t DATA_ALIGNMENT = 8;
constexpr std::uint32_t NEUTRAL_LANGUAGE = 0;

// Rounds up to the next multiple of 8: 13 becomes 20 / 8 * 8 = 16, while 16 stays 16.
std::size_t aligned(std::size_t at)
{
    return (at + DATA_ALIGNMENT - 1) / DATA_ALIGNMENT * DATA_ALIGNMENT;
}

// A directory table of `count` integer entries at `at`; the entries follow it.
void put_directory_header(std::string &b, std::size_t at, std::size_t count)
{
    // Only the count of integer entries is written; the count of named entries just before it
    // keeps the zero of the cleared buffer.
    put16(b, at + 14, static_cast<std::uint32_t>(count));
}

void put_directory_entry(std::string &b, std::size_t table, std::size_t index, std::uint32_t id, std::uint32_t target)
{
    std::size_t at = table + RESOURCE_DIRECTORY_HEADER_SIZE + index * RESOURCE_DIRECTORY_ENTRY_SIZE;
    put32(b, at, id);
    put32(b, at + 4, target);
}

}  // namespace

ResourceSectionHead lay_out_resource_section(const std::vector<Resource> &resources, std::uint32_t streamed_type,
                                             std::uint32_t streamed_id, std::uint32_t section_rva)
{
    // Sorted by type, then identifier, as the loader's binary search expects.
    std::map<std::uint32_t, std::map<std::uint32_t, const Resource *>> tree;
    // The tree borrows pointers into `resources`. Of two resources with the same type and
    // identifier the later one wins, and one with the streamed pair gives way to the null pointer.
    for (const Resource &r : resources)
        tree[r.type][r.id] = &r;
    tree[streamed_type][streamed_id] = nullptr;

    std::size_t leaves = 0;
    // With one resource and the streamed one of another type, the root takes 16 + 2 * 8 = 32 bytes
    // and the two type tables 24 each, so the language tables start at 80, the data entries at 128
    // and the data at 160.
    std::size_t size = RESOURCE_DIRECTORY_HEADER_SIZE + tree.size() * RESOURCE_DIRECTORY_ENTRY_SIZE;
    for (const auto &[type, ids] : tree) {
        size += RESOURCE_DIRECTORY_HEADER_SIZE + ids.size() * RESOURCE_DIRECTORY_ENTRY_SIZE;
        leaves += ids.size();
    }
    std::size_t language_tables = size;
    size += leaves * (RESOURCE_DIRECTORY_HEADER_SIZE + RESOURCE_DIRECTORY_ENTRY_SIZE);
    std::size_t data_entries = size;
    size += leaves * RESOURCE_DATA_ENTRY_SIZE;

    ResourceSectionHead head;
    std::string &b = head.bytes;
    b.assign(size, '\0');
    put_directory_header(b, 0, tree.size());
    std::size_t type_table = RESOURCE_DIRECTORY_HEADER_SIZE + tree.size() * RESOURCE_DIRECTORY_ENTRY_SIZE;
    std::size_t leaf = 0, type_index = 0;
    for (const auto &[type, ids] : tree) {
        // Table targets are offsets from the section's start with the high bit set; only the data
        // entries hold image addresses.
        put_directory_entry(b, 0, type_index++, type, static_cast<std::uint32_t>(type_table) | RESOURCE_SUBDIRECTORY);
        put_directory_header(b, type_table, ids.size());
        std::size_t id_index = 0;
        for (const auto &[id, resource] : ids) {
            std::size_t language_table = language_tables + leaf * (RESOURCE_DIRECTORY_HEADER_SIZE + RESOURCE_DIRECTORY_ENTRY_SIZE);
            std::size_t data_entry = data_entries + leaf * RESOURCE_DATA_ENTRY_SIZE;
            put_directory_entry(b, type_table, id_index++, id, static_cast<std::uint32_t>(language_table) | RESOURCE_SUBDIRECTORY);
            put_directory_header(b, language_table, 1);
            put_directory_entry(b, language_table, 0, NEUTRAL_LANGUAGE, static_cast<std::uint32_t>(data_entry));
            if (resource) {
                // The string may move when it grows, which is why tables are addressed by offset
                // and never by pointer.
                b.resize(aligned(b.size()), '\0');
                put32(b, data_entry, section_rva + static_cast<std::uint32_t>(b.size()));
                put32(b, data_entry + 4, static_cast<std::uint32_t>(resource->data.size()));
                b += resource->data;
            } else {
                head.streamed_size_field = data_entry + 4;
            }
            leaf++;
        }
        type_table += RESOURCE_DIRECTORY_HEADER_SIZE + ids.size() * RESOURCE_DIRECTORY_ENTRY_SIZE;
    }
    b.resize(aligned(b.size()), '\0');
    put32(b, head.streamed_size_field - 4, section_rva + static_cast<std::uint32_t>(b.size()));
    return head;
}
