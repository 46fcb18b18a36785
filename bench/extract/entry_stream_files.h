// The extraction's two halves done apart, for the floors: the entry stream decoded (into
// memory when it is to be written), then its files written from memory the way the launcher's writer does,
// and the plainest removal of the tree. A cost hook lets a program see what each piece
// of the stream cost; the floors pass none.
#pragma once

#include "bench/extract/resource_bytes.h"

#include <string.h>
#include <zstd.h>

#include <set>
#include <string>
#include <vector>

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

// Decodes the frame one 128 KiB step at a time into one buffer, as the launcher does; with
// `keep` the steps are gathered into the returned stream. Each step's decoder time goes to
// the hook at the position of the bytes it produced.
static inline std::vector<uint8_t> decode_all(ResourceBytes data, bool keep, CostHook hook = NULL)
{
    std::vector<uint8_t> stream;
    static uint8_t step[STREAM_STEP];
    ZSTD_DCtx *context = ZSTD_createDCtx();
    ZSTD_inBuffer in = {data.bytes + 3, (size_t)data.size - 3, 0};
    size_t position = 0, result;
    do {
        ZSTD_outBuffer out = {step, STREAM_STEP, 0};
        double start = hook ? counter_ms() : 0;
        result = ZSTD_decompressStream(context, &out, &in);
        if (hook)
            hook(position, counter_ms() - start);
        if (ZSTD_isError(result)) {
            fprintf(stderr, "decode error: %s\n", ZSTD_getErrorName(result));
            exit(2);
        }
        if (keep)
            stream.insert(stream.end(), step, step + out.pos);
        position += out.pos;
    } while (result != 0);
    ZSTD_freeDCtx(context);
    return stream;
}

struct WrittenTree {
    size_t files, directories;
};

// Writes every file of the decoded stream below root: each directory made once, each file
// created, written in 32 KiB chunks copied through one small buffer (writing straight out
// of the whole decoded stream is slower under Wine) and closed. Opening a file is charged
// to its first byte, closing it to its end.
static inline WrittenTree write_files(const std::vector<uint8_t> &stream, const std::wstring &root,
                                      CostHook hook = NULL)
{
    std::set<std::wstring> made;
    size_t at = 0, files = 0;
    double mark = hook ? counter_ms() : 0;
    auto charge = [&](size_t position) {
        if (hook) {
            double now = counter_ms();
            hook(position, now - mark);
            mark = now;
        }
    };
    for (;;) {
        std::wstring name;
        for (;; at += 2) {
            wchar_t unit = (wchar_t)(stream[at] | stream[at + 1] << 8);
            if (unit == 0)
                break;
            name.push_back(unit);
        }
        at += 2;
        if (name.empty())
            break;
        uint64_t size = 0;
        for (int i = 7; i >= 0; i--)
            size = size << 8 | stream[at + i];
        at += 8;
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
        charge(at);
        static uint8_t chunk[FILE_CHUNK];
        for (uint64_t left = size; left > 0;) {
            DWORD n = left < FILE_CHUNK ? (DWORD)left : FILE_CHUNK;
            memcpy(chunk, stream.data() + at, n);
            DWORD written;
            WriteFile(file, chunk, n, &written, NULL);
            charge(at);
            at += n;
            left -= n;
        }
        CloseHandle(file);
        charge(at);
        files++;
    }
    return {files, made.size()};
}

// A fresh directory below %TEMP% for one program's tree.
static inline std::wstring fresh_root(const wchar_t *prefix)
{
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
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
