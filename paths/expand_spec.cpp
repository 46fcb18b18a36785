#include "paths/expand_spec.h"
#include "state/launcher_state.h"
#include "base/environment.h"
#include "base/fatal_error.h"
#include "base/wide_text.h"

#include <windows.h>
#include <shlobj.h>
#include <stdio.h>
#include <stdlib.h>

constexpr size_t NAME_COLLECTOR_CAPACITY = 1024;
// Decimal text of a signed 64-bit number: a sign and 19 digits at most.
constexpr size_t MAX_TIME_DIGITS = 19;
constexpr size_t NUMBER_TEXT_CAPACITY = 128;

// The output of one expansion: the caller's buffer and the current end of the text in it.
struct SpecOutput {
    wchar_t *destination;
    size_t capacity;
    size_t length;
};

static wchar_t *output_end(SpecOutput *out) { return out->destination + out->length; }
static size_t output_room(SpecOutput *out) { return out->capacity - out->length; }

static void append_value(SpecOutput *out, const wchar_t *value)
{
    append_text(output_end(out), value, output_room(out));
    out->length += wcslen(output_end(out));
}

static void remove_trailing_backslashes(SpecOutput *out)
{
    while (out->length > 0 && out->destination[out->length - 1] == L'\\')
        out->destination[--out->length] = 0;
}

static bool append_temp_folder(SpecOutput *out)
{
    DWORD room = (DWORD)output_room(out);
    DWORD length = GetTempPathW(room, output_end(out));
    // Without its temporary folder the path would fall back on the root of the current
    // drive, which is no place to extract into and later delete: fail like HOME does.
    if (length == 0 || length >= room) {
        *output_end(out) = 0;
        return false;
    }
    out->length += wcslen(output_end(out));
    return true;
}

static const wchar_t *runtime_program_name(void)
{
    if (__argc < 1 || __wargv == NULL || __wargv[0] == NULL)
        abort_process();
    return __wargv[0];
}

static bool has_exe_suffix(const wchar_t *text)
{
    size_t length = wcslen(text);
    return length >= 4 && ascii_equal_ignoring_case(text + length - 4, L".exe");
}

// PROGRAM_BASE and PROGRAM_DIR: {PROGRAM} expanded at the end of the output, then cut.
static bool append_program_part(SpecOutput *out, bool directory)
{
    wchar_t *appended = output_end(out);
    if (!expand_spec(appended, L"{PROGRAM}", output_room(out)))
        return false;
    if (directory) {
        ptrdiff_t backslash = find_last_backslash(appended, 0);
        if (backslash >= 0)
            appended[backslash] = 0;
    } else if (has_exe_suffix(appended)) {
        appended[wcslen(appended) - 4] = 0;
    }
    out->length += wcslen(appended);
    return true;
}

static bool all_decimal_digits(const wchar_t *text)
{
    for (; *text; text++)
        if (*text < L'0' || *text > L'9')
            return false;
    return true;
}

static void append_process_id(SpecOutput *out)
{
    wchar_t *inherited = get_env_var(PARENT_VARIABLE);
    if (inherited != NULL) {
        if (!all_decimal_digits(inherited))
            abort_process();
        append_value(out, inherited);
        free(inherited);
        return;
    }
    char narrow[NUMBER_TEXT_CAPACITY];
    snprintf(narrow, sizeof narrow, "%ld", (long)GetCurrentProcessId());
    wchar_t wide[NUMBER_TEXT_CAPACITY];
    size_t i = 0;
    for (; narrow[i]; i++) {
        if ((unsigned char)narrow[i] > 0x7F)
            abort_process();
        wide[i] = (wchar_t)narrow[i];
    }
    wide[i] = 0;
    append_value(out, wide);
}

// The inherited start time becomes part of the target directory, which is later deleted
// recursively: only the decimal text that the launcher itself writes is accepted.
static bool is_start_time_text(const wchar_t *text)
{
    if (*text == L'-')
        text++;
    size_t digits = wcslen(text);
    return digits >= 1 && digits <= MAX_TIME_DIGITS && all_decimal_digits(text);
}

static void append_start_time(SpecOutput *out)
{
    wchar_t *inherited = get_env_var(START_VARIABLE);
    if (inherited != NULL) {
        if (!is_start_time_text(inherited))
            abort_process();
        append_value(out, inherited);
        free(inherited);
        return;
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    int64_t ticks = (int64_t)(((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime);
    wchar_t text[NUMBER_TEXT_CAPACITY];
    _i64tow(ticks, text, 10);
    // Published first, so every later expansion, here or in a child, gives the same text.
    set_env_var(START_VARIABLE, text);
    append_value(out, text);
}

static bool append_folder(SpecOutput *out, int folder)
{
    if (!append_folder_path(output_end(out), folder, output_room(out)))
        return false;
    out->length += wcslen(output_end(out));
    return true;
}

static bool append_variable(SpecOutput *out, const wchar_t *name)
{
    if (ascii_equal_ignoring_case(name, L"TEMP")) {
        if (!append_temp_folder(out))
            return false;
        remove_trailing_backslashes(out);
    } else if (ascii_equal_ignoring_case(name, L"PROGRAM")) {
        append_value(out, runtime_program_name());
    } else if (ascii_equal_ignoring_case(name, L"PROGRAM_BASE")) {
        return append_program_part(out, false);
    } else if (ascii_equal_ignoring_case(name, L"PROGRAM_DIR")) {
        return append_program_part(out, true);
    } else if (ascii_equal_ignoring_case(name, L"PID")) {
        append_process_id(out);
    } else if (ascii_equal_ignoring_case(name, L"HOME")) {
        if (!append_folder(out, CSIDL_PROFILE))
            return false;
        remove_trailing_backslashes(out);
    } else if (ascii_equal_ignoring_case(name, L"CACHE_DIR")) {
        if (!append_folder(out, CSIDL_LOCAL_APPDATA))
            return false;
        remove_trailing_backslashes(out);
    } else if (ascii_equal_ignoring_case(name, L"COMPANY")) {
        append_value(out, onefile_build_company);
    } else if (ascii_equal_ignoring_case(name, L"PRODUCT")) {
        append_value(out, onefile_build_product);
    } else if (ascii_equal_ignoring_case(name, L"VERSION")) {
        append_value(out, onefile_build_version);
    } else if (ascii_equal_ignoring_case(name, L"TIME")) {
        append_start_time(out);
    } else {
        return false;
    }
    return true;
}

bool expand_spec(wchar_t *destination, const wchar_t *spec, size_t capacity)
{
    if (capacity == 0)
        abort_process();
    SpecOutput out = {destination, capacity, 0};
    destination[0] = 0;

    wchar_t name[NAME_COLLECTOR_CAPACITY];
    size_t name_length = 0;
    bool collecting = false;
    // A name longer than the collector matches no variable; it fails at its "}".
    bool name_overflowed = false;

    for (const wchar_t *c = spec; *c; c++) {
        if (*c == L'{') {
            collecting = true;
            name_length = 0;
            name_overflowed = false;
        } else if (*c == L'}' && collecting) {
            collecting = false;
            name[name_length] = 0;
            if (name_overflowed || !append_variable(&out, name))
                return false;
        } else if (collecting) {
            if (name_length + 1 < NAME_COLLECTOR_CAPACITY)
                name[name_length++] = *c;
            else
                name_overflowed = true;
        } else {
            // A literal, including a "}" with no name open.
            if (output_room(&out) < 2)
                return false;
            destination[out.length++] = *c;
            destination[out.length] = 0;
        }
    }
    return true;
}

bool append_folder_path(wchar_t *destination, int folder, size_t capacity)
{
    wchar_t folder_path[MAX_PATH];
    if (SHGetFolderPathW(NULL, folder, NULL, SHGFP_TYPE_CURRENT, folder_path) != S_OK)
        return false;
    append_text(destination, folder_path, capacity);
    return true;
}
