// Prints the files packed beside it and returns 7.
#include <windows.h>
#include <stdio.h>
#include <string>

// Prints files found relative to the module holding this code, so the current directory does not
// matter.
static void print_file(const std::wstring &directory, const wchar_t *name)
{
    FILE *f = _wfopen((directory + L"\\" + name).c_str(), L"rb");
    char text[256] = {};
    if (f) {
        // The last zero byte stays, so text is terminated; content past 255 bytes is dropped.
        fread(text, 1, sizeof text - 1, f);
        fclose(f);
    }
    printf("%ls: %s\n", name, f ? text : "(missing)");
}

extern "C" __declspec(dllexport) int run_code(int, wchar_t **)
{
    HMODULE self = NULL;
    // Looked up by address, since a NULL name would give the process's executable; no reference is
    // taken to release.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       (LPCWSTR)(void *)&run_code, &self);
    wchar_t path[4096];
    std::wstring directory(path, GetModuleFileNameW(self, path, 4096));
    // C:\x\app.dll becomes C:\x.
    directory.resize(directory.rfind(L'\\'));
    print_file(directory, L"notes.txt");
    print_file(directory, L"greeting\\hello.txt");
    fflush(stdout);
    return 7;
}
