// Runs damaged variants of a packed executable and sorts out how each one ended.
//
//   damage_runner PLAN.tsv BASE.exe WORK_NAME [--sample N] [--report FILE]
//
// PLAN.tsv comes from damage_variants.py. BASE.exe is packed around the probe main module,
// so a run that reaches the application prints "MODULE_DIR" and, with --dump-tree, the size
// and hash of every extracted file; the undamaged executable's dump is the reference.
//
// WORK_NAME names a folder of %TEMP% that the runner makes and removes again. Every
// variant runs with TMP and TEMP pointing into that folder, four levels deep, so that
// its target directory is private to this runner and a file written outside it, even
// through a few ".." components, lands somewhere the runner watches: the whole work folder
// is listed before and after each run. Target directories that failures leave behind (no
// clean-up on failure paths) are counted and removed here.
//
// Prints one line per variant to the report and the counts to standard output; the exit
// status is 0 when every variant ended in a way its damage allows.
#include "tests/reliability/reliability_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

const DWORD VARIANT_TIME_LIMIT_MS = 30000;
const char HEADER_MESSAGE[] = "Error, couldn't find attached data header.\n";
const char DECODE_MESSAGE[] = "Error, couldn't decode attached data.\n";
const char OPEN_MESSAGE[] = "Error, failed to open '";

struct Variant {
    int id = 0;
    std::string kind, expect;
    uint32_t size = 0;
    std::vector<std::pair<size_t, uint8_t>> patches;
};

struct Plan {
    size_t size_field = 0, offset = 0;
    uint32_t size = 0;
    std::vector<Variant> variants;
};

bool read_plan(const std::string &path, Plan &plan)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("# base ", 0) == 0) {
            std::istringstream fields(line.substr(7));
            fields >> plan.size_field >> plan.offset >> plan.size;
            continue;
        }
        std::istringstream fields(line);
        Variant v;
        std::string patches;
        if (!(fields >> v.id >> v.kind >> v.expect >> v.size >> patches))
            continue;
        if (patches != "-") {
            std::istringstream list(patches);
            std::string item;
            while (std::getline(list, item, ',')) {
                size_t colon = item.find(':');
                v.patches.emplace_back(std::stoull(item.substr(0, colon)), (uint8_t)std::stoul(item.substr(colon + 1)));
            }
        }
        plan.variants.push_back(v);
    }
    return plan.size != 0 && !plan.variants.empty();
}

bool write_file(const std::wstring &path, const std::string &bytes)
{
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
    return (bool)out;
}

// Ends every process that the given one started: a launcher cut short by the time limit
// may have a child.
void end_children_of(DWORD parent)
{
    for (DWORD child : children_of(parent)) {
        HANDLE handle = OpenProcess(PROCESS_TERMINATE, FALSE, child);
        if (handle) {
            TerminateProcess(handle, 0xDEAD);
            CloseHandle(handle);
        }
    }
}

struct Run {
    ProcessResult result;
    bool hung = false;
    double seconds = 0;
};

Run run_variant(const std::wstring &exe, const std::wstring &temp, const std::wstring &directory)
{
    ProcessOptions options;
    options.environment[L"TMP"] = temp;
    options.environment[L"TEMP"] = temp;
    options.current_directory = directory;
    auto start = std::chrono::steady_clock::now();
    RunningProcess running = start_process(exe, quote_arguments({exe, L"--dump-tree"}), options);
    Run run;
    if (WaitForSingleObject(running.process, VARIANT_TIME_LIMIT_MS) != WAIT_OBJECT_0) {
        run.hung = true;
        end_children_of(running.process_id);
    }
    run.result = finish_process(running, 0);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

// The lines of the application's dump, sorted: the files it found beside itself.
std::vector<std::string> file_lines(const std::string &out)
{
    std::vector<std::string> lines;
    std::istringstream in(without_cr(out));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("FILE ", 0) == 0)
            lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

bool application_started(const ProcessResult &r)
{
    return r.out.find("MODULE_DIR ") != std::string::npos;
}

std::string outcome_of(const Run &run, const std::vector<std::string> &reference)
{
    const ProcessResult &r = run.result;
    std::string out = without_cr(r.out), err = without_cr(r.err);
    if (run.hung)
        return "hang";
    if (application_started(r))
        return r.exit_code == 0 && file_lines(r.out) == reference ? "ran-intact" : "app-on-damaged-data";
    if (r.exit_code == 2 && out == HEADER_MESSAGE && err.empty())
        return "header";
    if (r.exit_code == 2 && out == DECODE_MESSAGE && err.empty())
        return "decode";
    if (r.exit_code == 2 && out.empty() && err.rfind(OPEN_MESSAGE, 0) == 0)
        return "open";
    if (r.exit_code == FAST_FAIL_STATUS && out.empty())
        return "fast-fail";
    return "other";
}

// What each kind of damage may lead to. An abnormal end is what a damaged stream calls for
// when it yields a name beyond the launcher's bounds before the decoder notices. Damage in
// the frame may also be harmless to the decoder: the frame header's unused bit, a window
// descriptor that grows the window, the checksum flag turned off (the checksum bytes then
// stay unread like the trailer). The application may run then, but only on files equal to
// the undamaged ones; that it never runs on anything else is checked for every variant.
// The launcher takes entry names as they come, so damage that turns a name into one the
// file system refuses (an empty last component, say) ends at the open, with its own
// message and status 2, before the decoder reaches the damaged block's checksum; that
// too is a reported failure with nothing started and nothing written outside.
bool allowed(const std::string &expect, const std::string &outcome)
{
    if (expect == "header")
        return outcome == "header";
    if (expect == "decode")
        return outcome == "decode" || outcome == "open" || outcome == "fast-fail" || outcome == "ran-intact";
    if (expect == "intact")
        return outcome == "ran-intact";
    return false;
}

std::wstring hex_status(DWORD status)
{
    wchar_t text[16];
    swprintf(text, 16, L"0x%08lX", (unsigned long)status);
    return text;
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: damage_runner PLAN.tsv BASE.exe WORK_NAME [--sample N] [--report FILE]\n");
        return 64;
    }
    std::wstring plan_path = argv[1], base_path = argv[2], work = temp_directory() + L"\\" + argv[3], report_path;
    size_t sample = 0;
    for (int i = 4; i + 1 < argc; i += 2) {
        std::wstring option = argv[i];
        if (option == L"--sample")
            sample = std::stoul(argv[i + 1]);
        else if (option == L"--report")
            report_path = argv[i + 1];
    }

    Plan plan;
    if (!read_plan(narrow(plan_path), plan)) {
        fprintf(stderr, "damage_runner: cannot read the plan %ls\n", plan_path.c_str());
        return 1;
    }
    std::string base = read_file(base_path);
    if (base.size() < plan.offset + plan.size) {
        fprintf(stderr, "damage_runner: %ls does not match the plan\n", base_path.c_str());
        return 1;
    }

    remove_tree(work);
    std::wstring exes = work + L"\\exe", temp = work + L"\\t\\1\\2\\3";
    for (const std::wstring &d : {work, exes, work + L"\\t", work + L"\\t\\1", work + L"\\t\\1\\2", temp})
        CreateDirectoryW(d.c_str(), NULL);

    // The reference: the undamaged executable, run the same way.
    std::wstring base_copy = exes + L"\\base.exe";
    write_file(base_copy, base);
    Run reference_run = run_variant(base_copy, temp, work);
    std::vector<std::string> reference = file_lines(reference_run.result.out);
    if (reference_run.result.exit_code != 0 || reference.empty()) {
        fprintf(stderr, "damage_runner: the undamaged executable failed (status %lu)\n%s%s\n",
                (unsigned long)reference_run.result.exit_code, reference_run.result.out.c_str(),
                reference_run.result.err.c_str());
        return 1;
    }
    DeleteFileW(base_copy.c_str());

    std::vector<const Variant *> chosen;
    size_t step = sample ? std::max<size_t>(1, plan.variants.size() / sample) : 1;
    for (size_t i = 0; i < plan.variants.size(); i++)
        if (i % step == 0 || plan.variants[i].kind == "tiny")
            chosen.push_back(&plan.variants[i]);

    FILE *report = report_path.empty() ? nullptr : _wfopen(report_path.c_str(), L"w");
    std::map<std::string, int> outcomes;
    std::map<std::pair<std::string, std::string>, int> by_expectation;
    int hangs = 0, outside = 0, violations = 0, leftovers = 0, started_on_damage = 0;
    double slowest = 0;
    for (const Variant *v : chosen) {
        std::string bytes = base;
        for (auto [offset, mask] : v->patches)
            bytes[offset] = (char)(bytes[offset] ^ mask);
        memcpy(&bytes[plan.size_field], &v->size, 4);
        std::wstring exe = exes + L"\\v" + std::to_wstring(v->id) + L".exe";
        write_file(exe, bytes);

        Listing before = list_tree(work, exes);
        Run run = run_variant(exe, temp, work);
        Listing after = list_tree(work, exes);

        // Changes inside this run's target directories are the launcher's own business.
        std::wstring target_prefix = temp + L"\\onefile_" + std::to_wstring(run.result.process_id) + L"_";
        std::vector<std::wstring> targets, strays;
        for (const auto &[path, stamp] : after) {
            bool in_target = path.rfind(target_prefix, 0) == 0;
            if (in_target && path.find(L'\\', target_prefix.size()) == std::wstring::npos)
                targets.push_back(path);
            auto old = before.find(path);
            if (!in_target && (old == before.end() || old->second != stamp))
                strays.push_back(path);
        }
        for (const auto &[path, stamp] : before)
            if (!after.count(path) && path.rfind(target_prefix, 0) != 0)
                strays.push_back(path + L" (removed)");

        std::string outcome = outcome_of(run, reference);
        bool ok = allowed(v->expect, outcome) && strays.empty();
        outcomes[outcome]++;
        by_expectation[{v->expect, outcome}]++;
        hangs += outcome == "hang";
        started_on_damage += outcome == "app-on-damaged-data";
        outside += (int)strays.size();
        leftovers += (int)targets.size();
        violations += !ok;
        slowest = std::max(slowest, run.seconds);
        if (report)
            fprintf(report, "%d\t%s\t%s\t%s\t%ls\t%.2f\t%s\n", v->id, v->kind.c_str(), v->expect.c_str(),
                    outcome.c_str(), hex_status(run.result.exit_code).c_str(), run.seconds, ok ? "ok" : "VIOLATION");
        if (!ok) {
            printf("VIOLATION variant %d (%s, expected %s): %s, status %ls\n  out: %s\n  err: %s\n", v->id,
                   v->kind.c_str(), v->expect.c_str(), outcome.c_str(), hex_status(run.result.exit_code).c_str(),
                   without_cr(run.result.out).substr(0, 300).c_str(), without_cr(run.result.err).substr(0, 300).c_str());
            for (const auto &s : strays)
                printf("  outside the target directory: %ls\n", s.c_str());
        }
        for (const auto &t : targets)
            remove_tree(t);
        for (int attempt = 0; attempt < 50 && !DeleteFileW(exe.c_str()); attempt++)
            Sleep(100);
    }
    if (report)
        fclose(report);

    printf("variants tried: %zu of %zu planned\n", chosen.size(), plan.variants.size());
    for (const auto &[outcome, count] : outcomes)
        printf("outcome %s: %d\n", outcome.c_str(), count);
    for (const auto &[pair, count] : by_expectation)
        printf("damage calling for %s, outcome %s: %d\n", pair.first.c_str(), pair.second.c_str(), count);
    printf("hangs: %d\n", hangs);
    printf("application started on damaged data: %d\n", started_on_damage);
    printf("files outside the target directory: %d\n", outside);
    printf("target directories left by failures (removed by the sweep): %d\n", leftovers);
    printf("slowest run: %.2f s\n", slowest);
    printf("violations: %d\n", violations);
    remove_tree(work);
    return violations == 0 ? 0 : 1;
}
