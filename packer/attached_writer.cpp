#include "packer/attached_writer.h"
#include "packer/failure.h"
#include "packer/frame_cuts.h"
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
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

constexpr int MIN_WINDOW_LOG = 10;
constexpr int MAX_WINDOW_LOG = 27;  // the launcher's decoder accepts no larger window
constexpr size_t READ_CHUNK = 1 << 20;
// Frames compressed at once: at level 19 each compressor holds some hundreds of MiB.
constexpr unsigned MAX_FRAMES_AT_ONCE = 8;
constexpr std::size_t CHECKSUM_BYTES = 4;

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

std::string size_limit_message(std::uint64_t max_frame_bytes)
{
    return "the compressed application grows beyond " + std::to_string(max_frame_bytes + HEADER_SIZE + TRAILER_SIZE) +
           " bytes, the most a Windows executable can hold (its sizes are 32-bit): pack fewer files";
}

// Streams bytes through the compressor to the sink. `compressed_so_far` counts what all
// frames have produced, against the limit.
class FrameWriter {
public:
    FrameWriter(const ByteSink &out, ZSTD_CCtx *cctx, std::uint64_t max_frame_bytes,
                std::atomic<std::uint64_t> &compressed_so_far)
        : out_(out), cctx_(cctx), max_frame_bytes_(max_frame_bytes), compressed_so_far_(compressed_so_far),
          buffer_(ZSTD_CStreamOutSize()) {}

    void write(const void *data, size_t size, ZSTD_EndDirective mode = ZSTD_e_continue)
    {
        ZSTD_inBuffer in = {data, size, 0};
        bool finished = false;
        while (!finished) {
            ZSTD_outBuffer o = {buffer_.data(), buffer_.size(), 0};
            size_t remaining = ZSTD_compressStream2(cctx_, &o, &in, mode);
            check(remaining, "compression failed");
            if ((compressed_so_far_ += o.pos) > max_frame_bytes_)
                fail(size_limit_message(max_frame_bytes_));
            out_(buffer_.data(), o.pos);
            finished = mode == ZSTD_e_end ? remaining == 0 : in.pos == in.size;
        }
    }

private:
    const ByteSink &out_;
    ZSTD_CCtx *cctx_;
    std::uint64_t max_frame_bytes_;
    std::atomic<std::uint64_t> &compressed_so_far_;
    std::vector<char> buffer_;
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

// The bytes of the entry stream between two offsets, handed on in pieces: names and sizes
// built, contents read from the files (or taken from memory), each file checked to hold
// exactly the size the listing saw.
class EntryStreamSource {
public:
    explicit EntryStreamSource(const std::vector<AppFile> &files)
        : files_(files), places_(entry_places(files)), stream_bytes_(entry_stream_size(files)) {}

    std::uint64_t size() const { return stream_bytes_; }
    std::size_t files() const { return files_.size(); }
    // How many files lie wholly before `offset`.
    std::size_t files_before(std::uint64_t offset) const
    {
        std::size_t n = 0;
        while (n < files_.size() && places_[n].content_offset + files_[n].size <= offset)
            n++;
        return n;
    }

    void feed(std::uint64_t begin, std::uint64_t end, const std::function<void(const char *, std::size_t)> &out) const
    {
        std::vector<char> chunk(READ_CHUNK);
        for (std::size_t i = 0; i < files_.size(); i++) {
            const AppFile &f = files_[i];
            std::uint64_t entry = places_[i].entry_offset, content = places_[i].content_offset;
            if (content + f.size <= begin)
                continue;
            if (entry >= end)
                break;
            std::string head = name_bytes(f.name);
            unsigned char size[ONEFILE_ENTRY_SIZE_BYTES];
            put_le(size, sizeof size, f.size);
            head.append(reinterpret_cast<char *>(size), sizeof size);
            feed_piece(head.data(), entry, head.size(), begin, end, out);
            feed_content(f, content, begin, end, chunk, out);
        }
        const char end_record[2] = {0, 0};
        feed_piece(end_record, stream_bytes_ - sizeof end_record, sizeof end_record, begin, end, out);
    }

private:
    // Hands on the part of `size` bytes at stream offset `at` that lies in [begin, end).
    static void feed_piece(const char *data, std::uint64_t at, std::uint64_t size, std::uint64_t begin,
                           std::uint64_t end, const std::function<void(const char *, std::size_t)> &out)
    {
        std::uint64_t from = std::max(at, begin), to = std::min(at + size, end);
        if (from < to)
            out(data + (from - at), static_cast<std::size_t>(to - from));
    }

    static void feed_content(const AppFile &f, std::uint64_t content, std::uint64_t begin, std::uint64_t end,
                             std::vector<char> &chunk, const std::function<void(const char *, std::size_t)> &out)
    {
        std::uint64_t from = std::max(content, begin), to = std::min(content + f.size, end);
        if (from >= to)
            return;
        if (f.content) {
            out(f.content->data() + (from - content), static_cast<std::size_t>(to - from));
            return;
        }
        std::ifstream in(system_path(f.source), std::ios::binary);
        if (!in)
            fail("cannot read " + utf8_of(f.source));
        in.seekg(static_cast<std::streamoff>(from - content));
        for (std::uint64_t left = to - from; left > 0;) {
            size_t n = static_cast<size_t>(std::min<std::uint64_t>(left, chunk.size()));
            in.read(chunk.data(), static_cast<std::streamsize>(n));
            if (static_cast<size_t>(in.gcount()) != n)
                fail("file changed while packing: " + utf8_of(f.source));
            out(chunk.data(), n);
            left -= n;
        }
        if (to == content + f.size && in.peek() != std::ifstream::traits_type::eof())
            fail("file changed while packing: " + utf8_of(f.source));
    }

    const std::vector<AppFile> &files_;
    std::vector<EntryPlace> places_;
    std::uint64_t stream_bytes_;
};

class Progress {
public:
    Progress(bool enabled, const EntryStreamSource &source) : enabled_(enabled), source_(source) {}
    void update(std::uint64_t consumed, std::uint64_t compressed, bool final = false)
    {
        if (!enabled_)
            return;
        auto now = std::chrono::steady_clock::now();
        if (!final && now - last_ < std::chrono::milliseconds(200))
            return;
        last_ = now;
        double seconds = std::chrono::duration<double>(now - start_).count();
        double in_mb = consumed / 1e6, out_mb = compressed / 1e6;
        std::fprintf(stderr, "\r%zu/%zu files  %.1f MB -> %.1f MB  ratio %.2f  %.1f MB/s   ",
                     source_.files_before(consumed), source_.files(), in_mb, out_mb, out_mb > 0 ? in_mb / out_mb : 0.0,
                     seconds > 0 ? in_mb / seconds : 0.0);
        if (final)
            std::fputc('\n', stderr);
    }

private:
    bool enabled_;
    const EntryStreamSource &source_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_{};
};

// The compressor's settings for a frame of `frame_bytes` of the entry stream. Always the
// multi-threaded mode, even with one worker: its bytes do not depend on the number of
// workers, while the single-threaded mode's differ.
std::unique_ptr<ZSTD_CCtx, CompressorDeleter> frame_compressor(const CompressionOptions &options,
                                                                std::uint64_t frame_bytes, int workers,
                                                                bool several_frames)
{
    std::unique_ptr<ZSTD_CCtx, CompressorDeleter> cctx(ZSTD_createCCtx());
    if (!cctx)
        fail("out of memory");
    ZSTD_CCtx *c = cctx.get();
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, options.level), "compression level");
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log_for(frame_bytes)), "window size");
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1), "long-distance matching");
    // The decoder verifies it at the end of the frame: damage cannot go unnoticed.
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1), "checksum");
    // One of several frames states its size, so that its decoder holds no larger a window
    // than the frame.
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, several_frames ? 1 : 0), "content size");
    if (several_frames)
        check(ZSTD_CCtx_setPledgedSrcSize(c, frame_bytes), "content size");
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_dictIDFlag, 0), "dictionary id");
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, std::max(workers, 1)), "worker threads");
    return cctx;
}

// Several frames are compressed at once, each into memory, and handed on in order.
class FrameBatch {
public:
    FrameBatch(const EntryStreamSource &source, const std::vector<FrameCut> &cuts, const CompressionOptions &options,
               std::uint64_t max_frame_bytes, int jobs)
        : source_(source), cuts_(cuts), options_(options), max_frame_bytes_(max_frame_bytes),
          frames_(cuts.size()), done_(cuts.size(), false)
    {
        unsigned at_once = std::min<unsigned>({static_cast<unsigned>(jobs), MAX_FRAMES_AT_ONCE,
                                               static_cast<unsigned>(cuts.size())});
        workers_per_frame_ = std::max(1, jobs / static_cast<int>(at_once));
        for (unsigned t = 0; t < at_once; t++)
            threads_.emplace_back([this] { compress_frames(); });
    }
    ~FrameBatch()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            next_ = cuts_.size();
        }
        for (auto &t : threads_)
            t.join();
    }

    // Frame `i` once it is compressed; a failure of any frame's thread is thrown here.
    std::string take(std::size_t i)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A frame is taken only when the one before it has been: a thread takes frames
        // in order, so frames ahead of the one awaited are held only a few at a time.
        done_changed_.wait(lock, [&] { return done_[i] || error_; });
        if (error_)
            std::rethrow_exception(error_);
        return std::move(frames_[i]);
    }

    std::uint64_t stream_end(std::size_t i) const
    {
        return i + 1 < cuts_.size() ? cuts_[i + 1].stream_offset : source_.size();
    }

private:
    void compress_frames()
    {
        for (;;) {
            std::size_t i;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (next_ >= cuts_.size() || error_)
                    return;
                i = next_++;
            }
            try {
                std::string frame = compress_frame(i);
                std::lock_guard<std::mutex> lock(mutex_);
                frames_[i] = std::move(frame);
                done_[i] = true;
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!error_)
                    error_ = std::current_exception();
            }
            done_changed_.notify_all();
        }
    }

    std::string compress_frame(std::size_t i)
    {
        std::uint64_t begin = cuts_[i].stream_offset, end = stream_end(i);
        auto cctx = frame_compressor(options_, end - begin, workers_per_frame_, true);
        std::string compressed;
        ByteSink keep = [&](const char *data, std::size_t size) { compressed.append(data, size); };
        FrameWriter writer(keep, cctx.get(), max_frame_bytes_, compressed_so_far_);
        source_.feed(begin, end, [&](const char *data, std::size_t size) { writer.write(data, size); });
        writer.write(nullptr, 0, ZSTD_e_end);
        return compressed;
    }

    const EntryStreamSource &source_;
    const std::vector<FrameCut> &cuts_;
    const CompressionOptions &options_;
    std::uint64_t max_frame_bytes_;
    int workers_per_frame_;
    std::atomic<std::uint64_t> compressed_so_far_{0};
    std::mutex mutex_;
    std::condition_variable done_changed_;
    std::vector<std::string> frames_;
    std::vector<bool> done_;
    std::size_t next_ = 0;
    std::exception_ptr error_;
    std::vector<std::thread> threads_;
};

// 32-bit FNV-1a over every frame's content checksum, in order: the identity's hash for
// data in several frames.
class ChecksumHash {
public:
    void add(const std::string &frame)
    {
        for (std::size_t k = frame.size() - CHECKSUM_BYTES; k < frame.size(); k++)
            hash_ = (hash_ ^ static_cast<unsigned char>(frame[k])) * 16777619u;
    }
    std::uint32_t value() const { return hash_; }

private:
    std::uint32_t hash_ = 2166136261u;
};

std::string frame_table(const std::vector<AppFile> &files, const std::vector<FrameCut> &cuts,
                        const std::vector<std::uint64_t> &resource_offsets, std::uint64_t stream_bytes,
                        std::uint32_t checksum_hash)
{
    std::string content;
    for (std::size_t i = 0; i < cuts.size(); i++) {
        const FrameCut &cut = cuts[i];
        bool inside = cut.file != NO_FILE;
        append64(content, resource_offsets[i]);
        append64(content, cut.stream_offset);
        append64(content, inside ? cut.content_offset : 0);
        append64(content, inside ? files[cut.file].size : 0);
        const std::u16string &name = inside ? files[cut.file].name : std::u16string();
        append16(content, static_cast<std::uint16_t>(name.size()));
        for (char16_t unit : name)
            append16(content, unit);
    }
    append64(content, stream_bytes);
    // The content's length, counting itself and the hash behind it.
    std::uint32_t length = static_cast<std::uint32_t>(content.size() + 4 + 4);
    append32(content, length);
    append32(content, checksum_hash);
    std::string table;
    append32(table, ONEFILE_FRAME_TABLE_MAGIC);
    append32(table, static_cast<std::uint32_t>(content.size()));
    return table + content;
}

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

namespace {

void write_trailer(const ByteSink &out, std::uint64_t resource_size, std::uint32_t frame_count)
{
    unsigned char trailer[TRAILER_SIZE];
    put_le(trailer, ONEFILE_TRAILER_FRAME_COUNT_BYTES, frame_count);
    put_le(trailer + ONEFILE_TRAILER_SIZE_OFFSET, TRAILER_SIZE - ONEFILE_TRAILER_SIZE_OFFSET,
           resource_size - ONEFILE_TRAILER_SIZE_BASE);
    out(reinterpret_cast<char *>(trailer), sizeof trailer);
}

// One frame, streamed straight to the sink, on every worker.
std::uint64_t write_one_frame(const EntryStreamSource &source, const ByteSink &out, const CompressionOptions &options,
                              std::uint64_t max_frame_bytes, int jobs)
{
    auto cctx = frame_compressor(options, source.size(), jobs, false);
    std::atomic<std::uint64_t> compressed{0};
    FrameWriter writer(out, cctx.get(), max_frame_bytes, compressed);
    Progress progress(options.progress, source);
    std::uint64_t consumed = 0;
    source.feed(0, source.size(), [&](const char *data, std::size_t size) {
        writer.write(data, size);
        progress.update(consumed += size, compressed);
    });
    writer.write(nullptr, 0, ZSTD_e_end);
    progress.update(consumed, compressed, true);
    return compressed;
}

// Several frames, compressed at once and handed on in order, then their table.
std::uint64_t write_frames(const std::vector<AppFile> &files, const EntryStreamSource &source,
                           const std::vector<FrameCut> &cuts, const ByteSink &out, const CompressionOptions &options,
                           std::uint64_t max_frame_bytes, int jobs)
{
    Progress progress(options.progress, source);
    std::vector<std::uint64_t> resource_offsets;
    std::uint64_t compressed = 0;
    ChecksumHash checksums;
    FrameBatch batch(source, cuts, options, max_frame_bytes, jobs);
    for (std::size_t i = 0; i < cuts.size(); i++) {
        std::string frame = batch.take(i);
        resource_offsets.push_back(HEADER_SIZE + compressed);
        out(frame.data(), frame.size());
        compressed += frame.size();
        checksums.add(frame);
        progress.update(batch.stream_end(i), compressed, i + 1 == cuts.size());
    }
    std::string table = frame_table(files, cuts, resource_offsets, source.size(), checksums.value());
    if (compressed + table.size() > max_frame_bytes)
        fail(size_limit_message(max_frame_bytes));
    out(table.data(), table.size());
    return compressed + table.size();
}

}  // namespace

AttachedStats write_attached_data(const std::vector<AppFile> &files, const ByteSink &out,
                                  const CompressionOptions &options)
{
    if (options.max_bytes < HEADER_SIZE + TRAILER_SIZE)
        fail("no room for the attached data");
    out(ONEFILE_ATTACHED_DATA_HEADER, HEADER_SIZE);
    EntryStreamSource source(files);
    int jobs = options.jobs > 0 ? options.jobs : static_cast<int>(std::thread::hardware_concurrency());
    std::uint64_t max_frame_bytes = options.max_bytes - HEADER_SIZE - TRAILER_SIZE;
    std::vector<FrameCut> cuts = options.frames > 0 ? frame_cuts(files, options.frames) : frame_cuts(files);
    std::uint64_t compressed = cuts.size() == 1 ? write_one_frame(source, out, options, max_frame_bytes, jobs)
                                                : write_frames(files, source, cuts, out, options, max_frame_bytes,
                                                               std::max(jobs, 1));
    std::uint64_t resource_size = HEADER_SIZE + compressed + TRAILER_SIZE;
    write_trailer(out, resource_size, cuts.size() == 1 ? 0 : static_cast<std::uint32_t>(cuts.size()));
    return {source.size(), resource_size};
}
