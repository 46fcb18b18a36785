#include "launcher/tree_reuse.h"
#include "attached/tree_marker.h"
#include "paths/expand_spec.h"
#include "base/fatal_error.h"
#include "base/launcher_state.h"
#include "base/wide_text.h"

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
// goes aside, where the sweep of leftovers removes it. A directory without a marker is
// not ours, and one in use may not move: the run then keeps its fresh directory.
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
    LeaveCriticalSection(&s->cleanup_lock);
}

void leftover_sibling_pattern(wchar_t *pattern)
{
    const wchar_t *reused = launcher_state.reused_directory;
    ptrdiff_t backslash = find_last_backslash(reused, 1);
    copy_text(pattern, reused + backslash + 1, PATH_CAPACITY);
    append_text(pattern, FRESH_SUFFIX_MARK L"*", PATH_CAPACITY);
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
