#include "base/command_line.h"
#include "base/build_text_slots.h"

static bool needs_quoting(const wchar_t *argument)
{
    return wcspbrk(argument, L" \t\n\v\"") != NULL;
}

// A bounded writer over the command line; it stops accepting once anything did not fit.
struct CommandLineWriter {
    wchar_t *text;
    size_t length;
    size_t capacity;
    bool overflowed;
};

static void put(CommandLineWriter *w, wchar_t c, size_t times = 1)
{
    for (; times > 0; times--) {
        // One place for this character and one for the NUL: with capacity 4, a length of 2 still
        // takes a character, 3 does not.
        if (w->overflowed || w->length + 2 > w->capacity) {
            w->overflowed = true;
            return;
        }
        w->text[w->length++] = c;
    }
}

// Backslashes are literal except before a double quote, so only runs that precede a
// quote (or the closing quote) are doubled.
static void put_quoted(CommandLineWriter *w, const wchar_t *argument)
{
    put(w, L'"');
    const wchar_t *c = argument;
    for (;;) {
        size_t backslashes = 0;
        for (; *c == L'\\'; c++)
            backslashes++;
        if (*c == 0) {
            put(w, L'\\', 2 * backslashes);
            break;
        }
        // The extra backslash escapes the quote itself: \" becomes \\\".
        if (*c == L'"') {
            put(w, L'\\', 2 * backslashes + 1);
        } else {
            put(w, L'\\', backslashes);
        }
        put(w, *c);
        c++;
    }
    put(w, L'"');
}

bool append_command_line_argument(wchar_t *command_line, size_t capacity, const wchar_t *argument)
{
    size_t start = wcslen(command_line);
    CommandLineWriter w = {command_line, start, capacity, false};
    if (start > 0)
        put(&w, L' ');
    // An empty argument needs a bare pair of quotes, or the new process would not see it.
    if (needs_quoting(argument))
        put_quoted(&w, argument);
    else if (argument[0] == 0)
        put(&w, L'"', 2);
    else
        for (const wchar_t *c = argument; *c; c++)
            put(&w, *c);
    if (w.overflowed) {
        command_line[start] = 0;
        return false;
    }
    command_line[w.length] = 0;
    return true;
}

const wchar_t *command_line_tail(const wchar_t *line)
{
    if (*line == L'"') {
        for (line++; *line != 0;)
            if (*line++ == L'"')
                break;
        return line;
    }
    while (*line != 0 && *line != L' ' && *line != L'\t')
        line++;
    return line;
}

static void put_text(CommandLineWriter *w, const wchar_t *text)
{
    for (const wchar_t *c = text; *c; c++)
        put(w, *c);
}

static void put_fixed_arguments(CommandLineWriter *w, const wchar_t *fixed_arguments, const wchar_t *app_dir)
{
    const wchar_t placeholder[] = L"" ONEFILE_APP_DIR_PLACEHOLDER;
    const size_t placeholder_length = wcslen(placeholder);
    for (const wchar_t *c = fixed_arguments; *c;) {
        if (wcsncmp(c, placeholder, placeholder_length) == 0) {
            put_text(w, app_dir);
            c += placeholder_length;
        } else {
            put(w, *c++);
        }
    }
}

bool build_program_command_line(wchar_t *command_line, size_t capacity, const wchar_t *program,
                                const wchar_t *fixed_arguments, const wchar_t *app_dir, const wchar_t *tail)
{
    CommandLineWriter w = {command_line, 0, capacity, false};
    put(&w, L'"');
    put_text(&w, program);
    put(&w, L'"');
    if (fixed_arguments[0] != 0) {
        put(&w, L' ');
        put_fixed_arguments(&w, fixed_arguments, app_dir);
    }
    put_text(&w, tail);
    command_line[w.overflowed ? 0 : w.length] = 0;
    return !w.overflowed;
}

static bool is_blank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

bool take_command_line_argument(const wchar_t **rest, wchar_t *argument, size_t capacity, bool *fits)
{
    const wchar_t *c = *rest;
    while (is_blank(*c))
        c++;
    CommandLineWriter w = {argument, 0, capacity, false};
    bool found = *c != 0, quoted = false;
    while (*c != 0 && (quoted || !is_blank(*c))) {
        size_t backslashes = 0;
        for (; *c == L'\\'; c++)
            backslashes++;
        if (*c != L'"') {
            put(&w, L'\\', backslashes);
            if (backslashes == 0)
                put(&w, *c++);
            continue;  // a character behind backslashes comes in the next pass
        }
        put(&w, L'\\', backslashes / 2);
        if (backslashes % 2 == 1) {
            put(&w, L'"');
        } else if (quoted && c[1] == L'"') {
            // A doubled quote inside quotes: a literal one, and the quotes end.
            put(&w, L'"');
            quoted = false;
            c++;
        } else {
            quoted = !quoted;
        }
        c++;
    }
    *rest = c;
    *fits = !w.overflowed;
    if (capacity > 0)
        argument[w.overflowed ? 0 : w.length] = 0;
    return found && *fits;
}
