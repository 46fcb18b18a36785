// Floors of the extraction of attached data in several frames, on as many threads as the
// launcher takes (the cores of the process's affinity, at most one a frame):
//   decode: every frame decoded by the next free thread into a 128 KiB buffer of its own,
//           nothing written;
//   write:  the files of each frame (those whose entry begins in it, whole) written by the
//           next free thread, each file created, written from one 128 KiB buffer of zeros
//           and closed, its directories made once; the listing of the files, which decodes
//           the stream, is done first and taken out of the reported moment.
//
//   floor_frames decode|write PACKED.exe  -> "THREADS <n> FRAMES <m>", "RUN_CODE <ticks>"
#include "bench/extract/entry_stream_files.h"
#include "base/frame_table.h"
#include "base/little_endian.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t STEP = STREAM_STEP;

struct Listed {
    std::wstring name;
    uint64_t size;
};

ResourceBytes data;
FrameTable table;
std::vector<std::vector<Listed>> files_of_frame;
std::wstring root;
std::mutex directory_lock;
std::set<std::wstring> made;
std::atomic<uint32_t> next_frame{0};

void fail(const char *what)
{
    fprintf(stderr, "floor_frames: %s\n", what);
    exit(2);
}

void decode_frame(uint32_t i, ZSTD_DCtx *context, uint8_t *buffer, const std::function<void(const uint8_t *, size_t)> &out)
{
    ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
    uint64_t begin = table.frames[i].resource_offset;
    ZSTD_inBuffer in = {data.bytes + begin, (size_t)(frame_resource_end(&table, i) - begin), 0};
    size_t result;
    do {
        ZSTD_outBuffer o = {buffer, STEP, 0};
        result = ZSTD_decompressStream(context, &o, &in);
        if (ZSTD_isError(result))
            fail("decode error");
        if (out)
            out(buffer, o.pos);
    } while (result != 0);
}

// The files whose entries begin in each frame, from the whole stream decoded in order.
void list_files(void)
{
    ZSTD_DCtx *context = ZSTD_createDCtx();
    static uint8_t buffer[STEP];
    std::wstring name;
    std::string pending;  // a name unit's or the size's bytes so far
    bool in_size = false, ended = false;
    uint64_t left = 0, position = 0, entry_start = 0;
    files_of_frame.assign(table.count, {});
    auto take = [&](const uint8_t *p, size_t n) {
        for (size_t k = 0; k < n && !ended;) {
            if (left > 0) {
                size_t m = (size_t)std::min<uint64_t>(left, n - k);
                left -= m, k += m, position += m;
                continue;
            }
            if (!in_size && name.empty() && pending.empty())
                entry_start = position;
            pending.push_back((char)p[k++]);
            position++;
            if (!in_size && pending.size() == 2) {
                wchar_t unit = (wchar_t)get_le(pending.data(), 2);
                pending.clear();
                if (unit != 0)
                    name.push_back(unit);
                else if (name.empty())
                    ended = true;
                else
                    in_size = true;
            } else if (in_size && pending.size() == 8) {
                left = get_le(pending.data(), 8);
                uint32_t f = 0;
                while (f + 1 < table.count && table.frames[f + 1].stream_offset <= entry_start)
                    f++;
                files_of_frame[f].push_back({name, left});
                name.clear(), pending.clear(), in_size = false;
            }
        }
    };
    for (uint32_t frame = 0; frame < table.count; frame++)
        decode_frame(frame, context, buffer, take);
    ZSTD_freeDCtx(context);
}

void make_directories(const std::wstring &path)
{
    std::lock_guard<std::mutex> lock(directory_lock);
    for (size_t cut = root.size(); cut != std::wstring::npos; cut = path.find(L'\\', cut + 1)) {
        std::wstring directory = path.substr(0, cut);
        if (made.insert(directory).second)
            CreateDirectoryW(directory.c_str(), NULL);
    }
}

void write_frame_files(uint32_t i)
{
    static const uint8_t zeros[STEP] = {};
    for (const Listed &f : files_of_frame[i]) {
        std::wstring path = root + L"\\" + f.name;
        make_directories(path);
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, NULL, CREATE_ALWAYS, 0, NULL);
        if (file == INVALID_HANDLE_VALUE)
            fail("cannot create a file");
        for (uint64_t left = f.size; left > 0;) {
            DWORD n = (DWORD)std::min<uint64_t>(left, STEP), written;
            if (!WriteFile(file, zeros, n, &written, NULL))
                fail("cannot write");
            left -= n;
        }
        CloseHandle(file);
    }
}

uint32_t thread_count(void)
{
    DWORD_PTR process_mask = 0, system_mask = 0;
    uint32_t cores = GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask
                         ? (uint32_t)__builtin_popcountll(process_mask)
                         : 1;
    return std::min(cores, table.count);
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3 || (wcscmp(argv[1], L"decode") != 0 && wcscmp(argv[1], L"write") != 0)) {
        fprintf(stderr, "usage: floor_frames decode|write PACKED.exe\n");
        return 2;
    }
    bool writing = wcscmp(argv[1], L"write") == 0;
    data = map_attached_data(argv[2]);
    if (read_frame_table(data.bytes, data.size, data.size, &table) != FRAME_TABLE_PRESENT)
        fail("no frame table: the data is one frame (floor_decode and floor_write measure that)");
    unsigned long long setup_start = precise_now();
    if (writing) {
        list_files();
        root = fresh_root(L"floor_frames_");
    }
    unsigned long long setup = precise_now() - setup_start;
    uint32_t threads = thread_count();
    std::vector<std::thread> workers;
    for (uint32_t t = 0; t < threads; t++)
        workers.emplace_back([writing] {
            ZSTD_DCtx *context = ZSTD_createDCtx();
            std::vector<uint8_t> buffer(STEP);
            for (uint32_t i; (i = next_frame++) < table.count;) {
                if (writing)
                    write_frame_files(i);
                else
                    decode_frame(i, context, buffer.data(), nullptr);
            }
            ZSTD_freeDCtx(context);
        });
    for (auto &w : workers)
        w.join();
    printf("THREADS %u FRAMES %u\n", threads, table.count);
    report_run_code(precise_now() - setup);
    if (writing)
        remove_directory_tree(root);
    return 0;
}
