// The floor of a packed program's start: what any launcher that starts the program as its
// child must do at least. Starts the program named by its argument as its child, on its
// own standard handles, waits, and passes its exit status on.
#include <windows.h>
#include <string>

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2)
        return 2;
    std::wstring line = std::wstring(L"\"") + argv[1] + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child;
    if (!CreateProcessW(argv[1], line.data(), NULL, NULL, TRUE, 0, NULL, NULL, &startup, &child))
        return 2;
    CloseHandle(child.hThread);
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(child.hProcess, &status);
    return (int)status;
}
