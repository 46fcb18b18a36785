// Extraction through real launchers over crafted attached data: what lands in the target
// directory, and how damaged or unusual data ends the run.
#include "tests/support/process.h"
#include "tests/support/noise.h"
#include "tests/support/output_lines.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

// Each run gets its own start time, so its target directory is known in advance:
// %TEMP%\onefile_<launcher pid>_<start>.
unsigned long long next_start = 133900000000000000ull + GetCurrentProcessId() * 1000ull;

struct LauncherRun {
    ProcessResult result;
    std::wstring target;
};

LauncherRun run_launcher(const std::wstring &name, const std::vector<std::wstring> &arguments = {})
{
    std::wstring exe = fixture(L"extract_" + name + L".exe");
    std::vector<std::wstring> all = {exe};
    all.insert(all.end(), arguments.begin(), arguments.end());
    ProcessOptions options;
    std::wstring start = std::to_wstring(next_start++);
    options.environment[L"ZORVAT_ONEFILE_START"] = start;
    options.environment[L"ZORVAT_ONEFILE_PARENT"] = std::nullopt;
    // The largest of these take 10 s on a quiet machine; a loaded one may take ten times that.
    options.timeout_ms = 240000;
    LauncherRun run;
    run.result = run_process(exe, quote_arguments(all), options);
    run.target = temp_directory() + L"\\onefile_" + std::to_wstring(run.result.process_id) + L"_" + start;
    return run;
}

std::string file_text(const std::wstring &path)
{
    std::string bytes;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (f == INVALID_HANDLE_VALUE)
        return "(cannot open)";
    char buffer[65536];
    DWORD n;
    while (ReadFile(f, buffer, sizeof buffer, &n, NULL) && n > 0)
        bytes.append(buffer, n);
    CloseHandle(f);
    return bytes;
}

unsigned long long fnv1a(const std::string &bytes)
{
    unsigned long long hash = 1469598103934665603ull;
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

// The probe's --dump-tree lines, "FILE size hash name", by name.
std::map<std::string, std::string> dumped_tree(const std::string &out)
{
    std::map<std::string, std::string> files;
    std::istringstream lines(without_cr(out));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("FILE ", 0) != 0)
            continue;
        size_t hash_end = line.find(' ', line.find(' ', 5) + 1);
        files[line.substr(hash_end + 1)] = line.substr(5, hash_end - 5);
    }
    return files;
}

std::string size_and_hash(const std::string &content)
{
    char text[64];
    snprintf(text, sizeof text, "%zu %016llx", content.size(), fnv1a(content));
    return text;
}

std::string long_name(size_t last_component)
{
    std::string name = "long";
    for (int i = 0; i < 9; i++)
        name += "\\" + std::string(100, 'n');
    return name + "\\" + std::string(last_component, 'z');
}

TEST(Extraction, WritesEveryEntryWhereverItsDirectoriesComeInTheStream)
{
    LauncherRun run = run_launcher(L"tree", {L"--dump-tree"});
    ASSERT_EQ(run.result.exit_code, 0u) << run.result.out << run.result.err;
    std::map<std::string, std::string> expected = {
        {"main.dll", ""},  // the probe itself: only its presence is checked
        {"top.txt", size_and_hash("top")},
        {"a\\first.txt", size_and_hash("a first")},
        {"a\\b\\c\\d\\deep.txt", size_and_hash("four levels")},
        {"a\\b\\after.txt", size_and_hash("after")},
        {"a\\last.txt", size_and_hash("a last")},
        {"empty.txt", size_and_hash("")},
        {"dup.txt", size_and_hash("second, the later")},
        {"data\\noise.bin", size_and_hash(noise(300001))},
    };
    std::map<std::string, std::string> got = dumped_tree(run.result.out);
    ASSERT_TRUE(got.count("main.dll"));
    got["main.dll"] = "";
    EXPECT_EQ(got, expected);
    // The parent removed the directory after the child ended.
    EXPECT_FALSE(path_exists(run.target));
}

TEST(Extraction, MoreFilesThanTheWriterQueuesAndMoreBytesThanItsRingLandWhole)
{
    LauncherRun run = run_launcher(L"ring_rounds", {L"--dump-tree"});
    ASSERT_EQ(run.result.exit_code, 0u) << run.result.err;
    std::map<std::string, std::string> got = dumped_tree(run.result.out);
    EXPECT_EQ(got.size(), 5002u);
    std::vector<std::string> wrong;
    for (int f = 0; f < 5000; f++) {
        char name[32];
        snprintf(name, sizeof name, "files\\%05d.bin", f);
        if (got[name] != size_and_hash(std::to_string(f) + noise(3001 + f % 97)))
            wrong.push_back(name);
    }
    EXPECT_EQ(wrong, std::vector<std::string>{});
    EXPECT_EQ(got["big.bin"], size_and_hash(noise(9000000)));
}

// A console event during the extraction: the writer stops, closes what it holds, and the
// whole tree goes before the launcher ends as an event ends it.
struct InterruptMoment {
    const char *label;
    // True once the extraction has come that far.
    bool (*reached)(const std::wstring &target);
};

uint64_t size_of(const std::wstring &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return 0;
    return ((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow;
}

const InterruptMoment INTERRUPT_MOMENTS[] = {
    {"FirstFiles", [](const std::wstring &t) { return path_exists(t + L"\\files\\00010.bin"); }},
    {"BetweenSmallFiles", [](const std::wstring &t) { return path_exists(t + L"\\files\\00700.bin"); }},
    {"InTheLargeFile", [](const std::wstring &t) { return size_of(t + L"\\big.bin") > 0; }},
    {"LateInTheLargeFile", [](const std::wstring &t) { return size_of(t + L"\\big.bin") > 56000000; }},
};

struct InterruptCase {
    DWORD event;
    const InterruptMoment *moment;
    // One frame; or several, whose threads write the stream's parts in no fixed order.
    bool in_frames;
};

class InterruptDuringExtraction : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptDuringExtraction, LeavesNothingOfTheRun)
{
    std::wstring exe = fixture(GetParam().in_frames ? L"extract_interruptible_frames.exe" : L"extract_interruptible.exe");
    ProcessOptions options;
    std::wstring start = std::to_wstring(next_start++);
    options.environment[L"ZORVAT_ONEFILE_START"] = start;
    options.environment[L"ZORVAT_ONEFILE_PARENT"] = std::nullopt;
    RunningProcess launcher = start_process(exe, quote_arguments({exe, L"--sleep", L"60000"}), options);
    std::wstring target = temp_directory() + L"\\onefile_" + std::to_wstring(launcher.process_id) + L"_" + start;
    ULONGLONG until = GetTickCount64() + 60000;
    while (!GetParam().moment->reached(target) && GetTickCount64() < until)
        Sleep(1);
    ASSERT_TRUE(GetParam().moment->reached(target)) << "the extraction never got there";
    ULONGLONG sent = GetTickCount64();
    ASSERT_TRUE(send_console_event(launcher.process_id, GetParam().event));
    // The extraction stops: the last file of the stream is never written (by the one thread
    // that writes in stream order).
    std::wstring last_file = target + L"\\files\\09999.bin";
    bool went_on = false;
    while (WaitForSingleObject(launcher.process, 1) == WAIT_TIMEOUT && GetTickCount64() - sent < 60000)
        went_on = went_on || (!GetParam().in_frames && path_exists(last_file));
    ProcessResult r = finish_process(launcher, 60000);
    ULONGLONG elapsed = GetTickCount64() - sent;
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(went_on) << "the extraction went on after the event";
    // About 1 s on a quiet machine; the system grants a handler of a console close 5 s.
    EXPECT_LT(elapsed, 10000u);
    // As the system's own handling ends a process on an event (under Wine: 0), not a failure.
    EXPECT_NE(r.exit_code, 2u) << r.err;
    EXPECT_NE(r.exit_code, FAST_FAIL_STATUS);
    EXPECT_FALSE(path_exists(target)) << "left: " << list_tree(target).size() << " entries";
    remove_tree(target);
}

std::vector<InterruptCase> interrupt_cases()
{
    std::vector<InterruptCase> cases;
    for (bool in_frames : {false, true})
        for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT})
            for (const InterruptMoment &moment : INTERRUPT_MOMENTS)
                cases.push_back({event, &moment, in_frames});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EventsAndMoments, InterruptDuringExtraction, ::testing::ValuesIn(interrupt_cases()),
                         [](const ::testing::TestParamInfo<InterruptCase> &info) {
                             const char *event = info.param.event == CTRL_C_EVENT       ? "CtrlC"
                                                 : info.param.event == CTRL_BREAK_EVENT ? "CtrlBreak"
                                                                                        : "Close";
                             return std::string(event) + info.param.moment->label +
                                    (info.param.in_frames ? "InFrames" : "");
                         });

// The application's own loads that search the directories added to the search find its
// DLLs beside the main module.
TEST(Extraction, TheApplicationsDirectoryIsAddedToTheDllSearch)
{
    LauncherRun run = run_launcher(L"plugin", {L"--load-from-user-directories", L"plugin.dll"});
    ASSERT_EQ(run.result.exit_code, 0u) << run.result.err;
    EXPECT_NE(without_cr(run.result.out).find("LOADED 1\n"), std::string::npos) << run.result.out;
    EXPECT_EQ(run.result.err, "");
}

TEST(Extraction, FrameWithoutChecksumStillWorks)
{
    LauncherRun run = run_launcher(L"no_checksum", {L"--dump-tree"});
    EXPECT_EQ(run.result.exit_code, 0u) << run.result.out << run.result.err;
    EXPECT_EQ(dumped_tree(run.result.out)["data\\x.txt"], size_and_hash("x"));
}

TEST(Extraction, MoreDirectoriesThanRememberedAreStillMade)
{
    LauncherRun run = run_launcher(L"many_directories", {L"--dump-tree"});
    ASSERT_EQ(run.result.exit_code, 0u) << run.result.err;
    std::map<std::string, std::string> got = dumped_tree(run.result.out);
    EXPECT_EQ(got.size(), 1101u);
    EXPECT_EQ(got["many\\d0000\\f.txt"], size_and_hash("0"));
    EXPECT_EQ(got["many\\d1099\\f.txt"], size_and_hash("1099"));
}

// The child role reads the attached data only up to the first name: with everything but
// the main module taken away, a second child still starts and makes nothing again.
TEST(Extraction, ChildRoleCreatesNothing)
{
    ProcessOptions options;
    std::wstring start = std::to_wstring(next_start++);
    options.environment[L"ZORVAT_ONEFILE_START"] = start;
    options.environment[L"ZORVAT_ONEFILE_PARENT"] = std::nullopt;
    std::wstring exe = fixture(L"extract_child_role.exe");
    RunningProcess running = start_process(
        exe, quote_arguments({exe, L"--sleep", L"6000", L"--spawn-self", L"--exit 77", L"--dump-tree"}), options);
    std::wstring target = temp_directory() + L"\\onefile_" + std::to_wstring(running.process_id) + L"_" + start;

    // The child is running once the parent has written the last file and more.
    for (int i = 0; i < 200 && !path_exists(target + L"\\data\\deeper\\two.txt"); i++)
        Sleep(50);
    Sleep(1000);
    remove_tree(target + L"\\data");
    EXPECT_FALSE(path_exists(target + L"\\data"));

    ProcessResult r = finish_process(running);
    ASSERT_EQ(r.exit_code, 0u) << r.out << r.err;
    EXPECT_NE(r.out.find("NESTED_STATUS 77"), std::string::npos) << r.out;
    std::map<std::string, std::string> got = dumped_tree(r.out);
    EXPECT_EQ(got.size(), 1u) << r.out;
    EXPECT_TRUE(got.count("main.dll"));
    EXPECT_FALSE(path_exists(target));
}

// The same files cut into frames, which as many threads decode and write as the machine
// gives the launcher, land as they do from one frame.
TEST(ExtractionInFrames, GivesTheSameTreeAsOneFrame)
{
    LauncherRun one = run_launcher(L"frames_1", {L"--dump-tree"});
    ASSERT_EQ(one.result.exit_code, 0u) << one.result.err;
    std::map<std::string, std::string> expected = dumped_tree(one.result.out);
    ASSERT_EQ(expected.size(), 65u);
    EXPECT_EQ(expected["big.bin"], size_and_hash(noise(12000000)));
    EXPECT_EQ(expected["a\\empty.txt"], size_and_hash(""));
    for (const wchar_t *frames : {L"frames_2", L"frames_3", L"frames_5", L"frames_8", L"frames_64"}) {
        SCOPED_TRACE(narrow(frames));
        LauncherRun run = run_launcher(frames, {L"--dump-tree"});
        ASSERT_EQ(run.result.exit_code, 0u) << run.result.err;
        EXPECT_EQ(dumped_tree(run.result.out), expected);
        EXPECT_FALSE(path_exists(run.target));
    }
}

struct FailureCase {
    const wchar_t *launcher;
    DWORD status;
    const char *out;                     // expected on standard output
    const char *err;                     // expected on standard error; "%s" is the target directory
    std::vector<std::string> kept;       // files that stay, with their content ("*": any)
    std::vector<std::string> not_made;   // paths below the target that must not exist; "": nothing but its mark
};

const char DECODE[] = "Error, couldn't decode attached data.\n";

TEST(Extraction, DamagedOrUnusualDataEndsTheRunAndKeepsWhatWasWritten)
{
    const std::vector<FailureCase> cases = {
        // The parent extracts nothing; the child then has no main module to load.
        {L"end_record_alone", 2, "Error, attached data holds no main module.\n", "", {}, {""}},
        {L"name_1023", 2, DECODE, "", {"before.txt=kept", long_name(109) + "=long name"}, {}},
        {L"name_1024", FAST_FAIL_STATUS, "", "", {"before.txt=kept"}, {"long"}},
        {L"huge_size_cut_short", 2, DECODE, "", {"before.txt=kept", "huge.bin="}, {}},
        {L"frame_cut_short", 2, DECODE, "", {"before.txt=kept", "big.bin=*"}, {}},
        {L"no_end_record", 2, DECODE, "", {"before.txt=kept"}, {}},
        {L"dictionary", 2, DECODE, "", {}, {""}},
        {L"large_window", 2, DECODE, "", {}, {""}},
        {L"damaged_middle", 2, DECODE, "", {"before.txt=kept", "filler.bin=*"}, {}},
        {L"damaged_last_block", 2, DECODE, "", {"before.txt=kept", "filler.bin=*"}, {}},
        {L"damaged_checksum", 2, DECODE, "", {"before.txt=kept", "filler.bin=*"}, {}},
        {L"checksum_cut_short", 2, DECODE, "", {"before.txt=kept", "filler.bin=*"}, {}},
        // An end record too early: the frame goes on behind it, so the run does not go on
        // to start the application.
        {L"early_end_record", 2, DECODE, "", {"before.txt=kept"}, {"after.bin"}},
        {L"early_end_record_at_buffer_end", 2, DECODE, "", {"pad.bin=*"}, {"after.bin"}},
        {L"component_is_file", 2, "", "Error, failed to open '%s\\clash\\inner.txt' for writing.\n",
         {"clash=a file"}, {}},
        {L"forward_slash", 2, "", "Error, failed to open '%s\\fwd/slash.txt' for writing.\n", {}, {"fwd"}},
        {L"open_fails_before_damage", 2, "", "Error, failed to open '%s\\clash\\inner.txt' for writing.\n",
         {"clash=a file"}, {"filler.bin", "words.txt"}},
        // A frame table that lies, and damage in one of several frames: what other threads
        // wrote before the failure depends on their pace, so only the end is checked.
        {L"frame_table_resource_beyond", 2, DECODE, "", {}, {}},
        {L"frame_table_overlapping", 2, DECODE, "", {}, {}},
        {L"frame_table_stream_longer", 2, DECODE, "", {}, {}},
        {L"frame_table_stream_shorter", 2, DECODE, "", {}, {}},
        {L"frame_table_continued_offset", 2, DECODE, "", {}, {}},
        {L"frame_table_continued_size", 2, DECODE, "", {}, {}},
        {L"frame_table_continued_name", 2, DECODE, "", {}, {}},
        {L"frame_table_trailer_count", 2, DECODE, "", {}, {}},
        {L"frame_table_damaged_frame", 2, DECODE, "", {}, {}},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(narrow(c.launcher));
        LauncherRun run = run_launcher(c.launcher);
        EXPECT_EQ(run.result.exit_code, c.status);
        EXPECT_EQ(without_cr(run.result.out), c.out);
        std::string err = c.err;
        if (size_t at = err.find("%s"); at != std::string::npos)
            err.replace(at, 2, narrow(run.target));
        EXPECT_EQ(without_cr(run.result.err), err);
        // Nothing started the application: its placeholder main module was written.
        if (!c.kept.empty())
            EXPECT_EQ(file_text(run.target + L"\\main.dll"), "never loaded");
        for (const std::string &kept : c.kept) {
            size_t eq = kept.find('=');
            std::wstring path = run.target + L"\\" + widen(kept.substr(0, eq));
            EXPECT_TRUE(path_exists(path)) << kept;
            if (kept.substr(eq + 1) != "*")
                EXPECT_EQ(file_text(path), kept.substr(eq + 1));
        }
        for (const std::string &absent : c.not_made) {
            if (absent.empty())
                for (const auto &[path, stamp] : list_tree(run.target))
                    EXPECT_EQ(path, run.target + L"\\.onefile-run");
            else
                EXPECT_FALSE(path_exists(run.target + L"\\" + widen(absent))) << absent;
        }
        remove_tree(run.target);
    }
}

}  // namespace
