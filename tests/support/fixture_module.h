// What the modules of the test applications (their DLLs and programs) share: the folder
// they were loaded from, and their output, UTF-8 on the standard streams. Header-only:
// fixture modules link neither the test framework nor the launcher.
#pragma once

#include <windows.h>
#include <stdio.h>

#include <string>

// The folder of the module this code is linked into, without a trailing backslash.
inline std::wstring own_module_directory(void)
{
    HMODULE self = NULL;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       (LPCWSTR)(void *)&own_module_directory, &self);
    wchar_t path[4096];
    DWORD n = GetModuleFileNameW(self, path, 4096);
    std::wstring p(path, n);
    return p.substr(0, p.rfind(L'\\'));
}

// Writes `text` as UTF-8 and flushes, so that the order of lines holds across processes.
inline void write_utf8(FILE *stream, const std::wstring &text)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), NULL, 0, NULL, NULL);
    std::string bytes(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), bytes.data(), n, NULL, NULL);
    fwrite(bytes.data(), 1, bytes.size(), stream);
    fflush(stream);
}

// Start-up information that hands this process's standard handles on, as a shell does:
// they reach the new process whether or not this one has a console.
inline STARTUPINFOW startup_on_own_handles(void)
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    return startup;
}

// Starts `program` with the command line `line`, inheriting handles as `startup` says,
// waits for it and returns its exit status; when it cannot start, the error with
// 0xE0000000 set, a status no test application returns.
inline DWORD run_and_wait(const wchar_t *program, std::wstring line, STARTUPINFOW &startup)
{
    PROCESS_INFORMATION info;
    if (!CreateProcessW(program, line.data(), NULL, NULL, TRUE, 0, NULL, NULL, &startup, &info))
        return GetLastError() | 0xE0000000u;
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(info.hProcess, &status);
    CloseHandle(info.hProcess);
    return status;
}
