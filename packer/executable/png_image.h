// PNG reading and writing for the packer's images (libpng), in one pixel form:
// 16 bits per channel, RGBA, straight (not premultiplied) alpha.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RgbaImage {
    int width = 0, height = 0;
    std::vector<std::uint16_t> pixels;  // width * height * 4 channels, row by row from the top
};

bool has_png_signature(const std::string &bytes);
// Throws std::runtime_error("<what> ...") for anything but one valid, single-frame PNG image.
RgbaImage decode_png(const std::string &bytes, const std::string &what);
// Checks that `bytes` are one valid PNG image with one frame (no animation).
void check_single_frame_png(const std::string &bytes, const std::string &what);
// A PNG of colour type 6 with 16 bits per channel, the same bytes for the same image.
std::string encode_png_rgba16(const RgbaImage &image);
// Area-averaged scaling in premultiplied alpha, so transparent pixels leave no fringe.
RgbaImage resize_image(const RgbaImage &source, int size);
