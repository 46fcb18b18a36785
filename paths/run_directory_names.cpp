#include "paths/run_directory_names.h"
#include "paths/expand_spec.h"
#include "state/launcher_state.h"
#include "base/wide_text.h"

#include <wchar.h>

// In a name pattern, the places of the two run-time numbers and of a version: characters
// that no file name can hold.
constexpr wchar_t PID_PLACE = 1;
constexpr wchar_t TIME_PLACE = 2;
constexpr wchar_t VERSION_PLACE = 3;
constexpr size_t PID_DIGITS_MAX = 10;
constexpr size_t TIME_DIGITS_MAX = 19;
constexpr size_t VERSION_CHARACTERS_MAX = 64;
constexpr size_t VARIABLE_CAPACITY = 64;

// Appends the name spec `text` to `pattern` as a name pattern: the build-time texts filled
// in, {PID} and {TIME} as their places, and {VERSION} too when `version_place`. False when
// it names none of those.
static bool append_name_pattern(wchar_t *pattern, const wchar_t *text, bool version_place)
{
    bool has_place = false;
    for (const wchar_t *at = text; *at;) {
        const wchar_t *close = *at == L'{' ? wcschr(at, L'}') : NULL;
        if (close == NULL) {
            append_char(pattern, *at++, PATH_CAPACITY);
            continue;
        }
        wchar_t variable[VARIABLE_CAPACITY];
        size_t length = (size_t)(close - at) + 1;
        if (length >= VARIABLE_CAPACITY)
            return false;
        wmemcpy(variable, at, length);
        variable[length] = 0;
        at = close + 1;
        if (_wcsicmp(variable, L"{PID}") == 0 || _wcsicmp(variable, L"{TIME}") == 0) {
            has_place = true;
            append_char(pattern, _wcsicmp(variable, L"{PID}") == 0 ? PID_PLACE : TIME_PLACE, PATH_CAPACITY);
        } else if (version_place && _wcsicmp(variable, L"{VERSION}") == 0) {
            has_place = true;
            append_char(pattern, VERSION_PLACE, PATH_CAPACITY);
        } else {
            wchar_t value[PATH_CAPACITY];
            if (!expand_spec(value, variable, PATH_CAPACITY))
                return false;
            append_text(pattern, value, PATH_CAPACITY);
        }
    }
    return has_place;
}

// The last folder of the spec as a name pattern.
static bool build_leaf_pattern(wchar_t *pattern, bool version_place)
{
    const wchar_t *spec = TARGET_DIRECTORY_SPEC;
    const wchar_t *leaf = wcsrchr(spec, L'\\');
    pattern[0] = 0;
    return append_name_pattern(pattern, leaf != NULL ? leaf + 1 : spec, version_place);
}

// The name of the target directory (the reused one, in reuse mode).
static const wchar_t *target_directory_name(void)
{
    const wchar_t *target = launcher_state.target_directory;
    return target + find_last_backslash(target, 1) + 1;
}

// The reused directory's name with the fresh directories' suffix.
static void build_fresh_pattern(wchar_t *pattern)
{
    copy_text(pattern, target_directory_name(), PATH_CAPACITY);
    append_name_pattern(pattern, FRESH_SUFFIX_SPEC, false);
}

bool prepare_leftover_names(wchar_t *wildcard)
{
    LauncherState *s = &launcher_state;
    if (s->reuse_mode)
        build_fresh_pattern(s->leftover_pattern);
    else if (!build_leaf_pattern(s->leftover_pattern, false))
        return false;
    wildcard[0] = 0;
    // For a reused directory C:\cache\app this gives app.onefile-*-*, which also lists names
    // without numbers; is_leftover_name refuses those.
    for (const wchar_t *at = s->leftover_pattern; *at; at++)
        append_char(wildcard, *at == PID_PLACE || *at == TIME_PLACE ? L'*' : *at, PATH_CAPACITY);
    // Old trees moved aside carry a suffix behind the fresh directory's name.
    if (s->reuse_mode)
        append_char(wildcard, L'*', PATH_CAPACITY);
    return true;
}

static bool is_place(wchar_t c)
{
    return c == PID_PLACE || c == TIME_PLACE || c == VERSION_PLACE;
}

static bool fits_place(wchar_t place, wchar_t c)
{
    return (c >= L'0' && c <= L'9') || (place == VERSION_PLACE && c == L'.');
}

static bool matches_from(const wchar_t *pattern, const wchar_t *name)
{
    // Literal characters must agree, letter case included. The terminator is no place, so it is
    // compared too: a name that ends early or runs on is refused.
    for (; !is_place(*pattern); pattern++, name++) {
        if (*pattern != *name)
            return false;
        if (*pattern == 0)
            return true;
    }
    size_t length_max = *pattern == PID_PLACE    ? PID_DIGITS_MAX
                        : *pattern == TIME_PLACE ? TIME_DIGITS_MAX
                                                 : VERSION_CHARACTERS_MAX;
    if (*pattern == TIME_PLACE && *name == L'-')
        name++;
    // Takes at least one character and tries longer stretches until the rest fits, since a version
    // may run into literal text: with VERSION_PLACE followed by .1, the name 2.1.1 matches only
    // once the place has taken 2.1. The terminator fits no place, so nothing behind it is read.
    for (size_t n = 1; n <= length_max && fits_place(*pattern, name[n - 1]); n++)
        if (matches_from(pattern + 1, name + n))
            return true;
    return false;
}

// A fresh directory's name by `pattern`, or that name with the suffix of an old tree
// moved aside behind it.
static bool matches_fresh_or_aside(const wchar_t *pattern, const wchar_t *name)
{
    if (matches_from(pattern, name))
        return true;
    size_t length = wcslen(name), suffix = wcslen(ASIDE_SUFFIX);
    if (length <= suffix || wcscmp(name + length - suffix, ASIDE_SUFFIX) != 0)
        return false;
    wchar_t fresh[PATH_CAPACITY];
    copy_text(fresh, name, PATH_CAPACITY);
    fresh[length - suffix] = 0;
    return matches_from(pattern, fresh);
}

bool is_leftover_name(const wchar_t *name)
{
    LauncherState *s = &launcher_state;
    return s->reuse_mode ? matches_fresh_or_aside(s->leftover_pattern, name) : matches_from(s->leftover_pattern, name);
}

bool prepare_other_version_names(wchar_t *wildcard)
{
    LauncherState *s = &launcher_state;
    if (!s->reuse_mode || !build_leaf_pattern(s->other_version_pattern, true))
        return false;
    copy_text(s->other_leftover_pattern, s->other_version_pattern, PATH_CAPACITY);
    append_name_pattern(s->other_leftover_pattern, FRESH_SUFFIX_SPEC, false);
    wildcard[0] = 0;
    for (const wchar_t *at = s->other_version_pattern; *at; at++)
        append_char(wildcard, *at == VERSION_PLACE ? L'*' : *at, PATH_CAPACITY);
    // The fresh directories and old trees of those versions carry a suffix behind the name.
    if (wildcard[wcslen(wildcard) - 1] != L'*')
        append_char(wildcard, L'*', PATH_CAPACITY);
    return true;
}

bool is_other_version_name(const wchar_t *name)
{
    return wcscmp(name, target_directory_name()) != 0 && matches_from(launcher_state.other_version_pattern, name);
}

bool is_other_version_leftover_name(const wchar_t *name)
{
    return !is_leftover_name(name) && matches_fresh_or_aside(launcher_state.other_leftover_pattern, name);
}
