// The run sequence of both roles and failure reporting, through the real executables.
#include "tests/support/process.h"
#include "tests/support/output_lines.h"

#include <gtest/gtest.h>

namespace {

TEST(ExitStatus, RunCodeResultComesOutOfTheParentExactly)
{
    for (DWORD status : {0ul, 1ul, 259ul, 0x7FFFFFFFul, 0xDEADBEEFul}) {
        ProcessResult r = run_fixture(L"probe.exe", {L"--exit", std::to_wstring(status)});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, status) << r.out << r.err;
        EXPECT_NE(r.out.find("DONE"), std::string::npos);
    }
}

struct FailureCase {
    const wchar_t *fixture;
    DWORD status;
    const char *out;  // expected on standard output, or empty
    const char *err;  // expected on standard error, or empty
};

TEST(Failures, EachEndsWithItsMessageOnItsStreamAndStatus2)
{
    const FailureCase cases[] = {
        {L"no_resource.exe", 2, "Error, couldn't find attached data header.\n", ""},
        {L"two_byte_resource.exe", 2, "Error, couldn't find attached data header.\n", ""},
        {L"wrong_header.exe", 2, "Error, couldn't find attached data header.\n", ""},
        {L"no_run_code.exe", 2, "Error, DLL entry point not found.\n", ""},
        {L"no_entries.exe", 2, "Error, attached data holds no main module.\n", ""},
    };
    for (const auto &c : cases) {
        ProcessResult r = run_fixture(c.fixture);
        SCOPED_TRACE(narrow(c.fixture));
        EXPECT_EQ(r.exit_code, c.status);
        EXPECT_EQ(without_cr(r.out), c.out);
        EXPECT_EQ(without_cr(r.err), c.err);
    }
}

TEST(Failures, UnloadableMainModuleReportsTheSystemCodeOnStandardError)
{
    ProcessResult r = run_fixture(L"not_a_dll.exe");
    EXPECT_EQ(r.exit_code, 2u);
    EXPECT_EQ(r.out, "");
    // The system's description differs between Windows and Wine: check the frame only.
    std::string err = without_cr(r.err);
    ASSERT_EQ(err.rfind("Error, load DLL. ([Error ", 0), 0u) << err;
    // One line: the description's own line break stays out of it.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - 3), ")\r\n") << r.err;
    std::string code = err.substr(strlen("Error, load DLL. ([Error "));
    EXPECT_GT(std::stoul(code.substr(0, code.find(']'))), 0ul);
}

TEST(Failures, NonNumericInheritedParentEndsAbnormally)
{
    ProcessOptions options;
    options.environment[L"ZORVAT_ONEFILE_PARENT"] = L"12a4";
    ProcessResult r = run_fixture(L"probe.exe", {}, options);
    EXPECT_EQ(r.exit_code, FAST_FAIL_STATUS);
    EXPECT_EQ(r.out, "");
}

TEST(Environment, OriginalArgv0IsAsTypedAndDirectoryHasNoTrailingBackslash)
{
    // The executable lies in the current directory, a folder of the test's own, and is
    // started by its bare name.
    ProcessOptions options;
    options.current_directory = temp_directory() + L"\\run_sequence_argv0_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(options.current_directory.c_str(), NULL);
    std::wstring full = options.current_directory + L"\\probe.exe";
    ASSERT_TRUE(CopyFileW(fixture(L"probe.exe").c_str(), full.c_str(), FALSE));
    ProcessResult r = run_process(full, L"probe.exe", options);
    remove_tree(options.current_directory);
    ASSERT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(line_value(r.out, "ENV ZORVAT_ORIGINAL_ARGV0="), "probe.exe");
    EXPECT_EQ(line_value(r.out, "ENV ZORVAT_ONEFILE_DIRECTORY="), narrow(options.current_directory));
    // The child's first argument is the full path, whatever was typed.
    std::string hex;
    for (wchar_t c : full) {
        char h[8];
        snprintf(h, sizeof h, "%04x", (unsigned)c);
        hex += h;
    }
    EXPECT_EQ(line_value(r.out, "ARG 0 "), hex);
    // The parent's identifier, plain decimal digits.
    std::string parent = line_value(r.out, "ENV ZORVAT_ONEFILE_PARENT=");
    EXPECT_EQ(parent.find_first_not_of("0123456789"), std::string::npos) << parent;
    EXPECT_EQ(std::stoul(parent), r.process_id);
}

TEST(Cleanup, TargetDirectoryIsGoneAfterANormalEnd)
{
    ProcessResult r = run_fixture(L"probe.exe", {L"--dump-tree"});
    ASSERT_EQ(r.exit_code, 0u);
    std::string dir = line_value(r.out, "MODULE_DIR ");
    EXPECT_NE(r.out.find("data\\nested\\deeper\\leaf.txt"), std::string::npos) << r.out;
    EXPECT_FALSE(path_exists(widen(dir))) << dir;
}

// A packed application that starts a different packed application: the inner launcher
// takes the parent role and must extract into, run from and remove a directory of its
// own, never the outer one's.
TEST(NestedLauncher, ADifferentApplicationStartedFromInsideGetsADirectoryOfItsOwn)
{
    ProcessResult r = run_fixture(L"probe.exe", {L"--spawn", fixture(L"probe_other.exe"), L"--dump-tree"});
    ASSERT_EQ(r.exit_code, 0u) << r.out << r.err;
    std::string out = without_cr(r.out);
    EXPECT_NE(out.find("NESTED_STATUS 0\n"), std::string::npos) << out;
    // Both report their module directory: the outer first, then the inner.
    size_t first = out.find("MODULE_DIR ");
    size_t second = out.find("MODULE_DIR ", first + 1);
    ASSERT_NE(second, std::string::npos) << out;
    std::string outer = line_value(out.substr(first), "MODULE_DIR ");
    std::string inner = line_value(out.substr(second), "MODULE_DIR ");
    EXPECT_NE(outer, inner);
    EXPECT_NE(out.find("data\\nested\\deeper\\leaf.txt"), std::string::npos) << out;
    EXPECT_FALSE(path_exists(widen(outer)));
    EXPECT_FALSE(path_exists(widen(inner)));
    // The inner application sees its own launcher as parent.
    std::string inner_parent = line_value(out.substr(out.rfind("ENV ZORVAT_ONEFILE_PARENT=")), "ENV ZORVAT_ONEFILE_PARENT=");
    EXPECT_NE(inner_parent, std::to_string(r.process_id));
}

}  // namespace
