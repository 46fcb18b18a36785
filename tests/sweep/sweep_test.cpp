// The sweep of leftovers, through real packed executables under Wine: what earlier runs
// left in %TEMP% goes at the next start of any packed application, and nothing else does.
// Each test program has a %TEMP% of its own (tests/support), so the only sweeps here are
// this test's.
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A start time of our own makes the target directory's name known in advance.
struct KnownTarget {
    std::wstring start = std::to_wstring(116444736000000000ull + GetTickCount64() * 10000 + GetCurrentProcessId());
    ProcessOptions options;
    KnownTarget() { options.environment[L"ZORVAT_ONEFILE_START"] = start; }
    std::wstring of(DWORD launcher_pid) const
    {
        return temp_directory() + L"\\onefile_" + std::to_wstring(launcher_pid) + L"_" + start;
    }
};

// Another packed application starts and ends; its launcher sweeps meanwhile.
void start_another_application()
{
    ProcessResult r = run_fixture(L"probe.exe");
    ASSERT_EQ(r.exit_code, 0u) << r.out << r.err;
}

// A directory that looks like a run's, with the mark of one (or not) and a file.
std::wstring make_run_like_directory(const std::wstring &name, bool marked)
{
    std::wstring directory = temp_directory() + L"\\" + name;
    CreateDirectoryW(directory.c_str(), NULL);
    CloseHandle(CreateFileW((directory + L"\\keep.txt").c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
    if (marked)
        CloseHandle(CreateFileW((directory + L"\\.onefile-run").c_str(), GENERIC_READ, 0, NULL, CREATE_ALWAYS, 0,
                                NULL));
    return directory;
}

TEST(LeftoverSweep, AParentKilledWhileItsApplicationRunsLeavesATreeThatGoesOnceTheApplicationEnds)
{
    GoAhead go;
    KnownTarget known;
    RunningProcess launcher = start_fixture(L"child_app.exe", {L"--wait-gone", go.path}, known.options);
    std::wstring target = known.of(launcher.process_id);
    DWORD child_pid = 0;
    for (int i = 0; i < 400 && (child_pid = child_of(launcher.process_id, L"child_app.exe")) == 0; i++)
        Sleep(50);
    HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, child_pid);
    ASSERT_NE(child, (HANDLE)NULL);
    ASSERT_TRUE(TerminateProcess(launcher.process, 1));
    finish_process(launcher);

    // The application still runs from the tree: a sweep passes it by.
    start_another_application();
    EXPECT_TRUE(path_exists(target + L"\\child_app.dll"));
    go.give();
    EXPECT_EQ(WaitForSingleObject(child, 20000), WAIT_OBJECT_0);
    CloseHandle(child);
    EXPECT_TRUE(path_exists(target + L"\\child_app.dll")) << "nothing removes it but a later start";
    start_another_application();
    EXPECT_FALSE(path_exists(target));
}

TEST(LeftoverSweep, ADamagedExecutableStoppedMidExtractionLeavesATreeThatGoesAtTheNextStart)
{
    KnownTarget known;
    ProcessResult r = run_fixture(L"extract_frame_cut_short.exe", {}, known.options);
    ASSERT_EQ(r.exit_code, 2u) << r.out << r.err;
    std::wstring target = known.of(r.process_id);
    ASSERT_TRUE(path_exists(target + L"\\before.txt")) << "a failure keeps what it wrote";
    start_another_application();
    EXPECT_FALSE(path_exists(target));
}

TEST(LeftoverSweep, ATreeThatAGrandchildKeptPastTheRetriesGoesOnceItHasEnded)
{
    // The application leaves a process behind that holds one of its files for 30 s.
    ProcessResult r = run_fixture(L"holder_app.exe", {L"--detach", L"30000"});
    EXPECT_EQ(r.exit_code, 7u) << r.out << r.err;
    std::vector<std::wstring> left = onefile_entries_of(r);
    ASSERT_EQ(left.size(), 1u);
    std::wstring target = temp_directory() + L"\\" + left[0];
    size_t at = r.out.find("HOLDER_PID ");
    ASSERT_NE(at, std::string::npos) << r.out;
    HANDLE holder = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, std::stoul(r.out.substr(at + 11)));
    ASSERT_NE(holder, (HANDLE)NULL);

    start_another_application();
    EXPECT_TRUE(path_exists(target + L"\\data\\held.txt")) << "its process still runs";
    TerminateProcess(holder, 0);
    WaitForSingleObject(holder, 10000);
    CloseHandle(holder);
    start_another_application();
    EXPECT_FALSE(path_exists(target));
}

TEST(LeftoverSweep, ASplashFileThatTheApplicationNeverDeletedGoesAtTheNextStart)
{
    ProcessResult r = run_fixture(L"child_splash.exe");
    ASSERT_EQ(r.exit_code, 0u) << r.out << r.err;
    std::wstring feedback = temp_directory() + L"\\onefile_" + std::to_wstring(r.process_id) + L"_splash_feedback.tmp";
    ASSERT_TRUE(path_exists(feedback));
    start_another_application();
    EXPECT_FALSE(path_exists(feedback));
}

TEST(LeftoverSweep, WhatIsNotALeftoverOfOursStays)
{
    // Named like a run's directory, but without the mark of one.
    std::wstring unmarked = make_run_like_directory(L"onefile_123_456", false);
    // A run's directory whose run is still under way (here: whose mark this test holds).
    std::wstring held = make_run_like_directory(L"onefile_77_88", true);
    HANDLE hold = CreateFileW((held + L"\\.onefile-run").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(hold, INVALID_HANDLE_VALUE);
    // The splash file of a launcher that still runs: this test program stands in for it.
    std::wstring feedback =
        temp_directory() + L"\\onefile_" + std::to_wstring(GetCurrentProcessId()) + L"_splash_feedback.tmp";
    CloseHandle(CreateFileW(feedback.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
    Listing before = list_tree(temp_directory(), scratch_directory());

    start_another_application();
    EXPECT_EQ(list_tree(temp_directory(), scratch_directory()), before);
    CloseHandle(hold);
    remove_tree(unmarked);
    remove_tree(held);
    DeleteFileW(feedback.c_str());
}

TEST(LeftoverSweep, TwoStartsAtOnceRemoveEachLeftoverOnceWithoutError)
{
    // Each start removes three leftovers at most: two starts, six leftovers.
    std::vector<std::wstring> leftovers;
    for (int i = 0; i < 6; i++)
        leftovers.push_back(make_run_like_directory(L"onefile_9000" + std::to_wstring(i) + L"_1", true));
    RunningProcess a = start_fixture(L"probe.exe", {});
    RunningProcess b = start_fixture(L"probe.exe", {});
    ProcessResult ra = finish_process(a), rb = finish_process(b);
    EXPECT_EQ(ra.exit_code, 0u) << ra.err;
    EXPECT_EQ(rb.exit_code, 0u) << rb.err;
    for (const std::wstring &leftover : leftovers)
        EXPECT_FALSE(path_exists(leftover)) << narrow(leftover);
}

TEST(LeftoverSweep, ATreeThatItsOwnRunIsRemovingIsLeftToItAndCountsForNothing)
{
    // A run at its end removes its own tree: the root is open for deletion, and the run no
    // longer holds its marker. Named to be listed first, it must not use up one of the
    // three removals of the start that meets it.
    std::wstring ending = make_run_like_directory(L"onefile_10000_1", true);
    HANDLE root = CreateFileW(ending.c_str(), DELETE | FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    ASSERT_NE(root, INVALID_HANDLE_VALUE);
    std::vector<std::wstring> leftovers;
    for (int i = 0; i < 3; i++)
        leftovers.push_back(make_run_like_directory(L"onefile_9000" + std::to_wstring(i) + L"_1", true));

    start_another_application();
    CloseHandle(root);
    for (const std::wstring &leftover : leftovers)
        EXPECT_FALSE(path_exists(leftover)) << narrow(leftover);
    EXPECT_TRUE(path_exists(ending + L"\\keep.txt")) << "the run removes it itself";
    EXPECT_TRUE(path_exists(ending + L"\\.onefile-run"));
    remove_tree(ending);
}

}  // namespace
