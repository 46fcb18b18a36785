// The floor of packing many small files on Windows: every file of a tree opened once,
// read whole and closed, as the packer must at least do, and nothing else. Prints
// "FILES n BYTES n MS t".   usage: floor_open_read.exe DIRECTORY
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

unsigned long long files, bytes;
std::vector<char> buffer(1 << 20);

bool read_tree(const std::wstring &directory)
{
    WIN32_FIND_DATAW entry;
    HANDLE listing = FindFirstFileExW((directory + L"\\*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                      NULL, 0);
    if (listing == INVALID_HANDLE_VALUE)
        return false;
    bool ok = true;
    do {
        std::wstring name = entry.cFileName, path = directory + L"\\" + name;
        if (name == L"." || name == L"..")
            continue;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            ok = read_tree(path) && ok;
            continue;
        }
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
        if (file == INVALID_HANDLE_VALUE)
            return false;
        DWORD got = 0;
        while (ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, NULL) && got > 0)
            bytes += got;
        CloseHandle(file);
        files++;
    } while (FindNextFileW(listing, &entry));
    FindClose(listing);
    return ok;
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2)
        return 2;
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    std::wstring root = argv[1];
    if (root.rfind(L"\\\\?\\", 0) != 0)
        root = L"\\\\?\\" + root;
    bool ok = read_tree(root);
    QueryPerformanceCounter(&end);
    std::printf("FILES %llu BYTES %llu MS %.0f\n", files, bytes,
                1000.0 * double(end.QuadPart - start.QuadPart) / double(frequency.QuadPart));
    return ok ? 0 : 1;
}
