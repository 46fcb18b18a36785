#include "attached/directory_cache.h"
#include "state/launcher_state.h"
#include "base/fatal_error.h"
#include "base/long_path.h"
#include "base/wide_text.h"
#include "paths/expand_spec.h"

#include <windows.h>
#include <stdlib.h>

constexpr wchar_t HOME_SPEC[] = L"{HOME}";

// Cuts `path` at its last backslash (never the first character, nor one inside the
// volume's part of a long path); false when it has none.
static bool cut_at_last_backslash(wchar_t *path)
{
    size_t root = long_path_root_length(path);
    ptrdiff_t backslash = find_last_backslash(path, root > 1 ? root : 1);
    if (backslash < 0)
        return false;
    path[backslash] = 0;
    return true;
}

// Tries the nearest directory first and climbs only while attempts fail; on the way back
// down each directory is tried once more (for T\a\b\f with only T present: T\a\b fails,
// T\a succeeds, T\a\b succeeds). Iterative, so a path of 2047 levels needs no deep stack:
// one buffer serves every level, climbing cuts it at a backslash, descending puts the
// backslash back at the current end.
static bool climb_and_create(const wchar_t *path)
{
    wchar_t directory[LONG_PATH_CAPACITY];
    copy_text(directory, path, LONG_PATH_CAPACITY);
    if (!cut_at_last_backslash(directory))
        return true;
    if (create_directory_cached(directory))
        return true;

    int levels_climbed = 0;
    bool exists;
    for (;;) {
        if (!cut_at_last_backslash(directory)) {
            // The topmost directory failed and has nothing above it: try it once more.
            exists = create_directory_cached(directory);
            break;
        }
        levels_climbed++;
        if (create_directory_cached(directory)) {
            exists = true;
            break;
        }
    }
    for (; levels_climbed > 0; levels_climbed--) {
        directory[wcslen(directory)] = L'\\';
        exists = create_directory_cached(directory);
    }
    return exists;
}

bool create_containing_directories(const wchar_t *path)
{
    if (path == NULL)
        abort_process();
    AcquireSRWLockExclusive(&launcher_state.directory_lock);
    bool exists = climb_and_create(path);
    ReleaseSRWLockExclusive(&launcher_state.directory_lock);
    return exists;
}

static bool is_remembered_directory(const wchar_t *directory)
{
    for (int32_t i = 0; i < launcher_state.created_directory_count; i++)
        if (wcscmp(launcher_state.created_directories[i], directory) == 0)
            return true;
    return false;
}

static void remember_directory(const wchar_t *directory)
{
    LauncherState *s = &launcher_state;
    if (s->created_directory_count >= (int32_t)CREATED_DIRECTORIES_MAX)
        return;
    wchar_t *copy = _wcsdup(directory);
    if (copy != NULL)
        s->created_directories[s->created_directory_count++] = copy;
}

// Only a target directory below the profile folder ({HOME}) can climb to it; the list is
// then seeded with it, in the long form in which the writer makes directories, so that it
// is never asked for. Any other spec leaves it out: looking it up loads the shell
// libraries (tens of milliseconds under Wine), which the first file would wait for. False
// when it cannot be expanded.
static bool seed_remembered_directories(void)
{
    LauncherState *s = &launcher_state;
    if (wcsncmp(TARGET_DIRECTORY_SPEC, HOME_SPEC, wcslen(HOME_SPEC)) == 0) {
        wchar_t home[PATH_CAPACITY], long_home[LONG_PATH_CAPACITY];
        if (!expand_spec(home, HOME_SPEC, PATH_CAPACITY) || !make_long_path(long_home, home, LONG_PATH_CAPACITY))
            return false;
        remember_directory(long_home);
    }
    s->remembered_directories_seeded = true;
    return true;
}

void prepare_remembered_directories(void)
{
    // A seed that fails goes unreported: the first directory to make reports the failure.
    AcquireSRWLockExclusive(&launcher_state.directory_lock);
    if (!launcher_state.remembered_directories_seeded)
        seed_remembered_directories();
    ReleaseSRWLockExclusive(&launcher_state.directory_lock);
}

bool create_directory_cached(const wchar_t *directory)
{
    if (!launcher_state.remembered_directories_seeded && !seed_remembered_directories())
        fatal_spec_error(HOME_SPEC);
    if (is_remembered_directory(directory))
        return true;
    // A drive root such as "C:" or "\\?\C:", or a share, always exists.
    size_t length = wcslen(directory);
    if ((length == 2 && directory[1] == L':') || length == long_path_root_length(directory))
        return true;
    if (!CreateDirectoryW(directory, NULL) && GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    remember_directory(directory);
    return true;
}
