// Little-endian fields in bytes, as PE files, resources, icons and the attached data hold
// them: the packer's one reader and writer of such fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The `width`-byte field at `p`, and a new value for it.
inline std::uint64_t get_le(const void *p, std::size_t width)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;)
        v = v << 8 | b[i];
    return v;
}

inline void put_le(void *p, std::size_t width, std::uint64_t v)
{
    unsigned char *b = static_cast<unsigned char *>(p);
    for (std::size_t i = 0; i < width; i++)
        b[i] = static_cast<unsigned char>(v >> (8 * i));
}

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
