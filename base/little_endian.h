// Little-endian fields in bytes, as the attached data, the tree marker and PE files hold
// them: the one reader and writer of such fields, for the launcher and the packer alike.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The `width`-byte field at `p`.
inline uint64_t get_le(const void *p, size_t width)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;)
        v = v << 8 | b[i];
    return v;
}

// Writes `v` as the `width`-byte field at `p`.
inline void put_le(void *p, size_t width, uint64_t v)
{
    unsigned char *b = static_cast<unsigned char *>(p);
    for (size_t i = 0; i < width; i++)
        b[i] = static_cast<unsigned char>(v >> (8 * i));
}
