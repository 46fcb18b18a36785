// Faults during extraction, clean-up under pressure and many launches, through the real
// packed executables under Wine.
#include "tests/reliability/reliability_support.h"

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace {

// ---------------------------------------------------------------------------------------
// Faults during extraction. The launcher is created suspended, so that its target
// directory, TEMP\onefile_<pid>_<ZORVAT_ONEFILE_START>, is known before it runs and the
// obstacle can be put in its way. TMP and TEMP point into a folder of the test's own,
// where anything written outside the target directory shows.

struct FaultSetUp {
    std::wstring sandbox;  // watched whole, but for the scratch folder
    std::wstring scratch;  // the launcher's captured output
    std::wstring temp;     // TMP and TEMP of the launcher
    std::wstring start;    // ZORVAT_ONEFILE_START
    ProcessOptions options;

    std::wstring target(DWORD process_id) const
    {
        return temp + L"\\onefile_" + std::to_wstring(process_id) + L"_" + start;
    }
};

FaultSetUp fault_set_up(const std::wstring &name, const std::wstring &temp_below_sandbox = L"temp")
{
    FaultSetUp f;
    f.sandbox = temp_directory() + L"\\reliability_" + name + L"_" + std::to_wstring(GetCurrentProcessId());
    remove_tree(f.sandbox);
    CreateDirectoryW(f.sandbox.c_str(), NULL);
    f.scratch = f.sandbox + L"\\scratch";
    CreateDirectoryW(f.scratch.c_str(), NULL);
    f.temp = f.sandbox + L"\\" + temp_below_sandbox;
    CreateDirectoryW(f.temp.c_str(), NULL);
    f.start = L"1337" + std::to_wstring(GetTickCount());
    f.options.environment[L"TMP"] = f.temp;
    f.options.environment[L"TEMP"] = f.temp;
    f.options.environment[L"ZORVAT_ONEFILE_START"] = f.start;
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

// Everything below the sandbox but the scratch folder and the target directory's contents.
Listing outside_target(const FaultSetUp &f, const std::wstring &target)
{
    Listing outside;
    for (const auto &[path, stamp] : list_tree(f.sandbox, f.scratch))
        if (path.rfind(target + L"\\", 0) != 0)
            outside[path] = stamp;
    return outside;
}

// Runs `exe` after `obstacle(target)` and checks the outcome: status 2, `message(target)`
// on standard error (alone, or only at its start), nothing outside the target directory
// changed.
template <typename Obstacle, typename Message>
std::wstring expect_failure(const FaultSetUp &f, const std::wstring &exe, Obstacle obstacle, Message message,
                            bool message_is_whole = true)
{
    std::wstring target;
    Listing before;
    ProcessResult r = run_prepared(fixture(exe), {}, f.options, f.scratch, [&](DWORD pid) {
        target = f.target(pid);
        obstacle(target);
        before = outside_target(f, target);
    });
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 2u) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    std::string err = without_cr(r.err), expected = message(target);
    EXPECT_EQ(message_is_whole ? err : err.substr(0, expected.size()), expected) << err;
    EXPECT_EQ(outside_target(f, target), before) << "something outside the target directory changed";
    EXPECT_EQ(onefile_entries_of(r), std::vector<std::wstring>{}) << "the user's own %TEMP% was touched";
    return target;
}

// What a user, another program or someone waiting for the run may have put where the
// target directory will be.
HANDLE held_open = INVALID_HANDLE_VALUE;

void plant_file(const std::wstring &t)
{
    write_text_file(t, "not a directory");
}
void plant_notes(const std::wstring &t)
{
    CreateDirectoryW(t.c_str(), NULL);
    write_text_file(t + L"\\notes.txt", "the user's own");
}
void plant_read_only_file(const std::wstring &t)
{
    CreateDirectoryW(t.c_str(), NULL);
    CreateDirectoryW((t + L"\\data").c_str(), NULL);
    write_text_file(t + L"\\data\\info.txt", "old", FILE_ATTRIBUTE_READONLY);
}
void plant_file_where_a_directory_belongs(const std::wstring &t)
{
    CreateDirectoryW(t.c_str(), NULL);
    write_text_file(t + L"\\data", "a file where a directory belongs");
}
// This test process is the other process: it holds the file with no sharing at all.
void plant_file_held_open(const std::wstring &t)
{
    CreateDirectoryW(t.c_str(), NULL);
    CreateDirectoryW((t + L"\\data").c_str(), NULL);
    write_text_file(t + L"\\data\\info.txt", "held");
    held_open = CreateFileW((t + L"\\data\\info.txt").c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
}

// A target directory that exists before the run, whatever it holds, was not made by it:
// the run neither fills nor removes it, and ends before it extracts anything.
TEST(FaultsDuringExtraction, ATargetThatExistsAlreadyIsLeftAsItWas)
{
    const std::pair<const char *, void (*)(const std::wstring &)> cases[] = {
        {"file", plant_file},
        {"folder_with_notes", plant_notes},
        {"read_only_file", plant_read_only_file},
        {"file_where_a_directory_belongs", plant_file_where_a_directory_belongs},
        {"file_held_open", plant_file_held_open},
    };
    for (const auto &[label, plant] : cases) {
        SCOPED_TRACE(label);
        FaultSetUp f = fault_set_up(widen(label));
        Listing planted;
        std::wstring target = expect_failure(
            f, L"probe.exe",
            [&](const std::wstring &t) {
                plant(t);
                planted = list_tree(t);
            },
            [](const std::wstring &t) { return open_error(t); });
        EXPECT_EQ(list_tree(target), planted);
        if (held_open != INVALID_HANDLE_VALUE)
            CloseHandle(held_open);
        held_open = INVALID_HANDLE_VALUE;
        SetFileAttributesW((target + L"\\data\\info.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
        remove_tree(f.sandbox);
    }
}

TEST(FaultsDuringExtraction, TempBelowAFileLetsNoDirectoryBeMade)
{
    FaultSetUp f = fault_set_up(L"temp_below_file", L"plain.txt\\below");
    write_text_file(f.sandbox + L"\\plain.txt", "plain");
    expect_failure(
        f, L"probe.exe", [](const std::wstring &) {}, [](const std::wstring &t) { return open_error(t); });
    EXPECT_EQ(read_file(f.sandbox + L"\\plain.txt"), "plain");
    remove_tree(f.sandbox);
}

TEST(FaultsDuringExtraction, DiskRunsFull)
{
    // Mounted by small-disk.sh, in %TEMP% of the prefix.
    const std::wstring SMALL_DISK = shared_temp_directory() + L"\\reliability-small-disk";
    std::string skip = read_file(SMALL_DISK + L".skip");
    if (!skip.empty())
        GTEST_SKIP() << "no small file system: " << skip;
    ASSERT_TRUE(directory_exists(SMALL_DISK)) << "the small disk is not there";
    // The sweep application (about 450 KB of files) does not fit the 256 KiB file system.
    FaultSetUp f = fault_set_up(L"disk_full");
    f.temp = SMALL_DISK;
    f.options.environment[L"TMP"] = SMALL_DISK;
    f.options.environment[L"TEMP"] = SMALL_DISK;
    std::wstring target = expect_failure(
        f, L"sweep.exe", [](const std::wstring &) {},
        [](const std::wstring &) {
            // ERROR_DISK_FULL (112); the system's own text differs between systems.
            return std::string("Error, couldn't unpack file to target path. ([Error 112] ");
        },
        false);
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
    std::string dir = line_value(r.out, "MODULE_DIR ", "");
    ASSERT_NE(dir, "") << r.out;
    EXPECT_FALSE(directory_exists(widen(dir))) << dir;
    EXPECT_EQ(onefile_entries_of(r), std::vector<std::wstring>{});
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

// The application's program leaves a process behind that runs from holder.exe in the
// target directory and holds data\held.txt for a while; the application itself ends with
// 7. That process is still in the run's job: the directory stays whole, and the launcher
// ends at once, without waiting for it. It got no handle of the run's at its start, yet a
// later start's sweep leaves the directory to it too.
TEST(CleanUpUnderPressure, AGrandchildThatStillRunsKeepsTheWholeDirectory)
{
    std::wstring exe = fixture(L"holder_app.exe");
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = run_process(exe, quote_arguments({exe, L"--detach", L"30000"}));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    DWORD holder = (DWORD)std::stoul("0" + line_value(r.out, "HOLDER_PID ", ""));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 7u) << r.out << r.err;
    EXPECT_LT(seconds, 2.0) << "the end waited for the directory";
    std::vector<std::wstring> left = onefile_entries_of(r);
    ASSERT_EQ(left.size(), 1u) << "the directory in use stays, and only it";
    std::wstring directory = temp_directory() + L"\\" + left[0];
    for (const wchar_t *file : {L"\\holder.exe", L"\\run_holder.dll", L"\\data\\held.txt"})
        EXPECT_TRUE(path_exists(directory + file)) << narrow(file);
    std::wstring probe = fixture(L"probe.exe");
    ProcessResult later = run_process(probe, quote_arguments({probe, L"--sleep", L"2000"}));
    EXPECT_EQ(later.exit_code, 0u) << later.out << later.err;
    EXPECT_TRUE(path_exists(directory + L"\\run_holder.dll")) << "the later start's sweep took it";
    ASSERT_NE(holder, 0u) << r.out;
    end_process(holder);
    remove_tree(directory);
}

// Once that process has ended, a later start's sweep removes the directory it kept.
TEST(CleanUpUnderPressure, ADirectoryLeftToAGrandchildGoesAtALaterStartOnceItHasEnded)
{
    std::wstring exe = fixture(L"holder_app.exe");
    ProcessResult r = run_process(exe, quote_arguments({exe, L"--detach", L"800"}));
    EXPECT_EQ(r.exit_code, 7u) << r.out << r.err;
    DWORD holder = (DWORD)std::stoul("0" + line_value(r.out, "HOLDER_PID ", ""));
    std::vector<std::wstring> left = onefile_entries_of(r);
    ASSERT_EQ(left.size(), 1u) << "the directory stays while the holder runs";
    HANDLE holder_process = holder ? OpenProcess(SYNCHRONIZE, FALSE, holder) : NULL;
    ASSERT_NE(holder_process, (HANDLE)NULL);
    EXPECT_EQ(WaitForSingleObject(holder_process, 20000), (DWORD)WAIT_OBJECT_0);
    CloseHandle(holder_process);
    std::wstring directory = temp_directory() + L"\\" + left[0];
    ASSERT_TRUE(directory_exists(directory));
    std::wstring probe = fixture(L"probe.exe");
    ProcessResult later = run_process(probe, quote_arguments({probe, L"--sleep", L"2000"}));
    EXPECT_EQ(later.exit_code, 0u) << later.out << later.err;
    EXPECT_FALSE(directory_exists(directory)) << "the later start's sweep removes it";
    EXPECT_EQ(onefile_entries_of(later), std::vector<std::wstring>{});
}

// ---------------------------------------------------------------------------------------
// Many launches of one executable.

void expect_clean_success(const ProcessResult &r, std::set<std::string> &directories)
{
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
    std::string dir = line_value(r.out, "MODULE_DIR ", "");
    EXPECT_TRUE(directories.insert(dir).second) << "two launches shared " << dir;
    EXPECT_FALSE(directory_exists(widen(dir))) << dir;
    EXPECT_EQ(onefile_entries_of(r), std::vector<std::wstring>{});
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
    std::wstring line = quote_arguments({exe, L"--dump-tree", L"--sleep", L"300"});
    std::set<std::string> directories;
    for (int round = 0; round < 3; round++) {
        // Each started into a variable of its own: its output readers write into it.
        RunningProcess a = start_process(exe, line), b = start_process(exe, line), c = start_process(exe, line),
                       d = start_process(exe, line);
        for (RunningProcess *p : {&a, &b, &c, &d}) {
            ProcessResult r = finish_process(*p, 60000);
            expect_clean_success(r, directories);
            EXPECT_NE(r.out.find("FILE 200000 "), std::string::npos) << "the noise file is whole: " << r.out << r.err;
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
    std::string inner = line_value(r.out, "MODULE_DIR ", "");
    ASSERT_NE(inner, "") << r.out << r.err;
    EXPECT_NE(r.out.find("FILE "), std::string::npos) << r.out << r.err;
    // The probe's directory belongs to the probe's own launcher: onefile_<its pid>_...
    std::string outer_prefix = "onefile_" + std::to_string(r.process_id) + "_";
    EXPECT_EQ(inner.find(outer_prefix), std::string::npos) << "the inner launcher extracted into " << inner;
    EXPECT_EQ(onefile_entries_of(r), std::vector<std::wstring>{});
    for (const auto &name : onefile_entries_of(r))
        remove_tree(temp_directory() + L"\\" + name);
}

}  // namespace
