/*
 * Turns a list of files into the attached data and passes it to a sink piece by piece.
 * write_attached_data emits the plain header, feeds the names, sizes and contents in list order
 * through a FrameWriter into a single zstd frame, and closes with a trailer computed from the
 * compressed total. Sizes go ahead of contents, so a file must still have its listed length when
 * it is read. The layout has to stay in step with EntryParser in packer/attached_reader.cpp.
 */
#include "packer/attached_writer.h"
#include "packer/failure.h"
#include "base/packed_format.h"
#include "packer/executable/little_endian.h"
#include "packer/host/host_system.h"

#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <algorithm>
#include <string>
#include <thread>

namespace {

constexpr int MIN_WINDOW_LOG = 10;
constexpr int MAX_WINDOW_LOG = 27;  // the launcher's decoder accepts no larger window
constexpr size_t READ_CHUNK = 1 << 20;

struct CompressorDeleter {
    void operator()(ZSTD_CCtx *c) const { ZSTD_freeCCtx(c); }
};

// Zstd returns errors as special size_t values, so a result must pass through here before it is
// used as a count.
void check(size_t result, const char *what)
{
    if (ZSTD_isError(result))
        fail(std::string(what) + ": " + ZSTD_getErrorName(result));
}

constexpr std::size_t HEADER_SIZE = ONEFILE_ATTACHED_DATA_HEADER_SIZE;
constexpr std::size_t TRAILER_SIZE = ONEFILE_ATTACHED_DATA_TRAILER_SIZE;

// Streams the entry stream through the compressor to the sink.
class FrameWriter {
public:
    // The sink is held by reference and the context is borrowed; both must outlive the writer.
    FrameWriter(const ByteSink &out, ZSTD_CCtx *cctx, std::uint64_t max_frame_bytes)
        : out_(out), cctx_(cctx), max_frame_bytes_(max_frame_bytes), buffer_(ZSTD_CStreamOutSize()) {}

    // In the continue mode this returns once the input is taken, though the compressor may still
    // hold output back. ZSTD_e_end must come with the last piece only: it loops until everything
    // is flushed and the frame is closed.
    void write(const void *data, size_t size, ZSTD_EndDirective mode = ZSTD_e_continue)
    {
        ZSTD_inBuffer in = {data, size, 0};
        bool finished = false;
        while (!finished) {
            ZSTD_outBuffer o = {buffer_.data(), buffer_.size(), 0};
            size_t remaining = ZSTD_compressStream2(cctx_, &o, &in, mode);
            check(remaining, "compression failed");
            compressed_ += o.pos;
            // Checked before the sink is called, so the sink gets no frame bytes beyond the limit.
            // The message adds header and trailer back to give the limit for the whole resource.
            if (compressed_ > max_frame_bytes_)
                fail("the compressed application grows beyond " +
                     std::to_string(max_frame_bytes_ + HEADER_SIZE + TRAILER_SIZE) +
                     " bytes, the most a Windows executable can hold (its sizes are 32-bit): "
                     "pack fewer files");
            out_(buffer_.data(), o.pos);
            finished = mode == ZSTD_e_end ? remaining == 0 : in.pos == in.size;
        }
        consumed_ += size;
    }
    std::uint64_t compressed() const { return compressed_; }
    std::uint64_t consumed() const { return consumed_; }

private:
    const ByteSink &out_;
    ZSTD_CCtx *cctx_;
    std::uint64_t max_frame_bytes_;
    std::vector<char> buffer_;
    std::uint64_t compressed_ = 0;
    std::uint64_t consumed_ = 0;
};

// The terminating zero unit is what tells the reader that the name is over: "ab" becomes three
// units, 6 bytes.
std::string name_bytes(const std::u16string &name)
{
    std::string bytes;
    for (char16_t unit : name)
        append16(bytes, unit);
    append16(bytes, 0);
    return bytes;
}

class Progress {
public:
    explicit Progress(bool enabled, size_t files) : enabled_(enabled), files_(files) {}
    void update(size_t file_index, const FrameWriter &w, bool final = false)
    {
        if (!enabled_)
            return;
        auto now = std::chrono::steady_clock::now();
        // At most one line per 200 ms, except for the final one, which must show the finished
        // totals.
        if (!final && now - last_ < std::chrono::milliseconds(200))
            return;
        last_ = now;
        double seconds = std::chrono::duration<double>(now - start_).count();
        double in_mb = w.consumed() / 1e6, out_mb = w.compressed() / 1e6;
        // The carriage return rewrites the line in place, and the trailing spaces cover leftovers
        // of a longer one. The ratio is guarded because the compressor can take input for a while
        // before it gives any output.
        std::fprintf(stderr, "\r%zu/%zu files  %.1f MB -> %.1f MB  ratio %.2f  %.1f MB/s   ", file_index, files_,
                     in_mb, out_mb, out_mb > 0 ? in_mb / out_mb : 0.0, seconds > 0 ? in_mb / seconds : 0.0);
        if (final)
            std::fputc('\n', stderr);
    }

private:
    bool enabled_;
    size_t files_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace

// Must count exactly what write_attached_data feeds to the frame. One file "a.txt" of 100 bytes
// gives 2 + 2 * (5 + 1) + 8 + 100 = 122; an empty list gives 2.
std::uint64_t entry_stream_size(const std::vector<AppFile> &files)
{
    std::uint64_t total = 2;  // the end record
    for (const auto &f : files)
        total += 2 * (f.name.size() + 1) + 8 + f.size;
    return total;
}

// The smallest window that covers the whole stream, within the two bounds: 1024 bytes give 10,
// 1025 give 11, and anything above 128 MiB stays at 27.
int window_log_for(std::uint64_t bytes)
{
    int log = MIN_WINDOW_LOG;
    while (log < MAX_WINDOW_LOG && (std::uint64_t{1} << log) < bytes)
        log++;
    return log;
}

AttachedStats write_attached_data(const std::vector<AppFile> &files, const ByteSink &out,
                                  const CompressionOptions &options)
{
    // Keeps the subtraction that sets the frame's limit from wrapping to a huge number.
    if (options.max_bytes < HEADER_SIZE + TRAILER_SIZE)
        fail("no room for the attached data");
    out(ONEFILE_ATTACHED_DATA_HEADER, HEADER_SIZE);

    std::unique_ptr<ZSTD_CCtx, CompressorDeleter> cctx(ZSTD_createCCtx());
    if (!cctx)
        fail("out of memory");
    std::uint64_t stream_bytes = entry_stream_size(files);
    // hardware_concurrency may return 0 when the count is unknown; the std::max below turns that
    // into one worker.
    int jobs = options.jobs > 0 ? options.jobs : static_cast<int>(std::thread::hardware_concurrency());
    ZSTD_CCtx *c = cctx.get();
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, options.level), "compression level");
    // Set explicitly because long-distance matching would otherwise raise the default window to
    // 128 MiB, even for a small application.
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log_for(stream_bytes)), "window size");
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1), "long-distance matching");
    // The decoder verifies it at the end of the frame: damage cannot go unnoticed.
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1), "checksum");
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0), "content size");
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_dictIDFlag, 0), "dictionary id");
    // Always the multi-threaded mode, even with one worker: its bytes do not depend on the
    // number of workers, while the single-threaded mode's differ.
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, std::max(jobs, 1)), "worker threads");

    FrameWriter frame(out, c, options.max_bytes - HEADER_SIZE - TRAILER_SIZE);
    Progress progress(options.progress, files.size());
    std::vector<char> chunk(READ_CHUNK);
    size_t index = 0;
    for (const auto &f : files) {
        std::string name = name_bytes(f.name);
        unsigned char size[ONEFILE_ENTRY_SIZE_BYTES];
        put_le(size, sizeof size, f.size);
        frame.write(name.data(), name.size());
        frame.write(size, sizeof size);
        // The size just written is f.size, so the kept content must have that length, or the
        // reader would look for the next name at the wrong byte.
        if (f.content) {
            frame.write(f.content->data(), f.content->size());
            progress.update(++index, frame);
            continue;
        }
        std::ifstream in(system_path(f.source), std::ios::binary);
        if (!in)
            fail("cannot read " + utf8_of(f.source));
        std::uint64_t left = f.size;
        while (left > 0) {
            size_t n = static_cast<size_t>(std::min<std::uint64_t>(left, chunk.size()));
            in.read(chunk.data(), static_cast<std::streamsize>(n));
            // A short read means the file shrank. The promised size is already in the frame and
            // cannot be taken back, so packing stops.
            if (static_cast<size_t>(in.gcount()) != n)
                fail("file changed while packing: " + utf8_of(f.source));
            frame.write(chunk.data(), n);
            left -= n;
        }
        // One byte beyond the listed size shows that the file grew.
        if (in.peek() != std::ifstream::traits_type::eof())
            fail("file changed while packing: " + utf8_of(f.source));
        progress.update(++index, frame);
    }
    const char end_record[2] = {0, 0};
    // The end record is an empty name. Only after this call is frame.compressed() final, so the
    // trailer has to be computed below it.
    frame.write(end_record, sizeof end_record, ZSTD_e_end);
    progress.update(index, frame, true);

    std::uint64_t resource_size = HEADER_SIZE + frame.compressed() + TRAILER_SIZE;
    unsigned char trailer[TRAILER_SIZE] = {0, 0};
    // The first two trailer bytes stay zero. The reader repeats this subtraction on the resource's
    // real size and compares.
    put_le(trailer + ONEFILE_TRAILER_SIZE_OFFSET, TRAILER_SIZE - ONEFILE_TRAILER_SIZE_OFFSET,
           resource_size - ONEFILE_TRAILER_SIZE_BASE);
    out(reinterpret_cast<char *>(trailer), sizeof trailer);
    return {stream_bytes, resource_size};
}
