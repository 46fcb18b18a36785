// Path specs: wide text in which {NAME} stands for a value known only at run time.
#pragma once

#include <stddef.h>

// Expands `spec` into `destination` (capacity wide characters, terminator included).
// False when a literal character does not fit, a name is unknown, empty or longer than
// 1023 characters, the temporary folder or another folder cannot be had or does not fit,
// or an inner expansion fails; the destination then holds the part expanded so far. Any
// other value that does not fit ends the process abnormally, and so does an inherited
// process identifier or start time that is not the decimal text the launcher writes.
bool expand_spec(wchar_t *destination, const wchar_t *spec, size_t capacity);

// Appends the path of a shell folder (CSIDL_...) behind the text in `destination`.
bool append_folder_path(wchar_t *destination, int folder, size_t capacity);
