// The main module of this area's test applications. It does what its arguments ask, in
// order, and prints what the tests need to find it from outside:
//   --pid               print "PID n" with this (child) process's identifier
//   --dir               print "DIR path" with the directory the module was loaded from
//   --wait-gone PATH    wait until the file PATH no longer exists (the test's go-ahead)
//   --handles PATH      write to PATH which of the three standard handles this process has
//   --read-only NAME    mark NAME, a file or directory below the module's directory, read-only
//   --sleep MS          sleep
//   --exit N            return N (decimal or 0x hex)
#include "tests/support/fixture_module.h"

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>

static void print_line(const std::wstring &text)
{
    write_utf8(stdout, text + L"\n");
}

static void wait_until_gone(const wchar_t *path)
{
    while (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES)
        Sleep(10);
}

// "some" or "none" for each standard handle, written to a file because without handles
// there is no stream to report on.
static void report_handles(const wchar_t *path)
{
    std::string text;
    const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    const char *names[] = {"IN", "OUT", "ERR"};
    for (int i = 0; i < 3; i++) {
        HANDLE h = GetStdHandle(ids[i]);
        bool present = h != NULL && h != INVALID_HANDLE_VALUE;
        text += std::string(i ? " " : "") + names[i] + (present ? " some" : " none");
    }
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, text.data(), (DWORD)text.size(), &written, NULL);
    CloseHandle(file);
}

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t **argv)
{
    int status = 0;
    for (int i = 1; i < argc; i++) {
        std::wstring a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == L"--pid")
            print_line(L"PID " + std::to_wstring(GetCurrentProcessId()));
        else if (a == L"--dir")
            print_line(L"DIR " + own_module_directory());
        else if (a == L"--wait-gone" && has_value)
            wait_until_gone(argv[++i]);
        else if (a == L"--handles" && has_value)
            report_handles(argv[++i]);
        else if (a == L"--read-only" && has_value)
            SetFileAttributesW((own_module_directory() + L"\\" + argv[++i]).c_str(), FILE_ATTRIBUTE_READONLY);
        else if (a == L"--sleep" && has_value)
            Sleep(wcstoul(argv[++i], NULL, 0));
        else if (a == L"--exit" && has_value)
            status = (int)wcstoul(argv[++i], NULL, 0);
    }
    return status;
}
