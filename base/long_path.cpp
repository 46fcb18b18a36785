#include "base/long_path.h"

#include <windows.h>

constexpr wchar_t LONG_PREFIX[] = L"\\\\?\\";
constexpr wchar_t LONG_UNC_PREFIX[] = L"\\\\?\\UNC\\";
constexpr wchar_t DEVICE_PREFIX[] = L"\\\\.\\";
constexpr size_t LONG_PREFIX_LENGTH = 4;
constexpr size_t LONG_UNC_PREFIX_LENGTH = 8;
constexpr size_t SHARE_PREFIX_LENGTH = 2;  // "\\" of \\server\share

bool make_long_path(wchar_t *destination, const wchar_t *path, size_t capacity)
{
    SetLastError(ERROR_BAD_PATHNAME);
    if (path == NULL || path[0] == 0 || capacity <= LONG_UNC_PREFIX_LENGTH)
        return false;
    // Made full behind room for the prefix, so that nothing is copied twice.
    wchar_t *full = destination + LONG_PREFIX_LENGTH;
    DWORD room = (DWORD)(capacity - LONG_PREFIX_LENGTH);
    DWORD length = GetFullPathNameW(path, room, full, NULL);
    // When the buffer is too short, the call returns the size it needs, not a length written.
    if (length == 0 || length >= room) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // Tested before the share form, since these paths begin with two backslashes as well.
    if (wcsncmp(full, LONG_PREFIX, LONG_PREFIX_LENGTH) == 0 || wcsncmp(full, DEVICE_PREFIX, LONG_PREFIX_LENGTH) == 0) {
        wmemmove(destination, full, length + 1);
        return true;
    }
    if (wcsncmp(full, L"\\\\", SHARE_PREFIX_LENGTH) == 0) {
        // \\server\share\... becomes \\?\UNC\server\share\...
        size_t rest = length - SHARE_PREFIX_LENGTH;
        if (LONG_UNC_PREFIX_LENGTH + rest + 1 > capacity) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return false;
        }
        // The ranges overlap, and the text must move before the prefix is written: its 8
        // characters would cover the start of the text at place 6.
        wmemmove(destination + LONG_UNC_PREFIX_LENGTH, full + SHARE_PREFIX_LENGTH, rest + 1);
        wmemcpy(destination, LONG_UNC_PREFIX, LONG_UNC_PREFIX_LENGTH);
        return true;
    }
    wmemcpy(destination, LONG_PREFIX, LONG_PREFIX_LENGTH);
    return true;
}

// For \\?\C:\a the result is 6; for \\?\UNC\srv\share\a it is 17, the place of the backslash after
// the share.
size_t long_path_root_length(const wchar_t *long_path)
{
    if (wcsncmp(long_path, LONG_UNC_PREFIX, LONG_UNC_PREFIX_LENGTH) == 0) {
        // Past the server's name and the share's.
        const wchar_t *server_end = wcschr(long_path + LONG_UNC_PREFIX_LENGTH, L'\\');
        if (server_end == NULL)
            return wcslen(long_path);
        const wchar_t *share_end = wcschr(server_end + 1, L'\\');
        return share_end == NULL ? wcslen(long_path) : (size_t)(share_end - long_path);
    }
    if (wcsncmp(long_path, LONG_PREFIX, LONG_PREFIX_LENGTH) == 0 && long_path[LONG_PREFIX_LENGTH] != 0 &&
        long_path[LONG_PREFIX_LENGTH + 1] == L':')
        return LONG_PREFIX_LENGTH + 2;
    return 0;
}
