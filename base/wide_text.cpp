/*
 * Copies and appends wide text within a stated capacity, with append_at as the one loop that
 * writes characters. Appending first measures the text already there, so the destination must be
 * terminated beforehand. join_path reports text that is too long, while the other writers end the
 * process.
 */
#include "base/wide_text.h"
#include "base/fatal_error.h"

static void append_at(wchar_t *destination, size_t length, const wchar_t *source, size_t capacity)
{
    for (; *source; source++) {
        // The character and a terminator behind it must both fit.
        if (length + 2 > capacity)
            abort_process();
        destination[length++] = *source;
    }
    // Decides only for an empty source, which still needs room for its terminator.
    if (length + 1 > capacity)
        abort_process();
    destination[length] = 0;
}

void copy_text(wchar_t *destination, const wchar_t *source, size_t capacity)
{
    if (destination == source) {
        // In place: only the bound needs checking.
        if (wcslen(source) + 1 > capacity)
            abort_process();
        return;
    }
    append_at(destination, 0, source, capacity);
}

bool join_path(wchar_t *destination, const wchar_t *directory, const wchar_t *name, size_t capacity)
{
    // Counts the backslash and the terminator: C:\a with b needs 7. Checking first keeps the
    // helpers below from aborting.
    if (wcslen(directory) + 1 + wcslen(name) + 1 > capacity)
        return false;
    copy_text(destination, directory, capacity);
    append_char(destination, L'\\', capacity);
    append_text(destination, name, capacity);
    return true;
}

void append_text(wchar_t *destination, const wchar_t *source, size_t capacity)
{
    append_at(destination, wcslen(destination), source, capacity);
}

void append_char(wchar_t *destination, wchar_t character, size_t capacity)
{
    const wchar_t text[2] = {character, 0};
    append_text(destination, text, capacity);
}

ptrdiff_t find_last_backslash(const wchar_t *text, size_t from)
{
    // The index is signed so that empty text starts at -1 and ends the loop at once.
    for (ptrdiff_t i = (ptrdiff_t)wcslen(text) - 1; i >= (ptrdiff_t)from; i--)
        if (text[i] == L'\\')
            return i;
    return -1;
}

static wchar_t ascii_lower(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? (wchar_t)(c - L'A' + L'a') : c;
}

bool ascii_equal_ignoring_case(const wchar_t *a, const wchar_t *b)
{
    for (; *a && *b; a++, b++)
        if (ascii_lower(*a) != ascii_lower(*b))
            return false;
    // Holds only when both texts ended together, so a mere prefix is unequal.
    return *a == *b;
}
