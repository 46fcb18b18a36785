// The sweep of leftovers, through real packed executables under Wine: what earlier runs
// left in %TEMP% goes at the next start of any packed application, and nothing else does.
// Each test program has a %TEMP% of its own (tests/support), so the only sweeps here are
// this test's. A sweep runs while the application runs and stops when it ends: each test
// keeps its application running until what must go has gone, or, where nothing must, until
// a leftover of its own (the witness) has.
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

// A directory that looks like a run's: a file, and a mark whose text says what kind of
// directory it is ("run", "tree", "aside"; "" as an older release wrote it), or none.
std::wstring make_run_like_directory(const std::wstring &name, const char *mark)
{
    std::wstring directory = temp_directory() + L"\\" + name;
    CreateDirectoryW(directory.c_str(), NULL);
    CloseHandle(CreateFileW((directory + L"\\keep.txt").c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
    if (mark != nullptr) {
        HANDLE f = CreateFileW((directory + L"\\.onefile-run").c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        DWORD written = 0;
        WriteFile(f, mark, (DWORD)strlen(mark), &written, NULL);
        CloseHandle(f);
    }
    return directory;
}

bool all_gone(const std::vector<std::wstring> &paths)
{
    for (const std::wstring &path : paths)
        if (path_exists(path))
            return false;
    return true;
}

// Another packed application runs until every path of `gone` and a witness leftover have
// gone (at most 30 s); its launcher sweeps meanwhile. Then it ends.
void sweep_during_a_run(std::vector<std::wstring> gone = {})
{
    static int witnesses = 0;
    gone.push_back(make_run_like_directory(L"onefile_4000000000_" + std::to_wstring(++witnesses), "run"));
    GoAhead go;
    RunningProcess app = start_fixture(L"probe.exe", {L"--wait-gone", go.path});
    for (ULONGLONG until = GetTickCount64() + 30000; !all_gone(gone) && GetTickCount64() < until;)
        Sleep(20);
    // The rest of the listing, visited after the last of them, costs the sweep moments.
    Sleep(300);
    go.give();
    ProcessResult r = finish_process(app);
    ASSERT_EQ(r.exit_code, 0u) << r.out << r.err;
    for (const std::wstring &path : gone)
        EXPECT_FALSE(path_exists(path)) << narrow(path);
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
    sweep_during_a_run();
    EXPECT_TRUE(path_exists(target + L"\\child_app.dll"));
    go.give();
    EXPECT_EQ(WaitForSingleObject(child, 20000), WAIT_OBJECT_0);
    CloseHandle(child);
    EXPECT_TRUE(path_exists(target + L"\\child_app.dll")) << "nothing removes it but a later start";
    sweep_during_a_run({target});
}

TEST(LeftoverSweep, ADamagedExecutableStoppedMidExtractionLeavesATreeThatGoesAtTheNextStart)
{
    KnownTarget known;
    ProcessResult r = run_fixture(L"extract_frame_cut_short.exe", {}, known.options);
    ASSERT_EQ(r.exit_code, 2u) << r.out << r.err;
    std::wstring target = known.of(r.process_id);
    ASSERT_TRUE(path_exists(target + L"\\before.txt")) << "a failure keeps what it wrote";
    sweep_during_a_run({target});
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

    sweep_during_a_run();
    EXPECT_TRUE(path_exists(target + L"\\data\\held.txt")) << "its process still runs";
    TerminateProcess(holder, 0);
    WaitForSingleObject(holder, 10000);
    CloseHandle(holder);
    sweep_during_a_run({target});
}

TEST(LeftoverSweep, ASplashFileThatTheApplicationNeverDeletedGoesAtTheNextStart)
{
    ProcessResult r = run_fixture(L"child_splash.exe");
    ASSERT_EQ(r.exit_code, 0u) << r.out << r.err;
    std::wstring feedback = temp_directory() + L"\\onefile_" + std::to_wstring(r.process_id) + L"_splash_feedback.tmp";
    ASSERT_TRUE(path_exists(feedback));
    sweep_during_a_run({feedback});
}

TEST(LeftoverSweep, WhatIsNotALeftoverOfOursStays)
{
    // Named like a run's directory, but without the mark of one.
    std::wstring unmarked = make_run_like_directory(L"onefile_123_456", nullptr);
    // A run's directory whose run is still under way (here: whose mark this test holds).
    std::wstring held = make_run_like_directory(L"onefile_77_88", "run");
    HANDLE hold = CreateFileW((held + L"\\.onefile-run").c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(hold, INVALID_HANDLE_VALUE);
    // The splash file of a launcher that still runs: this test program stands in for it.
    std::wstring feedback =
        temp_directory() + L"\\onefile_" + std::to_wstring(GetCurrentProcessId()) + L"_splash_feedback.tmp";
    CloseHandle(CreateFileW(feedback.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
    Listing before = list_tree(temp_directory(), scratch_directory());

    sweep_during_a_run();
    EXPECT_EQ(list_tree(temp_directory(), scratch_directory()), before);
    CloseHandle(hold);
    remove_tree(unmarked);
    remove_tree(held);
    DeleteFileW(feedback.c_str());
}

// Only a run's own directory and an old tree moved aside are leftovers, and only under a
// name that a run gives: {PID} and {TIME} stand for decimal digits, not for any text. (Two
// leftovers and the witness: as many as one start removes.)
TEST(LeftoverSweep, TheMarkAndAStrictNameDecide)
{
    struct Case {
        const wchar_t *name;
        const char *mark;
        bool goes;
    };
    const Case cases[] = {
        {L"onefile_123_456", "tree", false},        // a reused tree that happens to have such a name
        {L"onefile_123_457", "", false},            // an older release's mark: its kind unknown
        {L"onefile_123_458", "tree\r\n", false},    // no kind of ours
        {L"onefile_12x_459", "run", false},         // {PID} is digits only
        {L"onefile_123_", "run", false},            // and never empty
        {L"onefile_12345678901_460", "run", false}, // nor longer than a process number can be
        {L"onefile_Tool_2.0", "run", false},        // another product's name, not a number
        {L"onefile_123_-461", "run", true},         // a start time may be negative
        {L"onefile_123_463", "aside", true},
    };
    std::vector<std::wstring> goes, stays;
    for (const Case &c : cases) {
        std::wstring directory = make_run_like_directory(c.name, c.mark);
        CloseHandle(CreateFileW((directory + L"\\user-notes.txt").c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0,
                                NULL));
        (c.goes ? goes : stays).push_back(directory);
    }
    Listing before;
    for (const std::wstring &directory : stays)
        for (const auto &entry : list_tree(directory))
            before.insert(entry);

    sweep_during_a_run(goes);
    Listing after;
    for (const std::wstring &directory : stays)
        for (const auto &entry : list_tree(directory))
            after.insert(entry);
    EXPECT_EQ(after, before);
    for (const std::wstring &directory : stays)
        remove_tree(directory);
}

// A reused tree keeps its mark for good, and its application writes files of its own into
// it: a per-run build whose directories would have that name never takes it.
TEST(LeftoverSweep, AReusedTreeNamedLikeARunsDirectoryStaysWithTheApplicationsFiles)
{
    ProcessResult r = run_fixture(L"reuse_named_like_run.exe", {L"--dir"});
    ASSERT_EQ(r.exit_code, 0u) << r.out << r.err;
    std::wstring tree = temp_directory() + L"\\onefile_1_2";
    ASSERT_TRUE(path_exists(tree + L"\\child_app.dll")) << r.out;
    HANDLE notes = CreateFileW((tree + L"\\user-notes.txt").c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD written = 0;
    WriteFile(notes, "mine", 4, &written, NULL);
    CloseHandle(notes);
    Listing before = list_tree(tree);

    sweep_during_a_run();
    EXPECT_EQ(list_tree(tree), before);
    r = run_fixture(L"reuse_named_like_run.exe", {L"--dir"});
    EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
    EXPECT_NE(r.out.find("onefile_1_2\r\n"), std::string::npos) << "the tree is no longer trusted: " << r.out;
    EXPECT_EQ(list_tree(tree), before);
    remove_tree(tree);
}

// What the sweep opens is the candidate itself: a link in its place leads nowhere, however
// much the folder behind it looks like a leftover.
TEST(LeftoverSweep, ALinkInACandidatesPlaceIsNotFollowed)
{
    std::wstring canary = make_run_like_directory(L"canary_behind_a_link", "run");
    std::wstring link = temp_directory() + L"\\onefile_5_5";
    ASSERT_NO_FATAL_FAILURE(make_unix_link(canary, link));
    Listing before = list_tree(canary);
    sweep_during_a_run();
    EXPECT_EQ(list_tree(canary), before);
    remove_unix_link(link);
    remove_tree(canary);
}

TEST(LeftoverSweep, TwoStartsAtOnceRemoveEachLeftoverOnceWithoutError)
{
    // Each start removes three leftovers at most: two starts, six leftovers.
    std::vector<std::wstring> leftovers;
    for (int i = 0; i < 6; i++)
        leftovers.push_back(make_run_like_directory(L"onefile_9000" + std::to_wstring(i) + L"_1", "run"));
    GoAhead go;
    RunningProcess a = start_fixture(L"probe.exe", {L"--wait-gone", go.path});
    RunningProcess b = start_fixture(L"probe.exe", {L"--wait-gone", go.path});
    for (ULONGLONG until = GetTickCount64() + 30000; !all_gone(leftovers) && GetTickCount64() < until;)
        Sleep(20);
    go.give();
    ProcessResult ra = finish_process(a), rb = finish_process(b);
    EXPECT_EQ(ra.exit_code, 0u) << ra.err;
    EXPECT_EQ(rb.exit_code, 0u) << rb.err;
    for (const std::wstring &leftover : leftovers)
        EXPECT_FALSE(path_exists(leftover)) << narrow(leftover);
}

TEST(LeftoverSweep, ATreeThatItsOwnRunIsRemovingIsLeftToItAndCountsForNothing)
{
    // A run at its end removes its own tree: the root is open for deletion, and the run no
    // longer holds its marker. It must not use up one of the three removals of the start
    // that meets it.
    std::wstring ending = make_run_like_directory(L"onefile_10000_1", "run");
    HANDLE root = CreateFileW(ending.c_str(), DELETE | FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    ASSERT_NE(root, INVALID_HANDLE_VALUE);
    std::vector<std::wstring> leftovers;
    for (int i = 0; i < 2; i++)
        leftovers.push_back(make_run_like_directory(L"onefile_9000" + std::to_wstring(i) + L"_1", "run"));

    sweep_during_a_run(leftovers);
    CloseHandle(root);
    EXPECT_TRUE(path_exists(ending + L"\\keep.txt")) << "the run removes it itself";
    EXPECT_TRUE(path_exists(ending + L"\\.onefile-run"));
    remove_tree(ending);
}

// Trees that stay (a file held open) and folders that only look like leftovers come first
// in the listing every time; each start begins at another place, and what stays does not
// count, so a real leftover behind them goes within a few starts.
TEST(LeftoverSweep, WhatStaysDoesNotHideALeftoverFromLaterStarts)
{
    std::vector<std::wstring> lookalikes;
    for (int i = 0; i < 80; i++)
        lookalikes.push_back(make_run_like_directory(L"onefile_100" + std::to_wstring(i) + L"_1", nullptr));
    std::vector<HANDLE> held;
    std::vector<std::wstring> stuck;
    for (int i = 0; i < 4; i++) {
        stuck.push_back(make_run_like_directory(L"onefile_101" + std::to_wstring(i) + L"_1", "run"));
        held.push_back(CreateFileW((stuck.back() + L"\\keep.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL,
                                   OPEN_EXISTING, 0, NULL));
    }
    std::wstring leftover = make_run_like_directory(L"onefile_999_1", "run");
    // Each start runs until the leftover has gone, or for 5 s (ten times what a start
    // needs to visit its candidates on a quiet machine).
    for (int start = 0; start < 15 && path_exists(leftover); start++) {
        GoAhead go;
        RunningProcess app = start_fixture(L"probe.exe", {L"--wait-gone", go.path});
        for (ULONGLONG until = GetTickCount64() + 5000; path_exists(leftover) && GetTickCount64() < until;)
            Sleep(20);
        go.give();
        finish_process(app);
    }
    EXPECT_FALSE(path_exists(leftover));
    for (size_t i = 0; i < stuck.size(); i++) {
        EXPECT_TRUE(path_exists(stuck[i] + L"\\keep.txt"));
        CloseHandle(held[i]);
        remove_tree(stuck[i]);
    }
    for (const std::wstring &folder : lookalikes) {
        EXPECT_TRUE(path_exists(folder + L"\\keep.txt"));
        remove_tree(folder);
    }
}

// A file's attributes belong to the file, which a hard link in a leftover shares with a
// place outside it: removing the leftover never makes that file writable.
TEST(LeftoverSweep, AReadOnlyFileHardLinkedIntoALeftoverStaysReadOnly)
{
    std::wstring outside = temp_directory() + L"\\read_only_outside.txt";
    HANDLE f = CreateFileW(outside.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_READONLY, NULL);
    DWORD written = 0;
    WriteFile(f, "keep", 4, &written, NULL);
    CloseHandle(f);
    std::wstring leftover = make_run_like_directory(L"onefile_6_6", "run");
    ASSERT_TRUE(CreateHardLinkW((leftover + L"\\linked.txt").c_str(), outside.c_str(), NULL));

    sweep_during_a_run();
    DWORD attributes = GetFileAttributesW(outside.c_str());
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_READONLY) << std::hex << attributes;
    EXPECT_EQ(file_contents(outside), "keep");
    SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(outside.c_str());
    remove_tree(leftover);
}

// A launcher that gets the number of one that ended empties and uses its feedback file
// again; the file keeps its old creation time. When it was last written decides.
TEST(LeftoverSweep, ASplashFileUsedAgainByALauncherOfTheSameNumberStays)
{
    FILETIME created, exited, kernel, user;
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user));
    ULONGLONG an_hour_before = (((ULONGLONG)created.dwHighDateTime << 32) | created.dwLowDateTime) - 36000000000ull;
    FILETIME long_ago = {(DWORD)an_hour_before, (DWORD)(an_hour_before >> 32)};
    std::wstring feedback =
        temp_directory() + L"\\onefile_" + std::to_wstring(GetCurrentProcessId()) + L"_splash_feedback.tmp";
    auto make_feedback = [&](const FILETIME *written) {
        HANDLE file = CreateFileW(feedback.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        SetFileTime(file, &long_ago, NULL, written);
        CloseHandle(file);
    };
    make_feedback(NULL);  // made an hour ago, emptied now by this process, the launcher that uses it
    sweep_during_a_run();
    EXPECT_TRUE(path_exists(feedback)) << "taken for the file of the launcher that ended";
    make_feedback(&long_ago);  // last written by the launcher of an hour ago, whose number this process has
    sweep_during_a_run({feedback});
}

// %TEMP% may be a link to a folder, or a drive's root: a run removes its own tree there at
// its end, and a sweep removes what ended launchers left there.
TEST(LeftoverSweep, ATempThatIsALinkOrADrivesRootIsCleanedAllTheSame)
{
    std::wstring real = temp_directory() + L"\\real_temp";
    ASSERT_TRUE(CreateDirectoryW(real.c_str(), NULL));
    std::wstring link = temp_directory() + L"\\linked_temp";
    ASSERT_NO_FATAL_FAILURE(make_unix_link(real, link));
    // A drive of this test's own whose root is that folder.
    unmap_test_drive(L'Q');
    ASSERT_NO_FATAL_FAILURE(map_test_drive(L'Q', real));
    for (const std::wstring &temp : {link, std::wstring(L"Q:\\")}) {
        SCOPED_TRACE(narrow(temp));
        // The splash file of a launcher that has ended: no process has that number.
        std::wstring feedback = real + L"\\onefile_4000000001_splash_feedback.tmp";
        CloseHandle(CreateFileW(feedback.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
        ProcessOptions options;
        options.environment[L"TEMP"] = temp;
        options.environment[L"TMP"] = temp;
        GoAhead go;
        RunningProcess app = start_fixture(L"probe.exe", {L"--wait-gone", go.path}, options);
        for (ULONGLONG until = GetTickCount64() + 30000; path_exists(feedback) && GetTickCount64() < until;)
            Sleep(20);
        go.give();
        ProcessResult r = finish_process(app);
        EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
        EXPECT_FALSE(path_exists(feedback));
        WIN32_FIND_DATAW entry;
        HANDLE listing = FindFirstFileW((real + L"\\onefile_*").c_str(), &entry);
        EXPECT_EQ(listing, INVALID_HANDLE_VALUE) << "left: " << narrow(entry.cFileName);
        if (listing != INVALID_HANDLE_VALUE)
            FindClose(listing);
    }
    unmap_test_drive(L'Q');
    remove_unix_link(link);
    remove_tree(real);
}

// A launcher stopped between making its directory and putting its mark in place leaves
// the directory empty, or holding only the mark it was writing: once that is long past,
// the directory goes. One made just now may be a launcher's that is about to mark it.
TEST(LeftoverSweep, ADirectoryThatNeverGotItsMarkGoesOnceItIsOld)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULONGLONG an_hour_ago = (((ULONGLONG)now.dwHighDateTime << 32) | now.dwLowDateTime) - 36000000000ull;
    FILETIME long_ago = {(DWORD)an_hour_ago, (DWORD)(an_hour_ago >> 32)};
    auto make_unmarked = [&](const wchar_t *name, bool pending_mark, bool old) {
        std::wstring directory = temp_directory() + L"\\" + name;
        EXPECT_TRUE(CreateDirectoryW(directory.c_str(), NULL));
        if (pending_mark) {
            HANDLE f = CreateFileW((directory + L"\\.onefile-run-new").c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW,
                                   0, NULL);
            DWORD written = 0;
            WriteFile(f, "ru", 2, &written, NULL);
            CloseHandle(f);
        }
        HANDLE d = CreateFileW(directory.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
        if (old)
            EXPECT_TRUE(SetFileTime(d, &long_ago, NULL, &long_ago));
        CloseHandle(d);
        return directory;
    };
    std::wstring empty = make_unmarked(L"onefile_123_480", false, true);
    std::wstring pending = make_unmarked(L"onefile_123_481", true, true);
    std::wstring young = make_unmarked(L"onefile_123_482", false, false);
    std::wstring not_a_runs = make_unmarked(L"onefile_x_483", false, true);

    sweep_during_a_run({empty, pending});
    EXPECT_TRUE(directory_exists(young)) << "a launcher's that may be about to mark it";
    EXPECT_TRUE(directory_exists(not_a_runs)) << "no name a run gives";
    RemoveDirectoryW(young.c_str());
    RemoveDirectoryW(not_a_runs.c_str());
}

// An application that made its whole tree read-only, the mark too: the run's end removes
// the tree all the same, and so does a later start where the run could not.
TEST(LeftoverSweep, AReadOnlyMarkDoesNotKeepATree)
{
    ProcessResult r = run_fixture(L"child_app.exe", {L"--read-only", L".onefile-run", L"--exit", L"4"});
    EXPECT_EQ(r.exit_code, 4u) << r.out << r.err;
    EXPECT_EQ(onefile_entries_of(r), std::vector<std::wstring>{}) << "the run's end left its tree";

    std::wstring leftover = make_run_like_directory(L"onefile_6_7", "run");
    ASSERT_TRUE(SetFileAttributesW((leftover + L"\\.onefile-run").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(SetFileAttributesW((leftover + L"\\keep.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    sweep_during_a_run({leftover});
}

// However many names that stay come first in the listing (here files named like the
// directories of runs), a leftover behind them is reached.
TEST(LeftoverSweep, ThousandsOfNamesThatStayDoNotHideALeftover)
{
    std::vector<std::wstring> files;
    for (int i = 0; i < 4200; i++) {
        files.push_back(temp_directory() + L"\\onefile_" + std::to_wstring(1000000 + i) + L"_1");
        CloseHandle(CreateFileW(files.back().c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL));
    }
    // Listed after all of them: Wine lists a folder in name order.
    std::wstring leftover = make_run_like_directory(L"onefile_999999_1", "run");
    sweep_during_a_run({leftover});
    for (const std::wstring &file : files) {
        EXPECT_TRUE(path_exists(file));
        DeleteFileW(file.c_str());
    }
}
}  // namespace
