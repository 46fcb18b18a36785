// Floor of extraction's writing: the same files and directories, from memory, written
// with 32 KiB WriteFile calls into a fresh directory below %TEMP%. Each chunk is first
// copied into one small buffer, as the launcher hands the writer what it decoded: writing
// straight out of the whole decoded stream is slower under Wine, and a floor must be the
// fastest honest program for its job. The entry stream is
// decoded into memory first; that time is taken out of the reported moment, so the
// figure launch_timer prints is process start plus writing alone.
// Then the floor of the end of a run: the same fresh tree removed by the plainest walk,
// DeleteFileW on each file and RemoveDirectoryW on each directory, bottom-up.
//
//   floor_write PACKED.exe   -> "FILES <n> DIRECTORIES <m>", "RUN_CODE <ticks>",
//                               then "REMOVE_MS <milliseconds>"
#include "bench/extract/resource_bytes.h"

#include <string.h>
#include <zstd.h>

#include <set>
#include <string>
#include <vector>

static std::vector<uint8_t> decode_all(ResourceBytes data)
{
    std::vector<uint8_t> stream;
    ZSTD_DCtx *context = ZSTD_createDCtx();
    ZSTD_inBuffer in = {data.bytes + 3, (size_t)data.size - 3, 0};
    size_t result;
    do {
        size_t at = stream.size();
        stream.resize(at + 131072);
        ZSTD_outBuffer out = {stream.data() + at, 131072, 0};
        result = ZSTD_decompressStream(context, &out, &in);
        if (ZSTD_isError(result)) {
            fprintf(stderr, "decode error: %s\n", ZSTD_getErrorName(result));
            exit(2);
        }
        stream.resize(at + out.pos);
    } while (result != 0);
    ZSTD_freeDCtx(context);
    return stream;
}

static void remove_directory_tree(const std::wstring &path)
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

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: floor_write PACKED.exe\n");
        return 2;
    }
    unsigned long long load_start = precise_now();
    std::vector<uint8_t> stream = decode_all(map_attached_data(argv[1]));
    unsigned long long load_time = precise_now() - load_start;

    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    std::wstring root = std::wstring(temp) + L"floor_write_" + std::to_wstring(GetCurrentProcessId());
    std::set<std::wstring> made;
    size_t at = 0, files = 0;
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
            return 2;
        }
        static uint8_t chunk[32768];
        for (uint64_t left = size; left > 0;) {
            DWORD n = left < 32768 ? (DWORD)left : 32768;
            memcpy(chunk, stream.data() + at, n);
            DWORD written;
            WriteFile(file, chunk, n, &written, NULL);
            at += n;
            left -= n;
        }
        CloseHandle(file);
        files++;
    }
    printf("FILES %zu DIRECTORIES %zu\n", files, made.size());
    report_run_code(precise_now() - load_time);
    unsigned long long remove_start = precise_now();
    remove_directory_tree(root);
    printf("REMOVE_MS %.1f\n", (double)(precise_now() - remove_start) / 10000.0);
    return 0;
}
