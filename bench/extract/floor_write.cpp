// Floor of extraction's writing: the same files and directories written with 32 KiB
// WriteFile calls into a fresh directory below %TEMP%, as the launcher's writer does. The
// data comes from decoding the frame 128 KiB at a time into one buffer, so that the floor
// holds no more of it in memory than the launcher does in its ring (a whole decoded stream
// held in memory makes the page cache's pages dearer on a virtual machine); the decoder's
// time is taken out of the reported moment, so the figure launch_timer prints is process
// start plus writing alone.
// Then the floor of the end of a run: the same fresh tree removed by the plainest walk,
// DeleteFileW on each file and RemoveDirectoryW on each directory, bottom-up.
//
//   floor_write PACKED.exe   -> "FILES <n> DIRECTORIES <m>", "RUN_CODE <ticks>",
//                               then "REMOVE_MS <milliseconds>"
#include "bench/extract/entry_stream_files.h"

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: floor_write PACKED.exe\n");
        return 2;
    }
    std::wstring root = fresh_root(L"floor_write_");
    WrittenTree tree = write_files(map_attached_data(argv[1]), root);
    printf("FILES %zu DIRECTORIES %zu\n", tree.files, tree.directories);
    report_run_code(precise_now() - (unsigned long long)(tree.decode_ms * 10000.0));
    unsigned long long remove_start = precise_now();
    remove_directory_tree(root);
    printf("REMOVE_MS %.1f\n", (double)(precise_now() - remove_start) / 10000.0);
    return 0;
}
