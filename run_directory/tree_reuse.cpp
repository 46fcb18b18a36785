#include "run_directory/tree_reuse.h"
#include "run_directory/run_directory.h"
#include "run_directory/tree_removal.h"
#include "run_directory/run_marker.h"
#include "run_directory/tree_marker.h"
#include "run_directory/private_access.h"
#include "paths/expand_spec.h"
#include "paths/run_directory_names.h"
#include "state/launcher_state.h"
#include "base/spec_rules.h"
#include "base/environment.h"
#include "base/fatal_error.h"
#include "base/long_path.h"
#include "base/relative_open.h"
#include "base/wide_text.h"

#include <stdlib.h>
#include <wchar.h>

constexpr size_t SUFFIX_CAPACITY = 64;
constexpr wchar_t CHOSEN_REUSED[] = L"reused";
constexpr wchar_t CHOSEN_FRESH[] = L"fresh";

bool target_spec_reuses(void)
{
    return !spec_is_per_run(TARGET_DIRECTORY_SPEC);
}

void prepare_fresh_directory(void)
{
    LauncherState *s = &launcher_state;
    wchar_t suffix[SUFFIX_CAPACITY];
    if (!expand_spec(suffix, FRESH_SUFFIX_SPEC, SUFFIX_CAPACITY))
        fatal_spec_error(FRESH_SUFFIX_SPEC);
    copy_text(s->fresh_directory, s->target_directory, PATH_CAPACITY);
    append_text(s->fresh_directory, suffix, PATH_CAPACITY);
}

// The reused directory as itself, when it is a plain directory that the current user,
// SYSTEM or the Administrators own; with `for_rename`, shared with no other deletion.
static HANDLE open_reused_root(bool for_rename)
{
    LauncherState *s = &launcher_state;
    DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | (for_rename ? 0 : FILE_SHARE_DELETE);
    ACCESS_MASK access = READ_CONTROL | FILE_LIST_DIRECTORY | FILE_TRAVERSE;
    if (for_rename)
        access |= DELETE | FILE_WRITE_ATTRIBUTES;  // and, a tree that can never be marked, its removal
    HANDLE root = open_plain_directory(s->target_directory, access, sharing);
    if (root != INVALID_HANDLE_VALUE && !has_trusted_owner(root)) {
        CloseHandle(root);
        return INVALID_HANDLE_VALUE;
    }
    return root;
}

bool use_reused_directory(void)
{
    LauncherState *s = &launcher_state;
    HANDLE root = open_reused_root(false);
    FileIdentity identity;
    bool held = root != INVALID_HANDLE_VALUE && read_file_identity(root, &identity) &&
                hold_matching_tree(root, s->target_directory);
    if (root != INVALID_HANDLE_VALUE)
        CloseHandle(root);
    // The mark alone is a file that the application may delete: the tree itself is held
    // too. A tree that cannot be is in the middle of a move or a removal.
    if (held && !hold_run_root(s->target_directory, &identity)) {
        release_run_marker();
        held = false;
    }
    if (held)
        use_run_directory(s->target_directory, true);
    else
        use_run_directory(s->fresh_directory, false);
    return held;
}

static bool run_from_reused_directory(void)
{
    LauncherState *s = &launcher_state;
    wchar_t long_fresh[LONG_PATH_CAPACITY], long_reused[LONG_PATH_CAPACITY];
    if (!make_long_path(long_fresh, s->fresh_directory, LONG_PATH_CAPACITY) ||
        !make_long_path(long_reused, s->target_directory, LONG_PATH_CAPACITY) ||
        !MoveFileExW(long_fresh, long_reused, 0))
        return false;
    // In its place the tree is a reused one, not the run's own: its mark says so, and no
    // sweep takes it for a leftover. A mark that cannot say so leaves it the run's own,
    // removed at the end as a fresh directory would be.
    // Held open itself too, as a tree found in place is; one that cannot be (something
    // opened it for deletion in the moment since its rename) is held by its mark alone.
    bool reused = write_mark_kind(s->run_marker, MARK_TREE);
    if (reused)
        hold_run_root(s->target_directory, &s->run_directory_identity);
    use_run_directory(s->target_directory, reused);
    return true;
}

// Renames the open directory to the full path `destination`: the directory that the
// caller checked, whatever its old path names by now.
static bool rename_open_directory(HANDLE directory, const wchar_t *destination)
{
    // The system's own form of the name: \??\C:\... or \??\UNC\server\share\..., which is
    // the long form with its second character a question mark.
    wchar_t native[LONG_PATH_CAPACITY];
    if (!make_long_path(native, destination, LONG_PATH_CAPACITY) || native[2] != L'?')
        return false;
    native[1] = L'?';
    return rename_open_entry(directory, NULL, native);
}

// An old tree of this product that no launcher uses and that holds other data goes aside,
// marked as such first, where the sweep of leftovers removes it. A directory without our
// marks, or whose marker names another company or product (or none: an older release's),
// is not ours to replace, and one in use may not move (its runs hold the tree itself, which
// then cannot be opened for deletion, as well as its mark): the run then keeps its fresh
// directory. A tree of this product whose mark's name something else has taken goes at once.
static bool move_old_tree_aside(void)
{
    LauncherState *s = &launcher_state;
    HANDLE root = open_reused_root(true);
    if (root == INVALID_HANDLE_VALUE)
        return false;
    copy_text(s->aside_directory, s->fresh_directory, PATH_CAPACITY);
    append_text(s->aside_directory, ASIDE_SUFFIX, PATH_CAPACITY);
    bool same_data = false, same_product = false, moved = false;
    HANDLE old_marker = take_tree_exclusively(root, s->target_directory, &same_data, &same_product);
    if (old_marker != INVALID_HANDLE_VALUE) {
        if (same_product && !same_data && write_mark_kind(old_marker, MARK_ASIDE))
            moved = rename_open_directory(root, s->aside_directory);
        CloseHandle(old_marker);
    } else if (tree_mark_is_unusable(root) && rename_open_directory(root, s->aside_directory)) {
        remove_open_tree(root);
        s->aside_directory[0] = 0;
        return true;
    }
    CloseHandle(root);
    if (!moved)
        s->aside_directory[0] = 0;
    return moved;
}

void install_fresh_tree(void)
{
    LauncherState *s = &launcher_state;
    write_tree_marker(s->fresh_directory);
    // No clean-up may come between the rename and the run's directory that names its result.
    EnterCriticalSection(&s->cleanup_lock);
    if (!run_from_reused_directory() && move_old_tree_aside())
        run_from_reused_directory();
    LeaveCriticalSection(&s->cleanup_lock);
}

void publish_chosen_directory(void)
{
    LauncherState *s = &launcher_state;
    set_env_var(TREE_VARIABLE, s->keep_run_directory ? CHOSEN_REUSED : CHOSEN_FRESH);
}

void take_parents_directory(void)
{
    LauncherState *s = &launcher_state;
    wchar_t *chosen = get_env_var(TREE_VARIABLE);
    bool fresh = chosen != NULL && wcscmp(chosen, CHOSEN_FRESH) == 0;
    free(chosen);
    // The reused tree, which other runs share, is never removed, not even on a console event.
    if (fresh)
        use_run_directory(s->fresh_directory, false);
    else
        use_run_directory(s->target_directory, true);
    // The module is loaded from it by path: only from a directory of the user's own.
    HANDLE root = open_plain_directory(s->run_directory, READ_CONTROL,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (root == INVALID_HANDLE_VALUE)
        return;
    bool trusted = has_trusted_owner(root);
    CloseHandle(root);
    if (!trusted)
        fatal_foreign_folder(s->run_directory);
}
