// The application of the safety scenarios, as a main module (run_code) and as a program
// (actor_program.cpp). It runs the script file named by its one argument "--script PATH",
// one action a line, fields separated by '|':
//   report|PATH            append what happens to PATH (the first line of every script)
//   handle-events          keep running on Ctrl+C and Ctrl+Break, reporting "EVENT n"
//   write|NAME|TEXT        write TEXT to NAME below the module's folder (folders made):
//                          "WROTE NAME"
//   delete|NAME            delete NAME below the module's folder ("DELETED 0|1 NAME")
//   read-only|NAME         make NAME below the module's folder read-only
//   start|FLAGS|EXE|SCRIPT|NAME  start EXE ("@helper": the program beside the module) on
//                          SCRIPT; FLAGS: w wait and report "STATUS NAME hex", i inherit
//                          handles, b break away from the job, d detached
//   sleep|MS               sleep
//   check                  report "MISSING path" for each file this process relies on
//                          that is gone, "CHANGED path" for one it wrote that differs
//   exit|N                 the status to end with (decimal or 0x hex)
// The report begins "START pid module-folder" and ends "END hex" when the script is done.
// The files it relies on: what the module's folder held when it started, but for the
// launcher's marks and the files named victim* (which scripts delete), and what it wrote.
#include <windows.h>
#include "tests/support/fixture_module.h"
#include "tests/support/folder_entries.h"
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

static std::wstring report_path;

static void report(const std::wstring &line)
{
    if (report_path.empty())
        return;
    HANDLE f = CreateFileW(report_path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           NULL, OPEN_ALWAYS, 0, NULL);
    if (f == INVALID_HANDLE_VALUE)
        return;
    std::wstring text = line + L"\n";
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), NULL, 0, NULL, NULL);
    std::string bytes(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), bytes.data(), n, NULL, NULL);
    DWORD written = 0;
    WriteFile(f, bytes.data(), (DWORD)bytes.size(), &written, NULL);
    CloseHandle(f);
}

static std::wstring hex(DWORD value)
{
    wchar_t text[16];
    _snwprintf(text, 16, L"%08lx", value);
    text[15] = 0;
    return text;
}

static std::string read_file(const std::wstring &path, bool *ok)
{
    *ok = false;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, 0, NULL);
    if (f == INVALID_HANDLE_VALUE)
        return "";
    std::string text;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(f, buffer, sizeof buffer, &n, NULL) && n > 0)
        text.append(buffer, n);
    CloseHandle(f);
    *ok = true;
    return text;
}

static std::string utf8(const std::wstring &text)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), NULL, 0, NULL, NULL);
    std::string bytes(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), bytes.data(), n, NULL, NULL);
    return bytes;
}

static bool is_relied_on(const std::wstring &relative)
{
    return relative != L".onefile-run" && relative != L".onefile-tree" && relative.rfind(L"victim", 0) != 0 &&
           relative.rfind(L"written\\", 0) != 0;
}

// Relative name -> expected content ("" with `check_content` false: only that it exists).
struct Relied {
    std::string content;
    bool check_content;
};
static std::map<std::wstring, Relied> relied_on;

static void note_tree(const std::wstring &root, const std::wstring &relative)
{
    std::wstring dir = relative.empty() ? root : root + L"\\" + relative;
    for_each_entry(dir, [&](const WIN32_FIND_DATAW &found) {
        std::wstring name = found.cFileName;
        std::wstring rel = relative.empty() ? name : relative + L"\\" + name;
        if (!is_relied_on(rel))
            return;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            note_tree(root, rel);
        else
            relied_on[rel] = {"", false};
    });
}

static void check_relied_on(const std::wstring &root)
{
    for (const auto &[relative, expected] : relied_on) {
        bool ok = false;
        std::string content = read_file(root + L"\\" + relative, &ok);
        if (!ok && GetFileAttributesW((root + L"\\" + relative).c_str()) == INVALID_FILE_ATTRIBUTES)
            report(L"MISSING " + relative);
        else if (expected.check_content && content != expected.content)
            report(L"CHANGED " + relative);
    }
    report(L"CHECKED");
}

static void make_folders_for(const std::wstring &path)
{
    for (size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1))
        CreateDirectoryW(path.substr(0, at).c_str(), NULL);
}

static void write_file(const std::wstring &root, const std::wstring &relative, const std::wstring &text)
{
    std::wstring path = root + L"\\" + relative;
    make_folders_for(path);
    std::string bytes = utf8(text);
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD written = 0;
    bool ok = f != INVALID_HANDLE_VALUE && WriteFile(f, bytes.data(), (DWORD)bytes.size(), &written, NULL);
    if (f != INVALID_HANDLE_VALUE)
        CloseHandle(f);
    if (!ok) {
        report(L"WRITE_FAILED " + relative + L" " + std::to_wstring(GetLastError()));
        return;
    }
    relied_on[relative] = {bytes, true};
    report(L"WROTE " + relative);
}

static BOOL WINAPI keep_running(DWORD event)
{
    report(L"EVENT " + std::to_wstring(event));
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

static std::wstring own_program(const std::wstring &root)
{
    std::wstring helper = root + L"\\helper.exe";
    return GetFileAttributesW(helper.c_str()) != INVALID_FILE_ATTRIBUTES ? helper : root + L"\\actor.exe";
}

static void start(const std::wstring &flags, const std::wstring &program, const std::wstring &script,
                  const std::wstring &name)
{
    std::wstring line = L"\"" + program + L"\" --script \"" + script + L"\"";
    bool inherit = flags.find(L'i') != std::wstring::npos;
    DWORD creation = 0;
    if (flags.find(L'b') != std::wstring::npos)
        creation |= CREATE_BREAKAWAY_FROM_JOB;
    if (flags.find(L'd') != std::wstring::npos)
        creation |= DETACHED_PROCESS;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    if (inherit) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION info;
    if (!CreateProcessW(program.c_str(), line.data(), NULL, NULL, inherit, creation, NULL, NULL, &startup, &info)) {
        report(L"START_FAILED " + name + L" " + std::to_wstring(GetLastError()));
        return;
    }
    CloseHandle(info.hThread);
    report(L"STARTED " + name + L" " + std::to_wstring(info.dwProcessId));
    if (flags.find(L'w') != std::wstring::npos) {
        WaitForSingleObject(info.hProcess, INFINITE);
        DWORD status = 0;
        GetExitCodeProcess(info.hProcess, &status);
        report(L"STATUS " + name + L" " + hex(status));
    }
    CloseHandle(info.hProcess);
}

static std::vector<std::wstring> fields_of(const std::wstring &line)
{
    std::vector<std::wstring> fields;
    size_t at = 0;
    for (size_t bar; (bar = line.find(L'|', at)) != std::wstring::npos; at = bar + 1)
        fields.push_back(line.substr(at, bar - at));
    fields.push_back(line.substr(at));
    return fields;
}

static std::vector<std::wstring> script_lines(const std::wstring &path)
{
    bool ok = false;
    std::string bytes = read_file(path, &ok);
    int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), (int)bytes.size(), NULL, 0);
    std::wstring text(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), (int)bytes.size(), text.data(), n);
    std::vector<std::wstring> lines;
    size_t at = 0;
    for (size_t end; (end = text.find(L'\n', at)) != std::wstring::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    if (at < text.size())
        lines.push_back(text.substr(at));
    return lines;
}

static std::wstring script_argument(int argc, wchar_t **argv)
{
    for (int i = 1; i + 1 < argc; i++)
        if (wcscmp(argv[i], L"--script") == 0)
            return argv[i + 1];
    return L"";
}

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t **argv)
{
    std::wstring root = own_module_directory();
    DWORD status = 0;
    bool started = false;
    for (const std::wstring &line : script_lines(script_argument(argc, argv))) {
        std::vector<std::wstring> f = fields_of(line);
        const std::wstring &action = f[0];
        if (action == L"report" && f.size() == 2) {
            report_path = f[1];
            note_tree(root, L"");
            report(L"START " + std::to_wstring(GetCurrentProcessId()) + L" " + root);
            started = true;
        } else if (action == L"handle-events") {
            SetConsoleCtrlHandler(keep_running, TRUE);
        } else if (action == L"write" && f.size() == 3) {
            write_file(root, f[1], f[2]);
        } else if (action == L"delete" && f.size() == 2) {
            BOOL deleted = DeleteFileW((root + L"\\" + f[1]).c_str());
            report(std::wstring(L"DELETED ") + (deleted ? L"1 " : L"0 ") + f[1]);
        } else if (action == L"read-only" && f.size() == 2) {
            SetFileAttributesW((root + L"\\" + f[1]).c_str(), FILE_ATTRIBUTE_READONLY);
        } else if (action == L"start" && f.size() == 5) {
            start(f[1], f[2] == L"@helper" ? own_program(root) : f[2], f[3], f[4]);
        } else if (action == L"sleep" && f.size() == 2) {
            Sleep(wcstoul(f[1].c_str(), NULL, 0));
        } else if (action == L"check") {
            check_relied_on(root);
        } else if (action == L"exit" && f.size() == 2) {
            status = wcstoul(f[1].c_str(), NULL, 0);
        }
    }
    if (started)
        report(L"END " + hex(status));
    return (int)status;
}
