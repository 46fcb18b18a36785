// Bounded copies into fixed-capacity wide text buffers. A capacity counts wide characters
// including the terminator; text that does not fit ends the process abnormally.
#pragma once

#include <stddef.h>
#include <wchar.h>

void copy_text(wchar_t *destination, const wchar_t *source, size_t capacity);
void append_text(wchar_t *destination, const wchar_t *source, size_t capacity);
void append_char(wchar_t *destination, wchar_t character, size_t capacity);

// destination = directory + "\\" + name; false, with the destination untouched, when the
// whole does not fit `capacity`.
bool join_path(wchar_t *destination, const wchar_t *directory, const wchar_t *name, size_t capacity);
// Index of the last backslash at or after `from`, or -1.
ptrdiff_t find_last_backslash(const wchar_t *text, size_t from);

bool ascii_equal_ignoring_case(const wchar_t *a, const wchar_t *b);
