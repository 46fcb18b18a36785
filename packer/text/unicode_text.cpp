#include "packer/text/unicode_text.h"
#include "packer/failure.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <stdexcept>

namespace {

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

struct CaseMapping {
    char16_t from, to;
};

// upper_case searches this table by halving, so the included rows must ascend by `from`; a row out
// of order could be missed silently.
constexpr CaseMapping UPPER_CASE_TABLE[] = {
#include "packer/text/upper_case_table.inc"
};

bool high_surrogate(char32_t unit)
{
    return unit >= 0xD800 && unit < 0xDC00;
}

bool low_surrogate(char32_t unit)
{
    return unit >= 0xDC00 && unit < 0xE000;
}

}  // namespace

// Strict: overlong forms, surrogates and code points above U+10FFFF are refused, since
// a lax decoder would turn bytes that pass every check into '.', '\\' or NUL.
bool utf8_to_utf16(const std::string &text, std::u16string &out)
{
    // The smallest code point that needs 0, 1, 2 or 3 continuation bytes. The bytes C0 AF decode
    // to 0x2F, below SMALLEST[1] = 0x80, so they are refused as overlong.
    static constexpr char32_t SMALLEST[4] = {0, 0x80, 0x800, 0x10000};
    out.clear();
    for (size_t i = 0; i < text.size();) {
        unsigned char c = text[i];
        char32_t cp;
        size_t extra;
        if (c < 0x80) { cp = c; extra = 0; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; extra = 3; }
        else return false;
        for (size_t k = 1; k <= extra; k++) {
            // The length test comes first, so a sequence cut off by the end of the text is refused
            // before a byte past it is read. After a refusal `out` still holds the units decoded
            // so far.
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        if (cp < SMALLEST[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))
            return false;
        i += extra + 1;
        // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten,
        // 0x200, give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return true;
}

std::u16string utf8_to_utf16(const std::string &text, const std::string &what)
{
    std::u16string out;
    if (!utf8_to_utf16(text, out))
        fail(what + " is not valid UTF-8: " + text);
    return out;
}

std::string utf16_to_utf8(const std::u16string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        char32_t cp = text[i];
        // A pair is read as one code point, and the extra step of `i` keeps its low half from
        // being taken for an unpaired one.
        if (high_surrogate(cp) && i + 1 < text.size() && low_surrogate(text[i + 1])) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        } else if (high_surrogate(cp) || low_surrogate(cp)) {
            cp = REPLACEMENT_CHARACTER;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

bool valid_utf16(const std::u16string &text)
{
    for (std::size_t i = 0; i < text.size(); i++) {
        if (low_surrogate(text[i]))
            return false;
        // `++i` runs only when another unit exists, and it consumes the low half, which the test
        // above would otherwise reject in the next round.
        if (high_surrogate(text[i]) && (i + 1 == text.size() || !low_surrogate(text[++i])))
            return false;
    }
    return true;
}

std::string printable_utf8(const std::u16string &text)
{
    std::string out;
    std::size_t plain = 0;
    auto flush_plain = [&](std::size_t end) { out += utf16_to_utf8(text.substr(plain, end - plain)); };
    for (std::size_t i = 0; i < text.size(); i++) {
        char16_t unit = text[i];
        bool paired = high_surrogate(unit) && i + 1 < text.size() && low_surrogate(text[i + 1]);
        bool control = unit < 0x20 || (unit >= 0x7F && unit <= 0x9F);
        if (paired) {
            i++;
            continue;
        }
        if (!control && !high_surrogate(unit) && !low_surrogate(unit))
            continue;
        flush_plain(i);
        char shown[12];
        std::snprintf(shown, sizeof shown, "<U+%04X>", static_cast<unsigned>(unit));
        out += shown;
        plain = i + 1;
    }
    flush_plain(text.size());
    return out;
}

char16_t upper_case(char16_t unit)
{
    const CaseMapping *end = std::end(UPPER_CASE_TABLE);
    const CaseMapping *at = std::lower_bound(std::begin(UPPER_CASE_TABLE), end, unit,
                                             [](const CaseMapping &m, char16_t u) { return m.from < u; });
    // The search stops at the first `from` not below `unit`, which may be a larger one or the end,
    // so both are checked before `to` is used.
    return at != end && at->from == unit ? at->to : unit;
}

std::u16string upper_case(const std::u16string &text)
{
    std::u16string out = text;
    for (char16_t &unit : out)
        unit = upper_case(unit);
    return out;
}
