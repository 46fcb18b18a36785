// How much of the attached data the child role reads: runs the launcher's own extraction
// in the child role over a packed executable's resource and reports the reader's state.
//
//   child_read PACKED.exe
//   -> "CHILD served <bytes> decoded <bytes> compressed_consumed <bytes> of <bytes> main_module <path>"
#include "attached/extraction.h"
#include "bench/extract/resource_bytes.h"
#include "state/launcher_state.h"

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: child_read PACKED.exe\n");
        return 2;
    }
    ResourceBytes data = map_attached_data(argv[1]);
    LauncherState *s = &launcher_state;
    // As the run sequence prepares the reader behind the header.
    wcscpy(s->run_directory, L"C:\\child_read_target_never_made");
    s->ring_buffer_count = 1;
    s->ring = (uint8_t *)malloc(DECOMPRESSION_BUFFER_SIZE);
    s->decompression_buffer = s->ring;
    s->output_window = {s->decompression_buffer, 0, 0};
    s->decompression_context = ZSTD_createDCtx();
    ResourceBytes frame = frame_of(data);
    s->input_window = {frame.bytes, (size_t)frame.size, 0};

    extract_entries(true);
    // One decoder call at most: its yield is the fill level of the buffer.
    printf("CHILD served %zu decoded %zu compressed_consumed %zu of %zu main_module %ls directory_made %d\n",
           s->output_window.pos, s->output_window.size, s->input_window.pos, s->input_window.size,
           s->main_module_path, GetFileAttributesW(s->run_directory) != INVALID_FILE_ATTRIBUTES);
    return 0;
}
