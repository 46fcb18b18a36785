#include "run_directory/leftover_sweep.h"
#include "run_directory/tree_removal.h"
#include "run_directory/run_marker.h"
#include "run_directory/tree_marker.h"
#include "paths/expand_spec.h"
#include "paths/run_directory_names.h"
#include "state/launcher_state.h"
#include "base/long_path.h"
#include "base/relative_open.h"
#include "base/wide_text.h"

#include <stdlib.h>
#include <wchar.h>

// A %TEMP% of 100,000 entries must not make a start slow, nor a run's end: the sweep runs
// while the application does and stops between two entries when the run ends. Each start
// lists the folder once, keeping this many names at most, drawn evenly from the whole
// listing (so that what stays, trees that keep a held file, say, cannot hide what lies
// behind them however many they are); opens this many candidates at most, from a place
// among them drawn at random; and removes this many trees at most, counted only when they
// are gone.
constexpr uint32_t CANDIDATES_LISTED_MAX = 4096;
constexpr uint32_t SWEEP_CANDIDATES_MAX = 64;
constexpr uint32_t SWEEP_TREES_MAX = 3;
constexpr uint32_t SWEEP_FEEDBACK_FILES_MAX = 16;
// A directory with a run's name but no mark is one whose launcher was stopped between
// making it and marking it, once it has been so for this long (100 ns units): a launcher
// takes microseconds between the two.
constexpr uint64_t UNMARKED_LEFTOVER_AGE = 60ull * 10000000;

constexpr wchar_t FEEDBACK_FILE_PREFIX[] = L"" ONEFILE_FEEDBACK_FILE_PREFIX;
constexpr wchar_t FEEDBACK_FILE_SUFFIX[] = L"" ONEFILE_FEEDBACK_FILE_SUFFIX;
constexpr wchar_t FEEDBACK_FILE_WILDCARD[] = L"" ONEFILE_FEEDBACK_FILE_PREFIX L"*" ONEFILE_FEEDBACK_FILE_SUFFIX;

static bool sweep_stopped(void)
{
    return launcher_state.sweep_stop.load(std::memory_order_relaxed);
}

// The long form of the folder that holds the candidates; a drive's root with its backslash
// ("\\?\C:\"), since "C:" names the current folder on that drive.
static bool make_long_folder(wchar_t *long_folder, const wchar_t *folder)
{
    wchar_t root[4] = {folder[0], L':', L'\\', 0};
    if (wcslen(folder) == 2 && folder[1] == L':')
        folder = root;
    return make_long_path(long_folder, folder, LONG_PATH_CAPACITY);
}

// The folder, opened wherever it is: %TEMP% may be a link or a drive's root. Every
// candidate is opened relative to it and checked to be its entry.
static HANDLE open_sweep_folder(const wchar_t *long_folder)
{
    return CreateFileW(long_folder, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, NULL);
}

// The candidates of one listing: at most CANDIDATES_LISTED_MAX of the entries that
// `matches` accepts among those that the system's wildcard lists in a folder, each of
// them kept with the same chance however many there are (a reservoir sample).
typedef wchar_t CandidateName[MAX_PATH];
struct Candidates {
    CandidateName *names;
    uint32_t count, capacity;
    uint64_t seen;
    uint64_t random;  // the state of a xorshift generator
};

static uint64_t next_random(Candidates *candidates)
{
    uint64_t x = candidates->random;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return candidates->random = x;
}

static void seed_random(Candidates *candidates)
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    candidates->random = (((uint64_t)now.QuadPart * 6364136223846793005ull) ^ GetCurrentProcessId()) | 1;  // never 0
}

static bool keep_candidate(Candidates *candidates, const wchar_t *name)
{
    uint32_t slot = candidates->count;
    candidates->seen++;
    if (candidates->count == CANDIDATES_LISTED_MAX) {
        uint64_t drawn = next_random(candidates) % candidates->seen;
        if (drawn >= CANDIDATES_LISTED_MAX)
            return true;
        slot = (uint32_t)drawn;
    } else if (candidates->count == candidates->capacity) {
        uint32_t capacity = candidates->capacity ? 2 * candidates->capacity : 64;
        CandidateName *grown = (CandidateName *)realloc(candidates->names, capacity * sizeof(CandidateName));
        if (grown == NULL)
            return false;
        candidates->names = grown;
        candidates->capacity = capacity;
    }
    if (slot == candidates->count)
        candidates->count++;
    copy_text(candidates->names[slot], name, MAX_PATH);
    return true;
}

// One listing of the folder, read to its end unless the run ends first: the folder is
// read once however the candidates are visited.
static void list_candidates(Candidates *candidates, const wchar_t *long_folder, const wchar_t *wildcard,
                            bool (*matches)(const WIN32_FIND_DATAW *entry))
{
    // A root's backslash is the one that the join puts in.
    wchar_t path[LONG_PATH_CAPACITY];
    copy_text(path, long_folder, LONG_PATH_CAPACITY);
    size_t length = wcslen(path);
    if (path[length - 1] == L'\\')
        path[length - 1] = 0;
    WIN32_FIND_DATAW entry;
    if (!join_path(path, path, wildcard, LONG_PATH_CAPACITY))
        return;
    HANDLE find =
        FindFirstFileExW(path, FindExInfoBasic, &entry, FindExSearchNameMatch, NULL, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        if (matches(&entry) && !keep_candidate(candidates, entry.cFileName))
            break;
    } while (!sweep_stopped() && FindNextFileW(find, &entry));
    FindClose(find);
}

// What one start has done so far.
struct SweepCounts {
    uint32_t candidates_opened, trees_removed, feedback_files_removed;
};

// Hands each candidate to `visit`, from a place drawn at random and round to it again,
// until `visit` says that the start has done enough or the run ends.
static void visit_candidates(const wchar_t *folder, const wchar_t *wildcard,
                             bool (*matches)(const WIN32_FIND_DATAW *entry),
                             bool (*visit)(HANDLE folder, const wchar_t *name, SweepCounts *counts),
                             SweepCounts *counts)
{
    wchar_t long_folder[LONG_PATH_CAPACITY];
    if (!make_long_folder(long_folder, folder))
        return;
    HANDLE opened = open_sweep_folder(long_folder);
    if (opened == INVALID_HANDLE_VALUE)
        return;
    Candidates candidates = {};
    seed_random(&candidates);
    list_candidates(&candidates, long_folder, wildcard, matches);
    uint32_t index = candidates.count ? (uint32_t)(next_random(&candidates) % candidates.count) : 0;
    for (uint32_t visited = 0; visited < candidates.count && !sweep_stopped(); visited++) {
        if (!visit(opened, candidates.names[index], counts))
            break;
        index = (index + 1) % candidates.count;
    }
    free(candidates.names);
    CloseHandle(opened);
}

// ---- The directories of earlier runs -------------------------------------------------

// True when the open directory lists nothing but, perhaps, a pending mark.
static bool lists_nothing_but_pending_mark(HANDLE directory)
{
    alignas(8) uint8_t buffer[4096];
    FILE_INFO_BY_HANDLE_CLASS listing = FileFullDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(directory, listing, buffer, sizeof buffer)) {
        listing = FileFullDirectoryInfo;
        for (const uint8_t *at = buffer;;) {
            const FILE_FULL_DIR_INFO *entry = (const FILE_FULL_DIR_INFO *)at;
            size_t units = entry->FileNameLength / sizeof(wchar_t);
            bool dots = entry->FileName[0] == L'.' && (units == 1 || (units == 2 && entry->FileName[1] == L'.'));
            bool pending = units == wcslen(PENDING_MARKER_NAME) &&
                           wmemcmp(entry->FileName, PENDING_MARKER_NAME, units) == 0;
            if (!dots && !pending)
                return false;
            if (entry->NextEntryOffset == 0)
                break;
            at += entry->NextEntryOffset;
        }
    }
    return GetLastError() == ERROR_NO_MORE_FILES;
}

static bool made_long_ago(HANDLE directory)
{
    FILE_BASIC_INFO basic;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    uint64_t current = ((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime;
    if (!GetFileInformationByHandleEx(directory, FileBasicInfo, &basic, sizeof basic))
        return false;
    uint64_t latest = (uint64_t)(basic.CreationTime.QuadPart > basic.LastWriteTime.QuadPart
                                     ? basic.CreationTime.QuadPart
                                     : basic.LastWriteTime.QuadPart);
    return latest + UNMARKED_LEFTOVER_AGE < current;
}

static bool delete_open_entry(HANDLE entry)
{
    FILE_DISPOSITION_INFO disposition = {TRUE};
    bool deleted = SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition);
    CloseHandle(entry);
    return deleted;
}

// A directory with a run's name whose launcher was stopped before its mark was in place:
// empty, or holding only the pending mark, which nobody holds, and made long enough ago
// that no launcher is still between the two. It goes, opened as the candidate that was
// checked, shared with no other deletion. The candidate is closed here.
static bool remove_if_never_marked(HANDLE folder, const wchar_t *name, HANDLE candidate)
{
    HANDLE root = reopen_leftover_for_removal(folder, name, candidate);
    CloseHandle(candidate);
    if (root == INVALID_HANDLE_VALUE)
        return false;
    if (!made_long_ago(root) || !lists_nothing_but_pending_mark(root)) {
        CloseHandle(root);
        return false;
    }
    HANDLE pending = open_relative(root, PENDING_MARKER_NAME, DELETE, FILE_SHARE_DELETE, FILE_OPEN,
                                   FILE_NON_DIRECTORY_FILE, false);
    if (pending == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND) {
        CloseHandle(root);
        return false;
    }
    if (pending != INVALID_HANDLE_VALUE && !delete_open_entry(pending)) {
        CloseHandle(root);
        return false;
    }
    return delete_open_entry(root);
}

// A leftover is ours (a mark that we may trust, in a directory that we may trust, both
// decided on the handles that the removal then uses), it is a run's own directory or an
// old tree moved aside (a reused tree is never a leftover), and no process of its run is
// left (the mark can be taken). The clean-up lock is not taken: the run's end, which
// takes it, stops the sweep rather than wait for a tree.
//
// A reused tree of another version is one too (`other_version`), once this start has seen
// that its tree marker names this very company and product with another version, and
// nobody uses it: it is marked as moved aside first, so that a removal that the run's end
// stops is finished by a later start. A tree whose marker names anyone else, or nobody (an
// older release's), stays.
static bool remove_if_leftover(HANDLE folder, const wchar_t *name, bool other_version, const std::atomic<bool> *stop)
{
    bool removed = false;
    HANDLE root = open_leftover_root(folder, name);
    HANDLE marker = root != INVALID_HANDLE_VALUE ? take_run_marker(root) : INVALID_HANDLE_VALUE;
    if (root != INVALID_HANDLE_VALUE && marker == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND &&
        !other_version)
        return remove_if_never_marked(folder, name, root);
    RunMarkKind kind = marker != INVALID_HANDLE_VALUE ? read_mark_kind(marker) : MARK_UNKNOWN;
    if (other_version && kind == MARK_TREE && holds_tree_of_other_version(root) && write_mark_kind(marker, MARK_ASIDE))
        kind = MARK_ASIDE;
    if (kind == MARK_RUN || kind == MARK_ASIDE) {
        removed = remove_leftover_tree(folder, name, root, marker, stop);
    } else {
        if (marker != INVALID_HANDLE_VALUE)
            CloseHandle(marker);
        if (root != INVALID_HANDLE_VALUE)
            CloseHandle(root);
    }
    return removed;
}

static bool may_open_more(const SweepCounts *counts)
{
    return counts->trees_removed < SWEEP_TREES_MAX && counts->candidates_opened < SWEEP_CANDIDATES_MAX;
}

static bool visit_tree(HANDLE folder, const wchar_t *name, bool other_version, SweepCounts *counts)
{
    counts->candidates_opened++;
    if (remove_if_leftover(folder, name, other_version, &launcher_state.sweep_stop))
        counts->trees_removed++;
    return may_open_more(counts);
}

static bool visit_run_directory(HANDLE folder, const wchar_t *name, SweepCounts *counts)
{
    return visit_tree(folder, name, false, counts);
}

// Beside another version's tree: its fresh directories and old trees are leftovers as
// any run's are.
static bool visit_other_version(HANDLE folder, const wchar_t *name, SweepCounts *counts)
{
    return visit_tree(folder, name, is_other_version_name(name), counts);
}

static bool is_plain_directory_entry(const WIN32_FIND_DATAW *entry)
{
    DWORD attributes = entry->dwFileAttributes;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// What the listing shows to be no plain directory is never one of ours to remove (the
// handle decides again), and takes no place among the candidates.
static bool is_leftover_candidate(const WIN32_FIND_DATAW *entry)
{
    return is_plain_directory_entry(entry) && is_leftover_name(entry->cFileName);
}

static bool is_other_version_candidate(const WIN32_FIND_DATAW *entry)
{
    return is_plain_directory_entry(entry) &&
           (is_other_version_name(entry->cFileName) || is_other_version_leftover_name(entry->cFileName));
}

// The folder that holds `directory`, and the directory's name in `leaf`; false for none.
static bool split_folder(wchar_t *folder, const wchar_t *directory, const wchar_t **leaf)
{
    copy_text(folder, directory, PATH_CAPACITY);
    ptrdiff_t backslash = find_last_backslash(folder, 1);
    if (backslash < 0)
        return false;
    folder[backslash] = 0;
    *leaf = directory + backslash + 1;
    return true;
}

// The old tree that this run moved aside goes first. The run's end stops its removal as it
// stops the rest of the sweep: the tree keeps its mark and its name, one that runs of this
// build give, and a later start finishes it.
static void remove_tree_moved_aside(void)
{
    LauncherState *s = &launcher_state;
    wchar_t folder[PATH_CAPACITY], long_folder[LONG_PATH_CAPACITY];
    const wchar_t *leaf = NULL;
    if (s->aside_directory[0] == 0 || !split_folder(folder, s->aside_directory, &leaf) ||
        !make_long_folder(long_folder, folder))
        return;
    HANDLE opened = open_sweep_folder(long_folder);
    if (opened == INVALID_HANDLE_VALUE)
        return;
    remove_if_leftover(opened, leaf, false, &s->sweep_stop);
    CloseHandle(opened);
}

static void sweep_run_directories(SweepCounts *counts)
{
    LauncherState *s = &launcher_state;
    wchar_t folder[PATH_CAPACITY], wildcard[PATH_CAPACITY];
    const wchar_t *leaf = NULL;
    if (!split_folder(folder, s->target_directory, &leaf))
        return;
    if (prepare_leftover_names(wildcard))
        visit_candidates(folder, wildcard, is_leftover_candidate, visit_run_directory, counts);
    // Reuse mode, a version in the tree's name: every new version would leave the tree of
    // the one before it for good.
    if (prepare_other_version_names(wildcard) && may_open_more(counts))
        visit_candidates(folder, wildcard, is_other_version_candidate, visit_other_version, counts);
}

// ---- Splash feedback files -------------------------------------------------------------

// The process identifier in "onefile_<pid>_splash_feedback.tmp"; false for another name.
static bool parse_feedback_file_name(const wchar_t *name, DWORD *process_id)
{
    size_t prefix = wcslen(FEEDBACK_FILE_PREFIX);
    if (wcsncmp(name, FEEDBACK_FILE_PREFIX, prefix) != 0)
        return false;
    const wchar_t *at = name + prefix;
    uint64_t value = 0;
    const wchar_t *digits = at;
    for (; *at >= L'0' && *at <= L'9' && value <= 0xFFFFFFFFu; at++)
        value = value * 10 + (uint64_t)(*at - L'0');
    *process_id = (DWORD)value;
    return at != digits && value <= 0xFFFFFFFFu && wcscmp(at, FEEDBACK_FILE_SUFFIX) == 0;
}

static bool is_feedback_file_candidate(const WIN32_FIND_DATAW *entry)
{
    DWORD process_id = 0;
    return !(entry->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
           parse_feedback_file_name(entry->cFileName, &process_id) && process_id != GetCurrentProcessId();
}

static uint64_t ticks_of(FILETIME time)
{
    return ((uint64_t)time.dwHighDateTime << 32) | time.dwLowDateTime;
}

// The launcher that made a feedback file has ended: its process is gone, or the number
// names a process started after the file was last written. A launcher that gets the
// number of one that ended empties the file and so writes it anew; its creation time,
// which the file keeps, would not tell.
static bool launcher_has_ended(DWORD process_id, uint64_t written)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (process == NULL)
        return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process; else beyond our reach
    DWORD status = 0;
    FILETIME created, exited, kernel, user;
    bool ended = GetExitCodeProcess(process, &status) && status != STILL_ACTIVE;
    if (!ended && GetProcessTimes(process, &created, &exited, &kernel, &user))
        ended = ticks_of(created) > written;
    CloseHandle(process);
    return ended;
}


// The file is opened shared with no writer, so that it cannot be written anew before it
// goes; one that a launcher is making right now cannot be opened at all.
static bool visit_feedback_file(HANDLE folder, const wchar_t *name, SweepCounts *counts)
{
    DWORD process_id = 0;
    parse_feedback_file_name(name, &process_id);
    HANDLE file = open_relative(folder, name, FILE_READ_ATTRIBUTES | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                FILE_OPEN, FILE_NON_DIRECTORY_FILE, false);
    if (file == INVALID_HANDLE_VALUE)
        return true;
    FILE_BASIC_INFO basic;
    if (is_entry_of(file, folder, name) && GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) &&
        launcher_has_ended(process_id, (uint64_t)basic.LastWriteTime.QuadPart)) {
        FILE_DISPOSITION_INFO disposition = {TRUE};
        if (SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition))
            counts->feedback_files_removed++;
    }
    CloseHandle(file);
    return counts->feedback_files_removed < SWEEP_FEEDBACK_FILES_MAX;
}

static void sweep_feedback_files(SweepCounts *counts)
{
    wchar_t temp[PATH_CAPACITY];
    if (!expand_spec(temp, L"{TEMP}", PATH_CAPACITY))
        return;
    visit_candidates(temp, FEEDBACK_FILE_WILDCARD, is_feedback_file_candidate, visit_feedback_file, counts);
}

static DWORD WINAPI run_sweep(void *)
{
    remove_tree_moved_aside();
    SweepCounts counts = {};
    sweep_run_directories(&counts);
    sweep_feedback_files(&counts);
    return 0;
}

void start_leftover_sweep(void)
{
    LauncherState *s = &launcher_state;
    // Below the child's priority: the application's start comes first.
    s->sweep_thread = CreateThread(NULL, 0, run_sweep, NULL, CREATE_SUSPENDED, NULL);
    if (s->sweep_thread == NULL)
        return;
    SetThreadPriority(s->sweep_thread, THREAD_PRIORITY_BELOW_NORMAL);
    // A thread that never runs would never end: the run's end would wait for it for good.
    if (ResumeThread(s->sweep_thread) == (DWORD)-1) {
        TerminateThread(s->sweep_thread, 0);
        CloseHandle(s->sweep_thread);
        s->sweep_thread = NULL;
    }
}

void stop_leftover_sweep(void)
{
    LauncherState *s = &launcher_state;
    s->sweep_stop.store(true, std::memory_order_relaxed);
    if (s->sweep_thread != NULL)
        WaitForSingleObject(s->sweep_thread, INFINITE);
}
