#include "launcher/tree_reuse.h"
#include "launcher/tree_removal.h"
#include "attached/tree_marker.h"
#include "paths/expand_spec.h"
#include "base/fatal_error.h"
#include "base/launcher_state.h"
#include "base/wide_text.h"

#include <stdlib.h>
#include <wchar.h>

// Appended to the reused directory's path: this run's fresh directory. The child expands
// it to the same name from the variables it inherits.
#define FRESH_SUFFIX_SPEC L".onefile-{PID}-{TIME}"
#define FRESH_SUFFIX_MARK L".onefile-"
#define ASIDE_SUFFIX L"-old"
enum : size_t { SUFFIX_CAPACITY = 64 };

// A spec names {PID} or {TIME} (in any letter case) when a fresh directory is per run.
static bool spec_names(const wchar_t *spec, const wchar_t *variable)
{
    size_t length = wcslen(variable);
    for (const wchar_t *at = spec; *at; at++)
        if (_wcsnicmp(at, variable, length) == 0)
            return true;
    return false;
}

bool target_spec_reuses(void)
{
    return !spec_names(TARGET_DIRECTORY_SPEC, L"{PID}") && !spec_names(TARGET_DIRECTORY_SPEC, L"{TIME}");
}

void prepare_reuse_directories(void)
{
    LauncherState *s = &launcher_state;
    copy_text(s->reused_directory, s->target_directory, PATH_CAPACITY);
    wchar_t suffix[SUFFIX_CAPACITY];
    if (!expand_spec(suffix, FRESH_SUFFIX_SPEC, SUFFIX_CAPACITY))
        fatal_spec_error(FRESH_SUFFIX_SPEC);
    copy_text(s->fresh_directory, s->reused_directory, PATH_CAPACITY);
    append_text(s->fresh_directory, suffix, PATH_CAPACITY);
}

bool use_reused_directory(void)
{
    LauncherState *s = &launcher_state;
    if (hold_matching_tree(s->reused_directory)) {
        s->keep_target_directory = true;
        return true;
    }
    copy_text(s->target_directory, s->fresh_directory, PATH_CAPACITY);
    return false;
}

static bool run_from_reused_directory(void)
{
    LauncherState *s = &launcher_state;
    if (!MoveFileExW(s->fresh_directory, s->reused_directory, 0))
        return false;
    copy_text(s->target_directory, s->reused_directory, PATH_CAPACITY);
    s->keep_target_directory = true;
    return true;
}

// An old tree of ours (it has a marker) that no launcher uses and that holds other data
// goes aside, to be removed at the end. A directory without a marker is not ours, and
// one in use may not move: the run then keeps its fresh directory.
static bool move_old_tree_aside(void)
{
    LauncherState *s = &launcher_state;
    bool same_data = false;
    HANDLE old_marker = take_tree_exclusively(s->reused_directory, &same_data);
    if (old_marker == INVALID_HANDLE_VALUE)
        return false;
    bool moved = false;
    if (!same_data) {
        copy_text(s->aside_directory, s->fresh_directory, PATH_CAPACITY);
        append_text(s->aside_directory, ASIDE_SUFFIX, PATH_CAPACITY);
        moved = MoveFileExW(s->reused_directory, s->aside_directory, 0) != 0;
        s->aside_pending = moved;
    }
    CloseHandle(old_marker);
    return moved;
}

void install_fresh_tree(void)
{
    LauncherState *s = &launcher_state;
    write_tree_marker(s->fresh_directory);
    // The clean-up reads the target directory and whether to keep it: both change together.
    EnterCriticalSection(&s->cleanup_lock);
    if (!run_from_reused_directory() && move_old_tree_aside())
        run_from_reused_directory();
    // A fresh directory that stays one is removed at the end: its marker may not hold it.
    if (!s->keep_target_directory) {
        CloseHandle(s->tree_marker);
        s->tree_marker = NULL;
    }
    LeaveCriticalSection(&s->cleanup_lock);
}

void take_parents_directory(void)
{
    LauncherState *s = &launcher_state;
    DWORD attributes = GetFileAttributesW(s->fresh_directory);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        copy_text(s->target_directory, s->fresh_directory, PATH_CAPACITY);
    else
        // The reused tree, which other runs share: never removed, not even on a console event.
        s->keep_target_directory = true;
}

static bool parse_decimal(const wchar_t **at, uint64_t *value)
{
    const wchar_t *p = *at;
    *value = 0;
    for (; *p >= L'0' && *p <= L'9'; p++)
        *value = *value * 10 + (uint64_t)(*p - L'0');
    bool any = p != *at;
    *at = p;
    return any;
}

// A launcher still runs when its process does and was created by the time its fresh
// directory was named: a process identifier handed out again names a later process.
static bool launcher_still_runs(DWORD process_id, uint64_t start_time)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (process == NULL)
        return GetLastError() != ERROR_INVALID_PARAMETER;  // it exists, beyond our reach
    DWORD status = 0;
    FILETIME created, exited, kernel, user;
    bool runs = true;
    if (GetExitCodeProcess(process, &status) && status != STILL_ACTIVE)
        runs = false;
    else if (GetProcessTimes(process, &created, &exited, &kernel, &user) &&
             (((uint64_t)created.dwHighDateTime << 32) | created.dwLowDateTime) > start_time)
        runs = false;
    CloseHandle(process);
    return runs;
}

// `name` is "<leaf>.onefile-<pid>-<time>" or that with "-old": a fresh directory or an old
// tree moved aside. True when the launcher that named it has ended.
static bool is_leftover(const wchar_t *name, const wchar_t *leaf)
{
    size_t leaf_length = wcslen(leaf), mark_length = wcslen(FRESH_SUFFIX_MARK);
    if (_wcsnicmp(name, leaf, leaf_length) != 0 || _wcsnicmp(name + leaf_length, FRESH_SUFFIX_MARK, mark_length) != 0)
        return false;
    const wchar_t *at = name + leaf_length + mark_length;
    uint64_t process_id, start_time;
    if (!parse_decimal(&at, &process_id) || *at++ != L'-' || !parse_decimal(&at, &start_time))
        return false;
    if (*at != 0 && wcscmp(at, ASIDE_SUFFIX) != 0)
        return false;
    return !launcher_still_runs((DWORD)process_id, start_time);
}

static void remove_dead_siblings(void)
{
    LauncherState *s = &launcher_state;
    wchar_t parent[PATH_CAPACITY], pattern[PATH_CAPACITY];
    copy_text(parent, s->reused_directory, PATH_CAPACITY);
    ptrdiff_t backslash = find_last_backslash(parent, 1);
    if (backslash < 0)
        return;
    parent[backslash] = 0;
    const wchar_t *leaf = s->reused_directory + backslash + 1;
    copy_text(pattern, s->reused_directory, PATH_CAPACITY);
    append_text(pattern, FRESH_SUFFIX_MARK L"*", PATH_CAPACITY);

    WIN32_FIND_DATAW entry;
    HANDLE listing = FindFirstFileW(pattern, &entry);
    if (listing == INVALID_HANDLE_VALUE)
        return;
    do {
        if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !is_leftover(entry.cFileName, leaf))
            continue;
        wchar_t path[PATH_CAPACITY];
        if (!join_path(path, parent, entry.cFileName, PATH_CAPACITY))
            abort_process();
        remove_directory_tree(path);
    } while (FindNextFileW(listing, &entry));
    FindClose(listing);
}

void remove_leftover_trees(void)
{
    LauncherState *s = &launcher_state;
    // The removal walk's buffers belong to whoever holds the clean-up lock.
    EnterCriticalSection(&s->cleanup_lock);
    if (s->aside_pending)
        remove_directory_tree(s->aside_directory);
    s->aside_pending = false;
    remove_dead_siblings();
    LeaveCriticalSection(&s->cleanup_lock);
}
