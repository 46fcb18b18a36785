// Command line tails that the tests of the launcher's child and of the ready runner's
// program both give a packed executable.
#pragma once

// Command line tails behind the probe's quoted path: spaces and tabs, escaped quotes,
// trailing backslashes, backslash runs before quotes, empty arguments, non-ASCII text,
// line feed and vertical tab, and the system's own oddities (doubled and unclosed quotes).
#include <ostream>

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
