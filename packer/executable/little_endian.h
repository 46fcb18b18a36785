// Little-endian fields in byte strings, as PE files, resources and icons hold them.
#pragma once

#include <cstdint>
#include <string>

inline std::uint16_t get16(const std::string &b, std::uint64_t at)
{
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

inline std::uint32_t get32(const std::string &b, std::uint64_t at)
{
    return get16(b, at) | static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
}

// Overwrite the field at `at`.
inline void put16(std::string &b, std::uint64_t at, std::uint32_t v)
{
    b[at] = static_cast<char>(v);
    b[at + 1] = static_cast<char>(v >> 8);
}

inline void put32(std::string &b, std::uint64_t at, std::uint32_t v)
{
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

// Add the field at the end.
inline void append16(std::string &b, std::uint32_t v)
{
    b.push_back(static_cast<char>(v));
    b.push_back(static_cast<char>(v >> 8));
}

inline void append32(std::string &b, std::uint32_t v)
{
    append16(b, v & 0xFFFF);
    append16(b, v >> 16);
}
