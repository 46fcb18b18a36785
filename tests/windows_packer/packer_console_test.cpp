// onefile-pack.exe started the way Windows starts programs: with arguments that are no
// text, and interrupted from the console while it compresses.
#include "tests/support/folder_entries.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The status of a pack that a console event ended, the same as the Linux packer's after SIGINT.
constexpr DWORD INTERRUPTED_STATUS = 130;
// 32 << 20 is 33,554,432 bytes. The interrupt test needs the pack to be still running when its
// event arrives, so a much smaller value could let it finish first.
constexpr std::size_t WORDS_BYTES = 32 << 20;  // enough to keep level 19 busy for seconds

// A directory of the test's own below the scratch directory, removed at the end.
struct WorkDirectory {
    std::wstring path;
    explicit WorkDirectory(const wchar_t *name) : path(scratch_directory() + L"\\" + name)
    {
        CreateDirectoryW(path.c_str(), NULL);
    }
    // Runs also when a failed ASSERT returns early from the test body, so the tree goes away on
    // failure too.
    ~WorkDirectory() { remove_tree(path); }
};

// The program's own path goes in front because a Windows command line carries it as argument zero;
// without it the first real argument would be taken for the program name.
std::wstring packer_command_line(const std::vector<std::wstring> &arguments)
{
    std::vector<std::wstring> all = {PACKER_EXE};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return quote_arguments(all);
}

std::vector<std::wstring> entries_of(const std::wstring &directory)
{
    std::vector<std::wstring> names;
    for_each_entry(directory, [&](const WIN32_FIND_DATAW &found) { names.push_back(found.cFileName); });
    return names;
}

// Pseudo-random words: text that zstd compresses, slowly at level 19.
void write_words(const std::wstring &path, std::size_t size)
{
    static const char *const WORDS[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo ", "foxtrot ",
                                        "golf ", "hotel ", "india ", "juliett ", "kilo ", "lima "};
    std::string text;
    // The loop stops at the first word that reaches size. The longest words have 8 characters, so
    // the text ends at most 7 past it and the spare 16 avoid a reallocation.
    text.reserve(size + 16);
    // The fixed seed gives the same text on every run. It must not be zero: shifts and XORs would
    // keep the state at zero and repeat one word.
    unsigned long long x = 0x9E3779B97F4A7C15ull;
    while (text.size() < size) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        text += WORDS[x % 12];
    }
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
    // A failing ASSERT returns without a value, which is why this function must return void.
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, NULL);
    CloseHandle(file);
    ASSERT_TRUE(ok && written == text.size());
}

struct ArgumentCase {
    const char *label;
    std::vector<std::wstring> arguments;  // after APP_DIR --main hello.dll -o OUT
};

TEST(PackerArguments, AnUnpairedSurrogateIsRefusedInEveryArgument)
{
    WorkDirectory work(L"arguments");
    std::wstring out = work.path + L"\\out.exe";
    // D800 and DBFF are high surrogates with no low one after them, DC00 and DFFF low ones with no
    // high one before. The literal "a\xD800" is split from "b" because b is a hex digit and would
    // join the escape.
    const ArgumentCase cases[] = {
        {"product", {L"--product", L"a\xD800" L"b"}},
        {"company", {L"--company", L"\xDC00"}},
        {"description", {L"--description", L"x\xDBFF"}},
        {"target dir", {L"--target-dir", L"{TEMP}\\\xD800"}},
        {"icon path", {L"--icon", work.path + L"\\\xDFFF.ico"}},
    };
    for (const auto &c : cases) {
        std::vector<std::wstring> arguments = {HELLO_APP, L"--main", L"hello.dll", L"-o", out, L"--quiet"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ProcessResult r = run_process(PACKER_EXE, packer_command_line(arguments));
        EXPECT_EQ(r.exit_code, 2u) << c.label << ": " << r.err;
        EXPECT_NE(r.err.find("unpaired UTF-16 surrogate"), std::string::npos) << c.label << ": " << r.err;
        // The output would go into this directory, so its being empty shows that the refusal left
        // no file behind.
        EXPECT_TRUE(entries_of(work.path).empty()) << c.label;
    }
    // In the output's name, and in APP_DIR's.
    ProcessResult r = run_process(PACKER_EXE, packer_command_line({HELLO_APP, L"--main", L"hello.dll", L"-o",
                                                                    work.path + L"\\\xD800.exe", L"--quiet"}));
    EXPECT_EQ(r.exit_code, 2u) << r.err;
    r = run_process(PACKER_EXE, packer_command_line({work.path + L"\\\xD800", L"--main", L"hello.dll", L"-o", out}));
    EXPECT_EQ(r.exit_code, 2u) << r.err;
    EXPECT_TRUE(entries_of(work.path).empty());
}

TEST(PackerInterrupt, AConsoleEventLeavesNoPartialOutputAndAFailingStatus)
{
    WorkDirectory work(L"interrupt");
    std::wstring app = work.path + L"\\app", out_dir = work.path + L"\\out";
    ASSERT_TRUE(CreateDirectoryW(app.c_str(), NULL));
    ASSERT_TRUE(CreateDirectoryW(out_dir.c_str(), NULL));
    ASSERT_TRUE(CopyFileW((std::wstring(HELLO_APP) + L"\\hello.dll").c_str(), (app + L"\\main.dll").c_str(), TRUE));
    write_words(app + L"\\words.txt", WORDS_BYTES);

    // Each event gets a pack of its own. The output directory is apart from the input, so whatever
    // appears in it comes from the packer.
    for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT}) {
        RunningProcess running = start_process(
            PACKER_EXE, packer_command_line({app, L"--main", L"main.dll", L"-o", out_dir + L"\\app.exe", L"--level",
                                             L"19", L"--jobs", L"1", L"--quiet"}));
        // The partial output appears before compression starts.
        bool still_packing = true;
        // The zero timeout only polls, so a pack that ends early without output stops the loop
        // instead of hanging the test.
        while (entries_of(out_dir).empty() && still_packing) {
            still_packing = WaitForSingleObject(running.process, 0) == WAIT_TIMEOUT;
            Sleep(5);
        }
        ASSERT_TRUE(still_packing) << "the pack ended before its partial output appeared";
        ASSERT_TRUE(send_console_event(running.process_id, event));
        ProcessResult r = finish_process(running, 120000);
        EXPECT_EQ(r.exit_code, INTERRUPTED_STATUS) << "event " << event << ": " << r.err;
        EXPECT_TRUE(entries_of(out_dir).empty()) << "event " << event << ": a partial output is left";
    }
}

}  // namespace
