// What the packer needs of the system it runs on, Linux or Windows, in one place: paths
// and texts in UTF-8, its own location, files and directories made for it alone, running
// the signing tool, the terminal test and the clean-up when it is interrupted.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Paths to and from UTF-8 text (on Windows the file system's names are UTF-16).
std::filesystem::path path_from_utf8(const std::string &text);
std::string utf8_of(const std::filesystem::path &path);
// A path as the system's file functions take it at any length (on Windows "\\?\...").
std::filesystem::path system_path(const std::filesystem::path &path);
// The name of a directory entry as UTF-16; false when it is no valid text (on Linux,
// bytes that are not strict UTF-8; on Windows, an unpaired surrogate) or holds U+FFFD,
// the replacement character, which a listing gives for a name it could not read as text
// (Wine for a Linux name that is not UTF-8): both packers refuse the same names alike.
extern const char INVALID_NAME_TEXT[];
bool name_units(const std::filesystem::path &name, std::u16string &units);

// The command line's arguments in UTF-8. On Windows, throws std::runtime_error naming the
// first argument that holds an unpaired surrogate, which no UTF-8 text can carry.
std::vector<std::string> utf8_arguments(int argc, char **argv);
std::optional<std::string> environment_variable(const std::string &name);

std::filesystem::path own_executable_path();
bool stderr_is_terminal();

// Where a path really leads, links resolved; false when it leads nowhere.
bool final_path(const std::filesystem::path &path, std::filesystem::path &resolved);

// The path of the file that an existing path leads to, links followed, in a form the
// system's file functions take (final_path's form is one for comparisons only).
std::filesystem::path written_path(const std::filesystem::path &path);

// What a directory entry is, links followed (`link` tells whether it is one itself,
// `loop` whether it is a link that leads back to itself through other links).
struct EntryKind {
    bool exists = false, link = false, loop = false, directory = false, regular = false;
    std::uint64_t size = 0;
};
EntryKind entry_kind(const std::filesystem::path &path);
// What the packer needs of an entry of the application, from one open: what it is, where
// it really leads, and the content of a regular file of at most `keep_up_to` bytes.
// Opening costs on Windows (and more under a virus scanner) whatever the file's size, so
// a small file is opened once for all of it. False when the entry cannot be opened; the
// separate queries above then say why.
struct OpenedEntry {
    EntryKind kind;
    std::filesystem::path real;  // as final_path gives it
    std::optional<std::string> content;
};
bool open_entry(const std::filesystem::path &path, std::uint64_t keep_up_to, OpenedEntry &entry);
// A file's last-write time and its change time (which every write and every change of
// its times or attributes sets to the present, so that a copy that keeps the old
// last-write time still changes it), in nanoseconds on the file system's clock; false
// when they cannot be read.
struct FileTimes {
    std::int64_t written = 0, changed = 0;
};
bool file_times(const std::filesystem::path &path, FileTimes &times);
// The entries of a directory, "." and ".." left out; false, with the reason, when it
// cannot be listed. (The standard library's directory iterator on Windows fails beyond
// MAX_PATH.)
bool list_directory(const std::filesystem::path &directory, std::vector<std::filesystem::path> &entries,
                    std::string &why);
// False, with the system's reason in `why`, when the file cannot be opened for reading.
bool can_read(const std::filesystem::path &path, std::string &why);
// Whether two paths name one existing file (through links, hard links or letter case).
bool same_file(const std::filesystem::path &a, const std::filesystem::path &b);

// The whole of a file; throws "cannot read <what> <path>" when it cannot be read.
std::string read_whole_file(const std::filesystem::path &path, const std::string &what);
// The output while it is written: a new, empty file beside it, created exclusively with
// the attributes of an ordinary new file, open for writing. From its creation on, an
// interrupt removes it, even while it is open. `shown` names the output in messages, as
// the user gave it.
struct PartialOutput {
    std::filesystem::path path;
    std::FILE *file;
};
PartialOutput create_partial_output(const std::filesystem::path &output, const std::string &shown);
// Puts the finished partial output, closed, in the place of `output`, replacing it; from
// then on an interrupt leaves the output alone.
void finish_partial_output(const std::filesystem::path &partial, const std::filesystem::path &output,
                           const std::string &shown);
// A new directory below the temporary folder that only this user can enter.
std::filesystem::path create_private_directory();
// Writes a new file that only this user can read.
void write_private_file(const std::filesystem::path &path, const std::string &bytes);
// Removes a file, at any path length (the standard library's form does not go beyond
// MAX_PATH on Windows).
void remove_file(const std::filesystem::path &path);
// Gives a finished output the permissions of a newly made file (the umask's, on Linux).
void set_new_file_permissions(const std::filesystem::path &path);

bool program_on_path(const std::string &name);
// Runs a program found on PATH with these arguments, no shell, its output into `log`:
// its exit status, or -1 when it could not be started.
int run_program(const std::vector<std::string> &arguments, const std::filesystem::path &log);

// Removes up to INTERRUPT_SLOTS files and then a directory if the user interrupts the
// packer, which then ends with status 128 + the signal on Linux, 130 (as after SIGINT) on
// Windows: the partial output and the work files, each registered by the code that makes
// it (write_private_file, run_program's log, the signing's output).
constexpr int INTERRUPT_SLOTS = 5;
void remove_on_interrupt(const std::filesystem::path &file);
// The host's part of it: slot 0 is the partial output's, the others the work files'.
void remove_in_slot_on_interrupt(int slot, const std::filesystem::path &file);
void remove_directory_on_interrupt(const std::filesystem::path &directory);
