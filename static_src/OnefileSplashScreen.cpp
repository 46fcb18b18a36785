#include "static_src/OnefileSplashScreen.h"
#include "base/launcher_state.h"
#include "paths/expand_spec.h"

#include <objbase.h>
#include <wincodec.h>
#include <assert.h>
#include <string.h>

// The PNG decoder of the imaging component and the interface asked of it.
static const CLSID PNG_DECODER_CLASS = {0x389ea17b, 0x5078, 0x4cde, {0xb6, 0xef, 0x25, 0xc1, 0x51, 0x75, 0xc7, 0x51}};
static const IID BITMAP_DECODER_INTERFACE = {0x9edde9e7, 0x8dee, 0x47ea, {0x99, 0xdf, 0xe6, 0xfa, 0xf2, 0xed, 0x44, 0xbf}};
// 32 bits per pixel, blue-green-red-alpha, colour premultiplied by alpha: the form that
// per-pixel-alpha composition of a layered window takes.
static const GUID PREMULTIPLIED_BGRA = {0x6fddc324, 0x4e03, 0x4bfe, {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, 0x10}};

enum { BYTES_PER_PIXEL = 4 };
// The low, class-specific word of the window style carries this value; the "Splash" class
// gives it no meaning.
enum : DWORD { SPLASH_CLASS_STYLE_BITS = 0x80 };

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

static void create_splash_feedback_file(void)
{
    LauncherState *s = &launcher_state;
    if (!expand_spec(s->splash_feedback_path, SPLASH_FEEDBACK_SPEC, PATH_CAPACITY))
        return;  // the window stays, unwatched
    HANDLE file = CreateFileW(s->splash_feedback_path, GENERIC_WRITE, FILE_SHARE_WRITE, NULL, CREATE_ALWAYS, 0, NULL);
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

    launcher_state.splash_window = create_splash_window(bitmap);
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

    BITMAP bitmap_info;
    ZeroMemory(&bitmap_info, sizeof bitmap_info);
    GetObjectA(bitmap, sizeof bitmap_info, &bitmap_info);
    SIZE size = {bitmap_info.bmWidth, bitmap_info.bmHeight};

    MONITORINFO monitor;
    ZeroMemory(&monitor, sizeof monitor);
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoA(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
    POINT position = centred_position(monitor.rcWork, size.cx, size.cy);

    HDC screen = GetDC(NULL);
    HDC memory = CreateCompatibleDC(screen);
    HGDIOBJ previous = SelectObject(memory, bitmap);
    POINT source_origin = {0, 0};
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    UpdateLayeredWindow(window, screen, &position, &size, memory, &source_origin, 0, &blend, ULW_ALPHA);
    SelectObject(memory, previous);
    DeleteDC(memory);
    ReleaseDC(NULL, screen);
    return window;
}
