// Reading and patching Windows x64 PE files on the host: the headers, the section table,
// the resource directory, the export names and the optional header's checksum.
// Everything is read with positioned reads, so a file of hundreds of megabytes is never
// held in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

constexpr std::uint16_t PE_MACHINE_AMD64 = 0x8664;
constexpr std::uint16_t PE_FILE_EXECUTABLE_IMAGE = 0x0002;
constexpr std::uint16_t PE_FILE_LARGE_ADDRESS_AWARE = 0x0020;
constexpr std::uint16_t PE_FILE_DLL = 0x2000;
constexpr std::uint16_t PE_OPTIONAL_MAGIC_PE32_PLUS = 0x20B;
constexpr std::uint16_t PE_SUBSYSTEM_WINDOWS_GUI = 2;
constexpr std::uint16_t PE_SUBSYSTEM_WINDOWS_CONSOLE = 3;
constexpr int PE_DIRECTORY_EXPORT = 0;
constexpr int PE_DIRECTORY_IMPORT = 1;
constexpr int PE_DIRECTORY_RESOURCE = 2;
constexpr int PE_DIRECTORY_SECURITY = 4;
constexpr int PE_DIRECTORY_BASERELOC = 5;
constexpr int PE_DIRECTORY_DELAY_IMPORT = 13;
constexpr std::uint32_t PE_RT_RCDATA = 10;

struct PeSection {
    std::string name;
    std::uint32_t virtual_address, virtual_size, raw_offset, raw_size;
};

struct PeDirectory {
    std::uint32_t address, size;  // an RVA, except for the security directory (a file offset)
};

struct PeResource {
    std::uint64_t offset;  // in the file
    std::uint32_t size;
};

class PeFile {
public:
    // Throws std::runtime_error("<path>: <what is wrong>") when the file is no PE32+ image.
    explicit PeFile(const std::filesystem::path &path);
    // The same from the file's content, read already; `path` names it in messages.
    PeFile(const std::filesystem::path &path, std::shared_ptr<const std::string> content);
    PeFile(const PeFile &) = delete;
    PeFile &operator=(const PeFile &) = delete;

    std::uint16_t machine = 0;
    std::uint16_t characteristics = 0;
    std::uint16_t subsystem = 0;
    std::uint64_t subsystem_offset = 0;  // file offset of the optional header's subsystem
    std::uint16_t dll_characteristics = 0;
    std::uint32_t checksum = 0;
    std::uint64_t checksum_offset = 0;  // file offset of the optional header's checksum
    std::uint64_t optional_offset = 0;  // file offset of the optional header
    std::uint64_t section_table_offset = 0;
    std::uint32_t section_alignment = 0, file_alignment = 0, size_of_headers = 0;
    std::uint32_t symbol_table_offset = 0;  // COFF symbols; 0 when stripped
    std::uint64_t file_size = 0;
    std::vector<PeSection> sections;
    std::vector<PeDirectory> directories;

    std::string read(std::uint64_t offset, std::size_t size) const;
    // The file offset of `size` bytes at `rva`, when one section's raw data holds them all.
    bool rva_to_offset(std::uint32_t rva, std::uint32_t size, std::uint64_t &offset) const;
    // The resource of this type and integer identifier, in its first language. Reads three
    // tables of the resource directory at most, each once, however they are linked.
    std::optional<PeResource> find_resource(std::uint32_t type, std::uint32_t id) const;
    std::vector<std::string> export_names() const;
    // The DLLs it imports, loaded with it or delay-loaded (on the first call into them),
    // as the import table names them.
    std::vector<std::string> imported_dlls(bool delay_loaded) const;
    // The checksum that belongs in the optional header for the file as it is now.
    std::uint32_t compute_checksum() const;

    const std::filesystem::path &path() const { return path_; }

private:
    [[noreturn]] void fail_file(const std::string &what) const;
    // The NUL-terminated name at `rva`; nothing when it lies outside every section.
    std::optional<std::string> name_at(std::uint32_t rva) const;
    // The target of the entry `id` (or of the first entry) of the resource directory's table
    // at `at`, which must be a subdirectory or a data entry as `subdirectory` says.
    std::optional<std::uint32_t> resource_entry(std::uint64_t base, std::uint32_t at, std::optional<std::uint32_t> id,
                                                bool subdirectory) const;
    // Reads the headers and the section table.
    void parse();
    std::filesystem::path path_;
    mutable std::ifstream in_;
    std::shared_ptr<const std::string> content_;  // or null: read from in_
};

// The optional header's checksum, summed as the bytes arrive: the file's 16-bit
// little-endian words added with end-around carry, then the file's length. The first
// bytes given must start at an even file offset; the checksum field itself must be
// given as zeros.
class PeChecksum {
public:
    void add(const void *data, std::size_t size);
    std::uint32_t finish(std::uint64_t file_size) const;

private:
    // 2^16 is 1 modulo 0xFFFF, so 32-bit words sum to the same result as 16-bit ones.
    std::uint64_t sum_ = 0;
    unsigned char pending_[4] = {};
    std::size_t pending_count_ = 0;
};

// Writes the right checksum into the file's optional header.
void write_pe_checksum(const std::filesystem::path &path);
