/*
 * Decodes PNG images into 16-bit RGBA pixels, scales them to a square and encodes them again, all
 * in memory. libpng moves its bytes through small callbacks that work on a std::string, and its
 * errors jump back to a setjmp in the decoder or encoder, which frees the libpng structures and
 * throws. The three image functions share RgbaImage: rows from top to bottom, four samples a
 * pixel, colour not multiplied by alpha. The single-frame check walks the chunks first and then
 * decodes the image to prove it readable.
 */
#include "packer/executable/png_image.h"
#include "packer/failure.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace {

constexpr unsigned char PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Bounds the memory that a small file can demand: 16384 * 16384 pixels of 8 bytes are 2 GiB.
constexpr std::uint32_t MAX_IMAGE_SIDE = 16384;

// Refers to the caller's string, which has to outlive the decoding. `at` never passes its end.
struct MemoryReader {
    const std::string &bytes;
    std::size_t at;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t size)
{
    auto *reader = static_cast<MemoryReader *>(png_get_io_ptr(png));
    // Since `at` is at most the size, the difference cannot wrap. png_error does not return, so
    // the copy below runs only when enough bytes remain.
    if (size > reader->bytes.size() - reader->at)
        png_error(png, "unexpected end of file");
    std::memcpy(out, reader->bytes.data() + reader->at, size);
    reader->at += size;
}

void write_to_memory(png_structp png, png_bytep data, png_size_t size)
{
    static_cast<std::string *>(png_get_io_ptr(png))->append(reinterpret_cast<const char *>(data), size);
}

// Has to be passed even though there is nothing to flush: given a null pointer, libpng would use
// its default, which treats the I/O pointer as a FILE.
void flush_nothing(png_structp) {}

// libpng reports through longjmp; the message is kept for the exception thrown after it.
void on_png_error(png_structp png, png_const_charp message)
{
    *static_cast<std::string *>(png_get_error_ptr(png)) = message;
    // libpng does not allow an error handler to return; the setjmp of the running decoder or
    // encoder returns a second time, with 1.
    png_longjmp(png, 1);
}

// Keeps libpng from printing warnings to stderr, its default; a file that only causes warnings is
// still accepted.
void ignore_png_warning(png_structp, png_const_charp) {}

// The caller makes sure that 4 bytes exist at `at`. Going through unsigned char prevents sign
// extension of bytes from 0x80 up; 00 00 01 02 gives 258.
std::uint32_t be32(const std::string &b, std::size_t at)
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
           static_cast<unsigned char>(b[at + 3]);
}

}  // namespace

bool has_png_signature(const std::string &bytes)
{
    return bytes.size() >= sizeof PNG_SIGNATURE && std::memcmp(bytes.data(), PNG_SIGNATURE, sizeof PNG_SIGNATURE) == 0;
}

void check_single_frame_png(const std::string &bytes, const std::string &what)
{
    if (!has_png_signature(bytes))
        fail(what + " is not a PNG image");
    // An animated PNG announces itself with an acTL chunk before its image data.
    for (std::size_t at = sizeof PNG_SIGNATURE; at + 8 <= bytes.size();) {
        std::string type = bytes.substr(at + 4, 4);
        if (type == "acTL")
            fail(what + " is an animated PNG; a single-frame image is needed");
        if (type == "IDAT" || type == "IEND")
            break;
        // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC. IHDR at 8 with 13
        // data bytes puts the next chunk at 8 + 12 + 13 = 33. The 64-bit sum cannot wrap, so the
        // walk always advances; a length past the end just ends it.
        at += 12ull + be32(bytes, at);
    }
    // The pixels are dropped; the call is made for the exception it throws when the image does not
    // decode.
    decode_png(bytes, what);
}

RgbaImage decode_png(const std::string &bytes, const std::string &what)
{
    if (!has_png_signature(bytes))
        fail(what + " is not a PNG image");
    std::string message;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &message, on_png_error, ignore_png_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Covers the failure of either allocation, as `info` is also null when `png` is.
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        fail("out of memory");
    }
    RgbaImage image;
    std::vector<png_bytep> rows;
    MemoryReader reader{bytes, 0};
    // Errors in the libpng calls below land here. The objects with destructors are declared above,
    // since the jump would skip the destructor of one created after this point.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        fail(what + " is not a valid PNG image (" + message + ")");
    }
    png_set_read_fn(png, &reader, read_from_memory);
    png_read_info(png, info);
    std::uint32_t width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    // Checked before the pixels are allocated.
    if (width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE)
        png_error(png, "image too large");
    // Every colour type and depth becomes 16-bit RGBA in host byte order.
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    // Widening repeats the byte, so 0x80 becomes 0x8080 and 0xFF becomes 0xFFFF, keeping full
    // intensity full.
    png_set_expand_16(png);
    // Takes effect only for images that still have no alpha after the expansion, and makes them
    // opaque.
    png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
    // PNG stores 16-bit samples with the high byte first. Samples widened from 8 bits have two
    // equal bytes, so their order makes no difference.
    png_set_swap(png);
    png_set_interlace_handling(png);
    // Has to follow all the transformations and precede the rows: it fixes the row layout, here 8
    // bytes a pixel.
    png_read_update_info(png, info);
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.pixels.resize(std::size_t{width} * height * 4);
    // The row pointers lead into image.pixels, which must not be resized until the image is read.
    for (std::uint32_t y = 0; y < height; y++)
        rows.push_back(reinterpret_cast<png_bytep>(image.pixels.data() + std::size_t{y} * width * 4));
    png_read_image(png, rows.data());
    // Reads on to the IEND chunk, so a file cut off after its image data is still rejected.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return image;
}

// Expects width * height * 4 samples in `image.pixels`.
std::string encode_png_rgba16(const RgbaImage &image)
{
    std::string out, message;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &message, on_png_error, ignore_png_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        fail("out of memory");
    }
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fail("cannot encode PNG: " + message);
    }
    png_set_write_fn(png, &out, write_to_memory, flush_nothing);
    png_set_compression_level(png, 9);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 16,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Must stay after png_write_info: libpng applies the swap only once it knows that the depth is
    // 16 bits.
    png_set_swap(png);
    for (int y = 0; y < image.height; y++)
        rows.push_back(reinterpret_cast<png_bytep>(const_cast<std::uint16_t *>(image.pixels.data()) +
                                                   std::size_t(y) * image.width * 4));
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Width and height are scaled separately, so a source that is not square is stretched to fit.
RgbaImage resize_image(const RgbaImage &source, int size)
{
    // Each output pixel averages the source area it covers, with partial pixels weighted
    // by their overlap; colours are weighted by alpha and divided by it again afterwards.
    auto spans = [](int from, int to) {
        std::vector<std::vector<std::pair<int, double>>> result(to);
        // Scaling 3 pixels to 2 gives 1.5: output 0 takes pixel 0 with weight 1 / 1.5 = 0.667 and
        // pixel 1 with 0.5 / 1.5 = 0.333. The weights of one output pixel add up to 1, also when
        // enlarging.
        double scale = double(from) / to;
        for (int i = 0; i < to; i++) {
            double start = i * scale, end = (i + 1) * scale;
            // `s < from` matters when rounding puts `end` slightly past the last source pixel.
            for (int s = int(std::floor(start)); s < end && s < from; s++) {
                double overlap = std::min(end, s + 1.0) - std::max(start, double(s));
                if (overlap > 0)
                    result[i].push_back({s, overlap / scale});
            }
        }
        return result;
    };
    auto columns = spans(source.width, size), lines = spans(source.height, size);
    RgbaImage out;
    out.width = out.height = size;
    out.pixels.resize(std::size_t(size) * size * 4);
    for (int y = 0; y < size; y++) {
        for (int x = 0; x < size; x++) {
            double sum[4] = {0, 0, 0, 0};
            for (auto [sy, wy] : lines[y]) {
                for (auto [sx, wx] : columns[x]) {
                    const std::uint16_t *p = &source.pixels[(std::size_t(sy) * source.width + sx) * 4];
                    // An opaque red pixel averaged equally with a transparent one gives an alpha
                    // sum of 32767.5; dividing the red sum by it restores 65535, so the hidden
                    // colour of transparent pixels does not bleed into edges.
                    double w = wx * wy, alpha = p[3] * w;
                    sum[0] += p[0] * alpha;
                    sum[1] += p[1] * alpha;
                    sum[2] += p[2] * alpha;
                    sum[3] += alpha;
                }
            }
            std::uint16_t *q = &out.pixels[(std::size_t(y) * size + x) * 4];
            // A fully transparent area has no alpha to divide by and becomes 0. The clamp catches
            // rounding errors just above 65535, which would wrap to 0 in 16 bits.
            for (int c = 0; c < 3; c++)
                q[c] = sum[3] > 0 ? static_cast<std::uint16_t>(std::lround(std::clamp(sum[c] / sum[3], 0.0, 65535.0))) : 0;
            q[3] = static_cast<std::uint16_t>(std::lround(std::clamp(sum[3], 0.0, 65535.0)));
        }
    }
    return out;
}
