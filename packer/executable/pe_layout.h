// Offsets of the PE headers' fields that the packer reads and writes, in one place.
#pragma once

#include <cstddef>

namespace pe_layout {

constexpr std::size_t DOS_HEADER_SIZE = 64;
constexpr std::size_t DOS_NEW_HEADER_OFFSET = 0x3C;
// In the COFF file header, which follows "PE\0\0".
constexpr std::size_t COFF_HEADER_SIZE = 20;
constexpr std::size_t COFF_SECTION_COUNT = 2;
// In the optional header, which follows the COFF file header.
constexpr std::size_t OPTIONAL_SIZE_OF_INITIALIZED_DATA = 8;
constexpr std::size_t OPTIONAL_SECTION_ALIGNMENT = 32;
constexpr std::size_t OPTIONAL_FILE_ALIGNMENT = 36;
constexpr std::size_t OPTIONAL_SIZE_OF_IMAGE = 56;
constexpr std::size_t OPTIONAL_SIZE_OF_HEADERS = 60;
constexpr std::size_t OPTIONAL_CHECKSUM = 64;
constexpr std::size_t OPTIONAL_SUBSYSTEM = 68;
constexpr std::size_t OPTIONAL_DLL_CHARACTERISTICS = 70;
constexpr std::size_t OPTIONAL_DIRECTORY_COUNT = 108;
constexpr std::size_t OPTIONAL_DIRECTORIES = 112;
// In a section header.
constexpr std::size_t SECTION_HEADER_SIZE = 40;
constexpr std::size_t SECTION_VIRTUAL_SIZE = 8, SECTION_RVA = 12, SECTION_RAW_SIZE = 16, SECTION_RAW_OFFSET = 20,
                      SECTION_CHARACTERISTICS = 36;

}  // namespace pe_layout
