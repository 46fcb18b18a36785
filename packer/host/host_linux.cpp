// The host layer on Linux: names are bytes, shown as they are and read as strict UTF-8.
#include "packer/host/host_system.h"
#include "packer/failure.h"
#include "packer/text/unicode_text.h"

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t INTERRUPT_PATH_CAPACITY = 4096;

// Plain arrays: only async-signal-safe calls may touch them in the handler.
char interrupt_files[INTERRUPT_SLOTS][INTERRUPT_PATH_CAPACITY];
// An empty string marks an unused slot, here and in the file slots; static storage starts them all
// that way.
char interrupt_directory[INTERRUPT_PATH_CAPACITY];

// Files go before the directory because rmdir removes only an empty one. A registered file that
// does not exist yet merely makes unlink fail. SIGINT, signal 2, ends with status 130.
void on_interrupt(int signal)
{
    for (auto &file : interrupt_files)
        if (file[0])
            unlink(file);
    if (interrupt_directory[0])
        rmdir(interrupt_directory);
    _exit(128 + signal);
}

// Every signal whose default action ends the process and that a handler may catch, the
// faults of the program itself aside (SIGSEGV and the like, after which nothing is safe).
const int INTERRUPT_SIGNALS[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE,
                                 SIGALRM, SIGXCPU, SIGXFSZ,   SIGVTALRM, SIGPROF, SIGPOLL};

// A signal ignored when the packer started (under nohup, SIGHUP) stays ignored: the one
// who started it asked for that.
void handle_interrupt_signals()
{
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigfillset(&action.sa_mask);
    for (int signal : INTERRUPT_SIGNALS) {
        struct sigaction before {};
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
            sigaction(signal, &action, nullptr);
    }
}

void remember(char *slot, const fs::path &path)
{
    static bool registered = [] {
        handle_interrupt_signals();
        return true;
    }();
    (void)registered;
    std::snprintf(slot, INTERRUPT_PATH_CAPACITY, "%s", fs::absolute(path).c_str());
}

// Holds the interrupt signals back while the partial output is made or renamed, so that
// an interrupt finds it either registered for removal or not there.
sigset_t hold_interrupts()
{
    sigset_t held, before;
    sigemptyset(&held);
    for (int signal : INTERRUPT_SIGNALS)
        sigaddset(&held, signal);
    pthread_sigmask(SIG_BLOCK, &held, &before);
    return before;
}

void release_interrupts(const sigset_t &before)
{
    // Restores the earlier mask instead of unblocking. A signal that arrived meanwhile is
    // delivered here, so the slots must be up to date before this call.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

[[noreturn]] void fail_to_write_output(const std::string &shown, int error)
{
    fail("cannot write the output " + shown + ": " + std::strerror(error));
}

}  // namespace

fs::path path_from_utf8(const std::string &text)
{
    return fs::path(text);
}

fs::path system_path(const fs::path &path)
{
    return path;
}

std::string utf8_of(const fs::path &path)
{
    return path.string();
}

bool name_units(const fs::path &name, std::u16string &units)
{
    return utf8_to_utf16(name.string(), units) && units.find(u'\uFFFD') == std::u16string::npos;
}

std::vector<std::string> utf8_arguments(int argc, char **argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> environment_variable(const std::string &name)
{
    // An unset variable gives no value, a set but empty one gives an empty string.
    const char *value = std::getenv(name.c_str());
    if (!value)
        return std::nullopt;
    return std::string(value);
}

fs::path own_executable_path()
{
    return fs::read_symlink("/proc/self/exe");
}

bool stderr_is_terminal()
{
    return isatty(STDERR_FILENO) != 0;
}

bool final_path(const fs::path &path, fs::path &resolved)
{
    std::error_code ec;
    // Needs every component to exist, so a dangling or circular link gives false.
    resolved = fs::canonical(path, ec);
    return !ec;
}

fs::path written_path(const fs::path &path)
{
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    return ec ? path : real;
}

EntryKind entry_kind(const fs::path &path)
{
    EntryKind kind;
    std::error_code ec;
    // This looks at the link itself, the next query at its target. A dangling link therefore has
    // `link` set and `exists` false.
    kind.link = fs::is_symlink(fs::symlink_status(path, ec));
    fs::file_status status = fs::status(path, ec);
    // Reads the error of the query that follows links, before the size query can overwrite it.
    kind.loop = ec == std::errc::too_many_symbolic_link_levels;
    kind.exists = fs::exists(status);
    kind.directory = fs::is_directory(status);
    kind.regular = fs::is_regular_file(status);
    if (kind.regular)
        kind.size = fs::file_size(path, ec);
    return kind;
}

bool open_entry(const fs::path &path, std::uint64_t keep_up_to, OpenedEntry &entry)
{
    // Not blocked by a named pipe, which the walk then refuses as neither file nor directory.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat info;
    // Type and size come from the open descriptor, so they describe the same object the content is
    // read from. `link` and `loop` are not filled in here.
    bool ok = ::fstat(fd, &info) == 0 && final_path(path, entry.real);
    EntryKind &kind = entry.kind;
    kind.exists = true;
    kind.directory = S_ISDIR(info.st_mode);
    kind.regular = S_ISREG(info.st_mode);
    kind.size = kind.regular ? static_cast<std::uint64_t>(info.st_size) : 0;
    // A larger file still counts as success, with `content` left untouched.
    if (ok && kind.regular && kind.size <= keep_up_to) {
        std::string content(static_cast<std::size_t>(kind.size), '\0');
        std::size_t got = 0;
        // One read may return less than asked for. An error or an early end stops the loop, and a
        // file shorter than its reported size makes the result false.
        while (got < content.size()) {
            ssize_t n = ::read(fd, content.data() + got, content.size() - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        ok = got == content.size();
        entry.content = std::move(content);
    }
    ::close(fd);
    return ok;
}

bool file_times(const fs::path &path, FileTimes &times)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return false;
    auto ns = [](const timespec &t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
    times = {ns(info.st_mtim), ns(info.st_ctim)};
    return true;
}

bool list_directory(const fs::path &directory, std::vector<fs::path> &entries, std::string &why)
{
    std::error_code ec;
    // The error is tested before the iterator is used. Entries found before a failure stay in the
    // list.
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    if (ec)
        why = ec.message();
    return !ec;
}

bool can_read(const fs::path &path, std::string &why)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f) {
        std::fclose(f);
        return true;
    }
    why = std::strerror(errno);
    return false;
}

bool same_file(const fs::path &a, const fs::path &b)
{
    // Device and inode together identify a file; stat follows links, and if either path cannot be
    // queried the answer is false.
    struct stat first, second;
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

PartialOutput create_partial_output(const fs::path &output, const std::string &shown)
{
    std::string pattern = (output.parent_path() / ("." + output.filename().string() + ".XXXXXX")).string();
    sigset_t before = hold_interrupts();
    int fd = mkstemp(pattern.data());
    int error = errno;
    if (fd >= 0)
        remember(interrupt_files[0], pattern);
    release_interrupts(before);
    if (fd < 0)
        fail_to_write_output(shown, error);
    std::FILE *file = fdopen(fd, "wb");
    if (!file) {
        error = errno;
        close(fd);
        remove_file(pattern);
        fail_to_write_output(shown, error);
    }
    return {pattern, file};
}

void finish_partial_output(const fs::path &partial, const fs::path &output, const std::string &shown)
{
    sigset_t before = hold_interrupts();
    int renamed = std::rename(partial.c_str(), output.c_str());
    int error = errno;
    if (renamed == 0)
        interrupt_files[0][0] = '\0';
    release_interrupts(before);
    if (renamed != 0)
        fail_to_write_output(shown, error);
}

fs::path create_private_directory()
{
    // mkdtemp makes the directory with mode 0700. It is not registered for removal here;
    // remove_directory_on_interrupt does that.
    std::string pattern = (fs::temp_directory_path() / "onefile-pack.XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        fail("cannot create a temporary directory");
    return pattern;
}

void write_private_file(const fs::path &path, const std::string &bytes)
{
    // Registered before it exists, so no interrupt can fall between creation and registration.
    // Each call uses up a slot for good.
    remove_on_interrupt(path);
    // O_EXCL refuses a name that already exists, even as a link, so the bytes go only into a file
    // made here with mode 0600.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("cannot create a private file");
    // A short write counts as a failure and is not continued.
    bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (::close(fd) != 0 || !written) {
        ::unlink(path.c_str());
        fail("cannot write a private file");
    }
}

void remove_file(const fs::path &path)
{
    ::unlink(path.c_str());
}

void set_new_file_permissions(const fs::path &path)
{
    // The umask can be read only by setting it, so it is put back at once. It belongs to the whole
    // process: no other thread should create files in between. A mask of 022 gives 0755.
    mode_t mask = umask(0);
    umask(mask);
    fs::permissions(path, static_cast<fs::perms>(0777 & ~mask));
}

bool program_on_path(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    // Empty entries are skipped, not taken as the current directory.
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0)
            return true;
    return false;
}

int run_program(const std::vector<std::string> &arguments, const fs::path &log)
{
    remove_on_interrupt(log);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // Both outputs share one descriptor's position, so their lines do not overwrite each
        // other. If the log cannot be opened, the program runs with the inherited outputs.
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        std::vector<char *> argv;
        // The pointers borrow the strings of `arguments`, which outlive the call; execvp needs the
        // closing null pointer.
        for (const auto &a : arguments)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Leaves without flushing the stdio buffers copied from the parent, which would print
        // their content twice. A program that cannot be executed thus shows up as status 127.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by a signal has no exit status and gives -1, like a failed fork.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void remove_in_slot_on_interrupt(int slot, const fs::path &file)
{
    // The slot is not checked here; it must lie between 0 and INTERRUPT_SLOTS - 1.
    remember(interrupt_files[slot], file);
}

void remove_directory_on_interrupt(const fs::path &directory)
{
    remember(interrupt_directory, directory);
}

