#include "base/environment.h"
#include "base/fatal_error.h"

#include <windows.h>
#include <stdlib.h>

constexpr size_t ENV_NAME_CAPACITY = 40;
constexpr DWORD ENV_VALUE_CAPACITY = 32768;

static void widen_name(wchar_t (&wide)[ENV_NAME_CAPACITY], const char *name)
{
    size_t i = 0;
    for (; name[i]; i++) {
        if (i + 1 >= ENV_NAME_CAPACITY)
            abort_process();
        wide[i] = (unsigned char)name[i];
    }
    wide[i] = 0;
}

wchar_t *get_env_var(const char *name)
{
    wchar_t wide_name[ENV_NAME_CAPACITY];
    widen_name(wide_name, name);

    wchar_t *value = (wchar_t *)malloc(ENV_VALUE_CAPACITY * sizeof(wchar_t));
    // Reporting "absent" here would turn a child into a second parent: end instead.
    if (value == NULL)
        abort_process();
    DWORD length = GetEnvironmentVariableW(wide_name, value, ENV_VALUE_CAPACITY);
    // 0 is both "absent" and "empty"; a length at or above the capacity did not fit.
    if (length == 0 || length >= ENV_VALUE_CAPACITY) {
        free(value);
        return NULL;
    }
    return value;
}

void set_env_var(const char *name, const wchar_t *value)
{
    wchar_t wide_name[ENV_NAME_CAPACITY];
    widen_name(wide_name, name);
    SetEnvironmentVariableW(wide_name, value);
}
