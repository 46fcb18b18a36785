// The frame table of attached data in several frames (base/packed_format.h): read and
// checked once, for the launcher and the packer's --list and --verify alike. Shared by the
// images and the packer, so no Windows types.
#pragma once

#include "base/packed_format.h"

#include <stddef.h>
#include <stdint.h>

struct FrameRecord {
    uint64_t resource_offset;   // where the frame begins in the resource
    uint64_t stream_offset;     // the entry stream's offset of its first byte
    uint64_t continued_offset;  // a frame that begins inside a file: the bytes of it before
    uint64_t continued_size;    // that file's size
    const uint8_t *name;        // that file's name: `name_units` UTF-16LE units in the table
    uint32_t name_units;        // 0: the frame begins with an entry
};

struct FrameTable {
    uint32_t count;
    FrameRecord frames[ONEFILE_MAX_FRAMES];
    uint64_t frames_end;   // where the last frame ends: the table's own frame begins there
    uint64_t stream_size;  // the entry stream's size
};

enum FrameTableKind {
    FRAME_TABLE_NONE,     // one frame: the trailer counts none
    FRAME_TABLE_PRESENT,  // several frames, and a table that holds together
    FRAME_TABLE_DAMAGED,  // a table that cannot be read or contradicts itself
};

// Reads the table from `tail`, the last `tail_size` bytes of a resource of `resource_size`
// bytes (all of it, or at least the table and the trailer). A table holds together when
// its frames follow each other from the header to the table, each beginning further on in
// both the resource and the entry stream, the first at the start of both, and every
// record's fields are in range; whether each frame decodes to what the table says is for
// the decoder to find.
FrameTableKind read_frame_table(const uint8_t *tail, uint64_t tail_size, uint64_t resource_size, FrameTable *table);

// The bytes that the table with its frame and the trailer take at the resource's end, as
// the table's length field says (the 18 bytes before `resource_end` hold it and the
// trailer); 0 when that cannot be.
uint64_t frame_table_tail_bytes(const uint8_t *resource_end, uint64_t resource_size);

// Where frame `i` ends in the resource, and how many bytes of the entry stream it holds.
inline uint64_t frame_resource_end(const FrameTable *table, uint32_t i)
{
    return i + 1 < table->count ? table->frames[i + 1].resource_offset : table->frames_end;
}

inline uint64_t frame_stream_bytes(const FrameTable *table, uint32_t i)
{
    uint64_t end = i + 1 < table->count ? table->frames[i + 1].stream_offset : table->stream_size;
    return end - table->frames[i].stream_offset;
}
