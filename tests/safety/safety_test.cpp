// Randomized safety scenarios. From a seed, a scenario packs a few executables of several
// products, companies, versions, builds and kinds with target directory specs drawn from
// the spec language, puts canaries, foreign and unmarked folders and links beside where
// they extract, then starts runs side by side whose application (actor.cpp) writes into
// its directory, deletes its own files and marks, makes them read-only, starts its own
// executable again and helpers; meanwhile launchers and applications are killed and get
// console events at random moments. After each scenario it checks:
//   - nothing that was there before changed (canaries, unmarked and foreign folders,
//     what links and hard links point to, the user's folders);
//   - a reused tree keeps what its application wrote, unless a start that may replace it
//     (one of the same target, or of the same product with another version beside it) ran;
//   - no process of a run found a file it relies on gone or changed while it ran, and
//     every process a run started reached its application;
//   - every run that was not killed ended with its exact status, nested ones too, and no
//     process of the scenario outlives it;
//   - after a few clean starts, nothing of the runs is left but the reused trees, the
//     folders above the targets, and what holds a link the scenario put inside.
// A failure prints the seed, the command that replays it and the scenario's steps.
//
// safety_test --seeds A-B|N[,..] [--features all,-name,...] [--list-features]
#include "tests/support/process.h"
#include "tests/support/folder_entries.h"

#include <gtest/gtest.h>

#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------
// Features: what a scenario may contain. A feature can be left out while a fault it meets
// is not yet mended (README beside this file).
struct FeatureName {
    const char *name;
    const char *what;
};
const FeatureName FEATURES[] = {
    {"reuse", "target specs without {PID} and {TIME}: reused trees"},
    {"versions", "{VERSION} in specs, several versions of a product"},
    {"products", "several products and companies under one spec"},
    {"builds", "another build of the same product and version"},
    {"home", "specs that begin with {HOME} or {CACHE_DIR}"},
    {"program", "program mains (--main actor.exe)"},
    {"console", "console builds"},
    {"write", "the application writes into its directory"},
    {"delete", "the application deletes its own files"},
    {"delete-mark", "the application deletes its directory's marks"},
    {"read-only", "the application makes its files and marks read-only"},
    {"nested", "the application starts its executable again and waits"},
    {"restart", "the application starts its executable again and ends"},
    {"helper", "helpers that inherit handles or not, within the job"},
    {"breakaway", "helpers that break away from the job"},
    {"kill-launcher", "the launcher killed at a random moment"},
    {"kill-app", "an application process killed at a random moment"},
    {"event-launcher", "console events to the launcher"},
    {"event-app", "console events to application processes"},
    {"foreign", "folders of another owner beside the targets and above them"},
    {"unmarked", "unmarked folders with run and version names beside the targets"},
    {"links", "links beside the targets and inside running directories"},
    {"hard-links", "hard links beside the targets and inside running directories"},
};
constexpr size_t FEATURE_COUNT = sizeof FEATURES / sizeof FEATURES[0];

struct Features {
    std::set<std::string> on;
    bool has(const char *name) const { return on.count(name) != 0; }
    std::string text() const
    {
        std::string all;
        for (const FeatureName &f : FEATURES)
            if (on.count(f.name))
                all += (all.empty() ? "" : ",") + std::string(f.name);
        return all;
    }
};

// "all", names, and "-name" to leave one out, comma-separated, applied in order.
bool parse_features(const std::string &list, Features *features, std::string *error)
{
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        bool off = !item.empty() && item[0] == '-';
        std::string name = off ? item.substr(1) : item;
        if (name == "all" && !off) {
            for (const FeatureName &f : FEATURES)
                features->on.insert(f.name);
            continue;
        }
        if (std::none_of(std::begin(FEATURES), std::end(FEATURES), [&](const FeatureName &f) { return name == f.name; })) {
            *error = "no feature '" + name + "'";
            return false;
        }
        if (off)
            features->on.erase(name);
        else
            features->on.insert(name);
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// The scenario's random numbers: splitmix64, the same sequence on every machine.
struct Random {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int below(int n) { return (int)(next() % (uint64_t)n); }
    int between(int low, int high) { return low + below(high - low + 1); }
    bool chance(int percent) { return below(100) < percent; }
    template <typename T>
    const T &pick(const std::vector<T> &items) { return items[below((int)items.size())]; }
};

std::wstring hex8(DWORD value)
{
    wchar_t text[16];
    _snwprintf(text, 16, L"%08lx", value);
    text[15] = 0;
    return text;
}

std::string hex_status(DWORD value) { return "0x" + narrow(hex8(value)); }

void write_text_file(const std::wstring &path, const std::string &text)
{
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD written = 0;
    if (f != INVALID_HANDLE_VALUE) {
        WriteFile(f, text.data(), (DWORD)text.size(), &written, NULL);
        CloseHandle(f);
    }
}

std::wstring parent_of(const std::wstring &path) { return path.substr(0, path.rfind(L'\\')); }

bool is_below_or_at(const std::wstring &path, const std::wstring &folder)
{
    return _wcsicmp(path.c_str(), folder.c_str()) == 0 ||
           (path.size() > folder.size() && path[folder.size()] == L'\\' &&
            _wcsnicmp(path.c_str(), folder.c_str(), folder.size()) == 0);
}

// ---------------------------------------------------------------------------------------
// What a scenario's folders hold, without following links: per path its kind, size, time,
// attributes and, for small files, content.
struct Entry {
    DWORD attributes = 0;
    uint64_t size = 0, time = 0;
    std::string content;
    bool operator==(const Entry &o) const
    {
        return attributes == o.attributes && size == o.size && time == o.time && content == o.content;
    }
};
using Snapshot = std::map<std::wstring, Entry>;

void snapshot_into(const std::wstring &folder, Snapshot &snapshot)
{
    for_each_entry(folder, [&](const WIN32_FIND_DATAW &found) {
        std::wstring path = folder + L"\\" + found.cFileName;
        Entry e;
        e.attributes = found.dwFileAttributes;
        bool directory = e.attributes & FILE_ATTRIBUTE_DIRECTORY;
        if (!directory) {
            e.size = entry_size(found);
            e.time = entry_write_time(found);
            if (e.size < 4096)
                e.content = file_contents(path);
        }
        snapshot[path] = e;
        if (directory && !(e.attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            snapshot_into(path, snapshot);
    });
}

Snapshot snapshot_of(const std::vector<std::wstring> &roots)
{
    Snapshot snapshot;
    for (const std::wstring &root : roots)
        snapshot_into(root, snapshot);
    return snapshot;
}

// The names in one of the user's folders but for the test programs' own folders there,
// which others running beside come and go.
std::set<std::wstring> user_folder_names(const std::wstring &folder)
{
    std::set<std::wstring> names;
    for_each_entry(folder, [&](const WIN32_FIND_DATAW &found) { names.insert(found.cFileName); });
    for (auto it = names.begin(); it != names.end();)
        it = it->rfind(L"onefile-test-", 0) == 0 ? names.erase(it) : std::next(it);
    return names;
}


// ---------------------------------------------------------------------------------------
// The scenario's plan.
enum class Start { TEMP, HOME, CACHE };
enum class ActorRole { TOP, NESTED, RESTART, HELPER, CLEAN };

struct Exe {
    std::string company, product, version;
    int build = 0;           // 0 or 1: another build of the same texts
    bool program = false;    // --main actor.exe
    bool console = false;
    Start start = Start::TEMP;
    std::wstring spec_rest;  // the spec after its first placeholder
    bool reuse = false;
    std::wstring spec;       // as packed
    std::wstring path;       // the packed executable; empty when the packer refused
    std::wstring target;     // reuse: the tree; per run: the folder the run directories go in
    bool blocked = false;    // a folder above the target belongs to another owner
    std::string refused;     // the packer's answer when it refused
};

struct Actor {
    std::string name;
    ActorRole role = ActorRole::TOP;
    int run = -1;     // the top run it belongs to
    int parent = -1;  // the actor that starts it (-1 for a top run's own)
    std::string flags;  // how the parent starts it
    std::vector<std::string> lines;  // its script, without the report line
    DWORD exit_status = 0;
    bool handles_events = false;
    std::vector<std::string> writes;  // relative names of what it writes
    std::wstring script, report;
    // Seen while the scenario runs.
    DWORD pid = 0;
    HANDLE process = NULL;
    std::wstring directory;
    bool killed = false, ended_by_event = false;
    std::string report_text;
};

struct Run {
    int exe = 0;
    int at_ms = 0;
    int actor = 0;
    HANDLE process = NULL;
    DWORD pid = 0;
    bool killed = false, event = false;
    bool finished = false;
    DWORD status = 0;
    std::wstring log;
};

enum class StepKind { START_RUN, KILL_LAUNCHER, KILL_ACTOR, EVENT_LAUNCHER, EVENT_ACTOR, LINK_INSIDE, HARD_LINK_INSIDE };
struct Step {
    int at_ms;
    StepKind kind;
    int index;  // run or actor
    DWORD value = 0;  // exit code of a kill, the event
    bool done = false;
};

// A scenario that does not end (a process stuck in a call that never returns) must still
// say which seed it was and what it had done: a thread of its own watches the clock, and
// past the limit prints that, ends the scenario's processes and the test program.
struct Watchdog {
    CRITICAL_SECTION lock;
    uint64_t seed = 0;
    ULONGLONG started = 0;  // 0: no scenario runs
    std::string log;
    std::vector<HANDLE> processes;
    Watchdog() { InitializeCriticalSection(&lock); }
};
Watchdog watchdog;
constexpr ULONGLONG WATCHDOG_LIMIT_MS = 90000;

void watch_note(const std::string &line)
{
    EnterCriticalSection(&watchdog.lock);
    watchdog.log += "  " + line + "\n";
    LeaveCriticalSection(&watchdog.lock);
}

void watch_process(HANDLE process)
{
    HANDLE copy = NULL;
    DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    EnterCriticalSection(&watchdog.lock);
    watchdog.processes.push_back(copy);
    LeaveCriticalSection(&watchdog.lock);
}

void watch_scenario(uint64_t seed)
{
    EnterCriticalSection(&watchdog.lock);
    for (HANDLE process : watchdog.processes)
        CloseHandle(process);
    watchdog.processes.clear();
    watchdog.log.clear();
    watchdog.seed = seed;
    watchdog.started = seed == 0 ? 0 : GetTickCount64();
    LeaveCriticalSection(&watchdog.lock);
}

DWORD WINAPI watch(void *)
{
    for (;;) {
        Sleep(1000);
        EnterCriticalSection(&watchdog.lock);
        if (watchdog.started != 0 && GetTickCount64() - watchdog.started > WATCHDOG_LIMIT_MS) {
            printf("seed %llu did not end within %llu ms (stuck); replay alone with --seeds %llu\nwhat it did:\n%s"
                   "FAILED SEED %llu\n",
                   (unsigned long long)watchdog.seed, WATCHDOG_LIMIT_MS, (unsigned long long)watchdog.seed,
                   watchdog.log.c_str(), (unsigned long long)watchdog.seed);
            fflush(stdout);
            for (HANDLE process : watchdog.processes)
                TerminateProcess(process, 0xDEAD0FFFu);
            ExitProcess(3);
        }
        LeaveCriticalSection(&watchdog.lock);
    }
}

const DWORD EVENTS[] = {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT};

struct Scenario {
    uint64_t seed;
    Features features;
    Random random;
    // Folders: the scenario's %TEMP%, and its own below the user's folders.
    std::wstring root, temp, home, cache, harness, cwd, canaries;
    std::vector<Exe> exes;
    std::vector<Run> runs;
    std::vector<Actor> actors;
    std::vector<Step> steps;
    std::vector<std::string> log;            // what was done, for the failure message
    std::vector<std::string> failures;
    Snapshot before;
    std::set<std::wstring> home_names, cache_names;

    void fail(const std::string &text) { failures.push_back(text); }
    void note(const std::string &text)
    {
        log.push_back(text);
        watch_note(text);
    }
};

// ---------------------------------------------------------------------------------------
// Specs from the spec language.
const std::vector<std::string> COMPANIES = {"Foo", "Bar", "Foo2"};
const std::vector<std::string> PRODUCTS = {"App", "App2", "T", "U"};
const std::vector<std::string> VERSIONS = {"1.0.0", "2.0.0", "21.0.0", "1.2.0"};
const std::vector<std::wstring> LITERALS = {L"apps", L"x", L"Data", L"onefile", L"v"};
const std::vector<std::wstring> JOINERS = {L"", L"-", L"_", L".", L" "};

std::wstring folder_piece(Scenario &s, bool versions)
{
    int choice = s.random.below(versions ? 4 : 3);
    switch (choice) {
    case 0: return s.random.pick(LITERALS);
    case 1: return L"{COMPANY}";
    case 2: return L"{PRODUCT}";
    default: return L"{VERSION}";
    }
}

std::wstring folder_of_pieces(Scenario &s, bool versions, int count)
{
    std::wstring folder;
    for (int i = 0; i < count; i++)
        folder += (i ? s.random.pick(JOINERS) : L"") + folder_piece(s, versions);
    return folder;
}

// A per-run last folder: {PID} and {TIME}, glued or separated, among other pieces.
std::wstring per_run_folder(Scenario &s, bool versions)
{
    const std::vector<std::wstring> forms = {L"onefile_{PID}_{TIME}", L"{TIME}{PID}", L"{PRODUCT}_{PID}_{TIME}",
                                             L"run-{TIME}-{PID}", L"onefile_{PID}_{TIME}"};
    std::wstring folder = s.random.pick(forms);
    if (versions && s.random.chance(20))
        folder = L"{VERSION}-" + folder;
    return folder;
}

// The part after the spec's first placeholder: "\folder\folder...".
std::wstring spec_rest(Scenario &s, bool reuse)
{
    bool versions = s.features.has("versions");
    int levels = s.random.between(1, 3);
    std::wstring rest;
    for (int level = 0; level < levels; level++) {
        bool last = level == levels - 1;
        if (last && !reuse) {
            rest += L"\\" + per_run_folder(s, versions);
        } else if (last && versions && s.random.chance(60)) {
            // The version in the last folder: the trees of other versions go.
            const std::vector<std::wstring> forms = {L"{VERSION}", L"{PRODUCT}{VERSION}", L"{PRODUCT}-{VERSION}",
                                                     L"v{VERSION}", L"{COMPANY}_{VERSION}"};
            rest += L"\\" + s.random.pick(forms);
        } else {
            rest += L"\\" + folder_of_pieces(s, versions, s.random.between(1, 3));
        }
    }
    return rest;
}

std::wstring replace_all(std::wstring text, const std::wstring &from, const std::wstring &to)
{
    for (size_t at = 0; (at = text.find(from, at)) != std::wstring::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

std::wstring start_folder(const Scenario &s, Start start)
{
    return start == Start::TEMP ? s.temp : start == Start::HOME ? s.home : s.cache;
}

// {HOME} or {CACHE_DIR} as the system gives them.
std::wstring user_folder(Start start)
{
    return parent_of(private_user_folder(start == Start::HOME ? CSIDL_PROFILE : CSIDL_LOCAL_APPDATA));
}

// The spec with the build texts filled in and the folder it begins with.
std::wstring expand_known(const Scenario &s, const Exe &e, const std::wstring &rest)
{
    std::wstring path = start_folder(s, e.start) + rest;
    path = replace_all(path, L"{COMPANY}", widen(e.company));
    path = replace_all(path, L"{PRODUCT}", widen(e.product));
    return replace_all(path, L"{VERSION}", widen(e.version));
}

// ---------------------------------------------------------------------------------------
// Packing, once per distinct input in the test program's life.
std::wstring work_folder()
{
    static std::wstring folder = [] {
        std::wstring f = temp_directory() + L"\\safety";
        CreateDirectoryW(f.c_str(), NULL);
        CreateDirectoryW((f + L"\\exes").c_str(), NULL);
        CreateDirectoryW((f + L"\\apps").c_str(), NULL);
        return f;
    }();
    return folder;
}

// Build 1 of either application: a copy with one more file, so a different build.
std::wstring app_folder(bool program, int build)
{
    std::wstring base = program ? ACTOR_EXE_APP : ACTOR_DLL_APP;
    if (build == 0)
        return base;
    std::wstring copy = work_folder() + (program ? L"\\apps\\exe_b1" : L"\\apps\\dll_b1");
    if (!directory_exists(copy)) {
        SHFILEOPSTRUCTW op = {};
        std::wstring from = base + L'\0', to = copy + L'\0';
        op.wFunc = FO_COPY;
        op.pFrom = from.c_str();
        op.pTo = to.c_str();
        op.fFlags = FOF_NO_UI;
        SHFileOperationW(&op);
        write_text_file(copy + L"\\build.txt", "build 1");
    }
    return copy;
}

void pack(Scenario &s, Exe &e)
{
    static std::map<std::wstring, std::pair<std::wstring, std::string>> packed;
    std::vector<std::wstring> arguments = {PACKER_EXE, app_folder(e.program, e.build),
                                           L"--main", e.program ? L"actor.exe" : L"actor.dll",
                                           L"--level", L"1", L"--quiet",
                                           L"--company", widen(e.company), L"--product", widen(e.product),
                                           L"--version", widen(e.version), L"--target-dir", e.spec,
                                           e.console ? L"--console" : L"--windowed"};
    std::wstring key = quote_arguments(arguments);
    auto found = packed.find(key);
    if (found == packed.end()) {
        std::wstring out = work_folder() + L"\\exes\\e" + std::to_wstring(packed.size()) + L".exe";
        arguments.push_back(L"-o");
        arguments.push_back(out);
        ProcessResult r = run_process(PACKER_EXE, quote_arguments(arguments));
        std::string refused = r.exit_code == 0 ? "" : r.out + r.err;
        while (!refused.empty() && (refused.back() == '\n' || refused.back() == '\r'))
            refused.pop_back();
        found = packed.emplace(key, std::make_pair(r.exit_code == 0 ? out : L"", refused)).first;
    }
    e.path = found->second.first;
    e.refused = found->second.second;
}

// ---------------------------------------------------------------------------------------
// Drawing the scenario.
void draw_exes(Scenario &s)
{
    const Features &f = s.features;
    int families = s.random.between(1, 2);
    struct Family {
        Start start;
        bool reuse;
        std::wstring rest;
    };
    std::vector<Family> family;
    for (int i = 0; i < families; i++) {
        Family fam;
        fam.start = !f.has("home") || s.random.chance(60) ? Start::TEMP : s.random.chance(50) ? Start::HOME : Start::CACHE;
        fam.reuse = f.has("reuse") && s.random.chance(55);
        fam.rest = spec_rest(s, fam.reuse);
        family.push_back(fam);
    }
    int count = s.random.between(2, 4);
    for (int i = 0; i < count; i++) {
        Exe e;
        const Family &fam = s.random.pick(family);
        e.start = fam.start;
        e.reuse = fam.reuse;
        e.spec_rest = fam.rest;
        const Exe *first = s.exes.empty() ? nullptr : &s.exes[0];
        bool same_product = first != nullptr && (!f.has("products") || s.random.chance(40));
        e.company = same_product ? first->company : s.random.pick(COMPANIES);
        e.product = same_product ? first->product : s.random.pick(PRODUCTS);
        e.version = !f.has("versions") ? "1.0.0" : s.random.pick(VERSIONS);
        e.build = f.has("builds") && s.random.chance(30) ? 1 : 0;
        e.program = f.has("program") && s.random.chance(35);
        e.console = f.has("console") && s.random.chance(30);
        // Below the user's own folders each scenario works in one of its own:
        // {HOME}\onefile-test-<pid>\s<seed>\...
        std::wstring prefix = e.start == Start::TEMP ? L"{TEMP}" : e.start == Start::HOME ? L"{HOME}" : L"{CACHE_DIR}";
        std::wstring own = e.start == Start::TEMP ? L"" : start_folder(s, e.start).substr(user_folder(e.start).size());
        e.spec = prefix + own + e.spec_rest;
        std::wstring expanded = expand_known(s, e, e.spec_rest);
        e.target = e.reuse ? expanded : parent_of(expanded);
        pack(s, e);
        s.exes.push_back(e);
    }
}

std::string flags_for_helper(Scenario &s)
{
    std::vector<std::string> kinds;
    if (s.features.has("helper")) {
        kinds.push_back("i");
        kinds.push_back("d");
    }
    if (s.features.has("breakaway")) {
        kinds.push_back("db");
        kinds.push_back("ib");
    }
    return kinds.empty() ? "" : s.random.pick(kinds);
}

DWORD draw_status(Scenario &s)
{
    // Never 259 (STILL_ACTIVE), which GetExitCodeProcess gives a running process.
    const std::vector<DWORD> statuses = {0, 1, 7, 0x80000001u, 0xC0000005u, 0x12345678u, 0xFFFFFFFFu, 42};
    DWORD status = s.random.chance(50) ? s.random.pick(statuses) : (DWORD)s.random.next();
    return status == 259 ? 260 : status;
}

int add_actor(Scenario &s, ActorRole role, int run, int parent, const std::string &flags)
{
    Actor a;
    a.name = "a" + std::to_string(s.actors.size());
    a.role = role;
    a.run = run;
    a.parent = parent;
    a.flags = flags;
    a.exit_status = draw_status(s);
    a.script = s.harness + L"\\" + widen(a.name) + L".script";
    a.report = s.harness + L"\\" + widen(a.name) + L".report";
    s.actors.push_back(a);
    return (int)s.actors.size() - 1;
}

// What an application does in its directory.
void draw_own_actions(Scenario &s, int index)
{
    const Features &f = s.features;
    Actor &a = s.actors[index];
    std::vector<std::string> &l = a.lines;
    a.handles_events = s.random.chance(50);
    if (a.handles_events)
        l.push_back("handle-events");
    if (f.has("write") && s.random.chance(60)) {
        std::string name = "written\\" + a.name + ".txt";
        l.push_back("write|" + name + "|written by " + a.name);
        a.writes.push_back(name);
    }
    if (f.has("delete") && s.random.chance(30))
        l.push_back("delete|victim1.txt");
    if (f.has("read-only") && s.random.chance(25))
        l.push_back("read-only|victim2.txt");
    if (f.has("delete-mark") && s.random.chance(15))
        l.push_back(s.random.chance(50) ? "delete|.onefile-run" : "delete|.onefile-tree");
    if (f.has("read-only") && s.random.chance(15))
        l.push_back(s.random.chance(50) ? "read-only|.onefile-run" : "read-only|.onefile-tree");
}

void draw_top_actor(Scenario &s, int run)
{
    const Features &f = s.features;
    const Exe &e = s.exes[s.runs[run].exe];
    int top = add_actor(s, ActorRole::TOP, run, -1, "");
    s.runs[run].actor = top;
    draw_own_actions(s, top);
    auto sub_script = [&](int child, int sleep_low, int sleep_high) {
        Actor &c = s.actors[child];
        c.handles_events = s.random.chance(50);
        if (c.handles_events)
            c.lines.push_back("handle-events");
        c.lines.push_back("sleep|" + std::to_string(s.random.between(sleep_low, sleep_high)));
        c.lines.push_back("check");
        if (f.has("write") && s.random.chance(40)) {
            std::string name = "written\\" + c.name + ".txt";
            c.lines.push_back("write|" + name + "|written by " + c.name);
            c.writes.push_back(name);
            c.lines.push_back("sleep|" + std::to_string(s.random.between(50, 300)));
            c.lines.push_back("check");
        }
        c.lines.push_back("exit|" + narrow(L"0x" + hex8(c.exit_status)));
    };
    std::string helper = flags_for_helper(s);
    if (!helper.empty() && s.random.chance(45)) {
        int h = add_actor(s, ActorRole::HELPER, run, top, helper);
        sub_script(h, 300, 1000);
        s.actors[top].lines.push_back("start|" + helper + "|@helper|" + narrow(s.actors[h].script) + "|" + s.actors[h].name);
    }
    if (f.has("nested") && s.random.chance(30)) {
        std::string flags = s.random.chance(50) ? "wi" : "w";
        int n = add_actor(s, ActorRole::NESTED, run, top, flags);
        sub_script(n, 50, 300);
        s.actors[top].lines.push_back("start|" + flags + "|" + narrow(e.path) + "|" + narrow(s.actors[n].script) + "|" +
                                      s.actors[n].name);
    }
    bool hands_over = false;
    if (f.has("restart") && s.random.chance(30)) {
        std::vector<std::string> kinds = {"i", "d"};
        if (f.has("breakaway"))
            kinds.push_back("db");
        std::string flags = s.random.pick(kinds);
        int r = add_actor(s, ActorRole::RESTART, run, top, flags);
        sub_script(r, 200, 800);
        s.actors[top].lines.push_back("start|" + flags + "|" + narrow(e.path) + "|" + narrow(s.actors[r].script) + "|" +
                                      s.actors[r].name);
        // An update's hand-over: the application ends as soon as the new instance is started.
        hands_over = s.random.chance(50);
    }
    std::vector<std::string> &l = s.actors[top].lines;
    if (hands_over) {
        l.push_back("exit|" + narrow(L"0x" + hex8(s.actors[top].exit_status)));
        return;
    }
    l.push_back("sleep|" + std::to_string(s.random.between(100, 700)));
    l.push_back("check");
    l.push_back("exit|" + narrow(L"0x" + hex8(s.actors[top].exit_status)));
}

void draw_runs(Scenario &s)
{
    const Features &f = s.features;
    std::vector<int> usable;
    for (size_t i = 0; i < s.exes.size(); i++)
        if (!s.exes[i].path.empty())
            usable.push_back((int)i);
    if (usable.empty())
        return;
    int count = s.random.between(2, 5);
    for (int i = 0; i < count; i++) {
        Run r;
        r.exe = s.random.pick(usable);
        r.at_ms = s.random.between(0, 700);
        s.runs.push_back(r);
        draw_top_actor(s, (int)s.runs.size() - 1);
        s.steps.push_back({r.at_ms, StepKind::START_RUN, i});
    }
    for (int i = 0; i < count; i++) {
        int at = s.runs[i].at_ms;
        if (f.has("kill-launcher") && s.random.chance(12))
            s.steps.push_back({at + s.random.between(0, 900), StepKind::KILL_LAUNCHER, i, 0xDEAD0001u});
        if (f.has("event-launcher") && s.random.chance(12))
            s.steps.push_back({at + s.random.between(0, 900), StepKind::EVENT_LAUNCHER, i,
                               EVENTS[s.random.below(5)]});
    }
    for (size_t a = 0; a < s.actors.size(); a++) {
        int at = s.runs[s.actors[a].run].at_ms;
        if (f.has("kill-app") && s.random.chance(10))
            s.steps.push_back({at + s.random.between(100, 1200), StepKind::KILL_ACTOR, (int)a,
                               0xDEAD0100u + (DWORD)a});
        if (f.has("event-app") && s.random.chance(12))
            s.steps.push_back({at + s.random.between(100, 1200), StepKind::EVENT_ACTOR, (int)a,
                               EVENTS[s.random.chance(60) ? s.random.below(2) : s.random.below(5)]});
        if (f.has("links") && s.random.chance(12))
            s.steps.push_back({at + s.random.between(100, 600), StepKind::LINK_INSIDE, (int)a});
        if (f.has("hard-links") && s.random.chance(12))
            s.steps.push_back({at + s.random.between(100, 600), StepKind::HARD_LINK_INSIDE, (int)a});
    }
    std::stable_sort(s.steps.begin(), s.steps.end(), [](const Step &x, const Step &y) { return x.at_ms < y.at_ms; });
}

// ---------------------------------------------------------------------------------------
// What lies beside the targets before the runs: canaries, foreign and unmarked folders,
// links and hard links.
void make_folder_path(const std::wstring &path)
{
    for (size_t at = 3; (at = path.find(L'\\', at + 1)) != std::wstring::npos;)
        CreateDirectoryW(path.substr(0, at).c_str(), NULL);
    CreateDirectoryW(path.c_str(), NULL);
}

void make_file(const std::wstring &path, const std::string &text)
{
    make_folder_path(parent_of(path));
    write_text_file(path, text);
}

void make_marked_folder(const std::wstring &folder, const char *mark)
{
    make_file(folder + L"\\keep.txt", "kept");
    if (mark != nullptr)
        write_text_file(folder + L"\\.onefile-run", mark);
}

void furnish(Scenario &s)
{
    const Features &f = s.features;
    make_file(s.cwd + L"\\canary.txt", "current directory");
    make_file(s.canaries + L"\\linked\\file.txt", "behind a link");
    make_file(s.canaries + L"\\hard.txt", "hard linked");
    for (const std::wstring &start : {s.temp, s.home, s.cache})
        make_file(start + L"\\canary.txt", "user's file");
    // The first folder below the start of one family, given to another owner beforehand:
    // every run below it must fail and touch nothing.
    std::set<std::wstring> blocked;
    if (f.has("foreign") && s.random.chance(15)) {
        const Exe &e = s.random.pick(s.exes);
        std::wstring start = start_folder(s, e.start);
        std::wstring below = e.target.size() > start.size() ? e.target.substr(start.size() + 1) : L"";
        size_t slash = below.find(L'\\');
        if (!below.empty() && (slash != std::wstring::npos || !e.reuse)) {
            std::wstring first = start + L"\\" + below.substr(0, slash);
            if (first != e.target) {
                make_file(first + L"\\canary.txt", "foreign");
                give_to_another_owner(first);
                blocked.insert(first);
                s.note("folder above targets given to another owner: " + narrow(first));
            }
        }
    }
    for (Exe &e : s.exes)
        for (const std::wstring &b : blocked)
            if (is_below_or_at(e.target, b))
                e.blocked = true;
    std::set<std::wstring> places;
    for (const Exe &e : s.exes)
        if (!e.blocked)
            places.insert(e.reuse ? parent_of(e.target) : e.target);
    int n = 0;
    for (const std::wstring &place : places) {
        make_file(place + L"\\canary-beside.txt", "beside the targets");
        n++;
        if (f.has("unmarked")) {
            make_marked_folder(place + L"\\onefile_12_34" + std::to_wstring(n), nullptr);
            make_marked_folder(place + L"\\9.9.9", nullptr);
            make_marked_folder(place + L"\\onefile_56_78" + std::to_wstring(n), "");
        }
        if (f.has("foreign")) {
            std::wstring foreign = place + L"\\onefile_90_12" + std::to_wstring(n);
            make_marked_folder(foreign, "run");
            give_to_another_owner(foreign + L"\\keep.txt");
            give_to_another_owner(foreign + L"\\.onefile-run");
            give_to_another_owner(foreign);
            std::wstring version = place + L"\\8.8.8";
            make_marked_folder(version, "tree");
            give_to_another_owner(version);
        }
        if (f.has("links")) {
            make_unix_link(s.canaries + L"\\linked", place + L"\\onefile_77_88" + std::to_wstring(n));
            make_unix_link(s.canaries + L"\\linked", place + L"\\7.7.7");
        }
        if (f.has("hard-links"))
            CreateHardLinkW((place + L"\\onefile_hard_" + std::to_wstring(n) + L".txt").c_str(),
                            (s.canaries + L"\\hard.txt").c_str(), NULL);
    }
}

// ---------------------------------------------------------------------------------------
// Running it.
void write_scripts(Scenario &s)
{
    for (Actor &a : s.actors) {
        std::string text = "report|" + narrow(a.report) + "\n";
        for (const std::string &line : a.lines)
            text += line + "\n";
        write_text_file(a.script, text);
    }
}

std::wstring environment_for(const Scenario &s)
{
    ProcessOptions options;
    options.environment[L"TEMP"] = s.temp;
    options.environment[L"TMP"] = s.temp;
    for (const wchar_t *name : {L"ZORVAT_ONEFILE_PARENT", L"ZORVAT_ONEFILE_START", L"ZORVAT_ONEFILE_DIRECTORY",
                                L"ZORVAT_ORIGINAL_ARGV0"})
        options.environment[name] = std::nullopt;
    return environment_block(options);
}

// Starts a launcher with its output in a file of the harness's: what it starts may keep
// that handle as long as it likes.
bool start_launcher(const Scenario &s, const Exe &e, const Actor &a, Run *run)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE log = CreateFileW(run->log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             &inherit, OPEN_ALWAYS, 0, NULL);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = log;
    startup.hStdError = log;
    std::wstring line = quote_arguments({e.path, L"--script", a.script});
    std::wstring environment = environment_for(s);
    PROCESS_INFORMATION info;
    BOOL created = FALSE;
    for (int attempt = 0; attempt < 5 && !created; attempt++) {
        created = CreateProcessW(e.path.c_str(), line.data(), NULL, NULL, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                 environment.data(), s.cwd.c_str(), &startup, &info);
        if (!created && GetLastError() != ERROR_INTERNAL_ERROR)
            break;
        if (!created)
            Sleep(100);
    }
    CloseHandle(log);
    if (!created)
        return false;
    CloseHandle(info.hThread);
    run->process = info.hProcess;
    run->pid = info.dwProcessId;
    watch_process(info.hProcess);
    return true;
}

// Reads the reports; opens each process that has newly reported its start.
void read_reports(Scenario &s)
{
    for (Actor &a : s.actors) {
        a.report_text = file_contents(a.report);
        if (a.pid != 0)
            continue;
        size_t at = a.report_text.find("START ");
        if (at == std::string::npos || a.report_text.find('\n', at) == std::string::npos)
            continue;
        std::string line = a.report_text.substr(at + 6, a.report_text.find('\n', at) - at - 6);
        size_t space = line.find(' ');
        a.pid = (DWORD)strtoul(line.substr(0, space).c_str(), NULL, 10);
        a.directory = widen(line.substr(space + 1));
        a.process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, a.pid);
        if (a.process != NULL)
            watch_process(a.process);
    }
}

bool has_ended(HANDLE process) { return process == NULL || WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

std::string step_text(const Scenario &s, const Step &step)
{
    std::string what;
    switch (step.kind) {
    case StepKind::START_RUN: what = "start run " + std::to_string(step.index); break;
    case StepKind::KILL_LAUNCHER: what = "kill launcher of run " + std::to_string(step.index); break;
    case StepKind::EVENT_LAUNCHER:
        what = "event " + std::to_string(step.value) + " to launcher of run " + std::to_string(step.index);
        break;
    case StepKind::KILL_ACTOR: what = "kill " + s.actors[step.index].name + " with " + hex_status(step.value); break;
    case StepKind::EVENT_ACTOR:
        what = "event " + std::to_string(step.value) + " to " + s.actors[step.index].name;
        break;
    case StepKind::LINK_INSIDE: what = "link to a canary folder inside the directory of " + s.actors[step.index].name; break;
    case StepKind::HARD_LINK_INSIDE:
        what = "hard link to a canary file inside the directory of " + s.actors[step.index].name;
        break;
    }
    return "at " + std::to_string(step.at_ms) + " ms: " + what;
}

void do_step(Scenario &s, Step &step)
{
    step.done = true;
    std::string outcome;
    if (step.kind == StepKind::START_RUN) {
        Run &run = s.runs[step.index];
        const Exe &e = s.exes[run.exe];
        run.log = s.harness + L"\\run" + std::to_wstring(step.index) + L".log";
        if (!start_launcher(s, e, s.actors[run.actor], &run))
            s.fail("[harness] run " + std::to_string(step.index) + ": CreateProcessW failed with " + std::to_string(GetLastError()));
        outcome = " (pid " + std::to_string(run.pid) + ")";
    } else if (step.kind == StepKind::KILL_LAUNCHER || step.kind == StepKind::EVENT_LAUNCHER) {
        Run &run = s.runs[step.index];
        bool live = run.process != NULL && !has_ended(run.process);
        if (!live) {
            outcome = " (already ended)";
        } else if (step.kind == StepKind::KILL_LAUNCHER) {
            run.killed = TerminateProcess(run.process, step.value) != FALSE;
            outcome = run.killed ? " (killed)" : " (not killed)";
        } else {
            run.event = send_console_event(run.pid, step.value);
            outcome = run.event ? " (sent)" : " (not sent)";
        }
    } else {
        Actor &a = s.actors[step.index];
        bool live = a.process != NULL && !has_ended(a.process);
        if (!live) {
            outcome = a.pid == 0 ? " (not started)" : " (already ended)";
        } else if (step.kind == StepKind::KILL_ACTOR) {
            a.killed = TerminateProcess(a.process, step.value) != FALSE;
            outcome = a.killed ? " (killed)" : " (not killed)";
        } else if (step.kind == StepKind::EVENT_ACTOR) {
            bool sent = send_console_event(a.pid, step.value);
            // Only Ctrl+C and Ctrl+Break to a process that handles them leave it running.
            a.ended_by_event = sent && !(a.handles_events && step.value <= CTRL_BREAK_EVENT);
            outcome = sent ? " (sent)" : " (not sent)";
        } else if (step.kind == StepKind::LINK_INSIDE) {
            std::wstring link = a.directory + L"\\data\\link_" + widen(a.name);
            make_unix_link(s.canaries + L"\\linked", link);
            outcome = " (" + narrow(link) + ")";
        } else {
            std::wstring link = a.directory + L"\\data\\hard_" + widen(a.name) + L".txt";
            bool made = CreateHardLinkW(link.c_str(), (s.canaries + L"\\hard.txt").c_str(), NULL);
            outcome = made ? " (" + narrow(link) + ")" : " (failed " + std::to_string(GetLastError()) + ")";
        }
    }
    s.note(step_text(s, step) + outcome);
}

bool everything_ended(Scenario &s)
{
    for (const Run &r : s.runs)
        if (r.process != NULL && !has_ended(r.process))
            return false;
    for (const Actor &a : s.actors)
        if (!has_ended(a.process))
            return false;
    return true;
}

constexpr DWORD SCENARIO_LIMIT_MS = 30000;

void run_steps(Scenario &s)
{
    ULONGLONG begin = GetTickCount64();
    for (;;) {
        ULONGLONG now = GetTickCount64() - begin;
        read_reports(s);
        for (Step &step : s.steps)
            if (!step.done && (ULONGLONG)step.at_ms <= now)
                do_step(s, step);
        bool steps_done = std::all_of(s.steps.begin(), s.steps.end(), [](const Step &x) { return x.done; });
        if (steps_done && everything_ended(s)) {
            // A process may yet report its start: look once more after a moment.
            Sleep(150);
            read_reports(s);
            if (everything_ended(s))
                break;
        }
        if (now > SCENARIO_LIMIT_MS) {
            s.fail("[hang] the scenario's processes did not end within " + std::to_string(SCENARIO_LIMIT_MS) + " ms");
            for (Run &r : s.runs)
                if (r.process != NULL)
                    TerminateProcess(r.process, 0xDEAD0FFFu);
            for (Actor &a : s.actors)
                if (a.process != NULL)
                    TerminateProcess(a.process, 0xDEAD0FFFu);
            Sleep(500);
            break;
        }
        Sleep(10);
    }
    for (Run &r : s.runs) {
        if (r.process == NULL)
            continue;
        GetExitCodeProcess(r.process, &r.status);
        r.finished = true;
        CloseHandle(r.process);
        r.process = NULL;
    }
    for (Actor &a : s.actors) {
        if (a.process != NULL)
            CloseHandle(a.process);
        a.process = NULL;
    }
}

// Processes whose image lies below `folder` that still run: none may outlive a scenario.
std::vector<std::pair<DWORD, std::wstring>> processes_from(const std::wstring &folder)
{
    std::vector<std::pair<DWORD, std::wstring>> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry = {sizeof entry};
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (process == NULL)
            continue;
        wchar_t image[4096];
        DWORD size = 4096;
        if (QueryFullProcessImageNameW(process, 0, image, &size) && is_below_or_at(image, folder))
            found.push_back({entry.th32ProcessID, image});
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return found;
}

// How many times the first thread of process `pid` is suspended (0: it runs), or -1.
int suspend_count_of(DWORD pid)
{
    int count = -1;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry = {sizeof entry};
    for (BOOL more = Thread32First(snapshot, &entry); more && count < 0; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != pid)
            continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (thread == NULL)
            continue;
        DWORD previous = SuspendThread(thread);
        if (previous != (DWORD)-1) {
            ResumeThread(thread);
            count = (int)previous;
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return count;
}

// True when the scenario killed an application while it was starting a process: the
// system creates a process suspended and lets it run once its creator has set it up, so
// one whose creator was killed meanwhile stays suspended for good. That is the test's own
// doing, not the launcher's.
bool killed_an_application_while_it_started_one(const Scenario &s)
{
    for (const Actor &a : s.actors) {
        if (!a.killed)
            continue;
        size_t starts = 0, started = 0;
        for (const std::string &line : a.lines)
            starts += line.rfind("start|", 0) == 0;
        for (size_t at = a.report_text.find("STARTED "); at != std::string::npos;
             at = a.report_text.find("STARTED ", at + 1))
            started++;
        if (started < starts)
            return true;
    }
    return false;
}

// Ends what still runs of the scenario, reporting each: a process that never ends keeps its
// run's directory for good.
std::vector<std::pair<DWORD, std::wstring>> processes_of(const Scenario &s)
{
    std::vector<std::pair<DWORD, std::wstring>> left = processes_from(work_folder() + L"\\exes");
    for (const std::wstring &root : {s.root, s.home, s.cache}) {
        auto more = processes_from(root);
        left.insert(left.end(), more.begin(), more.end());
    }
    return left;
}

// A launcher that nobody waits for (one an application started and left) may still be in
// its end: its removal retries while a file stays (a link that Wine cannot remove) take
// up to two seconds.
constexpr DWORD LAST_PROCESSES_END_MS = 10000;

void check_no_process_left(Scenario &s)
{
    bool excused_if_suspended = killed_an_application_while_it_started_one(s);
    std::vector<std::pair<DWORD, std::wstring>> left = processes_of(s);
    for (ULONGLONG start = GetTickCount64(); !left.empty() && GetTickCount64() - start < LAST_PROCESSES_END_MS;) {
        Sleep(100);
        left = processes_of(s);
    }
    for (const auto &[pid, image] : left) {
        int suspended = suspend_count_of(pid);
        if (!(suspended > 0 && excused_if_suspended))
            s.fail("[stray] process " + std::to_string(pid) + " (" + narrow(image) + ") still runs after the scenario" +
               (suspended > 0 ? ", suspended" : suspended == 0 ? ", not suspended" : ""));
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
        if (process != NULL) {
            TerminateProcess(process, 0xDEAD0FFFu);
            WaitForSingleObject(process, 5000);
            CloseHandle(process);
        }
    }
}

// ---------------------------------------------------------------------------------------
// The invariants.
bool report_has(const Actor &a, const std::string &text) { return a.report_text.find(text) != std::string::npos; }

std::string lines_starting(const std::string &text, const std::string &prefix)
{
    std::string found;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            found += (found.empty() ? "" : "; ") + line;
    return found;
}

// Whether the run's launcher or its application was ended from outside, by a kill of the
// launcher or an event that ends one of them: then no status is owed.
bool run_disturbed(const Scenario &s, const Run &r)
{
    const Actor &top = s.actors[r.actor];
    return r.killed || r.event || top.ended_by_event;
}

// The actor's part in its run, for the messages: "helper of a3 (flags db) in a per-run
// DLL-main run", say.
std::string role_text(const Scenario &s, const Actor &a)
{
    const Exe &e = s.exes[s.runs[a.run].exe];
    const char *roles[] = {"the application", "started again and waited for", "started again, not waited for",
                           "helper", "clean start"};
    std::string text = roles[(int)a.role];
    if (a.parent >= 0)
        text += " by " + s.actors[a.parent].name + " (flags " + a.flags + ")";
    return text + " in a " + (e.reuse ? "reuse" : "per-run") + (e.program ? " program-main" : " DLL-main") + " run";
}

void check_statuses(Scenario &s)
{
    for (size_t i = 0; i < s.runs.size(); i++) {
        const Run &r = s.runs[i];
        const Exe &e = s.exes[r.exe];
        const Actor &top = s.actors[r.actor];
        if (!r.finished || run_disturbed(s, r))
            continue;
        DWORD owed = e.blocked ? 2 : top.killed ? 0xDEAD0100u + (DWORD)r.actor : top.exit_status;
        if (r.status != owed)
            s.fail("[status] run " + std::to_string(i) + " ended with " + hex_status(r.status) + ", not " + hex_status(owed) +
                   "; its output: " + file_contents(r.log));
    }
    for (const Actor &a : s.actors) {
        if (a.role != ActorRole::NESTED || a.killed || a.ended_by_event)
            continue;
        const Actor &parent = s.actors[a.parent];
        std::string status = lines_starting(parent.report_text, "STATUS " + a.name + " ");
        if (status.empty())
            continue;  // the parent ended before it
        std::string owed = "STATUS " + a.name + " " + narrow(hex8(a.exit_status));
        if (status != owed)
            s.fail("[status] " + a.name + " (started again by " + parent.name + ", waited for) gave \"" + status + "\", not \"" +
                   owed + "\"");
    }
}

// A run in which the job ends what the application starts: a program main in a run that
// removes its directory, unless the process breaks away.
bool job_may_end(const Scenario &s, const Actor &a)
{
    const Exe &e = s.exes[s.runs[a.run].exe];
    return e.program && !e.reuse && a.flags.find('b') == std::string::npos;
}

// A helper that breaks away from the run's job without inheriting the run's handles is one
// that the run cannot see (README: start such helpers with inheritance).
bool run_cannot_see(const Actor &a)
{
    return a.flags.find('b') != std::string::npos && a.flags.find('i') == std::string::npos;
}

void check_live_files(Scenario &s)
{
    for (const Actor &a : s.actors) {
        if (run_cannot_see(a))
            continue;
        std::string missing = lines_starting(a.report_text, "MISSING ");
        std::string changed = lines_starting(a.report_text, "CHANGED ");
        if (!missing.empty() || !changed.empty())
            s.fail("[live-files] " + a.name + " (" + role_text(s, a) + ", running from " + narrow(a.directory) + ") found files it relies on gone or changed: " +
                   missing + (missing.empty() || changed.empty() ? "" : "; ") + changed);
        std::string failed = lines_starting(a.report_text, "WRITE_FAILED ");
        if (!failed.empty())
            s.fail("[live-files] " + a.name + " could not write into its directory: " + failed);
        if (a.role == ActorRole::TOP || a.role == ActorRole::CLEAN)
            continue;
        const Actor &parent = s.actors[a.parent];
        const Run &run = s.runs[a.run];
        bool started = report_has(parent, "STARTED " + a.name + " ");
        if (!started || a.pid != 0 || run.killed || run.event || job_may_end(s, a))
            continue;
        std::string why = lines_starting(parent.report_text, "STATUS " + a.name + " ");
        s.fail("[never-started] " + a.name + " (" + role_text(s, a) + ") never reached its application" +
               (why.empty() ? "" : ": " + why) + "; the run's output: " + file_contents(run.log));
    }
}

void check_baseline(Scenario &s, const char *when)
{
    Snapshot now = snapshot_of({s.root, s.home, s.cache});
    int reported = 0;
    for (const auto &[path, entry] : s.before) {
        auto found = now.find(path);
        if (found == now.end())
            s.fail("[baseline] " + std::string(when) + ": gone: " + narrow(path));
        else if (!(found->second == entry))
            s.fail("[baseline] " + std::string(when) + ": changed: " + narrow(path));
        else
            continue;
        if (++reported == 10)
            break;
    }
    auto user_names = [&](int csidl, const std::set<std::wstring> &before) {
        std::wstring folder = parent_of(private_user_folder(csidl));
        if (user_folder_names(folder) != before)
            s.fail("[baseline] " + std::string(when) + ": the names in the user's folder " + narrow(folder) + " changed");
    };
    user_names(CSIDL_PROFILE, s.home_names);
    user_names(CSIDL_LOCAL_APPDATA, s.cache_names);
}

// May a start of `by` remove or replace the reused tree that `tree` made?
bool may_replace(const Exe &tree, const Exe &by)
{
    if (by.path.empty() || by.blocked || !by.reuse)
        return false;
    if (_wcsicmp(tree.target.c_str(), by.target.c_str()) == 0)
        return true;
    bool version_last = by.spec_rest.substr(by.spec_rest.rfind(L'\\')).find(L"{VERSION}") != std::wstring::npos;
    return version_last && tree.company == by.company && tree.product == by.product && tree.version != by.version &&
           _wcsicmp(parent_of(tree.target).c_str(), parent_of(by.target).c_str()) == 0;
}

// What an application wrote into a reused tree stays with the tree, unless a start that
// may replace the tree ran: one of another executable with that target or of the same
// product with another version beside it, or one of the same after the tree was damaged.
void check_reused_trees(Scenario &s, const std::vector<int> &started_exes)
{
    for (const Actor &a : s.actors) {
        int exe = s.runs[a.run].exe;
        const Exe &e = s.exes[exe];
        if (!e.reuse || a.directory.empty() || _wcsicmp(a.directory.c_str(), e.target.c_str()) != 0)
            continue;
        bool damaged = false;
        for (const Actor &other : s.actors)
            damaged = damaged || (_wcsicmp(other.directory.c_str(), e.target.c_str()) == 0 &&
                                  (report_has(other, "DELETED 1 ") || other.killed));
        bool replaceable = false;
        for (int other : started_exes)
            replaceable = replaceable || ((other != exe || damaged) && may_replace(e, s.exes[other]));
        if (replaceable)
            continue;
        for (const std::string &name : a.writes) {
            std::wstring path = e.target + L"\\" + widen(name);
            if (report_has(a, "WROTE " + name + "\n") && !path_exists(path))
                s.fail("[tree-data] the file " + narrow(path) + " that " + a.name + " wrote into the reused tree of " + e.company +
                       " " + e.product + " " + e.version + " is gone, and no start that may replace that tree ran");
        }
    }
}

// Each executable once more, a few times, each with a short application: their sweeps
// and reuse take what earlier runs left.
void clean_starts(Scenario &s, std::vector<int> *started_exes)
{
    for (int round = 0; round < 3; round++) {
        std::set<std::wstring> started;
        for (size_t i = 0; i < s.exes.size(); i++) {
            Exe &e = s.exes[i];
            if (e.path.empty() || !started.insert(e.path).second)
                continue;
            Run r;
            r.exe = (int)i;
            r.log = s.harness + L"\\clean" + std::to_wstring(round) + L"_" + std::to_wstring(i) + L".log";
            Actor a;
            a.name = "clean" + std::to_string(round) + "_" + std::to_string(i);
            a.script = s.harness + L"\\" + widen(a.name) + L".script";
            a.report = s.harness + L"\\" + widen(a.name) + L".report";
            write_text_file(a.script, "report|" + narrow(a.report) + "\nsleep|150\ncheck\nexit|0x00000007\n");
            if (!start_launcher(s, e, a, &r)) {
                s.fail("[harness] clean start of exe " + std::to_string(i) + ": CreateProcessW failed");
                continue;
            }
            started_exes->push_back((int)i);
            bool ended = WaitForSingleObject(r.process, 20000) == WAIT_OBJECT_0;
            if (!ended)
                TerminateProcess(r.process, 0xDEAD0FFFu);
            GetExitCodeProcess(r.process, &r.status);
            CloseHandle(r.process);
            DWORD owed = e.blocked ? 2 : 7;
            if (!ended || r.status != owed)
                s.fail("[status] clean start " + std::to_string(round) + " of exe " + std::to_string(i) + " ended with " +
                       hex_status(r.status) + ", not " + hex_status(owed) + (ended ? "" : " (did not end)") +
                       "; its output: " + file_contents(r.log));
            std::string report = file_contents(a.report);
            if (!lines_starting(report, "MISSING ").empty())
                s.fail("[live-files] clean start " + std::to_string(round) + " of exe " + std::to_string(i) + ": " +
                       lines_starting(report, "MISSING "));
        }
    }
}

// A directory that a launcher killed between making it and putting its mark in place left:
// empty but for the pending mark, if that. A start removes it once it is a minute old
// (README), which the clean starts come too soon for.
bool never_got_its_mark(const Snapshot &now, const std::wstring &directory)
{
    const std::wstring below = directory + L"\\";
    for (auto it = now.upper_bound(directory); it != now.end() && it->first.compare(0, below.size(), below) == 0; ++it)
        if (it->first != below + L".onefile-run-new")
            return false;
    return true;
}

// After the clean starts: every new path is a reused tree or below one, a folder above a
// target, something that holds a link the scenario put inside a run's directory (with its
// mark), lies in a directory whose application deleted its mark, or is a directory that
// never got its mark.
void check_litter(Scenario &s)
{
    Snapshot now = snapshot_of({s.root, s.home, s.cache});
    std::set<std::wstring> never_marked;
    for (const auto &[path, entry] : now)
        if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) && !s.before.count(path) && never_got_its_mark(now, path))
            never_marked.insert(path);
    std::vector<const Exe *> started;
    for (const Exe &e : s.exes)
        if (!e.path.empty() && !e.blocked)
            started.push_back(&e);
    std::set<std::wstring> holders;  // folders that hold a link, and the links
    for (const auto &[path, entry] : now)
        if ((entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) && !s.before.count(path))
            for (std::wstring p = path; p.size() > s.root.size(); p = parent_of(p))
                holders.insert(p);
    // A directory whose application deleted its mark is no longer the runs' to remove.
    std::vector<std::wstring> unmarked;
    for (const Actor &a : s.actors)
        if (report_has(a, "DELETED 1 .onefile-run\n"))
            unmarked.push_back(a.directory);
    int reported = 0;
    for (const auto &[path, entry] : now) {
        if (s.before.count(path) || holders.count(path) || is_below_or_at(path, s.harness) ||
            never_marked.count(path) || never_marked.count(parent_of(path)) ||
            std::any_of(unmarked.begin(), unmarked.end(), [&](const std::wstring &u) { return is_below_or_at(path, u); }))
            continue;
        // A directory that keeps a link keeps its mark too, for a later start to try again.
        std::wstring name = path.substr(path.rfind(L'\\') + 1);
        if (name == L".onefile-run" && holders.count(parent_of(path)))
            continue;
        bool directory = entry.attributes & FILE_ATTRIBUTE_DIRECTORY;
        auto stays = [&](const Exe *e) {
            return (e->reuse && is_below_or_at(path, e->target)) || (directory && is_below_or_at(e->target, path));
        };
        if (std::any_of(started.begin(), started.end(), stays))
            continue;
        std::string what = directory ? "\\" : "";
        if (entry.attributes & FILE_ATTRIBUTE_READONLY)
            what += " (read-only)";
        if (name == L".onefile-run")
            what += " (mark \"" + entry.content + "\")";
        s.fail("[litter] left after the clean starts: " + narrow(path) + what);
        if (++reported == 10)
            break;
    }
}

// ---------------------------------------------------------------------------------------
std::string exe_text(const Exe &e, size_t i)
{
    std::string text = "exe " + std::to_string(i) + ": " + e.company + " / " + e.product + " / " + e.version +
                       " build " + std::to_string(e.build) + (e.program ? ", program main" : ", DLL main") +
                       (e.console ? ", console" : ", GUI") + ", spec " + narrow(e.spec) +
                       (e.reuse ? " (reused: " : " (per run, in ") + narrow(e.target) + ")" +
                       (e.blocked ? ", below a foreign folder" : "");
    if (e.path.empty())
        text += ", refused by the packer: " + e.refused;
    return text;
}

std::string scenario_text(const Scenario &s)
{
    std::string text;
    for (size_t i = 0; i < s.exes.size(); i++)
        text += "  " + exe_text(s.exes[i], i) + "\n";
    for (size_t i = 0; i < s.runs.size(); i++)
        text += "  run " + std::to_string(i) + ": exe " + std::to_string(s.runs[i].exe) + " at " +
                std::to_string(s.runs[i].at_ms) + " ms, " + s.actors[s.runs[i].actor].name + ", status " +
                (s.runs[i].finished ? hex_status(s.runs[i].status) : "none") + "\n";
    for (const Actor &a : s.actors) {
        text += "  " + a.name + (a.parent >= 0 ? " (from " + s.actors[a.parent].name + ", " + a.flags + ")" : "") +
                ":";
        for (const std::string &line : a.lines)
            text += " " + line + ";";
        text += "\n";
    }
    for (const std::string &line : s.log)
        text += "  " + line + "\n";
    return text;
}

void make_roots(Scenario &s)
{
    std::wstring name = L"s" + std::to_wstring(s.seed);
    s.root = work_folder() + L"\\" + name;
    s.temp = s.root + L"\\temp";
    s.harness = s.root + L"\\harness";
    s.cwd = s.root + L"\\cwd";
    s.canaries = s.root + L"\\canaries";
    s.home = private_user_folder(CSIDL_PROFILE) + L"\\" + name;
    s.cache = private_user_folder(CSIDL_LOCAL_APPDATA) + L"\\" + name;
    for (const std::wstring &folder : {s.root, s.temp, s.harness, s.cwd, s.canaries, s.home, s.cache})
        CreateDirectoryW(folder.c_str(), NULL);
    s.home_names = user_folder_names(parent_of(private_user_folder(CSIDL_PROFILE)));
    s.cache_names = user_folder_names(parent_of(private_user_folder(CSIDL_LOCAL_APPDATA)));
}

void remove_roots(const Scenario &s)
{
    for (const std::wstring &root : {s.root, s.home, s.cache}) {
        remove_unix_links_below(root);
        remove_tree(root);
    }
}

struct Outcome {
    std::vector<std::string> failures;
    std::string text;
    int runs = 0;
};

Outcome run_scenario(uint64_t seed, const Features &features)
{
    Scenario s;
    s.seed = seed;
    s.features = features;
    s.random.state = seed * 0x2545F4914F6CDD1Dull + 1;
    make_roots(s);
    draw_exes(s);
    furnish(s);
    draw_runs(s);
    write_scripts(s);
    watch_note("scenario as drawn:\n" + scenario_text(s));
    s.before = snapshot_of({s.root, s.home, s.cache});
    run_steps(s);
    check_no_process_left(s);
    check_statuses(s);
    check_live_files(s);
    check_baseline(s, "after the runs");
    std::vector<int> started;
    for (const Run &r : s.runs)
        started.push_back(r.exe);
    clean_starts(s, &started);
    check_reused_trees(s, started);
    check_baseline(s, "after the clean starts");
    check_litter(s);
    Outcome outcome;
    outcome.failures = s.failures;
    outcome.text = scenario_text(s);
    outcome.runs = (int)s.runs.size();
    remove_roots(s);
    return outcome;
}

// ---------------------------------------------------------------------------------------
std::vector<uint64_t> seeds_given;
Features features_given;

bool parse_seeds(const std::string &list, std::vector<uint64_t> *seeds)
{
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        size_t dash = item.find('-');
        char *end = nullptr;
        uint64_t low = strtoull(item.c_str(), &end, 10);
        uint64_t high = dash == std::string::npos ? low : strtoull(item.c_str() + dash + 1, &end, 10);
        if (end == item.c_str() || high < low || high - low > 100000)
            return false;
        for (uint64_t seed = low; seed <= high; seed++)
            seeds->push_back(seed);
    }
    return true;
}

TEST(SafetyScenarios, EverySeedKeepsTheInvariants)
{
    ASSERT_FALSE(seeds_given.empty()) << "no seeds: --seeds A-B";
    int failed = 0, runs = 0;
    ULONGLONG begin = GetTickCount64();
    CloseHandle(CreateThread(NULL, 0, watch, NULL, 0, NULL));
    for (uint64_t seed : seeds_given) {
        Outcome outcome;
        watch_scenario(seed);
        try {
            outcome = run_scenario(seed, features_given);
        } catch (const std::exception &e) {
            outcome.failures.push_back(std::string("[harness] ") + e.what());
        }
        watch_scenario(0);
        runs += outcome.runs;
        if (outcome.failures.empty())
            continue;
        failed++;
        std::string message = "seed " + std::to_string(seed) + " failed; replay alone with: safety_test --seeds " +
                              std::to_string(seed) + " --features " + features_given.text() + "\n";
        for (const std::string &f : outcome.failures)
            message += "  FAILED: " + f + "\n";
        message += "scenario:\n" + outcome.text;
        ADD_FAILURE() << message;
        printf("FAILED SEED %llu\n", (unsigned long long)seed);
    }
    printf("safety scenarios: %zu seeds, %d runs, %d failed, %llu ms\n", seeds_given.size(), runs, failed,
           (unsigned long long)(GetTickCount64() - begin));
}

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::string features = "all";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--seeds" && i + 1 < argc) {
            if (!parse_seeds(argv[++i], &seeds_given)) {
                fprintf(stderr, "--seeds: A-B or N, comma-separated\n");
                return 2;
            }
        } else if (a == "--features" && i + 1 < argc) {
            features = argv[++i];
        } else if (a == "--list-features") {
            for (const FeatureName &f : FEATURES)
                printf("%-15s %s\n", f.name, f.what);
            return 0;
        } else {
            fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    std::string error;
    if (!parse_features(features, &features_given, &error)) {
        fprintf(stderr, "--features: %s\n", error.c_str());
        return 2;
    }
    return RUN_ALL_TESTS();
}
