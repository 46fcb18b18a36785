// Small helpers shared by the reliability tests and the damage runner.
#pragma once

#include "tests/support/process.h"
#include "tests/support/output_lines.h"

#include <tlhelp32.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

inline std::string read_file(const std::wstring &path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// When the process `id` was created (100 ns units), or 0 when it cannot be read.
inline ULONGLONG creation_time_of(DWORD id)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (process == NULL)
        return 0;
    FILETIME created, exited, kernel, user;
    ULONGLONG time = 0;
    if (GetProcessTimes(process, &created, &exited, &kernel, &user))
        time = ((ULONGLONG)created.dwHighDateTime << 32) | created.dwLowDateTime;
    CloseHandle(process);
    return time;
}

// The processes that `parent` started and that still run. Wine hands a freed identifier
// out again soon: a process that an earlier holder of the parent's identifier started (the
// desktop's keeper, say) names it as its parent too, so only those created after the
// parent count.
inline std::vector<DWORD> children_of(DWORD parent)
{
    std::vector<DWORD> children;
    ULONGLONG parent_created = creation_time_of(parent);
    if (parent_created == 0)
        return children;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return children;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (entry.th32ParentProcessID == parent && entry.th32ProcessID != parent &&
            creation_time_of(entry.th32ProcessID) >= parent_created)
            children.push_back(entry.th32ProcessID);
    CloseHandle(snapshot);
    return children;
}

// Runs `exe` with `arguments`, created suspended so that `before_resume` can prepare the
// file system once the process identifier, and so the launcher's target directory
// TEMP\onefile_<pid>_<ZORVAT_ONEFILE_START>, is known. Standard output and error go to
// files in `scratch`, which is also the current directory unless the options name one;
// environment changes as in ProcessOptions.
template <typename Prepare>
ProcessResult run_prepared(const std::wstring &exe, const std::vector<std::wstring> &arguments,
                           const ProcessOptions &options, const std::wstring &scratch, Prepare before_resume)
{
    std::wstring block = environment_block(options);

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    std::wstring out_path = scratch + L"\\stdout.txt", err_path = scratch + L"\\stderr.txt";
    HANDLE out = CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, 0, NULL);
    HANDLE err = CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, 0, NULL);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::vector<std::wstring> all = {exe};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::wstring line = quote_arguments(all);
    PROCESS_INFORMATION info = {};
    ProcessResult result;
    result.started = system_time_now();
    BOOL created = CreateProcessW(exe.c_str(), line.data(), NULL, NULL, TRUE,
                                  CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, block.data(),
                                  options.current_directory.empty() ? scratch.c_str() : options.current_directory.c_str(),
                                  &startup, &info);
    CloseHandle(out);
    CloseHandle(err);
    if (!created) {
        result.exit_code = 0xFFFFFFFF;
        return result;
    }
    result.process_id = info.dwProcessId;
    before_resume(info.dwProcessId);
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    if (WaitForSingleObject(info.hProcess, options.timeout_ms) != WAIT_OBJECT_0) {
        result.timed_out = true;
        TerminateProcess(info.hProcess, 0xDEAD);
        WaitForSingleObject(info.hProcess, 5000);
    }
    result.ended = system_time_now();
    GetExitCodeProcess(info.hProcess, &result.exit_code);
    CloseHandle(info.hProcess);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    DeleteFileW(out_path.c_str());
    DeleteFileW(err_path.c_str());
    return result;
}
