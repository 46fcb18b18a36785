// A GUI program, as the launcher is, that asks create_splash_window for a window the
// system refuses to create (a hook vetoes every window of the class "Splash"). The
// assertion report that follows is read and answered by the same hook:
//   REPORT_TITLE text / REPORT_TEXT text / REPORT_BUTTON text   what the report shows
//   RETURNED handle                                             when the report returned
// A watchdog ends the program with status 99 should nothing answer the report.
#include "static_src/OnefileSplashScreen.h"

#include <stdio.h>
#include <string.h>

enum : DWORD { WATCHDOG_MS = 20000, WATCHDOG_STATUS = 99 };

static void print(const char *label, const char *text)
{
    printf("%s %s\n", label, text);
    fflush(stdout);
}

static DWORD WINAPI watchdog(void *)
{
    Sleep(WATCHDOG_MS);
    print("WATCHDOG", "fired");
    ExitProcess(WATCHDOG_STATUS);
}

static BOOL CALLBACK print_control(HWND control, LPARAM)
{
    char class_name[64], text[1024];
    GetClassNameA(control, class_name, sizeof class_name);
    GetWindowTextA(control, text, sizeof text);
    print(_stricmp(class_name, "Button") == 0 ? "REPORT_BUTTON" : "REPORT_TEXT", text);
    return TRUE;
}

// Answers the report with the button that lets the program go on when there is one
// (Ignore), or else with the only one there is.
static void answer(HWND report)
{
    if (GetDlgItem(report, IDIGNORE) != NULL)
        PostMessageA(report, WM_COMMAND, IDIGNORE, 0);
    else
        PostMessageA(report, WM_COMMAND, IDOK, 0);
}

static LRESULT CALLBACK veto_splash_and_read_report(int code, WPARAM wparam, LPARAM lparam)
{
    char class_name[64] = "";
    if (code == HCBT_CREATEWND || code == HCBT_ACTIVATE)
        GetClassNameA((HWND)wparam, class_name, sizeof class_name);
    if (code == HCBT_CREATEWND && strcmp(class_name, "Splash") == 0)
        return 1;  // the window is not created
    if (code == HCBT_ACTIVATE && strcmp(class_name, "#32770") == 0) {  // a message box
        HWND report = (HWND)wparam;
        char title[256];
        GetWindowTextA(report, title, sizeof title);
        print("REPORT_TITLE", title);
        EnumChildWindows(report, print_control, 0);
        answer(report);
    }
    return CallNextHookEx(NULL, code, wparam, lparam);
}

static HBITMAP small_bitmap(void)
{
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = 8;
    info.bmiHeader.biHeight = -8;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void *pixels = NULL;
    return CreateDIBSection(NULL, &info, DIB_RGB_COLORS, &pixels, NULL, 0);
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int)
{
    CloseHandle(CreateThread(NULL, 0, watchdog, NULL, 0, NULL));
    if (SetWindowsHookExA(WH_CBT, veto_splash_and_read_report, NULL, GetCurrentThreadId()) == NULL) {
        print("HOOK_FAILED", "");
        return 98;
    }
    HWND window = create_splash_window(small_bitmap());
    char handle[32];
    snprintf(handle, sizeof handle, "%p", (void *)window);
    print("RETURNED", handle);
    return 0;
}
