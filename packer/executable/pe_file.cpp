/*
 * Parses a PE32+ image's headers once, then answers questions about its tables from the file's
 * bytes. Both constructors end in parse, which fills the public fields; the later lookups depend
 * on the sections and directories it leaves there. The tables refer to each other by RVA, so a
 * lookup goes through rva_to_offset before read, which takes the bytes from the stream or from
 * shared content and fails when a range leaves the file. An absent table gives an empty result, a
 * malformed resource directory an exception. The checksum is summed over the same reads and stored
 * through a second stream.
 */
#include "packer/executable/pe_file.h"

#include "packer/executable/little_endian.h"
#include "packer/failure.h"
#include "packer/executable/pe_layout.h"
#include "packer/executable/resource_section.h"
#include "packer/host/host_system.h"

#include <stdexcept>

namespace fs = std::filesystem;

namespace {

using namespace pe_layout;
// 1 MiB, the most that compute_checksum asks of one read.
constexpr std::size_t CHECKSUM_CHUNK = 1 << 20;
constexpr std::size_t MAX_NAME_BYTES = 512;      // of an exported function or an imported DLL
constexpr std::uint32_t MAX_IMPORTED_DLLS = 4096;  // bounds a table that never ends

}  // namespace

PeFile::PeFile(const fs::path &path) : path_(path)
{
    in_.open(system_path(path), std::ios::binary);
    if (!in_)
        fail_file("cannot open");
    std::error_code ec;
    // Has to be set before parse, because read checks each range against it. The error_code
    // overload reports failure through `ec`, so the error leaves through fail_file with the path
    // in front.
    file_size = fs::file_size(system_path(path), ec);
    if (ec)
        fail_file("cannot read");
    parse();
}

// `content` must not be null. Members are initialised in the order of their declaration, and
// file_size is declared before content_, so the size is taken before the move empties the pointer.
PeFile::PeFile(const fs::path &path, std::shared_ptr<const std::string> content)
    : file_size(content->size()), path_(path), content_(std::move(content))
{
    parse();
}

// Each step checks the size or signature that the next one relies on, so the order matters. A
// failure throws out of the constructor, and no half-filled object remains.
void PeFile::parse()
{
    if (file_size < DOS_HEADER_SIZE)
        fail_file("not a PE file (too short)");
    std::string dos = read(0, DOS_HEADER_SIZE);
    if (dos.compare(0, 2, "MZ") != 0)
        fail_file("not a PE file (no MZ header)");
    std::uint32_t pe_offset = get32(dos, DOS_NEW_HEADER_OFFSET);
    std::string coff = read(pe_offset, 4 + COFF_HEADER_SIZE);
    // The explicit length 4 keeps the two NUL bytes, which a plain literal would lose at the first
    // of them.
    if (coff.compare(0, 4, std::string("PE\0\0", 4)) != 0)
        fail_file("not a PE file (no PE signature)");
    // `coff` begins with the 4-byte signature, so offsets here are 4 higher than within the COFF
    // header: the section count, at 2 there, is at 6 here.
    machine = get16(coff, 4);
    std::uint16_t section_count = get16(coff, 6);
    symbol_table_offset = get32(coff, 12);
    std::uint16_t optional_size = get16(coff, 20);
    characteristics = get16(coff, 22);

    // With the signature at 0x80, the optional header starts at 0x80 + 4 + 20 = 0x98; an optional
    // header of 240 bytes then puts the section table at 0x188.
    std::uint64_t optional_offset = pe_offset + 4 + COFF_HEADER_SIZE;
    // The fixed fields read below all end at or before this offset, so one check covers them; the
    // directories after it need the check of their own count.
    if (optional_size < OPTIONAL_DIRECTORIES)
        fail_file("optional header too short");
    std::string optional = read(optional_offset, optional_size);
    if (get16(optional, 0) != PE_OPTIONAL_MAGIC_PE32_PLUS)
        fail_file("not a 64-bit (PE32+) image");
    this->optional_offset = optional_offset;
    section_table_offset = optional_offset + optional_size;
    section_alignment = get32(optional, OPTIONAL_SECTION_ALIGNMENT);
    file_alignment = get32(optional, OPTIONAL_FILE_ALIGNMENT);
    size_of_headers = get32(optional, OPTIONAL_SIZE_OF_HEADERS);
    checksum = get32(optional, OPTIONAL_CHECKSUM);
    checksum_offset = optional_offset + OPTIONAL_CHECKSUM;
    subsystem = get16(optional, OPTIONAL_SUBSYSTEM);
    subsystem_offset = optional_offset + OPTIONAL_SUBSYSTEM;
    dll_characteristics = get16(optional, OPTIONAL_DLL_CHARACTERISTICS);
    std::uint32_t directory_count = get32(optional, OPTIONAL_DIRECTORY_COUNT);
    // Computed in 64 bits, so a huge count cannot wrap to a small size. The usual 16 directories
    // need 112 + 8 * 16 = 240 bytes.
    if (OPTIONAL_DIRECTORIES + 8ull * directory_count > optional_size)
        fail_file("data directories beyond the optional header");
    for (std::uint32_t i = 0; i < directory_count; i++)
        directories.push_back({get32(optional, OPTIONAL_DIRECTORIES + 8 * i), get32(optional, OPTIONAL_DIRECTORIES + 8 * i + 4)});
    // An image may declare fewer than 16 directories. Padding with empty ones lets the lookups
    // index by the PE_DIRECTORY_ constants without a bounds check, and a size of 0 reads as
    // absent.
    directories.resize(std::max<std::size_t>(directories.size(), 16), PeDirectory{0, 0});

    std::string table = read(section_table_offset, SECTION_HEADER_SIZE * section_count);
    for (std::size_t i = 0; i < section_count; i++) {
        std::size_t at = i * SECTION_HEADER_SIZE;
        std::string name = table.substr(at, 8);
        // Names shorter than 8 bytes are padded with NULs. One of exactly 8 has no NUL: find then
        // gives npos and the whole name stays.
        name = name.substr(0, name.find('\0'));
        sections.push_back({name, get32(table, at + 12), get32(table, at + 8), get32(table, at + 20), get32(table, at + 16)});
    }
}

void PeFile::fail_file(const std::string &what) const
{
    ::fail(utf8_of(path_) + ": " + what);
}

// Returns exactly `size` bytes or throws, so callers can index the result without checking its
// length.
std::string PeFile::read(std::uint64_t offset, std::size_t size) const
{
    // The offset is compared first so that the subtraction cannot wrap, and nothing is added that
    // could overflow. In a file of 100 bytes, 20 bytes at 90 fail because only 10 remain.
    if (offset > file_size || size > file_size - offset)
        fail_file("truncated (a structure reaches past the end of the file)");
    if (content_)
        return content_->substr(static_cast<std::size_t>(offset), size);
    std::string bytes(size, '\0');
    // An earlier short read leaves the stream in a failed state, in which seekg would not move;
    // clearing it keeps one failure from spoiling later reads.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(bytes.data(), static_cast<std::streamsize>(size));
    if (static_cast<std::size_t>(in_.gcount()) != size)
        fail_file("cannot read");
    return bytes;
}

// Bounded by the raw size, as memory beyond it has no bytes in the file. For a section at RVA
// 0x1000 with 0x200 raw bytes at 0x400, 16 bytes at RVA 0x1010 are at offset 0x410, while 16 bytes
// at 0x11F8 give false. `offset` is left unset on false.
bool PeFile::rva_to_offset(std::uint32_t rva, std::uint32_t size, std::uint64_t &offset) const
{
    for (const auto &s : sections) {
        std::uint64_t start = s.virtual_address, raw_end = start + s.raw_size;
        // Widened to 64 bits, so an RVA near 4 GiB plus its size cannot wrap back into a section.
        if (rva >= start && std::uint64_t{rva} + size <= raw_end) {
            offset = s.raw_offset + (rva - start);
            return true;
        }
    }
    return false;
}

// `at` and the result are offsets from the directory's start, not RVAs or file offsets; `base` is
// the file offset of that start. Nothing is returned when no entry matches, but a match of the
// wrong kind throws.
std::optional<std::uint32_t> PeFile::resource_entry(std::uint64_t base, std::uint32_t at,
                                                    std::optional<std::uint32_t> id, bool subdirectory) const
{
    // The directory's size may cover the resource data too, hundreds of megabytes of it:
    // only the table is read, and only within the directory.
    std::uint32_t directory_size = directories[PE_DIRECTORY_RESOURCE].size;
    auto read_directory = [&](std::uint64_t offset, std::uint64_t size) {
        if (offset + size > directory_size)
            fail_file("resource directory out of bounds");
        return read(base + offset, static_cast<std::size_t>(size));
    };
    std::string header = read_directory(at, RESOURCE_DIRECTORY_HEADER_SIZE);
    std::uint32_t named = get16(header, 12), numbered = get16(header, 14);
    // Named entries come first; identifiers are looked up among the numbered ones.
    std::uint32_t first = id ? named : 0, count = id ? numbered : named + numbered;
    // Skips the named entries when looking for an identifier: with two of them in the table at 0,
    // the numbered ones start at 16 + 8 * 2 = 32.
    std::uint64_t entries_at = std::uint64_t{at} + RESOURCE_DIRECTORY_HEADER_SIZE + RESOURCE_DIRECTORY_ENTRY_SIZE * first;
    std::string entries = read_directory(entries_at, RESOURCE_DIRECTORY_ENTRY_SIZE * count);
    for (std::uint32_t i = 0; i < count; i++) {
        if (id && get32(entries, RESOURCE_DIRECTORY_ENTRY_SIZE * i) != *id)
            continue;
        std::uint32_t target = get32(entries, RESOURCE_DIRECTORY_ENTRY_SIZE * i + 4);
        if (((target & RESOURCE_SUBDIRECTORY) != 0) != subdirectory)
            fail_file("resource directory malformed");
        // The top bit only marks a subdirectory; the rest is the offset.
        return target & ~RESOURCE_SUBDIRECTORY;
    }
    return std::nullopt;
}

// Descends the three levels of a resource directory: type, identifier, language. A missing type or
// identifier passes nullopt down the chain, which ends the search without an error.
std::optional<PeResource> PeFile::find_resource(std::uint32_t type, std::uint32_t id) const
{
    const PeDirectory &dir = directories[PE_DIRECTORY_RESOURCE];
    if (dir.size == 0)
        return std::nullopt;
    std::uint64_t base;
    if (!rva_to_offset(dir.address, dir.size, base))
        fail_file("resource directory outside every section");
    std::optional<std::uint32_t> ids = resource_entry(base, 0, type, true);
    std::optional<std::uint32_t> languages = ids ? resource_entry(base, *ids, id, true) : std::nullopt;
    std::optional<std::uint32_t> data = languages ? resource_entry(base, *languages, std::nullopt, false) : std::nullopt;
    if (!data)
        return std::nullopt;
    if (std::uint64_t{*data} + RESOURCE_DATA_ENTRY_SIZE > dir.size)
        fail_file("resource directory out of bounds");
    std::string entry = read(base + *data, RESOURCE_DATA_ENTRY_SIZE);
    // Unlike the offsets in the tables above, the data entry holds an RVA, so it has to be mapped
    // through the sections again.
    std::uint32_t rva = get32(entry, 0), size = get32(entry, 4);
    std::uint64_t offset;
    if (!rva_to_offset(rva, size, offset))
        fail_file("resource data outside every section");
    return PeResource{offset, size};
}

// Gives names in the table's order. Functions exported by ordinal alone have no entry there and so
// are not listed, and a name whose RVA lies in no section's raw data is skipped.
std::vector<std::string> PeFile::export_names() const
{
    const PeDirectory &dir = directories[PE_DIRECTORY_EXPORT];
    std::vector<std::string> names;
    constexpr std::uint32_t EXPORT_DIRECTORY_SIZE = 40;
    std::uint64_t at;
    if (dir.size == 0 || !rva_to_offset(dir.address, EXPORT_DIRECTORY_SIZE, at))
        return names;
    std::string header = read(at, EXPORT_DIRECTORY_SIZE);
    std::uint32_t count = get32(header, 24), names_rva = get32(header, 32);
    std::uint64_t table;
    if (count == 0 || !rva_to_offset(names_rva, 4 * count, table))
        return names;
    std::string rvas = read(table, 4ull * count);
    for (std::uint32_t i = 0; i < count; i++)
        if (std::optional<std::string> name = name_at(get32(rvas, 4 * i)))
            names.push_back(*name);
    return names;
}

std::optional<std::string> PeFile::name_at(std::uint32_t rva) const
{
    std::uint64_t at;
    // The name's length is not known yet, so only its first byte is required to lie in a section.
    if (!rva_to_offset(rva, 1, at))
        return std::nullopt;
    // Clipped at the end of the file, where read would otherwise throw for a short name near it. A
    // name without a NUL in 512 bytes comes back cut to that length.
    std::string name = read(at, static_cast<std::size_t>(std::min<std::uint64_t>(MAX_NAME_BYTES, file_size - at)));
    return name.substr(0, name.find('\0'));
}

std::vector<std::string> PeFile::imported_dlls(bool delay_loaded) const
{
    // Either table is an array of descriptors that ends with an all-zero one; each names
    // its DLL by an RVA at a fixed place.
    struct ImportTable {
        int directory;
        std::uint32_t descriptor_size, name_field;
    };
    constexpr ImportTable LOADED{PE_DIRECTORY_IMPORT, 20, 12}, DELAYED{PE_DIRECTORY_DELAY_IMPORT, 32, 4};
    const ImportTable &table = delay_loaded ? DELAYED : LOADED;
    std::vector<std::string> names;
    const PeDirectory &dir = directories[table.directory];
    std::uint64_t at;
    // The directory's size only tells whether the table exists; the walk ends at a zero name
    // field, at a descriptor outside the raw data, or at the limit.
    for (std::uint32_t i = 0; dir.size != 0 && i < MAX_IMPORTED_DLLS; i++) {
        std::uint32_t descriptor = dir.address + i * table.descriptor_size;
        if (!rva_to_offset(descriptor, table.descriptor_size, at))
            break;
        std::uint32_t name_rva = get32(read(at + table.name_field, 4), 0);
        if (name_rva == 0)
            break;
        if (std::optional<std::string> name = name_at(name_rva))
            names.push_back(*name);
    }
    return names;
}

// Pieces may have any length: bytes short of a 4-byte word wait in pending_ for the next call.
// Given 6 bytes and then 2, the first call sums one word and keeps two bytes, and the second
// completes the next word.
void PeChecksum::add(const void *data, std::size_t size)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    auto word = [](const unsigned char *b) { return static_cast<std::uint32_t>(get_le(b, 4)); };
    while (pending_count_ > 0 && size > 0) {
        pending_[pending_count_++] = *p++;
        size--;
        if (pending_count_ == 4) {
            sum_ += word(pending_);
            pending_count_ = 0;
        }
    }
    for (; size >= 4; p += 4, size -= 4)
        sum_ += word(p);
    // At most 3 bytes are left, and pending_ is empty if there are any, so the buffer cannot
    // overflow.
    while (size-- > 0)
        pending_[pending_count_++] = *p++;
}

// Pads the waiting bytes with zeros and changes no member.
std::uint32_t PeChecksum::finish(std::uint64_t file_size) const
{
    unsigned char last[4] = {};
    for (std::size_t i = 0; i < pending_count_; i++)
        last[i] = pending_[i];
    std::uint64_t sum = sum_ + get_le(last, 4);
    // Folding may carry again, hence the loop: 0x1FFFF becomes 0xFFFF + 1 = 0x10000, then 1. The
    // length is added only afterwards and is not folded.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint32_t>(sum + file_size);
}

std::uint32_t PeFile::compute_checksum() const
{
    PeChecksum sum;
    for (std::uint64_t offset = 0; offset < file_size; offset += CHECKSUM_CHUNK) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(CHECKSUM_CHUNK, file_size - offset));
        std::string chunk = read(offset, n);
        // Tested byte by byte because the field may straddle two chunks: at 0xFFFFE, two of its
        // bytes end the first chunk and two begin the second.
        for (std::uint64_t at = checksum_offset; at < checksum_offset + 4; at++)
            if (at >= offset && at < offset + n)
                chunk[at - offset] = '\0';
        sum.add(chunk.data(), chunk.size());
    }
    return sum.finish(file_size);
}

// The stored checksum counts as zeros in the sum, so running this again on an unchanged file
// writes the same value.
void write_pe_checksum(const fs::path &path)
{
    std::uint32_t sum;
    std::uint64_t at;
    {
        // The inner block destroys the reader, closing its stream, before the file is opened for
        // writing.
        PeFile pe(path);
        sum = pe.compute_checksum();
        at = pe.checksum_offset;
    }
    char bytes[4];
    put_le(bytes, sizeof bytes, sum);
    // Opening with both `in` and `out` keeps the existing content; `out` alone would truncate the
    // file.
    std::fstream file(system_path(path), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(at));
    file.write(bytes, sizeof bytes);
    file.close();
    // One check is enough: a failed open, seek or write leaves the stream failed, and close adds a
    // failure to flush.
    if (!file)
        fail("cannot write the checksum into " + utf8_of(path));
}
