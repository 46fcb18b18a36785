#include "base/frame_table.h"
#include "base/little_endian.h"

constexpr uint64_t HEADER_SIZE = ONEFILE_ATTACHED_DATA_HEADER_SIZE;
constexpr uint64_t TRAILER_SIZE = ONEFILE_ATTACHED_DATA_TRAILER_SIZE;
constexpr uint64_t TABLE_HEAD = ONEFILE_FRAME_TABLE_HEAD_BYTES;
constexpr uint64_t TABLE_END = ONEFILE_FRAME_TABLE_END_BYTES;
constexpr uint64_t RECORD_FIXED = ONEFILE_FRAME_RECORD_FIXED_BYTES;
// The table's content length, 4 bytes, lies first among its last 8 bytes.
constexpr uint64_t LENGTH_FROM_TABLE_END = 8;

uint64_t frame_table_tail_bytes(const uint8_t *end, uint64_t resource_size)
{
    if (resource_size < HEADER_SIZE + TRAILER_SIZE + TABLE_HEAD + TABLE_END)
        return 0;
    uint64_t length = get_le(end - TRAILER_SIZE - LENGTH_FROM_TABLE_END, 4);
    uint64_t tail = TRAILER_SIZE + TABLE_HEAD + length;
    return tail <= resource_size - HEADER_SIZE ? tail : 0;
}

// Reads one record at `p`, of at most `left` bytes; 0 when it does not fit, else its size.
static uint64_t read_record(const uint8_t *p, uint64_t left, FrameRecord *r)
{
    if (left < RECORD_FIXED)
        return 0;
    r->resource_offset = get_le(p, 8);
    r->stream_offset = get_le(p + 8, 8);
    r->continued_offset = get_le(p + 16, 8);
    r->continued_size = get_le(p + 24, 8);
    r->name_units = (uint32_t)get_le(p + 32, 2);
    r->name = p + RECORD_FIXED;
    uint64_t size = RECORD_FIXED + 2 * (uint64_t)r->name_units;
    return size <= left ? size : 0;
}

static bool record_holds_together(const FrameRecord *r)
{
    if (r->name_units == 0)
        return r->continued_offset == 0 && r->continued_size == 0;
    if (r->name_units > ONEFILE_MAX_NAME_UNITS || r->continued_offset >= r->continued_size)
        return false;
    for (uint32_t i = 0; i < r->name_units; i++)
        if (get_le(r->name + 2 * i, 2) == 0)
            return false;
    return true;
}

FrameTableKind read_frame_table(const uint8_t *tail, uint64_t tail_size, uint64_t resource_size, FrameTable *table)
{
    if (resource_size < HEADER_SIZE + TRAILER_SIZE || tail_size < TRAILER_SIZE || tail_size > resource_size)
        return FRAME_TABLE_DAMAGED;
    const uint8_t *end = tail + tail_size;
    uint64_t count = get_le(end - TRAILER_SIZE, ONEFILE_TRAILER_FRAME_COUNT_BYTES);
    if (count == 0)
        return FRAME_TABLE_NONE;
    uint64_t table_tail = frame_table_tail_bytes(end, resource_size);
    if (count < 2 || count > ONEFILE_MAX_FRAMES || table_tail == 0 || table_tail > tail_size)
        return FRAME_TABLE_DAMAGED;
    const uint8_t *head = end - table_tail;
    uint64_t length = table_tail - TRAILER_SIZE - TABLE_HEAD;
    if (get_le(head, 4) != ONEFILE_FRAME_TABLE_MAGIC || get_le(head + 4, 4) != length || length < TABLE_END)
        return FRAME_TABLE_DAMAGED;

    table->count = (uint32_t)count;
    table->frames_end = resource_size - table_tail;
    const uint8_t *p = head + TABLE_HEAD;
    uint64_t left = length - TABLE_END;
    for (uint32_t i = 0; i < table->count; i++) {
        FrameRecord *r = &table->frames[i];
        uint64_t size = read_record(p, left, r);
        if (size == 0 || !record_holds_together(r))
            return FRAME_TABLE_DAMAGED;
        p += size;
        left -= size;
    }
    if (left != 0)
        return FRAME_TABLE_DAMAGED;
    table->stream_size = get_le(p, 8);

    const FrameRecord *first = &table->frames[0];
    if (first->resource_offset != HEADER_SIZE || first->stream_offset != 0 || first->name_units != 0)
        return FRAME_TABLE_DAMAGED;
    for (uint32_t i = 1; i < table->count; i++) {
        const FrameRecord *before = &table->frames[i - 1], *r = &table->frames[i];
        if (r->resource_offset <= before->resource_offset || r->stream_offset <= before->stream_offset)
            return FRAME_TABLE_DAMAGED;
    }
    const FrameRecord *last = &table->frames[table->count - 1];
    if (last->resource_offset >= table->frames_end || last->stream_offset >= table->stream_size)
        return FRAME_TABLE_DAMAGED;
    return FRAME_TABLE_PRESENT;
}
