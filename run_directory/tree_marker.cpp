#include "run_directory/tree_marker.h"
#include "run_directory/run_marker.h"
#include "run_directory/private_access.h"
#include "state/launcher_state.h"
#include "base/fatal_error.h"
#include "base/little_endian.h"
#include "base/long_path.h"
#include "base/relative_open.h"
#include "base/wide_text.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

constexpr char WRITE_ERROR[] = "Error, couldn't unpack file to target path.";

// A list far beyond any real application's: a bigger file is no marker of ours.
constexpr uint64_t TREE_MARKER_SIZE_MAX = 64u << 20;

// The marker begins with this text: a marker without it is an older release's, which
// names no product and so is never taken for this one's.
constexpr wchar_t TREE_RECORD_FORMAT[] = L"onefile-tree/2";
// Behind each file's name: its size and its last-write time, little-endian.
constexpr size_t FACT_BYTES = 8;
constexpr size_t FACTS_BYTES = 2 * FACT_BYTES;

// The marker's contents: the format, company, product and version as the packer wrote
// them into this launcher, and the attached data's identity, each with its NUL; then for
// each file its name with a NUL, its size and its last-write time; then an empty name.
// The extraction notes the files as it goes; their times are read once they are written.
static void append_record_bytes(const void *bytes, size_t count)
{
    LauncherState *s = &launcher_state;
    if (s->tree_record_length + count > s->tree_record_capacity) {
        size_t capacity = s->tree_record_capacity ? 2 * s->tree_record_capacity : 65536;
        while (capacity < s->tree_record_length + count)
            capacity *= 2;
        uint8_t *grown = (uint8_t *)realloc(s->tree_record, capacity);
        if (grown == NULL)
            fatal_error("Error, couldn't allocate memory.");
        s->tree_record = grown;
        s->tree_record_capacity = capacity;
    }
    memcpy(s->tree_record + s->tree_record_length, bytes, count);
    s->tree_record_length += count;
}

static void append_record_text(const wchar_t *text)
{
    append_record_bytes(text, (wcslen(text) + 1) * sizeof(wchar_t));
}

// The record begins with whose tree it is, before its first file.
static void begin_record(void)
{
    if (launcher_state.tree_record_length != 0)
        return;
    append_record_text(TREE_RECORD_FORMAT);
    append_record_text(onefile_build_company);
    append_record_text(onefile_build_product);
    append_record_text(onefile_build_version);
    append_record_text(onefile_build_data_id);
}

void record_tree_entry(const wchar_t *name, uint64_t size)
{
    begin_record();
    append_record_text(name);
    uint8_t facts[FACTS_BYTES] = {};
    put_le(facts, FACT_BYTES, size);
    append_record_bytes(facts, sizeof facts);
}

// ---- Reading a record -------------------------------------------------------------------

// The name that starts at `at`, or NULL when no NUL ends it inside the record.
static const wchar_t *name_at(const uint8_t *bytes, size_t length, size_t at, size_t *units)
{
    for (size_t i = at; i + sizeof(wchar_t) <= length; i += sizeof(wchar_t)) {
        wchar_t unit;
        memcpy(&unit, bytes + i, sizeof unit);
        if (unit == 0) {
            *units = (i - at) / sizeof(wchar_t);
            return (const wchar_t *)(bytes + at);
        }
    }
    return NULL;
}

// Whose tree it is, and where its list of files begins.
struct TreeRecord {
    const wchar_t *company, *product, *version, *data_id;
    size_t entries_at;
};

static bool read_record_header(const uint8_t *bytes, size_t length, TreeRecord *record)
{
    const wchar_t **texts[] = {&record->company, &record->product, &record->version, &record->data_id};
    size_t units = 0;
    const wchar_t *format = name_at(bytes, length, 0, &units);
    if (format == NULL || wcscmp(format, TREE_RECORD_FORMAT) != 0)
        return false;
    size_t at = (units + 1) * sizeof(wchar_t);
    for (const wchar_t **text : texts) {
        *text = name_at(bytes, length, at, &units);
        if (*text == NULL)
            return false;
        at += (units + 1) * sizeof(wchar_t);
    }
    record->entries_at = at;
    return true;
}

static bool names_this_product(const TreeRecord *record)
{
    return wcscmp(record->company, onefile_build_company) == 0 && wcscmp(record->product, onefile_build_product) == 0;
}

// One file of the list: its name, where its folder's part ends (0 at the top, else the
// place of the last backslash), and its size and time in the record.
struct TreeEntry {
    const wchar_t *name;
    size_t leaf;
    uint8_t *facts;
};

static size_t folder_units(const TreeEntry *entry)
{
    return entry->leaf == 0 ? 0 : entry->leaf - 1;
}

// By folder, then by name within it: each folder's files lie together, in name order.
static int compare_entries(const void *a, const void *b)
{
    const TreeEntry *x = (const TreeEntry *)a, *y = (const TreeEntry *)b;
    size_t xn = folder_units(x), yn = folder_units(y);
    int order = wmemcmp(x->name, y->name, xn < yn ? xn : yn);
    if (order == 0 && xn != yn)
        order = xn < yn ? -1 : 1;
    return order != 0 ? order : wcscmp(x->name + x->leaf, y->name + y->leaf);
}

// The list of files that begins at `at` and ends the record, sorted; NULL when the record
// is damaged (an empty list is a block of one entry that is never used).
static TreeEntry *read_entries(uint8_t *bytes, size_t length, size_t at, size_t *count)
{
    size_t capacity = 64, units = 0;
    *count = 0;
    TreeEntry *entries = (TreeEntry *)malloc(capacity * sizeof(TreeEntry));
    for (; entries != NULL;) {
        const wchar_t *name = name_at(bytes, length, at, &units);
        if (name == NULL)
            break;
        at += (units + 1) * sizeof(wchar_t);
        if (units == 0) {
            if (at != length)
                break;
            qsort(entries, *count, sizeof(TreeEntry), compare_entries);
            return entries;
        }
        if (at + FACTS_BYTES > length)
            break;
        if (*count == capacity) {
            TreeEntry *grown = (TreeEntry *)realloc(entries, 2 * capacity * sizeof(TreeEntry));
            if (grown == NULL)
                break;
            entries = grown;
            capacity *= 2;
        }
        ptrdiff_t backslash = find_last_backslash(name, 0);
        entries[(*count)++] = {name, backslash < 0 ? 0 : (size_t)backslash + 1, bytes + at};
        at += FACTS_BYTES;
    }
    free(entries);
    return NULL;
}

// ---- One listing per folder --------------------------------------------------------------

// What the listing of a folder says of one of the entries.
typedef void (*ListedFileVisitor)(TreeEntry *entry, const WIN32_FIND_DATAW *found, void *context);

static uint64_t write_ticks(const WIN32_FIND_DATAW *found)
{
    return ((uint64_t)found->ftLastWriteTime.dwHighDateTime << 32) | found->ftLastWriteTime.dwLowDateTime;
}

static uint64_t size_of(const WIN32_FIND_DATAW *found)
{
    return ((uint64_t)found->nFileSizeHigh << 32) | found->nFileSizeLow;
}

// The entry of `group` (of `count`, sorted by name) named `name`, or NULL.
static TreeEntry *find_in_group(TreeEntry *group, size_t count, const wchar_t *name)
{
    size_t low = 0, high = count;
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        int order = wcscmp(group[middle].name + group[middle].leaf, name);
        if (order == 0)
            return &group[middle];
        if (order < 0)
            low = middle + 1;
        else
            high = middle;
    }
    return NULL;
}

// Lists the folder of the `count` entries of `group` below `directory` (the long form)
// once, and hands each of its files that the group names to `visit`.
static void visit_listed_group(const wchar_t *directory, TreeEntry *group, size_t count, ListedFileVisitor visit,
                               void *context)
{
    static constexpr wchar_t all[] = L"\\*";
    wchar_t pattern[LONG_PATH_CAPACITY];
    size_t length = wcslen(directory), folder = folder_units(&group[0]);
    size_t needed = length + (folder ? folder + 1 : 0) + wcslen(all) + 1;
    if (needed > LONG_PATH_CAPACITY)
        return;
    wmemcpy(pattern, directory, length);
    if (folder) {
        pattern[length++] = L'\\';
        wmemcpy(pattern + length, group[0].name, folder);
        length += folder;
    }
    wmemcpy(pattern + length, all, wcslen(all) + 1);
    WIN32_FIND_DATAW found;
    HANDLE listing =
        FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, NULL, FIND_FIRST_EX_LARGE_FETCH);
    if (listing == INVALID_HANDLE_VALUE)
        return;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        TreeEntry *entry = find_in_group(group, count, found.cFileName);
        if (entry != NULL)
            visit(entry, &found, context);
    } while (FindNextFileW(listing, &found));
    FindClose(listing);
}

// Hands every entry that the listings of their folders show to `visit`, one listing per
// folder, however the files of a folder lie in the list.
static void visit_listed_entries(const wchar_t *directory, TreeEntry *entries, size_t count, ListedFileVisitor visit,
                                 void *context)
{
    for (size_t first = 0, end; first < count; first = end) {
        size_t folder = folder_units(&entries[first]);
        for (end = first + 1; end < count && folder_units(&entries[end]) == folder &&
                              wmemcmp(entries[end].name, entries[first].name, folder) == 0;
             end++) {
        }
        visit_listed_group(directory, entries + first, end - first, visit, context);
    }
}

static void note_written_time(TreeEntry *entry, const WIN32_FIND_DATAW *found, void *)
{
    put_le(entry->facts + FACT_BYTES, FACT_BYTES, write_ticks(found));
}

struct TreeCheck {
    size_t matching;
    bool differs;
};

static void compare_listed_file(TreeEntry *entry, const WIN32_FIND_DATAW *found, void *context)
{
    TreeCheck *check = (TreeCheck *)context;
    if (get_le(entry->facts, FACT_BYTES) == size_of(found) &&
        get_le(entry->facts + FACT_BYTES, FACT_BYTES) == write_ticks(found))
        check->matching++;
    else
        check->differs = true;
}

// ---- Writing the marker ------------------------------------------------------------------

static void write_marker_file(const wchar_t *directory)
{
    LauncherState *s = &launcher_state;
    wchar_t path[PATH_CAPACITY], long_path[LONG_PATH_CAPACITY];
    if (!join_path(path, directory, TREE_MARKER_NAME, PATH_CAPACITY))
        abort_process();
    HANDLE marker = make_long_path(long_path, path, LONG_PATH_CAPACITY)
                        ? CreateFileW(long_path, GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL)
                        : INVALID_HANDLE_VALUE;
    if (marker == INVALID_HANDLE_VALUE)
        fatal_open_error(path);
    DWORD written = 0;
    if (!WriteFile(marker, s->tree_record, (DWORD)s->tree_record_length, &written, NULL) ||
        written != s->tree_record_length)
        fatal_error_with_code(WRITE_ERROR, GetLastError());
    CloseHandle(marker);
}

void write_tree_marker(const wchar_t *directory)
{
    LauncherState *s = &launcher_state;
    static constexpr wchar_t end_record = 0;
    begin_record();
    append_record_bytes(&end_record, sizeof end_record);

    // Every file is written and closed: the times that later starts compare are final.
    TreeRecord record;
    size_t count = 0;
    wchar_t long_directory[LONG_PATH_CAPACITY];
    if (!read_record_header(s->tree_record, s->tree_record_length, &record) ||
        !make_long_path(long_directory, directory, LONG_PATH_CAPACITY))
        abort_process();
    TreeEntry *entries = read_entries(s->tree_record, s->tree_record_length, record.entries_at, &count);
    if (entries == NULL)
        fatal_error("Error, couldn't allocate memory.");
    visit_listed_entries(long_directory, entries, count, note_written_time, NULL);
    free(entries);

    write_marker_file(directory);
    free(s->tree_record);
    s->tree_record = NULL;
    s->tree_record_length = s->tree_record_capacity = 0;
}

// ---- Checking a tree ---------------------------------------------------------------------

// Reads the whole open marker into a heap block; NULL when it cannot be ours.
static uint8_t *read_marker(HANDLE marker, size_t *length)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(marker, &size) || size.QuadPart < 0 || (uint64_t)size.QuadPart > TREE_MARKER_SIZE_MAX)
        return NULL;
    uint8_t *bytes = (uint8_t *)malloc((size_t)size.QuadPart + sizeof(wchar_t));
    if (bytes == NULL)
        return NULL;
    DWORD read = 0;
    if (!ReadFile(marker, bytes, (DWORD)size.QuadPart, &read, NULL) || read != (DWORD)size.QuadPart) {
        free(bytes);
        return NULL;
    }
    *length = read;
    return bytes;
}

// The marker names this attached data, and every file it lists is there below
// `directory` (the long form) with its size and last-write time.
static bool files_match(uint8_t *bytes, size_t length, const TreeRecord *record, const wchar_t *directory)
{
    if (wcscmp(record->data_id, onefile_build_data_id) != 0)
        return false;
    size_t count = 0;
    TreeEntry *entries = read_entries(bytes, length, record->entries_at, &count);
    if (entries == NULL)
        return false;
    TreeCheck check = {};
    visit_listed_entries(directory, entries, count, compare_listed_file, &check);
    free(entries);
    return !check.differs && check.matching == count;
}

// The marker of the open tree `root`, when it may be trusted: it belongs to the current
// user, SYSTEM or the Administrators (as the caller found the tree's root to). Anyone else
// may have put any file there, so such a tree is never run from, moved or removed.
static HANDLE open_tree_marker(HANDLE root)
{
    return open_trusted_file(root, TREE_MARKER_NAME, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN,
                             false);
}

// What the open marker says of the tree at `directory` (NULL: whose it is, alone).
struct TreeVerdict {
    bool same_product;   // a record of this release's, of this company's and product's
    bool other_version;  // of another version of them
    bool matches;        // this product's and attached data, complete, every file as written
};

static TreeVerdict judge_open_marker(HANDLE marker, const wchar_t *directory)
{
    TreeVerdict verdict = {};
    size_t length = 0;
    wchar_t long_directory[LONG_PATH_CAPACITY];
    if (directory != NULL && !make_long_path(long_directory, directory, LONG_PATH_CAPACITY))
        return verdict;
    uint8_t *bytes = read_marker(marker, &length);
    if (bytes == NULL)
        return verdict;
    TreeRecord record;
    if (read_record_header(bytes, length, &record)) {
        verdict.same_product = names_this_product(&record);
        verdict.other_version = verdict.same_product && wcscmp(record.version, onefile_build_version) != 0;
        verdict.matches =
            directory != NULL && verdict.same_product && files_match(bytes, length, &record, long_directory);
    }
    free(bytes);
    return verdict;
}

static TreeVerdict judge_tree(HANDLE root, const wchar_t *directory)
{
    TreeVerdict verdict = {};
    HANDLE marker = open_tree_marker(root);
    if (marker == INVALID_HANDLE_VALUE)
        return verdict;
    verdict = judge_open_marker(marker, directory);
    CloseHandle(marker);
    return verdict;
}

bool hold_matching_tree(HANDLE root, const wchar_t *directory)
{
    LauncherState *s = &launcher_state;
    // Held first: from then on nobody replaces the tree while it is checked and used.
    if (hold_run_marker(root)) {
        // A tree in its place says so, whatever an interrupted start left in its mark: a
        // mark that cannot say it leaves the tree to be taken for a leftover.
        if (!judge_tree(root, directory).matches ||
            (read_mark_kind(s->run_marker) != MARK_TREE && !write_mark_kind(s->run_marker, MARK_TREE))) {
            release_run_marker();
            return false;
        }
        return true;
    }
    // A complete tree whose mark was deleted gets it back; without, every later start
    // would extract a directory of its own.
    return GetLastError() == ERROR_FILE_NOT_FOUND && judge_tree(root, directory).matches &&
           remake_run_marker(root, MARK_TREE);
}

// A tree that lost its mark but holds this product's complete-tree marker is ours: it gets
// a mark again, taken as only a mark that nobody holds can be.
static HANDLE remark_tree_exclusively(HANDLE root)
{
    return judge_tree(root, NULL).same_product ? take_new_run_marker(root, MARK_TREE) : INVALID_HANDLE_VALUE;
}

HANDLE take_tree_exclusively(HANDLE root, const wchar_t *directory, bool *matches, bool *same_product)
{
    *matches = *same_product = false;
    HANDLE taken = take_run_marker(root);
    if (taken == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND)
        taken = remark_tree_exclusively(root);
    if (taken == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;
    // A tree marker of someone else's makes the whole tree another's; none at all (a tree
    // not extracted completely) leaves it ours, but not matching.
    HANDLE marker = open_tree_marker(root);
    if (marker == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND)
            return taken;
        CloseHandle(taken);
        return INVALID_HANDLE_VALUE;
    }
    TreeVerdict verdict = judge_open_marker(marker, directory);
    CloseHandle(marker);
    *matches = verdict.matches;
    *same_product = verdict.same_product;
    return taken;
}

bool holds_tree_of_other_version(HANDLE root)
{
    return judge_tree(root, NULL).other_version;
}

bool tree_mark_is_unusable(HANDLE root)
{
    if (!judge_tree(root, NULL).same_product)
        return false;
    HANDLE directory = open_relative(root, RUN_MARKER_NAME, FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                     FILE_DIRECTORY_FILE, false);
    if (directory == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(directory);
    return true;
}
