#!/usr/bin/env python3
"""Plans damaged variants of a packed executable's attached data (resource RCDATA 27).

Walks the PE file's resource tree to the data entry of resource 27 and writes a plan, one
variant a line, that the Windows runner applies to a copy of the executable: bits flipped
in the resource's bytes (header, frame, trailer), or the data entry's Size field lowered,
which is what SizeofResource reports, so the resource is cut short without relinking.

Plan format (tab-separated):
  # base SIZE_FIELD_OFFSET RESOURCE_OFFSET RESOURCE_SIZE
  ID KIND EXPECT SIZE PATCHES
KIND names the damage; EXPECT is the outcome the damage calls for: header (the header
check fails), decode (the frame fails to decode), intact (only bytes that are never read
were touched: the application runs on undamaged files). The launcher reads the trailer's
first two bytes, the number of frames (0 for data in one frame, which this plans for): a
nonzero count there calls for decode. SIZE is the Size field to write
(the original one for bit flips); PATCHES is a comma-separated list of FILEOFFSET:XORMASK
in decimal, or "-".

usage: damage_variants.py PACKED.exe PLAN.tsv [--seed N]
"""
import random
import struct
import sys

RT_RCDATA = 10
ATTACHED_DATA_ID = 27
HEADER_SIZE = 3
TRAILER_SIZE = 10
FRAME_COUNT_BYTES = 2


class PeError(Exception):
    pass


def u16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def sections(data):
    pe = u32(data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise PeError("no PE signature")
    count = u16(data, pe + 6)
    optional_size = u16(data, pe + 20)
    optional = pe + 24
    if u16(data, optional) != 0x20B:
        raise PeError("not a PE32+ image")
    resource_rva = u32(data, optional + 112 + 2 * 8)
    table = optional + optional_size
    found = []
    for i in range(count):
        s = table + 40 * i
        virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from("<IIII", data, s + 8)
        found.append((virtual_address, max(virtual_size, raw_size), raw_pointer))
    return resource_rva, found


def rva_to_offset(rva, section_list):
    for virtual_address, size, raw_pointer in section_list:
        if virtual_address <= rva < virtual_address + size:
            return raw_pointer + rva - virtual_address
    raise PeError("RVA 0x%x lies in no section" % rva)


def directory_entries(data, directory):
    named, numbered = u16(data, directory + 12), u16(data, directory + 14)
    for i in range(named + numbered):
        entry = directory + 16 + 8 * i
        yield u32(data, entry), u32(data, entry + 4)


def find_attached_data(data):
    """(offset of the data entry's Size field, file offset of the bytes, their size)."""
    resource_rva, section_list = sections(data)
    if resource_rva == 0:
        raise PeError("no resource directory")
    root = rva_to_offset(resource_rva, section_list)

    def child(directory, wanted):
        for name, target in directory_entries(data, directory):
            if wanted is None or name == wanted:
                return target
        raise PeError("resource %s not found" % wanted)

    level = root
    for wanted in (RT_RCDATA, ATTACHED_DATA_ID, None):  # type, name, first language
        target = child(level, wanted)
        level = root + (target & 0x7FFFFFFF)
        if wanted is not None and not target & 0x80000000:
            raise PeError("resource tree too shallow")
    data_entry = level
    offset = rva_to_offset(u32(data, data_entry), section_list)
    return data_entry + 4, offset, u32(data, data_entry + 4)


def plan(resource, rng):
    """The variants: (kind, expect, size, [(resource offset, mask)])."""
    size = len(resource)
    frame_start, frame_end = HEADER_SIZE, size - TRAILER_SIZE
    variants = []

    def expect_for(positions):
        if any(p < frame_start for p in positions):
            return "header"
        if any(p < frame_end + FRAME_COUNT_BYTES for p in positions):
            return "decode"
        return "intact"

    def flip(kind, positions_and_bits):
        patches = [(p, 1 << b) for p, b in positions_and_bits]
        variants.append((kind, expect_for([p for p, _ in positions_and_bits]), size, patches))

    # Every bit of the header, and of the frame's first 24 bytes (frame header, first block
    # header): the fields that decide how everything after them is read.
    for p in range(HEADER_SIZE):
        for b in range(8):
            flip("header-bit", [(p, b)])
    for p in range(frame_start, min(frame_start + 24, frame_end)):
        for b in range(8):
            flip("frame-head-bit", [(p, b)])
    # Every bit of the trailer: its frame count read, its size never.
    for p in range(frame_end, size):
        for b in range(8):
            flip("trailer-bit", [(p, b)])
    # The frame's last 8 bytes (the end of the last block and the content checksum).
    for p in range(max(frame_start, frame_end - 8), frame_end):
        for b in (0, 3, 7):
            flip("frame-tail-bit", [(p, b)])
    # Single flips spread evenly over the whole frame.
    spread = 200
    for i in range(spread):
        p = frame_start + (frame_end - frame_start) * i // spread
        flip("frame-bit", [(p, rng.randrange(8))])
    # Several flips at once, anywhere in the frame, and some over the whole resource.
    for i in range(50):
        count = rng.randrange(2, 9)
        flip("frame-multi", [(rng.randrange(frame_start, frame_end), rng.randrange(8)) for _ in range(count)])
    for i in range(20):
        count = rng.randrange(2, 5)
        flip("anywhere-multi", [(rng.randrange(0, size), rng.randrange(8)) for _ in range(count)])
    # Resources of 0 to 3 bytes: too short for the header, or a header and nothing else.
    for cut in (0, 1, 2):
        variants.append(("tiny", "header", cut, []))
    variants.append(("tiny", "decode", 3, []))
    # Cuts: every length inside the trailer and around the frame's end, then spread.
    cuts = set(range(frame_end - 16, size))
    cuts.update(range(4, 40))
    cuts.update(frame_start + (frame_end - frame_start) * i // 60 for i in range(60))
    # A resource cut inside the trailer ends in bytes that are read as the frame count.
    def cut_expect(cut):
        if cut < frame_end:
            return "decode"
        count = resource[cut - TRAILER_SIZE:cut - TRAILER_SIZE + FRAME_COUNT_BYTES]
        return "intact" if count == b"\0\0" else "decode"
    for cut in sorted(c for c in cuts if 4 <= c < size):
        variants.append(("cut", cut_expect(cut), cut, []))
    return variants


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 64
    seed = int(argv[argv.index("--seed") + 1]) if "--seed" in argv else 27
    with open(argv[1], "rb") as f:
        data = f.read()
    size_field, offset, size = find_attached_data(data)
    if data[offset:offset + HEADER_SIZE] != b"QJV":
        raise PeError("resource 27 does not start with its header")
    trailer_value = struct.unpack_from("<Q", data, offset + size - 8)[0]
    if trailer_value != size - 8:
        raise PeError("resource 27 has no trailer")
    rng = random.Random(seed)
    with open(argv[2], "w", newline="\n") as out:
        out.write("# base %d %d %d\n" % (size_field, offset, size))
        for i, (kind, expect, cut, patches) in enumerate(plan(data[offset:offset + size], rng)):
            text = ",".join("%d:%d" % (offset + p, m) for p, m in patches) or "-"
            out.write("%d\t%s\t%s\t%d\t%s\n" % (i, kind, expect, cut, text))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except PeError as e:
        sys.stderr.write("damage_variants: %s\n" % e)
        sys.exit(1)
