// A run's directory while more than the run's own child uses it: an instance of the same
// executable started again from inside the application, helpers that outlive it, console
// events to a nested instance, and a child sent by a crafted environment to a directory
// that is not the run's.
#include "tests/support/process.h"
#include "tests/support/output_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The probe packed with a main DLL and data files, and as a program alone.
struct Build {
    const wchar_t *exe;
    const wchar_t *file;  // one of its files beside the main module
    const char *name;
};
const Build DLL_BUILD = {L"probe.exe", L"data\\info.txt", "Dll"};
const Build PROGRAM_BUILD = {L"runner_console.exe", L"probe_program.exe", "Program"};

void PrintTo(const Build &build, std::ostream *os)
{
    *os << build.name;
}

std::wstring unique_name(const wchar_t *what)
{
    return temp_directory() + L"\\" + what + L"_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
           std::to_wstring(GetTickCount64());
}

std::wstring in_quotes(const std::wstring &text)
{
    return L"\"" + text + L"\"";
}

std::wstring module_directory_of(const ProcessResult &r)
{
    return widen(line_value(r.out, "MODULE_DIR ", ""));
}

// A process that the application started, opened at once after the run, while its
// identifier still names it.
struct Started {
    HANDLE process = NULL;
    explicit Started(const ProcessResult &r)
    {
        std::string pid = line_value(r.out, "STARTED ", "");
        if (!pid.empty())
            process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, (DWORD)std::stoul(pid));
    }
    bool runs() const { return process != NULL && WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }
    bool ends_within(DWORD ms) const { return process != NULL && WaitForSingleObject(process, ms) == WAIT_OBJECT_0; }
    ~Started()
    {
        if (process != NULL) {
            TerminateProcess(process, 0xDEAD);
            WaitForSingleObject(process, 10000);
            CloseHandle(process);
        }
    }
};

// The run's directory, left in use at the run's end: the test removes it once nothing
// runs from it any more.
struct LeftDirectory {
    std::wstring path;
    ~LeftDirectory()
    {
        if (!path.empty() && path.rfind(temp_directory() + L"\\", 0) == 0)
            remove_tree(path);
    }
};

class StartedAgain : public ::testing::TestWithParam<Build> {};

// A restart, an update's hand-over: the application starts its own executable again,
// without waiting and without handing on a handle, and ends at once. The new instance
// takes the child role and runs from the files already extracted, which the first run's
// end leaves to it, data files included.
TEST_P(StartedAgain, WithoutInheritanceTheNewInstanceRunsFromTheFilesItFound)
{
    const Build &build = GetParam();
    GoAhead go;
    std::wstring exe = fixture(build.exe), report = unique_name(L"started_again");
    ProcessResult r = run_fixture(build.exe, {L"--start", exe,
                                              L"--wait-gone " + in_quotes(go.path) + L" --copy-file-to " +
                                                  in_quotes(build.file) + L" " + in_quotes(report),
                                              L"--exit", L"5"});
    Started again(r);
    LeftDirectory left{module_directory_of(r)};
    EXPECT_EQ(r.exit_code, 5u) << r.out << r.err;
    ASSERT_FALSE(left.path.empty()) << r.out;
    ASSERT_NE(again.process, (HANDLE)NULL) << r.out;
    EXPECT_TRUE(again.runs()) << "the new instance failed";
    std::string file = file_contents(left.path + L"\\" + build.file);
    EXPECT_NE(file, "") << "removed under the new instance";
    go.give();
    EXPECT_TRUE(again.ends_within(20000));
    EXPECT_EQ(file_contents(report), file) << "the new instance did not read the run's file";
    DeleteFileW(report.c_str());
}

INSTANTIATE_TEST_SUITE_P(Builds, StartedAgain, ::testing::Values(DLL_BUILD, PROGRAM_BUILD),
                         [](const auto &info) { return std::string(info.param.name); });

class BreaksAway : public ::testing::TestWithParam<Build> {};

// A helper that breaks away from the job with the run's handles holds the run's mark: the
// run's end leaves every file to it at once, without waiting for anything.
TEST_P(BreaksAway, AHelperWithTheRunsHandlesKeepsEveryFileAndTheEndIsQuick)
{
    GoAhead go;
    ProcessResult r = run_fixture(GetParam().exe, {L"--start-inheriting-breakaway", fixture(L"probe_program.exe"),
                                                   L"--wait-gone " + in_quotes(go.path)});
    Started helper(r);
    LeftDirectory left{module_directory_of(r)};
    ULONGLONG elapsed_ms = (r.ended - r.started) / 10000;
    EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
    ASSERT_FALSE(left.path.empty()) << r.out;
    EXPECT_TRUE(helper.runs()) << r.out;
    EXPECT_TRUE(path_exists(left.path + L"\\" + GetParam().file));
    EXPECT_LT(elapsed_ms, 2000u) << "the end waited for the directory";
    go.give();
    EXPECT_TRUE(helper.ends_within(20000));
}

INSTANTIATE_TEST_SUITE_P(Builds, BreaksAway, ::testing::Values(DLL_BUILD, PROGRAM_BUILD),
                         [](const auto &info) { return std::string(info.param.name); });

// A nested instance (the same executable started from inside its application, in the
// child role) that gets an interrupt ends, and removes nothing: the directory belongs to
// the outer run, whose application still runs from it.
TEST(NestedInstance, AnInterruptEndsItAndTheOuterRunKeepsItsFiles)
{
    for (DWORD event : {(DWORD)CTRL_C_EVENT, (DWORD)CTRL_BREAK_EVENT}) {
        GoAhead nested_go, outer_go;
        ProcessOptions options;
        std::wstring start = std::to_wstring(116444736000000000ull + GetTickCount64() * 10000 + event);
        options.environment[L"ZORVAT_ONEFILE_START"] = start;
        RunningProcess outer = start_fixture(
            DLL_BUILD.exe, {L"--spawn-self", L"--wait-gone " + in_quotes(nested_go.path), L"--wait-gone", outer_go.path},
            options);
        std::wstring directory = temp_directory() + L"\\onefile_" + std::to_wstring(outer.process_id) + L"_" + start;
        DWORD application = 0, nested = 0;
        for (ULONGLONG until = GetTickCount64() + 20000; nested == 0 && GetTickCount64() < until; Sleep(10))
            if (application != 0 || (application = child_of(outer.process_id, DLL_BUILD.exe)) != 0)
                nested = child_of(application, DLL_BUILD.exe);
        ASSERT_NE(nested, 0u) << "no nested instance";
        HANDLE nested_process = OpenProcess(SYNCHRONIZE, FALSE, nested);
        Sleep(500);  // into its run_code
        ASSERT_TRUE(send_console_event(nested, event));
        EXPECT_EQ(WaitForSingleObject(nested_process, 20000), (DWORD)WAIT_OBJECT_0);
        CloseHandle(nested_process);
        for (const wchar_t *file : {L"\\data\\info.txt", L"\\data\\nested\\deeper\\leaf.txt", L"\\probe.dll"})
            EXPECT_TRUE(path_exists(directory + file)) << event << " removed " << narrow(file);
        outer_go.give();
        ProcessResult r = finish_process(outer, 30000);
        EXPECT_NE(r.out.find("NESTED_STATUS"), std::string::npos) << r.out;
        EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
        EXPECT_FALSE(path_exists(directory)) << "the outer run's end removes it";
    }
}

// A child sent by hand to a directory that no run of this user made: the variables name a
// live launcher of the same executable and a start time of the caller's choosing.
struct CraftedChild {
    GoAhead go;
    std::wstring start = std::to_wstring(116444736000000000ull + GetTickCount64() * 10000 + 7);
    RunningProcess launcher = start_fixture(DLL_BUILD.exe, {L"--wait-gone", go.path}, launcher_options());
    std::wstring directory = temp_directory() + L"\\onefile_" + std::to_wstring(launcher.process_id) + L"_" + start + L"9";

    // The launcher's own directory is named from this start time too: the crafted one is
    // named from another.
    ProcessOptions launcher_options() const
    {
        ProcessOptions options;
        options.environment[L"ZORVAT_ONEFILE_START"] = start;
        return options;
    }

    // A copy of the application's main module, which would run if the child loaded it.
    void make_directory_with_module()
    {
        ASSERT_TRUE(CreateDirectoryW(directory.c_str(), NULL));
        ASSERT_TRUE(CopyFileW(fixture(L"probe_module.dll").c_str(), (directory + L"\\probe.dll").c_str(), TRUE));
    }
    ProcessResult run_child()
    {
        ProcessOptions options;
        options.environment[L"ZORVAT_ONEFILE_PARENT"] = std::to_wstring(launcher.process_id);
        options.environment[L"ZORVAT_ONEFILE_START"] = directory.substr(directory.rfind(L'_') + 1);
        return run_fixture(DLL_BUILD.exe, {L"--stdout", L"LOADED"}, options);
    }
    ~CraftedChild()
    {
        go.give();
        finish_process(launcher, 30000);
        remove_tree(directory);
    }
};

// The run's own directory, reached the same way, works: even when the application has
// made the mark read-only, as an application that protects its own tree does.
TEST(NestedInstance, RunsFromATreeWhoseMarkTheApplicationMadeReadOnly)
{
    CraftedChild c;
    c.directory = temp_directory() + L"\\onefile_" + std::to_wstring(c.launcher.process_id) + L"_" + c.start;
    // Extracted once the launcher's own child runs.
    for (ULONGLONG until = GetTickCount64() + 20000;
         child_of(c.launcher.process_id, DLL_BUILD.exe) == 0 && GetTickCount64() < until;)
        Sleep(10);
    ASSERT_TRUE(path_exists(c.directory + L"\\probe.dll"));
    std::wstring mark = c.directory + L"\\.onefile-run";
    ASSERT_TRUE(SetFileAttributesW(mark.c_str(), FILE_ATTRIBUTE_READONLY));
    ProcessResult r = c.run_child();
    SetFileAttributesW(mark.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
    EXPECT_NE(r.out.find("LOADED"), std::string::npos) << r.out;
    EXPECT_EQ(module_directory_of(r), c.directory);
}

TEST(CraftedEnvironment, AChildLoadsNothingFromADirectoryWithoutTheRunsMark)
{
    CraftedChild c;
    ASSERT_NO_FATAL_FAILURE(c.make_directory_with_module());
    ProcessResult r = c.run_child();
    EXPECT_EQ(r.exit_code, 2u) << r.out << r.err;
    EXPECT_EQ(r.out.find("LOADED"), std::string::npos) << r.out;
    EXPECT_EQ(without_cr(r.err), "Error, folder '" + narrow(c.directory) + "' is not this application's.\n");
    EXPECT_TRUE(path_exists(c.directory + L"\\probe.dll")) << "nothing of it is removed";
}

TEST(CraftedEnvironment, AChildLoadsNothingFromADirectoryOfAnotherUser)
{
    CraftedChild c;
    ASSERT_NO_FATAL_FAILURE(c.make_directory_with_module());
    give_to_another_owner(c.directory);
    ProcessResult r = c.run_child();
    EXPECT_EQ(r.exit_code, 2u) << r.out << r.err;
    EXPECT_EQ(r.out.find("LOADED"), std::string::npos) << r.out;
    EXPECT_EQ(without_cr(r.err), "Error, folder '" + narrow(c.directory) + "' belongs to another user.\n");
    EXPECT_TRUE(path_exists(c.directory + L"\\probe.dll"));
}

}  // namespace
