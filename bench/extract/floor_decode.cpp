// Floor of extraction's decoding: decodes the attached frames of a packed executable, one
// after the other, from its mapped resource into one 128 KiB buffer, again and again, and
// writes nothing.
//
//   floor_decode PACKED.exe   -> "DECODED <bytes>", then "RUN_CODE <ticks>" when done
#include "bench/extract/resource_bytes.h"

#include <zstd.h>

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: floor_decode PACKED.exe\n");
        return 2;
    }
    ResourceBytes data = map_attached_data(argv[1]);
    static uint8_t buffer[131072];
    ZSTD_DCtx *context = ZSTD_createDCtx();
    ResourceBytes frame = frames_of(data);
    ZSTD_inBuffer in = {frame.bytes, (size_t)frame.size, 0};
    unsigned long long decoded = 0;
    size_t result;
    do {
        ZSTD_outBuffer out = {buffer, sizeof buffer, 0};
        result = ZSTD_decompressStream(context, &out, &in);
        if (ZSTD_isError(result)) {
            fprintf(stderr, "decode error: %s\n", ZSTD_getErrorName(result));
            return 2;
        }
        decoded += out.pos;
    } while (result != 0 || in.pos < in.size);  // a frame's end, and more frames behind it
    printf("DECODED %llu\n", decoded);
    report_run_code(precise_now());
    return 0;
}
