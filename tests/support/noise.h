// Deterministic bytes that zstd stores as raw blocks, so that damage in them only the
// content checksum can see: the crafting tool's --noise, and what the tests expect of it.
#pragma once

#include <stddef.h>

#include <string>

inline std::string noise(size_t size)
{
    std::string bytes(size, '\0');
    unsigned long long x = 0x9E3779B97F4A7C15ull;
    for (char &b : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<char>(x >> 24);
    }
    return bytes;
}
