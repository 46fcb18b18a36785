// The example application's main module. The launcher loads it from the extracted
// directory and calls run_code with the process's arguments.
//
//   hello [--exit N] [anything...]
//
// It prints its arguments, the launcher's variables and a file that travelled with it,
// dismisses the splash screen, and returns N (default 0) as the exit status.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static void print_utf8(const wchar_t *text)
{
    char buffer[8192];
    int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, NULL, NULL);
    if (length > 0)
        fwrite(buffer, 1, (size_t)length - 1, stdout);
}

static void print_variable(const wchar_t *name)
{
    wchar_t value[4096];
    DWORD length = GetEnvironmentVariableW(name, value, 4096);
    print_utf8(name);
    print_utf8(L" = ");
    print_utf8(length > 0 && length < 4096 ? value : L"(not set)");
    print_utf8(L"\n");
}

// The launcher shows its splash until this file is gone; an application deletes it when
// its own window is up. The name carries the launcher's process identifier.
static void dismiss_splash(void)
{
    wchar_t temp[MAX_PATH + 1], parent[32], path[MAX_PATH + 64];
    if (!GetTempPathW(MAX_PATH + 1, temp) || !GetEnvironmentVariableW(L"ZORVAT_ONEFILE_PARENT", parent, 32))
        return;
    size_t n = wcslen(temp);
    if (n > 0 && temp[n - 1] == L'\\')
        temp[n - 1] = 0;
    _snwprintf(path, sizeof path / sizeof *path, L"%ls\\onefile_%ls_splash_feedback.tmp", temp, parent);
    path[sizeof path / sizeof *path - 1] = 0;
    DeleteFileW(path);
}

static void print_greeting(void)
{
    wchar_t path[MAX_PATH];
    HMODULE self = NULL;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       (LPCWSTR)(void *)&print_greeting, &self);
    DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
    while (n > 0 && path[n - 1] != L'\\')
        n--;
    path[n] = 0;
    wcsncat(path, L"data\\greeting.txt", MAX_PATH - n - 1);
    FILE *f = _wfopen(path, L"rb");
    if (!f) {
        print_utf8(L"greeting file missing\n");
        return;
    }
    char line[256];
    while (fgets(line, sizeof line, f))
        fputs(line, stdout);
    fclose(f);
}

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t **argv)
{
    dismiss_splash();
    print_greeting();
    int status = 0;
    for (int i = 0; i < argc; i++) {
        wchar_t label[32];
        _snwprintf(label, 32, L"argv[%d] = ", i);
        label[31] = 0;
        print_utf8(label);
        print_utf8(argv[i]);
        print_utf8(L"\n");
        if (wcscmp(argv[i], L"--exit") == 0 && i + 1 < argc)
            status = (int)wcstoul(argv[i + 1], NULL, 0);
    }
    print_variable(L"ZORVAT_ONEFILE_PARENT");
    print_variable(L"ZORVAT_ONEFILE_START");
    print_variable(L"ZORVAT_ONEFILE_DIRECTORY");
    print_variable(L"ZORVAT_ORIGINAL_ARGV0");
    fflush(stdout);
    return status;
}
