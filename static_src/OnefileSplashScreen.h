// The splash image, shown while the application is extracted and starts, until the
// application deletes the splash feedback file.
#pragma once

#include <windows.h>

// Shows the window, on a thread of its own that answers its messages, and creates the
// splash feedback file.
void show_splash_screen(void);
HWND create_splash_window(HBITMAP bitmap);
// Takes the window off the screen and ends its thread; splash_window is none afterwards.
void close_splash_window(void);

// Where an image of the given size is centred in a work area (truncating division).
POINT centred_position(const RECT &work_area, LONG width, LONG height);
