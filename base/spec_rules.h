// The rules of a target directory spec that the packer checks and the launcher follows,
// defined once for both, over the packer's narrow text and the launcher's wide text.
#pragma once

template <typename Char>
static inline Char ascii_upper(Char c)
{
    return c >= 'a' && c <= 'z' ? (Char)(c - 'a' + 'A') : c;
}

// True when `text` begins with `variable` (in upper case), whatever the letter case.
template <typename Char>
static inline bool begins_with_variable(const Char *text, const char *variable)
{
    for (; *variable; text++, variable++)
        if (*text == 0 || ascii_upper(*text) != (Char)*variable)
            return false;
    return true;
}

// True when the spec names {PID} or {TIME}, in any letter case: every run then has a
// directory of its own, removed at its end. Otherwise every start reuses one directory.
template <typename Char>
static inline bool spec_is_per_run(const Char *spec)
{
    for (const Char *at = spec; *at; at++)
        if (begins_with_variable(at, "{PID}") || begins_with_variable(at, "{TIME}"))
            return true;
    return false;
}
