// The \\?\ form in which the launcher hands every path to the system.
#include "base/capacities.h"
#include "base/long_path.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <string>

namespace {

// Gives the base the relative case expects. The current directory ends in a backslash only at a
// drive root, so "Z:\" comes back as "Z:" and the case can append "\relative" without doubling the
// separator.
std::wstring current_directory()
{
    wchar_t buffer[MAX_PATH * 4];
    DWORD length = GetCurrentDirectoryW(MAX_PATH * 4, buffer);
    std::wstring text(buffer, length);
    if (!text.empty() && text.back() == L'\\')
        text.pop_back();
    return text;
}

TEST(LongPath, IsMadeFullAndPrefixedOnceForDrivesSharesAndLongFormsAlike)
{
    const std::wstring here = current_directory();
    struct Case {
        std::wstring path, expected;
    };
    const Case cases[] = {
        {L"C:\\a\\b", L"\\\\?\\C:\\a\\b"},
        {L"C:\\a\\.\\x\\..\\b", L"\\\\?\\C:\\a\\b"},
        {L"C:/a/b", L"\\\\?\\C:\\a\\b"},
        {L"\\\\server\\share\\dir", L"\\\\?\\UNC\\server\\share\\dir"},
        {L"\\\\?\\C:\\kept\\as\\is", L"\\\\?\\C:\\kept\\as\\is"},
        {L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share"},
        {L"\\\\.\\C:\\device\\form", L"\\\\.\\C:\\device\\form"},
        {L"relative", L"\\\\?\\" + here + L"\\relative"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        wchar_t out[LONG_PATH_CAPACITY];
        ASSERT_TRUE(make_long_path(out, c.path.c_str(), LONG_PATH_CAPACITY));
        EXPECT_EQ(std::wstring(out), c.expected);
    }
}

TEST(LongPath, APathBeyondTheCapacityOrEmptyIsRefused)
{
    wchar_t out[LONG_PATH_CAPACITY];
    std::wstring deep = L"C:";
    while (deep.size() < LONG_PATH_CAPACITY)
        deep += L"\\abcdefg";
    EXPECT_FALSE(make_long_path(out, deep.c_str(), LONG_PATH_CAPACITY));
    EXPECT_FALSE(make_long_path(out, L"", LONG_PATH_CAPACITY));
    // The share's form is longer than the plain one: its growth is checked too. This one
    // fits the room left for the prefix, and only the six characters more do not fit.
    std::wstring share = L"\\\\server\\share";
    while (share.size() + 6 < 64)
        share += L"\\x";
    wchar_t small[64];
    EXPECT_FALSE(make_long_path(small, share.c_str(), 64));
}

TEST(LongPath, TheVolumesPartEndsBehindTheDriveOrTheShare)
{
    EXPECT_EQ(long_path_root_length(L"\\\\?\\C:\\a\\b"), 6u);
    EXPECT_EQ(long_path_root_length(L"\\\\?\\C:"), 6u);
    EXPECT_EQ(long_path_root_length(L"\\\\?\\UNC\\server\\share\\a"), wcslen(L"\\\\?\\UNC\\server\\share"));
    EXPECT_EQ(long_path_root_length(L"\\\\?\\UNC\\server\\share"), wcslen(L"\\\\?\\UNC\\server\\share"));
    EXPECT_EQ(long_path_root_length(L"\\\\?\\UNC\\server"), wcslen(L"\\\\?\\UNC\\server"));
    EXPECT_EQ(long_path_root_length(L"C:\\plain"), 0u);
}

}  // namespace
