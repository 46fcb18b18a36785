// The floor of the launcher's fixed cost: what any launcher of this design must do at
// least. The parent starts its own executable again as a child and waits; the child
// loads the DLL named by its argument and calls run_code.
#include <windows.h>
#include <string>

typedef int (*run_code_fn)(int, wchar_t **);

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int)
{
    if (__argc >= 3 && wcscmp(__wargv[1], L"--child") == 0) {
        HMODULE module = LoadLibraryExW(__wargv[2], NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
        run_code_fn run_code = module ? (run_code_fn)(void *)GetProcAddress(module, "run_code") : NULL;
        return run_code ? run_code(__argc, __wargv) : 2;
    }
    if (__argc < 2)
        return 2;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(NULL, self, MAX_PATH);
    std::wstring line = std::wstring(L"\"") + self + L"\" --child \"" + __wargv[1] + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child;
    if (!CreateProcessW(self, line.data(), NULL, NULL, TRUE, NORMAL_PRIORITY_CLASS, NULL, NULL, &startup, &child))
        return 2;
    CloseHandle(child.hThread);
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(child.hProcess, &status);
    return (int)status;
}
