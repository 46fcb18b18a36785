// The main module of a packed third-party program: runs PROGRAM_NAME from the target
// directory with the launcher's own arguments, on the same standard handles, and returns
// its exit status.
#include <windows.h>

#include <string>

#ifndef PROGRAM_NAME
#error PROGRAM_NAME names the program to run, beside this module
#endif

// Asks for the module that contains this function's own address, since a NULL module would name
// the process's executable instead. The reference count stays unchanged, so there is nothing to
// release.
static std::wstring module_directory(void)
{
    HMODULE self = NULL;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       (LPCWSTR)(void *)&module_directory, &self);
    wchar_t path[4096];
    DWORD n = GetModuleFileNameW(self, path, 4096);
    std::wstring p(path, n);
    return p.substr(0, p.rfind(L'\\'));
}

// Quotes one argument so that the C runtime's parsing gives it back unchanged. An empty argument
// needs the quotes too, or it would vanish from the line.
static void append_quoted(std::wstring &line, const std::wstring &argument)
{
    if (!line.empty())
        line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            backslashes++;
            continue;
        }
        // Backslashes are special only before a quote: there each is doubled and one more escapes
        // the quote, so one backslash and a quote become three and a quote. Before other
        // characters they stay as counted.
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    // Trailing backslashes are doubled, or the last would escape the closing quote.
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t **argv)
{
    std::wstring program = module_directory() + L"\\" + PROGRAM_NAME;
    std::wstring line;
    append_quoted(line, program);
    for (int i = 1; i < argc; i++)
        append_quoted(line, argv[i]);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info;
    // Handle inheritance is on so that the standard handles set above work in the new process. A
    // failed start returns the error code under 0xE0000000: error 2 gives 0xE0000002.
    if (!CreateProcessW(program.c_str(), line.data(), NULL, NULL, TRUE, 0, NULL, NULL, &startup, &info))
        return (int)(0xE0000000u | GetLastError());
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(info.hProcess, &status);
    CloseHandle(info.hProcess);
    return (int)status;
}
