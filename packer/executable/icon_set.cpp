/*
 * Turns one icon file into seven square images and the icon directory that names them. The first
 * bytes decide whether the input is read as an .ico or as a PNG, and both ways end in the same
 * array of RGBA images with 16 bits per channel, ordered as ICON_SIZES. That order is a contract:
 * position k becomes icon resource k + 1 in the directory. The 256 px image is stored as PNG, the
 * smaller ones as bitmaps with a mask. Input that doesn't fit stops the work through fail().
 */
#include "packer/executable/icon_set.h"
#include "packer/failure.h"
#include "packer/host/host_system.h"
#include "packer/executable/little_endian.h"
#include "packer/executable/png_image.h"

#include <iterator>
#include <map>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t BITMAP_HEADER_SIZE = 40;
constexpr std::uint16_t ICON_TYPE = 1;
constexpr std::size_t ICON_DIRECTORY_SIZE = 6;
constexpr std::size_t ICO_ENTRY_SIZE = 16;
constexpr std::uint16_t BITS_PER_PIXEL = 32;
constexpr int LARGEST = 256;

// Rounds to the nearest 8-bit value, since 32767 is half the divisor. It undoes the multiplication
// by 257 in ico_image exactly: 128 * 257 = 32896 comes back as 128. Values up to 128 become 0 and
// 129 becomes 1.
std::uint8_t to8(std::uint16_t v)
{
    return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
}

// Rows of one bit per pixel fill whole 32-bit words: 24 px need 4 bytes, 48 px need 8.
std::size_t mask_row_bytes(int size)
{
    return ((size + 31) / 32) * 4;
}

// The icon form of a bitmap: header with doubled height, bottom-up BGRA rows, then the
// 1-bit mask (rows padded to 32 bits) that marks fully transparent pixels.
std::string icon_dib(const RgbaImage &image)
{
    // The image must be square, because its width also serves as its height.
    int size = image.width;
    std::size_t mask_row = mask_row_bytes(size);
    std::string b;
    append32(b, BITMAP_HEADER_SIZE);
    append32(b, size);
    append32(b, 2 * size);
    append16(b, 1);
    append16(b, BITS_PER_PIXEL);
    append32(b, 0);  // uncompressed
    // The byte count covers pixels and mask: for 16 px, 1024 + 4 * 16 = 1088.
    append32(b, static_cast<std::uint32_t>(size * size * 4 + mask_row * size));
    // Resolution and palette counts stay zero, and these four fields complete the 40 bytes
    // announced at the start of the header.
    for (int i = 0; i < 4; i++)
        append32(b, 0);
    for (int y = size - 1; y >= 0; y--) {
        for (int x = 0; x < size; x++) {
            const std::uint16_t *p = &image.pixels[(std::size_t(y) * size + x) * 4];
            b.push_back(static_cast<char>(to8(p[2])));
            b.push_back(static_cast<char>(to8(p[1])));
            b.push_back(static_cast<char>(to8(p[0])));
            b.push_back(static_cast<char>(to8(p[3])));
        }
    }
    for (int y = size - 1; y >= 0; y--) {
        std::string row(mask_row, '\0');
        // The test uses the rounded alpha, so the mask agrees with the alpha byte stored above: a
        // 16-bit alpha of 100 is transparent in both. The leftmost pixel is the highest bit, so x
        // = 10 sets 0x20 in byte 1.
        for (int x = 0; x < size; x++)
            if (to8(image.pixels[(std::size_t(y) * size + x) * 4 + 3]) == 0)
                row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
        b += row;
    }
    return b;
}

// Older tools write 32-bit icons whose alpha bytes are all zero and mark transparency in
// the AND mask alone, which follows the pixels: bottom-up rows of one bit per pixel.
void take_alpha_from_mask(RgbaImage &image, const std::string &data, const std::string &what)
{
    int size = image.width;
    std::size_t mask = BITMAP_HEADER_SIZE + std::size_t(size) * size * 4;
    // ico_image has checked the length of the pixels only. The whole mask is checked here, so the
    // loop can index it freely: a 32 px image needs 4136 + 128 bytes.
    if (data.size() < mask + mask_row_bytes(size) * size)
        fail(what + " has no alpha and its mask is truncated");
    for (int y = 0; y < size; y++) {
        for (int x = 0; x < size; x++) {
            // The top row of the image is the last row of the mask. At 32 px, x = 9 and y = 0 read
            // byte 4136 + 31 * 4 + 1 and test 0x40.
            unsigned char bits = static_cast<unsigned char>(data[mask + (size - 1 - y) * mask_row_bytes(size) + x / 8]);
            bool transparent = bits & (0x80 >> (x % 8));
            image.pixels[(std::size_t(y) * size + x) * 4 + 3] = transparent ? 0 : 0xFFFF;
        }
    }
}

// Reads one image of an .ico: a PNG, or a 32-bit DIB with its alpha channel, or with its
// mask when no pixel has alpha.
RgbaImage ico_image(const std::string &data, int size, const std::string &what)
{
    // The dimensions of a PNG are not compared with `size` here; image_of_size does that for both
    // forms.
    if (has_png_signature(data))
        return decode_png(data, what);
    if (data.size() < BITMAP_HEADER_SIZE || get32(data, 0) != BITMAP_HEADER_SIZE)
        fail(what + " is neither PNG nor a bitmap");
    // The stored height counts the pixels and the mask, so a 32 px icon says 64. A negative
    // height, which marks top-down rows, fails the comparison with `size` below.
    int width = static_cast<int>(get32(data, 4)), height = static_cast<int>(get32(data, 8)) / 2;
    if (get16(data, 14) != BITS_PER_PIXEL || get32(data, 16) != 0)
        fail(what + " is not a 32-bit uncompressed bitmap");
    // The mask is left out of this length, since it is read only when every alpha byte is zero.
    if (width != size || height != size || data.size() < BITMAP_HEADER_SIZE + std::size_t(size) * size * 4)
        fail(what + " has the wrong dimensions or is truncated");
    bool has_alpha = false;
    RgbaImage image;
    image.width = image.height = size;
    image.pixels.resize(std::size_t(size) * size * 4);
    for (int y = 0; y < size; y++) {
        for (int x = 0; x < size; x++) {
            std::size_t from = BITMAP_HEADER_SIZE + (std::size_t(size - 1 - y) * size + x) * 4;
            std::uint16_t *q = &image.pixels[(std::size_t(y) * size + x) * 4];
            // Multiplying by 257 spreads 0..255 over the full 16-bit range: 255 becomes 65535.
            // Bytes 0 and 2 change places because the file holds BGRA.
            q[0] = static_cast<std::uint16_t>(static_cast<unsigned char>(data[from + 2]) * 257);
            q[1] = static_cast<std::uint16_t>(static_cast<unsigned char>(data[from + 1]) * 257);
            q[2] = static_cast<std::uint16_t>(static_cast<unsigned char>(data[from]) * 257);
            q[3] = static_cast<std::uint16_t>(static_cast<unsigned char>(data[from + 3]) * 257);
            has_alpha = has_alpha || q[3] != 0;
        }
    }
    if (!has_alpha)
        take_alpha_from_mask(image, data, what);
    return image;
}

// Many icons lack some of the seven sizes (24 and 64 px most often): a missing one is
// made from the nearest larger image, as a PNG icon is scaled, or from the largest when
// none is larger. Only the images used are read.
std::array<RgbaImage, ICON_SIZES.size()> images_from_ico(const std::string &ico, const std::string &what)
{
    std::size_t count = get16(ico, 4);
    if (ico.size() < ICON_DIRECTORY_SIZE + count * ICO_ENTRY_SIZE)
        fail(what + " is truncated");
    std::map<int, std::size_t> entry_of_size;  // square images only; the first of a size
    for (std::size_t i = 0; i < count; i++) {
        std::size_t at = ICON_DIRECTORY_SIZE + i * ICO_ENTRY_SIZE;
        // A byte cannot hold 256, so the directory writes that size as 0.
        int w = static_cast<unsigned char>(ico[at]), h = static_cast<unsigned char>(ico[at + 1]);
        if (w == h)
            entry_of_size.emplace(w ? w : LARGEST, at);
    }
    if (entry_of_size.empty())
        fail(what + " holds no square image");
    // Decoded images by size, so a source that several sizes are scaled from is decoded once. A
    // std::map keeps the returned references valid while further images are added.
    std::map<int, RgbaImage> read;
    auto image_of_size = [&](int size) -> const RgbaImage & {
        auto [it, added] = read.try_emplace(size);
        if (!added)
            return it->second;
        std::size_t at = entry_of_size.at(size);
        std::uint32_t bytes = get32(ico, at + 8), offset = get32(ico, at + 12);
        // Comparing with what remains after `offset` avoids the sum of two 32-bit values, which
        // could wrap round and pass.
        if (offset > ico.size() || bytes > ico.size() - offset)
            fail(what + " is truncated");
        std::string label = what + " (" + std::to_string(size) + " px image)";
        it->second = ico_image(ico.substr(offset, bytes), size, label);
        // A PNG carries its own dimensions, which may differ from those in the directory.
        if (it->second.width != size || it->second.height != size)
            fail(label + " is not " + std::to_string(size) + " px square");
        return it->second;
    };
    std::array<RgbaImage, ICON_SIZES.size()> images;
    for (std::size_t k = 0; k < ICON_SIZES.size(); k++) {
        // With 16, 32 and 256 px present, 24 is made from 32 and 48 from 256. If 48 is the
        // largest, 64 has no source at or above it and steps back to 48; the map is not empty, so
        // that step is valid.
        auto source = entry_of_size.lower_bound(ICON_SIZES[k]);
        if (source == entry_of_size.end())
            source = std::prev(source);
        const RgbaImage &image = image_of_size(source->first);
        images[k] = source->first == ICON_SIZES[k] ? image : resize_image(image, ICON_SIZES[k]);
    }
    return images;
}

// Each size is scaled straight from the source, not from the next larger result, and the minimum
// of 256 px means nothing is enlarged.
std::array<RgbaImage, ICON_SIZES.size()> images_from_png(const std::string &png, const std::string &what)
{
    RgbaImage source = decode_png(png, what);
    if (source.width != source.height || source.width < LARGEST)
        fail(what + " must be square and at least 256 px (it is " + std::to_string(source.width) +
             "x" + std::to_string(source.height) + ")");
    std::array<RgbaImage, ICON_SIZES.size()> images;
    for (std::size_t k = 0; k < ICON_SIZES.size(); k++)
        images[k] = source.width == ICON_SIZES[k] ? source : resize_image(source, ICON_SIZES[k]);
    return images;
}

}  // namespace

IconSet make_icon_set(const fs::path &file)
{
    std::string bytes = read_whole_file(file, "icon"), what = "icon " + utf8_of(file);
    // The length is tested first, so the two reads stay within the file. A cursor file has another
    // type number and is refused below.
    bool ico = bytes.size() >= ICON_DIRECTORY_SIZE && get16(bytes, 0) == 0 && get16(bytes, 2) == ICON_TYPE;
    if (!ico && !has_png_signature(bytes))
        fail(what + " is neither an .ico file nor a PNG image");
    auto images = ico ? images_from_ico(bytes, what) : images_from_png(bytes, what);

    IconSet set;
    // The directory is 6 bytes and 14 per image, 104 in all. Its entries end in a 16-bit resource
    // identifier, where those of an .ico end in a 32-bit file offset.
    append16(set.group, 0);
    append16(set.group, ICON_TYPE);
    append16(set.group, ICON_SIZES.size());
    for (std::size_t k = 0; k < ICON_SIZES.size(); k++) {
        int size = ICON_SIZES[k];
        // The image is encoded before its entry is written, because the entry holds its exact byte
        // count.
        set.images[k] = size == LARGEST ? encode_png_rgba16(images[k]) : icon_dib(images[k]);
        set.group.push_back(static_cast<char>(size == LARGEST ? 0 : size));  // 0 means 256
        set.group.push_back(static_cast<char>(size == LARGEST ? 0 : size));
        set.group.push_back(0);  // no palette
        set.group.push_back(0);
        append16(set.group, 1);  // planes
        append16(set.group, BITS_PER_PIXEL);
        append32(set.group, static_cast<std::uint32_t>(set.images[k].size()));
        append16(set.group, static_cast<unsigned>(k + 1));  // RT_ICON identifier
    }
    return set;
}
