// Programs packed with --main NAME.exe, run as a user runs them: the ready runner starts
// the program from the extracted folder with the arguments, the standard handles and the
// console, and its exit status comes out of the packed executable, all 32 bits of it.
// The programs: esbuild, a real third-party console program from the npm registry
// (tests/reliability/real-apps.sh), and the probe built as a program.
#include "tests/support/argument_tails.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const wchar_t ESBUILD[] = L"realesbuild.exe";
const wchar_t CONSOLE_RUNNER[] = L"runner_console.exe", GUI_RUNNER[] = L"runner_gui.exe";
const wchar_t PROGRAM[] = L"probe_program.exe";
const DWORD ACCESS_VIOLATION = 0xC0000005;

std::string without_cr(std::string text)
{
    std::erase(text, '\r');
    return text;
}

// Why esbuild is not there: the registry could not be reached when the tests were built.
std::string esbuild_missing()
{
    return path_exists(fixture(ESBUILD)) ? "" : without_cr(file_contents(fixture(L"real-apps.skip")));
}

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

// The program gets the arguments as the launcher's command line split them, re-quoted the
// way the launcher quotes its child's; its first is its own full path in the target
// directory.
class ProgramArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ProgramArguments, ReachTheProgramExactlyAsTheLaunchersCommandLineSplitIt)
{
    std::wstring exe = fixture(CONSOLE_RUNNER), first;
    ProcessResult r;
    expect_arguments_as_split(exe, L"\"" + exe + L"\" " + GetParam().tail, r, first);
    EXPECT_NE(first.find(L"\\onefile_" + std::to_wstring(r.process_id) + L"_"), std::wstring::npos) << narrow(first);
    EXPECT_EQ(first.substr(first.rfind(L'\\') + 1), PROGRAM);
}

INSTANTIATE_TEST_SUITE_P(Runner, ProgramArguments, ::testing::ValuesIn(ARGUMENT_TAILS),
                         [](const auto &info) { return std::string(info.param.name); });

// A scratch folder of the test's own, the current directory of a prompt.
struct Folder {
    std::wstring path = temp_directory() + L"\\runner_test_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                        std::to_wstring(GetTickCount64());
    Folder() { CreateDirectoryW(path.c_str(), NULL); }
    ~Folder() { remove_tree(path); }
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

// The launcher, its child (the runner) and the program, once all three run.
struct RunningProgram {
    RunningProcess launcher;
    DWORD child = 0, program = 0;
    HANDLE program_handle = NULL;

    RunningProgram(const wchar_t *name, const std::vector<std::wstring> &arguments)
        : launcher(start_fixture(name, arguments))
    {
    }
    void wait_for_program(const wchar_t *name)
    {
        ULONGLONG until = GetTickCount64() + 20000;
        while (program == 0 && GetTickCount64() < until) {
            if (child == 0)
                child = child_of(launcher.process_id, name);
            if (child != 0)
                program = child_of(child, PROGRAM);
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

// A program that handles an interrupt (a tool asking "are you sure?") carries on: neither
// the runner nor the launcher ends under it, and its status comes out at the end. The
// console delivers the interrupt to all three processes.
TEST(Runner, AnInterruptThatTheProgramHandlesLetsItFinish)
{
    GoAhead go;
    std::wstring report = go.path + L"_interrupt";
    RunningProgram run(CONSOLE_RUNNER, {L"--catch-interrupts", report, L"--wait-gone", go.path, L"--exit", L"7"});
    ASSERT_NO_FATAL_FAILURE(run.wait_for_program(CONSOLE_RUNNER));
    ASSERT_TRUE(wait_for_contents(report, "READY"));
    for (DWORD pid : {run.launcher.process_id, run.child, run.program})
        ASSERT_TRUE(send_console_event(pid, CTRL_C_EVENT));
    ASSERT_TRUE(wait_for_contents(report, "INTERRUPT 0"));
    go.give();
    ProcessResult r = finish_process(run.launcher, 30000);
    EXPECT_EQ(r.exit_code, 7u) << r.out << r.err;
    EXPECT_NE(r.out.find("DONE"), std::string::npos);
    expect_nothing_left(r);
    DeleteFileW(report.c_str());
}

// The program runs in a job that ends it with the child: a child terminated from outside
// leaves no program behind, running from files that the clean-up then cannot remove.
TEST(Runner, AProgramDoesNotOutliveATerminatedChild)
{
    GoAhead go;
    RunningProgram run(CONSOLE_RUNNER, {L"--wait-gone", go.path});
    ASSERT_NO_FATAL_FAILURE(run.wait_for_program(CONSOLE_RUNNER));
    HANDLE child = OpenProcess(PROCESS_TERMINATE, FALSE, run.child);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(TerminateProcess(child, 0x77));
    CloseHandle(child);
    EXPECT_EQ(WaitForSingleObject(run.program_handle, 10000), (DWORD)WAIT_OBJECT_0) << "the program still runs";
    ProcessResult r = finish_process(run.launcher, 30000);
    EXPECT_EQ(r.exit_code, 0x77u);
    expect_nothing_left(r);
}

}  // namespace
