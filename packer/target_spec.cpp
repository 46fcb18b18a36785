#include "packer/target_spec.h"
#include "packer/app_tree.h"
#include "packer/text/unicode_text.h"

#include "base/build_text_slots.h"
#include "base/capacities.h"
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

std::string lower(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

[[noreturn]] void fail_spec(const std::string &spec, const std::string &why)
{
    fail("--target-dir " + spec + ": " + why);
}

// The most UTF-16 units the run-time values take: a process identifier, a start time (a
// sign and 19 digits), and what a start in reuse mode appends to the tree's name for its
// fresh directory and for an old tree moved aside (".onefile-<pid>-<time>", "-old").
constexpr std::size_t PID_UNITS = 10, TIME_UNITS = 20;
constexpr std::size_t REUSE_SUFFIX_UNITS = sizeof(".onefile--") - 1 + PID_UNITS + TIME_UNITS + sizeof("-old") - 1;
// The folder a spec begins with is the user's, of a length only the run knows: the spec
// leaves it the room of a classic full path.
constexpr std::size_t START_FOLDER_UNITS = 260;
// The most a folder name holds on Windows' file systems.
constexpr std::size_t MAX_FOLDER_NAME_UNITS = 255;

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

// A company or product text is one folder name where the spec places it: a '\\' or '/' in
// it would make folders of its own, below the place that the sweeps look at.
void check_texts_make_no_folders(const std::string &spec, const std::vector<Piece> &pieces, const BuildTexts &texts)
{
    for (const Piece &p : pieces) {
        const std::string *text = p.text == "COMPANY" ? &texts.company : p.text == "PRODUCT" ? &texts.product : nullptr;
        if (p.variable && text && text->find_first_of("\\/") != std::string::npos)
            fail_spec(spec, "--" + lower(p.text) + " " + *text + " holds '\\' or '/', which would make folders of " +
                            "its own where the spec places {" + p.text + "}");
    }
}

// A version is digits and dots: beside another placeholder, or beside a digit or a dot of
// the literal text, the name could not be split back into the version and the rest
// ({PRODUCT}{VERSION} of "App2" and "1.0.0" reads as "App" and "21.0.0"). A letter, a
// '-', a '_' or a folder's edge beside it keeps the split unambiguous.
void check_version_stands_apart(const std::string &spec, const std::vector<Piece> &pieces)
{
    auto could_hold_version = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; };
    for (std::size_t i = 0; i < pieces.size(); i++) {
        if (!pieces[i].variable || pieces[i].text != "VERSION")
            continue;
        bool glued = (i > 0 && (pieces[i - 1].variable || could_hold_version(pieces[i - 1].text.back()))) ||
                     (i + 1 < pieces.size() && (pieces[i + 1].variable || could_hold_version(pieces[i + 1].text.front())));
        if (glued)
            fail_spec(spec, "{VERSION} beside another placeholder, a digit or a dot: the name could not be split "
                            "back into the version and the rest (write a letter, '-' or '_' between them)");
    }
}

// What a placeholder stands for in the known path: the build-time texts as given, the
// run-time numbers as their longest digits, the starting folder as one name.
std::string known_value(const Piece &p, const BuildTexts &texts)
{
    if (p.text == "COMPANY")
        return texts.company;
    if (p.text == "PRODUCT")
        return texts.product;
    if (p.text == "VERSION")
        return texts.version;
    if (p.text == "PID")
        return std::string(PID_UNITS, '9');
    if (p.text == "TIME")
        return std::string(TIME_UNITS, '9');
    return "v";
}

// The launcher expands the spec into a buffer of PATH_CAPACITY units: the packer refuses
// what would not fit there with the texts filled in, the longest run-time numbers, the
// reused tree's suffixes and the room the starting folder is given.
void check_expanded_length(const std::string &spec, const std::string &known, bool reuses)
{
    std::u16string units;
    utf8_to_utf16(known, units);
    std::size_t longest = units.size() - 1 + START_FOLDER_UNITS + (reuses ? REUSE_SUFFIX_UNITS : 0);
    if (longest >= PATH_CAPACITY)
        fail_spec(spec, "up to " + std::to_string(longest) + " UTF-16 units with the texts filled in (the folder it " +
                            "begins with counted as " + std::to_string(START_FOLDER_UNITS) + "), more than the " +
                            std::to_string(PATH_CAPACITY - 1) + " the launcher's path holds");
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

    check_texts_make_no_folders(spec, pieces, texts);

    // The path as far as the build knows it: literal text and the build-time texts; the
    // run-time values stand in as their longest digits, the starting folder as one name.
    std::string known;
    for (const Piece &p : pieces)
        known += p.variable ? known_value(p, texts) : p.text;
    // The launcher fills, replaces and removes the directory: it must be one of its own,
    // never the user's folder that the spec begins with.
    if (known.size() < 3 || known[1] != '\\' || known.back() == '\\')
        fail_spec(spec, "must name a folder below the one it begins with, such as {CACHE_DIR}\\{PRODUCT}");
    // Every folder it names, with the texts filled in, is one that Windows can make.
    bool reuses = target_spec_reuses(spec);
    for (std::size_t at = 2;;) {
        std::size_t end = std::min(known.find('\\', at), known.size());
        std::string part = known.substr(at, end - at);
        std::u16string units;
        std::string problem = utf8_to_utf16(part, units) ? windows_name_problem(units) : "not valid UTF-8";
        if (!problem.empty())
            fail_spec(spec, "component \"" + part + "\": " + problem);
        std::size_t longest = units.size() + (end == known.size() && reuses ? REUSE_SUFFIX_UNITS : 0);
        if (longest > MAX_FOLDER_NAME_UNITS)
            fail_spec(spec, "a folder name of up to " + std::to_string(longest) + " UTF-16 units with the texts " +
                            "filled in" + (reuses ? " and the suffix of a fresh tree" : "") + ", more than the " +
                            std::to_string(MAX_FOLDER_NAME_UNITS) + " Windows allows");
        if (end == known.size())
            break;
        at = end + 1;
    }
    check_version_stands_apart(spec, pieces);
    check_expanded_length(spec, known, reuses);
}
