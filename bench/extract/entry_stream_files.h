// Extraction's writing half, for the floors: the entry stream's files written the way the
// launcher's writer does (with the decoder's time kept apart), and the plainest removal of
// the tree. A cost hook lets a program see what each piece of the stream cost.
#pragma once

#include "bench/extract/resource_bytes.h"

#include <string.h>
#include <zstd.h>

#include <algorithm>
#include <set>
#include <string>

enum { STREAM_STEP = 131072, FILE_CHUNK = 32768 };

// Called with a stream position and the milliseconds the work at that position took.
typedef void (*CostHook)(size_t position, double ms);

static inline double counter_ms(void)
{
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return (double)now.QuadPart * 1000.0 / (double)frequency.QuadPart;
}

// Serves the entry stream in the launcher's steps: the frame decoded 128 KiB at a time
// into a single buffer, each step served before the next is decoded, so that the floor
// measures the decoding and the writing without the ring's overlap. The time spent in
// the decoder is kept apart.
struct StreamReader {
    ZSTD_DCtx *context;
    ZSTD_inBuffer in;
    uint8_t step[STREAM_STEP];
    size_t served, filled;
    size_t position;  // stream bytes served so far
    double decode_ms;
};

static inline void open_stream(StreamReader *r, ResourceBytes data)
{
    r->context = ZSTD_createDCtx();
    ResourceBytes frame = frames_of(data);
    r->in = {frame.bytes, (size_t)frame.size, 0};
    r->served = r->filled = r->position = 0;
    r->decode_ms = 0;
}

static inline void read_stream(StreamReader *r, void *destination, size_t count)
{
    uint8_t *out = (uint8_t *)destination;
    while (count > 0) {
        if (r->served == r->filled) {
            ZSTD_outBuffer step = {r->step, STREAM_STEP, 0};
            double start = counter_ms();
            size_t result = ZSTD_decompressStream(r->context, &step, &r->in);
            r->decode_ms += counter_ms() - start;
            // A call may yield nothing where one frame ends and the next begins.
            if (ZSTD_isError(result) || (step.pos == 0 && r->in.pos == r->in.size)) {
                fprintf(stderr, "decode error\n");
                exit(2);
            }
            r->served = 0;
            r->filled = step.pos;
        }
        size_t n = std::min(count, r->filled - r->served);
        memcpy(out, r->step + r->served, n);
        r->served += n;
        r->position += n;
        out += n;
        count -= n;
    }
}

struct WrittenTree {
    size_t files, directories;
    double decode_ms;  // of the time writing took, what the decoder took
};

// Writes every file of the stream below root: each directory made once, each file
// created, written in 32 KiB chunks and closed, as the launcher's writer does (which
// writes them straight from its ring; here each chunk is copied through one small buffer).
// Each of these calls' time goes to the hook: opening at the file's first byte, a chunk
// at its own, closing at the file's end.
static inline WrittenTree write_files(ResourceBytes data, const std::wstring &root, CostHook hook = NULL)
{
    static StreamReader reader;
    StreamReader *r = &reader;
    open_stream(r, data);
    std::set<std::wstring> made;
    size_t files = 0;
    double start;
    auto charge = [&](size_t position) {
        if (hook)
            hook(position, counter_ms() - start);
    };
    for (;;) {
        std::wstring name;
        for (;;) {
            uint8_t unit[2];
            read_stream(r, unit, 2);
            if (unit[0] == 0 && unit[1] == 0)
                break;
            name.push_back((wchar_t)(unit[0] | unit[1] << 8));
        }
        if (name.empty())
            break;
        uint8_t size_bytes[8];
        read_stream(r, size_bytes, 8);
        uint64_t size = 0;
        for (int i = 7; i >= 0; i--)
            size = size << 8 | size_bytes[i];

        start = counter_ms();
        std::wstring path = root + L"\\" + name;
        for (size_t cut = root.size(); cut != std::wstring::npos; cut = path.find(L'\\', cut + 1)) {
            std::wstring directory = path.substr(0, cut);
            if (made.insert(directory).second)
                CreateDirectoryW(directory.c_str(), NULL);
        }
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, NULL, CREATE_ALWAYS, 0, NULL);
        if (file == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "cannot open %ls\n", path.c_str());
            exit(2);
        }
        charge(r->position);
        static uint8_t chunk[FILE_CHUNK];
        for (uint64_t left = size; left > 0;) {
            DWORD n = left < FILE_CHUNK ? (DWORD)left : FILE_CHUNK;
            read_stream(r, chunk, n);
            start = counter_ms();
            DWORD written;
            WriteFile(file, chunk, n, &written, NULL);
            charge(r->position - n);
            left -= n;
        }
        start = counter_ms();
        CloseHandle(file);
        charge(r->position);
        files++;
    }
    ZSTD_freeDCtx(r->context);
    return {files, made.size(), r->decode_ms};
}

// A fresh directory below %TEMP% for one program's tree. The tree is removed recursively
// at the end, so without a temporary folder nothing is made.
static inline std::wstring fresh_root(const wchar_t *prefix)
{
    wchar_t temp[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH) {
        fprintf(stderr, "no temporary folder (%lu)\n", GetLastError());
        exit(2);
    }
    return std::wstring(temp) + prefix + std::to_wstring(GetCurrentProcessId());
}

static inline void remove_directory_tree(const std::wstring &path)
{
    WIN32_FIND_DATAW found;
    HANDLE listing = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, NULL,
                                      FIND_FIRST_EX_LARGE_FETCH);
    if (listing != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_directory_tree(path + L"\\" + name);
            else
                DeleteFileW((path + L"\\" + name).c_str());
        } while (FindNextFileW(listing, &found));
        FindClose(listing);
    }
    RemoveDirectoryW(path.c_str());
}
