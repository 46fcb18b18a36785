// Command line tails that the tests of the launcher's child and of the ready runner's
// program both give a packed probe, and the check that they arrive.
#pragma once

#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <stdio.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

// Command line tails behind the probe's quoted path: spaces and tabs, escaped quotes,
// trailing backslashes, backslash runs before quotes, empty arguments, non-ASCII text,
// line feed and vertical tab, and the system's own oddities (doubled and unclosed quotes).
struct ArgumentCase {
    const char *name;
    const wchar_t *tail;
};
inline void PrintTo(const ArgumentCase &c, std::ostream *os)
{
    *os << c.name;
}
inline const ArgumentCase ARGUMENT_TAILS[] = {
    {"SpacesAndTabs", L"plain \"with space\" \"tab\there\" lead\ttabbed"},
    {"EscapedQuotes", L"\"say \\\"hi\\\"\" \\\"quote-led end\\\""},
    {"TrailingBackslashes", L"\"trailing\\\\\" \"C:\\dir with space\\\\\" bare\\ C:\\a\\\\b \\\\server\\share\\"},
    {"BackslashRunsBeforeQuotes", L"a\\\\\\\"b c\\\\\\\\\"d e\" f\\\\\\\\\\\"g"},
    {"EmptyArguments", L"\"\" x \"\" \"\""},
    {"NonAscii", L"\x00e9t\x00e9 \x65e5\x672c \xd83d\xde00 \"mixed \x00e9 \xd83d\xde00\""},
    {"LineBreaksAndOddQuotes", L"\"line\nfeed\" \"vertical\vtab\" \"a\"\"b\" unterminated\" quote"},
};

// Command line tails as they follow the program's name on a user's command line, whitespace
// and all: what a program that reads its own command line must get byte for byte.
// Programs split some of these otherwise than CommandLineToArgvW does (doubled quotes
// inside quotes, a tail glued to a quoted name), which only the raw tail carries.
inline const std::wstring NEAR_LIMIT_TAIL = [] {
    // A command line holds at most 32767 characters; this leaves room for the program's
    // longer path in the target directory.
    std::wstring tail;
    while (tail.size() < 32000)
        tail += L" word\t\"two words\"";
    return tail;
}();
inline const ArgumentCase RAW_TAILS[] = {
    {"DoubledQuotes", L" a -bd -p\"pa\"\"ss\" p.7z s.txt"},
    {"DoubledQuotesBeforeAFlag", L" --message \"say \"\"hi\"\" now\" --flag"},
    {"BackslashesBeforeQuotes", L" \"C:\\dir\\\\\" \\\\\\\"x\\\" a\\\\\"b c\""},
    {"TrailingSpaces", L" a b   "},
    {"Tabs", L"\ta\t\t\"b\tc\"\t"},
    {"EmptyQuotes", L" \"\" \"\"\"\" x\"\""},
    {"NonAscii", L" \x00e9t\x00e9 \x65e5\x672c \xd83d\xde00"},
    {"GluedToTheName", L"glued \"x y\""},
    {"None", L""},
    {"NearTheLengthLimit", NEAR_LIMIT_TAIL.c_str()},
};

// The UTF-16 units of `text` in hex, as the probe prints them.
inline std::string hex_units(const std::wstring &text)
{
    std::string hex;
    char unit[8];
    for (wchar_t c : text) {
        snprintf(unit, sizeof unit, "%04x", (unsigned)c);
        hex += unit;
    }
    return hex;
}

// The command line tail that the probe printed ("TAIL HEX"), in hex.
inline std::string probe_tail(const std::string &out)
{
    size_t at = out.find("\nTAIL ");
    if (at == std::string::npos)
        return "(missing)";
    at += 6;
    return out.substr(at, out.find_first_of("\r\n", at) - at);
}

// The arguments that the probe printed ("ARG i HEX", the UTF-16 units in hex), decoded.
inline std::vector<std::wstring> probe_arguments(const std::string &out)
{
    std::vector<std::wstring> arguments;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("ARG ", 0) != 0)
            continue;
        std::string hex = line.substr(line.find(' ', 4) + 1);
        std::wstring argument;
        for (size_t i = 0; i + 4 <= hex.size(); i += 4)
            argument += (wchar_t)std::stoul(hex.substr(i, 4), nullptr, 16);
        arguments.push_back(argument);
    }
    return arguments;
}

// Runs the packed `exe` with the command line `line` and checks that the probe got every
// argument after the first exactly as the system's split of `line` gives it; the run and
// the first argument it got are left for the caller's checks.
inline void expect_arguments_as_split(const std::wstring &exe, const std::wstring &line, ProcessResult &run,
                                      std::wstring &first)
{
    int count = 0;
    wchar_t **expected = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(expected, nullptr);
    run = run_process(exe, line);
    std::vector<std::wstring> received = probe_arguments(run.out);
    EXPECT_EQ(run.exit_code, 0u) << run.out << run.err;
    EXPECT_EQ(received.size(), (size_t)count) << narrow(line);
    for (size_t i = 1; i < received.size() && i < (size_t)count; i++)
        EXPECT_EQ(received[i], expected[i]) << "argument " << i << " of " << narrow(line);
    first = received.empty() ? L"" : received[0];
    LocalFree(expected);
}
