#include "packer/attached_reader.h"
#include "packer/failure.h"
#include "base/frame_table.h"
#include "base/packed_format.h"
#include "packer/executable/little_endian.h"
#include "packer/host/host_system.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr std::size_t HEADER_SIZE = ONEFILE_ATTACHED_DATA_HEADER_SIZE;
constexpr std::size_t TRAILER_SIZE = ONEFILE_ATTACHED_DATA_TRAILER_SIZE;
constexpr std::size_t MAX_NAME_UNITS = ONEFILE_MAX_NAME_UNITS;
constexpr std::size_t INPUT_CHUNK = 1 << 20;
constexpr std::size_t OUTPUT_CHUNK = 1 << 17;  // the launcher's own decompression buffer size

// What is wrong with the attached data itself; the file's own name is added once, at the
// end, to this and to nothing else (the PE reader's errors name it already).
struct AttachedDataError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail_data(const std::string &what)
{
    throw AttachedDataError(what);
}

// Splits the decompressed bytes into entries as they arrive, in pieces of any size.
class EntryParser {
public:
    // Keeps a reference to the callback, not a copy, so the callback must outlive the parser.
    explicit EntryParser(const std::function<void(const std::u16string &, std::uint64_t)> &on_entry)
        : on_entry_(on_entry) {}

    void feed(const unsigned char *p, std::size_t n)
    {
        while (n > 0) {
            switch (state_) {
            case State::name:
                if (pending_.size() < 2) {
                    pending_.push_back(*p++);
                    n--;
                }
                if (pending_.size() == 2) {
                    char16_t unit = static_cast<char16_t>(get_le(pending_.data(), 2));
                    pending_.clear();
                    if (unit == 0) {
                        state_ = name_.empty() ? State::ended : State::size;
                    } else if (name_.size() == MAX_NAME_UNITS) {
                        fail_data("entry " + std::to_string(summary.files + 1) + " has a name over " +
                                  std::to_string(MAX_NAME_UNITS) + " units");
                    } else {
                        name_.push_back(unit);
                    }
                }
                break;
            case State::size:
                pending_.push_back(*p++);
                n--;
                if (pending_.size() == ONEFILE_ENTRY_SIZE_BYTES) {
                    left_ = get_le(pending_.data(), ONEFILE_ENTRY_SIZE_BYTES);
                    pending_.clear();
                    on_entry_(name_, left_);
                    summary.files++;
                    summary.content_bytes += left_;
                    content_name_ = std::move(name_);
                    content_size_ = left_;
                    name_.clear();
                    state_ = left_ ? State::content : State::name;
                }
                break;
            case State::content: {
                std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n));
                p += take;
                n -= take;
                left_ -= take;
                if (left_ == 0)
                    state_ = State::name;
                break;
            }
            case State::ended:
                fail_data("bytes follow the end record inside the frame");
            }
        }
    }
    bool ended() const { return state_ == State::ended; }
    // Whether the stream is where a frame's record says that frame begins: between two
    // entries, or inside the content of the file it names, that many bytes in.
    bool is_at(const FrameRecord &r) const
    {
        if (r.name_units == 0)
            return state_ == State::name && pending_.empty() && name_.empty();
        std::u16string name;
        for (std::uint32_t i = 0; i < r.name_units; i++)
            name.push_back(static_cast<char16_t>(get_le(r.name + 2 * i, 2)));
        return state_ == State::content && name == content_name_ && r.continued_size == content_size_ &&
               r.continued_offset == content_size_ - left_;
    }
    AttachedSummary summary;

private:
    enum class State { name, size, content, ended };
    const std::function<void(const std::u16string &, std::uint64_t)> &on_entry_;
    State state_ = State::name;
    std::vector<unsigned char> pending_;
    std::u16string name_;
    std::u16string content_name_;  // the entry whose content comes now, and its size
    std::uint64_t content_size_ = 0;
    std::uint64_t left_ = 0;
};

struct DecoderDeleter {
    void operator()(ZSTD_DCtx *d) const { ZSTD_freeDCtx(d); }
};

// Decodes the frame that begins at `at` in the resource (at `start` in the file) and must
// end at `end`, feeding its content to the parser; returns how many bytes it decoded.
// A malformed entry stream is noted in `entry_error` and reported once the frame's next
// block decoded too: damage shows up in the entries before the decoder catches it.
std::uint64_t decode_frame(const PeFile &pe, std::uint64_t start, std::uint64_t at, std::uint64_t end,
                           EntryParser &parser, std::string &entry_error, int &window_log)
{
    std::string head = pe.read(start + at, static_cast<std::size_t>(std::min<std::uint64_t>(ZSTD_FRAMEHEADERSIZE_MAX, end - at)));
    ZSTD_frameHeader frame{};
    if (ZSTD_getFrameHeader(&frame, head.data(), head.size()) != 0 || frame.frameType != ZSTD_frame)
        fail_data("a frame of the attached data is no zstd frame");
    if (frame.dictID != 0)
        fail_data("the frame names a dictionary");
    // The launcher trusts what it extracts by this checksum alone.
    if (!frame.checksumFlag)
        fail_data("the frame carries no content checksum");
    int log = 0;
    for (unsigned long long w = frame.windowSize; w > 1; w >>= 1)
        log++;
    window_log = std::max(window_log, log);

    // The decoder on its default settings, as the launcher uses it.
    std::unique_ptr<ZSTD_DCtx, DecoderDeleter> dctx(ZSTD_createDCtx());
    if (!dctx)
        fail_data("out of memory");
    std::vector<unsigned char> output(OUTPUT_CHUNK);
    std::uint64_t decoded = 0, decoded_at_error = 0;
    std::size_t remaining = 1;
    while (remaining != 0) {
        if (at >= end)
            fail_data("a frame is cut short (it does not end where the next part begins)");
        std::string input = pe.read(start + at, static_cast<std::size_t>(std::min<std::uint64_t>(INPUT_CHUNK, end - at)));
        ZSTD_inBuffer in = {input.data(), input.size(), 0};
        while (in.pos < in.size && remaining != 0) {
            ZSTD_outBuffer out = {output.data(), output.size(), 0};
            remaining = ZSTD_decompressStream(dctx.get(), &out, &in);
            if (ZSTD_isError(remaining))
                fail_data(std::string("the frame does not decode: ") + ZSTD_getErrorName(remaining));
            if (entry_error.empty()) {
                try {
                    parser.feed(output.data(), out.pos);
                } catch (const std::runtime_error &e) {
                    entry_error = e.what();
                    decoded_at_error = decoded;
                }
            }
            decoded += out.pos;
            // Past a malformed entry, or past the end record, nothing the stream may hold
            // is left to read: the work stops within one more block, however much the rest
            // would decode to (a few bytes of input can stand for gigabytes).
            if (!entry_error.empty() && decoded - decoded_at_error > ZSTD_BLOCKSIZE_MAX)
                fail_data(entry_error);
        }
        at += in.pos;
    }
    if (at != end)
        fail_data(std::to_string(end - at) + " bytes between the end of a frame and what follows it");
    return decoded;
}

// The frame table of data in several frames, read from the resource's end.
FrameTable read_table(const PeFile &pe, std::uint64_t start, std::uint64_t size, std::string &tail)
{
    // The table's length lies 8 bytes before the trailer.
    std::size_t end_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(size, TRAILER_SIZE + 8));
    std::string end = pe.read(start + size - end_bytes, end_bytes);
    std::uint64_t tail_bytes =
        frame_table_tail_bytes(reinterpret_cast<const std::uint8_t *>(end.data()) + end.size(), size);
    if (tail_bytes == 0)
        fail_data("the frame table is damaged (its length is out of range)");
    tail = pe.read(start + size - tail_bytes, static_cast<std::size_t>(tail_bytes));
    FrameTable table;
    if (read_frame_table(reinterpret_cast<const std::uint8_t *>(tail.data()), tail.size(), size, &table) !=
        FRAME_TABLE_PRESENT)
        fail_data("the frame table is damaged");
    return table;
}

AttachedSummary read_attached_data(const PeFile &pe,
                                   const std::function<void(const std::u16string &, std::uint64_t)> &on_entry)
{
    std::optional<PeResource> found = pe.find_resource(PE_RT_RCDATA, ONEFILE_ATTACHED_DATA_RESOURCE);
    if (!found)
        fail_data("no attached data (resource RCDATA " + std::to_string(ONEFILE_ATTACHED_DATA_RESOURCE) +
                  " is missing)");
    std::uint64_t start = found->offset, size = found->size;
    if (size < HEADER_SIZE + TRAILER_SIZE || pe.read(start, HEADER_SIZE) != ONEFILE_ATTACHED_DATA_HEADER)
        fail_data("attached data header is not \"" ONEFILE_ATTACHED_DATA_HEADER "\"");
    std::string trailer = pe.read(start + size - TRAILER_SIZE, TRAILER_SIZE);
    std::uint64_t frame_count = get_le(trailer.data(), ONEFILE_TRAILER_FRAME_COUNT_BYTES);

    EntryParser parser(on_entry);
    std::string entry_error;
    AttachedSummary summary;
    if (frame_count == 0) {
        summary.entry_stream_bytes =
            decode_frame(pe, start, HEADER_SIZE, size - TRAILER_SIZE, parser, entry_error, summary.window_log);
        summary.frames = 1;
    } else {
        std::string tail;
        FrameTable table = read_table(pe, start, size, tail);
        for (std::uint32_t i = 0; i < table.count; i++) {
            // The frame that held a malformed entry decoded whole, checksum and all.
            if (!entry_error.empty())
                fail_data(entry_error);
            if (!parser.is_at(table.frames[i]))
                fail_data("the frame table says frame " + std::to_string(i + 1) +
                          " begins where the entry stream does not");
            std::uint64_t decoded = decode_frame(pe, start, table.frames[i].resource_offset,
                                                 frame_resource_end(&table, i), parser, entry_error,
                                                 summary.window_log);
            summary.entry_stream_bytes += decoded;
            if (decoded != frame_stream_bytes(&table, i))
                fail_data("frame " + std::to_string(i + 1) + " decodes to " + std::to_string(decoded) +
                          " bytes, the frame table says " + std::to_string(frame_stream_bytes(&table, i)));
        }
        summary.frames = table.count;
    }
    if (!entry_error.empty())
        fail_data(entry_error);
    if (!parser.ended())
        fail_data("the entry stream ends without its end record");

    std::uint64_t recorded = get64(trailer, ONEFILE_TRAILER_SIZE_OFFSET);
    if (recorded != size - ONEFILE_TRAILER_SIZE_BASE)
        fail_data("the trailer is wrong (expected the number of frames and " +
                  std::to_string(size - ONEFILE_TRAILER_SIZE_BASE) + ")");

    summary.files = parser.summary.files;
    summary.content_bytes = parser.summary.content_bytes;
    summary.resource_bytes = size;
    return summary;
}

}  // namespace

AttachedSummary read_attached(const PeFile &pe,
                              const std::function<void(const std::u16string &, std::uint64_t)> &on_entry)
{
    try {
        return read_attached_data(pe, on_entry);
    } catch (const AttachedDataError &e) {
        fail(utf8_of(pe.path()) + ": " + e.what());
    }
}
