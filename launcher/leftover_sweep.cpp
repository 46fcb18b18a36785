#include "launcher/leftover_sweep.h"
#include "launcher/tree_removal.h"
#include "launcher/tree_reuse.h"
#include "attached/run_marker.h"
#include "paths/expand_spec.h"
#include "base/launcher_state.h"
#include "base/wide_text.h"

#include <wchar.h>

// A %TEMP% of 100,000 entries must not make a start slow: each listing stops after this
// many matching entries, and each start removes this many leftovers at most.
enum : int { SWEEP_ENTRIES_MAX = 256, SWEEP_TREES_MAX = 3, SWEEP_FEEDBACK_FILES_MAX = 16 };

#define FEEDBACK_FILE_PREFIX L"onefile_"
#define FEEDBACK_FILE_SUFFIX L"_splash_feedback.tmp"
enum : size_t { VARIABLE_CAPACITY = 64 };

// The names that runs of this build give their directories beside this run's: for a
// per-run spec its last component, with {PID} and {TIME} as wildcards and the build-time
// texts filled in. False when that component names neither: every run's directory then
// differs further up, or it is the reused one. The pattern fits wherever this run's own
// directory did: the wildcards are shorter than the values they stand for.
static bool build_run_directory_pattern(wchar_t *pattern)
{
    const wchar_t *spec = TARGET_DIRECTORY_SPEC;
    const wchar_t *leaf = wcsrchr(spec, L'\\');
    leaf = leaf != NULL ? leaf + 1 : spec;
    pattern[0] = 0;
    bool per_run = false;
    for (const wchar_t *at = leaf; *at;) {
        const wchar_t *close = *at == L'{' ? wcschr(at, L'}') : NULL;
        if (close == NULL) {
            append_char(pattern, *at++, PATH_CAPACITY);
            continue;
        }
        wchar_t variable[VARIABLE_CAPACITY];
        size_t length = (size_t)(close - at) + 1;
        if (length >= VARIABLE_CAPACITY)
            return false;
        wmemcpy(variable, at, length);
        variable[length] = 0;
        at = close + 1;
        if (_wcsicmp(variable, L"{PID}") == 0 || _wcsicmp(variable, L"{TIME}") == 0) {
            per_run = true;
            append_char(pattern, L'*', PATH_CAPACITY);
        } else {
            wchar_t value[PATH_CAPACITY];
            if (!expand_spec(value, variable, PATH_CAPACITY))
                return false;
            append_text(pattern, value, PATH_CAPACITY);
        }
    }
    return per_run;
}

// The folder that holds this run's directory, and the pattern of its siblings that runs
// make; false when there is none.
static bool find_sibling_pattern(wchar_t *folder, wchar_t *pattern)
{
    LauncherState *s = &launcher_state;
    copy_text(folder, s->target_directory, PATH_CAPACITY);
    ptrdiff_t backslash = find_last_backslash(folder, 1);
    if (backslash < 0)
        return false;
    folder[backslash] = 0;
    if (s->reuse_mode) {
        leftover_sibling_pattern(pattern);
        return true;
    }
    return build_run_directory_pattern(pattern);
}

// A leftover is ours (it carries a run marker that we may trust) and no process of its
// run is left (the marker can be taken). Taken, it stays so until the tree is gone: a
// second sweep at the same time passes it by. A marker that can be taken in a tree whose
// root another removal holds is that of a run removing its own tree: it is left to it
// and counts for nothing. The removal walk's buffers belong to whoever holds the clean-up
// lock.
static bool remove_if_leftover(const wchar_t *path)
{
    LauncherState *s = &launcher_state;
    HANDLE marker = take_run_marker(path);
    if (marker == INVALID_HANDLE_VALUE)
        return false;
    EnterCriticalSection(&s->cleanup_lock);
    bool removed = remove_leftover_tree(path, marker);
    LeaveCriticalSection(&s->cleanup_lock);
    return removed;
}

static void sweep_run_directories(void)
{
    wchar_t folder[PATH_CAPACITY], pattern[PATH_CAPACITY], path[PATH_CAPACITY];
    if (!find_sibling_pattern(folder, pattern) || !join_path(path, folder, pattern, PATH_CAPACITY))
        return;
    WIN32_FIND_DATAW entry;
    HANDLE listing = FindFirstFileExW(path, FindExInfoBasic, &entry, FindExSearchLimitToDirectories, NULL,
                                      FIND_FIRST_EX_LARGE_FETCH);
    if (listing == INVALID_HANDLE_VALUE)
        return;
    int examined = 0, removed = 0;
    do {
        if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        if (join_path(path, folder, entry.cFileName, PATH_CAPACITY) && remove_if_leftover(path))
            removed++;
    } while (++examined < SWEEP_ENTRIES_MAX && removed < SWEEP_TREES_MAX && FindNextFileW(listing, &entry));
    FindClose(listing);
}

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

// The launcher that made a feedback file at `made` has ended: its process is gone, or its
// number now names a process started after the file was made.
static bool launcher_has_ended(DWORD process_id, FILETIME made)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (process == NULL)
        return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process; else beyond our reach
    DWORD status = 0;
    FILETIME created, exited, kernel, user;
    bool ended = GetExitCodeProcess(process, &status) && status != STILL_ACTIVE;
    if (!ended && GetProcessTimes(process, &created, &exited, &kernel, &user))
        ended = CompareFileTime(&created, &made) > 0;
    CloseHandle(process);
    return ended;
}

static void sweep_feedback_files(void)
{
    LauncherState *s = &launcher_state;
    wchar_t temp[PATH_CAPACITY], path[PATH_CAPACITY];
    if (!expand_spec(temp, L"{TEMP}", PATH_CAPACITY) ||
        !join_path(path, temp, FEEDBACK_FILE_PREFIX L"*" FEEDBACK_FILE_SUFFIX, PATH_CAPACITY))
        return;
    WIN32_FIND_DATAW entry;
    HANDLE listing = FindFirstFileExW(path, FindExInfoBasic, &entry, FindExSearchNameMatch, NULL,
                                      FIND_FIRST_EX_LARGE_FETCH);
    if (listing == INVALID_HANDLE_VALUE)
        return;
    int examined = 0, removed = 0;
    do {
        DWORD process_id = 0;
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            !parse_feedback_file_name(entry.cFileName, &process_id) || process_id == GetCurrentProcessId() ||
            !launcher_has_ended(process_id, entry.ftCreationTime))
            continue;
        EnterCriticalSection(&s->cleanup_lock);
        remove_file_in_directory(temp, entry.cFileName);
        LeaveCriticalSection(&s->cleanup_lock);
        removed++;
    } while (++examined < SWEEP_ENTRIES_MAX && removed < SWEEP_FEEDBACK_FILES_MAX && FindNextFileW(listing, &entry));
    FindClose(listing);
}

static DWORD WINAPI run_sweep(void *)
{
    sweep_run_directories();
    sweep_feedback_files();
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
    ResumeThread(s->sweep_thread);
}

void finish_leftover_sweep(void)
{
    LauncherState *s = &launcher_state;
    if (s->sweep_thread != NULL)
        WaitForSingleObject(s->sweep_thread, INFINITE);
}
