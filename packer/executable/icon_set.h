// The executable's icon set: seven square images of 16 to 256 pixels, as the icon and
// icon-group resources hold them.
#pragma once

#include <array>
#include <filesystem>
#include <string>

constexpr std::array<int, 7> ICON_SIZES = {16, 24, 32, 48, 64, 128, 256};

struct IconSet {
    // RT_ICON 1 to 7: 32-bit DIBs with their mask, the last one a 16-bit RGBA PNG.
    std::array<std::string, ICON_SIZES.size()> images;
    // RT_GROUP_ICON 1: the icon directory naming RT_ICON 1 to 7.
    std::string group;
};

// From an .ico with at least one square image (a size it lacks is scaled from the nearest
// larger one), or from one square PNG of at least 256 pixels. Throws std::runtime_error
// with a one-line message otherwise.
IconSet make_icon_set(const std::filesystem::path &file);
