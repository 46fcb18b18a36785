// The role test, the program name and the target directory through real processes: the helper
// program asks detect_child_role with ZORVAT_ONEFILE_PARENT naming live and dead processes, and
// the packed probe application shows the directory both roles agree on.
#include "tests/support/process.h"
#include "tests/support/output_lines.h"

#include <gtest/gtest.h>

#include <optional>

#include <string>
#include <vector>

namespace {

const std::wstring PARENT_VARIABLE = L"ZORVAT_ONEFILE_PARENT";
const std::wstring START_VARIABLE = L"ZORVAT_ONEFILE_START";

std::wstring helper() { return fixture(L"paths_helper.exe"); }

// A started copy of an executable that stays alive until the test ends it.
struct LiveProcess {
    RunningProcess running;
    // Built in place: the output readers write into this very object.
    explicit LiveProcess(const std::wstring &exe) : running(start_process(exe, quote_arguments({exe, L"wait"}))) {}
    ~LiveProcess()
    {
        TerminateProcess(running.process, 0);
        finish_process(running, 10000);
    }
    std::wstring id() const { return std::to_wstring(running.process_id); }
};

std::string role_of(const std::wstring &exe, const std::optional<std::wstring> &parent)
{
    ProcessOptions options;
    options.environment[PARENT_VARIABLE] = parent;
    ProcessResult r = run_process(exe, quote_arguments({exe, L"role"}), options);
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    return line_value(r.out, "ROLE ");
}

// Differently named ways to the helper's file, and other files, in a directory of the test.
class RoleTest : public ::testing::Test {
protected:
    static std::wstring directory;
    static void SetUpTestSuite()
    {
        directory = temp_directory() + L"\\zorvat_paths_role_test";
        remove_tree(directory);
        CreateDirectoryW(directory.c_str(), NULL);
    }
    static void TearDownTestSuite() { remove_tree(directory); }
};
std::wstring RoleTest::directory;

TEST_F(RoleTest, NoUsableIdentifierGivesTheParentRole)
{
    EXPECT_EQ(role_of(helper(), std::nullopt), "parent");
    EXPECT_EQ(role_of(helper(), L""), "parent");
    // Above 4294967295: refused, whatever process it would wrap to.
    LiveProcess same(helper());
    EXPECT_EQ(role_of(helper(), std::to_wstring(4294967296ull + same.running.process_id)), "parent");
    EXPECT_EQ(role_of(helper(), L"99999999999999999999"), "parent");
    // 4294967295 parses but names no process.
    EXPECT_EQ(role_of(helper(), L"4294967295"), "parent");
}

TEST_F(RoleTest, DeadProcessGivesTheParentRole)
{
    ProcessResult ended = run_process(helper(), quote_arguments({helper(), L"expand", L"x"}));
    ASSERT_EQ(ended.exit_code, 0u);
    EXPECT_EQ(role_of(helper(), std::to_wstring(ended.process_id)), "parent");
}

TEST_F(RoleTest, LiveProcessOfTheSameFileGivesTheChildRole)
{
    LiveProcess same(helper());
    EXPECT_EQ(role_of(helper(), same.id()), "child");
    // Not this one's starter, and still the child role: only the file counts.
    LiveProcess another_same(helper());
    EXPECT_EQ(role_of(helper(), another_same.id()), "child");
}

TEST_F(RoleTest, LiveProcessOfAnotherFileGivesTheParentRole)
{
    // A byte-for-byte copy is another file.
    std::wstring copy = directory + L"\\paths_helper.exe";
    ASSERT_TRUE(CopyFileW(helper().c_str(), copy.c_str(), FALSE));
    LiveProcess other(copy);
    EXPECT_EQ(role_of(helper(), other.id()), "parent");
    LiveProcess same(helper());
    EXPECT_EQ(role_of(copy, same.id()), "parent");
    // Another launcher, left to end by itself so that it removes its files, and this test
    // program.
    std::wstring probe = fixture(L"probe.exe");
    RunningProcess launcher = start_process(probe, quote_arguments({probe, L"--sleep", L"1500"}));
    EXPECT_EQ(role_of(helper(), std::to_wstring(launcher.process_id)), "parent");
    EXPECT_EQ(finish_process(launcher).exit_code, 0u);
    EXPECT_EQ(role_of(helper(), std::to_wstring(GetCurrentProcessId())), "parent");
}

// An updater renamed the running executable away: its image names no file any more, and a
// process started with its number takes the parent role rather than end abnormally.
TEST_F(RoleTest, ARunningExecutableRenamedAwayGivesTheParentRole)
{
    std::wstring copy = directory + L"\\renamed_helper.exe", moved = directory + L"\\moved_helper.exe";
    ASSERT_TRUE(CopyFileW(helper().c_str(), copy.c_str(), FALSE));
    LiveProcess renamed(copy);
    ASSERT_TRUE(MoveFileW(copy.c_str(), moved.c_str()));
    EXPECT_EQ(role_of(helper(), renamed.id()), "parent");
    EXPECT_EQ(role_of(moved, renamed.id()), "parent");
}

TEST_F(RoleTest, SameFileThroughAnotherPathGivesTheChildRole)
{
    std::wstring path = helper();
    std::wstring upper = path;
    for (wchar_t &c : upper)
        c = towupper(c);
    wchar_t short_path[4096];
    ASSERT_GT(GetShortPathNameW(path.c_str(), short_path, 4096), 0u);
    ASSERT_NE(narrow(short_path), narrow(path));
    // A symbolic link made on the file system by the build (Wine's CreateSymbolicLinkW
    // creates nothing).
    std::wstring linked = fixture(L"paths_helper_link.exe");
    ASSERT_TRUE(path_exists(linked));

    const std::wstring ways[] = {path, upper, short_path, linked};
    for (const std::wstring &parent_way : ways) {
        LiveProcess parent(parent_way);
        for (const std::wstring &child_way : ways) {
            SCOPED_TRACE(narrow(parent_way) + " started " + narrow(child_way));
            EXPECT_EQ(role_of(child_way, parent.id()), "child");
        }
    }
}

TEST_F(RoleTest, HardLinkIsANameOfItsOwn)
{
    // The final path of a hard link is the name it was opened by, as on Windows: another
    // executable for the role test. Both names are of a copy of the test's own: Wine keeps
    // a file that some process runs from, and other tests run the helper meanwhile.
    std::wstring original = directory + L"\\linked_helper.exe";
    std::wstring hard = directory + L"\\hard_link.exe";
    ASSERT_TRUE(CopyFileW(helper().c_str(), original.c_str(), FALSE));
    ASSERT_TRUE(CreateHardLinkW(hard.c_str(), original.c_str(), NULL));
    LiveProcess parent(original);
    EXPECT_EQ(role_of(hard, parent.id()), "parent");
    LiveProcess hard_parent(hard);
    EXPECT_EQ(role_of(hard, hard_parent.id()), "child");
}

// {PROGRAM} is the first argument as the runtime parsed the command line, not the file.
TEST(ProgramName, FirstArgumentAsTyped)
{
    struct Case {
        const wchar_t *command_line;
        const char *program, *base, *directory;
    };
    const Case cases[] = {
        {L"app.EXE expand", "app.EXE", "app", "app.EXE"},
        {L"C:\\app.exe expand", "C:\\app.exe", "C:\\app", "C:"},
        {L"\"C:\\some dir\\.exe\" expand", "C:\\some dir\\.exe", "C:\\some dir\\", "C:\\some dir"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(narrow(c.command_line));
        ProcessResult r = run_process(helper(), std::wstring(c.command_line) + L" {PROGRAM} {PROGRAM_BASE} {PROGRAM_DIR}");
        ASSERT_EQ(r.exit_code, 0u) << r.err;
        std::vector<std::string> results = lines_with(r.out, "EXPANDED 1 ");
        ASSERT_EQ(results.size(), 3u) << r.out;
        EXPECT_EQ(results[0], c.program);
        EXPECT_EQ(results[1], c.base);
        EXPECT_EQ(results[2], c.directory);
    }
}

ProcessResult run_probe(const std::vector<std::wstring> &arguments, const ProcessOptions &options = {})
{
    std::wstring exe = fixture(L"probe.exe");
    std::vector<std::wstring> all = {exe};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return run_process(exe, quote_arguments(all), options);
}

TEST(TargetDirectory, ParentAndChildAgreeOnIt)
{
    ProcessResult r = run_probe({});
    ASSERT_EQ(r.exit_code, 0u) << r.err;
    // The child loaded the main module from the directory the parent named after its own
    // identifier and its start time.
    std::string start = line_value(r.out, "ENV ZORVAT_ONEFILE_START=");
    EXPECT_EQ(start.size(), 18u) << start;
    EXPECT_EQ(start.find_first_not_of("0123456789"), std::string::npos) << start;
    EXPECT_EQ(line_value(r.out, "MODULE_DIR "),
              narrow(temp_directory()) + "\\onefile_" + std::to_string(r.process_id) + "_" + start);
}

TEST(TargetDirectory, InheritedStartTimeNamesIt)
{
    for (const wchar_t *start : {L"777", L"-5", L"9223372036854775807"}) {
        SCOPED_TRACE(narrow(start));
        ProcessOptions options;
        options.environment[START_VARIABLE] = start;
        ProcessResult r = run_probe({}, options);
        ASSERT_EQ(r.exit_code, 0u) << r.err;
        EXPECT_EQ(line_value(r.out, "ENV ZORVAT_ONEFILE_START="), narrow(start));
        EXPECT_EQ(line_value(r.out, "MODULE_DIR "),
                  narrow(temp_directory()) + "\\onefile_" + std::to_string(r.process_id) + "_" + narrow(start));
    }
}

// An inherited start time that is not the launcher's own decimal text would steer the
// extraction, and the recursive clean-up after it, outside the temporary folder.
TEST(TargetDirectory, ForeignStartTimeEndsAbnormallyBeforeAnythingIsWritten)
{
    std::wstring outside = temp_directory() + L"\\zorvat_paths_outside";
    remove_tree(outside);
    ASSERT_TRUE(CreateDirectoryW(outside.c_str(), NULL));
    std::wstring keep = outside + L"\\keep.txt";
    HANDLE file = CreateFileW(keep.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);

    for (const wchar_t *start : {L"1\\..\\zorvat_paths_outside", L"1\\..\\..\\..\\Documents", L"12a", L"+5",
                                 L"12345678901234567890"}) {
        SCOPED_TRACE(narrow(start));
        ProcessOptions options;
        options.environment[START_VARIABLE] = start;
        ProcessResult r = run_probe({}, options);
        EXPECT_EQ(r.exit_code, FAST_FAIL_STATUS);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(onefile_entries_of(r), std::vector<std::wstring>{});
    }
    EXPECT_TRUE(path_exists(keep));
    remove_tree(outside);
}

// A temporary folder (TMP, then TEMP) longer than the launcher's paths leaves {TEMP} without
// a value: the run says which spec failed and ends abnormally before anything is written.
TEST(TargetDirectory, ASpecThatCannotBeExpandedEndsAbnormallyWithItsLine)
{
    std::wstring too_long = temp_directory() + L"\\" + std::wstring(5000, L't');
    ProcessOptions options;
    options.environment[L"TMP"] = too_long;
    options.environment[L"TEMP"] = too_long;
    ProcessResult r = run_probe({}, options);
    EXPECT_EQ(r.exit_code, FAST_FAIL_STATUS);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(without_cr(r.err), "Error, couldn't runtime expand spec '{TEMP}\\onefile_{PID}_{TIME}'.\n");
    EXPECT_EQ(onefile_entries_of(r), std::vector<std::wstring>{});
}

TEST(TargetDirectory, NestedStartFromTheApplicationTakesTheChildRole)
{
    ProcessResult r = run_probe({L"--spawn-self", L"nested"});
    ASSERT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(line_value(r.out, "NESTED_STATUS "), "0") << r.out;
    // Two runs of the application, both in the one target directory, both seeing the first
    // parent as theirs: the nested start extracted nothing and started no child of its own.
    std::vector<std::string> directories = lines_with(r.out, "MODULE_DIR ");
    ASSERT_EQ(directories.size(), 2u) << r.out;
    EXPECT_EQ(directories[0], directories[1]);
    std::vector<std::string> parents = lines_with(r.out, "ENV ZORVAT_ONEFILE_PARENT=");
    ASSERT_EQ(parents.size(), 2u);
    EXPECT_EQ(parents[0], std::to_string(r.process_id));
    EXPECT_EQ(parents[1], parents[0]);
    // The nested run got its own argument.
    std::vector<std::string> arguments = lines_with(r.out, "ARG 1 ");
    ASSERT_EQ(arguments.size(), 2u);
    EXPECT_EQ(arguments[1], "006e00650073007400650064");  // "nested"
    EXPECT_EQ(onefile_entries_of(r), std::vector<std::wstring>{});
}

}  // namespace
