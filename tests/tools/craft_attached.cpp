// Makes attached data (resource 27) for tests, including data the packer refuses to make.
//
//   craft-attached OUT [options] [NAME=FILE | NAME:=TEXT]...
//     --header TEXT        header bytes instead of "QJV"
//     --raw BYTES_FILE     the whole resource is this file's bytes (other options ignored)
//     --no-end-record      leave out the end record
//     --no-checksum        frame without content checksum
//     --truncate-frame N   keep only the first N bytes of the frame (trailer still added)
//     --size-override V    size field of the last entry says V (content stays as given)
//     --cut-frame-end N    drop the last N bytes of the frame (trailer still added)
//     --damage OFFSET      flip the bits of one frame byte; a negative OFFSET counts from the
//                          end, "mid" is the middle of the frame
//     --dictionary-id N    the frame header names dictionary N (1 to 255)
//     --window-descriptor B  the frame header's window descriptor byte is B (e.g. 0x90 = 2^28)
//     --noise NAME SIZE    an entry of SIZE pseudo-random bytes (stored, not compressible)
//     --text NAME SIZE     an entry of SIZE bytes of pseudo-random words (compressed blocks)
//     --many-directories N N entries "many\dNNNN\f.txt", each in a directory of its own
//     --many-files N SIZE  N entries "files\NNNNN.bin": the number, then SIZE + NNNNN % 97
//                          bytes of --noise's
//     --frames N           the packer's own data in N frames with their table (level 3); of
//                          the options above only the entries count, and these change it:
//     --table FRAME FIELD DELTA  adds DELTA to a field of frame FRAME's record: resource,
//                          stream, continued or size (the continued file's), or name (its
//                          first unit)
//     --trailer-frames N   the trailer counts N frames
//     --damage-frame FRAME OFFSET  flips the bits of one byte of frame FRAME
//
// NAME is UTF-8 and written as UTF-16; a name may hold any character, backslashes included.
#include "packer/attached_writer.h"
#include "packer/text/unicode_text.h"
#include "base/frame_table.h"
#include "base/little_endian.h"
#include "tests/support/noise.h"

#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Entry {
    std::u16string name;
    std::string content;
};

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Words in a pseudo-random order: compressible, but only through entropy-coded blocks
// whose damage the decoder itself notices.
std::string words(size_t size)
{
    static const char *const vocabulary[] = {"launcher ", "target ", "directory ", "entry ", "stream ",
                                             "frame ", "window ", "buffer ", "child ", "parent\r\n"};
    std::string text;
    unsigned long long x = 0x2545F4914F6CDD1Dull;
    while (text.size() < size) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        text += vocabulary[x % 10];
    }
    text.resize(size);
    return text;
}

// The frame as the crafting tool makes it has no content size, so no single-segment
// flag: the frame header descriptor is at 4 and the window descriptor at 5.
constexpr size_t FRAME_HEADER_DESCRIPTOR = 4, WINDOW_DESCRIPTOR = 5;

void name_dictionary(std::string &frame, unsigned id)
{
    if (id < 1 || id > 255 || (frame[FRAME_HEADER_DESCRIPTOR] & 0x23) != 0)
        throw std::runtime_error("cannot add a dictionary id to this frame");
    frame[FRAME_HEADER_DESCRIPTOR] = static_cast<char>(frame[FRAME_HEADER_DESCRIPTOR] | 1);
    frame.insert(WINDOW_DESCRIPTOR + 1, 1, static_cast<char>(id));
}

struct TableChange {
    unsigned frame;
    std::string field;
    long long delta;
};

// The packer's attached data for `entries` in `frames` frames, then changed as asked.
std::string framed_data(const std::vector<Entry> &entries, unsigned frames, const std::vector<TableChange> &changes,
                        long long trailer_frames, const std::vector<std::pair<unsigned, long long>> &frame_damage)
{
    std::vector<AppFile> files;
    for (const Entry &e : entries)
        files.push_back({{}, e.name, e.content.size(), std::make_shared<const std::string>(e.content)});
    CompressionOptions options;
    options.level = 3;
    options.jobs = 2;
    options.frames = frames;
    std::string data;
    write_attached_data(files, [&](const char *p, std::size_t n) { data.append(p, n); }, options);
    FrameTable table;
    auto *bytes = reinterpret_cast<std::uint8_t *>(data.data());
    FrameTableKind kind = read_frame_table(bytes, data.size(), data.size(), &table);
    if (kind == FRAME_TABLE_NONE && changes.empty() && frame_damage.empty() && trailer_frames < 0)
        return data;
    if (kind != FRAME_TABLE_PRESENT)
        throw std::runtime_error("the packer made no frame table");
    for (const auto &[frame, offset] : frame_damage) {
        if (frame >= table.count)
            throw std::runtime_error("no such frame");
        std::size_t at = static_cast<std::size_t>(table.frames[frame].resource_offset + offset);
        data[at] = static_cast<char>(data[at] ^ 0xFF);
    }
    for (const TableChange &c : changes) {
        if (c.frame >= table.count)
            throw std::runtime_error("no such frame");
        // The record's fixed part lies in front of its name.
        std::uint8_t *record = const_cast<std::uint8_t *>(table.frames[c.frame].name) - ONEFILE_FRAME_RECORD_FIXED_BYTES;
        std::size_t field = c.field == "resource" ? 0 : c.field == "stream" ? 8 : c.field == "continued" ? 16
                          : c.field == "size" ? 24 : c.field == "name" ? ONEFILE_FRAME_RECORD_FIXED_BYTES : 99;
        if (field == 99)
            throw std::runtime_error("no such field: " + c.field);
        std::size_t width = c.field == "name" ? 2 : 8;
        put_le(record + field, width, get_le(record + field, width) + static_cast<std::uint64_t>(c.delta));
    }
    if (trailer_frames >= 0)
        put_le(bytes + data.size() - ONEFILE_ATTACHED_DATA_TRAILER_SIZE, ONEFILE_TRAILER_FRAME_COUNT_BYTES,
               static_cast<std::uint64_t>(trailer_frames));
    return data;
}

void put_u64(std::string &out, unsigned long long v)
{
    for (int i = 0; i < 8; i++)
        out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

int main(int argc, char **argv)
try {
    if (argc < 2)
        throw std::runtime_error("usage: craft-attached OUT [options] [NAME=FILE | NAME:=TEXT]...");
    std::string output = argv[1], header = "QJV", raw;
    bool end_record = true, checksum = true;
    long long truncate_frame = -1;
    long long size_override = -1;
    long long cut_frame_end = 0;
    std::vector<std::string> damage;
    int dictionary_id = 0, window_descriptor = -1;
    std::vector<Entry> entries;
    unsigned frames = 0;
    std::vector<TableChange> table_changes;
    long long trailer_frames = -1;
    std::vector<std::pair<unsigned, long long>> frame_damage;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&] {
            if (i + 1 >= argc)
                throw std::runtime_error(a + " needs a value");
            return std::string(argv[++i]);
        };
        if (a == "--header") header = value();
        else if (a == "--raw") raw = value();
        else if (a == "--no-end-record") end_record = false;
        else if (a == "--no-checksum") checksum = false;
        else if (a == "--truncate-frame") truncate_frame = std::stoll(value());
        else if (a == "--size-override") size_override = std::stoll(value());
        else if (a == "--cut-frame-end") cut_frame_end = std::stoll(value());
        else if (a == "--damage") damage.push_back(value());
        else if (a == "--dictionary-id") dictionary_id = std::stoi(value());
        else if (a == "--window-descriptor") window_descriptor = std::stoi(value(), nullptr, 0);
        else if (a == "--frames") frames = static_cast<unsigned>(std::stoul(value()));
        else if (a == "--table") {
            unsigned frame = static_cast<unsigned>(std::stoul(value()));
            std::string field = value();
            table_changes.push_back({frame, field, std::stoll(value())});
        } else if (a == "--trailer-frames") trailer_frames = std::stoll(value());
        else if (a == "--damage-frame") {
            unsigned frame = static_cast<unsigned>(std::stoul(value()));
            frame_damage.emplace_back(frame, std::stoll(value()));
        }
        else if (a == "--noise") {
            std::string name = value();
            entries.push_back({utf8_to_utf16(name, "name"), noise(std::stoull(value()))});
        } else if (a == "--text") {
            std::string name = value();
            entries.push_back({utf8_to_utf16(name, "name"), words(std::stoull(value()))});
        } else if (a == "--many-directories") {
            int count = std::stoi(value());
            for (int d = 0; d < count; d++) {
                char name[64];
                std::snprintf(name, sizeof name, "many\\d%04d\\f.txt", d);
                entries.push_back({utf8_to_utf16(name, "name"), std::to_string(d)});
            }
        }
        else if (a == "--many-files") {
            int count = std::stoi(value());
            size_t size = std::stoull(value());
            for (int f = 0; f < count; f++) {
                char name[64];
                std::snprintf(name, sizeof name, "files\\%05d.bin", f);
                entries.push_back({utf8_to_utf16(name, "name"), std::to_string(f) + noise(size + f % 97)});
            }
        }
        else {
            size_t text = a.find(":=");
            size_t file = a.find('=');
            if (text != std::string::npos && text < file)
                entries.push_back({utf8_to_utf16(a.substr(0, text), "name"), a.substr(text + 2)});
            else if (file != std::string::npos)
                entries.push_back({utf8_to_utf16(a.substr(0, file), "name"), read_file(a.substr(file + 1))});
            else
                throw std::runtime_error("not an entry: " + a);
        }
    }

    std::string resource;
    if (!raw.empty()) {
        resource = read_file(raw);
    } else if (frames > 0) {
        resource = framed_data(entries, frames, table_changes, trailer_frames, frame_damage);
    } else {
        std::string stream;
        for (size_t i = 0; i < entries.size(); i++) {
            for (char16_t c : entries[i].name) {
                stream.push_back(static_cast<char>(c & 0xFF));
                stream.push_back(static_cast<char>(c >> 8));
            }
            stream.append(2, '\0');
            bool last = i + 1 == entries.size();
            put_u64(stream, last && size_override >= 0 ? static_cast<unsigned long long>(size_override)
                                                       : entries[i].content.size());
            stream += entries[i].content;
        }
        if (end_record)
            stream.append(2, '\0');

        ZSTD_CCtx *c = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
        ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
        ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
        std::string frame(ZSTD_compressBound(stream.size()) + 64, '\0');
        ZSTD_inBuffer in = {stream.data(), stream.size(), 0};
        ZSTD_outBuffer out = {frame.data(), frame.size(), 0};
        size_t left = ZSTD_compressStream2(c, &out, &in, ZSTD_e_end);
        if (ZSTD_isError(left) || left != 0)
            throw std::runtime_error("compression failed");
        ZSTD_freeCCtx(c);
        frame.resize(out.pos);
        if (dictionary_id != 0)
            name_dictionary(frame, static_cast<unsigned>(dictionary_id));
        if (window_descriptor >= 0)
            frame[WINDOW_DESCRIPTOR] = static_cast<char>(window_descriptor);
        for (const std::string &at : damage) {
            long long size = static_cast<long long>(frame.size());
            long long i = at == "mid" ? size / 2 : std::stoll(at);
            if (i < 0)
                i += size;
            if (i < 0 || i >= static_cast<long long>(frame.size()))
                throw std::runtime_error("damage offset outside the frame");
            frame[static_cast<size_t>(i)] = static_cast<char>(frame[static_cast<size_t>(i)] ^ 0xFF);
        }
        if (cut_frame_end > 0)
            frame.resize(frame.size() - std::min<size_t>(frame.size(), static_cast<size_t>(cut_frame_end)));
        if (truncate_frame >= 0 && static_cast<size_t>(truncate_frame) < frame.size())
            frame.resize(static_cast<size_t>(truncate_frame));
        resource = header + frame;
        resource.append(2, '\0');
        put_u64(resource, resource.size());  // the bytes in front of this field
    }
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(resource.data(), static_cast<std::streamsize>(resource.size()));
    return out ? 0 : 1;
} catch (const std::exception &e) {
    std::fprintf(stderr, "craft-attached: %s\n", e.what());
    return 1;
}
