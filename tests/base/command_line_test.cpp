// The child's command line, argument by argument, called in this process.
#include "base/command_line.h"
#include "tests/support/process.h"
#include "state/launcher_state.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <string>
#include <vector>

namespace {

// Gives the written form of one argument appended to an empty line, so no separator precedes it.
// The check inside is an EXPECT because gtest's ASSERT macros can't be used in a function that
// returns a value.
std::wstring appended(const std::wstring &argument)
{
    static wchar_t text[COMMAND_LINE_CAPACITY];
    // The static buffer keeps the previous call's text, and the append would continue after it.
    text[0] = 0;
    EXPECT_TRUE(append_command_line_argument(text, COMMAND_LINE_CAPACITY, argument.c_str()));
    return text;
}

struct QuotingCase {
    const wchar_t *argument;
    const wchar_t *written;
};

TEST(Quoting, EachArgumentIsWrittenAsTheTableSays)
{
    const QuotingCase cases[] = {
        {L"a b", L"\"a b\""},
        {L"dir\\with space\\", L"\"dir\\with space\\\\\""},
        {L"a\\\"b", L"\"a\\\\\\\"b\""},
        {L"a\\\\b", L"a\\\\b"},
        {L"", L"\"\""},
        {L"plain", L"plain"},
        {L"trailing\\", L"trailing\\"},
        {L"tab\there", L"\"tab\there\""},
        {L"line\nfeed", L"\"line\nfeed\""},
        {L"vertical\vtab", L"\"vertical\vtab\""},
        {L"\"", L"\"\\\"\""},
        {L"a\\\\\\\" b", L"\"a\\\\\\\\\\\\\\\" b\""},
        {L"x \\\\", L"\"x \\\\\\\\\""},
        {L"\\\\a b\\c", L"\"\\\\a b\\c\""},
        {L"\x00e9\x65e5 \xd83d\xde00", L"\"\x00e9\x65e5 \xd83d\xde00\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(appended(c.argument), c.written) << narrow(c.argument);
}

// Whatever the argument, the system's own split of the written form gives it back.
TEST(Quoting, TheSystemSplitGivesEveryArgumentBack)
{
    // The system splits the first argument by its program-name rules, where a backslash escapes
    // nothing, so the list starts with a path that has no quote and no final backslash.
    const std::vector<std::wstring> arguments = {
        L"C:\\Program Files\\app.exe", L"", L"a b", L"\\", L"\\\\", L"\\\"", L"\"\"", L"a\\\\\\\"\\\\b\\",
        L" ", L"\t", L"end\\\\", L"q\"q\"q", L"\\\\server\\share\\", L"\x00e9\xd83d\xde00 x", L"a\nb\vc",
    };
    static wchar_t text[COMMAND_LINE_CAPACITY];
    text[0] = 0;
    for (const auto &a : arguments)
        ASSERT_TRUE(append_command_line_argument(text, COMMAND_LINE_CAPACITY, a.c_str()));
    int count = 0;
    wchar_t **split = CommandLineToArgvW(text, &count);
    ASSERT_NE(split, nullptr);
    // An ASSERT, because the loop below indexes the arguments by this count.
    ASSERT_EQ(count, (int)arguments.size()) << narrow(text);
    for (int i = 0; i < count; i++)
        EXPECT_EQ(std::wstring(split[i]), arguments[i]) << i;
    // The array and its strings are one allocation, released by this single call.
    LocalFree(split);
}

// The launcher's own split of the arguments behind the first, against the system's split
// of the same lines.
std::vector<std::wstring> split_here(const std::wstring &line)
{
    std::vector<std::wstring> arguments = {L"(first)"};
    static wchar_t argument[COMMAND_LINE_CAPACITY];
    const wchar_t *rest = command_line_tail(line.c_str());
    bool fits = true;
    while (take_command_line_argument(&rest, argument, COMMAND_LINE_CAPACITY, &fits))
        arguments.push_back(argument);
    EXPECT_TRUE(fits);
    return arguments;
}

std::vector<std::wstring> split_by_system(const std::wstring &line)
{
    int count = 0;
    wchar_t **split = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> arguments = {L"(first)"};
    for (int i = 1; i < count; i++)
        arguments.push_back(split[i]);
    LocalFree(split);
    return arguments;
}

TEST(Splitting, GivesTheArgumentsTheSystemGives)
{
    const wchar_t *const lines[] = {
        L"app.exe",
        L"app.exe ",
        L"\"C:\\Program Files\\app.exe\" a b",
        L"\"C:\\Program Files\\app.exe\"a b",
        L"app.exe  \t spaced\targs\t ",
        L"app.exe \"\"",
        L"app.exe \"a b\" c",
        L"app.exe a\"b c\"d",
        L"app.exe \\\\\"x y\\\\\"",
        L"app.exe a\\\\\\\"b",
        L"app.exe a\\\\b c\\",
        L"app.exe \"trailing\\\\\"",
        L"app.exe \"a\"\"b\"",
        L"app.exe \"a\"\"\"b\" c",
        L"app.exe \"\"\"\"",
        L"app.exe \"unterminated arg",
        L"app.exe \"ends in quote\\\"",
        L"app.exe line\nfeed v\vtab",
        L"app.exe \x00e9\x65e5 \"\xd83d\xde00 x\"",
    };
    for (const wchar_t *line : lines)
        EXPECT_EQ(split_here(line), split_by_system(line)) << narrow(line);
}

// An argument that does not fit its buffer is never cut short.
TEST(Splitting, AnArgumentBeyondTheCapacityDoesNotFit)
{
    wchar_t argument[4];
    const wchar_t *rest = L" abcd";
    bool fits = true;
    EXPECT_FALSE(take_command_line_argument(&rest, argument, 4, &fits));
    EXPECT_FALSE(fits);
    rest = L" abc";
    EXPECT_TRUE(take_command_line_argument(&rest, argument, 4, &fits));
    EXPECT_EQ(std::wstring(argument), L"abc");
}

TEST(Quoting, ArgumentsAreSeparatedBySingleSpaces)
{
    wchar_t text[64] = L"";
    ASSERT_TRUE(append_command_line_argument(text, 64, L"first"));
    ASSERT_TRUE(append_command_line_argument(text, 64, L""));
    ASSERT_TRUE(append_command_line_argument(text, 64, L"x y"));
    EXPECT_EQ(std::wstring(text), L"first \"\" \"x y\"");
}

// The text and its terminator fit exactly, one character less does not; a refused
// argument leaves the text as it was, never cut short.
TEST(Quoting, AnArgumentThatDoesNotFitIsRefusedWhole)
{
    struct Case {
        const wchar_t *before;
        const wchar_t *argument;
        // For example, x, a space and "a\"b" make 1 + 1 + 6 = 8.
        size_t needed;  // characters after the append, terminator excluded
    };
    const Case cases[] = {
        {L"", L"abcd", 4},
        {L"x", L"abcd", 6},
        {L"x", L"a\"b", 8},
        {L"x", L"a b\\", 9},
        {L"x", L"", 4},
    };
    for (const auto &c : cases) {
        // The # filling means a terminator after the appended text can only come from the call.
        std::vector<wchar_t> fits(c.needed + 1, L'#'), short_by_one(c.needed, L'#');
        wcscpy(fits.data(), c.before);
        wcscpy(short_by_one.data(), c.before);
        EXPECT_TRUE(append_command_line_argument(fits.data(), fits.size(), c.argument)) << narrow(c.argument);
        EXPECT_EQ(wcslen(fits.data()), c.needed);
        EXPECT_FALSE(append_command_line_argument(short_by_one.data(), short_by_one.size(), c.argument));
        // A separator or opening quote left behind would show here.
        EXPECT_EQ(std::wstring(short_by_one.data()), c.before);
    }
}

// A program's command line: its quoted path, the fixed arguments with every {APP_DIR}
// filled in (one space before them), then the user's tail as it came. A line one
// character too long for the buffer is refused whole.
TEST(ProgramCommandLine, FixedArgumentsGoBetweenThePathAndTheTail)
{
    struct Case {
        const wchar_t *fixed;
        const wchar_t *tail;
        const wchar_t *written;
    };
    const Case cases[] = {
        {L"", L"", L"\"C:\\t\\bin\\java.exe\""},
        {L"", L"  a  \"b\"", L"\"C:\\t\\bin\\java.exe\"  a  \"b\""},
        {L"-jar \"{APP_DIR}\\app.jar\"", L" x", L"\"C:\\t\\bin\\java.exe\" -jar \"C:\\t\\app.jar\" x"},
        {L"{APP_DIR}{APP_DIR} {APP_DIR", L"", L"\"C:\\t\\bin\\java.exe\" C:\\tC:\\t {APP_DIR"},
        {L"{\"json\": 1}", L"\tz", L"\"C:\\t\\bin\\java.exe\" {\"json\": 1}\tz"},
    };
    for (const Case &c : cases) {
        size_t needed = wcslen(c.written) + 1;
        std::vector<wchar_t> fits(needed, L'#'), short_by_one(needed - 1, L'#');
        EXPECT_TRUE(build_program_command_line(fits.data(), fits.size(), L"C:\\t\\bin\\java.exe", c.fixed, L"C:\\t",
                                               c.tail));
        EXPECT_EQ(std::wstring(fits.data()), c.written);
        EXPECT_FALSE(build_program_command_line(short_by_one.data(), short_by_one.size(), L"C:\\t\\bin\\java.exe",
                                                c.fixed, L"C:\\t", c.tail));
        EXPECT_EQ(short_by_one[0], L'\0');
    }
}

}  // namespace
