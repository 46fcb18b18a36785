// Reuse mode through real executables under Wine: two builds of the product "ReuseApp"
// packed with the target directory spec "{TEMP}\reuse\{PRODUCT}". Each test gives its
// launchers a %TEMP% of their own, so the reused directory is <temp>\reuse\ReuseApp.
#include "tests/support/folder_entries.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace {

const wchar_t SMALL[] = L"reuse_small.exe";  // child_app.dll and data\held.txt
const wchar_t FRAMED[] = L"reuse_framed.exe";  // the files of MANY and big.txt, in four frames
const wchar_t MANY[] = L"reuse_many.exe";    // child_app.dll and 2000 files below many\ 

class Reuse : public ::testing::Test {
protected:
    std::wstring temp = temp_directory() + L"\\reuse_test_" + std::to_wstring(GetCurrentProcessId());
    std::wstring parent = temp + L"\\reuse";
    std::wstring tree = parent + L"\\ReuseApp";
    ProcessOptions options;

    void SetUp() override
    {
        remove_tree(temp);
        CreateDirectoryW(temp.c_str(), NULL);
        options.environment[L"TEMP"] = temp;
        options.environment[L"TMP"] = temp;
    }
    void TearDown() override { remove_tree(temp); }

    RunningProcess start(const wchar_t *exe, const std::vector<std::wstring> &arguments)
    {
        std::vector<std::wstring> all = {fixture(exe)};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return start_process(fixture(exe), quote_arguments(all), options);
    }
    ProcessResult run(const wchar_t *exe, const std::vector<std::wstring> &arguments = {})
    {
        RunningProcess running = start(exe, arguments);
        return finish_process(running);
    }
    // Runs with --dir and --exit 7 and checks the status; the directory the module ran from.
    std::wstring run_ok(const wchar_t *exe)
    {
        ProcessResult r = run(exe, {L"--dir", L"--exit", L"7"});
        EXPECT_EQ(r.exit_code, 7u) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        size_t at = r.out.find("DIR ");
        return at == std::string::npos ? L"" : widen(r.out.substr(at + 4, r.out.find('\n', at) - at - 4));
    }
    // The entries beside the reused directory, itself included.
    std::vector<std::wstring> parent_entries()
    {
        std::vector<std::wstring> names;
        for_each_entry(parent, [&](const WIN32_FIND_DATAW &found) { names.push_back(found.cFileName); });
        std::sort(names.begin(), names.end());
        return names;
    }
    const std::vector<std::wstring> only_the_tree = {L"ReuseApp"};
};

std::wstring with_carriage_returns_removed(std::wstring text)
{
    text.erase(std::remove(text.begin(), text.end(), L'\r'), text.end());
    return text;
}

TEST_F(Reuse, TheFirstStartExtractsTheNextOnesWriteNothing)
{
    EXPECT_EQ(with_carriage_returns_removed(run_ok(SMALL)), tree);
    Listing first = list_tree(tree);
    ASSERT_TRUE(first.count(tree + L"\\child_app.dll"));
    ASSERT_TRUE(first.count(tree + L"\\data\\held.txt"));
    for (int again = 0; again < 2; again++) {
        EXPECT_EQ(with_carriage_returns_removed(run_ok(SMALL)), tree);
        EXPECT_EQ(list_tree(tree), first) << "a later start wrote into the tree";
    }
    EXPECT_EQ(parent_entries(), only_the_tree);
}

// Data in several frames, extracted on several threads: the files of every frame go into
// the tree's record, so that a later start runs from the tree as it is, and one that
// finds a file of a later frame gone extracts again.
TEST_F(Reuse, ATreeExtractedInFramesIsRecordedWholeAndReusedAsIs)
{
    tree = parent + L"\\FramedApp";
    EXPECT_EQ(with_carriage_returns_removed(run_ok(FRAMED)), tree);
    Listing first = list_tree(tree);
    const std::wstring last_small = tree + L"\\many\\d49\\f39.txt", big = tree + L"\\big.txt";
    ASSERT_TRUE(first.count(last_small) && first.count(big));
    EXPECT_EQ(first[big].first, 3500000u);
    EXPECT_EQ(with_carriage_returns_removed(run_ok(FRAMED)), tree);
    EXPECT_EQ(list_tree(tree), first) << "a later start wrote into the tree";

    ASSERT_TRUE(DeleteFileW(last_small.c_str()) && DeleteFileW(big.c_str()));
    EXPECT_EQ(with_carriage_returns_removed(run_ok(FRAMED)), tree);
    Listing again = list_tree(tree);
    EXPECT_EQ(again.count(last_small) + again.count(big), 2u) << "a start ran from a tree that lacked files";
}

// Damage that a start must see before it runs anything: it extracts afresh.
struct Damage {
    const char *label;
    void (*apply)(const std::wstring &tree);
};

// The marker begins with five texts of UTF-16, each with its NUL: its format, company,
// product, version and the attached data's identity.
void rewrite_marker_identity(const std::wstring &tree)
{
    std::wstring marker = tree + L"\\.onefile-tree";
    std::string bytes = file_contents(marker);
    size_t at = 0;
    for (int text = 0; text < 5; text++) {
        while (at + 1 < bytes.size() && (bytes[at] || bytes[at + 1]))
            at += 2;
        at += 2;  // past the NUL
    }
    std::fstream f(narrow(marker), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((std::streamoff)at - 4);  // the identity's last character, before its NUL
    f.put('#');
}
void delete_held_file(const std::wstring &tree) { DeleteFileW((tree + L"\\data\\held.txt").c_str()); }
// Two bytes of the main module changed in place: its size stays, its time does not.
void change_two_bytes_of_main_module(const std::wstring &tree)
{
    std::fstream f(narrow(tree + L"\\child_app.dll"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-2, std::ios::end);
    f.put('\x5a');
    f.put('\xa5');
}
void truncate_main_module(const std::wstring &tree)
{
    HANDLE f = CreateFileW((tree + L"\\child_app.dll").c_str(), GENERIC_WRITE, 0, NULL, TRUNCATE_EXISTING, 0, NULL);
    CloseHandle(f);
}

class ReuseDamage : public Reuse, public ::testing::WithParamInterface<Damage> {};

TEST_P(ReuseDamage, IsSeenAndTheTreeIsExtractedAgain)
{
    run_ok(SMALL);
    Listing intact = list_tree(tree);
    std::string module = file_contents(tree + L"\\child_app.dll");
    Sleep(20);  // later write times for whatever is written again
    GetParam().apply(tree);
    EXPECT_EQ(with_carriage_returns_removed(run_ok(SMALL)), tree);
    Listing repaired = list_tree(tree);
    ASSERT_EQ(repaired.size(), intact.size());
    for (const auto &[path, size_and_time] : intact)
        EXPECT_EQ(repaired[path].first, size_and_time.first) << narrow(path);
    EXPECT_NE(repaired[tree + L"\\child_app.dll"].second, intact[tree + L"\\child_app.dll"].second)
        << "not extracted again";
    EXPECT_TRUE(file_contents(tree + L"\\child_app.dll") == module) << "the damage stayed";
    EXPECT_EQ(parent_entries(), only_the_tree);
    // Whole again: the next start writes nothing.
    run_ok(SMALL);
    EXPECT_EQ(list_tree(tree), repaired);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReuseDamage,
                         ::testing::Values(Damage{"MarkerOfOtherData", rewrite_marker_identity},
                                           Damage{"MissingFile", delete_held_file},
                                           Damage{"TruncatedFile", truncate_main_module},
                                           Damage{"SameSizeChange", change_two_bytes_of_main_module}),
                         [](const ::testing::TestParamInfo<Damage> &info) { return std::string(info.param.label); });

TEST_F(Reuse, ALauncherEndedInTheMiddleOfExtractingLeavesNothingTrusted)
{
    RunningProcess first = start(MANY, {L"--exit", L"1"});
    // Its fresh directory beside the reused one fills up; end the launcher halfway.
    std::wstring fresh;
    ULONGLONG until = GetTickCount64() + 20000;
    while (fresh.empty() && GetTickCount64() < until) {
        for (const std::wstring &name : parent_entries())
            if (name.rfind(L"ReuseApp.onefile-", 0) == 0 && path_exists(parent + L"\\" + name + L"\\many\\d10"))
                fresh = parent + L"\\" + name;
        Sleep(2);
    }
    ASSERT_FALSE(fresh.empty()) << "no fresh directory seen";
    ASSERT_TRUE(TerminateProcess(first.process, 0xDEAD));
    finish_process(first);
    ASSERT_FALSE(path_exists(tree + L"\\child_app.dll")) << "an unfinished extraction became the tree";

    EXPECT_EQ(with_carriage_returns_removed(run_ok(MANY)), tree);
    EXPECT_TRUE(path_exists(tree + L"\\many\\d49\\f39.txt"));
    // A sweep stops when its run ends, the tree keeping its mark: later starts finish it.
    for (int start = 0; start < 10 && parent_entries() != only_the_tree; start++)
        run_ok(MANY);
    EXPECT_EQ(parent_entries(), only_the_tree) << "the dead launcher's directory stayed";
}

TEST_F(Reuse, TwoFirstStartsAtOnceBothRunAndOneTreeRemains)
{
    RunningProcess a = start(MANY, {L"--exit", L"3"});
    RunningProcess b = start(MANY, {L"--exit", L"4"});
    ProcessResult ra = finish_process(a), rb = finish_process(b);
    EXPECT_EQ(ra.exit_code, 3u) << ra.out << ra.err;
    EXPECT_EQ(rb.exit_code, 4u) << rb.out << rb.err;
    EXPECT_EQ(parent_entries(), only_the_tree);
    Listing settled = list_tree(tree);
    EXPECT_EQ(with_carriage_returns_removed(run_ok(MANY)), tree);
    EXPECT_EQ(list_tree(tree), settled) << "the remaining tree was not trusted";
}

TEST_F(Reuse, ANewBuildReplacesAnIdleOldTree)
{
    run_ok(SMALL);
    EXPECT_EQ(with_carriage_returns_removed(run_ok(MANY)), tree);
    EXPECT_TRUE(path_exists(tree + L"\\many\\d0\\f0.txt"));
    EXPECT_FALSE(path_exists(tree + L"\\data\\held.txt"));
    EXPECT_EQ(parent_entries(), only_the_tree);
}

TEST_F(Reuse, ANewBuildWhileTheOldApplicationRunsUsesADirectoryOfItsOwn)
{
    std::wstring running = temp + L"\\old-runs.txt", go = temp + L"\\go.txt";
    CloseHandle(CreateFileW(go.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL));
    RunningProcess old = start(SMALL, {L"--handles", running, L"--wait-gone", go, L"--exit", L"5"});
    ASSERT_TRUE(wait_for_path(running, 20000));

    std::wstring used = with_carriage_returns_removed(run_ok(MANY));
    EXPECT_EQ(used.rfind(tree + L".onefile-", 0), 0u) << narrow(used);
    EXPECT_TRUE(path_exists(tree + L"\\data\\held.txt")) << "the old tree was touched";
    EXPECT_FALSE(path_exists(tree + L"\\many"));
    EXPECT_EQ(parent_entries(), only_the_tree) << "the new build's own directory stayed";

    DeleteFileW(go.c_str());
    ProcessResult r = finish_process(old);
    EXPECT_EQ(r.exit_code, 5u) << r.out << r.err;
    EXPECT_TRUE(path_exists(tree + L"\\data\\held.txt"));
}

TEST_F(Reuse, AConsoleEventLeavesTheTree)
{
    std::wstring running = temp + L"\\runs.txt";
    RunningProcess launcher = start(SMALL, {L"--handles", running, L"--sleep", L"60000"});
    ASSERT_TRUE(wait_for_path(running, 20000));
    ASSERT_TRUE(send_console_event(launcher.process_id, CTRL_BREAK_EVENT));
    ProcessResult r = finish_process(launcher, 30000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(path_exists(tree + L"\\.onefile-tree"));
    EXPECT_TRUE(path_exists(tree + L"\\child_app.dll"));
    EXPECT_EQ(parent_entries(), only_the_tree);
}

// Folders of the user's named like the fresh directories of runs, or like old trees moved
// aside, carry no mark of a run: no start ever removes them.
TEST_F(Reuse, FoldersNamedLikeARunsButWithoutItsMarkStay)
{
    CreateDirectoryW(parent.c_str(), NULL);
    std::vector<std::wstring> names = {L"ReuseApp.onefile-123-456", L"reuseapp.onefile-5-5-old"};
    for (const std::wstring &name : names) {
        CreateDirectoryW((parent + L"\\" + name).c_str(), NULL);
        CloseHandle(CreateFileW((parent + L"\\" + name + L"\\keep.txt").c_str(), GENERIC_WRITE, 0, NULL,
                                CREATE_ALWAYS, 0, NULL));
    }
    run_ok(SMALL);
    run_ok(MANY);
    for (const std::wstring &name : names)
        EXPECT_TRUE(path_exists(parent + L"\\" + name + L"\\keep.txt")) << narrow(name);
}

// The application holds its tree, not only its launcher: with the launcher killed, no
// other start sweeps the tree away or replaces it while the application runs from it.
TEST_F(Reuse, AnApplicationWhoseLauncherWasKilledKeepsItsTree)
{
    std::wstring running = temp + L"\\runs.txt", go = temp + L"\\go.txt";
    CloseHandle(CreateFileW(go.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL));
    RunningProcess launcher = start(SMALL, {L"--handles", running, L"--wait-gone", go});
    ASSERT_TRUE(wait_for_path(running, 20000));
    HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, child_of(launcher.process_id, SMALL));
    ASSERT_NE(child, (HANDLE)NULL);
    ASSERT_TRUE(TerminateProcess(launcher.process, 1));
    finish_process(launcher);
    Listing in_use = list_tree(tree);

    std::wstring used = with_carriage_returns_removed(run_ok(MANY));
    EXPECT_EQ(used.rfind(tree + L".onefile-", 0), 0u) << "replaced the tree in use: " << narrow(used);
    EXPECT_EQ(list_tree(tree), in_use);
    DeleteFileW(go.c_str());
    EXPECT_EQ(WaitForSingleObject(child, 20000), WAIT_OBJECT_0);
    CloseHandle(child);
    // Once the application has ended, the new build takes the tree's place.
    EXPECT_EQ(with_carriage_returns_removed(run_ok(MANY)), tree);
    EXPECT_EQ(parent_entries(), only_the_tree);
}

// The application's own process gets the event: it ends, and the tree that other starts
// share stays whole and trusted.
TEST_F(Reuse, AConsoleEventToTheApplicationLeavesTheTreeWholeForTheNextStart)
{
    run_ok(SMALL);
    Listing whole = list_tree(tree);
    std::wstring running = temp + L"\\runs.txt";
    RunningProcess launcher = start(SMALL, {L"--handles", running, L"--sleep", L"60000"});
    ASSERT_TRUE(wait_for_path(running, 20000));
    DWORD child = child_of(launcher.process_id, SMALL);
    ASSERT_NE(child, 0u);
    ASSERT_TRUE(send_console_event(child, CTRL_C_EVENT));
    ProcessResult r = finish_process(launcher, 30000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(list_tree(tree), whole) << "the shared tree was touched";
    EXPECT_EQ(with_carriage_returns_removed(run_ok(SMALL)), tree);
    EXPECT_EQ(list_tree(tree), whole) << "the next start did not trust the tree";
    EXPECT_EQ(parent_entries(), only_the_tree);
}

// A complete tree whose mark the application deleted, or whose mark's name something else
// took, is not extracted again by every later start: it gets its mark back, or is replaced.
TEST_F(Reuse, ATreeThatLostItsMarkIsMarkedAgainOrReplaced)
{
    auto without_mark = [&](Listing listing) {
        listing.erase(tree + L"\\.onefile-run");
        return listing;
    };
    run_ok(SMALL);
    Listing whole = list_tree(tree);
    ASSERT_TRUE(DeleteFileW((tree + L"\\.onefile-run").c_str()));
    EXPECT_EQ(with_carriage_returns_removed(run_ok(SMALL)), tree);
    EXPECT_EQ(without_mark(list_tree(tree)), without_mark(whole)) << "extracted again";
    EXPECT_EQ(file_contents(tree + L"\\.onefile-run"), "tree");

    // And once more, with the pending mark of a start killed while it marked the tree.
    ASSERT_TRUE(DeleteFileW((tree + L"\\.onefile-run").c_str()));
    HANDLE pending = CreateFileW((tree + L"\\.onefile-run-new").c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
    DWORD written = 0;
    WriteFile(pending, "tr", 2, &written, NULL);
    CloseHandle(pending);
    EXPECT_EQ(with_carriage_returns_removed(run_ok(SMALL)), tree);
    EXPECT_EQ(without_mark(list_tree(tree)), without_mark(whole)) << "extracted again";
    EXPECT_EQ(file_contents(tree + L"\\.onefile-run"), "tree");

    ASSERT_TRUE(DeleteFileW((tree + L"\\.onefile-run").c_str()));
    ASSERT_TRUE(CreateDirectoryW((tree + L"\\.onefile-run").c_str(), NULL));
    EXPECT_EQ(with_carriage_returns_removed(run_ok(SMALL)), tree);
    EXPECT_EQ(file_contents(tree + L"\\.onefile-run"), "tree");
    EXPECT_EQ(parent_entries(), only_the_tree);
    Listing replaced = list_tree(tree);
    EXPECT_EQ(with_carriage_returns_removed(run_ok(SMALL)), tree);
    EXPECT_EQ(list_tree(tree), replaced) << "the replacement is not trusted";
}

// Another user who made a folder above the tree first could swap the tree for a folder of
// theirs before the application is loaded from it: the run refuses, and touches nothing.
TEST_F(Reuse, AFolderAboveTheTreeOfAnotherOwnerRefusesTheRun)
{
    ASSERT_TRUE(CreateDirectoryW(parent.c_str(), NULL));
    ASSERT_NO_FATAL_FAILURE(give_to_another_owner(parent));
    ProcessResult r = run(SMALL, {L"--exit", L"7"});
    EXPECT_EQ(r.exit_code, 2u) << r.out << r.err;
    EXPECT_EQ(r.err, "Error, folder '" + narrow(parent) + "' belongs to another user.\r\n");
    EXPECT_TRUE(parent_entries().empty());
}

// A file where a folder above the tree should be: the folder cannot be made, which the run
// says as it says any other directory it cannot make, and the file stays.
TEST_F(Reuse, AFileWhereAFolderAboveTheTreeShouldBeRefusesTheRun)
{
    { std::ofstream(narrow(parent)) << "a file of the user's"; }
    ProcessResult r = run(SMALL, {L"--exit", L"7"});
    EXPECT_EQ(r.exit_code, 2u) << r.out << r.err;
    EXPECT_EQ(r.err, "Error, failed to open '" + narrow(parent) + "' for writing.\r\n");
    EXPECT_EQ(file_contents(parent), "a file of the user's");
}

// With the version in the tree's name, a start removes the trees of other versions that
// nobody uses; a running older version keeps its own, and a folder of the user's that is
// named like a version but carries no mark of ours stays.
TEST_F(Reuse, TreesOfOtherVersionsGoOnceNobodyUsesThem)
{
    auto version = [](const wchar_t *v) { return std::wstring(L"reuse_version_") + v + L".exe"; };
    auto tree_of = [&](const wchar_t *v) { return parent + L"\\VerApp-" + v; };
    CreateDirectoryW(parent.c_str(), NULL);
    std::wstring users = tree_of(L"0.9.0");
    CreateDirectoryW(users.c_str(), NULL);
    CloseHandle(CreateFileW((users + L"\\mine.txt").c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));

    std::wstring running = temp + L"\\runs.txt", go = temp + L"\\go.txt";
    CloseHandle(CreateFileW(go.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL));
    RunningProcess old = start(version(L"1.0.0").c_str(), {L"--handles", running, L"--wait-gone", go});
    ASSERT_TRUE(wait_for_path(running, 20000));
    EXPECT_EQ(with_carriage_returns_removed(run_ok(version(L"2.0.0").c_str())), tree_of(L"2.0.0"));
    EXPECT_TRUE(path_exists(tree_of(L"1.0.0") + L"\\child_app.dll")) << "removed while it runs";
    DeleteFileW(go.c_str());
    ProcessResult r = finish_process(old);
    EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;

    EXPECT_EQ(with_carriage_returns_removed(run_ok(version(L"3.0.0").c_str())), tree_of(L"3.0.0"));
    // A removal that a run's end stopped is finished by a later start.
    for (int start = 0; start < 5 && parent_entries().size() > 2; start++)
        run_ok(version(L"3.0.0").c_str());
    EXPECT_EQ(parent_entries(), (std::vector<std::wstring>{L"VerApp-0.9.0", L"VerApp-3.0.0"}));
    EXPECT_TRUE(path_exists(users + L"\\mine.txt"));
}

// A tree whose directory or marker belongs to someone else may hold anything: no start
// runs from it, and none replaces or removes it, not even a start of another build.
TEST_F(Reuse, ATreeOfAnotherOwnerIsNeitherRunFromNorRemoved)
{
    for (const wchar_t *owned : {L"", L"\\.onefile-tree"}) {
        SCOPED_TRACE(narrow(owned));
        run_ok(SMALL);
        ASSERT_NO_FATAL_FAILURE(give_to_another_owner(tree + owned));
        Listing planted = list_tree(tree);
        for (const wchar_t *exe : {SMALL, MANY}) {
            std::wstring used = with_carriage_returns_removed(run_ok(exe));
            EXPECT_EQ(used.rfind(tree + L".onefile-", 0), 0u) << "ran from the tree: " << narrow(used);
            EXPECT_EQ(list_tree(tree), planted) << "the tree was touched";
            EXPECT_EQ(parent_entries(), only_the_tree) << "the run's own directory stayed";
        }
        remove_tree(tree);
    }
}

// A directory of a run's kind beside the reused trees, which no process holds: what a
// launcher killed mid-extraction ("run") or a stopped removal ("aside") leaves.
void make_marked_directory(const std::wstring &directory, const char *mark)
{
    CreateDirectoryW(directory.c_str(), NULL);
    CloseHandle(CreateFileW((directory + L"\\keep.txt").c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
    HANDLE f = CreateFileW((directory + L"\\.onefile-run").c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD written = 0;
    WriteFile(f, mark, (DWORD)strlen(mark), &written, NULL);
    CloseHandle(f);
}

// Trees of other products or companies whose names the spec would read as another
// version of this one's, or that lie where this one's would: the tree, with the files its
// application wrote, stays and is still run from; the later start runs from a directory
// of its own where it cannot have its tree.
struct Neighbours {
    const char *label;
    const wchar_t *first, *first_tree;  // the executable started first, and its tree below %TEMP%
    const wchar_t *second, *second_tree;
};

class ReuseNeighbours : public Reuse, public ::testing::WithParamInterface<Neighbours> {};

TEST_P(ReuseNeighbours, KeepEachOthersTreesAndFiles)
{
    const Neighbours &n = GetParam();
    std::wstring first_tree = temp + L"\\" + n.first_tree, second_tree = temp + L"\\" + n.second_tree;
    ProcessResult r = run(n.first, {L"--dir"});
    ASSERT_EQ(r.exit_code, 0u) << r.out << r.err;
    std::wstring data = first_tree + L"\\mydata.txt";
    HANDLE file = CreateFileW(data.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << narrow(data);
    DWORD written = 0;
    WriteFile(file, "mine", 4, &written, NULL);
    CloseHandle(file);
    Listing before = list_tree(first_tree);

    // The second runs until its sweep has removed a leftover of its own (the witness), and
    // moments more for the rest of its listing.
    std::wstring witness = second_tree + L".onefile-4000000000-1";
    make_marked_directory(witness, "run");
    GoAhead go;
    RunningProcess second = start(n.second, {L"--wait-gone", go.path});
    for (ULONGLONG until = GetTickCount64() + 30000; path_exists(witness) && GetTickCount64() < until;)
        Sleep(20);
    Sleep(300);
    go.give();
    r = finish_process(second);
    EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
    EXPECT_FALSE(path_exists(witness)) << "the second start swept nothing";

    EXPECT_EQ(list_tree(first_tree), before) << "the first product's tree was touched";
    EXPECT_EQ(file_contents(data), "mine");
    r = run(n.first, {L"--dir"});
    EXPECT_NE(r.out.find(narrow(first_tree) + "\r\n"), std::string::npos) << "no longer run from: " << r.out;
    EXPECT_EQ(list_tree(first_tree), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReuseNeighbours,
    ::testing::Values(
        // {TEMP}\{VERSION}: T 1.0.0's tree is named like a version of U's.
        Neighbours{"TwoProductsByVersion", L"reuse_version_t_1.exe", L"1.0.0", L"reuse_version_u_2.exe", L"2.0.0"},
        // The same spec and version: U's tree would lie where T's does.
        Neighbours{"TwoProductsOneVersion", L"reuse_version_t_1.exe", L"1.0.0", L"reuse_version_u_1.exe", L"1.0.0"},
        // {TEMP}\{COMPANY}\{VERSION}: two products of one company.
        Neighbours{"TwoProductsOfACompany", L"reuse_company_foo_1.exe", L"Acme\\1.0.0", L"reuse_company_bar_2.exe",
                   L"Acme\\2.0.0"},
        // {TEMP}\{PRODUCT}\{VERSION}: one product name of two companies.
        Neighbours{"TwoCompanies", L"reuse_product_foo_1.exe", L"App\\1.0.0", L"reuse_product_bar_2.exe",
                   L"App\\2.0.0"}),
    [](const ::testing::TestParamInfo<Neighbours> &info) { return std::string(info.param.label); });

// A tree that an older release made records nobody: its marker lists the files and the
// data's identity alone. Named like another version's, idle and marked as a tree in its
// place, it may be any product's: no start removes it.
TEST_F(Reuse, AnOlderReleasesTreeNamedLikeAnotherVersionStays)
{
    std::wstring older = parent + L"\\VerApp-0.5.0";
    CreateDirectoryW(parent.c_str(), NULL);
    make_marked_directory(older, "tree");
    std::wstring marker = older + L"\\.onefile-tree";
    std::wstring record = std::wstring(L"keep.txt") + L'\0' + std::wstring(4, L'\0') + L'\0' + L"0-0" + L'\0';
    HANDLE f = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
    DWORD written = 0;
    WriteFile(f, record.data(), (DWORD)(record.size() * sizeof(wchar_t)), &written, NULL);
    CloseHandle(f);
    Listing before = list_tree(older);

    std::wstring witness = parent + L"\\VerApp-2.0.0.onefile-4000000000-1";
    make_marked_directory(witness, "run");
    GoAhead go;
    RunningProcess app = start(L"reuse_version_2.0.0.exe", {L"--wait-gone", go.path});
    for (ULONGLONG until = GetTickCount64() + 30000; path_exists(witness) && GetTickCount64() < until;)
        Sleep(20);
    Sleep(300);
    go.give();
    ProcessResult r = finish_process(app);
    EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
    EXPECT_FALSE(path_exists(witness)) << "the start swept nothing";
    EXPECT_EQ(list_tree(older), before);
}

// The application may delete its tree's mark: the tree is still in use while it runs,
// and another build of the same version neither moves it aside nor removes it.
TEST_F(Reuse, ARunningTreeWhoseMarkWasDeletedIsStillInUse)
{
    std::wstring running = temp + L"\\runs.txt", go = temp + L"\\go.txt";
    CloseHandle(CreateFileW(go.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL));
    RunningProcess old = start(SMALL, {L"--handles", running, L"--wait-gone", go, L"--exit", L"5"});
    ASSERT_TRUE(wait_for_path(running, 20000));
    ASSERT_NO_FATAL_FAILURE(delete_name_at_once(tree + L"\\.onefile-run"));
    Listing in_use = list_tree(tree);

    std::wstring used = with_carriage_returns_removed(run_ok(MANY));
    EXPECT_EQ(used.rfind(tree + L".onefile-", 0), 0u) << "replaced the tree in use: " << narrow(used);
    EXPECT_EQ(list_tree(tree), in_use) << "the tree in use was touched";
    EXPECT_EQ(parent_entries(), only_the_tree);

    DeleteFileW(go.c_str());
    ProcessResult r = finish_process(old);
    EXPECT_EQ(r.exit_code, 5u) << r.out << r.err;
}

// After an upgrade the old version never starts again: the leftovers beside its tree (a
// fresh directory of a killed launcher, an old tree whose removal was stopped) go at a
// start of any version.
TEST_F(Reuse, LeftoversBesideAnotherVersionsTreeGo)
{
    CreateDirectoryW(parent.c_str(), NULL);
    std::vector<std::wstring> leftovers = {parent + L"\\VerApp-1.0.0.onefile-4000000000-1",
                                           parent + L"\\VerApp-1.0.0.onefile-4000000000-2-old"};
    make_marked_directory(leftovers[0], "run");
    make_marked_directory(leftovers[1], "aside");
    GoAhead go;
    RunningProcess app = start(L"reuse_version_2.0.0.exe", {L"--wait-gone", go.path});
    auto any_left = [&] { return path_exists(leftovers[0]) || path_exists(leftovers[1]); };
    for (ULONGLONG until = GetTickCount64() + 30000; any_left() && GetTickCount64() < until;)
        Sleep(20);
    go.give();
    ProcessResult r = finish_process(app);
    EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
    for (const std::wstring &leftover : leftovers)
        EXPECT_FALSE(path_exists(leftover)) << narrow(leftover);
    EXPECT_EQ(parent_entries(), (std::vector<std::wstring>{L"VerApp-2.0.0"}));
}

// The run's end does not wait for the removal of the tree that its start replaced: the
// tree stays moved aside, with its mark, and later starts remove it.
TEST_F(Reuse, TheEndLeavesTheReplacedTreeToLaterStarts)
{
    run_ok(MANY);  // 2,000 files: their removal lasts far longer than the next run
    EXPECT_EQ(with_carriage_returns_removed(run_ok(SMALL)), tree);
    std::vector<std::wstring> entries = parent_entries();
    ASSERT_EQ(entries.size(), 2u) << "the end waited for the old tree's removal";
    std::wstring aside = parent + L"\\" + entries[1];  // behind the tree's own name
    EXPECT_EQ(aside.rfind(tree + L".onefile-", 0), 0u) << narrow(aside);
    EXPECT_EQ(file_contents(aside + L"\\.onefile-run"), "aside");
    // Each later run lasts long enough for its sweep to remove a part of it.
    for (int start = 0; start < 10 && parent_entries() != only_the_tree; start++)
        EXPECT_EQ(run(SMALL, {L"--sleep", L"300"}).exit_code, 0u);
    EXPECT_EQ(parent_entries(), only_the_tree);
}

}  // namespace
