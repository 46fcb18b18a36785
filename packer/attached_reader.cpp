#include "packer/attached_reader.h"
#include "packer/failure.h"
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
    AttachedSummary summary;

private:
    enum class State { name, size, content, ended };
    const std::function<void(const std::u16string &, std::uint64_t)> &on_entry_;
    State state_ = State::name;
    std::vector<unsigned char> pending_;
    std::u16string name_;
    std::uint64_t left_ = 0;
};

struct DecoderDeleter {
    void operator()(ZSTD_DCtx *d) const { ZSTD_freeDCtx(d); }
};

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

    // The decoder on its default settings, as the launcher uses it.
    std::unique_ptr<ZSTD_DCtx, DecoderDeleter> dctx(ZSTD_createDCtx());
    if (!dctx)
        fail_data("out of memory");
    std::string head = pe.read(start + HEADER_SIZE, std::min<std::uint64_t>(ZSTD_FRAMEHEADERSIZE_MAX, size - HEADER_SIZE));
    ZSTD_frameHeader frame{};
    if (ZSTD_getFrameHeader(&frame, head.data(), head.size()) != 0 || frame.frameType != ZSTD_frame)
        fail_data("attached data does not start with a zstd frame");
    if (frame.dictID != 0)
        fail_data("the frame names a dictionary");
    // The launcher trusts what it extracts by this checksum alone.
    if (!frame.checksumFlag)
        fail_data("the frame carries no content checksum");

    EntryParser parser(on_entry);
    std::vector<unsigned char> output(OUTPUT_CHUNK);
    std::uint64_t frame_end = size - TRAILER_SIZE, at = HEADER_SIZE;
    std::size_t remaining = 1;
    std::string entry_error;
    std::uint64_t decoded_at_error = 0;
    while (remaining != 0) {
        if (at >= frame_end)
            fail_data("the frame is cut short (it does not end before the trailer)");
        std::string input = pe.read(start + at, static_cast<std::size_t>(std::min<std::uint64_t>(INPUT_CHUNK, frame_end - at)));
        ZSTD_inBuffer in = {input.data(), input.size(), 0};
        while (in.pos < in.size && remaining != 0) {
            ZSTD_outBuffer out = {output.data(), output.size(), 0};
            remaining = ZSTD_decompressStream(dctx.get(), &out, &in);
            if (ZSTD_isError(remaining))
                fail_data(std::string("the frame does not decode: ") + ZSTD_getErrorName(remaining));
            // Damage shows up in the entries before the decoder catches it, so a malformed
            // entry stream is reported only when the frame's next block decoded too.
            if (entry_error.empty()) {
                try {
                    parser.feed(output.data(), out.pos);
                } catch (const std::runtime_error &e) {
                    entry_error = e.what();
                    decoded_at_error = parser.summary.entry_stream_bytes;
                }
            }
            parser.summary.entry_stream_bytes += out.pos;
            // Past a malformed entry, or past the end record, nothing the stream may hold
            // is left to read: the work stops within one more block, however much the rest
            // would decode to (a few bytes of input can stand for gigabytes).
            if (!entry_error.empty() && parser.summary.entry_stream_bytes - decoded_at_error > ZSTD_BLOCKSIZE_MAX)
                fail_data(entry_error);
        }
        at += in.pos;
    }
    if (!entry_error.empty())
        fail_data(entry_error);
    if (at != frame_end)
        fail_data(std::to_string(frame_end - at) + " bytes between the end of the frame and the trailer");
    if (!parser.ended())
        fail_data("the entry stream ends without its end record");

    std::string trailer = pe.read(start + frame_end, TRAILER_SIZE);
    std::uint64_t recorded = get64(trailer, ONEFILE_TRAILER_SIZE_OFFSET);
    if (trailer[0] != 0 || trailer[1] != 0 || recorded != size - ONEFILE_TRAILER_SIZE_BASE)
        fail_data("the trailer is wrong (expected two zero bytes and " +
                  std::to_string(size - ONEFILE_TRAILER_SIZE_BASE) + ")");

    AttachedSummary summary = parser.summary;
    summary.resource_bytes = size;
    for (unsigned long long w = frame.windowSize; w > 1; w >>= 1)
        summary.window_log++;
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
