#include "attached/attached_data.h"
#include "attached/file_writer.h"
#include "base/fatal_error.h"

#include <string.h>

constexpr char DECODE_ERROR[] = "Error, couldn't decode attached data.";

// Damage shows here only after the files before it were handed to the writer: a failure
// of theirs comes first, as it would have in stream order.
[[noreturn]] static void fail_decoding(void)
{
    wait_for_pending_writes();
    fatal_error(DECODE_ERROR);
}

// Moves decoding on to the next buffer of the ring, once the writer is done with what
// that place held a round before.
static void advance_ring_buffer(void)
{
    LauncherState *s = &launcher_state;
    s->current_buffer++;
    wait_for_ring_buffer(s->current_buffer);
    size_t place = (size_t)(s->current_buffer % s->ring_buffer_count);
    s->decompression_buffer = s->ring + place * DECOMPRESSION_BUFFER_SIZE;
    s->output_window.dst = s->decompression_buffer;
    s->output_window.size = 0;
    s->output_window.pos = 0;
}

// One call of the decoder into the rest of the current buffer, or into the next one when
// it is full. Between calls the output window's size is the fill level and its position
// the read position; the buffer is used up when this is called.
static void decompress_into_buffer(void)
{
    LauncherState *s = &launcher_state;
    if (s->output_window.size == DECOMPRESSION_BUFFER_SIZE)
        advance_ring_buffer();
    size_t read_position = s->output_window.pos;
    s->output_window.size = DECOMPRESSION_BUFFER_SIZE;
    size_t result = ZSTD_decompressStream(s->decompression_context, &s->output_window, &s->input_window);
    if (ZSTD_isError(result))
        fail_decoding();
    s->decoder_may_hold_output = s->output_window.pos == s->output_window.size;
    s->attached_frame_complete = result == 0;
    s->output_window.size = s->output_window.pos;
    s->output_window.pos = read_position;
}

RingSpan take_attached_data(uint64_t count)
{
    LauncherState *s = &launcher_state;
    for (;;) {
        size_t available = s->output_window.size - s->output_window.pos;
        if (available != 0) {
            size_t n = count < available ? (size_t)count : available;
            RingSpan span = {s->decompression_buffer + s->output_window.pos, (uint32_t)n};
            s->output_window.pos += n;
            return span;
        }
        // All input consumed and nothing left in the decoder: the stream ended early.
        if (s->input_window.pos == s->input_window.size && !s->decoder_may_hold_output)
            fail_decoding();
        decompress_into_buffer();
    }
}

void read_attached_data(void *destination, uint64_t count)
{
    uint8_t *out = (uint8_t *)destination;
    while (count > 0) {
        RingSpan span = take_attached_data(count);
        memcpy(out, span.bytes, span.length);
        out += span.length;
        count -= span.length;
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
        if (s->output_window.size != s->output_window.pos)
            fail_decoding();
    }
}
