#include "tests/support/process.h"
#include "tests/support/folder_entries.h"
#include "base/capacities.h"
#include "base/long_path.h"
#include "base/relative_open.h"
#include "run_directory/tree_removal.h"

#include <gtest/gtest.h>

#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

std::wstring widen(const std::string &utf8)
{
    // The conversion call fails for a length of zero, so empty text is answered here.
    if (utf8.empty())
        return L"";
    // The first call only measures, the second fills. With an explicit length no terminator is
    // counted, so n is exactly the length of the result.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), (int)utf8.size(), NULL, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), (int)utf8.size(), out.data(), n);
    return out;
}

std::string narrow(const std::wstring &wide)
{
    if (wide.empty())
        return "";
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), (int)wide.size(), NULL, 0, NULL, NULL);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), (int)wide.size(), out.data(), n, NULL, NULL);
    return out;
}

// Takes the current environment of the test program, so the private TEMP and TMP set by
// PrivateTemp reach the child, and lays the overrides of the options on top. An override without a
// value removes the variable.
std::wstring environment_block(const ProcessOptions &options)
{
    std::map<std::wstring, std::wstring> variables;
    wchar_t *strings = GetEnvironmentStringsW();
    for (const wchar_t *p = strings; *p; p += wcslen(p) + 1) {
        std::wstring entry = p;
        // The search starts at 1 because Windows keeps per-drive directories in entries whose
        // names begin with an equals sign: "=C:=C:\dir" splits into "=C:" and "C:\dir".
        size_t eq = entry.find(L'=', 1);
        if (eq != std::wstring::npos)
            variables[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(strings);
    for (const auto &[name, value] : options.environment) {
        // Names are case-insensitive on Windows.
        for (auto it = variables.begin(); it != variables.end();)
            it = _wcsicmp(it->first.c_str(), name.c_str()) == 0 ? variables.erase(it) : std::next(it);
        if (value)
            variables[name] = *value;
    }
    std::wstring block;
    for (const auto &[name, value] : variables)
        block += name + L"=" + value + L'\0';
    // Each entry ends in a null, and one more null ends the block.
    block += L'\0';
    return block;
}

// Every process a test starts runs in a scratch directory of the test program's own below
// %TEMP%, never in the source or build tree, unless the test names another. It holds a
// file that must survive every run: a clean-up that strays into its current directory
// fails the test at once instead of emptying a tree that matters.
static const char SCRATCH_CANARY_TEXT[] = "belongs to the user, must survive";

static std::wstring scratch_canary_path(const std::wstring &scratch)
{
    return scratch + L"\\canary.txt";
}

// A death test runs in a copy of the test program that inherits the current directory,
// its parent's scratch directory, and ends without running destructors.
static bool is_death_test_child(void)
{
    return wcsstr(GetCommandLineW(), L"--gtest_internal_run_death_test") != NULL;
}

// The path initializer calls temp_directory(), so the private temp directory is complete before
// this object is. Statics are destroyed in reverse order, so this directory is removed while the
// private one and its paths still exist.
struct ScratchDirectory {
    std::wstring path = temp_directory() + L"\\onefile-test-cwd-" + std::to_wstring(GetCurrentProcessId());
    bool owned = !is_death_test_child();
    ScratchDirectory()
    {
        if (!owned) {
            wchar_t current[MAX_PATH + 1];
            DWORD n = GetCurrentDirectoryW(MAX_PATH + 1, current);
            // When the buffer is too small the call returns the needed size, which is above
            // MAX_PATH, and the buffer holds no usable path; the path is then left empty.
            path.assign(current, n <= MAX_PATH ? n : 0);
            return;
        }
        CreateDirectoryW(path.c_str(), NULL);
        HANDLE f = CreateFileW(scratch_canary_path(path).c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        DWORD written = 0;
        WriteFile(f, SCRATCH_CANARY_TEXT, sizeof SCRATCH_CANARY_TEXT - 1, &written, NULL);
        CloseHandle(f);
    }
    ~ScratchDirectory()
    {
        if (!owned)
            return;
        // A directory that is some process's current directory cannot be removed.
        SetCurrentDirectoryW(shared_temp_directory().c_str());
        // The path lies in the private temp directory, which is itself below the shared one, so it
        // passes the check in remove_tree.
        remove_tree(path);
    }
};

// The directory is created on the first call and the same one is returned from then on.
const std::wstring &scratch_directory()
{
    static ScratchDirectory scratch;
    return scratch.path;
}

// The test program itself leaves the build tree at once, so that nothing it starts (or
// that inherits from what it starts) ever works in the build or source tree.
static const bool test_program_in_scratch = SetCurrentDirectoryW(scratch_directory().c_str());

// A missing file reads as empty text, which differs from the canary text, so deletion and
// alteration are caught by the same comparison.
static void check_scratch_directory(void)
{
    std::ifstream in(scratch_canary_path(scratch_directory()).c_str(), std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (text != SCRATCH_CANARY_TEXT)
        throw std::runtime_error("the file in the scratch current directory " + narrow(scratch_directory()) +
                                 " is gone or changed");
}

// Handed to one drain_pipe thread, which deletes it. The pipe handle and the sink string belong to
// the RunningProcess and must outlast the thread.
struct PipeReader {
    HANDLE pipe;
    std::string *sink;
};

// Reads while the child is running, because a child that fills a pipe nobody empties blocks in its
// write and would never end. The loop stops when the last write handle is closed and ReadFile
// fails.
static DWORD WINAPI drain_pipe(void *parameter)
{
    PipeReader *reader = (PipeReader *)parameter;
    char buffer[4096];
    DWORD n;
    while (ReadFile(reader->pipe, buffer, sizeof buffer, &n, NULL) && n > 0)
        reader->sink->append(buffer, n);
    delete reader;
    return 0;
}

RunningProcess start_process(const std::wstring &application, const std::wstring &command_line,
                             const ProcessOptions &options)
{
    RunningProcess running;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    HANDLE out_write = NULL, err_write = NULL, in_read = NULL, in_write = NULL;
    if (!options.without_std_handles) {
        if (!CreatePipe(&running.out_read, &out_write, &inherit, 0) ||
            !CreatePipe(&running.err_read, &err_write, &inherit, 0))
            throw std::runtime_error("CreatePipe failed");
        SetHandleInformation(running.out_read, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(running.err_read, HANDLE_FLAG_INHERIT, 0);
        // The whole input fits the pipe's buffer, so it is written before the start.
        if (options.input) {
            DWORD written = 0;
            if (!CreatePipe(&in_read, &in_write, &inherit, (DWORD)options.input->size() + 4096) ||
                !WriteFile(in_write, options.input->data(), (DWORD)options.input->size(), &written, NULL))
                throw std::runtime_error("the input pipe failed");
            CloseHandle(in_write);
        }
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in_read;
        startup.hStdOutput = out_write;
        startup.hStdError = err_write;
    } else {
        startup.dwFlags = STARTF_USESTDHANDLES;
    }
    if (options.show_window) {
        startup.dwFlags |= STARTF_USESHOWWINDOW;
        startup.wShowWindow = *options.show_window;
    }
    std::wstring title = options.title;
    if (!title.empty())
        startup.lpTitle = title.data();
    std::wstring environment = environment_block(options);
    std::wstring line = command_line;
    PROCESS_INFORMATION info = {};
    running.started = system_time_now();
    // Wine now and then fails a process creation with ERROR_INTERNAL_ERROR when the machine
    // is busy; the same call succeeds a moment later.
    BOOL created = FALSE;
    DWORD error = 0;
    for (int attempt = 0; attempt < 5 && !created; attempt++) {
        if (attempt > 0)
            Sleep(200);
        created = CreateProcessW(application.c_str(), line.data(), NULL, NULL, !options.without_std_handles,
                                 CREATE_UNICODE_ENVIRONMENT | (options.detached ? DETACHED_PROCESS : 0),
                                 environment.data(),
                                 options.current_directory.empty() ? scratch_directory().c_str()
                                                                   : options.current_directory.c_str(),
                                 &startup, &info);
        error = created ? 0 : GetLastError();
        if (!created && error != ERROR_INTERNAL_ERROR)
            break;
    }
    if (out_write)
        CloseHandle(out_write);
    if (err_write)
        CloseHandle(err_write);
    if (in_read)
        CloseHandle(in_read);
    if (!created)
        throw std::runtime_error("CreateProcessW failed with " + std::to_string(error) + " for " +
                                 narrow(application));
    CloseHandle(info.hThread);
    running.process = info.hProcess;
    running.process_id = info.dwProcessId;
    if (running.out_read) {
        running.out_thread = CreateThread(NULL, 0, drain_pipe, new PipeReader{running.out_read, &running.out}, 0, NULL);
        running.err_thread = CreateThread(NULL, 0, drain_pipe, new PipeReader{running.err_read, &running.err}, 0, NULL);
    }
    return running;
}

// Waits for the process, ends it by force after the timeout, and collects its output. It closes
// the handles in `running`, so it may be called only once for a start.
ProcessResult finish_process(RunningProcess &running, DWORD timeout_ms)
{
    ProcessResult result;
    result.process_id = running.process_id;
    result.started = running.started;
    if (WaitForSingleObject(running.process, timeout_ms) != WAIT_OBJECT_0) {
        result.timed_out = true;
        // A run that was cut off reports this exit code along with timed_out. Termination is
        // asynchronous, hence the second wait.
        TerminateProcess(running.process, 0xDEAD);
        WaitForSingleObject(running.process, 5000);
    }
    // Taken when the process itself has ended, before the wait for the pipes, which descendants
    // can hold open for longer.
    result.ended = system_time_now();
    GetExitCodeProcess(running.process, &result.exit_code);
    CloseHandle(running.process);
    // The pipes end when every process that inherited them has ended, grandchildren too.
    for (HANDLE thread : {running.out_thread, running.err_thread}) {
        if (thread) {
            // The wait is limited to ten seconds per reader, so a descendant that keeps running
            // with an inherited pipe cannot hang the test for good.
            WaitForSingleObject(thread, 10000);
            CloseHandle(thread);
        }
    }
    for (HANDLE pipe : {running.out_read, running.err_read})
        if (pipe)
            CloseHandle(pipe);
    result.out = running.out;
    result.err = running.err;
    check_scratch_directory();
    return result;
}

ProcessResult run_process(const std::wstring &application, const std::wstring &command_line,
                          const ProcessOptions &options)
{
    RunningProcess running = start_process(application, command_line, options);
    return finish_process(running, options.timeout_ms);
}

// GetTempPathW returns a trailing backslash. It is cut off because callers append their own
// separator.
static std::wstring system_temp_directory()
{
    wchar_t buffer[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    std::wstring path(buffer, n);
    while (!path.empty() && path.back() == L'\\')
        path.pop_back();
    return path;
}

// Removes the test directory `path` and everything below it through the launcher's own
// walk, its root opened as the launcher opens a run's: in the long form, as itself, with
// the rights the walk needs, shared with no other deletion, and only when it is a plain
// directory that really is the entry of its name in its folder (Wine follows a link in
// its place whatever the flags say; the name the system gives the handle tells). Nothing
// happens otherwise.
static void remove_test_directory(const std::wstring &path)
{
    std::wstring long_path(LONG_PATH_CAPACITY, L'\0');
    if (!make_long_path(long_path.data(), path.c_str(), long_path.size()))
        return;
    long_path.resize(wcslen(long_path.c_str()));
    HANDLE root = CreateFileW(long_path.c_str(),
                              FILE_LIST_DIRECTORY | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (root == INVALID_HANDLE_VALUE)
        return;
    size_t backslash = long_path.rfind(L'\\');
    HANDLE folder = CreateFileW(long_path.substr(0, backslash).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, NULL);
    bool checked = folder != INVALID_HANDLE_VALUE && is_plain_directory_handle(root) &&
                   is_entry_of(root, folder, long_path.c_str() + backslash + 1);
    if (folder != INVALID_HANDLE_VALUE)
        CloseHandle(folder);
    if (!checked) {
        CloseHandle(root);
        return;
    }
    remove_open_tree(root);
}

// Every test program, and everything it starts, works in a %TEMP% of its own: launchers
// sweep their %TEMP% of what earlier runs left, and what a test keeps there on purpose, to
// look at after its launcher has ended, must not be another test's to sweep. A death test's
// copy of the program inherits its parent's.
static const wchar_t PRIVATE_TEMP_PREFIX[] = L"onefile-test-temp-";

struct PrivateTemp {
    std::wstring shared = system_temp_directory();
    std::wstring path;
    bool owned = shared.find(PRIVATE_TEMP_PREFIX) == std::wstring::npos;
    PrivateTemp()
    {
        if (!owned) {
            path = shared;
            shared = path.substr(0, path.rfind(L'\\'));
            return;
        }
        path = shared + L"\\" + PRIVATE_TEMP_PREFIX + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(path.c_str(), NULL);
        SetEnvironmentVariableW(L"TEMP", path.c_str());
        SetEnvironmentVariableW(L"TMP", path.c_str());
    }
    ~PrivateTemp()
    {
        if (!owned)
            return;
        SetCurrentDirectoryW(shared.c_str());
        remove_test_directory(path);
    }
};

static const PrivateTemp &private_temp()
{
    static PrivateTemp temp;
    return temp;
}

std::wstring temp_directory()
{
    return private_temp().path;
}

std::wstring shared_temp_directory()
{
    return private_temp().shared;
}

// Counts units of 100 nanoseconds, the same scale as file times, so the two can be compared
// directly.
ULONGLONG system_time_now()
{
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    return ((ULONGLONG)now.dwHighDateTime << 32) | now.dwLowDateTime;
}

// Names what a run left in the temp directory, sorted. Process ids are reused, so the id in the
// name is not enough: the last write must also fall between the run's start and end.
std::vector<std::wstring> onefile_entries_of(const ProcessResult &run)
{
    // File times come from the kernel's coarse clock, up to a tick behind the precise one.
    const ULONGLONG CLOCK_TICK = 20 * 10000;
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    // The underscore after the id keeps a run with id 12 from matching the entries of id 123.
    std::wstring pattern = temp_directory() + L"\\onefile_" + std::to_wstring(run.process_id) + L"_*";
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        ULONGLONG written = ((ULONGLONG)found.ftLastWriteTime.dwHighDateTime << 32) | found.ftLastWriteTime.dwLowDateTime;
        if (written + CLOCK_TICK >= run.started && written <= run.ended)
            names.push_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

bool path_exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool directory_exists(const std::wstring &path)
{
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Tests only ever remove what the launcher or they themselves made in %TEMP% or in their
// own folders below the user's. A wrong path here (empty, relative, or elsewhere) must never
// reach a recursive delete, which would take the current directory or worse with it.
static bool lies_below(const std::wstring &path, const std::wstring &folder)
{
    std::wstring prefix = folder + L"\\";
    return path.size() > prefix.size() && _wcsnicmp(path.c_str(), prefix.c_str(), prefix.size()) == 0 &&
           path.find(L"\\..") == std::wstring::npos && path.find(L'/') == std::wstring::npos;
}

static const wchar_t PRIVATE_USER_FOLDER_PREFIX[] = L"onefile-test-";

struct PrivateUserFolder {
    std::wstring path;
    explicit PrivateUserFolder(int csidl)
    {
        wchar_t folder[MAX_PATH];
        if (SHGetFolderPathW(NULL, csidl, NULL, SHGFP_TYPE_CURRENT, folder) != S_OK)
            throw std::runtime_error("no user folder " + std::to_string(csidl));
        path = std::wstring(folder) + L"\\" + PRIVATE_USER_FOLDER_PREFIX + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(path.c_str(), NULL);
    }
    ~PrivateUserFolder() { remove_test_directory(path); }
};

static std::map<int, PrivateUserFolder> &private_user_folders()
{
    static std::map<int, PrivateUserFolder> folders;
    return folders;
}

std::wstring private_user_folder(int csidl)
{
    auto &folders = private_user_folders();
    auto found = folders.find(csidl);
    if (found == folders.end())
        found = folders.try_emplace(csidl, csidl).first;
    return found->second.path;
}

static bool is_removable_test_path(const std::wstring &path)
{
    if (lies_below(path, shared_temp_directory()))
        return true;
    for (const auto &[csidl, folder] : private_user_folders())
        if (path == folder.path || lies_below(path, folder.path))
            return true;
    return false;
}

void remove_tree(const std::wstring &path)
{
    if (!is_removable_test_path(path)) {
        fprintf(stderr, "remove_tree: refusing to remove '%ls' (not below %%TEMP%%)\n", path.c_str());
        abort();
    }
    remove_test_directory(path);
}

static std::wstring unix_path(const std::wstring &path);

void remove_unix_links_below(const std::wstring &root)
{
    if (!is_removable_test_path(root)) {
        fprintf(stderr, "remove_unix_links_below: refusing '%ls' (not a test's folder)\n", root.c_str());
        abort();
    }
    std::wstring name = unix_path(root);
    if (!name.empty())
        run_process(L"Z:\\usr\\bin\\find", L"find \"" + name + L"\" -type l -delete");
}

static void list_tree_into(const std::wstring &root, const std::wstring &skip, Listing &listing)
{
    for_each_entry(root, [&](const WIN32_FIND_DATAW &found) {
        std::wstring path = root + L"\\" + found.cFileName;
        if (path == skip)
            return;
        bool directory = found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        listing[path] = {directory ? ~0ull : entry_size(found), directory ? 0 : entry_write_time(found)};
        if (directory)
            list_tree_into(path, skip, listing);
    });
}

Listing list_tree(const std::wstring &root, const std::wstring &skip)
{
    Listing listing;
    list_tree_into(root, skip, listing);
    return listing;
}

std::wstring fixture(const std::wstring &name)
{
    return std::wstring(ONEFILE_FIXTURE_DIR) + L"\\" + name;
}

RunningProcess start_fixture(const std::wstring &name, const std::vector<std::wstring> &arguments,
                             const ProcessOptions &options)
{
    std::wstring exe = fixture(name);
    // The full path goes first as the program's own name, so the given arguments start at index 1
    // in the child.
    std::vector<std::wstring> all = {exe};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return start_process(exe, quote_arguments(all), options);
}

ProcessResult run_fixture(const std::wstring &name, const std::vector<std::wstring> &arguments,
                          const ProcessOptions &options)
{
    RunningProcess running = start_fixture(name, arguments, options);
    return finish_process(running, options.timeout_ms);
}

// Polls, and looks at the path before the clock, so even a timeout of zero checks once.
bool wait_for_path(const std::wstring &path, DWORD timeout_ms)
{
    ULONGLONG until = GetTickCount64() + timeout_ms;
    while (!path_exists(path)) {
        if (GetTickCount64() > until)
            return false;
        Sleep(5);
    }
    return true;
}

// A file that is missing or cannot be opened gives an empty string, the same as an empty file.
std::string file_contents(const std::wstring &path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compares the whole contents, so a half-written file keeps it waiting. Waiting for empty text
// succeeds at once when the file does not exist.
bool wait_for_contents(const std::wstring &path, const std::string &text, DWORD timeout_ms)
{
    ULONGLONG until = GetTickCount64() + timeout_ms;
    while (file_contents(path) != text) {
        if (GetTickCount64() > until)
            return false;
        Sleep(10);
    }
    return true;
}

// A GUI process without a console gets its events only this way: a thread of its own at
// the system's CtrlRoutine, which runs the registered handlers as the system would.
bool send_console_event(DWORD pid, DWORD event)
{
    HANDLE process = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                                     PROCESS_VM_WRITE | PROCESS_VM_READ,
                                 FALSE, pid);
    if (process == NULL)
        return false;
    // The address is looked up in this process and used in the other one. That works because
    // system libraries sit at the same address in processes of the same bitness.
    auto routine = (LPTHREAD_START_ROUTINE)(void *)GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine");
    HANDLE thread = routine ? CreateRemoteThread(process, NULL, 0, routine, (void *)(DWORD_PTR)event, 0, NULL) : NULL;
    if (thread != NULL)
        CloseHandle(thread);
    CloseHandle(process);
    return thread != NULL;
}

// Returns the id of the first process in the snapshot with this parent and file name, ignoring
// case, or 0 when there is none.
DWORD child_of(DWORD parent, const wchar_t *name)
{
    DWORD found = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry = {sizeof entry};
    // The idle process has id 0 and lists 0 as its parent, so an entry that is its own parent is
    // passed over.
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry))
        if (entry.th32ParentProcessID == parent && entry.th32ProcessID != parent && _wcsicmp(entry.szExeFile, name) == 0)
            found = entry.th32ProcessID;
    CloseHandle(snapshot);
    return found;
}

// The Linux path of a Windows path under Wine.
static std::wstring unix_path(const std::wstring &path)
{
    typedef char *(CDECL * UnixName)(const wchar_t *);
    // Only Wine's kernel32 exports this function. On Windows the lookup gives null, and the empty
    // result tells callers that they are not under Wine.
    auto unix_name = (UnixName)(void *)GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name");
    if (unix_name == nullptr)
        return L"";
    char *name = unix_name(path.c_str());
    if (name == nullptr)
        return L"";
    std::wstring result = widen(name);
    // Wine allocates the name on the process heap, so it must be freed there and not with free().
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// The ASSERT macros record a failure and return from this function only, so the calling test goes
// on unless it checks for fatal failures itself.
void give_to_another_owner(const std::wstring &path)
{
    std::wstring name = unix_path(path);
    ASSERT_FALSE(name.empty()) << "not running under Wine";
    ProcessResult r = run_process(L"Z:\\usr\\bin\\chown", L"chown 65534 \"" + name + L"\"");
    ASSERT_EQ(r.exit_code, 0u) << r.err;
}

static void link_unix_paths(const std::wstring &from, const std::wstring &at)
{
    ASSERT_FALSE(from.empty() || at.empty()) << "not running under Wine";
    ProcessResult r = run_process(L"Z:\\bin\\ln", L"ln -s \"" + from + L"\" \"" + at + L"\"");
    ASSERT_EQ(r.exit_code, 0u) << r.err;
}

void make_unix_link(const std::wstring &target, const std::wstring &link)
{
    link_unix_paths(unix_path(target), unix_path(link));
}

static void remove_unix_path_link(const std::wstring &link)
{
    // An empty path means that there is no Wine path to remove. The result of rm is ignored, and
    // with -f a link that is already gone is no error, so clean-up can run twice.
    if (!link.empty())
        run_process(L"Z:\\bin\\rm", L"rm -f \"" + link + L"\"");
}

void remove_unix_link(const std::wstring &link)
{
    remove_unix_path_link(unix_path(link));
}

void delete_name_at_once(const std::wstring &path)
{
    std::wstring name = unix_path(path);
    ASSERT_FALSE(name.empty()) << "not running under Wine";
    ProcessResult r = run_process(L"Z:\\bin\\rm", L"rm \"" + name + L"\"");
    ASSERT_EQ(r.exit_code, 0u) << r.err;
}

// The prefix's dosdevices folder holds one link per drive.
static std::wstring drive_link(wchar_t letter)
{
    std::wstring drive_c = unix_path(L"C:\\");  // <prefix>/dosdevices/c:/ or <prefix>/drive_c/
    // Both forms lead to the same place: /p/dosdevices/c:/ and /p/drive_c/ are each cut to /p/,
    // and drive X gives /p/dosdevices/x:. Searching from the end skips equal names further up the
    // path.
    size_t at = drive_c.rfind(L"dosdevices/");
    if (at == std::wstring::npos && (at = drive_c.rfind(L"drive_c")) == std::wstring::npos)
        return L"";
    return drive_c.substr(0, at) + L"dosdevices/" + (wchar_t)towlower(letter) + L":";
}

// The drive appears when the link does. Outside Wine both paths are empty and link_unix_paths
// fails the test.
void map_test_drive(wchar_t letter, const std::wstring &folder)
{
    link_unix_paths(unix_path(folder), drive_link(letter));
}

// Removes only the link, so the folder behind the drive and its contents stay.
void unmap_test_drive(wchar_t letter)
{
    remove_unix_path_link(drive_link(letter));
}
