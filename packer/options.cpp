#include "packer/options.h"
#include "packer/app_tree.h"
#include "packer/failure.h"
#include "packer/target_spec.h"
#include "packer/usage.h"
#include "packer/executable/version_block.h"
#include "packer/host/host_system.h"
#include "packer/text/unicode_text.h"

#include "base/build_text_slots.h"
#include "base/packed_format.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

int parse_int(const std::string &option, const std::string &text, int low, int high)
{
    try {
        // stoi stops at the first character that cannot belong to the number, and `used` shows
        // where: 19x gives 19 with 2 of 3 characters used and is refused. Text with no number, or
        // one too large for int, throws and gets the same message.
        size_t used = 0;
        int value = std::stoi(text, &used);
        if (used == text.size() && value >= low && value <= high)
            return value;
    } catch (const std::exception &) {
    }
    usage_error(option + " takes a number from " + std::to_string(low) + " to " + std::to_string(high));
}

// `text` must be UTF-8 and, with its NUL, fit `slot_units`.
void check_slot_text(const char *option, const std::string &text, std::size_t slot_units)
{
    std::u16string units;
    if (!utf8_to_utf16(text, units))
        fail(std::string(option) + " is not valid UTF-8");
    // The NUL takes one unit, so a slot of 64 holds at most 63. Characters beyond 16 bits count as
    // two.
    if (units.size() >= slot_units)
        fail(std::string(option) + " holds " + std::to_string(units.size()) +
             " UTF-16 units; at most " + std::to_string(slot_units - 1) + " fit");
}

// Throws std::runtime_error with one line naming the option whose text cannot be carried:
// not UTF-8, too long for its slot in the launcher image, or too long for the version block.
void check_build_texts(const BuildTexts &texts)
{
    if (!valid_version(texts.version))
        fail("--version takes three numbers of 0 to 65535, such as 1.0.0: " + texts.version);
    // The product first: the company and the description default to it.
    check_slot_text("--product", texts.product, ONEFILE_PRODUCT_SLOT_UNITS);
    check_slot_text("--company", texts.company, ONEFILE_COMPANY_SLOT_UNITS);
    std::u16string description, copyright;
    if (!utf8_to_utf16(texts.description, description))
        fail("--description is not valid UTF-8");
    if (!utf8_to_utf16(texts.copyright, copyright))
        fail("--copyright is not valid UTF-8");
    // Run only to see whether it throws; the block is dropped. The version and the encodings are
    // already checked, and product and company are bounded by their slots, so the two texts
    // without a slot are named.
    try {
        version_block(texts);
    } catch (const std::runtime_error &) {
        fail("--description and --copyright hold " +
             std::to_string(description.size() + copyright.size()) +
             " UTF-16 units, too many for the version block (65535 bytes)");
    }
}

// A placeholder is a name in braces; only {APP_DIR} has a value, and a misspelt one
// would reach the program as it stands. Other braces (JSON, a Java property) are text.
void check_main_args(const std::string &text)
{
    check_slot_text("--main-args", text, ONEFILE_PROGRAM_ARGS_SLOT_UNITS);
    for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
        std::size_t end = open + 1;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
            end++;
        if (end == open + 1 || end == text.size() || text[end] != '}')
            continue;
        std::string placeholder = text.substr(open, end + 1 - open);
        if (placeholder != ONEFILE_APP_DIR_PLACEHOLDER)
            fail("--main-args holds the placeholder " + placeholder + "; only " ONEFILE_APP_DIR_PLACEHOLDER
                 " (the folder the application is extracted to) is filled in");
    }
}

// The file name of `main_name`, which names it relative to APP_DIR.
std::string main_file_stem(const std::string &main_name)
{
    return utf8_of(path_from_utf8(main_name.substr(main_name.rfind('\\') + 1)).stem());
}

}  // namespace

// std::exit does not unwind the stack, so the destructors of local objects do not run; call this
// only while nothing needs cleaning up.
[[noreturn]] void usage_error(const std::string &message)
{
    std::fprintf(stderr, "onefile-pack: %s\n(see onefile-pack --help)\n", message.c_str());
    std::exit(2);
}

Options parse_options(const std::vector<std::string> &argv)
{
    int argc = static_cast<int>(argv.size());
    Options o;
    std::vector<std::string> positional;
    if (argc == 1) {
        std::fputs(USAGE, stderr);
        std::exit(2);
    }
    for (int i = 1; i < argc; i++) {
        const std::string &arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        } else if (arg == "--version" && argc == 2) {
            // Alone it asks for the packer's own version; otherwise it sets the application's.
            o.action = Options::Action::show_version;
            return o;
        } else if ((arg == "--list" || arg == "--verify") && argc == 3) {
            o.action = arg == "--list" ? Options::Action::list : Options::Action::verify;
            o.inspected = argv[2];
            return o;
        } else if (arg == "--list" || arg == "--verify") {
            usage_error(arg + " takes exactly one executable and nothing else");
        } else if (arg == "--version") o.version = value();
        else if (arg == "--main") o.main_name = value();
        else if (arg == "--main-args") o.main_args = value();
        else if (arg == "-o" || arg == "--output") o.output = path_from_utf8(value());
        else if (arg == "--product") o.product = value();
        else if (arg == "--company") o.company = value();
        else if (arg == "--description") o.description = value();
        else if (arg == "--copyright") o.copyright = value();
        else if (arg == "--target-dir") o.target_dir = value();
        else if (arg == "--splash") o.splash = path_from_utf8(value());
        else if (arg == "--icon") o.icon = path_from_utf8(value());
        else if (arg == "--level") o.level = parse_int(arg, value(), 1, 22);
        else if (arg == "--jobs") o.jobs = parse_int(arg, value(), 1, 256);
        else if (arg == "--frames") o.frames = parse_int(arg, value(), 1, ONEFILE_MAX_FRAMES);
        else if (arg == "--quiet" || arg == "-q") o.quiet = true;
        else if (arg == "--console" || arg == "--windowed") {
            if (o.console && *o.console != (arg == "--console"))
                usage_error("--console and --windowed exclude each other");
            o.console = arg == "--console";
        }
        else if (arg == "--sign-pkcs12") o.sign_pkcs12 = path_from_utf8(value());
        else if (arg == "--sign-password-env") o.sign_password_env = value();
        else if (arg == "--timestamp-url") o.timestamp_url = value();
        else if (!arg.empty() && arg[0] == '-') usage_error("unknown option " + arg);
        else positional.push_back(arg);
    }
    if (positional.size() != 1)
        usage_error("exactly one APP_DIR expected");
    o.app_dir = path_from_utf8(positional[0]);
    if (o.main_name.empty())
        usage_error("--main is required");
    // Either separator, as the user's own shell and build have them.
    std::replace(o.main_name.begin(), o.main_name.end(), '/', '\\');
    // A DLL's run_code gets its arguments from the launcher, which adds none of its own.
    if (!o.main_args.empty() && !is_program(path_from_utf8(o.main_name)))
        usage_error("--main-args is for a program (--main NAME.exe), not a main DLL");
    if (o.output.empty())
        usage_error("-o is required");
    if (o.sign_pkcs12 && o.sign_password_env.empty())
        usage_error("--sign-pkcs12 needs --sign-password-env VAR");
    if (!o.sign_pkcs12 && (!o.sign_password_env.empty() || !o.timestamp_url.empty()))
        usage_error("--sign-password-env and --timestamp-url need --sign-pkcs12");
    if (o.product.empty())
        o.product = main_file_stem(o.main_name);
    if (o.company.empty())
        o.company = o.product;
    if (o.description.empty())
        o.description = o.product;
    try {
        BuildTexts texts{o.company, o.product, o.version, o.description, o.copyright};
        check_build_texts(texts);
        // Written as numbers, without the leading zeros they may have been given with.
        o.version = texts.version = normalised_version(o.version);
        check_target_spec(o.target_dir, texts);
        check_main_args(o.main_args);
    } catch (const std::runtime_error &e) {
        usage_error(e.what());
    }
    return o;
}
