// The splash screen as a user sees it: packed executables run under the virtual display,
// the window and its pixels read back from the screen, the feedback file looked at in
// %TEMP%. The application (splash_app.cpp) creates and awaits signal files, so each test
// looks at the screen at moments it chooses.
#include "static_src/OnefileSplashScreen.h"
#include "tests/support/process.h"
#include "tests/support/output_lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <algorithm>
#include <thread>

namespace {

// The virtual display has no window manager. Wine would wait for one, two seconds, to
// confirm that a window was shown before it takes it off the screen; told that windows are
// not managed, it takes them off at once, as a desktop does. One fixture keeps Wine's
// default, managed windows, as a user's Wine has them, for the splash must go at once
// there too.
const wchar_t MANAGED_FIXTURE[] = L"splash_managed.exe";

class WindowModes : public testing::Environment {
public:
    void SetUp() override
    {
        RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\X11 Driver", L"Managed", REG_SZ, L"N", 2 * sizeof(wchar_t));
        std::wstring managed = std::wstring(L"Software\\Wine\\AppDefaults\\") + MANAGED_FIXTURE + L"\\X11 Driver";
        RegSetKeyValueW(HKEY_CURRENT_USER, managed.c_str(), L"Managed", REG_SZ, L"Y", 2 * sizeof(wchar_t));
    }
};
const testing::Environment *const window_modes = testing::AddGlobalTestEnvironment(new WindowModes);

using Clock = std::chrono::steady_clock;

// The colours of quads.png and alpha.png (make_test_images.py), as the screen reports them.
const COLORREF TOP_LEFT = RGB(200, 30, 40), TOP_RIGHT = RGB(20, 180, 60), BOTTOM_LEFT = RGB(30, 60, 220),
               BOTTOM_RIGHT = RGB(240, 220, 10), ALPHA_OPAQUE = RGB(230, 120, 20), ALPHA_HIDDEN = RGB(0, 255, 0);
const SIZE QUADS_SIZE = {201, 101}, ALPHA_SIZE = {100, 60};
const LONG QUADS_SPLIT_X = 100, QUADS_SPLIT_Y = 50;

// The launcher looks for the file every 50 ms, so the window goes within about 50 ms of
// the deletion; the limit leaves room for a loaded machine.
const auto CLOSE_LIMIT = std::chrono::milliseconds(200);

bool wait_until(const std::function<bool()> &condition, DWORD timeout_ms = 30000, DWORD step_ms = 1)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (Clock::now() > end)
            return false;
        Sleep(step_ms);
    }
    return true;
}

COLORREF screen_pixel(LONG x, LONG y)
{
    HDC screen = GetDC(NULL);
    COLORREF colour = GetPixel(screen, x, y);
    ReleaseDC(NULL, screen);
    return colour;
}

struct SplashSearch {
    DWORD process_id;
    std::vector<HWND> found;
};

BOOL CALLBACK collect_splash_window(HWND window, LPARAM context)
{
    auto *search = (SplashSearch *)context;
    char name[16];
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == search->process_id && GetClassNameA(window, name, sizeof name) > 0 && strcmp(name, "Splash") == 0)
        search->found.push_back(window);
    return TRUE;
}

std::vector<HWND> splash_windows_of(DWORD process_id)
{
    SplashSearch search{process_id, {}};
    EnumWindows(collect_splash_window, (LPARAM)&search);
    return search.found;
}

HWND splash_window_of(DWORD process_id)
{
    auto found = splash_windows_of(process_id);
    return found.size() == 1 && IsWindowVisible(found[0]) ? found[0] : NULL;
}

RECT work_area(void)
{
    MONITORINFO monitor = {};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoA(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
    return monitor.rcWork;
}

// Where an image of this size lies when centred in the work area, halves rounded down as
// the sizes here are positive.
RECT expected_rect(SIZE size)
{
    RECT area = work_area();
    LONG left = area.left + (area.right - area.left - size.cx) / 2;
    LONG top = area.top + (area.bottom - area.top - size.cy) / 2;
    return RECT{left, top, left + size.cx, top + size.cy};
}

std::wstring feedback_file(const std::wstring &number)
{
    return temp_directory() + L"\\onefile_" + number + L"_splash_feedback.tmp";
}
std::wstring feedback_file(DWORD number) { return feedback_file(std::to_wstring(number)); }

LONGLONG file_size(const std::wstring &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return -1;
    return ((LONGLONG)data.nFileSizeHigh << 32) | data.nFileSizeLow;
}

// Signal files between a test and its application, in a directory of the test's own.
class Signals {
public:
    Signals()
    {
        directory_ = temp_directory() + L"\\splash_signals_" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(directory_.c_str(), NULL);
    }
    // Should a test stop half-way, its launcher is still let go before the signals vanish.
    ~Signals()
    {
        give(L"go");
        give(L"finish");
        for (HANDLE process : watched_) {
            WaitForSingleObject(process, 10000);
            CloseHandle(process);
        }
        remove_tree(directory_);
    }
    void watch(const RunningProcess &run)
    {
        HANDLE copy = NULL;
        if (DuplicateHandle(GetCurrentProcess(), run.process, GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0))
            watched_.push_back(copy);
    }
    std::wstring path(const wchar_t *name) const { return directory_ + L"\\" + name; }
    bool await(const wchar_t *name, DWORD timeout_ms = 60000) const
    {
        return wait_until([&] { return path_exists(path(name)); }, timeout_ms);
    }
    void give(const wchar_t *name) const { CloseHandle(CreateFileW(path(name).c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL)); }
    // What the application wrote: "KEY=value" lines.
    std::string value(const wchar_t *name, const std::string &key) const
    {
        std::ifstream in(narrow(path(name)));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(key + "=", 0) == 0)
                return line.substr(key.size() + 1);
        return "";
    }

private:
    std::wstring directory_;
    std::vector<HANDLE> watched_;
};


bool still_running(const RunningProcess &running) { return WaitForSingleObject(running.process, 0) == WAIT_TIMEOUT; }

// Milliseconds from the deletion of `file` (by whoever) until `gone` holds.
long long close_delay_ms(const std::wstring &file, const std::function<bool()> &gone)
{
    if (!wait_until([&] { return !path_exists(file); }))
        return -1;
    auto deleted = Clock::now();
    if (!wait_until(gone, 10000))
        return -2;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - deleted).count();
}

// A window of the test's own, of one colour, for the splash to lie on.
class Backdrop {
public:
    Backdrop(RECT place, COLORREF colour)
    {
        WNDCLASSA window_class = {};
        window_class.lpfnWndProc = DefWindowProcA;
        window_class.lpszClassName = "SplashTestBackdrop";
        RegisterClassA(&window_class);
        window_ = CreateWindowExA(WS_EX_LAYERED, "SplashTestBackdrop", NULL, WS_POPUP | WS_VISIBLE, 0, 0, 0, 0,
                                  NULL, NULL, NULL, NULL);
        SIZE size = {place.right - place.left, place.bottom - place.top};
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = size.cx;
        info.bmiHeader.biHeight = -size.cy;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        DWORD *pixels = NULL;
        HBITMAP bitmap = CreateDIBSection(NULL, &info, DIB_RGB_COLORS, (void **)&pixels, NULL, 0);
        DWORD opaque = 0xFF000000u | (GetRValue(colour) << 16) | (GetGValue(colour) << 8) | GetBValue(colour);
        for (LONG i = 0; i < size.cx * size.cy; i++)
            pixels[i] = opaque;
        HDC screen = GetDC(NULL);
        HDC memory = CreateCompatibleDC(screen);
        HGDIOBJ previous = SelectObject(memory, bitmap);
        POINT origin = {place.left, place.top}, source = {0, 0};
        BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
        UpdateLayeredWindow(window_, screen, &origin, &size, memory, &source, 0, &blend, ULW_ALPHA);
        SelectObject(memory, previous);
        DeleteDC(memory);
        ReleaseDC(NULL, screen);
        DeleteObject(bitmap);
    }
    ~Backdrop() { DestroyWindow(window_); }
    HWND window() const { return window_; }

private:
    HWND window_;
};

// The screen's pixels in `area` (0x00RRGGBB each), as a screenshot shows them.
std::vector<DWORD> screenshot(RECT area)
{
    LONG width = area.right - area.left, height = area.bottom - area.top;
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    DWORD *pixels = NULL;
    HDC screen = GetDC(NULL);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, (void **)&pixels, NULL, 0);
    HGDIOBJ previous = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY);
    std::vector<DWORD> shot(pixels, pixels + width * height);
    SelectObject(memory, previous);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(NULL, screen);
    for (DWORD &pixel : shot)
        pixel &= 0xFFFFFF;
    return shot;
}

// How many of the four colours of quads.png a screenshot shows.
int quads_colours_in(const std::vector<DWORD> &shot)
{
    int seen = 0;
    for (COLORREF colour : {TOP_LEFT, TOP_RIGHT, BOTTOM_LEFT, BOTTOM_RIGHT}) {
        DWORD pixel = (GetRValue(colour) << 16) | (GetGValue(colour) << 8) | GetBValue(colour);
        seen += std::find(shot.begin(), shot.end(), pixel) != shot.end();
    }
    return seen;
}

// Whether the window's thread answers a message within a second; a window whose thread
// does not for five is "Not Responding".
bool answers_messages(HWND window)
{
    DWORD_PTR result = 0;
    return SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &result) != 0;
}

TEST(Centring, TruncatesTowardZeroInSigned32BitArithmetic)
{
    struct Case {
        RECT area;
        LONG width, height;
        POINT expected;
    };
    const Case cases[] = {
        {{0, 0, 1000, 1000}, 799, 1, {100, 499}},
        {{0, 0, 1000, 1000}, 1003, 1003, {-1, -1}},    // half the excess, toward zero: not -2
        {{0, 0, 1000, 1000}, 1000, 1000, {0, 0}},
        {{0, 0, 1024, 768}, 201, 101, {411, 333}},
        {{0, 0, 1024, 768}, 800, 241, {112, 263}},
        {{100, 40, 1380, 1000}, 1, 1, {739, 519}},      // offset work area (taskbar on the left or top)
        {{-1280, 0, 0, 1024}, 800, 1030, {-1040, -3}},  // a primary area left of the origin
        {{0, 0, 0, 0}, 801, 3, {-400, -1}},             // no monitor information: centred on (0, 0)
    };
    for (const Case &c : cases) {
        POINT p = centred_position(c.area, c.width, c.height);
        EXPECT_EQ(p.x, c.expected.x) << "width " << c.width << " in " << c.area.left << ".." << c.area.right;
        EXPECT_EQ(p.y, c.expected.y) << "height " << c.height << " in " << c.area.top << ".." << c.area.bottom;
    }
}

TEST(Splash, ShownCentredInExactColoursUntilTheApplicationDeletesTheFile)
{
    Signals signals;
    const RECT r = expected_rect(QUADS_SIZE);
    // Outside the window, and a point that it covers, before anything is shown.
    const POINT outside[] = {{r.left - 1, r.top}, {r.right, r.top}, {r.left, r.top - 1}, {r.left, r.bottom}};
    const POINT inside = {r.left + QUADS_SPLIT_X - 1, r.top + QUADS_SPLIT_Y - 1};
    COLORREF before_outside[4], before_inside = screen_pixel(inside.x, inside.y);
    for (int i = 0; i < 4; i++)
        before_outside[i] = screen_pixel(outside[i].x, outside[i].y);
    ASSERT_NE(before_inside, TOP_LEFT) << "the screen must not show the image before the run";

    RunningProcess run = start_fixture(L"splash_quads.exe",
        {L"--report", L"--create", signals.path(L"running"), L"--await", signals.path(L"go"), L"--delete-splash",
         L"--await", signals.path(L"finish"), L"--exit", L"7"});
    signals.watch(run);
    const std::wstring file = feedback_file(run.process_id);

    // The window is up before the application runs: during extraction and the child's start.
    HWND window = NULL;
    ASSERT_TRUE(wait_until([&] { return (window = splash_window_of(run.process_id)) != NULL || path_exists(signals.path(L"running")); }));
    EXPECT_NE(window, (HWND)NULL) << "the splash appeared only after the application had started";
    ASSERT_TRUE(signals.await(L"running"));
    window = splash_window_of(run.process_id);
    ASSERT_NE(window, (HWND)NULL);
    EXPECT_TRUE(path_exists(file));
    EXPECT_EQ(file_size(file), 0);

    RECT placed;
    GetWindowRect(window, &placed);
    EXPECT_EQ(placed.left, r.left);
    EXPECT_EQ(placed.top, r.top);
    EXPECT_EQ(placed.right, r.right);
    EXPECT_EQ(placed.bottom, r.bottom);
    LONG x1 = r.left + QUADS_SPLIT_X, y1 = r.top + QUADS_SPLIT_Y;  // first column and row of the right and bottom quadrants
    const struct {
        LONG x, y;
        COLORREF colour;
    } pixels[] = {
        {r.left, r.top, TOP_LEFT},           {x1 - 1, y1 - 1, TOP_LEFT},
        {x1, r.top, TOP_RIGHT},              {r.right - 1, y1 - 1, TOP_RIGHT},
        {r.left, y1, BOTTOM_LEFT},           {x1 - 1, r.bottom - 1, BOTTOM_LEFT},
        {x1, y1, BOTTOM_RIGHT},              {r.right - 1, r.bottom - 1, BOTTOM_RIGHT},
    };
    for (const auto &p : pixels)
        EXPECT_EQ(screen_pixel(p.x, p.y), p.colour) << "at " << p.x << "," << p.y;
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(screen_pixel(outside[i].x, outside[i].y), before_outside[i]) << "outside, " << i;

    // The application deletes the file; the launcher closes the splash and goes on waiting.
    signals.give(L"go");
    long long delay = close_delay_ms(file, [&] {
        return !IsWindowVisible(window) && screen_pixel(inside.x, inside.y) == before_inside;
    });
    EXPECT_GE(delay, 0) << (delay == -1 ? "the application did not delete the file" : "the splash stayed");
    EXPECT_LE(delay, CLOSE_LIMIT.count()) << "ms from deletion to the window's end";
    RecordProperty("close_delay_ms", std::to_string(delay));
    EXPECT_TRUE(still_running(run));

    signals.give(L"finish");
    ProcessResult result = finish_process(run);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 7u) << result.out << result.err;
    // The application, in the child, saw the parent's window and the file, and has no window of its own.
    EXPECT_EQ(line_value(result.out, "FEEDBACK_EXISTS "), "1");
    EXPECT_EQ(line_value(result.out, "SPLASH_WINDOWS_PARENT "), "1");
    EXPECT_EQ(line_value(result.out, "SPLASH_WINDOWS_HERE "), "0");
    EXPECT_EQ(line_value(result.out, "SPLASH_DELETED "), "1");
    EXPECT_FALSE(path_exists(file));
}

// The application deletes the feedback file after a while (held: the splash stays up so
// long, its window answering its messages all that time); 300 ms later a screenshot shows
// nothing of the splash, in either of Wine's window modes. The launcher looks for the file
// every 50 ms; the rest of the bound is room for a loaded machine to take the window off
// the screen (it takes a few milliseconds here). Without a window manager, Wine's managed
// mode keeps a window that is being destroyed on the screen for up to two seconds, however
// long it has been up (the last case: six seconds); the launcher empties the window first,
// so it is gone at once there too.
struct CloseCase {
    const char *name;
    const wchar_t *fixture;
    DWORD held_ms;
};
const CloseCase CLOSE_CASES[] = {
    {"Unmanaged", L"splash_quads.exe", 0},
    {"Managed", MANAGED_FIXTURE, 0},
    {"ManagedAfterSixSeconds", MANAGED_FIXTURE, 6000},
};

void PrintTo(const CloseCase &c, std::ostream *os)
{
    *os << c.name;
}

class SplashClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(SplashClose, GoneFromTheScreen300MillisecondsAfterTheDeletion)
{
    const auto BOUND = std::chrono::milliseconds(300);
    const CloseCase &c = GetParam();
    Signals signals;
    const RECT r = expected_rect(QUADS_SIZE);
    ASSERT_EQ(quads_colours_in(screenshot(r)), 0) << "the screen shows the image before the run";
    RunningProcess run = start_fixture(c.fixture, {L"--create", signals.path(L"running"), L"--await",
                                                   signals.path(L"go"), L"--delete-splash", L"--await",
                                                   signals.path(L"finish")});
    signals.watch(run);
    const std::wstring file = feedback_file(run.process_id);
    ASSERT_TRUE(signals.await(L"running"));
    HWND window = splash_window_of(run.process_id);
    ASSERT_NE(window, (HWND)NULL);
    EXPECT_EQ(quads_colours_in(screenshot(r)), 4) << "the splash is not on the screen";
    for (auto end = Clock::now() + std::chrono::milliseconds(c.held_ms); Clock::now() < end; Sleep(200))
        ASSERT_TRUE(answers_messages(window)) << "the splash window did not answer";

    signals.give(L"go");
    ASSERT_TRUE(wait_until([&] { return !path_exists(file); })) << "the application did not delete the file";
    auto deleted = Clock::now();
    ASSERT_TRUE(wait_until([&] { return quads_colours_in(screenshot(r)) == 0 || Clock::now() > deleted + BOUND; }));
    auto cleared = Clock::now();
    RecordProperty("close_delay_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(cleared - deleted).count()));
    std::this_thread::sleep_until(deleted + BOUND);
    EXPECT_EQ(quads_colours_in(screenshot(r)), 0) << "the splash is on the screen 300 ms after the deletion";

    signals.give(L"finish");
    ProcessResult result = finish_process(run);
    EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
}

INSTANTIATE_TEST_SUITE_P(Splash, SplashClose, ::testing::ValuesIn(CLOSE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// The window answers its messages from its first moment: while 2000 files are extracted
// (about a second here; the test looks every 50 ms from the moment the window shows) and
// while the application starts.
TEST(Splash, TheWindowAnswersItsMessagesDuringExtractionAndWhileTheApplicationStarts)
{
    Signals signals;
    signals.give(L"hold");
    RunningProcess run = start_fixture(L"child_many_splash.exe", {L"--wait-gone", signals.path(L"hold")});
    signals.watch(run);
    HWND window = NULL;
    ASSERT_TRUE(wait_until([&] { return (window = splash_window_of(run.process_id)) != NULL; }));
    int during_extraction = 0, while_the_child_runs = 0;
    while (while_the_child_runs < 5) {
        bool child_runs = child_of(run.process_id, L"child_many_splash.exe") != 0;
        ASSERT_TRUE(answers_messages(window)) << (child_runs ? "while the child runs" : "during extraction");
        (child_runs ? while_the_child_runs : during_extraction)++;
        Sleep(50);
    }
    EXPECT_GT(during_extraction, 0) << "the extraction was over before the first look";
    DeleteFileW(signals.path(L"hold").c_str());
    ProcessResult result = finish_process(run);
    EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
    DeleteFileW(feedback_file(result.process_id).c_str());
}

TEST(Splash, FullyTransparentPixelsShowWhatLiesBehind)
{
    Signals signals;
    const RECT r = expected_rect(ALPHA_SIZE);
    const COLORREF behind = RGB(40, 90, 160);
    Backdrop backdrop(RECT{r.left - 20, r.top - 20, r.right + 20, r.bottom + 20}, behind);
    ASSERT_TRUE(wait_until([&] { return screen_pixel(r.left, r.top) == behind; }, 5000)) << "no backdrop";

    RunningProcess run = start_fixture(L"splash_alpha.exe",
        {L"--create", signals.path(L"running"), L"--await", signals.path(L"finish"), L"--delete-splash"});
    signals.watch(run);
    ASSERT_TRUE(signals.await(L"running"));
    ASSERT_NE(splash_window_of(run.process_id), (HWND)NULL);
    LONG half = r.left + ALPHA_SIZE.cx / 2;
    for (LONG y : {r.top, r.top + ALPHA_SIZE.cy / 2, r.bottom - 1}) {
        for (LONG x : {r.left, half - 1}) {
            EXPECT_EQ(screen_pixel(x, y), ALPHA_OPAQUE) << "opaque half at " << x << "," << y;
        }
        for (LONG x : {half, r.right - 1}) {
            COLORREF seen = screen_pixel(x, y);
            EXPECT_EQ(seen, behind) << "transparent half at " << x << "," << y;
            EXPECT_NE(seen, ALPHA_HIDDEN);
        }
    }
    signals.give(L"finish");
    ProcessResult result = finish_process(run);
    EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
    EXPECT_EQ(line_value(result.out, "SPLASH_DELETED "), "1");
}

TEST(Splash, UnusableImagesGiveNoSplashNoFileAndAnOrdinaryRun)
{
    const struct {
        const wchar_t *fixture;
        const char *splash;  // "1" when a splash is expected
    } cases[] = {
        {L"splash_none.exe", "0"},        // no resource 28
        {L"splash_zero_width.exe", "0"},  // IHDR width 0, CRCs valid
        {L"splash_damaged.exe", "0"},     // cut off in its image data
        {L"splash_not_png.exe", "0"},     // a Windows bitmap
        {L"splash_quads.exe", "1"},       // the same application with a good image
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(narrow(c.fixture));
        ProcessResult result = run_fixture(c.fixture, {L"--report", L"--delete-splash", L"--exit", L"3"});
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 3u) << result.out << result.err;
        EXPECT_NE(result.out.find("DONE"), std::string::npos);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(line_value(result.out, "FEEDBACK_EXISTS "), c.splash);
        EXPECT_EQ(line_value(result.out, "SPLASH_WINDOWS_PARENT "), c.splash);
        EXPECT_EQ(line_value(result.out, "SPLASH_DELETED "), c.splash);
        EXPECT_FALSE(path_exists(feedback_file(result.process_id)));
        EXPECT_EQ(onefile_entries_of(result), std::vector<std::wstring>{});
    }
}

TEST(Splash, ChildRoleShowsNoSplashAndCreatesNoFileEvenWithTheImage)
{
    Signals signals;
    // A parent whose application has dismissed its splash and then waits.
    RunningProcess parent = start_fixture(L"splash_quads.exe",
        {L"--delete-splash", L"--create", signals.path(L"running"), L"--await", signals.path(L"finish")});
    signals.watch(parent);
    ASSERT_TRUE(signals.await(L"running"));
    const std::wstring file = feedback_file(parent.process_id);
    ASSERT_TRUE(wait_until([&] { return splash_windows_of(parent.process_id).empty(); }, 5000));
    ASSERT_FALSE(path_exists(file));

    // The same executable started as that parent's child: it runs the application at once.
    ProcessOptions as_child;
    as_child.environment[L"ZORVAT_ONEFILE_PARENT"] = std::to_wstring(parent.process_id);
    as_child.environment[L"ZORVAT_ONEFILE_START"] = widen(signals.value(L"running", "START"));
    ProcessResult child = run_fixture(L"splash_quads.exe", {L"--report"}, as_child);
    EXPECT_EQ(child.exit_code, 0u) << child.out << child.err;
    EXPECT_NE(child.out.find("DONE"), std::string::npos);
    EXPECT_EQ(line_value(child.out, "SPLASH_WINDOWS_HERE "), "0");
    EXPECT_EQ(line_value(child.out, "FEEDBACK_EXISTS "), "0");
    EXPECT_FALSE(path_exists(file));
    EXPECT_FALSE(path_exists(feedback_file(child.process_id)));

    signals.give(L"finish");
    ProcessResult result = finish_process(parent);
    EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
}

// A launcher started with ZORVAT_ONEFILE_PARENT naming a live process of another
// executable (from inside another packed application, say) takes the parent role with a
// target directory of its own, and names its file with its own number: the number that
// its child, and so its application, sees.
TEST(Splash, NestedStartNamesTheFileWithTheNumberItsApplicationSees)
{
    // An application without a splash starts another packed application that has one,
    // which deletes its splash file as the README tells it to.
    RunningProcess outer =
        start_fixture(L"splash_none.exe", {L"--run", fixture(L"splash_quads.exe"), L"--delete-splash --report"});
    const std::wstring outer_number_file = feedback_file(outer.process_id);
    ProcessResult result = finish_process(outer);
    EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
    EXPECT_EQ(line_value(result.out, "NESTED_STATUS "), "0") << result.out;
    EXPECT_EQ(line_value(result.out, "SPLASH_DELETED "), "1") << "the application did not find its splash file";
    EXPECT_FALSE(path_exists(outer_number_file));
    DeleteFileW(outer_number_file.c_str());
}

TEST(Splash, AnInheritedNumberDoesNotNameTheFile)
{
    const std::wstring number = std::to_wstring(GetCurrentProcessId());
    const std::wstring inherited_file = feedback_file(number);
    {
        std::ofstream stale(narrow(inherited_file), std::ios::binary);
        stale << "left over from an earlier run";
    }
    ProcessOptions inherited;  // this test program: alive, but not the same executable
    inherited.environment[L"ZORVAT_ONEFILE_PARENT"] = number;
    RunningProcess run = start_fixture(L"splash_quads.exe", {L"--report"}, inherited);
    bool shown = wait_until([&] { return splash_window_of(run.process_id) != NULL || !still_running(run); });
    EXPECT_TRUE(shown && still_running(run)) << "no splash while the launcher ran";
    ProcessResult result = finish_process(run);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(line_value(result.out, "FEEDBACK_EXISTS "), "1") << result.out;
    EXPECT_EQ(file_size(feedback_file(result.process_id)), 0);
    EXPECT_EQ(file_size(inherited_file), (long long)strlen("left over from an earlier run")) << "touched";
    DeleteFileW(inherited_file.c_str());
    DeleteFileW(feedback_file(result.process_id).c_str());
}

TEST(Splash, FileDeletedBeforeTheChildStartsClosesTheSplashOnceTheChildRuns)
{
    Signals signals;
    RunningProcess run = start_fixture(L"splash_quads.exe",
        {L"--report", L"--create", signals.path(L"running"), L"--await", signals.path(L"finish")});
    signals.watch(run);
    const std::wstring file = feedback_file(run.process_id);
    // The file comes right after the window, before extraction.
    ASSERT_TRUE(wait_until([&] { return path_exists(file); }));
    HWND window = splash_window_of(run.process_id);
    ASSERT_NE(window, (HWND)NULL);
    EXPECT_FALSE(path_exists(signals.path(L"running")));
    ASSERT_TRUE(DeleteFileW(file.c_str()));
    ASSERT_TRUE(signals.await(L"running"));
    EXPECT_TRUE(wait_until([&] { return !IsWindowVisible(window); }, 5000));
    EXPECT_TRUE(still_running(run));

    signals.give(L"finish");
    ProcessResult result = finish_process(run);
    EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
    EXPECT_EQ(line_value(result.out, "FEEDBACK_EXISTS "), "0");
    EXPECT_FALSE(path_exists(file));
}

TEST(Splash, FileNeverDeletedKeepsTheSplashUntilTheLauncherEndsAndStaysInTemp)
{
    Signals signals;
    RunningProcess run = start_fixture(L"splash_quads.exe",
        {L"--create", signals.path(L"running"), L"--await", signals.path(L"finish")});
    signals.watch(run);
    const std::wstring file = feedback_file(run.process_id);
    ASSERT_TRUE(signals.await(L"running"));
    HWND window = splash_window_of(run.process_id);
    ASSERT_NE(window, (HWND)NULL);
    Sleep(300);  // several looks of the launcher at the file
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_TRUE(still_running(run));

    signals.give(L"finish");
    ProcessResult result = finish_process(run);
    EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
    EXPECT_FALSE(IsWindow(window));  // gone with the process
    EXPECT_TRUE(path_exists(file));
    EXPECT_EQ(file_size(file), 0);
    DeleteFileW(file.c_str());
}

// With no window, the runtime's assertion report names the expression and the module.
// Under Wine it ends the process with status 3 once answered; where it offers to ignore,
// the window handle comes back empty. Either way nothing waits for a user: the helper
// answers the report itself, and has a watchdog.
TEST(Splash, NoWindowRaisesTheAssertionReport)
{
    ProcessOptions options;
    options.timeout_ms = 40000;
    ProcessResult result = run_fixture(L"splash_assert_helper.exe", {}, options);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.out.find("WATCHDOG"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("REPORT_TITLE"), std::string::npos) << "no report shown: " << result.out;
    EXPECT_NE(result.out.find("splash_window != NULL"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("static_src/OnefileSplashScreen"), std::string::npos) << result.out;
    std::string returned = line_value(result.out, "RETURNED ");
    if (returned == "(missing)")
        EXPECT_EQ(result.exit_code, 3u) << result.out << result.err;
    else
        EXPECT_EQ(std::stoull(returned, nullptr, 16), 0ull);
}

}  // namespace
