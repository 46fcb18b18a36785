// The identity form of executable paths and the parse of the parent's identifier, called
// in this process (its own process is a live process running its own executable).
#include "state/launcher_state.h"
#include "base/own_executable.h"
#include "paths/role_detection.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const int FAST_FAIL = (int)FAST_FAIL_STATUS;

std::wstring helper_path() { return fixture(L"paths_helper.exe"); }

std::wstring short_form(const std::wstring &path)
{
    wchar_t buffer[4096];
    DWORD n = GetShortPathNameW(path.c_str(), buffer, 4096);
    EXPECT_GT(n, 0u) << narrow(path);
    return std::wstring(buffer, n);
}

std::wstring directory_of(const std::wstring &path) { return path.substr(0, path.rfind(L'\\')); }
std::wstring name_of(const std::wstring &path) { return path.substr(path.rfind(L'\\') + 1); }

std::wstring canonical(const std::wstring &source, uint32_t capacity = 2048)
{
    std::vector<wchar_t> buffer(capacity, 0);
    return make_canonical_path(buffer.data(), source.c_str(), capacity) ? buffer.data() : L"(cannot be opened)";
}

std::wstring short_directory(const std::wstring &path, size_t capacity = 2048)
{
    std::vector<wchar_t> buffer(capacity + 8, 0xFFFF);
    wcscpy(buffer.data(), path.c_str());
    make_short_directory_path(buffer.data(), capacity);
    for (size_t i = capacity; i < buffer.size(); i++)
        EXPECT_EQ(buffer[i], 0xFFFF);
    return buffer.data();
}

TEST(CanonicalPath, FinalPathInDriveLetterForm)
{
    std::wstring path = helper_path();
    ASSERT_EQ(path.rfind(L"Z:\\", 0), 0u) << narrow(path);
    // The long-path prefix of the final path is gone; every other way of naming the file
    // comes out as that one form.
    EXPECT_EQ(narrow(canonical(path)), narrow(path));
    std::wstring upper = path;
    for (wchar_t &c : upper)
        c = towupper(c);
    EXPECT_EQ(narrow(canonical(upper)), narrow(path));
    EXPECT_EQ(narrow(canonical(short_form(path))), narrow(path));
    std::wstring dotted = directory_of(path) + L"\\.\\..\\" + name_of(directory_of(path)) + L"\\" + name_of(path);
    EXPECT_EQ(narrow(canonical(dotted)), narrow(path));
}

TEST(CanonicalPath, InPlaceAsTheRoleTestCallsIt)
{
    std::wstring path = helper_path();
    wchar_t buffer[2048];
    wcscpy(buffer, short_form(path).c_str());
    ASSERT_TRUE(make_canonical_path(buffer, buffer, 2048));
    EXPECT_EQ(narrow(buffer), narrow(path));
}

TEST(CanonicalPath, FinalPathMustFitTheCapacityWithItsPrefix)
{
    std::wstring path = helper_path();
    std::wstring source = short_form(path);
    ASSERT_LT(source.size(), path.size());
    // The system writes "\\?\" before the path: the capacity must take that form.
    uint32_t needed = (uint32_t)(path.size() + 4 + 1);
    EXPECT_EQ(narrow(canonical(source, needed)), narrow(path));
    EXPECT_EXIT(canonical(source, needed - 1), ::testing::ExitedWithCode(FAST_FAIL), "");
    EXPECT_EXIT(canonical(source, (uint32_t)source.size() + 1), ::testing::ExitedWithCode(FAST_FAIL), "");
}

// A file that cannot be opened has no final path: the caller decides (the role test takes
// it for another executable than its own).
TEST(CanonicalPath, MissingFileOrDirectoryHasNone)
{
    EXPECT_EQ(narrow(canonical(directory_of(helper_path()) + L"\\no_such_file.exe")), "(cannot be opened)");
    EXPECT_EQ(narrow(canonical(directory_of(helper_path()))), "(cannot be opened)");
}

TEST(ShortDirectoryPath, DirectoryShortLastComponentKept)
{
    std::wstring path = helper_path();
    std::wstring directory = directory_of(path);
    std::wstring expected = short_form(directory) + L"\\" + name_of(path);
    EXPECT_EQ(narrow(short_directory(path)), narrow(expected));
    // The last component need not exist; only the directory is asked for.
    EXPECT_EQ(narrow(short_directory(directory + L"\\Not There.EXE")), narrow(short_form(directory) + L"\\Not There.EXE"));
    // A path ending in a backslash keeps an empty last component.
    EXPECT_EQ(narrow(short_directory(directory + L"\\")), narrow(short_form(directory) + L"\\"));
}

TEST(ShortDirectoryPath, MissingDirectoryOrNoBackslashLeavesThePath)
{
    for (const wchar_t *path : {L"Z:\\no\\such\\directory here\\app.exe", L"no such file.exe", L"C:"}) {
        SCOPED_TRACE(narrow(path));
        EXPECT_EQ(narrow(short_directory(path)), narrow(path));
    }
}

TEST(ShortDirectoryPath, ResultBeyondTheCapacityEndsAbnormally)
{
    // A directory name that is no 8.3 name gets a longer short form than itself, in a
    // folder whose own short form is no shorter.
    std::wstring directory = shared_temp_directory() + L"\\a b";
    remove_tree(directory);
    ASSERT_TRUE(CreateDirectoryW(directory.c_str(), NULL));
    std::wstring path = directory + L"\\f.exe";
    std::wstring expected = short_form(directory) + L"\\f.exe";
    ASSERT_GT(expected.size(), path.size()) << narrow(expected);
    EXPECT_EQ(narrow(short_directory(path, expected.size() + 1)), narrow(expected));
    EXPECT_EXIT(short_directory(path, expected.size()), ::testing::ExitedWithCode(FAST_FAIL), "");
    EXPECT_EXIT(short_directory(path, path.size() + 1), ::testing::ExitedWithCode(FAST_FAIL), "");
    remove_tree(directory);
}

// This process runs its own executable, so naming it gives the child role; the value is
// parsed as the runtime's wide string-to-unsigned-long conversion does.
class OwnProcessAsParent : public ::testing::Test {
protected:
    void SetUp() override { launcher_state.own_identity_path[0] = 0; }
    void TearDown() override { SetEnvironmentVariableW(L"ZORVAT_ONEFILE_PARENT", NULL); }

    bool role_for(const std::wstring &value)
    {
        SetEnvironmentVariableW(L"ZORVAT_ONEFILE_PARENT", value.c_str());
        return detect_child_role();
    }
};

TEST_F(OwnProcessAsParent, ParseOfTheIdentifier)
{
    DWORD pid = GetCurrentProcessId();
    std::wstring own = std::to_wstring(pid);
    struct Case {
        std::wstring value;
        bool child;
    };
    const Case cases[] = {
        {own, true},
        {L"000" + own, true},
        {L" \t" + own, true},
        {L"+" + own, true},
        // A minus sign negates modulo 2^32.
        {L"-" + std::to_wstring(4294967296ull - pid), true},
        // Above 4294967295 the error indicator is set, even though it wraps to this process.
        {std::to_wstring(4294967296ull + pid), false},
        {L"99999999999999999999", false},
        {own + L" ", false},
        {own + L"x", false},
        {L"0x" + own, false},
        {L"x" + own, false},
        {L"-", false},
        {L"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(narrow(c.value));
        EXPECT_EQ(role_for(c.value), c.child);
    }
    SetEnvironmentVariableW(L"ZORVAT_ONEFILE_PARENT", NULL);
    EXPECT_FALSE(detect_child_role());
}

TEST_F(OwnProcessAsParent, OwnIdentityIsComputedOnceAndKept)
{
    ASSERT_TRUE(role_for(std::to_wstring(GetCurrentProcessId())));
    wchar_t own[MAX_PATH];
    GetModuleFileNameW(NULL, own, MAX_PATH);
    std::wstring identity = short_form(directory_of(own)) + L"\\" + name_of(own);
    EXPECT_EQ(narrow(launcher_state.own_identity_path), narrow(identity));
    // A later test reuses what is there and does not ask again.
    wcscpy(launcher_state.own_identity_path, L"Z:\\elsewhere.exe");
    EXPECT_FALSE(role_for(std::to_wstring(GetCurrentProcessId())));
    EXPECT_EQ(narrow(launcher_state.own_identity_path), "Z:\\elsewhere.exe");
}

TEST(OwnExecutablePath, AWholePathIsReadAndACutOneEndsTheProcess)
{
    wchar_t expected[4096];
    DWORD length = GetModuleFileNameW(NULL, expected, 4096);
    ASSERT_GT(length, 0u);
    wchar_t path[4096];
    // Room for the path and its terminator: read whole.
    EXPECT_EQ(read_own_executable_path(path, length + 1), length);
    EXPECT_EQ(std::wstring(path), std::wstring(expected));
    // One character less: the system cuts the path and says so only by its length.
    EXPECT_EXIT(read_own_executable_path(path, length), ::testing::ExitedWithCode(FAST_FAIL), "");
    EXPECT_EXIT(read_own_executable_path(path, 8), ::testing::ExitedWithCode(FAST_FAIL), "");
}

}  // namespace
