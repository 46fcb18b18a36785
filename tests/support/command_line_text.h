// Command lines as the tests and their fixture programs write and read them. Written apart
// from the product's own (base/command_line.cpp) on purpose: they are the independent
// oracle that the lines the launcher and the runner build are checked against, so they
// share no code with what they check. Header-only, so that fixture modules without the
// test framework use the same text.
#pragma once

#include <string>
#include <vector>

// Appends `argument` to `line`, a space first unless the line is empty, quoted so that the
// system's split (CommandLineToArgvW, the runtime's) gives it back exactly.
inline void append_quoted_argument(std::wstring &line, const std::wstring &argument)
{
    if (!line.empty())
        line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    // Run by run of backslashes: a run is doubled where a quote follows it (the argument's
    // own, itself escaped, or the closing one) and stays as it is elsewhere.
    line += L'"';
    for (size_t at = 0;;) {
        size_t end = argument.find_first_not_of(L'\\', at);
        size_t run = (end == std::wstring::npos ? argument.size() : end) - at;
        if (end == std::wstring::npos) {
            line.append(2 * run, L'\\');
            break;
        }
        if (argument[end] == L'"')
            line.append(2 * run + 1, L'\\');
        else
            line.append(run, L'\\');
        line += argument[end];
        at = end + 1;
    }
    line += L'"';
}

// A command line from separate arguments, quoted the usual way.
inline std::wstring quote_arguments(const std::vector<std::wstring> &arguments)
{
    std::wstring line;
    for (const std::wstring &argument : arguments)
        append_quoted_argument(line, argument);
    return line;
}

// What follows the program's name on `line`, whitespace and all, as the system delimits
// the name: a quoted name ends at the next double quote, any other at a space or a tab.
inline std::wstring command_line_tail_of(const std::wstring &line)
{
    bool quoted = !line.empty() && line[0] == L'"';
    size_t end = quoted ? line.find(L'"', 1) : line.find_first_of(L" \t");
    if (end == std::wstring::npos)
        return L"";
    return line.substr(quoted ? end + 1 : end);
}
