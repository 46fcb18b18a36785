#include "packer/target_spec.h"
#include "packer/app_tree.h"
#include "packer/text/unicode_text.h"

#include "base/build_text_slots.h"
#include "base/spec_rules.h"
#include "packer/failure.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

namespace {

const char *const VARIABLES[] = {"TEMP", "PROGRAM", "PROGRAM_BASE", "PROGRAM_DIR", "PID", "HOME",
                                 "CACHE_DIR", "COMPANY", "PRODUCT", "VERSION", "TIME"};
// A target directory must lie below a folder of the user's.
const char *const STARTS[] = {"TEMP", "HOME", "CACHE_DIR"};
// These come from the program's name as it was started: typed as "app" in a command
// prompt it is not the full path that the launcher's child is started with, so the two
// processes would name different directories, and starts from elsewhere yet others.
const char *const NAME_DEPENDENT[] = {"PROGRAM", "PROGRAM_BASE", "PROGRAM_DIR"};

std::string upper(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

[[noreturn]] void fail_spec(const std::string &spec, const std::string &why)
{
    fail("--target-dir " + spec + ": " + why);
}

struct Piece {
    bool variable;
    std::string text;  // the literal text, or the variable's name in upper case
};

// Splits the spec into literal text and variables, as the launcher reads it, but strictly:
// every "{" closed before the next "{" or "}" and before the end.
std::vector<Piece> pieces_of(const std::string &spec)
{
    std::vector<Piece> pieces;
    for (std::size_t at = 0; at < spec.size();) {
        std::size_t open = spec.find_first_of("{}", at);
        if (open == std::string::npos) {
            pieces.push_back({false, spec.substr(at)});
            break;
        }
        if (spec[open] == '}')
            fail_spec(spec, "a '}' without its '{'");
        if (open > at)
            pieces.push_back({false, spec.substr(at, open - at)});
        std::size_t close = spec.find_first_of("{}", open + 1);
        if (close == std::string::npos || spec[close] == '{')
            fail_spec(spec, "a '{' without its '}'");
        std::string name = upper(spec.substr(open + 1, close - open - 1));
        if (std::find(std::begin(VARIABLES), std::end(VARIABLES), name) == std::end(VARIABLES))
            fail_spec(spec, "{" + spec.substr(open + 1, close - open - 1) + "} is no variable of a path spec");
        pieces.push_back({true, name});
        at = close + 1;
    }
    return pieces;
}

bool is_run_number(const Piece &p)
{
    return p.variable && (p.text == "PID" || p.text == "TIME");
}

// A run's directory is the last folder of the spec: a folder below it would stay behind
// after every run, and one above it after a killed run, where no sweep looks. {PID} alone
// repeats: a leftover of a killed run whose number a later start gets would stop that start.
void check_per_run_names(const std::string &spec, const std::vector<Piece> &pieces)
{
    std::size_t folders_after = 0;
    bool names_pid = false, names_time = false;
    for (auto p = pieces.rbegin(); p != pieces.rend(); ++p) {
        if (!p->variable)
            folders_after += std::count(p->text.begin(), p->text.end(), '\\');
        else if (is_run_number(*p) && folders_after > 0)
            fail_spec(spec, "{" + p->text + "} must be in the last folder: the folders below it would stay behind");
        names_pid = names_pid || (p->variable && p->text == "PID");
        names_time = names_time || (p->variable && p->text == "TIME");
    }
    if (names_pid && !names_time)
        fail_spec(spec, "{PID} needs {TIME} beside it: a process number alone comes round again");
}

}  // namespace

bool target_spec_reuses(const std::string &spec)
{
    return !spec_is_per_run(spec.c_str());
}

void check_target_spec(const std::string &spec, const BuildTexts &texts)
{
    std::u16string units;
    if (!utf8_to_utf16(spec, units))
        fail_spec(spec, "not valid UTF-8");
    if (units.size() >= ONEFILE_TARGET_SPEC_SLOT_UNITS)
        fail_spec(spec, "longer than " + std::to_string(ONEFILE_TARGET_SPEC_SLOT_UNITS - 1) + " UTF-16 units");
    std::vector<Piece> pieces = pieces_of(spec);
    for (const Piece &p : pieces)
        if (p.variable && std::find(std::begin(NAME_DEPENDENT), std::end(NAME_DEPENDENT), p.text) != std::end(NAME_DEPENDENT))
            fail_spec(spec, "{" + p.text + "} depends on the name the program was started by, which the launcher's "
                            "child does not share: the directory could not be found again");
    auto is_start = [](const Piece &p) {
        return p.variable && std::find(std::begin(STARTS), std::end(STARTS), p.text) != std::end(STARTS);
    };
    if (pieces.empty() || !is_start(pieces[0]))
        fail_spec(spec, "must begin with {TEMP}, {HOME} or {CACHE_DIR}");
    // Each is a full path: after the start it would put a drive letter inside a folder name.
    if (std::any_of(pieces.begin() + 1, pieces.end(), is_start))
        fail_spec(spec, "{TEMP}, {HOME} and {CACHE_DIR} may only begin it");

    check_per_run_names(spec, pieces);

    // The launcher splits the path at backslashes only.
    if (spec.find('/') != std::string::npos)
        fail_spec(spec, "'/' does not separate folders here: write '\\'");

    // The path as far as the build knows it: literal text and the build-time texts; the
    // run-time values stand in as one harmless name each.
    std::string known;
    for (const Piece &p : pieces) {
        if (!p.variable)
            known += p.text;
        else if (p.text == "COMPANY")
            known += texts.company;
        else if (p.text == "PRODUCT")
            known += texts.product;
        else if (p.text == "VERSION")
            known += texts.version;
        else
            known += "v";  // a run-time value: one name, or the folder the spec begins with
    }
    // The launcher fills, replaces and removes the directory: it must be one of its own,
    // never the user's folder that the spec begins with.
    if (known.size() < 3 || known[1] != '\\' || known.back() == '\\')
        fail_spec(spec, "must name a folder below the one it begins with, such as {CACHE_DIR}\\{PRODUCT}");
    // Every folder it names, with the texts filled in, is one that Windows can make.
    for (std::size_t at = 2;;) {
        std::size_t end = std::min(known.find('\\', at), known.size());
        std::string part = known.substr(at, end - at);
        std::u16string units;
        std::string problem = utf8_to_utf16(part, units) ? windows_name_problem(units) : "not valid UTF-8";
        if (!problem.empty())
            fail_spec(spec, "component \"" + part + "\": " + problem);
        if (end == known.size())
            break;
        at = end + 1;
    }
}
