// The child's launch, supervision and clean-up, through real packed executables: the
// arguments the application receives, exit statuses, standard handles, the removal of
// the target directory and what console events do to a running launcher.
#include "tests/support/argument_tails.h"
#include "tests/support/process.h"
#include "tests/support/output_lines.h"

#include <gtest/gtest.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

const DWORD GRACE_MS = 5000;       // what the launcher gives a running child on an event
const DWORD RETRY_PAUSES_MS = 2000;  // 20 pauses of 100 ms between removal requests

// A start time of our own makes the target directory's name known in advance:
// "%TEMP%\onefile_<launcher pid>_<start>".
struct PredictedRun {
    std::wstring start = std::to_wstring(116444736000000000ull + GetTickCount64() * 10000 + GetCurrentProcessId());
    ProcessOptions options;
    PredictedRun() { options.environment[L"ZORVAT_ONEFILE_START"] = start; }
    const ProcessOptions &with_std_handles(bool with)
    {
        options.without_std_handles = !with;
        return options;
    }
    std::wstring target_directory(DWORD launcher_pid) const
    {
        return temp_directory() + L"\\onefile_" + std::to_wstring(launcher_pid) + L"_" + start;
    }
};



// ---------------------------------------------------------------------------------------
// Arguments

// Runs the probe with `tail` behind its own quoted path: run_code gets the arguments of
// the system's split of the same command line, the first being the full executable path.
void expect_arguments_arrive_as_split(const std::wstring &argv0, const std::wstring &tail)
{
    std::wstring exe = fixture(L"probe.exe"), first;
    ProcessResult r;
    expect_arguments_as_split(exe, argv0 + L" " + tail, r, first);
    EXPECT_EQ(first, exe) << "the child's first argument is the full executable path";
}

class ArgumentTail : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentTail, ReachesRunCodeExactlyAsTheParentsCommandLineSplitIt)
{
    expect_arguments_arrive_as_split(L"\"" + fixture(L"probe.exe") + L"\"", GetParam().tail);
}

INSTANTIATE_TEST_SUITE_P(Arguments, ArgumentTail, ::testing::ValuesIn(ARGUMENT_TAILS),
                         [](const auto &info) { return std::string(info.param.name); });

// The tails that a packed program gets byte for byte: a DLL's run_code gets them split as
// ever, the line re-quoted for the child.
class RawTail : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(RawTail, ReachesRunCodeExactlyAsTheParentsCommandLineSplitIt)
{
    std::wstring exe = fixture(L"probe.exe"), first;
    ProcessResult r;
    expect_arguments_as_split(exe, L"\"" + exe + L"\"" + GetParam().tail, r, first);
    EXPECT_EQ(first, exe);
}

INSTANTIATE_TEST_SUITE_P(Arguments, RawTail, ::testing::ValuesIn(RAW_TAILS),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Arguments, TheFirstIsTheFullPathWhateverTheUserTyped)
{
    std::wstring exe = fixture(L"probe.exe");
    ProcessResult r = run_process(exe, L"probe \"x y\"");
    ASSERT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(line_value(r.out, "ARG 0 "), hex_units(exe));
    EXPECT_EQ(line_value(r.out, "ARG 1 "), hex_units(L"x y"));
    EXPECT_EQ(line_value(r.out, "ENV ZORVAT_ORIGINAL_ARGV0="), "probe");
}

// Each \" on the parent's line is one double quote, which the child's line writes as
// "\"" : the re-quoted line grows to 5/3 of the original.
std::wstring quotes_line(size_t arguments)
{
    std::wstring line = L"\"" + fixture(L"probe.exe") + L"\"";
    for (size_t i = 0; i < arguments; i++)
        line += L" \\\"";
    return line;
}

TEST(Arguments, ALongLineThatStillFitsArrivesWhole)
{
    const size_t count = 6000;  // about 18000 characters given, 30000 re-quoted
    ProcessResult r = run_process(fixture(L"probe.exe"), quotes_line(count));
    ASSERT_EQ(r.exit_code, 0u) << r.err;
    auto last = lines_with(r.out, "ARG " + std::to_string(count) + " ");
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last.front(), "0022");
    EXPECT_TRUE(lines_with(r.out, "ARG " + std::to_string(count + 1) + " ").empty());
}

TEST(Arguments, ALineThatOverflowsWhenRequotedStartsNoChild)
{
    PredictedRun run;
    const size_t count = 7000;  // about 21000 characters given, 35000 re-quoted
    RunningProcess running = start_process(fixture(L"probe.exe"), quotes_line(count), run.options);
    ProcessResult r = finish_process(running);
    std::wstring target = run.target_directory(r.process_id);
    EXPECT_EQ(r.exit_code, 2u);
    EXPECT_EQ(r.out, "") << "no child ran";
    // One line, in words that name the command line, without the system's own line ends.
    EXPECT_EQ(r.err, "Error, couldn't launch child ([Error 206] the command line is too long: Windows takes at "
                     "most 32767 characters)\r\n");
    // A failure leaves the extracted files in place.
    EXPECT_TRUE(path_exists(target + L"\\probe.dll"));
    remove_tree(target);
}

// ---------------------------------------------------------------------------------------
// Exit statuses and standard handles

// 259 is also the value that says "still active"; it ends supervision like any other.
TEST(ExitStatus, LargeValuesPassThroughUnchanged)
{
    for (DWORD status : {259ul, 0x80000000ul, 0xFFFFFFFFul}) {
        ProcessResult r = run_fixture(L"probe.exe", {L"--exit", std::to_wstring(status)});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, status);
    }
}

TEST(StandardHandles, TheChildWritesToTheParentsStreams)
{
    ProcessResult r = run_fixture(L"probe.exe", {L"--stdout", L"to out", L"--stderr", L"to err"});
    EXPECT_EQ(r.exit_code, 0u);
    EXPECT_FALSE(lines_with(r.out, "to out").empty()) << r.out;
    EXPECT_EQ(without_cr(r.err), "to err\n");
}

TEST(StandardHandles, WithoutHandlesTheChildHasNoneAndStillRuns)
{
    std::wstring report = temp_directory() + L"\\child_test_handles_" + std::to_wstring(GetCurrentProcessId());
    for (bool without : {false, true}) {
        DeleteFileW(report.c_str());
        ProcessOptions options;
        options.without_std_handles = without;
        ProcessResult r = run_fixture(L"child_app.exe", {L"--handles", report, L"--exit", L"7"}, options);
        EXPECT_EQ(r.exit_code, 7u);
        HANDLE f = CreateFileW(report.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        char text[64] = {};
        DWORD n = 0;
        ReadFile(f, text, sizeof text - 1, &n, NULL);
        CloseHandle(f);
        // The test's own start passes no standard input, so input is "none" either way.
        EXPECT_EQ(std::string(text), without ? "IN none OUT none ERR none" : "IN none OUT some ERR some");
    }
    DeleteFileW(report.c_str());
}

// ---------------------------------------------------------------------------------------
// Removal of the target directory

TEST(CleanUp, TheTargetDirectoryIsGoneWhenTheLauncherHasEnded)
{
    ProcessResult r = run_fixture(L"probe.exe", {L"--exit", L"3"});
    EXPECT_EQ(r.exit_code, 3u);
    std::wstring target = widen(line_value(r.out, "MODULE_DIR "));
    ASSERT_NE(target.find(L"\\onefile_" + std::to_wstring(r.process_id) + L"_"), std::wstring::npos);
    EXPECT_FALSE(path_exists(target));
}

// The test itself holds an extracted file open without delete sharing while the child
// ends; the launcher then keeps requesting the removal 100 ms apart.
// The drain threads of a RunningProcess write into it where it was made, so each one is
// made in place (initialised from the call) and never moved or assigned.
struct HeldFileRun {
    PredictedRun run;
    GoAhead go;
    RunningProcess running = start_fixture(L"child_app.exe", {L"--wait-gone", go.path}, run.options);
    std::wstring target = run.target_directory(running.process_id);
    HANDLE held = INVALID_HANDLE_VALUE;
    ULONGLONG child_released = 0;

    void start_and_hold()
    {
        // The file shows as soon as the launcher creates it; while the launcher still
        // writes it, an open that does not share writing is refused.
        std::wstring path = target + L"\\data\\held.txt";
        for (ULONGLONG until = GetTickCount64() + 20000; held == INVALID_HANDLE_VALUE && GetTickCount64() < until;
             Sleep(5))
            held = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
        ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
        child_released = GetTickCount64();
        go.give();
    }
    void let_go()
    {
        if (held != INVALID_HANDLE_VALUE)
            CloseHandle(held);
        held = INVALID_HANDLE_VALUE;
    }
    ~HeldFileRun()
    {
        let_go();
        if (!target.empty())
            remove_tree(target);
    }
};

TEST(CleanUp, ADirectoryThatStaysIsRequested21TimesThenLeftSilently)
{
    HeldFileRun h;
    ASSERT_NO_FATAL_FAILURE(h.start_and_hold());
    ProcessResult r = finish_process(h.running);
    ULONGLONG elapsed = GetTickCount64() - h.child_released;
    EXPECT_EQ(r.exit_code, 0u);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(path_exists(h.target + L"\\data\\held.txt"));
    EXPECT_FALSE(path_exists(h.target + L"\\child_app.dll")) << "everything else went at the first request";
    // 20 pauses of 100 ms, plus the requests and the child's end; not much more.
    EXPECT_GE(elapsed, RETRY_PAUSES_MS);
    EXPECT_LT(elapsed, RETRY_PAUSES_MS + 4000);
}

TEST(CleanUp, ARetryThatSucceedsFinishesBeforeTheLauncherEnds)
{
    HeldFileRun h;
    ASSERT_NO_FATAL_FAILURE(h.start_and_hold());
    Sleep(700);
    EXPECT_EQ(WaitForSingleObject(h.running.process, 0), (DWORD)WAIT_TIMEOUT) << "still retrying";
    h.let_go();
    ProcessResult r = finish_process(h.running);
    ULONGLONG elapsed = GetTickCount64() - h.child_released;
    EXPECT_EQ(r.exit_code, 0u);
    EXPECT_FALSE(path_exists(h.target));
    EXPECT_LT(elapsed, RETRY_PAUSES_MS + 1000) << "the retries stop once the directory is gone";
}

// A folder of the user's with files and a subfolder, the launcher's current directory:
// whatever the clean-up does, everything in it must stay as it was.
struct UserFolder {
    std::wstring path = temp_directory() + L"\\child_test_user_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                        std::to_wstring(GetTickCount64());
    Listing before;
    UserFolder()
    {
        CreateDirectoryW(path.c_str(), NULL);
        CreateDirectoryW((path + L"\\a_first").c_str(), NULL);
        for (const wchar_t *name : {L"\\a_first\\notes.txt", L"\\keep.txt", L"\\zz_last.txt"}) {
            HANDLE f = CreateFileW((path + name).c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
            DWORD written = 0;
            WriteFile(f, "mine", 4, &written, NULL);
            CloseHandle(f);
        }
        before = list_tree(path);
    }
    ProcessOptions as_current_directory(ProcessOptions options = {}) const
    {
        options.current_directory = path;
        return options;
    }
    ~UserFolder() { remove_tree(path); }
};

TEST(CleanUp, PathsBeyondMaxPathGoCompletelyAndTheCurrentDirectoryIsUntouched)
{
    // Paths of more than MAX_PATH and of more than 1,000 characters below the target.
    const std::wstring deep = std::wstring(100, L'd') + L"\\" + std::wstring(100, L'd') + L"\\" +
                              std::wstring(100, L'd') + L"\\deep.txt";
    std::wstring longest;
    for (int i = 0; i < 9; i++)
        longest += std::wstring(110, L'e') + L"\\";
    longest += L"long.txt";

    UserFolder folder;
    PredictedRun run;
    GoAhead go;
    RunningProcess running = start_fixture(L"child_deep.exe", {L"--wait-gone", go.path}, folder.as_current_directory(run.options));
    std::wstring target = run.target_directory(running.process_id);
    ASSERT_TRUE(wait_for_path(L"\\\\?\\" + target + L"\\zz_after.txt", 20000));
    EXPECT_TRUE(path_exists(L"\\\\?\\" + target + L"\\" + deep));
    EXPECT_TRUE(path_exists(L"\\\\?\\" + target + L"\\" + longest));
    EXPECT_GT((target + L"\\" + longest).size(), 1000u);
    go.give();
    ProcessResult r = finish_process(running);
    EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
    EXPECT_FALSE(path_exists(target));
    EXPECT_EQ(list_tree(folder.path), folder.before) << "the current directory changed";
}

// A run's directory so deep that the main module's full path is longer than any entry
// name may be: the application runs from it, and the run leaves nothing.
TEST(CleanUp, AMainModuleWhosePathIsLongerThanAnyEntryNameRunsAndLeavesNothing)
{
    const std::wstring company = temp_directory() + L"\\" + std::wstring(254, L'c');
    ProcessOptions options;
    options.environment[L"ZORVAT_ONEFILE_START"] = std::nullopt;
    ProcessResult r = run_fixture(L"child_deep_target.exe", {L"--dir", L"--exit", L"41"}, options);
    EXPECT_EQ(r.exit_code, 41u) << r.out << r.err;
    std::string directory = line_value(without_cr(r.out), "DIR ");
    EXPECT_GT(directory.size() + strlen("\\child_app.dll"), 1023u) << directory;
    EXPECT_EQ(directory.rfind(narrow(company), 0), 0u) << directory;
    EXPECT_FALSE(path_exists(L"\\\\?\\" + widen(directory)));
    remove_tree(company);
}

TEST(CleanUp, ReadOnlyFilesAndDirectoriesGoToo)
{
    UserFolder folder;
    ProcessResult r = run_fixture(L"child_app.exe", {L"--dir", L"--read-only", L"data\\held.txt", L"--read-only", L"data"},
                                  folder.as_current_directory());
    EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
    std::wstring target = widen(line_value(r.out, "DIR "));
    ASSERT_NE(target.find(L"\\onefile_"), std::wstring::npos) << r.out;
    EXPECT_FALSE(path_exists(target));
    EXPECT_EQ(list_tree(folder.path), folder.before);
}

TEST(CleanUp, TwoLaunchesAtOnceEachCleanUpTheirOwnDirectoryAndLeaveTheSplashFile)
{
    RunningProcess a = start_fixture(L"child_splash.exe", {L"--dir", L"--sleep", L"1500"});
    RunningProcess b = start_fixture(L"child_splash.exe", {L"--dir", L"--sleep", L"1500"});
    ProcessResult ra = finish_process(a), rb = finish_process(b);
    EXPECT_EQ(ra.exit_code, 0u);
    EXPECT_EQ(rb.exit_code, 0u);
    std::wstring da = widen(line_value(ra.out, "DIR ")), db = widen(line_value(rb.out, "DIR "));
    EXPECT_NE(da, db);
    EXPECT_NE(da.find(L"\\onefile_" + std::to_wstring(ra.process_id) + L"_"), std::wstring::npos) << narrow(da);
    EXPECT_NE(db.find(L"\\onefile_" + std::to_wstring(rb.process_id) + L"_"), std::wstring::npos) << narrow(db);
    EXPECT_FALSE(path_exists(da));
    EXPECT_FALSE(path_exists(db));
    for (DWORD pid : {ra.process_id, rb.process_id}) {
        std::wstring feedback = temp_directory() + L"\\onefile_" + std::to_wstring(pid) + L"_splash_feedback.tmp";
        EXPECT_TRUE(path_exists(feedback)) << "the application never deleted it, nor may the launcher";
        DeleteFileW(feedback.c_str());
    }
}

// ---------------------------------------------------------------------------------------
// The target directory belongs to the run

// The SIDs, in text form, that the access list of `path` grants anything.
std::set<std::wstring> granted_to(const std::wstring &path)
{
    std::set<std::wstring> sids;
    PACL acl = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, &acl, NULL,
                              &descriptor) != ERROR_SUCCESS)
        return {L"(unreadable)"};
    for (DWORD i = 0; acl != NULL && i < acl->AceCount; i++) {
        ACCESS_ALLOWED_ACE *ace = NULL;
        if (!GetAce(acl, i, (void **)&ace) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || ace->Mask == 0)
            continue;
        wchar_t *text = NULL;
        ConvertSidToStringSidW(&ace->SidStart, &text);
        sids.insert(text ? text : L"?");
        LocalFree(text);
    }
    LocalFree(descriptor);
    return sids;
}

std::wstring current_user_sid_text()
{
    HANDLE token = NULL;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    alignas(8) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD length = 0;
    GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length);
    CloseHandle(token);
    wchar_t *text = NULL;
    ConvertSidToStringSidW(((TOKEN_USER *)buffer)->User.Sid, &text);
    std::wstring result = text ? text : L"";
    LocalFree(text);
    return result;
}

// Only the user who runs it, SYSTEM and the Administrators may use the directory, whatever
// its parent folder allows (%TEMP% lets Everyone read here). Wine keeps no descriptor of
// its own and shows the one of the Unix mode that it made of the one it was given; what
// it cannot show is the inheritance below, which Windows does.
TEST(PerRunTarget, IsOpenToTheUserSystemAndAdministratorsAlone)
{
    GoAhead go;
    PredictedRun run;
    RunningProcess running = start_fixture(L"child_app.exe", {L"--wait-gone", go.path}, run.options);
    std::wstring target = run.target_directory(running.process_id);
    ASSERT_TRUE(wait_for_path(target + L"\\data\\held.txt", 20000));
    std::set<std::wstring> trusted = {current_user_sid_text(), L"S-1-5-18", L"S-1-5-32-544"};
    std::set<std::wstring> granted = granted_to(target);
    EXPECT_FALSE(granted.empty());
    for (const std::wstring &sid : granted)
        EXPECT_TRUE(trusted.count(sid)) << narrow(sid) << " may use the target directory";
    EXPECT_TRUE(granted_to(temp_directory()).count(L"S-1-1-0")) << "%TEMP% no longer lets Everyone in: no test";
    go.give();
    ProcessResult r = finish_process(running);
    EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
    EXPECT_FALSE(path_exists(target));
}

// ---------------------------------------------------------------------------------------
// Console events


// A packed application as the tests find it from outside: the executable, which its child
// runs too, and the main module it extracts.
struct PackedApp {
    const wchar_t *exe;
    const wchar_t *module;
    const char *kind;  // for the names of the cases
};
const PackedApp GUI_APP = {L"child_app.exe", L"child_app.dll", ""};
// The probe packed as a console program; like child_app, it sleeps and exits as asked.
const PackedApp CONSOLE_APP = {L"probe_console.exe", L"probe.dll", "Console"};

// A launcher whose child runs until it is stopped; the child's handle is opened early so
// that its exit status can be read after it has ended.
struct RunningChild {
    PredictedRun run;
    const PackedApp &app;
    RunningProcess launcher;
    std::wstring target = run.target_directory(launcher.process_id);
    HANDLE child = NULL;
    DWORD child_pid = 0;

    explicit RunningChild(const std::vector<std::wstring> &child_arguments, bool without_std_handles = false,
                          const PackedApp &packed = GUI_APP)
        : app(packed), launcher(start_fixture(packed.exe, child_arguments, run.with_std_handles(!without_std_handles)))
    {
    }
    void wait_for_child()
    {
        ULONGLONG until = GetTickCount64() + 20000;
        while ((child_pid = child_of(launcher.process_id, app.exe)) == 0 && GetTickCount64() < until)
            Sleep(10);
        if (child_pid != 0)
            child = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, child_pid);
        ASSERT_NE(child, nullptr) << "the child did not start";
        ASSERT_TRUE(path_exists(target + L"\\" + app.module));
    }
    DWORD child_status()
    {
        WaitForSingleObject(child, 10000);
        DWORD status = 0xDEAD;
        GetExitCodeProcess(child, &status);
        return status;
    }
    ~RunningChild()
    {
        if (child) {
            TerminateProcess(child, 0xDEAD);
            CloseHandle(child);
        }
        if (!target.empty())
            remove_tree(target);
    }
};

struct EventCase {
    DWORD event;
    const PackedApp &app;
};

std::string event_name(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT: return "CtrlC";
    case CTRL_BREAK_EVENT: return "CtrlBreak";
    case CTRL_CLOSE_EVENT: return "CtrlClose";
    case CTRL_LOGOFF_EVENT: return "Logoff";
    case CTRL_SHUTDOWN_EVENT: return "Shutdown";
    default: return "Event" + std::to_string(event);
    }
}

void PrintTo(const EventCase &c, std::ostream *os)
{
    *os << c.app.kind << event_name(c.event);
}

class EventWhileTheChildRuns : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventWhileTheChildRuns, TheChildGetsFiveSecondsThenIsTerminatedAndTheDirectoryGoes)
{
    RunningChild c({L"--sleep", L"60000", L"--exit", L"9"}, false, GetParam().app);
    ASSERT_NO_FATAL_FAILURE(c.wait_for_child());
    ULONGLONG sent = GetTickCount64();
    ASSERT_TRUE(send_console_event(c.launcher.process_id, GetParam().event));
    ProcessResult r = finish_process(c.launcher, 30000);
    ULONGLONG elapsed = GetTickCount64() - sent;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(c.child_status(), 0u) << "terminated with status 0";
    EXPECT_GE(elapsed, GRACE_MS - 100);
    EXPECT_LT(elapsed, GRACE_MS + 5000);
    EXPECT_FALSE(path_exists(c.target));
    EXPECT_EQ(r.err, "");
}

// Every event in a GUI build; in a console build those that an interrupt is not (an
// interrupt belongs to the application there: ConsoleBuild below).
INSTANTIATE_TEST_SUITE_P(Events, EventWhileTheChildRuns,
                         ::testing::Values(EventCase{CTRL_C_EVENT, GUI_APP}, EventCase{CTRL_BREAK_EVENT, GUI_APP},
                                           EventCase{CTRL_CLOSE_EVENT, GUI_APP}, EventCase{CTRL_LOGOFF_EVENT, GUI_APP},
                                           EventCase{CTRL_SHUTDOWN_EVENT, GUI_APP},
                                           EventCase{CTRL_CLOSE_EVENT, CONSOLE_APP},
                                           EventCase{CTRL_LOGOFF_EVENT, CONSOLE_APP},
                                           EventCase{CTRL_SHUTDOWN_EVENT, CONSOLE_APP}),
                         [](const auto &info) { return std::string(info.param.app.kind) + event_name(info.param.event); });

// Without output pipes: when the handler and the main thread end the process together,
// Wine can keep them open for seconds after the process has ended.
TEST(Events, AChildThatEndsWithinTheGraceTimeIsNotTerminated)
{
    RunningChild c({L"--sleep", L"1500", L"--exit", L"9"}, true);
    ASSERT_NO_FATAL_FAILURE(c.wait_for_child());
    ULONGLONG sent = GetTickCount64();
    ASSERT_TRUE(send_console_event(c.launcher.process_id, CTRL_CLOSE_EVENT));
    ASSERT_EQ(WaitForSingleObject(c.launcher.process, 30000), WAIT_OBJECT_0);
    EXPECT_LT(GetTickCount64() - sent, GRACE_MS - 1000);
    EXPECT_EQ(c.child_status(), 9u);
    EXPECT_FALSE(path_exists(c.target));
    finish_process(c.launcher, 1000);
}

// Another code runs nothing of the launcher's: it does not wait for the running child,
// so the system's own handling ends the launcher at once (Wine's ends it for any code).
TEST(Events, OtherCodesDoNothing)
{
    for (DWORD event : {3ul, 4ul, 7ul}) {
        RunningChild c({L"--sleep", L"60000"});
        ASSERT_NO_FATAL_FAILURE(c.wait_for_child());
        ULONGLONG sent = GetTickCount64();
        ASSERT_TRUE(send_console_event(c.launcher.process_id, event));
        ASSERT_EQ(WaitForSingleObject(c.launcher.process, 30000), WAIT_OBJECT_0);
        EXPECT_LT(GetTickCount64() - sent, GRACE_MS - 2000) << event << ": no grace time was given";
        TerminateProcess(c.child, 0);
        finish_process(c.launcher, 1000);
    }
}

// ---------------------------------------------------------------------------------------
// Console builds: parent, child and application share one console

// The console delivers an interrupt to every process attached to it: here the launcher
// and its child, in which the application runs.
void interrupt_console(RunningChild &c, DWORD event)
{
    ASSERT_TRUE(send_console_event(c.launcher.process_id, event));
    ASSERT_TRUE(send_console_event(c.child_pid, event));
}

class InterruptInAConsoleBuild : public ::testing::TestWithParam<DWORD> {};

// An application that handles the interrupt carries on, finishes its work, and its status
// is the launcher's; the target directory goes at the end. The test waits past the grace
// time that a GUI build's parent gives its child before it lets the application finish:
// the launcher must neither have stopped the child nor ended meanwhile.
TEST_P(InterruptInAConsoleBuild, AnApplicationThatHandlesItFinishesItsWork)
{
    GoAhead go;
    std::wstring report = go.path + L"_interrupt";
    RunningChild c({L"--catch-interrupts", report, L"--wait-gone", go.path, L"--exit", L"7"}, false, CONSOLE_APP);
    ASSERT_NO_FATAL_FAILURE(c.wait_for_child());
    ASSERT_TRUE(wait_for_contents(report, "READY")) << "the application did not take the interrupts";
    ASSERT_NO_FATAL_FAILURE(interrupt_console(c, GetParam()));
    ASSERT_TRUE(wait_for_contents(report, "INTERRUPT " + std::to_string(GetParam())));
    Sleep(GRACE_MS + 1000);
    EXPECT_EQ(WaitForSingleObject(c.launcher.process, 0), (DWORD)WAIT_TIMEOUT) << "the launcher has ended";
    EXPECT_EQ(WaitForSingleObject(c.child, 0), (DWORD)WAIT_TIMEOUT) << "the child was stopped";
    go.give();
    ProcessResult r = finish_process(c.launcher, 30000);
    EXPECT_EQ(r.exit_code, 7u) << r.out << r.err;
    EXPECT_EQ(c.child_status(), 7u);
    EXPECT_NE(r.out.find("DONE"), std::string::npos) << r.out;
    EXPECT_FALSE(path_exists(c.target));
    DeleteFileW(report.c_str());
}

// One that does not is ended by the system's default handling, as it would be unpacked
// (with STATUS_CONTROL_C_EXIT on Windows, 0 under Wine); the launcher passes that status
// on at once and removes the directory.
TEST_P(InterruptInAConsoleBuild, AnApplicationThatDoesNotHandleItEndsAndItsStatusPassesOn)
{
    RunningChild c({L"--sleep", L"60000", L"--exit", L"9"}, false, CONSOLE_APP);
    ASSERT_NO_FATAL_FAILURE(c.wait_for_child());
    ULONGLONG sent = GetTickCount64();
    ASSERT_NO_FATAL_FAILURE(interrupt_console(c, GetParam()));
    ProcessResult r = finish_process(c.launcher, 30000);
    EXPECT_LT(GetTickCount64() - sent, GRACE_MS - 1000) << "the launcher waited";
    EXPECT_NE(c.child_status(), 9u) << "the application finished its work";
    EXPECT_EQ(r.exit_code, c.child_status()) << r.out << r.err;
    EXPECT_FALSE(path_exists(c.target));
}

INSTANTIATE_TEST_SUITE_P(ConsoleBuild, InterruptInAConsoleBuild, ::testing::Values(CTRL_C_EVENT, CTRL_BREAK_EVENT),
                         [](const auto &info) { return event_name(info.param); });

// At an interactive prompt the next command waits for a console program: its output
// comes first, then its status in %errorlevel%. (For a GUI program the prompt comes back
// at once, with 0.) Wine's cmd reading its commands from a file is such a prompt; with
// commands from a pipe, the first program it starts takes the rest of them.
TEST(ConsoleBuild, AnInteractivePromptWaitsForItAndSeesItsStatus)
{
    UserFolder folder;
    {
        std::ofstream commands((folder.path + L"\\commands.txt").c_str(), std::ios::binary);
        commands << "\"" << narrow(fixture(L"probe_console.exe")) << "\" --exit 7\r\necho status=%errorlevel%\r\n";
    }
    wchar_t system[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
    std::wstring cmd = std::wstring(system) + L"\\cmd.exe";
    ProcessResult r = run_process(cmd, L"cmd /c \"cmd < commands.txt\"", folder.as_current_directory());
    std::string out = without_cr(r.out);
    size_t done = out.find("DONE\n"), status = out.find("status=7\n");
    ASSERT_NE(done, std::string::npos) << out;
    ASSERT_NE(status, std::string::npos) << out;
    EXPECT_LT(done, status) << out;
}

// The threads of a process, for holding its main thread still at a chosen moment.
std::vector<HANDLE> open_threads(DWORD pid)
{
    std::vector<HANDLE> threads;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry = {sizeof entry};
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == pid)
            if (HANDLE t = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, entry.th32ThreadID))
                threads.push_back(t);
    CloseHandle(snapshot);
    return threads;
}

// True when `path` is open without delete sharing.
bool is_held(const std::wstring &path)
{
    // Shared with nothing: the writer opens its file shared for deletion, so that a
    // clean-up may remove it, and a file being written must count all the same.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | DELETE, 0, NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                           NULL);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(h);
    return false;
}

// True when `directory` or anything below it is open (by the launcher's extraction, at the
// moment it was stopped: a file being written, or a directory being created).
bool something_is_held(const std::wstring &directory)
{
    if (is_held(directory))
        return true;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    bool held = false;
    do {
        std::wstring name = found.cFileName;
        // The run holds its mark for as long as it runs: that is no extraction at work.
        if (name == L"." || name == L".." || name == L".onefile-run")
            continue;
        std::wstring path = directory + L"\\" + name;
        held = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? something_is_held(path) : is_held(path);
    } while (!held && FindNextFileW(search, &found));
    FindClose(search);
    return held;
}

size_t files_below(const std::wstring &directory)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    size_t count = 0;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        count += (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? files_below(directory + L"\\" + name) : 1;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return count;
}

// The launcher with many files is stopped mid-extraction between two files (the test
// holds its threads like a debugger would, so that the extraction cannot race the
// removal); the event then removes everything written so far and the process ends
// without a child. A thread held inside the heap's lock would keep the handler waiting
// for it: such a run is let go, discarded and tried again.
enum class HeldExtraction { removed_and_ended, handler_kept_waiting };

HeldExtraction hold_extraction_and_interrupt()
{
    PredictedRun run;
    RunningProcess launcher = start_fixture(L"child_many.exe", {L"--pid"}, run.options);
    std::wstring target = run.target_directory(launcher.process_id);
    ULONGLONG until = GetTickCount64() + 20000;
    while (files_below(target) < 20 && GetTickCount64() < until)
        Sleep(2);
    std::vector<HANDLE> threads;
    for (int attempt = 0; attempt < 200; attempt++) {
        threads = open_threads(launcher.process_id);
        // A suspension takes effect a moment later; reading the context waits for it.
        for (HANDLE t : threads) {
            SuspendThread(t);
            CONTEXT context = {};
            context.ContextFlags = CONTEXT_CONTROL;
            GetThreadContext(t, &context);
        }
        Sleep(10);
        if (!something_is_held(target))
            break;
        for (HANDLE t : threads) {
            ResumeThread(t);
            CloseHandle(t);
        }
        threads.clear();
        Sleep(1);
    }
    EXPECT_FALSE(threads.empty()) << "the extraction was never caught between two files";
    size_t written = files_below(target);
    EXPECT_GE(written, 20u);
    EXPECT_EQ(child_of(launcher.process_id, L"child_many.exe"), 0u) << "the extraction had already ended";
    EXPECT_TRUE(send_console_event(launcher.process_id, CTRL_C_EVENT));
    HeldExtraction outcome = HeldExtraction::removed_and_ended;
    if (WaitForSingleObject(launcher.process, 8000) == WAIT_TIMEOUT) {
        outcome = HeldExtraction::handler_kept_waiting;
        for (HANDLE t : threads)
            ResumeThread(t);
    }
    ProcessResult r = finish_process(launcher, 20000);
    for (HANDLE t : threads)
        CloseHandle(t);
    if (outcome == HeldExtraction::removed_and_ended) {
        std::string stayed;
        for (const auto &entry : list_tree(target))
            stayed += " " + narrow(entry.first.substr(target.size()));
        EXPECT_FALSE(path_exists(target)) << written << " files were written, " << files_below(target)
                                          << " stayed:" << stayed;
        EXPECT_EQ(r.out, "") << "no child ran";
    }
    remove_tree(target);
    return outcome;
}

TEST(Events, DuringExtractionWhatWasWrittenSoFarIsRemoved)
{
    HeldExtraction outcome = HeldExtraction::handler_kept_waiting;
    for (int run = 0; run < 3 && outcome != HeldExtraction::removed_and_ended && !HasFailure(); run++)
        outcome = hold_extraction_and_interrupt();
    EXPECT_EQ(outcome, HeldExtraction::removed_and_ended);
}

}  // namespace
