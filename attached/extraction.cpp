#include "attached/extraction.h"
#include "attached/attached_data.h"
#include "attached/directory_cache.h"
#include "attached/file_writer.h"
#include "run_directory/tree_marker.h"
#include "state/launcher_state.h"
#include "base/fatal_error.h"
#include "base/little_endian.h"
#include "base/wide_text.h"

#include <windows.h>

// Ends the process abnormally once the files handed to the writer are written, so that a
// failure of theirs, reported first, is not lost.
[[noreturn]] static void abort_after_pending_writes(void)
{
    wait_for_pending_writes();
    abort_process();
}

// Adds `span` behind the bytes in `spans`: a content or a name ends one buffer at most and
// begins the next, since every buffer but the last is filled before the next one.
static void append_span(RingSpan spans[2], RingSpan span)
{
    RingSpan *last = spans[1].length != 0 ? &spans[1] : &spans[0];
    if (last->length == 0)
        *last = span;
    else if (last->bytes + last->length == span.bytes)
        last->length += span.length;
    else if (last == &spans[0])
        spans[1] = span;
    else
        abort_after_pending_writes();
}

// Takes the next `count` bytes of the entry stream into `spans`, where they lie in the ring.
static void take_spans(RingSpan spans[2], uint32_t count)
{
    for (uint32_t got = 0; got < count;) {
        RingSpan span = take_attached_data(count - got);
        append_span(spans, span);
        got += span.length;
    }
}

// Reads one name, 2 bytes at a time, up to and including its zero code unit, into
// entry_name, and makes `opening` the chunk that opens the file of that name in the ring.
static void read_entry_name(WriteChunk *opening)
{
    wchar_t *name = launcher_state.entry_name;
    *opening = WriteChunk{};
    opening->opens_file = true;
    // The name begins in the buffer decoded now or in the next one.
    opening->oldest_buffer = launcher_state.current_buffer;
    for (size_t i = 0;; i++) {
        if (i >= ENTRY_NAME_CAPACITY)
            abort_after_pending_writes();
        RingSpan unit[2] = {};
        take_spans(unit, 2);
        // The unit's second byte may begin the next buffer.
        uint8_t high = unit[1].length != 0 ? unit[1].bytes[0] : unit[0].bytes[1];
        name[i] = (wchar_t)(unit[0].bytes[0] | high << 8);
        append_span(opening->name, unit[0]);
        if (unit[1].length != 0)
            append_span(opening->name, unit[1]);
        if (name[i] == 0)
            return;
    }
}

static uint64_t read_entry_size(void)
{
    uint8_t bytes[ONEFILE_ENTRY_SIZE_BYTES];
    read_attached_data(bytes, sizeof bytes);
    return get_le(bytes, sizeof bytes);
}

// file_path = run_directory + "\\" + entry_name.
static void build_file_path(void)
{
    LauncherState *s = &launcher_state;
    if (!join_path(s->file_path, s->run_directory, s->entry_name, PATH_CAPACITY))
        abort_after_pending_writes();
}

// Queues the file whose name `opening` holds, with `size` bytes of content, chunk by
// chunk: the first chunk creates the file, the last one closes it. A chunk counts only
// once all its bytes are decoded: when the data fails in the middle, the writer still gets
// the file and every chunk before the failure.
static void hand_over_entry(const WriteChunk *opening, uint64_t size)
{
    bool first = true;
    do {
        WriteChunk *chunk = claim_write_chunk();
        *chunk = first ? *opening : WriteChunk{};
        if (!first)
            chunk->oldest_buffer = launcher_state.current_buffer;
        uint32_t n = size < WRITE_CHUNK_SIZE ? (uint32_t)size : (uint32_t)WRITE_CHUNK_SIZE;
        // Taken aside first: a chunk in hand when the data fails is queued without them.
        RingSpan content[2] = {};
        take_spans(content, n);
        chunk->content[0] = content[0];
        chunk->content[1] = content[1];
        size -= n;
        chunk->closes_file = size == 0;
        submit_write_chunk();
        first = false;
    } while (size > 0);
}

void extract_entries(bool is_child)
{
    LauncherState *s = &launcher_state;
    WriteChunk opening;
    for (;;) {
        read_entry_name(&opening);
        if (s->entry_name[0] == 0) {
            // The end record: every file is in place when the extraction returns.
            wait_for_pending_writes();
            return;
        }
        build_file_path();

        if (s->main_module_path[0] == 0) {
            copy_text(s->main_module_path, s->file_path, PATH_CAPACITY);
            // The child only needs to know where the parent put the main module.
            if (is_child)
                return;
        }

        uint64_t size = read_entry_size();
        if (s->reuse_mode)
            record_tree_entry(s->entry_name, size);
        hand_over_entry(&opening, size);
    }
}
