// The attached data of a packed executable, mapped the way the launcher maps its own:
// its resource RCDATA (ONEFILE_ATTACHED_DATA_RESOURCE), loaded as an image resource, used in place.
#pragma once

#include "base/frame_table.h"
#include "base/packed_format.h"

#include <windows.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

struct ResourceBytes {
    const uint8_t *bytes;
    uint64_t size;
};

// The zstd frame of the attached data, after its header.
static inline ResourceBytes frame_of(ResourceBytes data)
{
    return {data.bytes + ONEFILE_ATTACHED_DATA_HEADER_SIZE, data.size - ONEFILE_ATTACHED_DATA_HEADER_SIZE};
}

// The zstd frames of the attached data alone, one or several one after the other, without
// the frame table and the trailer: what a front-to-back decoder reads until it is done.
static inline ResourceBytes frames_of(ResourceBytes data)
{
    static FrameTable table;
    uint64_t end = read_frame_table(data.bytes, data.size, data.size, &table) == FRAME_TABLE_PRESENT
                       ? table.frames_end
                       : data.size - ONEFILE_ATTACHED_DATA_TRAILER_SIZE;
    return {data.bytes + ONEFILE_ATTACHED_DATA_HEADER_SIZE, end - ONEFILE_ATTACHED_DATA_HEADER_SIZE};
}

static inline ResourceBytes map_attached_data(const wchar_t *executable)
{
    HMODULE module = LoadLibraryExW(executable, NULL, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    HRSRC resource =
        module ? FindResourceA(module, MAKEINTRESOURCEA(ONEFILE_ATTACHED_DATA_RESOURCE), (LPCSTR)RT_RCDATA) : NULL;
    HGLOBAL loaded = resource ? LoadResource(module, resource) : NULL;
    const void *bytes = loaded ? LockResource(loaded) : NULL;
    if (bytes == NULL) {
        fprintf(stderr, "no attached data in %ls (%lu)\n", executable, GetLastError());
        exit(2);
    }
    return {(const uint8_t *)bytes, SizeofResource(module, resource)};
}

static inline unsigned long long precise_now(void)
{
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    return ((unsigned long long)now.dwHighDateTime << 32) | now.dwLowDateTime;
}

// launch_timer takes the moment a program reports as "RUN_CODE <100 ns ticks>".
static inline void report_run_code(unsigned long long ticks)
{
    printf("RUN_CODE %llu\n", ticks);
    fflush(stdout);
}
