// The splash image, shown while the application is extracted and starts, until the
// application deletes the splash feedback file.
#pragma once

#include <windows.h>

void show_splash_screen(void);
HWND create_splash_window(HBITMAP bitmap);

// Where an image of the given size is centred in a work area (truncating division).
POINT centred_position(const RECT &work_area, LONG width, LONG height);
