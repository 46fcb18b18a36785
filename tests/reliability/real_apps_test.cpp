// Real third-party programs (7-Zip's 7za.exe, ffmpeg.exe), each packed with a main module
// that runs it from the target directory with the launcher's arguments: a real job through
// the packed executable, its output checked, and nothing left in %TEMP% but the splash
// feedback file where a splash was shown.
#include "tests/reliability/reliability_support.h"

#include <gtest/gtest.h>

namespace {

std::string skip_reason()
{
    std::string reason = read_file(fixture(L"real-apps.skip"));
    return without_cr(reason);
}

struct Sandbox {
    std::wstring path;
    explicit Sandbox(const std::wstring &name)
        : path(temp_directory() + L"\\reliability_" + name + L"_" + std::to_wstring(GetCurrentProcessId()))
    {
        remove_tree(path);
        CreateDirectoryW(path.c_str(), NULL);
    }
    ~Sandbox() { remove_tree(path); }
};

void write_bytes(const std::wstring &path, const std::string &bytes)
{
    std::ofstream out(path.c_str(), std::ios::binary);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

ProcessResult run_packed(const std::wstring &name, const std::vector<std::wstring> &arguments,
                         const std::wstring &directory)
{
    std::wstring exe = fixture(name);
    std::vector<std::wstring> all = {exe};
    all.insert(all.end(), arguments.begin(), arguments.end());
    ProcessOptions options;
    options.current_directory = directory;
    options.timeout_ms = 120000;
    return run_process(exe, quote_arguments(all), options);
}

// After a launch: no target directory, and at most the splash feedback file, which the
// application did not delete; the test removes it.
void expect_only_splash_feedback_left(const ProcessResult &r, bool splash)
{
    std::wstring feedback = L"onefile_" + std::to_wstring(r.process_id) + L"_splash_feedback.tmp";
    for (const auto &name : onefile_entries_of(r)) {
        EXPECT_TRUE(splash && name == feedback) << "left in %TEMP%: " << narrow(name);
        DeleteFileW((temp_directory() + L"\\" + name).c_str());
    }
}

TEST(RealApplications, SevenZipArchivesAndExtractsATree)
{
    if (!skip_reason().empty())
        GTEST_SKIP() << skip_reason();
    Sandbox box(L"7z");
    std::wstring tree = box.path + L"\\tree";
    for (const wchar_t *d : {L"", L"\\docs", L"\\docs\\deep", L"\\bin"})
        CreateDirectoryW((tree + d).c_str(), NULL);
    std::string noise(300000, '\0');
    uint32_t x = 12345;
    for (char &c : noise)
        c = (char)((x = x * 1664525 + 1013904223) >> 24);
    std::string text;
    for (int i = 0; i < 5000; i++)
        text += "line " + std::to_string(i) + " of the archived text\n";
    write_bytes(tree + L"\\bin\\noise.bin", noise);
    write_bytes(tree + L"\\docs\\text.txt", text);
    write_bytes(tree + L"\\docs\\deep\\empty.txt", "");
    write_bytes(tree + L"\\docs\\deep\\name with spaces.txt", "spaces\n");

    ProcessResult add = run_packed(L"real7z.exe", {L"a", L"-bd", L"-y", L"archive.7z", L"tree\\*"}, box.path);
    EXPECT_FALSE(add.timed_out);
    ASSERT_EQ(add.exit_code, 0u) << add.out << add.err;
    EXPECT_NE(add.out.find("Everything is Ok"), std::string::npos) << add.out;
    expect_only_splash_feedback_left(add, true);

    ProcessResult extract = run_packed(L"real7z.exe", {L"x", L"-bd", L"-y", L"-oback", L"archive.7z"}, box.path);
    ASSERT_EQ(extract.exit_code, 0u) << extract.out << extract.err;
    expect_only_splash_feedback_left(extract, true);

    // The same names, and the same bytes in every file.
    std::map<std::wstring, bool> original, restored;
    for (const auto &[path, stamp] : list_tree(tree))
        original[path.substr(tree.size())] = stamp.first == ~0ull;
    // 7-Zip stores the names below the archived folder with the folder's own name in front.
    std::wstring back = box.path + L"\\back\\tree";
    for (const auto &[path, stamp] : list_tree(back))
        restored[path.substr(back.size())] = stamp.first == ~0ull;
    EXPECT_EQ(restored, original);
    for (const auto &[name, directory] : original)
        if (!directory)
            EXPECT_TRUE(read_file(back + name) == read_file(tree + name)) << narrow(name) << " differs";

    // A failing job passes its status on: 7-Zip's 2 for a missing archive (a fatal error).
    ProcessResult missing = run_packed(L"real7z.exe", {L"x", L"-y", L"no-such.7z"}, box.path);
    EXPECT_EQ(missing.exit_code, 2u) << missing.out << missing.err;
    expect_only_splash_feedback_left(missing, true);
}

TEST(RealApplications, FfmpegEncodesAClipAndReadsItBack)
{
    if (!skip_reason().empty())
        GTEST_SKIP() << skip_reason();
    Sandbox box(L"ffmpeg");
    ProcessResult encode = run_packed(L"realffmpeg.exe",
                                      {L"-hide_banner", L"-nostdin", L"-f", L"lavfi", L"-i",
                                       L"testsrc=duration=1:size=160x120:rate=10", L"-pix_fmt", L"yuv420p",
                                       L"-c:v", L"mpeg4", L"clip.mp4"},
                                      box.path);
    EXPECT_FALSE(encode.timed_out);
    ASSERT_EQ(encode.exit_code, 0u) << encode.err;
    expect_only_splash_feedback_left(encode, false);
    ASSERT_GT(read_file(box.path + L"\\clip.mp4").size(), 1000u);

    // Decode it again: one checksum line per frame on standard output.
    ProcessResult probe = run_packed(L"realffmpeg.exe",
                                     {L"-hide_banner", L"-nostdin", L"-i", L"clip.mp4", L"-f", L"framecrc", L"-"},
                                     box.path);
    ASSERT_EQ(probe.exit_code, 0u) << probe.err;
    EXPECT_NE(probe.err.find("Video: mpeg4"), std::string::npos) << probe.err;
    EXPECT_NE(probe.err.find("160x120"), std::string::npos) << probe.err;
    int frames = 0;
    std::istringstream lines(without_cr(probe.out));
    for (std::string line; std::getline(lines, line);)
        frames += line.rfind("0, ", 0) == 0;
    EXPECT_EQ(frames, 10) << probe.out;
    expect_only_splash_feedback_left(probe, false);

    // An input that does not exist: ffmpeg's own failure status comes out unchanged.
    ProcessResult missing = run_packed(L"realffmpeg.exe", {L"-hide_banner", L"-i", L"no-such.mp4"}, box.path);
    EXPECT_EQ(missing.exit_code, 1u) << missing.err;
    expect_only_splash_feedback_left(missing, false);
}

}  // namespace
