// Faults during extraction, clean-up under pressure and many launches, through the real
// packed executables under Wine.
#include "tests/reliability/reliability_support.h"

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace {

// ---------------------------------------------------------------------------------------
// Faults during extraction. The test fixes the target directory in advance: with
// ZORVAT_ONEFILE_PARENT naming this test process (whose program is not the launcher, so
// the launcher still takes the parent role) and ZORVAT_ONEFILE_START set, the launcher
// extracts into TEMP\onefile_<this pid>_<start>, and TMP/TEMP point into a folder of the
// test's own, where anything written outside the target directory shows.

struct FaultSetUp {
    std::wstring sandbox;  // the private TEMP's parent, watched whole
    std::wstring temp;     // TMP and TEMP of the launcher
    std::wstring target;   // where the launcher will extract
    ProcessOptions options;
};

FaultSetUp fault_set_up(const std::wstring &name, const std::wstring &temp_below_sandbox = L"temp")
{
    FaultSetUp f;
    f.sandbox = temp_directory() + L"\\reliability_" + name + L"_" + std::to_wstring(GetCurrentProcessId());
    remove_tree(f.sandbox);
    CreateDirectoryW(f.sandbox.c_str(), NULL);
    f.temp = f.sandbox + L"\\" + temp_below_sandbox;
    CreateDirectoryW(f.temp.c_str(), NULL);
    std::wstring start = L"1337" + std::to_wstring(GetTickCount());
    f.target = f.temp + L"\\onefile_" + std::to_wstring(GetCurrentProcessId()) + L"_" + start;
    f.options.environment[L"TMP"] = f.temp;
    f.options.environment[L"TEMP"] = f.temp;
    f.options.environment[L"ZORVAT_ONEFILE_PARENT"] = std::to_wstring(GetCurrentProcessId());
    f.options.environment[L"ZORVAT_ONEFILE_START"] = start;
    f.options.timeout_ms = 30000;
    return f;
}

void write_text_file(const std::wstring &path, const char *text, DWORD attributes = FILE_ATTRIBUTE_NORMAL)
{
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, attributes, NULL);
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << narrow(path);
    DWORD written = 0;
    WriteFile(f, text, (DWORD)strlen(text), &written, NULL);
    CloseHandle(f);
}

std::string open_error(const std::wstring &path)
{
    return "Error, failed to open '" + narrow(path) + "' for writing.\n";
}

// Everything below the sandbox except the target directory, before and after.
Listing outside_target(const FaultSetUp &f)
{
    Listing all = list_tree(f.sandbox);
    Listing outside;
    for (const auto &[path, stamp] : all)
        if (path.rfind(f.target + L"\\", 0) != 0)
            outside[path] = stamp;
    return outside;
}

void expect_open_failure(FaultSetUp &f, const std::wstring &fixture_name, const std::wstring &failing_file)
{
    Listing before = outside_target(f);
    ProcessResult r = run_process(fixture(fixture_name), quote_arguments({fixture(fixture_name)}), f.options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 2u);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(without_cr(r.err), open_error(failing_file));
    EXPECT_EQ(outside_target(f), before) << "something outside the target directory changed";
    EXPECT_TRUE(onefile_entries_of(r.process_id).empty()) << "the user's own %TEMP% was touched";
}

TEST(FaultsDuringExtraction, TargetDirectoryPathIsAFile)
{
    FaultSetUp f = fault_set_up(L"target_is_file");
    write_text_file(f.target, "not a directory");
    expect_open_failure(f, L"probe.exe", f.target + L"\\probe.dll");
    EXPECT_EQ(read_file(f.target), "not a directory");
    remove_tree(f.sandbox);
}

TEST(FaultsDuringExtraction, ReadOnlyFileInTheWay)
{
    FaultSetUp f = fault_set_up(L"read_only");
    CreateDirectoryW(f.target.c_str(), NULL);
    CreateDirectoryW((f.target + L"\\data").c_str(), NULL);
    std::wstring blocked = f.target + L"\\data\\info.txt";
    write_text_file(blocked, "old", FILE_ATTRIBUTE_READONLY);
    expect_open_failure(f, L"probe.exe", blocked);
    EXPECT_EQ(read_file(blocked), "old");
    SetFileAttributesW(blocked.c_str(), FILE_ATTRIBUTE_NORMAL);
    remove_tree(f.sandbox);
}

TEST(FaultsDuringExtraction, DirectoryThatCannotBeCreated)
{
    {
        // A directory of the application's tree exists as a file.
        FaultSetUp f = fault_set_up(L"dir_is_file");
        CreateDirectoryW(f.target.c_str(), NULL);
        write_text_file(f.target + L"\\data", "a file where a directory belongs");
        expect_open_failure(f, L"probe.exe", f.target + L"\\data\\info.txt");
        EXPECT_EQ(read_file(f.target + L"\\data"), "a file where a directory belongs");
        remove_tree(f.sandbox);
    }
    {
        // TEMP itself lies below a file: no directory on the way can be made.
        FaultSetUp f = fault_set_up(L"temp_below_file", L"plain.txt\\below");
        write_text_file(f.sandbox + L"\\plain.txt", "plain");
        expect_open_failure(f, L"probe.exe", f.target + L"\\probe.dll");
        EXPECT_EQ(read_file(f.sandbox + L"\\plain.txt"), "plain");
        remove_tree(f.sandbox);
    }
}

TEST(FaultsDuringExtraction, FileHeldOpenWithoutSharingByAnotherProcess)
{
    FaultSetUp f = fault_set_up(L"held_open");
    CreateDirectoryW(f.target.c_str(), NULL);
    CreateDirectoryW((f.target + L"\\data").c_str(), NULL);
    std::wstring held = f.target + L"\\data\\info.txt";
    write_text_file(held, "held");
    // This test process is the other process: it holds the file with no sharing at all.
    HANDLE handle = CreateFileW(held.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    expect_open_failure(f, L"probe.exe", held);
    CloseHandle(handle);
    EXPECT_EQ(read_file(held), "held");
    remove_tree(f.sandbox);
}

TEST(FaultsDuringExtraction, DiskRunsFull)
{
    std::string skip = read_file(std::wstring(SMALL_DISK) + L".skip");
    if (!skip.empty())
        GTEST_SKIP() << "no small file system: " << skip;
    ASSERT_TRUE(directory_exists(SMALL_DISK)) << "the small disk is not mounted";
    // The sweep application is larger than the 256 KiB file system.
    FaultSetUp f = fault_set_up(L"disk_full");
    f.options.environment[L"TMP"] = SMALL_DISK;
    f.options.environment[L"TEMP"] = SMALL_DISK;
    std::wstring target = std::wstring(SMALL_DISK) + f.target.substr(f.temp.size());
    Listing before = outside_target(f);
    ProcessResult r = run_process(fixture(L"sweep.exe"), quote_arguments({fixture(L"sweep.exe")}), f.options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 2u);
    EXPECT_EQ(r.out, "");
    std::string err = without_cr(r.err);
    // ERROR_DISK_FULL (112), with the system's text, whose wording differs between systems.
    EXPECT_EQ(err.rfind("Error, couldn't unpack file to target path. ([Error 112] ", 0), 0u) << err;
    EXPECT_EQ(outside_target(f), before);
    // Only the target directory was written on the small disk.
    for (const auto &[path, stamp] : list_tree(SMALL_DISK))
        EXPECT_EQ(path.rfind(target, 0), 0u) << narrow(path);
    remove_tree(target);
    remove_tree(f.sandbox);
}

// ---------------------------------------------------------------------------------------
// Clean-up under pressure.

// The launcher's child: the one process whose parent is the launcher. Waits until it exists.
DWORD wait_for_child_of(DWORD parent, DWORD timeout_ms = 20000)
{
    for (DWORD waited = 0; waited < timeout_ms; waited += 50) {
        for (DWORD child : children_of(parent))
            return child;
        Sleep(50);
    }
    return 0;
}

TEST(CleanUpUnderPressure, ChildKilledFromOutside)
{
    std::wstring exe = fixture(L"probe.exe");
    RunningProcess running = start_process(exe, quote_arguments({exe, L"--sleep", L"60000"}));
    DWORD child = wait_for_child_of(running.process_id);
    ASSERT_NE(child, 0u);
    // Let the child get into run_code: the probe prints its lines before it sleeps.
    Sleep(1000);
    HANDLE handle = OpenProcess(PROCESS_TERMINATE, FALSE, child);
    ASSERT_NE(handle, (HANDLE)NULL);
    const DWORD killed_status = 0xC0DE0001;
    ASSERT_TRUE(TerminateProcess(handle, killed_status));
    CloseHandle(handle);
    ProcessResult r = finish_process(running, 30000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, killed_status);
    std::string dir = line_value(r.out, "MODULE_DIR ");
    ASSERT_NE(dir, "") << r.out;
    EXPECT_FALSE(directory_exists(widen(dir))) << dir;
    EXPECT_TRUE(onefile_entries_of(r.process_id).empty());
}

void end_process(DWORD process_id)
{
    HANDLE handle = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, process_id);
    if (handle) {
        TerminateProcess(handle, 0);
        WaitForSingleObject(handle, 10000);
        CloseHandle(handle);
    }
}

TEST(CleanUpUnderPressure, GrandchildKeepsAFileOpen)
{
    // The application's program leaves a process behind that holds data\held.txt (and runs
    // from holder.exe in the target directory) for 30 s; the application itself ends with 7.
    std::wstring exe = fixture(L"holder_app.exe");
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = run_process(exe, quote_arguments({exe, L"--detach", L"30000"}));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    DWORD holder = (DWORD)std::stoul("0" + line_value(r.out, "HOLDER_PID "));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 7u) << r.out << r.err;
    // The retries (20 of 100 ms) ran, and the launcher ended long before the holder.
    EXPECT_GE(seconds, 2.0);
    EXPECT_LT(seconds, 20.0);
    std::vector<std::wstring> left = onefile_entries_of(r.process_id);
    EXPECT_EQ(left.size(), 1u) << "the held directory stays, and only it";
    ASSERT_NE(holder, 0u) << r.out;
    end_process(holder);
    for (const auto &name : left)
        remove_tree(temp_directory() + L"\\" + name);
}

TEST(CleanUpUnderPressure, GrandchildThatLetsGoDuringTheRetries)
{
    // The holder lets go after 800 ms: a later retry removes everything.
    std::wstring exe = fixture(L"holder_app.exe");
    ProcessResult r = run_process(exe, quote_arguments({exe, L"--detach", L"800"}));
    EXPECT_EQ(r.exit_code, 7u) << r.out << r.err;
    DWORD holder = (DWORD)std::stoul("0" + line_value(r.out, "HOLDER_PID "));
    EXPECT_TRUE(onefile_entries_of(r.process_id).empty());
    if (holder)
        end_process(holder);
}

// ---------------------------------------------------------------------------------------
// Many launches of one executable.

void expect_clean_success(const ProcessResult &r, std::set<std::string> &directories)
{
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
    std::string dir = line_value(r.out, "MODULE_DIR ");
    EXPECT_TRUE(directories.insert(dir).second) << "two launches shared " << dir;
    EXPECT_FALSE(directory_exists(widen(dir))) << dir;
    EXPECT_TRUE(onefile_entries_of(r.process_id).empty());
}

TEST(ManyLaunches, FiftyInARow)
{
    std::wstring exe = fixture(L"probe.exe");
    std::set<std::string> directories;
    for (int i = 0; i < 50; i++) {
        SCOPED_TRACE(i);
        expect_clean_success(run_process(exe, quote_arguments({exe, L"--stdout", std::to_wstring(i)})), directories);
    }
    EXPECT_EQ(directories.size(), 50u);
}

TEST(ManyLaunches, FourAtOnce)
{
    std::wstring exe = fixture(L"sweep.exe");
    std::set<std::string> directories;
    for (int round = 0; round < 3; round++) {
        std::vector<RunningProcess> running;
        for (int i = 0; i < 4; i++)
            running.push_back(start_process(exe, quote_arguments({exe, L"--dump-tree", L"--sleep", L"300"})));
        for (auto &p : running) {
            ProcessResult r = finish_process(p, 60000);
            expect_clean_success(r, directories);
            EXPECT_NE(r.out.find("FILE 200000 "), std::string::npos) << "the noise file is whole";
        }
    }
    EXPECT_EQ(directories.size(), 12u);
}

// ---------------------------------------------------------------------------------------
// One packed application that runs another packed application from its own files: each
// launcher must extract into a directory of its own and remove only that one.

TEST(NestedApplications, InnerLauncherUsesItsOwnTargetDirectory)
{
    std::wstring exe = fixture(L"nest_app.exe");
    ProcessResult r = run_process(exe, quote_arguments({exe, L"--dump-tree"}), {{}, false, 60000, {}});
    EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
    std::string inner = line_value(r.out, "MODULE_DIR ");
    EXPECT_NE(r.out.find("FILE "), std::string::npos) << r.out << r.err;
    // The probe's directory belongs to the probe's own launcher: onefile_<its pid>_...
    std::string outer_prefix = "onefile_" + std::to_string(r.process_id) + "_";
    EXPECT_EQ(inner.find(outer_prefix), std::string::npos) << "the inner launcher extracted into " << inner;
    EXPECT_TRUE(onefile_entries_of(r.process_id).empty());
    for (const auto &name : onefile_entries_of(r.process_id))
        remove_tree(temp_directory() + L"\\" + name);
}

}  // namespace
