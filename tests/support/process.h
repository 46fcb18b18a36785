// Runs Windows programs the way a user's shell would, for the end-to-end tests: real
// processes, standard output and error captured apart, the full 32-bit exit status.
#pragma once

#include "tests/support/command_line_text.h"

#include <windows.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

struct ProcessOptions {
    // Variables to set (a value) or remove (nullopt) in the child's environment.
    std::map<std::wstring, std::optional<std::wstring>> environment;
    bool without_std_handles = false;  // start with no standard handles at all
    DWORD timeout_ms = 60000;
    std::wstring current_directory;  // empty: scratch_directory()
    std::optional<std::string> input;  // standard input: a pipe that gives this, then ends
    // What a shortcut or `start /min "title"` sets in the start-up information.
    std::optional<WORD> show_window;  // STARTF_USESHOWWINDOW with this show state
    std::wstring title;               // empty: none
    bool detached = false;            // DETACHED_PROCESS: no console, as a service or CI starts it
};

struct ProcessResult {
    DWORD exit_code = 0;
    std::string out;
    std::string err;
    bool timed_out = false;
    DWORD process_id = 0;
    // System time in 100 ns units just before the process was created and once it had ended.
    ULONGLONG started = 0, ended = 0;
};

// Starts `application` with the literal command line `command_line` (which includes
// argv[0]) and waits for it.
ProcessResult run_process(const std::wstring &application, const std::wstring &command_line,
                          const ProcessOptions &options = {});

// The current environment with the requested changes, as a sorted environment block.
std::wstring environment_block(const ProcessOptions &options);

// Starts and returns at once; the caller owns the handle and reads the result later
// with finish_process.
struct RunningProcess {
    HANDLE process = NULL;
    DWORD process_id = 0;
    HANDLE out_read = NULL, err_read = NULL;
    std::string out, err;
    HANDLE out_thread = NULL, err_thread = NULL;
    ULONGLONG started = 0;
};
RunningProcess start_process(const std::wstring &application, const std::wstring &command_line,
                             const ProcessOptions &options = {});
ProcessResult finish_process(RunningProcess &running, DWORD timeout_ms = 60000);

// The test program's own %TEMP% (below the user's, and that of everything it starts),
// without a trailing backslash.
std::wstring temp_directory();
// The user's %TEMP%, which holds every test program's own.
std::wstring shared_temp_directory();
// The onefile_<pid>_* entries of %TEMP% that the launcher of `run` made: its target
// directories and its splash feedback file. Tests run side by side and Wine hands a freed
// process identifier out again, so an entry counts only when it was last written while
// that launcher ran (Wine gives the last write time as the creation time).
std::vector<std::wstring> onefile_entries_of(const ProcessResult &run);
ULONGLONG system_time_now();

std::wstring widen(const std::string &utf8);
std::string narrow(const std::wstring &wide);
bool path_exists(const std::wstring &path);
bool directory_exists(const std::wstring &path);
// Removes a tree below the user's %TEMP% or below a private_user_folder with the
// launcher's own removal; ends the test program on any other path.
void remove_tree(const std::wstring &path);
// A folder of the test program's own directly below one of the user's folders (CSIDL_PROFILE
// for {HOME}, CSIDL_LOCAL_APPDATA for {CACHE_DIR}), which the system gives every process of
// the user alike: made on first use, removed with what it holds when the program ends.
std::wstring private_user_folder(int csidl);
// Removes every Unix link below `root` (a path remove_tree accepts), never what they point
// to: the launcher's removal, which tests use, leaves links to directories under Wine.
void remove_unix_links_below(const std::wstring &root);
// Every file and directory below root, except the subtree `skip`, keyed by path: size and
// last write time for files; directories are marked and compared through their entries.
using Listing = std::map<std::wstring, std::pair<uint64_t, uint64_t>>;
Listing list_tree(const std::wstring &root, const std::wstring &skip = L"");

// The current directory of every process started without one: below %TEMP%, with a file
// that finish_process checks is still there.
const std::wstring &scratch_directory();
// The fixtures built for the tests, by file name (ONEFILE_FIXTURE_DIR).
std::wstring fixture(const std::wstring &name);

// Starts the fixture `name` with `arguments` behind its full path; run_fixture waits for it.
RunningProcess start_fixture(const std::wstring &name, const std::vector<std::wstring> &arguments,
                             const ProcessOptions &options = {});
ProcessResult run_fixture(const std::wstring &name, const std::vector<std::wstring> &arguments = {},
                          const ProcessOptions &options = {});

// Waits until `path` exists; false when it did not within the time.
bool wait_for_path(const std::wstring &path, DWORD timeout_ms);
// The whole of a file, "" when it cannot be read.
std::string file_contents(const std::wstring &path);
// Waits until the file `path` holds exactly `text`; false when it did not within the time.
bool wait_for_contents(const std::wstring &path, const std::string &text, DWORD timeout_ms = 20000);

// A file in the test's %TEMP% whose existence holds a test application back (its
// --wait-gone): give() deletes it and lets the application go on.
struct GoAhead {
    std::wstring path = temp_directory() + L"\\go_ahead_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                        std::to_wstring(GetTickCount64());
    GoAhead() { CloseHandle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL)); }
    void give() { DeleteFileW(path.c_str()); }
    ~GoAhead() { give(); }
};
// The identifier of the process with the image `name` that `parent` started, or 0.
// Identifiers are reused soon under Wine, so the parent's alone may name a stranger.
DWORD child_of(DWORD parent, const wchar_t *name);
// Delivers a console event (CTRL_..._EVENT) to the process with identifier `pid`, as the
// system would; false when it could not.
bool send_console_event(DWORD pid, DWORD event);

// Gives `path` to the Unix user "nobody", through chown: Wine keeps no security
// descriptor of its own for files and shows the Unix owner instead, as a SID that is
// neither the user who runs the test, nor SYSTEM, nor the Administrators.
void give_to_another_owner(const std::wstring &path);
// Makes `link` a Unix symbolic link to `target` (ln -s): under Wine the one kind of link
// that a Windows program can meet without help from an administrator.
void make_unix_link(const std::wstring &target, const std::wstring &link);
// Removes such a link (which Wine's own calls would follow), never what it points to.
void remove_unix_link(const std::wstring &link);
// Deletes the file `path` at once, even while others hold it open, as Windows 10's
// DeleteFileW does on NTFS (POSIX semantics: the name goes at once). Wine's DeleteFileW
// keeps the name until the last handle closes.
void delete_name_at_once(const std::wstring &path);

// Makes the drive `letter` (as in L'Q') name `folder` for every process of the Wine prefix
// (Wine's own DefineDosDeviceW maps no file paths), and takes it away again.
void map_test_drive(wchar_t letter, const std::wstring &folder);
void unmap_test_drive(wchar_t letter);

// Status of an abnormal end through fast-fail.
constexpr DWORD FAST_FAIL_STATUS = 0xC0000409;
