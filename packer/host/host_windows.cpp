// The host layer on Windows: names are UTF-16 and every path reaches the system in its
// long form ("\\?\..."), so that nothing stops at MAX_PATH.
#include "packer/host/host_system.h"
#include "packer/failure.h"
#include "packer/text/unicode_text.h"

#include <windows.h>
#include <winternl.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t INTERRUPT_PATH_CAPACITY = 4096;

std::string utf8_of_wide(const std::wstring &wide)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), NULL, 0, NULL, NULL);
    std::string text(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, NULL, NULL);
    return text;
}

std::wstring wide_of_utf8(const std::string &text)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), NULL, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// A full path that the system takes at any length: "\\?\C:\..." or "\\?\UNC\server\...".
// A device's path ("\\.\NUL", which a name such as NUL or CON becomes when made absolute)
// stays one, so that it is seen as the device it is.
std::wstring long_form(const fs::path &path)
{
    std::wstring given = path.wstring();
    if (given.compare(0, 4, L"\\\\?\\") == 0 || given.compare(0, 4, L"\\\\.\\") == 0)
        return given;
    std::wstring full = fs::absolute(path).wstring();
    for (wchar_t &c : full)
        if (c == L'/')
            c = L'\\';
    if (full.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// The system's text for the last error, on one line.
std::string system_error_text()
{
    DWORD code = GetLastError();
    wchar_t *text = NULL;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                   code, 0, (LPWSTR)&text, 0, NULL);
    std::string reason = text ? utf8_of_wide(text) : "error " + std::to_string(code);
    LocalFree(text);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' '))
        reason.pop_back();
    return reason;
}

[[noreturn]] void fail_with_system_error(const std::string &what)
{
    fail(what + ": " + system_error_text());
}

// One argument as CommandLineToArgvW reads it back: quotes where needed, backslashes
// doubled only before a quote.
std::wstring quoted_argument(const std::wstring &argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            backslashes++;
            continue;
        }
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

std::optional<std::wstring> find_on_path(const std::string &name)
{
    const wchar_t *path = _wgetenv(L"PATH");
    std::wstring dirs = path ? path : L"", program = wide_of_utf8(name);
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t end = std::min(dirs.find(L';', at), dirs.size());
        std::wstring dir = dirs.substr(at, end - at);
        at = end + 1;
        if (dir.empty())
            continue;
        for (const wchar_t *suffix : {L".exe", L""}) {
            std::wstring candidate = dir + L"\\" + program + suffix;
            DWORD attributes = GetFileAttributesW(candidate.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
                return candidate;
        }
    }
    return std::nullopt;
}

// The status of a pack that a console event ended: the Linux packer's after SIGINT.
constexpr UINT INTERRUPTED_STATUS = 130;
// What opening a symbolic link that leads back to itself fails with. (Wine lists no such
// link at all.)
constexpr DWORD LINK_LOOP_ERROR = ERROR_CANT_RESOLVE_FILENAME;

wchar_t interrupt_files[INTERRUPT_SLOTS][INTERRUPT_PATH_CAPACITY];
wchar_t interrupt_directory[INTERRUPT_PATH_CAPACITY];
// Held while the partial output is made or renamed, and by the console handler, which
// runs on a thread of its own: it finds the partial output registered or not there.
SRWLOCK interrupt_lock = SRWLOCK_INIT;

// The partial output is open with FILE_SHARE_DELETE, so deleting it succeeds while the
// main thread still writes; it goes when the process ends and its handle with it.
BOOL WINAPI on_console_event(DWORD)
{
    AcquireSRWLockExclusive(&interrupt_lock);  // never released: the process ends here
    for (auto &file : interrupt_files)
        if (file[0])
            DeleteFileW(file);
    if (interrupt_directory[0])
        RemoveDirectoryW(interrupt_directory);
    ExitProcess(INTERRUPTED_STATUS);
}

void register_console_handler_once()
{
    static bool registered = SetConsoleCtrlHandler(on_console_event, TRUE);
    (void)registered;
}

void remember(wchar_t *slot, const fs::path &path)
{
    register_console_handler_once();
    std::wstring text = long_form(path);
    if (text.size() < INTERRUPT_PATH_CAPACITY)
        wcscpy(slot, text.c_str());
}

// A new file of ordinary attributes at `path`, open for writing and deletable while open;
// INVALID_HANDLE_VALUE if it cannot be made (GetLastError tells why).
HANDLE create_new_shared_file(const fs::path &path)
{
    return CreateFileW(long_form(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, NULL);
}

fs::path partial_output_candidate(const fs::path &output, unsigned attempt)
{
    return output.parent_path() / (L"." + output.filename().wstring() + L"." + std::to_wstring(GetCurrentProcessId()) +
                                   L"." + std::to_wstring(attempt));
}

}  // namespace

fs::path path_from_utf8(const std::string &text)
{
    return fs::path(wide_of_utf8(text));
}

fs::path system_path(const fs::path &path)
{
    return long_form(path);
}

std::string utf8_of(const fs::path &path)
{
    return utf8_of_wide(path.wstring());
}

bool name_units(const fs::path &name, std::u16string &units)
{
    std::wstring wide = name.wstring();
    units.assign(wide.begin(), wide.end());
    return valid_utf16(units) && units.find(u'\uFFFD') == std::u16string::npos;
}

std::vector<std::string> utf8_arguments(int, char **)
{
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; wide && i < count; i++) {
        std::u16string units(wide[i], wide[i] + wcslen(wide[i]));
        if (!valid_utf16(units)) {
            LocalFree(wide);
            fail("argument " + std::to_string(i) +
                 " holds an unpaired UTF-16 surrogate, which is no text: " + utf16_to_utf8(units));
        }
        arguments.push_back(utf8_of_wide(wide[i]));
    }
    LocalFree(wide);
    return arguments;
}

std::optional<std::string> environment_variable(const std::string &name)
{
    const wchar_t *value = _wgetenv(wide_of_utf8(name).c_str());
    if (!value)
        return std::nullopt;
    return utf8_of_wide(value);
}

fs::path own_executable_path()
{
    std::wstring path(32768, L'\0');
    DWORD n = GetModuleFileNameW(NULL, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return path;
}

bool stderr_is_terminal()
{
    return _isatty(_fileno(stderr)) != 0;
}

// The name of the volume a handle's file lies on: the start of the object's NT name
// ("\\Device\\HarddiskVolume3", "\\??\\Z:" under Wine) before `on_volume`, its path there;
// or, where the two do not fit together, the volume's serial number. The serial number
// costs a query of the volume for every file (most of the time of a tree of small files
// under Wine); the object's name costs little, at any length.
std::wstring volume_of(HANDLE handle, const std::wstring &on_volume)
{
    using QueryObject = LONG(WINAPI *)(HANDLE, int, void *, ULONG, ULONG *);
    static const auto query_object = reinterpret_cast<QueryObject>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    constexpr int OBJECT_NAME_INFORMATION = 1;
    thread_local std::vector<char> buffer(sizeof(UNICODE_STRING) + 2 * 32768 + 64);
    ULONG length = 0;
    if (query_object &&
        query_object(handle, OBJECT_NAME_INFORMATION, buffer.data(), static_cast<ULONG>(buffer.size()), &length) >= 0) {
        const UNICODE_STRING *name = reinterpret_cast<const UNICODE_STRING *>(buffer.data());
        std::wstring full(name->Buffer, name->Length / sizeof(wchar_t));
        if (full.size() > on_volume.size() && full.compare(full.size() - on_volume.size(), on_volume.size(), on_volume) == 0)
            return full.substr(0, full.size() - on_volume.size());
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info))
        return L"";
    wchar_t serial[32];
    swprintf(serial, 32, L"volume-%08lx", static_cast<unsigned long>(info.dwVolumeSerialNumber));
    return serial;
}

// The volume and the path on it of the file the handle reaches, links followed:
// GetFinalPathNameByHandleW fails beyond MAX_PATH under Wine, this does not.
bool final_path_of(HANDLE handle, fs::path &resolved)
{
    // Once per thread, not per file: a tree of many small files asks this for each.
    thread_local std::vector<char> buffer(sizeof(FILE_NAME_INFO) + 2 * 32768);
    FILE_NAME_INFO *name = reinterpret_cast<FILE_NAME_INFO *>(buffer.data());
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, name, static_cast<DWORD>(buffer.size())))
        return false;
    std::wstring on_volume(name->FileName, name->FileNameLength / sizeof(wchar_t));
    std::wstring volume = volume_of(handle, on_volume);
    if (volume.empty())
        return false;
    resolved = L"\\\\?\\" + volume + on_volume;
    return true;
}

bool final_path(const fs::path &path, fs::path &resolved)
{
    HANDLE handle = CreateFileW(long_form(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    bool ok = final_path_of(handle, resolved);
    CloseHandle(handle);
    return ok;
}

fs::path written_path(const fs::path &path)
{
    HANDLE handle = CreateFileW(long_form(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE)
        return path;
    std::wstring real(32768, L'\0');
    DWORD n = GetFinalPathNameByHandleW(handle, real.data(), static_cast<DWORD>(real.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(handle);
    if (n == 0 || n >= real.size())
        return path;
    real.resize(n);
    return real;
}

// Opened for reading, links followed, as can_read opens it: what opens here can be read.
bool open_entry(const fs::path &path, std::uint64_t keep_up_to, OpenedEntry &entry)
{
    HANDLE handle = CreateFileW(long_form(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    FILE_STANDARD_INFO info;
    bool ok = GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info) &&
              final_path_of(handle, entry.real);
    EntryKind &kind = entry.kind;
    kind.exists = true;
    kind.directory = info.Directory;
    kind.regular = !kind.directory && GetFileType(handle) == FILE_TYPE_DISK;
    kind.size = static_cast<std::uint64_t>(info.EndOfFile.QuadPart);
    if (ok && kind.regular && kind.size <= keep_up_to) {
        std::string content(static_cast<std::size_t>(kind.size), '\0');
        DWORD got = 0;
        ok = ReadFile(handle, content.data(), static_cast<DWORD>(content.size()), &got, NULL) && got == content.size();
        entry.content = std::move(content);
    }
    CloseHandle(handle);
    return ok;
}

EntryKind entry_kind(const fs::path &path)
{
    EntryKind kind;
    std::wstring name = long_form(path);
    DWORD own = GetFileAttributesW(name.c_str());
    DWORD error = GetLastError();
    // What has no attributes may still be there: a device, or under Wine a named pipe
    // (ERROR_INVALID_PARAMETER) or a socket (which then does not open).
    bool device = name.compare(0, 4, L"\\\\.\\") == 0;
    bool absent = own == INVALID_FILE_ATTRIBUTES && !device &&
                  (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME);
    if (absent)
        return kind;
    device = device || own == INVALID_FILE_ATTRIBUTES;
    kind.link = own != INVALID_FILE_ATTRIBUTES && (own & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    HANDLE handle = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE) {
        kind.loop = GetLastError() == LINK_LOOP_ERROR;
        kind.exists = device && !kind.loop;
        return kind;
    }
    // A device (a console, NUL, a named pipe) is there but no file: it has no file index.
    kind.exists = device || GetFileType(handle) != FILE_TYPE_DISK;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info)) {
        kind.exists = true;
        kind.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        kind.regular = !kind.directory && GetFileType(handle) == FILE_TYPE_DISK;
        kind.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    }
    CloseHandle(handle);
    return kind;
}

bool file_times(const fs::path &path, FileTimes &times)
{
    HANDLE handle = CreateFileW(long_form(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    FILE_BASIC_INFO info;
    BOOL read = GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info);
    CloseHandle(handle);
    if (!read)
        return false;
    // 100-ns units
    times = {info.LastWriteTime.QuadPart * 100, info.ChangeTime.QuadPart * 100};
    return true;
}

// An entry's path joined as text: Wine lists a Linux name such as "a:b", which the path's
// own operator would take for a drive and a path on it; the walk then refuses the name.
fs::path joined(const fs::path &directory, const wchar_t *name)
{
    std::wstring text = directory.wstring();
    if (!text.empty() && text.back() != L'\\' && text.back() != L'/')
        text += L'\\';
    return text + name;
}

bool list_directory(const fs::path &directory, std::vector<fs::path> &entries, std::string &why)
{
    WIN32_FIND_DATAW entry;
    HANDLE listing = FindFirstFileExW((long_form(directory) + L"\\*").c_str(), FindExInfoBasic, &entry,
                                      FindExSearchNameMatch, NULL, 0);
    if (listing == INVALID_HANDLE_VALUE) {
        why = system_error_text();
        return false;
    }
    do {
        if (wcscmp(entry.cFileName, L".") != 0 && wcscmp(entry.cFileName, L"..") != 0)
            entries.push_back(joined(directory, entry.cFileName));
    } while (FindNextFileW(listing, &entry));
    bool complete = GetLastError() == ERROR_NO_MORE_FILES;
    if (!complete)
        why = system_error_text();
    FindClose(listing);
    return complete;
}

bool can_read(const fs::path &path, std::string &why)
{
    HANDLE handle = CreateFileW(long_form(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                OPEN_EXISTING, 0, NULL);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return true;
    }
    why = system_error_text();
    return false;
}

// The volume and the file index identify a file, whatever the path that reaches it.
bool same_file(const fs::path &a, const fs::path &b)
{
    BY_HANDLE_FILE_INFORMATION info[2];
    const fs::path *paths[2] = {&a, &b};
    for (int i = 0; i < 2; i++) {
        HANDLE handle = CreateFileW(long_form(*paths[i]).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, NULL);
        if (handle == INVALID_HANDLE_VALUE)
            return false;
        BOOL read = GetFileInformationByHandle(handle, &info[i]);
        CloseHandle(handle);
        if (!read)
            return false;
    }
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
           info[0].nFileIndexHigh == info[1].nFileIndexHigh && info[0].nFileIndexLow == info[1].nFileIndexLow;
}

PartialOutput create_partial_output(const fs::path &output, const std::string &shown)
{
    // Before the lock: the system runs the handler, which takes the lock, while it holds
    // its own, which registering takes too.
    register_console_handler_once();
    for (unsigned attempt = 0;; attempt++) {
        fs::path candidate = partial_output_candidate(output, attempt);
        AcquireSRWLockExclusive(&interrupt_lock);
        HANDLE handle = create_new_shared_file(candidate);
        DWORD error = GetLastError();
        if (handle != INVALID_HANDLE_VALUE)
            remember(interrupt_files[0], candidate);
        ReleaseSRWLockExclusive(&interrupt_lock);
        if (handle == INVALID_HANDLE_VALUE) {
            SetLastError(error);
            if (error != ERROR_FILE_EXISTS || attempt > 1000)
                fail_with_system_error("cannot write the output " + shown);
            continue;
        }
        int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
        std::FILE *file = fd < 0 ? NULL : _fdopen(fd, "wb");
        if (!file) {
            if (fd < 0)
                CloseHandle(handle);
            else
                _close(fd);
            remove_file(candidate);
            fail("cannot write the output " + shown + ": " + std::strerror(errno));
        }
        return {candidate, file};
    }
}

void finish_partial_output(const fs::path &partial, const fs::path &output, const std::string &shown)
{
    AcquireSRWLockExclusive(&interrupt_lock);
    BOOL moved = MoveFileExW(long_form(partial).c_str(), long_form(output).c_str(), MOVEFILE_REPLACE_EXISTING);
    DWORD error = GetLastError();
    if (moved)
        interrupt_files[0][0] = L'\0';
    ReleaseSRWLockExclusive(&interrupt_lock);
    if (!moved) {
        SetLastError(error);
        fail_with_system_error("cannot write the output " + shown);
    }
}

fs::path create_private_directory()
{
    // The user's temporary folder is the user's alone; a directory made in it inherits that.
    for (unsigned attempt = 0;; attempt++) {
        fs::path candidate = fs::temp_directory_path() / (L"onefile-pack." + std::to_wstring(GetCurrentProcessId()) +
                                                          L"." + std::to_wstring(attempt));
        if (CreateDirectoryW(long_form(candidate).c_str(), NULL))
            return candidate;
        if (GetLastError() != ERROR_ALREADY_EXISTS || attempt > 1000)
            fail_with_system_error("cannot create a temporary directory");
    }
}

void write_private_file(const fs::path &path, const std::string &bytes)
{
    remove_on_interrupt(path);
    HANDLE file = CreateFileW(long_form(path).c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        fail_with_system_error("cannot create a private file");
    DWORD written = 0;
    bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, NULL) && written == bytes.size();
    CloseHandle(file);
    if (!ok) {
        DeleteFileW(long_form(path).c_str());
        fail("cannot write a private file");
    }
}

void remove_file(const fs::path &path)
{
    DeleteFileW(long_form(path).c_str());
}

void set_new_file_permissions(const fs::path &)
{
}

bool program_on_path(const std::string &name)
{
    return find_on_path(name).has_value();
}

int run_program(const std::vector<std::string> &arguments, const fs::path &log)
{
    std::optional<std::wstring> program = find_on_path(arguments[0]);
    if (!program)
        return -1;
    std::wstring command_line;
    for (const std::string &argument : arguments)
        command_line += (command_line.empty() ? L"" : L" ") + quoted_argument(wide_of_utf8(argument));
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    remove_on_interrupt(log);
    HANDLE output = CreateFileW(long_form(log).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, NULL);
    if (output == INVALID_HANDLE_VALUE)
        return -1;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION process = {};
    BOOL started = CreateProcessW(program->c_str(), command_line.data(), NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL,
                                  NULL, &startup, &process);
    CloseHandle(output);
    if (!started)
        return -1;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}

void remove_in_slot_on_interrupt(int slot, const fs::path &file)
{
    remember(interrupt_files[slot], file);
}

void remove_directory_on_interrupt(const fs::path &directory)
{
    remember(interrupt_directory, directory);
}

