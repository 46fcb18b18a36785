// Little-endian fields of PE files, resources, icons and the attached data in the
// packer's byte strings, through the one reader and writer (base/little_endian.h).
#pragma once

#include "base/little_endian.h"

#include <cstddef>
#include <cstdint>
#include <string>

inline std::uint16_t get16(const std::string &b, std::uint64_t at)
{
    return static_cast<std::uint16_t>(get_le(b.data() + at, 2));
}

inline std::uint32_t get32(const std::string &b, std::uint64_t at)
{
    return static_cast<std::uint32_t>(get_le(b.data() + at, 4));
}

inline std::uint64_t get64(const std::string &b, std::uint64_t at)
{
    return get_le(b.data() + at, 8);
}

// Overwrite the field at `at`.
inline void put16(std::string &b, std::uint64_t at, std::uint32_t v)
{
    put_le(b.data() + at, 2, v);
}

inline void put32(std::string &b, std::uint64_t at, std::uint32_t v)
{
    put_le(b.data() + at, 4, v);
}

// Add the field at the end.
inline void append_le(std::string &b, std::size_t width, std::uint64_t v)
{
    b.resize(b.size() + width);
    put_le(b.data() + b.size() - width, width, v);
}

inline void append16(std::string &b, std::uint32_t v)
{
    append_le(b, 2, v);
}

inline void append32(std::string &b, std::uint32_t v)
{
    append_le(b, 4, v);
}

inline void append64(std::string &b, std::uint64_t v)
{
    append_le(b, 8, v);
}
