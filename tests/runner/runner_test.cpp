// Programs packed with --main NAME.exe, run as a user runs them: the launcher starts the
// program from the extracted folder with the user's command line tail, the standard
// handles and the console (the ready runner does when the executable is started again
// from inside its program), and its exit status comes out of the packed executable, all
// 32 bits of it.
// The programs: esbuild, a real third-party console program from the npm registry
// (tests/reliability/real-apps.sh), and the probe built as a program.
#include "tests/support/argument_tails.h"
#include "tests/support/process.h"
#include "tests/support/output_lines.h"

#include <gtest/gtest.h>
#include <psapi.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

const wchar_t ESBUILD[] = L"realesbuild.exe";
const wchar_t CONSOLE_RUNNER[] = L"runner_console.exe", GUI_RUNNER[] = L"runner_gui.exe";
const wchar_t REUSE_RUNNER[] = L"runner_reuse.exe", WINDOW_RUNNER[] = L"runner_window.exe";
const wchar_t PROGRAM[] = L"probe_program.exe";
const DWORD ACCESS_VIOLATION = 0xC0000005;

// Why esbuild is not there: the registry could not be reached when the tests were built.
std::string esbuild_missing()
{
    return path_exists(fixture(ESBUILD)) ? "" : without_cr(file_contents(fixture(L"real-apps.skip")));
}

// The processes the probe started ("STARTED pid").
std::vector<DWORD> started_processes(const std::string &out)
{
    std::vector<DWORD> found;
    for (size_t at = out.find("STARTED "); at != std::string::npos; at = out.find("STARTED ", at + 1))
        found.push_back(std::stoul(out.substr(at + 8)));
    return found;
}

// A process that the probe started, opened at once after the run, while its identifier
// still names it or none: an identifier that Wine has handed out again names another image.
struct Daemon {
    HANDLE process;
    explicit Daemon(DWORD pid) : process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ |
                                                         PROCESS_TERMINATE, FALSE, pid)) {}
    ~Daemon()
    {
        if (process) {
            TerminateProcess(process, 0xDEAD);
            CloseHandle(process);
        }
    }
    bool is_probe() const
    {
        wchar_t image[MAX_PATH];
        DWORD n = process ? K32GetModuleFileNameExW(process, NULL, image, MAX_PATH) : 0;
        std::wstring path(image, n);
        return path.size() >= wcslen(PROGRAM) && path.substr(path.size() - wcslen(PROGRAM)) == PROGRAM;
    }
    bool runs() const { return is_probe() && WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }
    bool ends_within(DWORD ms) const
    {
        return !is_probe() || WaitForSingleObject(process, ms) == WAIT_OBJECT_0;
    }
};

// After a run: the launcher's target directory is gone.
void expect_nothing_left(const ProcessResult &r)
{
    EXPECT_EQ(onefile_entries_of(r), std::vector<std::wstring>{}) << "left in %TEMP%";
}

struct RunCase {
    const char *name;
    const wchar_t *fixture;
    std::vector<std::wstring> arguments;
    std::optional<std::string> input;
    DWORD status;
    std::string out, err;  // texts that the output and the error stream hold
};

const RunCase RUN_CASES[] = {
    {"EsbuildVersion", ESBUILD, {L"--version"}, {}, 0, "0.19.12\n", ""},
    {"EsbuildFailure", ESBUILD, {L"no-such-file.js"}, {}, 1, "", "Could not resolve \"no-such-file.js\""},
    {"EsbuildReadsStandardInput", ESBUILD, {L"--minify"}, "let answer = 6 * 7\n", 0, "let answer=42;\n", ""},
    {"StatusZero", CONSOLE_RUNNER, {L"--exit", L"0"}, {}, 0, "DONE\n", ""},
    {"StatusSeven", CONSOLE_RUNNER, {L"--exit", L"7"}, {}, 7, "DONE\n", ""},
    {"AllThirtyTwoBits", CONSOLE_RUNNER, {L"--exit", L"0xFEDCBA98"}, {}, 0xFEDCBA98, "DONE\n", ""},
    {"AccessViolation", CONSOLE_RUNNER, {L"--crash"}, {}, ACCESS_VIOLATION, "", ""},
    {"StandardStreams", CONSOLE_RUNNER, {L"--stdout", L"to out", L"--stderr", L"to err"}, {}, 0, "to out\n", "to err\n"},
    {"StandardInput", CONSOLE_RUNNER, {L"--stdin"}, "data from stdin\n", 0, "STDIN data from stdin\n", ""},
    {"GuiBuildStatus", GUI_RUNNER, {L"--exit", L"0xC0000005"}, {}, ACCESS_VIOLATION, "DONE\n", ""},
    {"GuiBuildStandardInput", GUI_RUNNER, {L"--stdin"}, "data from stdin\n", 0, "STDIN data from stdin\n", ""},
};

void PrintTo(const RunCase &c, std::ostream *os)
{
    *os << c.name;
}

class PackedProgram : public ::testing::TestWithParam<RunCase> {};

TEST_P(PackedProgram, RunsWithItsStreamsAndPassesItsStatusOn)
{
    const RunCase &c = GetParam();
    if (c.fixture == ESBUILD && !esbuild_missing().empty())
        GTEST_SKIP() << esbuild_missing();
    ProcessOptions options;
    options.input = c.input;
    ProcessResult r = run_fixture(c.fixture, c.arguments, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
    EXPECT_NE(without_cr(r.out).find(c.out), std::string::npos) << r.out;
    EXPECT_NE(without_cr(r.err).find(c.err), std::string::npos) << r.err;
    expect_nothing_left(r);
}

INSTANTIATE_TEST_SUITE_P(Runner, PackedProgram, ::testing::ValuesIn(RUN_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// The program gets the user's command line tail byte for byte, as a direct start gives it,
// behind its own quoted full path in the target directory: so its own split of the line,
// whatever its rules, gives the arguments of a direct start.
void expect_tail_as_a_direct_start_gets_it(const std::wstring &tail)
{
    std::wstring program = fixture(PROGRAM), packed = fixture(CONSOLE_RUNNER);
    ProcessResult direct = run_process(program, L"\"" + program + L"\"" + tail);
    ProcessResult r = run_process(packed, L"\"" + packed + L"\"" + tail);
    ASSERT_EQ(direct.exit_code, 0u) << direct.err;
    ASSERT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(probe_tail(direct.out), hex_units(tail));
    EXPECT_EQ(probe_tail(r.out), hex_units(tail));
    std::vector<std::wstring> expected = probe_arguments(direct.out), received = probe_arguments(r.out);
    ASSERT_EQ(received.size(), expected.size());
    for (size_t i = 1; i < received.size(); i++)
        EXPECT_EQ(received[i], expected[i]) << "argument " << i;
    // The first is the program's path in the target directory, with what its own split
    // adds to it (a tail glued to the quoted name), as in a direct start.
    std::wstring first = received.empty() ? L"" : received[0], direct_first = expected.empty() ? L"" : expected[0];
    EXPECT_NE(first.find(L"\\onefile_" + std::to_wstring(r.process_id) + L"_"), std::wstring::npos) << narrow(first);
    EXPECT_EQ(first.substr(first.rfind(L'\\') + 1), direct_first.substr(direct_first.rfind(L'\\') + 1));
}

class ProgramTail : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ProgramTail, ReachesTheProgramByteForByteAsADirectStartGetsIt)
{
    expect_tail_as_a_direct_start_gets_it(GetParam().tail);
}

INSTANTIATE_TEST_SUITE_P(Runner, ProgramTail, ::testing::ValuesIn(RAW_TAILS),
                         [](const auto &info) { return std::string(info.param.name); });

class ProgramArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ProgramArguments, ReachTheProgramByteForByteAsADirectStartGetsThem)
{
    expect_tail_as_a_direct_start_gets_it(std::wstring(L" ") + GetParam().tail);
}

INSTANTIATE_TEST_SUITE_P(Runner, ProgramArguments, ::testing::ValuesIn(ARGUMENT_TAILS),
                         [](const auto &info) { return std::string(info.param.name); });

// A program started again from inside its own program runs at once from the files in
// place (the ready runner starts it), with its tail byte for byte too.
TEST(Runner, ANestedStartGetsItsTailByteForByte)
{
    const std::wstring tail = L" --message \"say \"\"hi\"\" now\" --flag";
    ProcessResult r = run_fixture(CONSOLE_RUNNER, {L"--spawn", fixture(CONSOLE_RUNNER), tail.substr(1)});
    EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
    // The nested run's report follows the outer one's.
    std::string nested = r.out.substr(r.out.find("MODULE_DIR"));
    EXPECT_EQ(probe_tail(nested), hex_units(tail)) << r.out;
    EXPECT_NE(r.out.find("NESTED_STATUS 0"), std::string::npos) << r.out;
}

// A scratch folder of the test's own, the current directory of a prompt.
struct Folder {
    std::wstring path = temp_directory() + L"\\runner_test_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                        std::to_wstring(GetTickCount64());
    Folder() { CreateDirectoryW(path.c_str(), NULL); }
    ~Folder() { remove_tree(path); }
};

// A %TEMP% of the test's own for the launcher, for a reused directory in it to go with it.
struct OwnTemp {
    Folder folder;
    ProcessOptions options;
    OwnTemp()
    {
        options.environment[L"TEMP"] = folder.path;
        options.environment[L"TMP"] = folder.path;
    }
};

std::wstring command_prompt()
{
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    return std::wstring(system) + L"\\cmd.exe";
}

// `cmd /c PROGRAM > FILE`: the output goes into the file, as the prompt redirected it.
TEST(Runner, OutputRedirectedToAFileLandsThere)
{
    struct Redirected {
        const wchar_t *fixture;
        const wchar_t *arguments;
        std::string text;
    };
    const Redirected cases[] = {
        {ESBUILD, L"--version", "0.19.12\n"},
        {CONSOLE_RUNNER, L"--stdout into-the-file", "into-the-file\n"},
    };
    for (const Redirected &c : cases) {
        if (c.fixture == ESBUILD && !esbuild_missing().empty())
            continue;
        Folder folder;
        ProcessOptions options;
        options.current_directory = folder.path;
        std::wstring line = L"cmd /c \"\"" + fixture(c.fixture) + L"\" " + c.arguments + L" > out.txt\"";
        ProcessResult r = run_process(command_prompt(), line, options);
        EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
        EXPECT_NE(without_cr(file_contents(folder.path + L"\\out.txt")).find(c.text), std::string::npos)
            << narrow(c.fixture);
    }
}

// The launcher and its child, the program, once both run.
struct RunningProgram {
    RunningProcess launcher;
    DWORD program = 0;
    HANDLE program_handle = NULL;

    RunningProgram(const wchar_t *name, const std::vector<std::wstring> &arguments, const ProcessOptions &options = {})
        : launcher(start_fixture(name, arguments, options))
    {
    }
    void wait_for_program()
    {
        ULONGLONG until = GetTickCount64() + 20000;
        while (program == 0 && GetTickCount64() < until) {
            program = child_of(launcher.process_id, PROGRAM);
            Sleep(10);
        }
        ASSERT_NE(program, 0u) << "the program did not start";
        program_handle = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, program);
        ASSERT_NE(program_handle, nullptr);
    }
    ~RunningProgram()
    {
        if (program_handle) {
            TerminateProcess(program_handle, 0xDEAD);
            CloseHandle(program_handle);
        }
    }
};

// A program that handles an interrupt (a tool asking "are you sure?") carries on: the
// launcher does not end under it, and its status comes out at the end. The console
// delivers the interrupt to both processes.
TEST(Runner, AnInterruptThatTheProgramHandlesLetsItFinish)
{
    GoAhead go;
    std::wstring report = go.path + L"_interrupt";
    RunningProgram run(CONSOLE_RUNNER, {L"--catch-interrupts", report, L"--wait-gone", go.path, L"--exit", L"7"});
    ASSERT_NO_FATAL_FAILURE(run.wait_for_program());
    ASSERT_TRUE(wait_for_contents(report, "READY"));
    for (DWORD pid : {run.launcher.process_id, run.program})
        ASSERT_TRUE(send_console_event(pid, CTRL_C_EVENT));
    ASSERT_TRUE(wait_for_contents(report, "INTERRUPT 0"));
    go.give();
    ProcessResult r = finish_process(run.launcher, 30000);
    EXPECT_EQ(r.exit_code, 7u) << r.out << r.err;
    EXPECT_NE(r.out.find("DONE"), std::string::npos);
    expect_nothing_left(r);
    DeleteFileW(report.c_str());
}

// The program runs in a job that ends it with the launcher: a launcher terminated from
// outside leaves no program behind, running from files that nothing removes then. In a
// reused directory, too, where what the program starts may stay.
TEST(Runner, AProgramDoesNotOutliveATerminatedLauncher)
{
    for (const wchar_t *name : {CONSOLE_RUNNER, REUSE_RUNNER}) {
        GoAhead go;
        OwnTemp temp;
        RunningProgram run(name, {L"--wait-gone", go.path}, temp.options);
        ASSERT_NO_FATAL_FAILURE(run.wait_for_program());
        ASSERT_TRUE(TerminateProcess(run.launcher.process, 0x77));
        EXPECT_EQ(WaitForSingleObject(run.program_handle, 10000), (DWORD)WAIT_OBJECT_0)
            << "the program still runs: " << narrow(name);
        ProcessResult r = finish_process(run.launcher, 30000);
        EXPECT_EQ(r.exit_code, 0x77u);
    }
}

// The subsystem field of an executable's image: 2 for a GUI program, 3 for a console one.
WORD subsystem_of(const std::wstring &path)
{
    std::string image = file_contents(path);
    if (image.size() < 0x40)
        return 0;
    DWORD header = *(const DWORD *)(image.data() + 0x3C);
    size_t field = header + 4 + sizeof(IMAGE_FILE_HEADER) + offsetof(IMAGE_OPTIONAL_HEADER64, Subsystem);
    return field + 2 <= image.size() ? *(const WORD *)(image.data() + field) : 0;
}

// A program keeps its own kind unless the packer is told otherwise: a console tool stays
// one that a prompt waits for and whose status it sees.
TEST(Runner, AProgramKeepsItsOwnSubsystem)
{
    EXPECT_EQ(subsystem_of(fixture(L"runner_default.exe")), IMAGE_SUBSYSTEM_WINDOWS_CUI);
    EXPECT_EQ(subsystem_of(fixture(WINDOW_RUNNER)), IMAGE_SUBSYSTEM_WINDOWS_GUI);
    EXPECT_EQ(subsystem_of(fixture(GUI_RUNNER)), IMAGE_SUBSYSTEM_WINDOWS_GUI) << "--windowed";
    EXPECT_EQ(subsystem_of(fixture(CONSOLE_RUNNER)), IMAGE_SUBSYSTEM_WINDOWS_CUI) << "--console";

    // A prompt waits for a console program only, and sees its status. Wine's cmd reading its
    // commands from a file is such a prompt.
    Folder folder;
    {
        std::ofstream commands((folder.path + L"\\commands.txt").c_str(), std::ios::binary);
        commands << "\"" << narrow(fixture(L"runner_default.exe")) << "\" --exit 7\r\necho status=%errorlevel%\r\n";
    }
    ProcessOptions options;
    options.current_directory = folder.path;
    ProcessResult r = run_process(command_prompt(), L"cmd /c \"cmd < commands.txt\"", options);
    std::string out = without_cr(r.out);
    size_t done = out.find("DONE\n"), status = out.find("status=7\n");
    ASSERT_NE(done, std::string::npos) << out;
    ASSERT_NE(status, std::string::npos) << out;
    EXPECT_LT(done, status) << out;
}

// What the program starts outlives it, breaking away from the job or not, in a run that
// removes its directory too, as it would had the program been started directly (a tool's
// server). The directory then stays while they run, for a later start's sweep.
TEST(Runner, WhatTheProgramStartsOutlivesTheRun)
{
    GoAhead go;
    std::wstring daemon = fixture(PROGRAM), argument = L"--wait-gone " + go.path;
    ProcessResult r =
        run_fixture(CONSOLE_RUNNER, {L"--start-breakaway", daemon, argument, L"--start", daemon, argument});
    EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
    std::vector<DWORD> started = started_processes(r.out);
    ASSERT_EQ(started.size(), 2u) << r.out;
    Daemon broke_away(started[0]), stayed(started[1]);
    EXPECT_TRUE(broke_away.runs()) << "broke away";
    EXPECT_TRUE(stayed.runs()) << "in the job, which ends the program alone";
    std::wstring directory = widen(line_value(r.out, "MODULE_DIR ", ""));
    ASSERT_NE(directory, L"") << r.out;
    EXPECT_TRUE(path_exists(directory + L"\\" + PROGRAM)) << "the directory stays while they run";
    go.give();
    EXPECT_TRUE(broke_away.ends_within(10000));
    EXPECT_TRUE(stayed.ends_within(10000));
    remove_tree(directory);
}

// A tool that starts a daemon in a reused directory (a build server the next start talks
// to) finds it still there: the tree stays, and so may what the program started.
TEST(Runner, ADaemonOfAReusedDirectoryOutlivesTheRun)
{
    GoAhead go;
    OwnTemp temp;
    ProcessResult r = run_fixture(REUSE_RUNNER, {L"--start", fixture(PROGRAM), L"--wait-gone " + go.path, L"--exit", L"3"},
                                  temp.options);
    EXPECT_EQ(r.exit_code, 3u) << r.out << r.err;
    std::vector<DWORD> started = started_processes(r.out);
    ASSERT_EQ(started.size(), 1u) << r.out;
    Daemon daemon(started[0]);
    EXPECT_TRUE(daemon.runs());
    go.give();
    EXPECT_TRUE(daemon.ends_within(10000));
}

BOOL CALLBACK find_program_window(HWND window, LPARAM found)
{
    wchar_t name[32];
    if (GetClassNameW(window, name, 32) > 0 && wcscmp(name, L"WindowProgram") == 0 && IsWindowVisible(window)) {
        *(HWND *)found = window;
        return FALSE;
    }
    return TRUE;
}

HWND program_window(void)
{
    HWND found = NULL;
    EnumWindows(find_program_window, (LPARAM)&found);
    return found;
}

BOOL CALLBACK find_splash_window(HWND window, LPARAM context)
{
    auto *search = (std::pair<DWORD, bool> *)context;
    char name[16];
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == search->first && GetClassNameA(window, name, sizeof name) > 0 && strcmp(name, "Splash") == 0 &&
        IsWindowVisible(window))
        search->second = true;
    return TRUE;
}

bool splash_shown(DWORD launcher)
{
    std::pair<DWORD, bool> search{launcher, false};
    EnumWindows(find_splash_window, (LPARAM)&search);
    return search.second;
}

// A packed program cannot know the splash feedback file: the splash stays while the
// program works towards its window and goes once the program first waits for input.
TEST(Runner, TheSplashGoesOnceTheProgramsWindowIsUp)
{
    for (const wchar_t *name : {WINDOW_RUNNER, L"window_program.exe"}) {
        std::wstring key = std::wstring(L"Software\\Wine\\AppDefaults\\") + name + L"\\X11 Driver";
        RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"Managed", REG_SZ, L"N", 2 * sizeof(wchar_t));
    }
    ASSERT_EQ(program_window(), nullptr) << "a window program of another test runs";
    RunningProcess launcher = start_fixture(WINDOW_RUNNER, {L"--sleep", L"1500"});
    ULONGLONG until = GetTickCount64() + 30000;
    while (!splash_shown(launcher.process_id) && GetTickCount64() < until)
        Sleep(5);
    ASSERT_TRUE(splash_shown(launcher.process_id)) << "no splash";
    HWND window = NULL;
    while ((window = program_window()) == NULL && GetTickCount64() < until)
        Sleep(5);
    ASSERT_NE(window, nullptr) << "the program showed no window";
    ULONGLONG window_seen = GetTickCount64();
    while (splash_shown(launcher.process_id) && GetTickCount64() < window_seen + 5000)
        Sleep(5);
    EXPECT_LT(GetTickCount64() - window_seen, 1000u) << "the splash stayed";
    PostMessageW(window, WM_CLOSE, 0, 0);
    ProcessResult r = finish_process(launcher, 30000);
    EXPECT_EQ(r.exit_code, 5u);
    expect_nothing_left(r);
}

// A console program is up once it has started: its splash goes at once.
TEST(Runner, TheSplashOfAConsoleProgramGoesOnceItRuns)
{
    GoAhead go;
    RunningProgram run(L"runner_splash.exe", {L"--wait-gone", go.path});
    ASSERT_NO_FATAL_FAILURE(run.wait_for_program());
    ULONGLONG program_seen = GetTickCount64();
    while (splash_shown(run.launcher.process_id) && GetTickCount64() < program_seen + 5000)
        Sleep(5);
    EXPECT_LT(GetTickCount64() - program_seen, 1000u) << "the splash stayed";
    EXPECT_EQ(WaitForSingleObject(run.program_handle, 0), (DWORD)WAIT_TIMEOUT) << "the program ended";
    go.give();
    ProcessResult r = finish_process(run.launcher, 30000);
    EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
    expect_nothing_left(r);
}

}  // namespace
