/*
 * Serialises the build texts into a version resource, a tree of nodes built from the leaves up:
 * each node is made by version_node from children that are already bytes. A node does not pad its
 * own end, so whoever puts another node behind it, or wraps it, pads it to four bytes first. The
 * version is checked and split before anything is built, and its numbers go into the binary part
 * while its text goes into the strings.
 */
#include "packer/executable/version_block.h"
#include "packer/failure.h"
#include "packer/executable/little_endian.h"
#include "packer/text/unicode_text.h"
#include "base/build_text_slots.h"

#include <cstdio>
#include <stdexcept>

namespace {

constexpr std::size_t MAX_NODE_BYTES = 0xFFFF;  // a node's length field has 16 bits

void put_wide(std::string &b, const std::u16string &s)
{
    for (char16_t c : s)
        append16(b, c);
    append16(b, 0);
}
// Counts from the start of this string, which holds in the finished block because every nested
// node starts at a multiple of four within its parent.
void pad4(std::string &b)
{
    while (b.size() % 4)
        b.push_back('\0');
}

// One node of the version block: length, value length, type, key, value, children.
std::string version_node(const std::u16string &key, const std::string &value, unsigned value_length, unsigned type,
                         const std::string &children)
{
    std::string b;
    // The length is known only at the end, so a zero holds its place until then.
    append16(b, 0);
    // Counted in 16-bit units for text and in bytes for binary values, so the caller has to supply
    // it.
    append16(b, value_length);
    append16(b, type);
    put_wide(b, key);
    pad4(b);
    b += value;
    if (!children.empty()) {
        pad4(b);
        b += children;
    }
    // Checked before the length is cut to 16 bits. As a parent contains its children, the
    // outermost node's check covers the whole block.
    if (b.size() > MAX_NODE_BYTES)
        fail("the texts do not fit the version block, whose parts hold at most 65535 bytes");
    put16(b, 0, static_cast<std::uint32_t>(b.size()));
    return b;
}

std::string string_node(const std::u16string &key, const std::string &utf8_value)
{
    std::u16string value = utf8_to_utf16(utf8_value, "text");
    std::string v;
    put_wide(v, value);
    std::string node = version_node(key, v, static_cast<unsigned>(value.size() + 1), 1, "");
    pad4(node);
    return node;
}

void parse_version(const std::string &text, unsigned (&parts)[3])
{
    // The strict check comes first because sscanf alone would accept signs, spaces and trailing
    // text.
    if (!valid_version(text) || std::sscanf(text.c_str(), "%u.%u.%u", &parts[0], &parts[1], &parts[2]) != 3)
        fail("version must be three numbers of 0 to 65535: " + text);
}

}  // namespace

bool valid_version(const std::string &text)
{
    std::size_t numbers = 0, at = 0;
    // The end itself is still visited, so that "1.2." yields an empty last part and is refused.
    while (at <= text.size()) {
        std::size_t dot = std::min(text.find('.', at), text.size());
        std::string part = text.substr(at, dot - at);
        // Digits and length are tested before std::stoul, which therefore can neither throw nor
        // overflow.
        if (part.empty() || part.size() > 5 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(part) > 65535)
            return false;
        numbers++;
        at = dot + 1;
    }
    return numbers == 3;
}

std::string normalised_version(const std::string &text)
{
    unsigned v[3];
    parse_version(text, v);
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

std::string version_block(const BuildTexts &s)
{
    unsigned v[3];
    parse_version(s.version, v);
    std::string four = s.version + ".0";

    std::string fixed;
    append32(fixed, 0xFEEF04BDul);
    append32(fixed, 0x00010000ul);
    // Two numbers share each 32-bit field: 1.2.3 becomes 0x00010002 and then 0x00030000, the
    // fourth number being zero.
    append32(fixed, (v[0] << 16) | v[1]);  // file version
    append32(fixed, v[2] << 16);
    append32(fixed, (v[0] << 16) | v[1]);  // product version
    append32(fixed, v[2] << 16);
    append32(fixed, 0x3F);  // flags mask
    append32(fixed, 0);     // flags
    append32(fixed, 4);     // VOS__WINDOWS32
    append32(fixed, 1);     // VFT_APP
    append32(fixed, 0);
    append32(fixed, 0);
    append32(fixed, 0);

    std::string strings = string_node(u"CompanyName", s.company) + string_node(u"ProductName", s.product) +
                          string_node(u"FileDescription", s.description) +
                          string_node(u"LegalCopyright", s.copyright.empty() ? s.company : s.copyright) + string_node(u"ProductVersion", four) +
                          string_node(u"FileVersion", four) + string_node(u"OriginalFilename", s.product + ".exe") +
                          string_node(u"InternalName", s.product);
    // The key is the language and the code page in hexadecimal, 04b0 being 1200; it has to agree
    // with the Translation value below.
    std::string table = version_node(u"000004b0", "", 0, 1, strings);
    pad4(table);
    std::string string_info = version_node(u"StringFileInfo", "", 0, 1, table);
    pad4(string_info);
    std::string translation;
    append16(translation, 0);     // neutral locale
    append16(translation, 1200);  // UTF-16
    std::string var = version_node(u"Translation", translation, 4, 0, "");
    pad4(var);
    std::string var_info = version_node(u"VarFileInfo", "", 0, 1, var);
    return version_node(u"VS_VERSION_INFO", fixed, static_cast<unsigned>(fixed.size()), 0, string_info + var_info);
}
