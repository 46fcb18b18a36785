#include "attached/attached_data.h"
#include "attached/file_writer.h"
#include "base/fatal_error.h"
#include "base/launcher_state.h"

#include <string.h>

static const char DECODE_ERROR[] = "Error, couldn't decode attached data.";

// Damage shows here only after the files before it were handed to the writer: a failure
// of theirs comes first, as it would have in stream order.
[[noreturn]] static void fail_decoding(void)
{
    wait_for_pending_writes();
    fatal_error(DECODE_ERROR);
}

// One call of the decoder over the whole buffer. Between calls the output window's
// size is the fill level and its position the read position.
static bool decompress_into_buffer(void)
{
    LauncherState *s = &launcher_state;
    s->output_window.pos = 0;
    s->output_window.size = DECOMPRESSION_BUFFER_SIZE;
    size_t result = ZSTD_decompressStream(s->decompression_context, &s->output_window, &s->input_window);
    bool filled = s->output_window.pos == s->output_window.size;
    if (ZSTD_isError(result))
        fail_decoding();
    s->attached_frame_complete = result == 0;
    s->output_window.size = s->output_window.pos;
    s->output_window.pos = 0;
    return filled;
}

void read_attached_data(void *destination, uint64_t count)
{
    LauncherState *s = &launcher_state;
    uint8_t *out = (uint8_t *)destination;
    // Set when the last call filled the buffer: the decoder may still hold output even
    // though it has consumed all of its input.
    bool full_mark = false;

    while (count > 0) {
        size_t available = s->output_window.size - s->output_window.pos;
        if (available != 0) {
            size_t n = count < available ? (size_t)count : available;
            memcpy(out, s->decompression_buffer + s->output_window.pos, n);
            out += n;
            count -= n;
            s->output_window.pos += n;
            continue;
        }
        if (s->input_window.pos < s->input_window.size || full_mark) {
            full_mark = decompress_into_buffer();
            continue;
        }
        // All input consumed and nothing left in the decoder: the stream ended early.
        fail_decoding();
    }
}

void finish_attached_frame(void)
{
    LauncherState *s = &launcher_state;
    // Nothing may follow the end record inside the frame.
    if (s->output_window.size != s->output_window.pos)
        fail_decoding();
    while (!s->attached_frame_complete) {
        if (s->input_window.pos == s->input_window.size)
            fail_decoding();
        decompress_into_buffer();
        if (s->output_window.size != 0)
            fail_decoding();
    }
}
