// Path specs, called in this process: a table of expansions, and the abnormal ends as
// death tests (status 0xC0000409).
#include "base/environment.h"
#include "paths/expand_spec.h"
#include "tests/support/process.h"
#include "tests/support/scoped_variable.h"
#include "state/launcher_state.h"

#include <gtest/gtest.h>
#include <shlobj.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace {

const int FAST_FAIL = (int)FAST_FAIL_STATUS;
const wchar_t *const INHERITED_START = L"133000000000000000";

// Points the runtime's wide argument vector at a first argument of the test's choosing.
// A console program's runtime builds only the narrow vector, so it is NULL otherwise.
class ScopedProgramName {
public:
    explicit ScopedProgramName(const wchar_t *program)
        : name_(program), saved_argc_(__argc), saved_argv_(__wargv)
    {
        argv_[0] = name_.data();
        argv_[1] = NULL;
        __argc = 1;
        __wargv = argv_;
    }
    ~ScopedProgramName()
    {
        __argc = saved_argc_;
        __wargv = saved_argv_;
    }

private:
    std::wstring name_;
    wchar_t *argv_[2];
    int saved_argc_;
    wchar_t **saved_argv_;
};

struct Expansion {
    bool expanded;
    std::wstring text;
};

const wchar_t GUARD = 0xFFFF;
const size_t GUARD_LENGTH = 64;

// Expands into a buffer that holds `prior` text before the call and guard characters
// behind its capacity, which must come out untouched.
Expansion expand(const std::wstring &spec, size_t capacity = PATH_CAPACITY, const std::wstring &prior = L"stale")
{
    std::vector<wchar_t> buffer(capacity + GUARD_LENGTH, GUARD);
    for (size_t i = 0; i < prior.size() && i + 1 < capacity; i++)
        buffer[i] = prior[i];
    Expansion e;
    e.expanded = expand_spec(buffer.data(), spec.c_str(), capacity);
    for (size_t i = capacity; i < buffer.size(); i++)
        EXPECT_EQ(buffer[i], GUARD) << "written behind the capacity at " << i;
    size_t length = wcsnlen(buffer.data(), capacity);
    EXPECT_LT(length, capacity) << "no terminator inside the capacity";
    e.text.assign(buffer.data(), length);
    return e;
}

std::wstring without_trailing_backslashes(std::wstring path)
{
    while (!path.empty() && path.back() == L'\\')
        path.pop_back();
    return path;
}

std::wstring system_temp()
{
    wchar_t path[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, path);
    return without_trailing_backslashes(std::wstring(path, n));
}

std::wstring shell_folder(int folder)
{
    wchar_t path[MAX_PATH];
    EXPECT_EQ(SHGetFolderPathW(NULL, folder, NULL, SHGFP_TYPE_CURRENT, path), S_OK);
    return without_trailing_backslashes(path);
}

std::wstring own_pid() { return std::to_wstring(GetCurrentProcessId()); }

// Every test starts from the environment of a parent that inherited nothing, except a
// fixed start time that makes {TIME} predictable.
class ExpandSpec : public ::testing::Test {
protected:
    ScopedVariable parent_{L"ZORVAT_ONEFILE_PARENT", std::nullopt};
    ScopedVariable start_{L"ZORVAT_ONEFILE_START", INHERITED_START};
    ScopedProgramName program_{L"C:\\apps\\tool.exe"};
};

struct Case {
    const wchar_t *spec;
    bool expanded;
    std::wstring text;
};

void check_cases(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(narrow(c.spec));
        Expansion e = expand(c.spec);
        EXPECT_EQ(e.expanded, c.expanded);
        EXPECT_EQ(narrow(e.text), narrow(c.text));
    }
}

TEST_F(ExpandSpec, EveryVariableInAnyLetterCase)
{
    std::wstring temp = system_temp();
    std::wstring home = shell_folder(CSIDL_PROFILE);
    std::wstring cache = shell_folder(CSIDL_LOCAL_APPDATA);
    check_cases({
        {L"{TEMP}", true, temp},
        {L"{temp}", true, temp},
        {L"{Temp}", true, temp},
        {L"{PROGRAM}", true, L"C:\\apps\\tool.exe"},
        {L"{program_base}", true, L"C:\\apps\\tool"},
        {L"{Program_Dir}", true, L"C:\\apps"},
        {L"{PID}", true, own_pid()},
        {L"{pid}", true, own_pid()},
        {L"{HOME}", true, home},
        {L"{home}", true, home},
        {L"{CACHE_DIR}", true, cache},
        {L"{cache_dir}", true, cache},
        {L"{COMPANY}", true, L"Zorvat Test \x00c5sa"},
        {L"{PRODUCT}", true, L"Probe \x2603"},
        {L"{version}", true, L"4.5.6"},
        {L"{TIME}", true, INHERITED_START},
        {L"{tImE}", true, INHERITED_START},
    });
}

TEST_F(ExpandSpec, TargetDirectorySpecHasOneBackslashAfterTheTemporaryFolder)
{
    // The system reports the folder with a trailing backslash; the path spec adds its own.
    wchar_t reported[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, reported);
    ASSERT_EQ(std::wstring(reported).back(), L'\\');
    Expansion e = expand(TARGET_DIRECTORY_SPEC);
    EXPECT_TRUE(e.expanded);
    EXPECT_EQ(narrow(e.text), narrow(system_temp() + L"\\onefile_" + own_pid() + L"_" + INHERITED_START));
}

TEST_F(ExpandSpec, NamesBracesAndUnknownNames)
{
    std::wstring temp = system_temp();
    check_cases({
        // A second "{" drops the name gathered so far.
        {L"{A{TEMP}", true, temp},
        // A name still open at the end is dropped.
        {L"abc{DEF", true, L"abc"},
        {L"x\\{TEMP", true, L"x\\"},
        // A "}" with no open name is a literal character.
        {L"}a}b", true, L"}a}b"},
        {L"{PID}}", true, own_pid() + L"}"},
        // The empty name and unknown names stop with false, keeping what came before.
        {L"{}", false, L""},
        {L"ab{}cd", false, L"ab"},
        {L"ab{NOPE}cd", false, L"ab"},
        {L"{TEMPX}", false, L""},
        {L"{ TEMP}", false, L""},
        {L"{PROGRAM BASE}", false, L""},
        {L"{T\x0131ME}", false, L""},  // DOTLESS I: only ASCII letters fold
        {L"{PID}x{TEMP_DIR}", false, own_pid() + L"x"},
        // Backslashes outside braces are literal characters.
        {L"\\\\a\\", true, L"\\\\a\\"},
    });
}

TEST_F(ExpandSpec, NamesLongerThanTheCollectorMatchNothing)
{
    std::wstring name_1023(1023, L'A');
    std::wstring name_5000(5000, L'B');
    check_cases({
        {(L"a{" + name_1023 + L"}").c_str(), false, L"a"},
        {(L"a{" + name_5000 + L"}").c_str(), false, L"a"},
        // The same long name restarted by "{" is forgotten, and the next name is whole.
        {(L"a{" + name_5000 + L"{PID}").c_str(), true, L"a" + own_pid()},
        // Never closed: dropped like any open name.
        {(L"a{" + name_5000).c_str(), true, L"a"},
        // A name that fits but looks like a variable only in its first characters.
        {(L"{TEMP" + name_5000 + L"}").c_str(), false, L""},
    });
}

TEST_F(ExpandSpec, ProgramBaseAndDirectoryCutOnlyTheProgramText)
{
    struct ProgramCase {
        const wchar_t *program;
        const wchar_t *base;
        const wchar_t *directory;
    };
    const ProgramCase cases[] = {
        {L"app.EXE", L"app", L"app.EXE"},
        {L"C:\\app.exe", L"C:\\app", L"C:"},
        {L".exe", L"", L".exe"},
        {L"exe", L"exe", L"exe"},
        {L"app.exe.exe", L"app.exe", L"app.exe.exe"},
        {L"app", L"app", L"app"},
        {L"dir/app.Exe", L"dir/app", L"dir/app.Exe"},
        {L"\\\\server\\share\\app.exe", L"\\\\server\\share\\app", L"\\\\server\\share"},
        {L"", L"", L""},
    };
    for (const ProgramCase &c : cases) {
        SCOPED_TRACE(narrow(c.program));
        ScopedProgramName program(c.program);
        EXPECT_EQ(narrow(expand(L"{PROGRAM}").text), narrow(c.program));
        Expansion base = expand(L"{PROGRAM_BASE}");
        EXPECT_TRUE(base.expanded);
        EXPECT_EQ(narrow(base.text), narrow(c.base));
        Expansion directory = expand(L"{PROGRAM_DIR}");
        EXPECT_TRUE(directory.expanded);
        EXPECT_EQ(narrow(directory.text), narrow(c.directory));
        // Only the program's text is searched for the backslash, not the output before it.
        EXPECT_EQ(narrow(expand(L"x\\y\\{PROGRAM_DIR}!").text), narrow(std::wstring(L"x\\y\\") + c.directory + L"!"));
        EXPECT_EQ(narrow(expand(L"a.exe{PROGRAM_BASE}").text), narrow(std::wstring(L"a.exe") + c.base));
    }
}

TEST_F(ExpandSpec, ResultOfCapacityMinusOneCharactersFits)
{
    std::wstring pid = own_pid();
    // Literals only.
    Expansion e = expand(L"abcd", 5);
    EXPECT_TRUE(e.expanded);
    EXPECT_EQ(narrow(e.text), "abcd");
    // A value ending exactly at capacity - 1.
    e = expand(L"ab{PID}", pid.size() + 3);
    EXPECT_TRUE(e.expanded);
    EXPECT_EQ(narrow(e.text), "ab" + narrow(pid));
    // The temporary folder, given exactly the room for its report with the backslash.
    std::wstring temp = system_temp();
    e = expand(L"{TEMP}", temp.size() + 2);
    EXPECT_TRUE(e.expanded);
    EXPECT_EQ(narrow(e.text), narrow(temp));
    std::wstring home = shell_folder(CSIDL_PROFILE);
    e = expand(L"{HOME}", home.size() + 1);
    EXPECT_TRUE(e.expanded);
    EXPECT_EQ(narrow(e.text), narrow(home));
}

TEST_F(ExpandSpec, LiteralBeyondTheCapacityGivesFalseWithThePartSoFar)
{
    std::wstring pid = own_pid();
    Expansion e = expand(L"abcde", 5);
    EXPECT_FALSE(e.expanded);
    EXPECT_EQ(narrow(e.text), "abcd");
    e = expand(L"{PID}x", pid.size() + 1);
    EXPECT_FALSE(e.expanded);
    EXPECT_EQ(narrow(e.text), narrow(pid));
    e = expand(L"x", 1);
    EXPECT_FALSE(e.expanded);
    EXPECT_EQ(e.text, L"");
}

TEST_F(ExpandSpec, TemporaryFolderThatDoesNotFitGivesFalse)
{
    std::wstring temp = system_temp();
    // One short of the room for the folder as reported (with its backslash).
    Expansion e = expand(L"ab{TEMP}", temp.size() + 3);
    EXPECT_FALSE(e.expanded);
    EXPECT_EQ(narrow(e.text), "ab");
    e = expand(L"{TEMP}", 1);
    EXPECT_FALSE(e.expanded);
    EXPECT_EQ(e.text, L"");
}

TEST_F(ExpandSpec, DestinationHoldsOnlyTheNewText)
{
    Expansion e = expand(L"", PATH_CAPACITY, L"old contents");
    EXPECT_TRUE(e.expanded);
    EXPECT_EQ(e.text, L"");
    e = expand(L"{NOPE}", PATH_CAPACITY, L"old contents");
    EXPECT_FALSE(e.expanded);
    EXPECT_EQ(e.text, L"");
    e = expand(L"ne{}", PATH_CAPACITY, L"old contents");
    EXPECT_FALSE(e.expanded);
    EXPECT_EQ(e.text, L"ne");
}

TEST_F(ExpandSpec, DriveRootTemporaryFolderLosesItsBackslash)
{
    // The system reports a root as "C:\"; the path spec's own backslash follows "C:".
    ScopedVariable tmp(L"TMP", L"C:\\");
    ScopedVariable temp(L"TEMP", L"C:\\");
    ASSERT_EQ(narrow(system_temp()), "C:");
    check_cases({
        {L"{TEMP}", true, L"C:"},
        {L"{TEMP}\\onefile_{PID}", true, L"C:\\onefile_" + own_pid()},
        {L"x{TEMP}y", true, L"xC:y"},
    });
}

// HOME comes from SHGetFolderPathW(CSIDL_PROFILE), which under Wine follows neither
// USERPROFILE nor the profile list: a drive-root profile cannot be staged here. The local
// application-data folder can, through the user's shell folder registry value.
TEST_F(ExpandSpec, DriveRootCacheFolderLosesItsBackslash)
{
    const wchar_t *key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
    HKEY folders;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &folders), ERROR_SUCCESS);
    wchar_t saved[1024];
    DWORD saved_size = sizeof saved, saved_type = 0;
    ASSERT_EQ(RegQueryValueExW(folders, L"Local AppData", NULL, &saved_type, (BYTE *)saved, &saved_size),
              ERROR_SUCCESS);
    const wchar_t root[] = L"C:\\";
    ASSERT_EQ(RegSetValueExW(folders, L"Local AppData", 0, REG_EXPAND_SZ, (const BYTE *)root, sizeof root),
              ERROR_SUCCESS);
    wchar_t reported[MAX_PATH];
    HRESULT status = SHGetFolderPathW(NULL, CSIDL_LOCAL_APPDATA, NULL, SHGFP_TYPE_CURRENT, reported);
    Expansion e = expand(L"{CACHE_DIR}\\cache");
    RegSetValueExW(folders, L"Local AppData", 0, saved_type, (const BYTE *)saved, saved_size);
    RegCloseKey(folders);
    ASSERT_EQ(status, S_OK);
    ASSERT_EQ(narrow(reported), "C:\\");
    EXPECT_TRUE(e.expanded);
    EXPECT_EQ(narrow(e.text), "C:\\cache");
}

TEST_F(ExpandSpec, InheritedProcessIdentifier)
{
    {
        ScopedVariable parent(L"ZORVAT_ONEFILE_PARENT", L"4242");
        EXPECT_EQ(narrow(expand(L"{PID}").text), "4242");
    }
    {
        ScopedVariable parent(L"ZORVAT_ONEFILE_PARENT", L"0004294967296");
        EXPECT_EQ(narrow(expand(L"{PID}").text), "0004294967296");
    }
    {
        // Present but empty counts as absent.
        ScopedVariable parent(L"ZORVAT_ONEFILE_PARENT", L"");
        EXPECT_EQ(narrow(expand(L"{PID}").text), narrow(own_pid()));
    }
    // Nothing is published.
    wchar_t value[16];
    EXPECT_EQ(GetEnvironmentVariableW(L"ZORVAT_ONEFILE_PARENT", value, 16), 0u);
}

TEST_F(ExpandSpec, NonNumericInheritedProcessIdentifierEndsAbnormally)
{
    for (const wchar_t *value : {L"12a4", L"-12", L"+12", L" 12", L"12 ", L"0x10", L"\x0663"}) {
        SCOPED_TRACE(narrow(value));
        ScopedVariable parent(L"ZORVAT_ONEFILE_PARENT", value);
        EXPECT_EXIT(expand(L"{PID}"), ::testing::ExitedWithCode(FAST_FAIL), "");
    }
}

TEST_F(ExpandSpec, InheritedStartTimeIsTheLaunchersDecimalText)
{
    for (const wchar_t *value : {L"0", L"-1", L"1234567890123456789", L"-9223372036854775808", L"0000000000000000001"}) {
        SCOPED_TRACE(narrow(value));
        ScopedVariable start(L"ZORVAT_ONEFILE_START", value);
        Expansion e = expand(L"{TEMP}\\onefile_{PID}_{TIME}");
        EXPECT_TRUE(e.expanded);
        EXPECT_EQ(narrow(e.text), narrow(system_temp() + L"\\onefile_" + own_pid() + L"_" + value));
    }
    // Present but empty counts as absent: a new time is taken and published.
    ScopedVariable start(L"ZORVAT_ONEFILE_START", L"");
    Expansion e = expand(L"{TIME}");
    EXPECT_EQ(e.text.size(), 18u);
    wchar_t published[64];
    ASSERT_GT(GetEnvironmentVariableW(L"ZORVAT_ONEFILE_START", published, 64), 0u);
    EXPECT_EQ(narrow(published), narrow(e.text));
}

// The start time becomes part of the directory that the clean-up deletes recursively: a
// value that could lead out of the temporary folder must never reach it.
TEST_F(ExpandSpec, AnyOtherInheritedStartTimeEndsAbnormally)
{
    for (const wchar_t *value :
         {L"1\\..\\..\\..\\Documents", L"..", L"1/2", L"12a", L"+5", L"-", L"--1", L" 1", L"1 ",
          L"12345678901234567890", L"-12345678901234567890", L"\x0661\x0662", L"1:2"}) {
        SCOPED_TRACE(narrow(value));
        ScopedVariable start(L"ZORVAT_ONEFILE_START", value);
        EXPECT_EXIT(expand(L"{TEMP}\\onefile_{PID}_{TIME}"), ::testing::ExitedWithCode(FAST_FAIL), "");
    }
}

TEST_F(ExpandSpec, GeneratedTimeIsTakenOncePublishedAndReused)
{
    ScopedVariable start(L"ZORVAT_ONEFILE_START", std::nullopt);
    FILETIME before_time, after_time;
    GetSystemTimeAsFileTime(&before_time);
    Expansion first = expand(L"{TIME}|{TIME}");
    GetSystemTimeAsFileTime(&after_time);
    ASSERT_TRUE(first.expanded);
    size_t bar = first.text.find(L'|');
    ASSERT_NE(bar, std::wstring::npos);
    std::wstring time = first.text.substr(0, bar);
    EXPECT_EQ(narrow(first.text.substr(bar + 1)), narrow(time));
    // 100-nanosecond units since 1601, between the two readings around the call.
    auto ticks = [](FILETIME t) { return (long long)(((unsigned long long)t.dwHighDateTime << 32) | t.dwLowDateTime); };
    long long value = _wtoi64(time.c_str());
    EXPECT_EQ(narrow(std::to_wstring(value)), narrow(time));
    EXPECT_GE(value, ticks(before_time));
    EXPECT_LE(value, ticks(after_time));
    // Published, and the same text in a later expansion.
    wchar_t published[64];
    ASSERT_GT(GetEnvironmentVariableW(L"ZORVAT_ONEFILE_START", published, 64), 0u);
    EXPECT_EQ(narrow(published), narrow(time));
    Sleep(20);
    EXPECT_EQ(narrow(expand(L"{TIME}").text), narrow(time));
}

TEST_F(ExpandSpec, ValueBeyondTheCapacityEndsAbnormally)
{
    std::wstring pid = own_pid();
    std::wstring home = shell_folder(CSIDL_PROFILE);
    std::wstring cache = shell_folder(CSIDL_LOCAL_APPDATA);
    struct Overflow {
        const wchar_t *spec;
        size_t capacity;
    };
    const Overflow cases[] = {
        {L"x{PID}", pid.size() + 1},
        {L"{HOME}", home.size()},
        {L"{CACHE_DIR}", cache.size()},
        {L"{COMPANY}", 5},
        {L"{PRODUCT}", 5},
        {L"{VERSION}", 5},
        {L"{TIME}", 18},
        {L"{PROGRAM}", 5},
        {L"{PROGRAM_BASE}", 5},
        {L"{PROGRAM_DIR}", 5},
    };
    for (const Overflow &c : cases) {
        SCOPED_TRACE(narrow(c.spec));
        EXPECT_EXIT(expand(c.spec, c.capacity), ::testing::ExitedWithCode(FAST_FAIL), "");
    }
    // An inherited identifier too long for the room, too.
    ScopedVariable parent(L"ZORVAT_ONEFILE_PARENT", L"123456789");
    EXPECT_EXIT(expand(L"{PID}", 9), ::testing::ExitedWithCode(FAST_FAIL), "");
}

TEST_F(ExpandSpec, NoArgumentVectorEndsAbnormally)
{
    ScopedProgramName program(L"unused");
    __wargv = NULL;
    for (const wchar_t *spec : {L"{PROGRAM}", L"{PROGRAM_BASE}", L"{PROGRAM_DIR}"}) {
        SCOPED_TRACE(narrow(spec));
        EXPECT_EXIT(expand(spec), ::testing::ExitedWithCode(FAST_FAIL), "");
    }
    // The other variables need no argument vector.
    EXPECT_TRUE(expand(L"{PID}").expanded);
}

}  // namespace
