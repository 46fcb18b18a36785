// The launcher's environment variables, named in ASCII.
#pragma once

#include <wchar.h>

// A newly allocated copy of the value, owned by the caller (free), or NULL when the
// variable is absent, empty, or too long for the 32768-character read buffer. A name of
// more than 39 characters ends the process abnormally.
wchar_t *get_env_var(const char *name);
// A NULL value removes the variable.
void set_env_var(const char *name, const wchar_t *value);

constexpr char PARENT_VARIABLE[] = "ZORVAT_ONEFILE_PARENT";
constexpr char START_VARIABLE[] = "ZORVAT_ONEFILE_START";
constexpr char DIRECTORY_VARIABLE[] = "ZORVAT_ONEFILE_DIRECTORY";
constexpr char ORIGINAL_ARGV0_VARIABLE[] = "ZORVAT_ORIGINAL_ARGV0";
// Reuse mode: the directory the parent chose for its child, "reused" or "fresh".
constexpr char TREE_VARIABLE[] = "ZORVAT_ONEFILE_TREE";
