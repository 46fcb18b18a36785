// The one loop over a folder's entries that the tests and their fixtures share.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// Calls `visit` with the find data of every entry of `folder` but "." and "..", in the
// order the system lists them; nothing for a folder that cannot be listed.
template <class Visit>
void for_each_entry(const std::wstring &folder, Visit visit)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        if (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0)
            visit(found);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

inline std::uint64_t entry_size(const WIN32_FIND_DATAW &found)
{
    return ((std::uint64_t)found.nFileSizeHigh << 32) | found.nFileSizeLow;
}

inline std::uint64_t entry_write_time(const WIN32_FIND_DATAW &found)
{
    return ((std::uint64_t)found.ftLastWriteTime.dwHighDateTime << 32) | found.ftLastWriteTime.dwLowDateTime;
}
