// Failure reporting, called in this process as death tests: each reporter ends with the
// status the README promises and writes its one line, the code and a description in it
// where it has them.
#include "base/fatal_error.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <ctype.h>

#include <functional>
#include <string>

namespace {

// A pattern that matches `text` literally from the start of the output: the death test's
// simple patterns take every punctuation character escaped.
std::string starts_with_text(const std::string &text)
{
    std::string pattern = "^";
    for (char c : text) {
        if (ispunct((unsigned char)c))
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// The same, for the whole output: one line.
std::string is_one_line(const std::string &text)
{
    return starts_with_text(text) + "\\r?\\n$";
}

// A code with the customer bit set: the system has no text for it.
constexpr DWORD CODE_WITHOUT_DESCRIPTION = 0x20000001;

struct ReportCase {
    const char *name;
    std::function<void()> report;
    int status;
    std::string error_output;  // a pattern for the standard error
};

TEST(FatalError, EachReporterEndsWithItsStatusAndOneLine)
{
    const ReportCase cases[] = {
        {"a code without a description", [] { fatal_error_with_code("Error, load DLL.", CODE_WITHOUT_DESCRIPTION); },
         FAILURE_EXIT_STATUS, is_one_line("Error, load DLL. ([Error 536870913] no description available)")},
        {"a command line too long to start",
         [] { fatal_launch_error("Error, couldn't launch child process.", ERROR_FILENAME_EXCED_RANGE); },
         FAILURE_EXIT_STATUS,
         is_one_line("Error, couldn't launch child process. ([Error 206] the command line is too long: Windows "
                     "takes at most 32767 characters)")},
        // The system's own text differs under Wine: only the message and the code are fixed.
        {"another launch failure",
         [] { fatal_launch_error("Error, couldn't launch child process.", ERROR_FILE_NOT_FOUND); },
         FAILURE_EXIT_STATUS, starts_with_text("Error, couldn't launch child process. ([Error 2] ")},
        {"a file that cannot be written", [] { fatal_open_error(L"C:\\run\\a b\\file.txt"); }, FAILURE_EXIT_STATUS,
         is_one_line("Error, failed to open 'C:\\run\\a b\\file.txt' for writing.")},
        {"a folder of another user", [] { fatal_foreign_folder(L"C:\\cache\\Company"); }, FAILURE_EXIT_STATUS,
         is_one_line("Error, folder 'C:\\cache\\Company' belongs to another user.")},
        // The one reporter that ends abnormally prints its line all the same.
        {"a spec that does not expand", [] { fatal_spec_error(L"{TEMP}\\onefile_{PID}_{TIME}"); },
         (int)FAST_FAIL_STATUS, is_one_line("Error, couldn't runtime expand spec '{TEMP}\\onefile_{PID}_{TIME}'.")},
        // Its line goes to standard output, which a death test does not see.
        {"a plain failure", [] { fatal_error("Error, couldn't find attached data header."); }, FAILURE_EXIT_STATUS,
         "^$"},
    };
    for (const ReportCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.report(), ::testing::ExitedWithCode(c.status), c.error_output);
    }
}

// The message is one line however the system's description ends, and is all there is.
TEST(FatalError, APrintedCodeLeavesTheProcessRunning)
{
    EXPECT_EXIT(
        {
            print_error_with_code("Error, couldn't add the application's directory to the DLL search.",
                                  CODE_WITHOUT_DESCRIPTION);
            exit(7);
        },
        ::testing::ExitedWithCode(7),
        is_one_line("Error, couldn't add the application's directory to the DLL search. ([Error 536870913] no "
                    "description available)"));
}

}  // namespace
