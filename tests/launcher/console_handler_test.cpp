// The console handler's decisions, called in this process against a real directory.
#include "launcher/clean_up.h"
#include "run_directory/run_directory.h"
#include "run_directory/run_marker.h"
#include "tests/support/process.h"
#include "state/launcher_state.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The handler on its own: which events remove the directory, and that nothing is
// removed before reading of the entries has begun.
class ConsoleHandler : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitializeCriticalSection(&launcher_state.cleanup_lock); }
    void SetUp() override
    {
        directory = temp_directory() + L"\\onefile_handler_test_" + std::to_wstring(GetCurrentProcessId());
        release_run_marker();
        remove_tree(directory);
        // Made and marked as a run makes its own.
        use_run_directory(directory.c_str(), false);
        create_run_directory();
        ASSERT_TRUE(CreateDirectoryW((directory + L"\\sub").c_str(), NULL));
        HANDLE f = CreateFileW((directory + L"\\sub\\written.txt").c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_READONLY, NULL);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        CloseHandle(f);
        launcher_state.child_process = NULL;
    }
    // The mark that this process holds would keep its directory until the process ends.
    void TearDown() override
    {
        release_run_marker();
        remove_tree(directory);
    }
    std::wstring directory;
};

TEST_F(ConsoleHandler, TheFiveEventsRemoveTheDirectoryOnceExtractionHasStarted)
{
    for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
        SetUp();
        launcher_state.extraction_started = true;
        EXPECT_FALSE(console_control_handler(event)) << event;
        EXPECT_FALSE(path_exists(directory)) << event;
    }
}

TEST_F(ConsoleHandler, OtherEventsDoNothing)
{
    launcher_state.extraction_started = true;
    for (DWORD event : {3ul, 4ul, 7ul, 0x10ul, 0xFFFFFFFFul}) {
        EXPECT_FALSE(console_control_handler(event)) << event;
        EXPECT_TRUE(path_exists(directory + L"\\sub\\written.txt")) << event;
    }
}

TEST_F(ConsoleHandler, NothingIsRemovedBeforeReadingOfEntriesBegan)
{
    launcher_state.extraction_started = false;
    for (DWORD event : {CTRL_C_EVENT, CTRL_CLOSE_EVENT, CTRL_SHUTDOWN_EVENT}) {
        EXPECT_FALSE(console_control_handler(event)) << event;
        EXPECT_TRUE(path_exists(directory + L"\\sub\\written.txt")) << event;
    }
}

// In a console build an interrupt while the child runs belongs to the application, which
// shares the console: the handler keeps the parent running and removes nothing. Before
// there is a child (during extraction) it removes what was written, as in a GUI build.
TEST_F(ConsoleHandler, AConsoleBuildLeavesInterruptsToARunningChild)
{
    launcher_state.extraction_started = true;
    launcher_state.console_build = true;
    HANDLE child = CreateEventW(NULL, TRUE, FALSE, NULL);  // stands for the child's handle
    launcher_state.child_process = child;
    for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
        EXPECT_TRUE(console_control_handler(event)) << event;
        EXPECT_TRUE(path_exists(directory + L"\\sub\\written.txt")) << event;
    }
    launcher_state.child_process = NULL;
    EXPECT_FALSE(console_control_handler(CTRL_C_EVENT));
    EXPECT_FALSE(path_exists(directory));
    launcher_state.console_build = false;
    CloseHandle(child);
}

// The clean-up removes the directory the run made, not whatever its path names by then.
TEST_F(ConsoleHandler, ADirectorySwappedInAtTheRunsPathStays)
{
    launcher_state.extraction_started = true;
    std::wstring moved = directory + L"-moved";
    ASSERT_TRUE(MoveFileW(directory.c_str(), moved.c_str())) << GetLastError();
    ASSERT_TRUE(CreateDirectoryW(directory.c_str(), NULL));
    std::wstring canary = directory + L"\\canary.txt";
    CloseHandle(CreateFileW(canary.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
    ULONGLONG start = GetTickCount64();
    clean_up();
    EXPECT_TRUE(path_exists(canary));
    EXPECT_LT(GetTickCount64() - start, 1000u) << "nothing to retry";
    release_run_marker();
    remove_tree(moved);
}

// A directory already gone costs one quiet request and no retry pause.
TEST_F(ConsoleHandler, ARepeatedCleanUpFindsNothingLeftAndReturnsAtOnce)
{
    launcher_state.extraction_started = true;
    clean_up();
    ASSERT_FALSE(path_exists(directory));
    ULONGLONG start = GetTickCount64();
    clean_up();
    EXPECT_LT(GetTickCount64() - start, 100u);
}

// Only while no other process holds the run's mark, and only the very mark the run made,
// still saying that the directory is a run's own: otherwise the directory stays, and the
// clean-up returns at once.
TEST_F(ConsoleHandler, ADirectoryWhoseMarkAnotherProcessHoldsStays)
{
    launcher_state.extraction_started = true;
    HANDLE other = CreateFileW((directory + L"\\" + RUN_MARKER_NAME).c_str(), RUN_MARKER_HOLD_ACCESS,
                               RUN_MARKER_HOLD_SHARING, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
    ULONGLONG start = GetTickCount64();
    clean_up();
    EXPECT_LT(GetTickCount64() - start, 100u) << "left at once";
    EXPECT_TRUE(path_exists(directory + L"\\sub\\written.txt"));
    CloseHandle(other);
}

TEST_F(ConsoleHandler, ADirectoryWhoseMarkSaysAnotherKindStays)
{
    launcher_state.extraction_started = true;
    ASSERT_TRUE(write_mark_kind(launcher_state.run_marker, MARK_TREE));
    clean_up();
    EXPECT_TRUE(path_exists(directory + L"\\sub\\written.txt"));
}

TEST_F(ConsoleHandler, ADirectoryWhoseMarkWasReplacedStays)
{
    launcher_state.extraction_started = true;
    std::wstring mark = directory + L"\\" + RUN_MARKER_NAME;
    ASSERT_TRUE(MoveFileW(mark.c_str(), (directory + L"\\old-mark").c_str()));
    HANDLE replaced = CreateFileW(mark.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
    ASSERT_NE(replaced, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(replaced, ONEFILE_MARK_TEXT_RUN, sizeof ONEFILE_MARK_TEXT_RUN - 1, &written, NULL);
    CloseHandle(replaced);
    release_run_marker();
    clean_up();
    EXPECT_TRUE(path_exists(directory + L"\\sub\\written.txt"));
}

}  // namespace
