// The attached data reader over small frames built here from stored blocks, whose byte
// counts are exact, and the directory walk of extraction on real directories.
#include "attached/attached_data.h"
#include "attached/directory_cache.h"
#include "attached/extraction.h"
#include "tests/support/process.h"
#include "state/launcher_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr size_t BUFFER = DECOMPRESSION_BUFFER_SIZE;

void put_le(std::string &out, unsigned long long value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out.push_back(static_cast<char>(value >> (8 * i)));
}

struct Block {
    std::string content;
    bool last;
};

// A frame of stored blocks: no content size, no checksum, a 1 MiB window.
std::string frame(const std::vector<Block> &blocks)
{
    std::string f;
    put_le(f, 0xFD2FB528u, 4);
    f.push_back(0x00);                // frame header descriptor
    f.push_back((20 - 10) << 3);      // window descriptor: 2^20
    for (const Block &b : blocks) {
        put_le(f, (b.last ? 1u : 0u) | (b.content.size() << 3), 3);  // stored block
        f += b.content;
    }
    return f;
}

std::string skippable_frame(const std::string &content)
{
    std::string f;
    put_le(f, 0x184D2A50u, 4);
    put_le(f, content.size(), 4);
    return f + content;
}

// What follows the frame in a resource: two zero bytes and the 64-bit offset field.
std::string trailer()
{
    std::string t(2, '\0');
    put_le(t, 12345, 8);
    return t;
}

std::string pattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++)
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return s;
}

// The input stays alive for the whole test: the reader decodes it in place.
std::string input;

// The state as the run sequence prepares it behind the header.
void prepare(const std::string &bytes)
{
    LauncherState *s = &launcher_state;
    input = bytes;
    if (s->decompression_context == NULL)
        s->decompression_context = ZSTD_createDCtx();
    ZSTD_DCtx_reset(s->decompression_context, ZSTD_reset_session_and_parameters);
    // Two buffers: the ring comes round, and a request across a buffer's end reads from both.
    s->ring_buffer_count = 2;
    if (s->ring == NULL)
        s->ring = static_cast<uint8_t *>(malloc(s->ring_buffer_count * BUFFER));
    s->current_buffer = 0;
    s->decompression_buffer = s->ring;
    s->output_window = {s->decompression_buffer, 0, 0};
    s->input_window = {input.data(), input.size(), 0};
    s->attached_frame_complete = false;
    s->decoder_may_hold_output = false;
}

std::string read(size_t count)
{
    std::string out(count, '\0');
    read_attached_data(out.data(), count);
    return out;
}

TEST(AttachedDataReader, ZeroByteRequestLeavesTheStateUntouched)
{
    prepare(frame({{"abc", true}}) + trailer());
    char unused = 'u';
    read_attached_data(&unused, 0);
    EXPECT_EQ(launcher_state.input_window.pos, 0u);  // the decoder has not been called
    EXPECT_EQ(launcher_state.output_window.pos, 0u);
    EXPECT_EQ(launcher_state.output_window.size, 0u);
    EXPECT_EQ(unused, 'u');
    EXPECT_EQ(read(3), "abc");
}

TEST(AttachedDataReader, RequestsOfAnySizeAcrossRefills)
{
    std::string content = pattern(3 * BUFFER + 4567, 1);
    std::vector<Block> blocks;
    for (size_t at = 0; at < content.size(); at += 100000)
        blocks.push_back({content.substr(at, 100000), at + 100000 >= content.size()});
    const std::string data = frame(blocks) + trailer();

    const std::vector<std::vector<size_t>> splits = {
        {content.size()},                                  // one request, several refills
        {1, BUFFER - 1, BUFFER, BUFFER + 4567},            // ends exactly at buffer ends
        {BUFFER + 1, 2 * BUFFER - 2, 4568},
        {2, 8, 1000, 99990, 200000, content.size() - 301000},
    };
    for (const auto &split : splits) {
        prepare(data);
        std::string got;
        for (size_t n : split)
            got += read(n);
        EXPECT_EQ(got, content);
    }
}

TEST(AttachedDataReader, RequestEndingAtTheBufferEndLeavesItUsedUpAndTheTrailerUnread)
{
    const std::string content = pattern(BUFFER + 10, 2);
    prepare(frame({{content.substr(0, 100000), false}, {content.substr(100000), true}}) + trailer());
    read(BUFFER);
    EXPECT_EQ(launcher_state.output_window.pos, launcher_state.output_window.size);
    EXPECT_LT(launcher_state.input_window.pos, launcher_state.input_window.size);
    EXPECT_EQ(read(10), content.substr(BUFFER));
}

TEST(AttachedDataReader, CallYieldingNoBytesIsFollowedByAnother)
{
    const std::string data = skippable_frame("skipped") + frame({{"payload", true}}) + trailer();
    // The premise: the first decoder call consumes the skippable frame and yields nothing.
    ZSTD_DCtx *probe = ZSTD_createDCtx();
    char out[64];
    ZSTD_outBuffer o = {out, sizeof out, 0};
    ZSTD_inBuffer i = {data.data(), data.size(), 0};
    ASSERT_FALSE(ZSTD_isError(ZSTD_decompressStream(probe, &o, &i)));
    ASSERT_EQ(o.pos, 0u);
    ASSERT_GT(i.pos, 0u);
    ZSTD_freeDCtx(probe);

    prepare(data);
    EXPECT_EQ(read(7), "payload");
}

TEST(AttachedDataReader, CallFillingTheBufferAfterTheLastInputByteIsFollowedByAnother)
{
    // Two stored blocks of a frame cut short after them, with nothing behind: the first
    // call consumes all input and fills the buffer while the decoder still holds bytes.
    std::string a = pattern(100000, 3), b = pattern(100000, 4);
    const std::string data = frame({{a, false}, {b, false}});
    {
        ZSTD_DCtx *probe = ZSTD_createDCtx();
        std::string out(BUFFER, '\0');
        ZSTD_outBuffer o = {out.data(), out.size(), 0};
        ZSTD_inBuffer i = {data.data(), data.size(), 0};
        ASSERT_FALSE(ZSTD_isError(ZSTD_decompressStream(probe, &o, &i)));
        ASSERT_EQ(i.pos, i.size);
        ASSERT_EQ(o.pos, o.size);
        ZSTD_freeDCtx(probe);
    }
    prepare(data);
    EXPECT_EQ(read(200000), a + b);
    // Now everything is out and the input is used up: the stream has ended early.
    EXPECT_EXIT(read(1), testing::ExitedWithCode(2), "");
    // The same bytes still held by the decoder when a later request comes for them.
    prepare(data);
    EXPECT_EQ(read(BUFFER), (a + b).substr(0, BUFFER));
    EXPECT_EQ(read(200000 - BUFFER), (a + b).substr(BUFFER));
}

TEST(AttachedDataReader, EndsWithStatus2WhenTheDataRunsOutOrIsNoFrame)
{
    const std::string whole = frame({{pattern(5000, 5), true}});
    const struct {
        const char *what;
        std::string data;
        size_t request;
    } cases[] = {
        {"request past the end record reaches the trailer", whole + trailer(), 5001},
        // A stored block is served as far as its bytes go; the rest is missing.
        {"frame cut short, trailer behind", whole.substr(0, 3000) + trailer(), 5000},
        {"frame cut short, nothing behind", whole.substr(0, 3000), 5000},
        {"no frame at all", trailer(), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        prepare(c.data);
        EXPECT_EXIT(read(c.request), testing::ExitedWithCode(2), "");
    }
}

std::string utf16_name(const std::wstring &name)
{
    std::string bytes;
    for (wchar_t c : name)
        put_le(bytes, c, 2);
    put_le(bytes, 0, 2);
    return bytes;
}

std::wstring fresh_directory(const wchar_t *tag)
{
    return temp_directory() + L"\\onefile_reader_test_" + tag + L"_" + std::to_wstring(GetCurrentProcessId());
}

// The entry stream ends right after the first name: reading its size would fail.
TEST(ExtractionChildRole, ReturnsAfterTheFirstNameAndCreatesNothing)
{
    const std::string name = utf16_name(L"main.dll");
    const std::string data = frame({{name, false}});
    std::wstring target = fresh_directory(L"child");
    wcscpy(launcher_state.run_directory, target.c_str());
    launcher_state.main_module_path[0] = 0;
    int32_t remembered = launcher_state.created_directory_count;

    prepare(data);
    extract_entries(true);
    EXPECT_EQ(std::wstring(launcher_state.main_module_path), target + L"\\main.dll");
    EXPECT_EQ(launcher_state.output_window.pos, name.size());  // nothing read behind the name
    EXPECT_EQ(launcher_state.created_directory_count, remembered);
    EXPECT_FALSE(path_exists(target));

    // The parent role reads on into the missing size field and fails.
    launcher_state.main_module_path[0] = 0;
    prepare(data);
    EXPECT_EXIT(extract_entries(false), testing::ExitedWithCode(2), "");
}

// Data in several frames: the child reads the first name out of the first frame and
// decodes nothing behind it, however the later frames and the table look.
TEST(ExtractionChildRole, ReadsTheFirstNameFromTheFirstFrameOnly)
{
    const std::string name = utf16_name(L"main.dll");
    std::string size;
    put_le(size, 5000, 8);
    const std::string first = frame({{name + size + std::string(5000, 'm'), true}});
    std::string data = first + "not a frame: no decoder may get here" + trailer();
    std::wstring target = fresh_directory(L"child_frames");
    wcscpy(launcher_state.run_directory, target.c_str());
    launcher_state.main_module_path[0] = 0;

    prepare(data);
    extract_entries(true);
    EXPECT_EQ(std::wstring(launcher_state.main_module_path), target + L"\\main.dll");
    EXPECT_LE(launcher_state.input_window.pos, first.size());
    EXPECT_FALSE(path_exists(target));
}

TEST(ExtractionDirectories, WalkClimbsOnlyAsFarAsNeededAndRemembersInOrder)
{
    std::wstring t = fresh_directory(L"walk");
    ASSERT_TRUE(CreateDirectoryW(t.c_str(), NULL));
    int32_t before = launcher_state.created_directory_count;

    EXPECT_TRUE(create_containing_directories((t + L"\\a\\b\\f").c_str()));
    EXPECT_TRUE(directory_exists(t + L"\\a\\b"));
    // T\a\b failed first and was not remembered; T\a then T\a\b succeeded. The spec
    // ({TEMP}) lies outside the profile folder, which is not looked up.
    ASSERT_EQ(launcher_state.created_directory_count, before + 2);
    int32_t n = launcher_state.created_directory_count;
    EXPECT_EQ(std::wstring(launcher_state.created_directories[n - 2]), t + L"\\a");
    EXPECT_EQ(std::wstring(launcher_state.created_directories[n - 1]), t + L"\\a\\b");

    // A remembered directory costs no system call: removed behind the list's back, it
    // is still reported as existing and is not made again.
    ASSERT_TRUE(RemoveDirectoryW((t + L"\\a\\b").c_str()));
    EXPECT_TRUE(create_directory_cached((t + L"\\a\\b").c_str()));
    EXPECT_FALSE(path_exists(t + L"\\a\\b"));

    // No directory part, and a drive root: nothing to make.
    EXPECT_TRUE(create_containing_directories(L"plain.txt"));
    EXPECT_TRUE(create_directory_cached(L"Q:"));
    EXPECT_EQ(launcher_state.created_directory_count, n);
    remove_tree(t);
}

TEST(ExtractionDirectories, WalkOverTheDeepestPathDoesNotExhaustTheStack)
{
    // 4095 code units with 2047 backslashes, on a drive that does not exist: every
    // attempt fails, the walk climbs to the drive root and tries each level again.
    std::wstring path = L"Q:";
    while (path.size() + 2 <= 4095)
        path += L"\\a";
    ASSERT_EQ(path.size(), 4094u);
    path += L"b";
    EXPECT_FALSE(create_containing_directories(path.c_str()));
}

TEST(ExtractionDirectories, BeyondTheRememberedLimitDirectoriesAreStillMade)
{
    std::wstring t = fresh_directory(L"limit");
    ASSERT_TRUE(CreateDirectoryW(t.c_str(), NULL));
    for (int i = 0; i < 1100; i++)
        ASSERT_TRUE(create_containing_directories((t + L"\\d" + std::to_wstring(i) + L"\\f").c_str()));
    EXPECT_EQ(launcher_state.created_directory_count, (int32_t)CREATED_DIRECTORIES_MAX);
    EXPECT_TRUE(directory_exists(t + L"\\d1099"));
    remove_tree(t);
}

}  // namespace
