#include "static_src/OnefileSplashScreen.h"
#include "state/launcher_state.h"
#include "base/long_path.h"
#include "paths/expand_spec.h"

#include <objbase.h>
#include <wincodec.h>
#include <assert.h>
#include <string.h>

// The PNG decoder of the imaging component and the interface asked of it.
constexpr CLSID PNG_DECODER_CLASS = {0x389ea17b, 0x5078, 0x4cde, {0xb6, 0xef, 0x25, 0xc1, 0x51, 0x75, 0xc7, 0x51}};
constexpr IID BITMAP_DECODER_INTERFACE = {0x9edde9e7, 0x8dee, 0x47ea, {0x99, 0xdf, 0xe6, 0xfa, 0xf2, 0xed, 0x44, 0xbf}};
// 32 bits per pixel, blue-green-red-alpha, colour premultiplied by alpha: the form that
// per-pixel-alpha composition of a layered window takes.
constexpr GUID PREMULTIPLIED_BGRA = {0x6fddc324, 0x4e03, 0x4bfe, {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, 0x10}};

constexpr UINT BYTES_PER_PIXEL = 4;
// The window's constant opacity over the image's own alpha: all of it, or none.
constexpr BYTE OPAQUE_AS_THE_IMAGE = 255, INVISIBLE = 0;
// The low, class-specific word of the window style carries this value; the "Splash" class
// gives it no meaning.
constexpr DWORD SPLASH_CLASS_STYLE_BITS = 0x80;

// A stream that owns a copy of resource 28, or NULL.
static IStream *open_splash_resource_stream(HRSRC resource)
{
    DWORD size = SizeofResource(NULL, resource);
    HGLOBAL loaded = LoadResource(NULL, resource);
    if (loaded == NULL)
        return NULL;
    const void *bytes = LockResource(loaded);
    if (bytes == NULL)
        return NULL;

    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    if (block == NULL)
        return NULL;
    void *copy = GlobalLock(block);
    if (copy == NULL) {
        GlobalFree(block);
        return NULL;
    }
    memcpy(copy, bytes, size);
    GlobalUnlock(block);

    IStream *stream = NULL;
    if (FAILED(CreateStreamOnHGlobal(block, TRUE, &stream)) || stream == NULL) {
        GlobalFree(block);
        return NULL;
    }
    return stream;  // owns the block from here on
}

// Decodes the stream's single PNG frame into a premultiplied BGRA source, or NULL.
// Releases the stream in every case.
static IWICBitmapSource *decode_splash_image(IStream *stream)
{
    IWICBitmapDecoder *decoder = NULL;
    if (FAILED(CoCreateInstance(PNG_DECODER_CLASS, NULL, CLSCTX_INPROC_SERVER, BITMAP_DECODER_INTERFACE,
                                (void **)&decoder)) ||
        decoder == NULL) {
        stream->Release();
        return NULL;
    }
    UINT frame_count = 0;
    IWICBitmapFrameDecode *frame = NULL;
    if (FAILED(decoder->Initialize(stream, WICDecodeMetadataCacheOnLoad)) ||
        FAILED(decoder->GetFrameCount(&frame_count)) || frame_count != 1 ||
        FAILED(decoder->GetFrame(0, &frame)) || frame == NULL) {
        decoder->Release();
        stream->Release();
        return NULL;
    }
    // Only whether a converted source came back counts.
    IWICBitmapSource *converted = NULL;
    WICConvertBitmapSource(PREMULTIPLIED_BGRA, frame, &converted);
    frame->Release();
    decoder->Release();
    stream->Release();
    return converted;
}

// A top-down 32-bit DIB section holding the image, or NULL. Never deleted: it lasts
// until the process ends.
static HBITMAP create_splash_bitmap(IWICBitmapSource *image)
{
    UINT width = 0, height = 0;
    if (FAILED(image->GetSize(&width, &height)) || width == 0 || height == 0)
        return NULL;

    BITMAPINFO info;
    ZeroMemory(&info, sizeof info);
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = (LONG)width;
    info.bmiHeader.biHeight = -(LONG)height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;

    void *pixels = NULL;
    HDC screen = GetDC(NULL);
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &pixels, NULL, 0);
    ReleaseDC(NULL, screen);
    if (bitmap == NULL)
        return NULL;

    // Unsigned 32-bit arithmetic: an image too large for it fails here or above.
    UINT stride = width * BYTES_PER_PIXEL;
    UINT buffer_size = stride * height;
    if (FAILED(image->CopyPixels(NULL, stride, buffer_size, (BYTE *)pixels)))
        return NULL;
    return bitmap;
}

// What the window's thread is given; the main thread waits until `ready` is set, so that
// the splash shows from before extraction begins, and never touches it afterwards.
struct SplashStart {
    HBITMAP bitmap;
    HANDLE ready;
};

// The image's width and height, as the bitmap object gives them.
static SIZE bitmap_size(HBITMAP bitmap)
{
    BITMAP bitmap_info;
    ZeroMemory(&bitmap_info, sizeof bitmap_info);
    GetObjectA(bitmap, sizeof bitmap_info, &bitmap_info);
    return SIZE{bitmap_info.bmWidth, bitmap_info.bmHeight};
}

// Gives the window the bitmap's content, as the image is (opacity 255) or not at all (0),
// at `position` (NULL: where it is).
static void update_splash_window(HWND window, HBITMAP bitmap, POINT *position, BYTE opacity)
{
    SIZE size = bitmap_size(bitmap);
    HDC screen = GetDC(NULL);
    HDC memory = CreateCompatibleDC(screen);
    HGDIOBJ previous = SelectObject(memory, bitmap);
    POINT source_origin = {0, 0};
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, opacity, AC_SRC_ALPHA};
    UpdateLayeredWindow(window, screen, position, &size, memory, &source_origin, 0, &blend, ULW_ALPHA);
    SelectObject(memory, previous);
    DeleteDC(memory);
    ReleaseDC(NULL, screen);
}

// Off the screen at once, then destroyed. Wine on a display without a window manager waits
// up to two seconds inside DestroyWindow for a manager to confirm that the window was
// shown, and only then takes it off the screen; emptied first, it is gone whatever its end
// costs this thread.
static void remove_splash_window(HWND window, HBITMAP bitmap)
{
    if (window == NULL)
        return;
    update_splash_window(window, bitmap, NULL, INVISIBLE);
    DestroyWindow(window);
}

// The window's thread does nothing but answer the window's messages until the main thread
// asks it to end (close_splash_window): the main thread extracts and then waits for the
// application to start, and a window whose thread answers nothing for five seconds shows
// as "Not Responding" once the user clicks it.
static DWORD WINAPI run_splash_window(void *parameter)
{
    SplashStart *start = (SplashStart *)parameter;
    HBITMAP bitmap = start->bitmap;
    HWND window = create_splash_window(bitmap);
    launcher_state.splash_window = window;
    SetEvent(start->ready);
    MSG message;
    while (GetMessageA(&message, NULL, 0, 0) > 0)
        DispatchMessageA(&message);
    remove_splash_window(window, bitmap);
    return 0;
}

// False, with nothing shown, when the thread cannot be had: no splash then, as for any
// other failure while preparing it.
static bool start_splash_thread(HBITMAP bitmap)
{
    LauncherState *s = &launcher_state;
    SplashStart start = {bitmap, CreateEventW(NULL, TRUE, FALSE, NULL)};
    if (start.ready == NULL)
        return false;
    HANDLE thread = CreateThread(NULL, 0, run_splash_window, &start, 0, &s->splash_thread_id);
    bool shown = thread != NULL && WaitForSingleObject(start.ready, INFINITE) == WAIT_OBJECT_0;
    if (thread != NULL)
        CloseHandle(thread);  // it ends with the window, or with the process
    CloseHandle(start.ready);
    return shown;
}

void close_splash_window(void)
{
    // A thread that cannot be asked keeps the window until the process ends, as when the
    // application never deletes the file.
    PostThreadMessageA(launcher_state.splash_thread_id, WM_QUIT, 0, 0);
    launcher_state.splash_window = NULL;
}

static void create_splash_feedback_file(void)
{
    LauncherState *s = &launcher_state;
    if (!expand_spec(s->splash_feedback_path, SPLASH_FEEDBACK_SPEC, PATH_CAPACITY) ||
        !make_long_path(s->splash_feedback_long_path, s->splash_feedback_path, LONG_PATH_CAPACITY))
        return;  // the window stays, unwatched
    HANDLE file = CreateFileW(s->splash_feedback_long_path, GENERIC_WRITE, FILE_SHARE_WRITE, NULL, CREATE_ALWAYS, 0, NULL);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    s->splash_active = true;
}

void show_splash_screen(void)
{
    // Found before COM is initialised: without a splash image the parent never loads the
    // COM libraries at all, which costs tens of milliseconds for nothing.
    HRSRC resource = FindResourceA(NULL, MAKEINTRESOURCEA(SPLASH_IMAGE_RESOURCE), (LPCSTR)RT_RCDATA);
    if (resource == NULL)
        return;
    CoInitialize(NULL);
    IStream *stream = open_splash_resource_stream(resource);
    if (stream == NULL)
        return;
    IWICBitmapSource *image = decode_splash_image(stream);
    if (image == NULL)
        return;
    HBITMAP bitmap = create_splash_bitmap(image);
    image->Release();
    if (bitmap == NULL)
        return;

    if (start_splash_thread(bitmap))
        create_splash_feedback_file();
}

POINT centred_position(const RECT &work_area, LONG width, LONG height)
{
    POINT position;
    position.x = work_area.left + (work_area.right - work_area.left - width) / 2;
    position.y = work_area.top + (work_area.bottom - work_area.top - height) / 2;
    return position;
}

static void register_splash_class(void)
{
    WNDCLASSA window_class;
    ZeroMemory(&window_class, sizeof window_class);
    window_class.lpfnWndProc = DefWindowProcA;
    window_class.hCursor = LoadCursorA(NULL, (LPCSTR)IDC_ARROW);
    window_class.lpszClassName = "Splash";
    RegisterClassA(&window_class);
}

HWND create_splash_window(HBITMAP bitmap)
{
    register_splash_class();
    // Position and size come from the layered-window update below.
    HWND window = CreateWindowExA(WS_EX_LAYERED, "Splash", NULL, WS_POPUP | WS_VISIBLE | SPLASH_CLASS_STYLE_BITS, 0,
                                  0, 0, 0, NULL, NULL, NULL, NULL);
    // Checked in every build, through the runtime's assertion report.
    if (window == NULL)
        _assert("splash_window != NULL", "static_src/OnefileSplashScreen", __LINE__);

    SIZE size = bitmap_size(bitmap);
    MONITORINFO monitor;
    ZeroMemory(&monitor, sizeof monitor);
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoA(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
    POINT position = centred_position(monitor.rcWork, size.cx, size.cy);
    update_splash_window(window, bitmap, &position, OPAQUE_AS_THE_IMAGE);
    return window;
}
