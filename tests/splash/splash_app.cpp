// The main module of the splash tests' applications. It does what its arguments ask, in
// order, so that a test can look at the splash at moments it chooses:
//   --create PATH    create PATH holding the lines "START=<ZORVAT_ONEFILE_START>" and
//                    "PARENT=<ZORVAT_ONEFILE_PARENT>" (tells the test that the application
//                    runs, which launcher started it and how to start one of its children)
//   --await PATH     wait until PATH exists (the test's go-ahead), at most a minute
//   --delete-splash  delete the splash feedback file, as a ready application does
//   --report         print what the application sees of the splash
//   --run EXE ARGS   start EXE with the argument text ARGS, wait, print its exit status
//   --exit N         return N as the exit status
// and prints "DONE" at the end.
#include "tests/support/fixture_module.h"

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

static void print(const std::string &line)
{
    fputs((line + "\n").c_str(), stdout);
    fflush(stdout);
}

static std::wstring variable(const wchar_t *name)
{
    wchar_t value[32768];
    DWORD n = GetEnvironmentVariableW(name, value, 32768);
    return n > 0 && n < 32768 ? std::wstring(value, n) : L"";
}

static std::string narrow(const std::wstring &text)
{
    return std::string(text.begin(), text.end());  // only digits and paths of ASCII here
}

// The name the launcher gives the file: its {PID} is what this process inherited.
static std::wstring feedback_path(void)
{
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    std::wstring dir(temp, n);
    while (!dir.empty() && dir.back() == L'\\')
        dir.pop_back();
    return dir + L"\\onefile_" + variable(L"ZORVAT_ONEFILE_PARENT") + L"_splash_feedback.tmp";
}

struct WindowCount {
    DWORD process_id;
    int count;
};

static BOOL CALLBACK count_splash_window(HWND window, LPARAM context)
{
    WindowCount *c = (WindowCount *)context;
    char name[16];
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == c->process_id && GetClassNameA(window, name, sizeof name) > 0 && strcmp(name, "Splash") == 0)
        c->count++;
    return TRUE;
}

static int splash_windows_of(DWORD process_id)
{
    WindowCount c = {process_id, 0};
    EnumWindows(count_splash_window, (LPARAM)&c);
    return c.count;
}

static void report(void)
{
    print(std::string("FEEDBACK_EXISTS ") + (GetFileAttributesW(feedback_path().c_str()) != INVALID_FILE_ATTRIBUTES ? "1" : "0"));
    print("SPLASH_WINDOWS_HERE " + std::to_string(splash_windows_of(GetCurrentProcessId())));
    DWORD parent = wcstoul(variable(L"ZORVAT_ONEFILE_PARENT").c_str(), NULL, 10);
    print("SPLASH_WINDOWS_PARENT " + std::to_string(splash_windows_of(parent)));
}

static void create_signal(const wchar_t *path)
{
    HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (f == INVALID_HANDLE_VALUE) {
        print("CREATE_FAILED");
        return;
    }
    std::string text = "START=" + narrow(variable(L"ZORVAT_ONEFILE_START")) + "\nPARENT=" +
                       narrow(variable(L"ZORVAT_ONEFILE_PARENT")) + "\n";
    DWORD written;
    WriteFile(f, text.data(), (DWORD)text.size(), &written, NULL);
    CloseHandle(f);
}

static void await_signal(const wchar_t *path)
{
    for (int i = 0; i < 30000; i++) {
        if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES)
            return;
        Sleep(2);
    }
    print("AWAIT_TIMEOUT");
}

static DWORD run(const wchar_t *exe, const wchar_t *arguments)
{
    std::wstring line = std::wstring(L"\"") + exe + L"\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    return run_and_wait(exe, line, startup);
}

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t **argv)
{
    int status = 0;
    for (int i = 1; i < argc; i++) {
        std::wstring a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == L"--create" && has_value)
            create_signal(argv[++i]);
        else if (a == L"--await" && has_value)
            await_signal(argv[++i]);
        else if (a == L"--delete-splash")
            print(std::string("SPLASH_DELETED ") + (DeleteFileW(feedback_path().c_str()) ? "1" : "0"));
        else if (a == L"--report")
            report();
        else if (a == L"--run" && i + 2 < argc) {
            DWORD nested = run(argv[i + 1], argv[i + 2]);
            i += 2;
            print("NESTED_STATUS " + std::to_string(nested));
        } else if (a == L"--exit" && has_value)
            status = (int)wcstoul(argv[++i], NULL, 0);
    }
    print("DONE");
    return status;
}
