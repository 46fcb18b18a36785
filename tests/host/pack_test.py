#!/usr/bin/env python3
"""onefile-pack as a user runs it: packs real trees, then reads the executable back with
code of its own (PE headers, resource directory, version block, icons, the attached data
decoded with the zstd command-line tool) and runs the packed example under Wine.

Environment: ONEFILE_STAGE (the build's staging directory), ONEFILE_SOURCE (the source tree).
"""
import os
import pty
import resource
import shutil
import signal
import struct
import subprocess
import tempfile
import unittest
import zlib

STAGE = os.environ["ONEFILE_STAGE"]
SOURCE = os.environ["ONEFILE_SOURCE"]
PACK = os.path.join(STAGE, "bin", "onefile-pack")
HELLO_APP = os.path.join(STAGE, "win", "examples", "hello", "app")
HELLO_DLL = os.path.join(HELLO_APP, "hello.dll")
HELLO_EXE = os.path.join(STAGE, "examples", "hello.exe")
SPLASH = os.path.join(SOURCE, "examples", "hello", "splash.png")
WINE_RUN = os.path.join(SOURCE, "scripts", "wine-run.sh")
# A main module linked against mingw's C++ runtime DLLs, which it does not carry.
# A console program, the probe built as one, for the ready runner.
PROBE_PROGRAM = os.path.join(STAGE, "win", "tests", "fixtures", "probe_program_app", "probe_program.exe")
RUNNER = os.path.join(STAGE, "share", "onefile", "runner.dll")
DYNAMIC_DLL = os.path.join(STAGE, "win", "tests", "windows_packer", "dynamic_runtime", "dynamic_runtime.dll")
MINGW_RUNTIME_DLLS = ["libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll"]
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256]
DIB_SIZES = [1128, 2440, 4264, 9640, 16936, 67624]

RT_ICON, RT_RCDATA, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 10, 14, 16, 24


def listed_entries(listing):
    """The lines of --list after the description: one per packed file, then the totals."""
    return listing.replace("\r", "").split("\n\n", 1)[1].splitlines()


def run_pack(*args, env=None):
    # Names that are not UTF-8 come back in messages as they are.
    return subprocess.run([PACK, *map(str, args)], capture_output=True, text=True, errors="surrogateescape", env=env)


# ---- PE reading, independent of the packer's own reader ----

class Pe:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        assert d[:2] == b"MZ"
        self.pe = struct.unpack_from("<I", d, 0x3C)[0]
        assert d[self.pe:self.pe + 4] == b"PE\0\0"
        (self.machine, nsections, self.timestamp, _, _, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", d, self.pe + 4)
        self.opt = self.pe + 24
        o = self.opt
        self.magic = struct.unpack_from("<H", d, o)[0]
        (self.os_major, self.os_minor) = struct.unpack_from("<HH", d, o + 40)
        (self.subsystem_major, self.subsystem_minor) = struct.unpack_from("<HH", d, o + 48)
        self.checksum_offset = o + 64
        (self.checksum, self.subsystem, self.dll_characteristics) = struct.unpack_from("<IHH", d, o + 64)
        (self.stack_reserve, self.stack_commit, self.heap_reserve,
         self.heap_commit) = struct.unpack_from("<QQQQ", d, o + 72)
        count = struct.unpack_from("<I", d, o + 108)[0]
        self.dirs = [struct.unpack_from("<II", d, o + 112 + 8 * i) for i in range(count)]
        self.sections = []
        for i in range(nsections):
            s = o + optional_size + 40 * i
            vsize, va, rsize, roff = struct.unpack_from("<IIII", d, s + 8)
            self.sections.append((d[s:s + 8].rstrip(b"\0"), va, vsize, roff, rsize))

    def offset(self, rva):
        for _, va, _, roff, rsize in self.sections:
            if va <= rva < va + rsize:
                return roff + rva - va
        raise AssertionError("rva outside sections")

    def resources(self):
        """{(type, id, language): bytes}"""
        rva, _ = self.dirs[2]
        base = self.offset(rva)
        d, found = self.data, {}

        def walk(at, path):
            named, ids = struct.unpack_from("<HH", d, base + at + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", d, base + at + 16 + 8 * i)
                assert not name & 0x80000000, "named resource"
                key = path + (name,)
                if target & 0x80000000:
                    walk(target & 0x7FFFFFFF, key)
                else:
                    data_rva, size = struct.unpack_from("<II", d, base + target)
                    start = self.offset(data_rva)
                    found[key] = d[start:start + size]
        walk(0, ())
        return found

    def computed_checksum(self):
        d = bytearray(self.data)
        d[self.checksum_offset:self.checksum_offset + 4] = b"\0\0\0\0"
        if len(d) % 2:
            d.append(0)
        total = 0
        for (word,) in struct.iter_unpack("<H", d):
            total += word
            total = (total & 0xFFFF) + (total >> 16)
        total = (total & 0xFFFF) + (total >> 16)
        return (total + len(self.data)) & 0xFFFFFFFF


def decode_attached(resource):
    """Independent decode: header, one zstd frame (the zstd tool), entry stream, trailer."""
    assert resource[:3] == b"QJV"
    size = len(resource)
    assert resource[-10:-8] == b"\0\0"
    assert struct.unpack("<Q", resource[-8:])[0] == size - 8
    frame = resource[3:-10]
    assert struct.unpack("<I", frame[:4])[0] == 0xFD2FB528, "zstd magic"
    descriptor = frame[4]
    stream = subprocess.run(["zstd", "-q", "-d", "-c"], input=frame, capture_output=True, check=True).stdout
    entries, at = [], 0
    while True:
        end = at
        while stream[end:end + 2] != b"\0\0":
            end += 2
        name = stream[at:end].decode("utf-16-le")
        at = end + 2
        if not name:
            break
        length = struct.unpack_from("<Q", stream, at)[0]
        at += 8
        entries.append((name, stream[at:at + length]))
        at += length
    assert at == len(stream), "bytes after the end record"
    return descriptor, frame, stream, entries


def mingw_runtime_dll(name):
    return subprocess.run(["x86_64-w64-mingw32-g++-posix", "-print-file-name=" + name], capture_output=True,
                          text=True, check=True).stdout.strip()


def run_in_scratch(command, scratch, **options):
    """Runs `command` (a Windows program under Wine) with `scratch`, a directory of the
    test's own, as its current directory; a file there must survive the run."""
    canary = os.path.join(scratch, "canary.txt")
    os.makedirs(scratch, exist_ok=True)
    if not os.path.exists(canary):
        with open(canary, "w") as f:
            f.write("belongs to the user, must survive")
    result = subprocess.run(command, cwd=scratch, capture_output=True, text=True, **options)
    assert os.path.exists(canary), "the run removed a file of its current directory"
    return result


def app_dir_with(parent, names, data=b"x", main_bytes=None, link=None):
    """A new application directory below `parent`: main.dll (the example's module, or
    `main_bytes`) and a file of `data`, or a link to `link`, under each name."""
    app = tempfile.mkdtemp(dir=parent)
    shutil.copy(HELLO_DLL, os.path.join(app, "main.dll"))
    if main_bytes is not None:
        with open(os.path.join(app, "main.dll"), "wb") as f:
            f.write(main_bytes)
    for name in names:
        path = os.path.join(app, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if link:
            os.symlink(link, path)
        else:
            with open(path, "wb") as f:
                f.write(data)
    return app


def tree_entries(app_dir, main):
    files = {}
    for dirpath, _, names in os.walk(app_dir, followlinks=True):
        for n in names:
            path = os.path.join(dirpath, n)
            rel = os.path.relpath(path, app_dir).replace("/", "\\")
            with open(path, "rb") as f:
                files[rel] = f.read()
    rest = sorted((k for k in files if k != main), key=lambda k: k.encode("utf-16-be"))
    return [(main, files[main])] + [(k, files[k]) for k in rest]


def main_then_by_name(items, name=lambda item: item[0]):
    """Packed entries (or listed lines) with the first one kept and the rest in name order,
    as tree_entries gives them: equal exactly when the main module comes first and every
    other file is there once. The order of the rest is the packer's own and has a test of
    its own."""
    return items[:1] + sorted(items[1:], key=lambda item: name(item).encode("utf-16-be"))


def png_bytes(width, height, pixel=lambda x, y: (x % 256, y % 256, (x + y) % 256, 255), depth=8, frames=1):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            for c in pixel(x, y):
                raw += struct.pack(">H", c * 257) if depth == 16 else bytes([c])
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, 6, 0, 0, 0))
    if frames > 1:
        out += chunk(b"acTL", struct.pack(">II", frames, 0))
    return out + chunk(b"IDAT", zlib.compress(bytes(raw))) + chunk(b"IEND", b"")


def ico_bytes(sizes, alpha=255, masked=lambda x, y: False):
    """An .ico of BGR 10, 20, 30 bitmaps (a PNG at 256 px) with this alpha, and an AND mask
    that marks the pixels for which `masked(x, y)` holds (y from the top)."""
    images = []
    for s in sizes:
        if s == 256:
            images.append(png_bytes(256, 256))
        else:
            header = struct.pack("<IiiHHIIiiII", 40, s, 2 * s, 1, 32, 0, 0, 0, 0, 0, 0)
            pixels = bytes([10, 20, 30, alpha]) * (s * s)
            row_bytes = ((s + 31) // 32) * 4
            mask = bytearray(row_bytes * s)
            for y in range(s):
                for x in range(s):
                    if masked(x, y):
                        mask[(s - 1 - y) * row_bytes + x // 8] |= 0x80 >> (x % 8)
            images.append(header + pixels + bytes(mask))
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, img in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    return out + b"".join(images)


def pe_importing(imports=(), delayed=(), program=False):
    """A minimal x64 image whose import tables name `imports` and `delayed` (no code: it
    is read, never run)."""
    names_at = 20 * (len(imports) + 1) + 32 * (len(delayed) + 1)
    names, name_rvas = b"", []
    for name in [*imports, *delayed]:
        name_rvas.append(0x1000 + names_at + len(names))
        names += name.encode() + b"\0"
    table = b"".join(struct.pack("<12xI4x", rva) for rva in name_rvas[:len(imports)]) + bytes(20)
    table += b"".join(struct.pack("<4xI24x", rva) for rva in name_rvas[len(imports):]) + bytes(32)
    data = table + names
    data += bytes(-len(data) % 0x200)
    directories = [(0, 0)] * 16
    directories[1] = (0x1000, 20 * (len(imports) + 1))
    if delayed:
        directories[13] = (0x1000 + 20 * (len(imports) + 1), 32 * (len(delayed) + 1))
    optional = bytearray(240)
    struct.pack_into("<H", optional, 0, 0x20B)
    struct.pack_into("<III", optional, 32, 0x1000, 0x200, 0)
    struct.pack_into("<II", optional, 56, 0x2000, 0x200)
    struct.pack_into("<H", optional, 68, 3)
    struct.pack_into("<I", optional, 108, 16)
    for i, (rva, size) in enumerate(directories):
        struct.pack_into("<II", optional, 112 + 8 * i, rva, size)
    characteristics = 0x22 if program else 0x2022
    coff = b"PE\0\0" + struct.pack("<HHIIIHH", 0x8664, 1, 0, 0, 0, 240, characteristics)
    section = struct.pack("<8sIIIIIIHHI", b".idata", len(data), 0x1000, len(data), 0x200, 0, 0, 0, 0, 0xC0000040)
    headers = b"MZ" + bytes(58) + struct.pack("<I", 0x40) + coff + bytes(optional) + section
    return headers + bytes(0x200 - len(headers)) + data


def hostile_resource_directory(packed, tables):
    """The packed executable at `packed` with a resource directory whose three levels each have
    `tables` entries that all lead to one table of the next level: a walk of every path
    visits tables^3 leaves. Type 10 -> 27 -> the first language leads to 16 bytes that are
    no attached data."""
    pe = Pe(packed)
    rva, size = pe.dirs[2]
    base = pe.offset(rva)
    table_size = 16 + 8 * tables
    assert 3 * table_size + 32 <= size, "the resource section is too small for the crafted tables"
    data = bytearray(pe.data)
    for level in range(3):
        at = level * table_size
        struct.pack_into("<IIHHHH", data, base + at, 0, 0, 0, 0, 0, tables)
        last = level == 2
        target = 3 * table_size if last else ((level + 1) * table_size) | 0x80000000
        for i in range(tables):
            struct.pack_into("<II", data, base + at + 16 + 8 * i, i, target)
    entry = 3 * table_size
    struct.pack_into("<IIII", data, base + entry, rva + entry + 16, 16, 0, 0)
    data[base + entry + 16:base + entry + 32] = b"no attached data"
    return bytes(data)


def entry_stream(entries):
    """The entry stream of (name, content) pairs; a name is text or UTF-16 code units."""
    stream = b""
    for name, content in entries:
        units = name.encode("utf-16-le") if isinstance(name, str) else struct.pack("<%dH" % len(name), *name)
        stream += units + b"\0\0" + struct.pack("<Q", len(content)) + content
    return stream + b"\0\0"


def with_attached_data(packed, frame, out):
    """The packed executable at `packed`, its attached data replaced by "QJV", `frame` and
    the trailer, written to `out`: the new data lies where the old began (it must not be
    longer), the resource's size and the optional header's checksum follow it."""
    pe = Pe(packed)
    resource = b"QJV" + frame
    resource += b"\0\0" + struct.pack("<Q", len(resource) + 10 - 8)
    rva, _ = pe.dirs[2]
    base = pe.offset(rva)
    d = bytearray(pe.data)

    def data_entry(at, path):
        named, ids = struct.unpack_from("<HH", d, base + at + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", d, base + at + 16 + 8 * i)
            if path[0] not in (name, None):
                continue
            if target & 0x80000000:
                return data_entry(target & 0x7FFFFFFF, path[1:])
            return base + target
    entry = data_entry(0, (RT_RCDATA, 27, None))
    data_rva, size = struct.unpack_from("<II", d, entry)
    assert len(resource) <= size, "the crafted attached data is longer than the packed one"
    start = pe.offset(data_rva)
    d[start:start + len(resource)] = resource
    struct.pack_into("<I", d, entry + 4, len(resource))
    with open(out, "wb") as f:
        f.write(d)
    struct.pack_into("<I", d, pe.checksum_offset, Pe(out).computed_checksum())
    with open(out, "wb") as f:
        f.write(d)
    return out


def zstd_frame(stream, checksum=True):
    return subprocess.run(["zstd", "-q", "-c", "-3", "--check" if checksum else "--no-check"], input=stream,
                          capture_output=True, check=True).stdout


def check_stamp_sees_same_size_edits(test, run_stamp):
    """A same-size edit whose last-write time is put back (touch -r), or that keeps the
    time to the nanosecond, changes the stamp; listing again without a change does not.
    `run_stamp(stamp, data)` runs a packer's --stamp."""
    data = os.path.join(test.dir, "data")
    os.makedirs(data)
    target = os.path.join(data, "a.txt")
    with open(target, "wb") as f:
        f.write(b"version 1")
    stamp = os.path.join(test.dir, "inputs.stamp")

    def listed():
        result = run_stamp(stamp, data)
        test.assertEqual(result.returncode, 0, result.stderr)
        with open(stamp, "rb") as f:
            return f.read()

    first = listed()
    test.assertEqual(listed(), first)
    for label, content in [("touch -r", b"version 2"), ("time kept", b"version 3")]:
        with test.subTest(label):
            before = listed()
            times = os.stat(target)
            with open(target, "r+b") as f:
                f.write(content)
            os.utime(target, ns=(times.st_atime_ns, times.st_mtime_ns))
            test.assertEqual((os.stat(target).st_size, os.stat(target).st_mtime_ns), (times.st_size, times.st_mtime_ns))
            test.assertNotEqual(listed(), before)
            test.assertEqual(listed(), listed())


def parse_version_block(block):
    """(fixed info words, [(key, value)] of the string table, table key, translation)"""
    def node(at):
        length, value_length, kind = struct.unpack_from("<HHH", block, at)
        end = block.index(b"\0\0", at + 6)
        while (end - at - 6) % 2:
            end = block.index(b"\0\0", end + 1)
        key = block[at + 6:end].decode("utf-16-le")
        value_at = (end + 2 + 3) & ~3
        return length, value_length, kind, key, value_at
    length, value_length, _, key, value_at = node(0)
    assert key == "VS_VERSION_INFO" and length == len(block) and value_length == 52
    fixed = struct.unpack_from("<13I", block, value_at)
    at = (value_at + 52 + 3) & ~3
    strings, table_key, translation = [], None, None
    while at < len(block):
        child_length, _, _, child_key, child_value = node(at)
        if child_key == "StringFileInfo":
            t_length, _, _, table_key, s_at = node(child_value)
            t_end = child_value + t_length
            while s_at < t_end:
                s_length, s_value_length, kind, s_key, s_value = node(s_at)
                assert kind == 1
                text = block[s_value:s_value + 2 * s_value_length].decode("utf-16-le")
                assert text.endswith("\0")
                strings.append((s_key, text[:-1]))
                s_at = (s_at + s_length + 3) & ~3
        elif child_key == "VarFileInfo":
            _, v_value_length, _, v_key, v_value = node(child_value)
            assert v_key == "Translation" and v_value_length == 4
            translation = struct.unpack_from("<HH", block, v_value)
        at = (at + child_length + 3) & ~3
    return fixed, strings, table_key, translation


class PackTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(HELLO_DLL):
            raise unittest.SkipTest("the Windows build (example application) is missing")

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pack-test.")
        self.addCleanup(shutil.rmtree, self.dir)

    def sample_app(self):
        """A tree with nested, empty, non-ASCII, linked and long-named files."""
        app = os.path.join(self.dir, "app")
        os.makedirs(os.path.join(app, "lib", "deep", "er"))
        shutil.copy(HELLO_DLL, os.path.join(app, "main.dll"))
        contents = {
            "lib/a.txt": b"alpha\n",
            "lib/deep/er/b.bin": bytes(range(256)) * 4000,
            "lib/empty.dat": b"",
            "Zeta.txt": b"last in ASCII order? no: upper case sorts first",
            "données/été ✓.txt": "naïve".encode(),
            "z/" + "n" * 255 + "/" + "m" * 255 + "/" + "k" * 255 + "/" + "q" * 253: b"1023 units",
        }
        for name, data in contents.items():
            path = os.path.join(app, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        os.symlink("lib/a.txt", os.path.join(app, "link-to-a.txt"))
        os.symlink("lib/deep", os.path.join(app, "deep-link"))
        return app

    def pack_ok(self, app, main, out, *args):
        result = run_pack(app, "--main", main, "-o", out, *args)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def test_attached_data_gives_back_every_file(self):
        app = self.sample_app()
        out = os.path.join(self.dir, "sample.exe")
        self.pack_ok(app, "main.dll", out, "--quiet")
        expected = tree_entries(app, "main.dll")
        longest = max(len(name) for name, _ in expected)
        self.assertEqual(longest, 1023)
        descriptor, frame, stream, entries = decode_attached(Pe(out).resources()[(RT_RCDATA, 27, 0)])
        self.assertEqual(main_then_by_name(entries), expected)
        # One frame: no dictionary, no content size, a checksum; the window is the smallest
        # power of two that covers the entry stream.
        header_flags = frame[4]
        self.assertEqual(header_flags & 0xC0, 0, "content size field")
        self.assertEqual(header_flags & 0x20, 0, "single segment (implies a content size)")
        self.assertEqual(header_flags & 0x03, 0, "dictionary id")
        self.assertEqual(header_flags & 0x04, 0x04, "content checksum")
        window_log = 10 + (frame[5] >> 3)
        self.assertEqual(frame[5] & 7, 0)
        self.assertGreaterEqual(1 << window_log, len(stream))
        self.assertLess(1 << (window_log - 1), len(stream))

    def test_list_and_verify_match_the_tree(self):
        app = self.sample_app()
        out = os.path.join(self.dir, "sample.exe")
        self.pack_ok(app, "main.dll", out, "--quiet")
        listed = run_pack("--list", out)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        lines = listed_entries(listed.stdout)
        expected = tree_entries(app, "main.dll")
        self.assertEqual(main_then_by_name([tuple(line.split(None, 1)) for line in lines[:-1]], lambda line: line[1]),
                         [(str(len(data)), name) for name, data in expected])
        self.assertIn("total in %d files" % len(expected), lines[-1])
        self.assertEqual(int(lines[-1].split()[0]), sum(len(data) for _, data in expected))
        verified = run_pack("--verify", out)
        self.assertEqual(verified.returncode, 0, verified.stderr)
        self.assertIn("OK", verified.stdout)

    def test_names_beyond_the_basic_plane_come_back_exactly(self):
        # Characters outside the Basic Multilingual Plane are two UTF-16 units each: the
        # entry stream, --list and --verify must all keep the pair together.
        app = os.path.join(self.dir, "app")
        os.makedirs(os.path.join(app, "\U0001F600 faces"))
        shutil.copy(HELLO_DLL, os.path.join(app, "main.dll"))
        for name, data in {"\U0001F600 faces/\U0001D49C\U0001D4B7.txt": b"math script",
                           "\U00010400\U00010428 deseret.txt": b"two cases of one letter",
                           "plain \u00e9t\u00e9 \U0001F680.bin": bytes(range(7))}.items():
            with open(os.path.join(app, name), "wb") as f:
                f.write(data)
        out = os.path.join(self.dir, "astral.exe")
        self.pack_ok(app, "main.dll", out, "--quiet")
        expected = tree_entries(app, "main.dll")
        _, _, _, entries = decode_attached(Pe(out).resources()[(RT_RCDATA, 27, 0)])
        self.assertEqual(main_then_by_name(entries), expected)
        listed = run_pack("--list", out)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(sorted(line.split(None, 1)[1] for line in listed_entries(listed.stdout)[:-1]),
                         sorted(name for name, _ in expected))
        verified = run_pack("--verify", out)
        self.assertEqual(verified.returncode, 0, verified.stderr)
        self.assertIn(": OK: ", verified.stdout.splitlines()[0])

    def test_list_and_verify_describe_the_executable_first(self):
        app = os.path.join(self.dir, "tool")
        os.makedirs(app)
        shutil.copy(PROBE_PROGRAM, app)
        cases = [
            ([HELLO_APP, "hello.dll", "--splash", SPLASH, "--product", "Grüße", "--company", "Zörvat Ltd",
              "--version", "007.1.2", "--target-dir", "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}"],
             ["product:          Grüße", "company:          Zörvat Ltd", "version:          7.1.2",
              "kind:             GUI program", "target directory: {CACHE_DIR}\\{COMPANY}\\{PRODUCT}",
              "splash screen:    yes", "main module:      hello.dll", "signature:        none"]),
            ([app, "probe_program.exe", "--console"],
             ["product:          probe_program", "company:          probe_program", "version:          1.0.0",
              "kind:             console program", "target directory: {TEMP}\\onefile_{PID}_{TIME}",
              "splash screen:    no", "main module:      probe_program.exe (a program, started by onefile-runner.dll)",
              "signature:        none"]),
        ]
        for (app_dir, main, *options), description in cases:
            with self.subTest(main):
                out = os.path.join(self.dir, "described.exe")
                self.pack_ok(app_dir, main, out, "--quiet", "--level", "1", *options)
                listed = run_pack("--list", out).stdout.splitlines()
                self.assertEqual(listed[:9], description + [""])
                verified = run_pack("--verify", out).stdout.splitlines()
                self.assertIn(": OK: ", verified[0])
                self.assertEqual(verified[1:], description)

    def test_text_slots_are_found_by_their_table_alone(self):
        """RCDATA 29 gives each slot's file offset and capacity, as docs/format.md says: the
        texts read there without a search, for a DLL's and a program's executable, signed
        or not."""
        app = os.path.join(self.dir, "tool")
        os.makedirs(app)
        shutil.copy(PROBE_PROGRAM, app)
        fixed = '-x "{APP_DIR}\\a b"'
        cases = [(HELLO_APP, "hello.dll", ["--target-dir", "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}"], "", ""),
                 (app, "probe_program.exe", ["--main-args", fixed], "probe_program.exe", fixed)]
        for app_dir, main, options, program, program_args in cases:
            with self.subTest(main):
                out = os.path.join(self.dir, "slots.exe")
                self.pack_ok(app_dir, main, out, "--quiet", "--level", "1", "--product", "Grüße ✓", "--company",
                             "Zörvat", "--version", "3.2.1", *options)
                pe = Pe(out)
                table = pe.resources()[(RT_RCDATA, 29, 0)]
                slots = [struct.unpack_from("<II", table, 8 * i) for i in range(len(table) // 8)]
                self.assertEqual([units for _, units in slots], [256, 256, 32, 512, 48, 1024, 4096])
                texts = []
                for offset, units in slots:
                    raw = pe.data[offset:offset + 2 * units].decode("utf-16-le")
                    self.assertEqual(raw.rstrip("\0"), raw.split("\0")[0], "the rest of a slot is zeros")
                    texts.append(raw.split("\0")[0])
                attached = pe.resources()[(RT_RCDATA, 27, 0)]
                data_id = "%x-%08x" % (len(attached), struct.unpack("<I", attached[-14:-10])[0])
                spec = options[1] if options[0] == "--target-dir" else "{TEMP}\\onefile_{PID}_{TIME}"
                self.assertEqual(texts, ["Zörvat", "Grüße ✓", "3.2.1", spec, data_id, program, program_args])

    def test_a_program_gets_the_ready_runner_first_naming_it(self):
        app = os.path.join(self.dir, "tool")
        os.makedirs(os.path.join(app, "data"))
        shutil.copy(PROBE_PROGRAM, app)
        with open(os.path.join(app, "data", "info.txt"), "wb") as f:
            f.write(b"beside the program")
        out = os.path.join(self.dir, "tool.exe")
        self.pack_ok(app, "probe_program.exe", out, "--quiet", "--level", "3", "--console")
        entries = decode_attached(Pe(out).resources()[(RT_RCDATA, 27, 0)])[3]
        self.assertEqual(main_then_by_name(entries[1:]), tree_entries(app, "probe_program.exe"))
        name, runner = entries[0]
        self.assertEqual(name, "onefile-runner.dll")
        with open(RUNNER, "rb") as f:
            linked = f.read()
        slot = linked.index("\x01onefile slot:program".encode("utf-16-le"))
        args_slot = linked.index("\x01onefile slot:fixed arguments".encode("utf-16-le"))
        self.assertEqual(len(runner), len(linked))

        def masked(image):
            image = bytearray(image)
            image[slot:slot + 2048] = bytes(2048)
            image[args_slot:args_slot + 8192] = bytes(8192)
            return bytes(image)
        self.assertEqual(masked(runner), masked(linked))
        self.assertEqual(runner[slot:slot + 2048], "probe_program.exe".encode("utf-16-le").ljust(2048, b"\0"))
        self.assertEqual(runner[args_slot:args_slot + 8192], bytes(8192), "no fixed arguments")
        self.assertEqual(listed_entries(run_pack("--list", out).stdout)[0].split()[1], "onefile-runner.dll")

    def test_a_program_in_a_folder_comes_second_and_its_slots_name_it(self):
        """--main names a program below APP_DIR with either separator and any letter case;
        the stream keeps it right after the ready runner, whose slots, like the launcher's,
        name it as the directory has it and carry the fixed arguments as given."""
        app = os.path.join(self.dir, "tool")
        os.makedirs(os.path.join(app, "Bin"))
        shutil.copy(PROBE_PROGRAM, os.path.join(app, "Bin", "Probe_Program.exe"))
        with open(os.path.join(app, "a.txt"), "wb") as f:
            f.write(b"first by name")
        fixed = '-jar "{APP_DIR}\\app.jar" {"json": 1}'
        with open(RUNNER, "rb") as f:
            linked = f.read()
        for given in ("Bin/Probe_Program.exe", "bin\\probe_program.EXE"):
            with self.subTest(given):
                out = os.path.join(self.dir, "tool.exe")
                self.pack_ok(app, given, out, "--quiet", "--level", "1", "--main-args", fixed)
                entries = decode_attached(Pe(out).resources()[(RT_RCDATA, 27, 0)])[3]
                self.assertEqual([name for name, _ in entries],
                                 ["onefile-runner.dll", "Bin\\Probe_Program.exe", "a.txt"])
                runner = entries[0][1]
                for marker, units, text in (("program", 1024, "Bin\\Probe_Program.exe"),
                                            ("fixed arguments", 4096, fixed)):
                    slot = linked.index(("\x01onefile slot:" + marker).encode("utf-16-le"))
                    self.assertEqual(runner[slot:slot + 2 * units], text.encode("utf-16-le").ljust(2 * units, b"\0"))
                listed = run_pack("--list", out).stdout.splitlines()
                self.assertIn("main module:      Bin\\Probe_Program.exe (a program, started by onefile-runner.dll)",
                              listed)
                self.assertIn("main arguments:   " + fixed, listed)
                # The product is named after the file as given.
                self.assertIn("product:          " + given.replace("\\", "/").split("/")[-1][:-4], listed)
                verified = run_pack("--verify", out)
                self.assertEqual(verified.returncode, 0, verified.stderr)

    def test_console_differs_from_the_gui_build_in_the_subsystem_field_alone(self):
        outs = {}
        for kind, args in (("GUI", ()), ("console", ("--console",))):
            outs[kind] = os.path.join(self.dir, kind + ".exe")
            self.pack_ok(HELLO_APP, "hello.dll", outs[kind], "--quiet", "--level", "3", *args)
            self.assertEqual(run_pack("--list", outs[kind]).stdout.splitlines()[-1].split("; ")[-1],
                             "a %s program" % kind)
            self.assertIn(": OK: a %s program, " % kind, run_pack("--verify", outs[kind]).stdout)
        gui, console = Pe(outs["GUI"]), Pe(outs["console"])
        self.assertEqual((gui.subsystem, console.subsystem), (2, 3))
        self.assertEqual(console.checksum, console.computed_checksum())
        differing = [i for i in range(len(gui.data)) if gui.data[i] != console.data[i]]
        self.assertEqual(len(gui.data), len(console.data))
        subsystem_at, checksum_at = gui.checksum_offset + 4, gui.checksum_offset
        self.assertTrue(set(differing) <= set(range(checksum_at, checksum_at + 4)) | {subsystem_at}, differing)
        self.assertIn(subsystem_at, differing)

    def test_a_program_keeps_its_own_kind_unless_told_otherwise(self):
        app = os.path.join(self.dir, "tool")
        os.makedirs(app)
        shutil.copy(PROBE_PROGRAM, app)
        for args, kind in (((), "console"), (("--windowed",), "GUI"), (("--console",), "console")):
            out = os.path.join(self.dir, "tool-%s-%d.exe" % (kind, len(args)))
            self.pack_ok(app, "probe_program.exe", out, "--quiet", "--level", "3", *args)
            self.assertEqual(run_pack("--list", out).stdout.splitlines()[-1].split("; ")[-1], "a %s program" % kind)
            self.assertIn(": OK: a %s program, " % kind, run_pack("--verify", out).stdout)
            # The launcher image names the program it starts.
            marker_free = Pe(out).data
            self.assertIn("\0\0probe_program.exe".encode("utf-16-le"), marker_free)
        both = run_pack(app, "--main", "probe_program.exe", "-o", os.path.join(self.dir, "both.exe"),
                        "--console", "--windowed")
        self.assertEqual(both.returncode, 2, both.stderr)
        self.assertIn("--console and --windowed exclude each other", both.stderr)

    def test_example_lists_its_tree_and_runs_under_wine(self):
        listed = run_pack("--list", HELLO_EXE)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(main_then_by_name([tuple(line.split(None, 1)) for line in listed_entries(listed.stdout)[:-1]],
                                           lambda line: line[1]),
                         [(str(len(data)), name) for name, data in tree_entries(HELLO_APP, "hello.dll")])
        if not os.environ.get("DISPLAY"):
            self.skipTest("no X display for the splash screen (scripts/run-tests.sh provides one)")
        run = run_in_scratch(["bash", WINE_RUN, HELLO_EXE, "first", "--exit", "7"],
                             os.path.join(self.dir, "scratch"), timeout=120)
        self.assertEqual(run.returncode, 7, run.stdout + run.stderr)
        self.assertIn("Hello from inside a single executable!", run.stdout)
        self.assertIn("argv[1] = first", run.stdout)

    def test_resources_and_pe_fields(self):
        out = os.path.join(self.dir, "hello.exe")
        self.pack_ok(HELLO_APP, "hello.dll", out, "--quiet", "--product", "Grüße", "--company", "Zörvat Ltd",
                     "--version", "65535.0.42", "--description", "Ein Beispiel", "--splash", SPLASH)
        pe = Pe(out)
        self.assertEqual(pe.machine, 0x8664)
        self.assertEqual(pe.magic, 0x20B)
        self.assertEqual(pe.characteristics & 0x2022, 0x0022, "executable, large-address-aware, no DLL")
        self.assertEqual(pe.subsystem, 2)
        self.assertEqual((pe.subsystem_major, pe.subsystem_minor, pe.os_major, pe.os_minor), (6, 0, 6, 0))
        self.assertEqual(pe.dll_characteristics, 0x8160)
        self.assertEqual((pe.stack_reserve, pe.stack_commit, pe.heap_reserve, pe.heap_commit),
                         (1 << 20, 4096, 1 << 20, 4096))
        self.assertEqual(pe.dirs[0], (0, 0), "exports")
        self.assertGreater(pe.dirs[5][1], 0, "relocations")
        self.assertEqual(pe.timestamp, 0)
        self.assertEqual(pe.checksum, pe.computed_checksum())

        res = pe.resources()
        expected_keys = {(RT_ICON, i, 0) for i in range(1, 8)} | {
            (RT_GROUP_ICON, 1, 0), (RT_VERSION, 1, 0), (RT_MANIFEST, 1, 0), (RT_RCDATA, 27, 0), (RT_RCDATA, 28, 0),
            (RT_RCDATA, 29, 0)}
        self.assertEqual(set(res), expected_keys)
        with open(SPLASH, "rb") as f:
            self.assertEqual(res[(RT_RCDATA, 28, 0)], f.read())
        manifest = res[(RT_MANIFEST, 1, 0)]
        with open(os.path.join(SOURCE, "resources", "manifest.xml"), "rb") as f:
            self.assertEqual(manifest, f.read())
        manifest.decode("ascii")
        self.assertNotIn(b"<?xml", manifest)
        for text in [b'manifestVersion="1.0"', b'name="Mini"', b'version="1.0.0.0"', b"longPathAware",
                     b'level="asInvoker"', b'uiAccess="false"', b"Microsoft.Windows.Common-Controls",
                     b"6595b64144ccf1df", b"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"]:
            self.assertIn(text, manifest)

        self.check_icons(res)
        fixed, strings, table_key, translation = parse_version_block(res[(RT_VERSION, 1, 0)])
        self.assertEqual(fixed[0], 0xFEEF04BD)
        self.assertEqual(fixed[2:6], ((65535 << 16) | 0, 42 << 16, (65535 << 16) | 0, 42 << 16))
        self.assertEqual(fixed[6:13], (0x3F, 0, 4, 1, 0, 0, 0))
        self.assertEqual(table_key, "000004b0")
        self.assertEqual(translation, (0, 1200))
        self.assertEqual(strings, [
            ("CompanyName", "Zörvat Ltd"), ("ProductName", "Grüße"), ("FileDescription", "Ein Beispiel"),
            ("LegalCopyright", "Zörvat Ltd"), ("ProductVersion", "65535.0.42.0"),
            ("FileVersion", "65535.0.42.0"), ("OriginalFilename", "Grüße.exe"), ("InternalName", "Grüße")])
        # The compiled-in texts equal the version block's.
        for text in ["Zörvat Ltd", "Grüße", "65535.0.42"]:
            self.assertIn((text + "\0").encode("utf-16-le"), pe.data)

    def check_icons(self, res):
        group = res[(RT_GROUP_ICON, 1, 0)]
        self.assertEqual(len(group), 104)
        self.assertEqual(struct.unpack_from("<HHH", group, 0), (0, 1, 7))
        for i, size in enumerate(ICON_SIZES):
            w, h, colours, _, planes, bits, length, ident = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            image = res[(RT_ICON, i + 1, 0)]
            self.assertEqual((w or 256, h or 256, colours, planes, bits, length, ident),
                             (size, size, 0, 1, 32, len(image), i + 1))
            if size == 256:
                self.assertEqual(image[:8], b"\x89PNG\r\n\x1a\n")
                self.assertEqual(struct.unpack(">IIBB", image[16:26]), (256, 256, 16, 6))
            else:
                self.assertEqual(len(image), DIB_SIZES[i])
                self.assertEqual(struct.unpack_from("<IiiHHI", image, 0), (40, size, 2 * size, 1, 32, 0))

    def test_icon_from_png_and_from_ico(self):
        png = os.path.join(self.dir, "icon.png")
        with open(png, "wb") as f:
            f.write(png_bytes(300, 300, depth=16))
        ico = os.path.join(self.dir, "icon.ico")
        with open(ico, "wb") as f:
            f.write(ico_bytes(ICON_SIZES))
        for icon in [png, ico]:
            out = os.path.join(self.dir, os.path.basename(icon) + ".exe")
            self.pack_ok(HELLO_APP, "hello.dll", out, "--quiet", "--icon", icon)
            self.check_icons(Pe(out).resources())
        # The .ico's 16 px image (opaque BGR 10, 20, 30) arrives unchanged.
        image = Pe(os.path.join(self.dir, "icon.ico.exe")).resources()[(RT_ICON, 1, 0)]
        self.assertEqual(image[40:44], bytes([10, 20, 30, 255]))

    def test_icon_with_some_sizes_gets_the_others_from_the_nearest_larger(self):
        for sizes in [[16, 32, 48, 256], [16, 24, 32, 64, 128, 256][::-1], [48], [16]]:
            with self.subTest(sizes):
                ico = os.path.join(self.dir, "some.ico")
                with open(ico, "wb") as f:
                    f.write(ico_bytes(sizes))
                out = os.path.join(self.dir, "some.exe")
                self.pack_ok(HELLO_APP, "hello.dll", out, "--quiet", "--level", "1", "--icon", ico)
                res = Pe(out).resources()
                self.check_icons(res)
                # The bitmaps are one opaque colour: scaled, every pixel keeps it.
                for i, size in enumerate(ICON_SIZES[:-1]):
                    image = res[(RT_ICON, i + 1, 0)]
                    made_from_png = not any(s >= size for s in sizes if s != 256) and 256 in sizes
                    if not made_from_png:
                        self.assertEqual(image[40:40 + 4 * size * size], bytes([10, 20, 30, 255]) * (size * size),
                                         size)

    def test_old_style_icon_takes_its_transparency_from_the_mask(self):
        """A 32-bit .ico whose alpha bytes are all zero (written by tools that know only the
        AND mask): the mask's pixels are transparent, the others opaque."""
        ico = os.path.join(self.dir, "old.ico")
        with open(ico, "wb") as f:
            f.write(ico_bytes(ICON_SIZES, alpha=0, masked=lambda x, y: x < 8))
        out = os.path.join(self.dir, "old.exe")
        self.pack_ok(HELLO_APP, "hello.dll", out, "--quiet", "--icon", ico)
        image = Pe(out).resources()[(RT_ICON, 1, 0)]

        def pixel(x, y):  # BGRA of the 16 px image, y from the top
            at = 40 + ((15 - y) * 16 + x) * 4
            return image[at:at + 4]
        self.assertEqual([pixel(x, 5)[3] for x in (0, 7, 8, 15)], [0, 0, 255, 255])
        self.assertEqual(pixel(12, 0), bytes([10, 20, 30, 255]))

    def test_version_numbers_are_written_normalised(self):
        out = os.path.join(self.dir, "v.exe")
        self.pack_ok(HELLO_APP, "hello.dll", out, "--quiet", "--version", "01.002.0003")
        pe = Pe(out)
        fixed, strings, _, _ = parse_version_block(pe.resources()[(RT_VERSION, 1, 0)])
        self.assertEqual(fixed[2:4], ((1 << 16) | 2, 3 << 16))
        self.assertEqual(dict(strings)["FileVersion"], "1.2.3.0")
        self.assertEqual(dict(strings)["ProductVersion"], "1.2.3.0")
        self.assertIn("1.2.3\0".encode("utf-16-le"), pe.data)
        self.assertNotIn("01.002".encode("utf-16-le"), pe.data)

    def test_a_failed_write_names_the_output(self):
        """The disk fills up (here: a file size limit) while the executable is written."""
        def small_file_limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 10, 64 << 10))
        out_dir = os.path.join(self.dir, "out")
        os.mkdir(out_dir)
        out = os.path.join(out_dir, "full.exe")
        result = subprocess.run([PACK, HELLO_APP, "--main", "hello.dll", "-o", out, "--quiet"], capture_output=True,
                                text=True, preexec_fn=small_file_limit)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertIn("cannot write the output %s: " % out, result.stderr)
        self.assertEqual(os.listdir(out_dir), [])

    def test_output_that_is_no_regular_file_is_refused_before_any_work(self):
        """A device, a named pipe, a socket or a link to nothing at the output's path stays
        as it was; a link to a regular file is written through and stays a link."""
        import socket
        out_dir = os.path.join(self.dir, "out")
        os.makedirs(out_dir)
        fifo = os.path.join(out_dir, "fifo.exe")
        os.mkfifo(fifo)
        sock_path = os.path.join(out_dir, "socket.exe")
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(sock_path)
        to_fifo = os.path.join(out_dir, "to-fifo.exe")
        os.symlink("fifo.exe", to_fifo)
        dangling = os.path.join(out_dir, "dangling.exe")
        os.symlink("nothing-here.exe", dangling)
        # A device through a link: refused as the device itself would be (a mend that failed
        # replaces the link, never /dev/null).
        to_device = os.path.join(out_dir, "to-device.exe")
        os.symlink("/dev/null", to_device)
        refused = "the output is neither a regular file nor a link to one"
        for path, message in [(fifo, refused), (sock_path, refused), (to_fifo, refused), (to_device, refused),
                              (dangling, "the output is a symbolic link to nothing")]:
            with self.subTest(os.path.basename(path)):
                before = os.lstat(path)
                # Refused before anything is read: a missing APP_DIR goes unmentioned.
                result = run_pack(os.path.join(self.dir, "missing"), "--main", "main.dll", "-o", path, "--quiet")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr, "onefile-pack: %s: %s\n" % (message, path))
                after = os.lstat(path)
                self.assertEqual((after.st_mode, after.st_ino), (before.st_mode, before.st_ino))
        self.assertEqual(sorted(os.listdir(out_dir)),
                         ["dangling.exe", "fifo.exe", "socket.exe", "to-device.exe", "to-fifo.exe"])
        target = os.path.join(self.dir, "target.exe")
        with open(target, "wb") as f:
            f.write(b"an older build")
        link = os.path.join(out_dir, "link.exe")
        os.symlink(target, link)
        self.pack_ok(HELLO_APP, "hello.dll", link, "--quiet", "--level", "1")
        self.assertTrue(os.path.islink(link))
        self.assertEqual(Pe(target).machine, 0x8664)
        self.assertEqual(sorted(os.listdir(self.dir)), ["out", "target.exe"])

    def test_verify_applies_the_packers_own_name_rules(self):
        """Names the packer refuses to pack, and a frame without its checksum, fail --verify
        with one line naming the entry and the rule; the packer's own names pass."""
        packed = os.path.join(self.dir, "packed.exe")
        self.pack_ok(HELLO_APP, "hello.dll", packed, "--quiet", "--level", "1")
        main = ("main.dll", b"MZ")
        cases = [
            ("device name", [main, ("lib\\CON", b"x")], "entry lib\\CON has a reserved device name"),
            ("superscript device name", [main, ("COM\u00b9.txt", b"x")], "reserved device name"),
            ("trailing dot", [main, ("dir.\\a.txt", b"x")], "entry dir.\\a.txt has a name ending in a dot"),
            ("control character", [main, ("a\x1b[2Jb", b"x")], "entry a<U+001B>[2Jb has a name with a control"),
            ("lone surrogate", [main, ([0x61, 0xD800, 0x62], b"x")], "entry a<U+D800>b holds an unpaired"),
            ("letter case", [main, ("a.txt", b"x"), ("A.TXT", b"y")],
             "names that differ only in letter case: a.txt and A.TXT"),
            ("file beside a folder", [main, ("x", b"x"), ("X\\y", b"y")],
             "file and directory of the same name (letter case aside): x and X\\y"),
            ("the launcher's mark", [main, (".onefile-run", b"run")], "entry .onefile-run is the launcher's own"),
            ("the pending mark", [main, (".onefile-run-new", b"run")], "entry .onefile-run-new is the launcher's own"),
            ("escaping", [main, ("a\\..\\b", b"x")], "is not a plain relative path"),
        ]
        for label, entries, message in cases:
            with self.subTest(label):
                crafted = with_attached_data(packed, zstd_frame(entry_stream(entries)),
                                             os.path.join(self.dir, "crafted.exe"))
                result = run_pack("--verify", crafted)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertTrue(result.stderr.startswith("onefile-pack: " + crafted + ": "), result.stderr)
        good = [main, ("lib\\données ✓.txt", b"x"), ("COM10.txt", b"y"), ("CONSOLE", b"z")]
        crafted = with_attached_data(packed, zstd_frame(entry_stream(good)), os.path.join(self.dir, "good.exe"))
        result = run_pack("--verify", crafted)
        self.assertEqual(result.returncode, 0, result.stderr)
        unchecked = with_attached_data(packed, zstd_frame(entry_stream(good), checksum=False),
                                       os.path.join(self.dir, "unchecked.exe"))
        for action in ["--verify", "--list"]:
            result = run_pack(action, unchecked)
            self.assertEqual(result.returncode, 1, result.stdout)
            self.assertEqual(result.stderr, "onefile-pack: %s: the frame carries no content checksum\n" % unchecked)

    def test_list_and_verify_stop_where_the_entry_stream_can_hold_no_more(self):
        """Past the end record (or a malformed entry) nothing legitimate is left: the readers
        stop within one block, not after the 2 GiB that 64 KiB of RLE blocks decode to."""
        packed = os.path.join(self.dir, "packed.exe")
        self.pack_ok(app_dir_with(self.dir, ["noise.bin"], data=os.urandom(1 << 17)), "main.dll", packed, "--quiet",
                     "--level", "1")

        def block(last, kind, size):
            return struct.pack("<I", last | kind << 1 | size << 3)[:3]
        stream = entry_stream([("main.dll", b"MZ")])
        rle_blocks = 16384
        frame = (struct.pack("<I", 0xFD2FB528) + bytes([0x04, 0x38]) + block(0, 0, len(stream)) + stream +
                 b"".join(block(i == rle_blocks - 1, 1, 1 << 17) + b"A" for i in range(rle_blocks)) + b"\0" * 4)
        crafted = with_attached_data(packed, frame, os.path.join(self.dir, "crafted.exe"))
        for action in ["--list", "--verify"]:
            with self.subTest(action):
                result = run_pack(action, crafted)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertEqual(result.stderr,
                                 "onefile-pack: %s: bytes follow the end record inside the frame\n" % crafted)

    def test_list_shows_control_characters_escaped(self):
        """No byte of a name reaches the terminal as a control character."""
        packed = os.path.join(self.dir, "packed.exe")
        self.pack_ok(HELLO_APP, "hello.dll", packed, "--quiet", "--level", "1")
        names = ["main.dll", "\x1b]0;title\x07x", "a\x1b[31mred", "bell\x07", "csi\u009b1m", "del\x7f",
                 "tab\tand\nline", [0x7A, 0xDC00]]
        crafted = with_attached_data(packed, zstd_frame(entry_stream([(n, b"") for n in names])),
                                     os.path.join(self.dir, "crafted.exe"))
        result = subprocess.run([PACK, "--list", crafted], capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        listing = result.stdout.decode()
        self.assertFalse([c for c in listing if (ord(c) < 0x20 and c != "\n") or 0x7F <= ord(c) <= 0x9F], listing)
        for shown in ["<U+001B>]0;title<U+0007>x", "a<U+001B>[31mred", "bell<U+0007>", "csi<U+009B>1m", "del<U+007F>",
                      "tab<U+0009>and<U+000A>line", "z<U+DC00>"]:
            self.assertIn("  " + shown + "\n", listing)

    def test_a_signal_that_ends_the_packer_leaves_nothing_and_an_ignored_one_stays_ignored(self):
        import time
        app = app_dir_with(self.dir, ["noise.bin"], data=os.urandom(24 << 20))
        work_root = os.path.join(self.dir, "tmp")

        def start(out, ignored=()):
            os.makedirs(work_root, exist_ok=True)
            restore = lambda: [signal.signal(s, signal.SIG_IGN) for s in ignored]  # noqa: E731
            packer = subprocess.Popen([PACK, app, "--main", "main.dll", "-o", out, "--quiet", "--jobs", "1"],
                                      env=dict(os.environ, TMPDIR=work_root), stderr=subprocess.PIPE,
                                      preexec_fn=restore)
            deadline = time.monotonic() + 60
            while not [n for n in os.listdir(os.path.dirname(out)) if n.startswith(".")]:
                self.assertLess(time.monotonic(), deadline, "no partial output appeared")
                if packer.poll() is not None:
                    self.fail("ended before its partial output appeared: %r" % packer.stderr.read())
                time.sleep(0.01)
            return packer

        for sig in [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
                    signal.SIGPIPE, signal.SIGALRM]:
            with self.subTest(sig.name):
                out_dir = tempfile.mkdtemp(dir=self.dir)
                packer = start(os.path.join(out_dir, "out.exe"))
                packer.send_signal(sig)
                self.assertEqual(packer.wait(timeout=60), 128 + sig, packer.stderr.read())
                packer.stderr.close()
                self.assertEqual(os.listdir(out_dir), [])
                self.assertEqual(os.listdir(work_root), [])
        # Under nohup: a hang-up that was ignored when the packer started does not end it.
        out_dir = tempfile.mkdtemp(dir=self.dir)
        packer = start(os.path.join(out_dir, "out.exe"), ignored=[signal.SIGHUP, signal.SIGPIPE])
        packer.send_signal(signal.SIGHUP)
        packer.send_signal(signal.SIGPIPE)
        self.assertEqual(packer.wait(timeout=300), 0, packer.stderr.read())
        packer.stderr.close()
        self.assertEqual(os.listdir(out_dir), ["out.exe"])

    def test_stamp_changes_with_an_edit_that_keeps_size_and_time(self):
        check_stamp_sees_same_size_edits(self, lambda stamp, data: run_pack("--stamp", stamp, data))

    def test_output_never_overwrites_the_installation(self):
        """-o naming a file of the packer's own installation, however it is spelt, is
        refused and leaves that file as it was, and the installation goes on packing."""
        prefix = os.path.join(self.dir, "prefix")
        install = subprocess.run(["cmake", "--install", os.path.join(STAGE, "host"), "--prefix", prefix],
                                 capture_output=True, text=True)
        self.assertEqual(install.returncode, 0, install.stdout + install.stderr)
        packer = os.path.join(prefix, "bin", "onefile-pack")
        os.symlink(os.path.join(prefix, "share", "onefile", "launcher.exe"), os.path.join(self.dir, "alias.exe"))
        targets = [
            "bin/onefile-pack", "share/onefile/launcher.exe", "share/onefile/manifest.xml",
            "share/onefile/default-icon.png", "share/onefile/../onefile/./launcher.exe",
            "lib/cmake/ZorvatOnefile/ZorvatOnefileConfig.cmake",
            *(["bin/onefile-pack.exe"] if os.path.exists(os.path.join(prefix, "bin", "onefile-pack.exe")) else []),
        ]
        for target in [os.path.join(prefix, t) for t in targets] + [os.path.join(self.dir, "alias.exe")]:
            with self.subTest(target):
                with open(target, "rb") as f:
                    before = f.read()
                result = subprocess.run([packer, HELLO_APP, "--main", "hello.dll", "-o", target, "--quiet",
                                         "--level", "1"], capture_output=True, text=True)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn("would overwrite", result.stderr)
                with open(target, "rb") as f:
                    self.assertTrue(f.read() == before, "the file changed")
        out = os.path.join(self.dir, "after.exe")
        result = subprocess.run([packer, HELLO_APP, "--main", "hello.dll", "-o", out, "--quiet", "--level", "1"],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_same_input_gives_identical_executable(self):
        app = self.sample_app()
        outputs = [os.path.join(self.dir, name) for name in ("one.exe", "two.exe")]
        for out in outputs:
            self.pack_ok(app, "main.dll", out, "--quiet", "--splash", SPLASH, "--jobs", "2")
        with open(outputs[0], "rb") as a, open(outputs[1], "rb") as b:
            self.assertTrue(a.read() == b.read(), "the two packs differ")

    def packed_names(self, app, out):
        self.pack_ok(app, "main.dll", out, "--quiet", "--level", "1")
        listed = run_pack("--list", out)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        return [line.split(None, 1)[1] for line in listed_entries(listed.stdout)[:-1]]

    def ordered_tree(self, names, content, tag):
        """Packs main.dll and `names`, each file `content(name)`, and returns the order."""
        app = tempfile.mkdtemp(dir=self.dir)
        shutil.copy(HELLO_DLL, os.path.join(app, "main.dll"))
        for name in names:
            os.makedirs(os.path.join(app, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(app, name), "wb") as f:
                f.write(content(name))
        return self.packed_names(app, os.path.join(self.dir, "order_%s.exe" % tag))

    def test_small_files_are_spread_over_the_large_ones_by_names_sizes_and_kind_of_content(self):
        """Large files decode slowly and write quickly, small ones the reverse: the packer
        spreads the small files between the large ones instead of leaving them all at one
        end, where the launcher's writer would work alone, but never inside a family of
        files (the same first three folders), which compress best within reach of each
        other. Two trees with the same names and sizes, made in opposite orders and with
        other contents, give the same order; large files whose content is compressed already
        decode as fast as a copy and stay in name order."""
        large = ["a/big%d.bin" % i for i in range(4)]
        # Five families: s0 to s3, and s4, whose sub-folders are one family.
        small = ["s%d/small%03d.txt" % (i % 5, i) if i % 5 < 4 else "s4/x/y/d%d/small%03d.txt" % (i % 3, i)
                 for i in range(200)]
        size = lambda name: 2 << 20 if name in large else 100
        sixteen_letters = bytes(b"abcdefghijklmnop"[i % 16] for i in range(256))
        letters = lambda name: os.urandom(size(name)).translate(sixteen_letters)
        constant = lambda name: b"\x01" * size(name)
        orders = [self.ordered_tree(large + small, letters, "letters"),
                  self.ordered_tree(list(reversed(small + large)), constant, "constant")]
        self.assertEqual(orders[0], orders[1])
        order = orders[0]
        expected = ["main.dll"] + sorted(n.replace("/", "\\") for n in large + small)
        self.assertEqual(main_then_by_name(order, lambda name: name), expected)
        # Between two large files, before the first or after the last: the longest run of
        # small files holds well under all of them (exactly all with large files first).
        longest, run = 0, 0
        for name in order[1:]:
            run = run + 1 if name.startswith("s") else 0
            longest = max(longest, run)
        self.assertLessEqual(longest, 0.4 * len(small), order)
        family = lambda name: "\\".join(name.split("\\")[:-1][:3])
        for at, name in enumerate(order):
            if name.startswith("a\\"):
                before = [n for n in order[1:at] if n.startswith("s")][-1:]
                after = [n for n in order[at + 1:] if n.startswith("s")][:1]
                if before and after:
                    self.assertNotEqual(family(before[0]), family(after[0]), order)

        # Beside two larger files that decode slowly, two whose content is compressed already
        # (random bytes) do not count as large: they keep their places in name order.
        archives = large[:2]
        size = lambda name: 2 << 20 if name in archives else 8 << 20 if name in large else 100
        content = lambda name: os.urandom(size(name)) if name in archives else letters(name)
        order = self.ordered_tree(large + small, content, "archives")
        self.assertEqual(order[1:3], ["a\\big0.bin", "a\\big1.bin"])
        self.assertNotEqual(order[3:5], ["a\\big2.bin", "a\\big3.bin"])

    def test_same_bytes_whatever_the_number_of_threads(self):
        app = self.sample_app()
        packs = []
        for jobs in ["1", "2", "3"]:
            out = os.path.join(self.dir, "jobs%s.exe" % jobs)
            self.pack_ok(app, "main.dll", out, "--quiet", "--level", "3", "--jobs", jobs)
            with open(out, "rb") as f:
                packs.append(f.read())
        self.assertTrue(packs[0] == packs[1] == packs[2], "the thread count changes the executable")

    def test_data_in_frames_reads_back_whole_and_packs_the_same_for_every_thread_count(self):
        """Six hundred files come in frames by default (one per 256 files, each of 1 MiB at
        least), and --frames sets their number; --list and --verify read every frame back,
        files cut between frames included, and the bytes stay the same for every thread
        count. A small application keeps one frame."""
        app = tempfile.mkdtemp(dir=self.dir)
        shutil.copy(HELLO_DLL, os.path.join(app, "main.dll"))
        sixteen_letters = bytes(b"abcdefghijklmnop"[i % 16] for i in range(256))
        sizes = {"main.dll": os.path.getsize(os.path.join(app, "main.dll"))}
        names = ["d%d\\f%03d.txt" % (i % 7, i) for i in range(600)] + ["big\\a.bin", "big\\b.bin"]
        for name in names:
            sizes[name] = 3 << 20 if name.startswith("big") else 4096
            os.makedirs(os.path.join(app, os.path.dirname(name.replace("\\", "/"))), exist_ok=True)
            with open(os.path.join(app, name.replace("\\", "/")), "wb") as f:
                f.write(os.urandom(sizes[name]).translate(sixteen_letters))
        cases = [("default", [], "2 frames"), ("five", ["--frames", "5"], "5 frames")]
        for label, options, frames in cases:
            with self.subTest(label):
                packs = []
                for jobs in ["1", "4"]:
                    out = os.path.join(self.dir, "%s_%s.exe" % (label, jobs))
                    self.pack_ok(app, "main.dll", out, "--quiet", "--level", "1", "--jobs", jobs, *options)
                    with open(out, "rb") as f:
                        packs.append(f.read())
                self.assertTrue(packs[0] == packs[1], "the thread count changes the executable")
                verified = run_pack("--verify", out)
                self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
                self.assertIn(frames, verified.stdout.splitlines()[0])
                listed = {line.split(None, 1)[1]: int(line.split(None, 1)[0])
                          for line in listed_entries(run_pack("--list", out).stdout)[:-1]}
                self.assertEqual(listed, sizes)
        small = os.path.join(self.dir, "small.exe")
        self.pack_ok(self.sample_app(), "main.dll", small, "--quiet", "--level", "1")
        self.assertIn("1 frame,", run_pack("--verify", small).stdout.splitlines()[0])

    def test_installed_packer_needs_no_compiler(self):
        """Installed with cmake --install and run with a PATH that holds nothing but the
        packer's own folder (and, for signing, osslsigncode): packs, signs, and the
        result runs under Wine."""
        prefix = os.path.join(self.dir, "prefix")
        install = subprocess.run(["cmake", "--install", os.path.join(STAGE, "host"), "--prefix", prefix],
                                 capture_output=True, text=True)
        self.assertEqual(install.returncode, 0, install.stdout + install.stderr)
        tools = os.path.join(self.dir, "tools")
        os.mkdir(tools)
        os.symlink(shutil.which("osslsigncode"), os.path.join(tools, "osslsigncode"))
        env = dict(os.environ, PATH=os.path.join(prefix, "bin"), SIGN_SECRET="pw")

        def installed_pack(*args, path=None):
            return subprocess.run(["onefile-pack", *args], capture_output=True, text=True,
                                  env=dict(env, PATH=path or env["PATH"]))

        out = os.path.join(self.dir, "hello.exe")
        result = installed_pack(HELLO_APP, "--main", "hello.dll", "-o", out, "--quiet", "--level", "3",
                                "--splash", SPLASH, "--product", "Grüße")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(installed_pack("--verify", out).returncode, 0)

        key, cert, p12 = (os.path.join(self.dir, n) for n in ("key.pem", "cert.pem", "cert.p12"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "30", "-subj", "/CN=Zorvat Test Signing"], check=True, capture_output=True)
        subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", p12,
                        "-passout", "pass:pw"], check=True, capture_output=True)
        signed = os.path.join(self.dir, "signed.exe")
        sign_args = [HELLO_APP, "--main", "hello.dll", "-o", signed, "--quiet", "--level", "3",
                     "--sign-pkcs12", p12, "--sign-password-env", "SIGN_SECRET"]
        refused = installed_pack(*sign_args)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("osslsigncode not found", refused.stderr)
        result = installed_pack(*sign_args, path=os.path.join(prefix, "bin") + os.pathsep + tools)
        self.assertEqual(result.returncode, 0, result.stderr)
        verify = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", signed], capture_output=True,
                                text=True)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        pe = Pe(signed)
        self.assertEqual(pe.checksum, pe.computed_checksum())

        if not os.environ.get("DISPLAY"):
            self.skipTest("no X display for the splash screen (scripts/run-tests.sh provides one)")
        for exe in [out, signed]:
            run = run_in_scratch(["bash", WINE_RUN, exe, "--exit", "7"],
                                 os.path.join(self.dir, "scratch"), timeout=120)
            self.assertEqual(run.returncode, 7, run.stdout + run.stderr)
            self.assertIn("Hello from inside a single executable!", run.stdout)

    def test_progress_line_only_on_a_terminal(self):
        app = self.sample_app()
        quiet = self.pack_ok(app, "main.dll", os.path.join(self.dir, "q.exe"))
        self.assertEqual(quiet.stdout + quiet.stderr, "")
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(PACK, [PACK, app, "--main", "main.dll", "-o", os.path.join(self.dir, "t.exe")])
        seen = b""
        while True:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, seen)
        text = seen.decode()
        count = len(tree_entries(app, "main.dll"))
        for part in ["%d/%d files" % (count, count), "MB ->", "ratio", "MB/s"]:
            self.assertIn(part, text)

    def test_signed_executable_verifies(self):
        key, cert, p12 = (os.path.join(self.dir, n) for n in ("key.pem", "cert.pem", "cert.p12"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "30", "-subj", "/CN=Zorvat Test Signing"], check=True, capture_output=True)
        secret = "s3cret pass"
        env = dict(os.environ, SIGN_SECRET=secret, TMPDIR=os.path.join(self.dir, "tmp"))
        os.mkdir(env["TMPDIR"])
        subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", p12,
                        "-passout", "env:SIGN_SECRET"], check=True, capture_output=True, env=env)
        out = os.path.join(self.dir, "signed.exe")
        result = run_pack(HELLO_APP, "--main", "hello.dll", "-o", out, "--quiet", "--sign-pkcs12", p12,
                          "--sign-password-env", "SIGN_SECRET", env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn(secret, result.stdout + result.stderr)
        self.assertEqual(os.listdir(env["TMPDIR"]), [], "work files (the password file) left behind")
        verify = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", out], capture_output=True, text=True)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        pe = Pe(out)
        self.assertGreater(pe.dirs[4][1], 0, "certificate table")
        self.assertEqual(pe.checksum, pe.computed_checksum())
        self.assertEqual(run_pack("--verify", out).returncode, 0)
        # --list and --verify tell of the signature: osslsigncode checks the file's digest
        # and the certificate chain, which this machine's certificates do not hold.
        changed = bytearray(pe.data)
        changed[pe.offset(pe.sections[0][1]) + 100] ^= 1
        struct.pack_into("<I", changed, pe.checksum_offset, 0)
        with open(out + ".changed", "wb") as f:
            f.write(changed)
        no_tools = dict(os.environ, PATH=os.path.join(self.dir, "tmp"))
        for action in ["--list", "--verify"]:
            with self.subTest(action):
                lines = run_pack(action, out).stdout.splitlines()
                self.assertIn("signature:        Authenticode, does not verify: the file is as signed, but "
                              "osslsigncode does not trust the certificate chain here", lines)
                lines = run_pack(action, out, env=no_tools).stdout.splitlines()
                self.assertIn("signature:        Authenticode (not checked: osslsigncode not on PATH)", lines)
        lines = run_pack("--list", out + ".changed").stdout.splitlines()
        self.assertIn("signature:        Authenticode, does NOT verify: the file changed after it was signed "
                      "(osslsigncode)", lines)
        wrong = run_pack(HELLO_APP, "--main", "hello.dll", "-o", out + "2", "--quiet", "--sign-pkcs12", p12,
                         "--sign-password-env", "SIGN_SECRET", env=dict(env, SIGN_SECRET="Pa55-nonsense-77"))
        self.assertNotEqual(wrong.returncode, 0)
        self.assertEqual(len(wrong.stderr.splitlines()), 1, wrong.stderr)
        self.assertFalse(os.path.exists(out + "2"))
        self.assertNotIn("Pa55-nonsense-77", wrong.stdout + wrong.stderr)

    def test_dlls_that_nothing_provides_are_named_in_warnings(self):
        """A main module, and a plugin below it, linked against mingw's C++ runtime DLLs.
        Packed without them: one warning per missing DLL that names both modules, --quiet
        or not, and the executable cannot start. Packed with them beside the main module:
        no warning, and it runs."""
        app = os.path.join(self.dir, "app")
        os.makedirs(os.path.join(app, "plugins"))
        shutil.copy(DYNAMIC_DLL, os.path.join(app, "main.dll"))
        shutil.copy(DYNAMIC_DLL, os.path.join(app, "plugins", "plugin.dll"))
        without = os.path.join(self.dir, "without.exe")
        warnings = self.pack_ok(app, "main.dll", without, "--quiet", "--level", "1").stderr.splitlines()
        self.assertEqual(warnings, [
            "onefile-pack: warning: %s is missing for main.dll and plugins\\plugin.dll, which import it: it is no "
            "DLL of Windows, and Windows looks for it at the top or in plugins\\, where it is not; the executable "
            "would fail to start without it" % dll for dll in ("libgcc_s_seh-1.dll", "libstdc++-6.dll")])

        for name in MINGW_RUNTIME_DLLS:
            shutil.copy(mingw_runtime_dll(name), app)
        complete = os.path.join(self.dir, "complete.exe")
        self.assertEqual(self.pack_ok(app, "main.dll", complete, "--quiet", "--level", "1").stderr, "")

        scratch = os.path.join(self.dir, "scratch")
        run = run_in_scratch(["bash", WINE_RUN, without], scratch, timeout=120)
        self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
        self.assertIn("Error, load DLL", run.stdout + run.stderr)
        run = run_in_scratch(["bash", WINE_RUN, complete], scratch, timeout=120)
        self.assertEqual(run.returncode, 5, run.stdout + run.stderr)
        self.assertIn("linked against the C++ runtime DLLs", run.stdout)

    def test_dlls_are_judged_by_where_windows_looks_for_them(self):
        """A program finds DLLs in its own folder, not the main module's; what it loads
        finds theirs there too. DLLs of every supported Windows raise nothing; a
        delay-loaded one that is missing gets a note of its own, not a warning. A plug-in
        (what no process loads at its start) is looked for beside itself and beside the
        programs, and is never said to fail a start. A file of the right name that is no
        x64 image is missing. One line per missing DLL, however many modules import it;
        the Visual C++ runtime is named as the redistributable it comes with."""
        program = lambda *imports: pe_importing(list(imports), program=True)  # noqa: E731
        dll = lambda *imports: pe_importing(list(imports))  # noqa: E731
        looked = ": it is no DLL of Windows, and Windows looks for it "
        cases = [
            ("program beside what it needs", {"tools/helper.exe": program("bar.dll"),
                                              "tools/bar.dll": dll("kernel32.dll")}, []),
            ("program with its DLL at the top only", {"tools/helper.exe": program("bar.dll"), "bar.dll": dll()},
             ["warning: bar.dll is missing for tools\\helper.exe, which imports it" + looked + "in tools\\, where it "
              "is not; tools\\helper.exe would fail to start without it"]),
            ("what a program loads looks in the program's folder",
             {"tools/helper.exe": program("bar.dll"), "tools/bar.dll": dll("baz.dll"), "baz.dll": dll()},
             ["warning: baz.dll is missing for tools\\bar.dll, which imports it" + looked + "in tools\\, where it is "
              "not; tools\\helper.exe would fail to start without it"]),
            ("DLLs of Windows 10 and 11", {"media.dll": dll("XAudio2_9.dll", "icu.dll", "dxcore.dll",
                                                            "api-ms-win-core-file-l1-1-0.dll")}, []),
            ("delay-loaded", {"tools/helper.exe": pe_importing(["kernel32.dll"], ["qux.dll"], program=True)},
             ["note: qux.dll is missing for tools\\helper.exe, which imports it" + looked + "in tools\\, where it is "
              "not; it is needed only after the start (delay-loaded): the first call that needs it would fail "
              "without it"]),
            ("delay-loaded DLL's own imports", {"tools/helper.exe": pe_importing([], ["lazy.dll"], program=True),
                                                "tools/lazy.dll": dll("gone.dll")},
             ["note: gone.dll is missing for tools\\lazy.dll, which imports it" + looked + "in tools\\, where it is "
              "not; it is needed only after the start (delay-loaded): the first call that needs it would fail "
              "without it"]),
            ("one line for a DLL that many import",
             {"bin/a.exe": program("libz.dll"), "bin/b.exe": program("libz.dll"), "bin/c.exe": program("LIBZ.DLL")},
             ["warning: libz.dll is missing for 3 modules, such as bin\\a.exe and bin\\b.exe, which import it" +
              looked + "in bin\\, where it is not; 3 programs, such as bin\\a.exe and bin\\b.exe, would fail to start "
              "without it"]),
            ("a file of the right name that is no x64 DLL",
             {"tools/helper.exe": program("bar.dll"), "tools/bar.dll": b"not a DLL\n"},
             ["warning: bar.dll is missing for tools\\helper.exe, which imports it" + looked + "in tools\\, where it "
              "is not (tools\\bar.dll there is no x64 DLL); tools\\helper.exe would fail to start without it"]),
            # As PostgreSQL lays itself out: bin\postgres.exe loads lib\*.dll by their paths,
            # and they import the program and the DLLs beside it.
            ("plug-ins find the program and the DLLs beside it",
             {"bin/postgres.exe": program("libintl-9.dll"), "bin/libintl-9.dll": dll(),
              "lib/plpgsql.dll": dll("postgres.exe", "libintl-9.dll")}, []),
            ("a plug-in never fails a start",
             {"bin/postgres.exe": program(), "lib/plpython3.dll": dll("postgres.exe", "python311.dll")},
             ["warning: python311.dll is missing for lib\\plpython3.dll, which imports it" + looked + "in lib\\, at "
              "the top or in bin\\, where it is not; no program loads that module at its start (a plug-in, looked "
              "for beside itself and beside the programs), and loading it would fail without it"]),
            ("the Visual C++ runtime",
             {"bin/tool.exe": program("VCRUNTIME140.dll", "msvcp140.dll")},
             ["warning: VCRUNTIME140.dll is missing for bin\\tool.exe, which imports it" + looked + "in bin\\, where "
              "it is not; bin\\tool.exe would fail to start without it. It is part of the Microsoft Visual C++ "
              "Redistributable for Visual Studio 2015-2022, which not every Windows has: copy the "
              "redistributable's DLLs into APP_DIR beside the modules that need them",
              "warning: msvcp140.dll is missing for bin\\tool.exe, which imports it" + looked + "in bin\\, where it is "
              "not; bin\\tool.exe would fail to start without it. It is part of the same Visual C++ Redistributable "
              "(2015-2022)"]),
        ]
        for label, files, expected in cases:
            with self.subTest(label):
                app = app_dir_with(self.dir, [])
                for name, data in files.items():
                    os.makedirs(os.path.dirname(os.path.join(app, name)), exist_ok=True)
                    with open(os.path.join(app, name), "wb") as f:
                        f.write(data)
                result = self.pack_ok(app, "main.dll", os.path.join(self.dir, "deps.exe"), "--quiet", "--level", "1")
                self.assertEqual(result.stderr.splitlines(), ["onefile-pack: " + line for line in expected])

    def test_empty_directory_is_a_warning(self):
        app = self.sample_app()
        os.makedirs(os.path.join(app, "nothing", "here"))
        out = os.path.join(self.dir, "w.exe")
        result = self.pack_ok(app, "main.dll", out, "--quiet")
        self.assertIn("warning: empty directory", result.stderr)
        self.assertIn("here", result.stderr)

    def test_bad_inputs(self):
        """Each case: one clear line on stderr, a non-zero status, no output file, no leftovers."""
        app = self.sample_app()
        d = self.dir

        def write(name, data):
            path = os.path.join(d, name)
            with open(path, "wb") as f:
                f.write(data)
            return path

        def app_with(name, data=b"x", main_bytes=None, link=None):
            return app_dir_with(d, [name] if name else [], data, main_bytes, link)

        def program_with(name):
            app = app_with(name)
            shutil.copy(PROBE_PROGRAM, app)
            return app

        with open(HELLO_DLL, "rb") as f:
            dll = f.read()
        pe_at = struct.unpack_from("<I", dll, 0x3C)[0]
        not_dll = bytearray(dll)
        struct.pack_into("<H", not_dll, pe_at + 22, struct.unpack_from("<H", dll, pe_at + 22)[0] & ~0x2000)
        x86 = bytearray(dll)
        struct.pack_into("<H", x86, pe_at + 4, 0x14C)
        no_export = dll.replace(b"run_code\0", b"run_cod_\0")
        unreadable = app_with("secret.txt")
        os.chmod(os.path.join(unreadable, "secret.txt"), 0)
        fifo = app_with(None)
        os.mkfifo(os.path.join(fifo, "pipe"))
        good_png = write("good.png", png_bytes(256, 256))
        small_png = write("small.png", png_bytes(128, 128))
        main_too_long = app_with(None)
        long_main = "m" * 197 + ".dll"  # 201 units
        shutil.copy(HELLO_DLL, os.path.join(main_too_long, long_main))
        os.remove(os.path.join(main_too_long, "main.dll"))
        case_clash = app_with("Data/File.txt")
        os.makedirs(os.path.join(case_clash, "data"))
        write(os.path.relpath(os.path.join(case_clash, "data", "file.TXT"), d), b"y")
        loop = app_with(None)
        os.symlink(".", os.path.join(loop, "again"))
        cycle = app_with("a", link="b")
        os.symlink("a", os.path.join(cycle, "b"))
        inputs = {name: write(name, data) for name, data in
                  [("in.ico", ico_bytes(ICON_SIZES)), ("in.png", png_bytes(8, 8)), ("in.p12", b"certificate")]}
        readonly_dir = os.path.join(d, "readonly")
        os.mkdir(readonly_dir, 0o555)
        if os.geteuid() == 0:  # root writes anywhere: a missing directory instead
            readonly_dir = os.path.join(d, "missing-directory")
        corrupt = os.path.join(d, "corrupt.exe")
        self.pack_ok(app, "main.dll", corrupt, "--quiet")
        with open(corrupt, "rb") as f:
            packed = bytearray(f.read())
        attached = Pe(corrupt).resources()[(RT_RCDATA, 27, 0)]
        at = bytes(packed).index(attached)
        flipped = bytearray(packed)
        flipped[at + len(attached) // 2] ^= 0xFF
        bad_header = bytearray(packed)
        bad_header[at:at + 3] = b"QJW"
        bad_trailer = bytearray(packed)
        bad_trailer[at + len(attached) - 1] ^= 1
        bad_checksum = bytearray(packed)
        bad_checksum[Pe(corrupt).checksum_offset] ^= 1
        truncated = write("c.exe", packed[:len(packed) // 2])
        hostile = write("hostile.exe", hostile_resource_directory(corrupt, 1000))

        pack = lambda app_dir, main="main.dll", *extra: [app_dir, "--main", main, *extra]  # noqa: E731
        cases = [
            ("missing APP_DIR", pack(os.path.join(d, "nope")), "application directory not found"),
            ("APP_DIR is a file", pack(good_png), "not a directory"),
            ("no --main", [app], "--main is required"),
            ("main missing", pack(app, "absent.dll"), "main module not found"),
            ("main DLL not at top", pack(app, "lib/a.txt"), "a main DLL must lie at the top of the application"),
            ("main DLL in a folder", pack(app, "lib\\main.dll"), "a main DLL must lie at the top"),
            ("program outside APP_DIR", pack(app, "../tool.exe"), "--main names a file of the application "
             "directory by its path there, such as tool.exe or bin\\tool.exe"),
            ("program path with an empty folder", pack(app, "bin//tool.exe"), "by its path there"),
            ("program path absolute", pack(app, "C:\\bin\\tool.exe"), "by its path there"),
            ("program in a folder missing", pack(program_with(None), "bin/probe_program.exe"),
             "has no file bin\\probe_program.exe (--main names it by its path there, such as bin\\tool.exe)"),
            ("fixed arguments with another placeholder",
             pack(program_with(None), "probe_program.exe", "--main-args", "-jar {APP_DIR}\\a.jar {TEMP}"),
             "--main-args holds the placeholder {TEMP}; only {APP_DIR}"),
            ("fixed arguments with a misspelt placeholder",
             pack(program_with(None), "probe_program.exe", "--main-args", "{app_dir}\\a.jar"),
             "placeholder {app_dir}"),
            ("fixed arguments too long",
             pack(program_with(None), "probe_program.exe", "--main-args", "\u00e9" * 4096),
             "--main-args holds 4096 UTF-16 units; at most 4095 fit"),
            ("fixed arguments not UTF-8",
             pack(program_with(None), "probe_program.exe", "--main-args", os.fsdecode(b"\xc0\xae")),
             "--main-args is not valid UTF-8"),
            ("fixed arguments for a DLL", pack(app, "main.dll", "--main-args", "-x"),
             "--main-args is for a program (--main NAME.exe), not a main DLL"),
            ("main not PE", pack(app_with(None, main_bytes=b"MZ not really")), "not a PE file"),
            ("main not a DLL", pack(app_with(None, main_bytes=bytes(not_dll))), "not an x64 DLL"),
            ("main not x64", pack(app_with(None, main_bytes=bytes(x86))), "not an x64 DLL"),
            ("main without run_code", pack(app_with(None, main_bytes=no_export)), "does not export run_code"),
            ("program a DLL", pack(app_with("tool.exe", data=dll), "tool.exe"), "main program is not an x64 executable"),
            ("program not x64", pack(app_with("tool.EXE", data=bytes(x86)), "tool.EXE"),
             "main program is not an x64 executable"),
            ("runner's name taken", pack(program_with("ONEFILE-runner.dll"), "probe_program.exe"),
             "onefile-runner.dll at the top of the application directory is the ready runner's"),
            ("main name too long", pack(main_too_long, long_main, "--quiet"), "main module name too long"),
            *([] if os.geteuid() == 0 else [("unreadable file", pack(unreadable), "cannot read")]),
            ("special file", pack(fifo), "neither a file nor a directory"),
            ("name over 1023 units", pack(app_with("/".join(["y" * 255] * 4 + ["y"]))),
             "longer than 1023"),
            *[("forbidden %r" % c, pack(app_with("bad%sname.txt" % c)), "Windows forbids")
              for c in '<>:"|?*\\\x01\x1f'],
            ("trailing dot", pack(app_with("dir./x.txt")), "ending in a dot or space"),
            ("trailing space", pack(app_with("name.txt ")), "ending in a dot or space"),
            *[("reserved %s" % n, pack(app_with(n)), "reserved device name")
              for n in ["CON", "nul.txt", "Com1", "lpt9.log", "aux", "PRN", "COM\u00b9", "com\u00b2.txt",
                        "COM\u00b3", "lpt\u00b9", "LPT\u00b2.log", "LPT\u00b3"]],
            ("letter case", pack(case_clash), "differ only in letter case"),
            *[("letter case %s" % " ".join(names), pack(app_dir_with(d, names)), "differ only in letter case")
              for names in [("σ.txt", "ς.txt"), ("µ.txt", "Μ.txt"), ("ſ.txt", "s.txt"), ("ı.txt", "i.txt"),
                            ("ǅ.txt", "ǆ.txt"), ("ẛ.txt", "ṡ.txt"), ("ά.txt", "Ά.txt")]],
            ("link outside", pack(app_with("out.txt", link="/etc/hostname")), "outside the application directory"),
            ("link loop", pack(loop), "symbolic link loop"),
            ("link cycle", pack(cycle), "symbolic link loop"),
            ("dangling link", pack(app_with("gone.txt", link="nothing-here")), "symbolic link to nothing"),
            ("version two numbers", pack(app, "main.dll", "--version", "1.2"), "three numbers"),
            ("version too large", pack(app, "main.dll", "--version", "1.65536.0"), "three numbers"),
            ("version with sign", pack(app, "main.dll", "--version", "1.-2.3"), "three numbers"),
            ("version with letters", pack(app, "main.dll", "--version", "1.2.3b"), "three numbers"),
            ("splash not PNG", pack(app, "main.dll", "--splash", write("s.png", b"GIF89a")), "not a PNG"),
            ("splash animated", pack(app, "main.dll", "--splash", write("a.png", png_bytes(8, 8, frames=2))),
             "animated"),
            ("splash broken", pack(app, "main.dll", "--splash", write("b.png", png_bytes(8, 8)[:40])),
             "not a valid PNG"),
            ("splash missing", pack(app, "main.dll", "--splash", os.path.join(d, "none.png")), "cannot read"),
            ("icon without images", pack(app, "main.dll", "--icon", write("none.ico", ico_bytes([]))),
             "holds no square image"),
            ("icon PNG too small", pack(app, "main.dll", "--icon", small_png), "at least 256"),
            ("icon neither", pack(app, "main.dll", "--icon", write("i.ico", b"hello")), "neither"),
            ("output not writable", [app, "--main", "main.dll", "-o", os.path.join(readonly_dir, "x.exe")],
             "cannot write the output"),
            ("output is a directory", [app, "--main", "main.dll", "-o", d], "output is a directory"),
            ("output inside APP_DIR", [app, "--main", "main.dll", "-o", os.path.join(app, "x.exe")],
             "inside the application directory"),
            ("output is the icon", pack(app, "main.dll", "--icon", inputs["in.ico"], "-o", inputs["in.ico"]),
             "would overwrite the icon"),
            ("output is the splash", pack(app, "main.dll", "--splash", inputs["in.png"], "-o", inputs["in.png"]),
             "would overwrite the splash image"),
            ("output is the certificate", pack(app, "main.dll", "--sign-pkcs12", inputs["in.p12"],
                                               "--sign-password-env", "PATH", "-o", inputs["in.p12"]),
             "would overwrite the certificate"),
            ("signing without password", pack(app, "main.dll", "--sign-pkcs12", good_png), "--sign-password-env"),
            ("signing password unset", pack(app, "main.dll", "--sign-pkcs12", good_png, "--sign-password-env",
                                            "NO_SUCH_VARIABLE_HERE"), "is not set"),
            ("unknown option", pack(app, "main.dll", "--frobnicate"), "unknown option"),
            ("level out of range", pack(app, "main.dll", "--level", "23"), "--level"),
            ("list not PE", ["--list", good_png], "not a PE file"),
            ("list without resource", ["--list", HELLO_DLL], "no attached data"),
            ("verify corrupt frame", ["--verify", write("f.exe", flipped)], "frame"),
            ("verify header", ["--verify", write("h.exe", bad_header)], "header"),
            ("verify trailer", ["--verify", write("t.exe", bad_trailer)], "trailer"),
            ("verify truncated", ["--verify", truncated], "onefile-pack: %s: truncated" % truncated),
            ("list hostile resource directory", ["--list", hostile], "header is not"),
            ("verify hostile resource directory", ["--verify", hostile], "header is not"),
            ("verify checksum", ["--verify", write("k.exe", bad_checksum)], "checksum"),
            ("verify no main module", ["--verify", os.path.join(STAGE, "fixtures", "no_entries.exe")], "no file"),
            ("verify escaping name", ["--verify", os.path.join(STAGE, "fixtures", "escaping_name.exe")],
             "a\\..\\..\\evil.txt is not a plain relative path"),
            # Overlong forms of '\\' and '.' that a lax decoder turns into "a\\..\\..\\evil.txt".
            ("overlong UTF-8", pack(app_with(os.fsdecode(b"a\xc1\x9c\xc0\xae\xc0\xae\xc1\x9c\xc0\xae\xc0\xae"
                                                         b"\xc1\x9cevil.txt"))), "name is not valid Unicode text"),
            ("UTF-8 above U+10FFFF", pack(app_with(os.fsdecode(b"\xf4\x90\x80\x80.txt"))), "name is not valid Unicode text"),
            ("UTF-8 surrogate", pack(app_with(os.fsdecode(b"\xed\xa0\x80.txt"))), "name is not valid Unicode text"),
            ("U+FFFD", pack(app_with("bad\ufffdname.txt")), "name is not valid Unicode text (or holds U+FFFD"),
            # Texts are checked before APP_DIR is read: the missing APP_DIR goes unmentioned.
            ("company too long", pack(os.path.join(d, "nope"), "main.dll", "--company", "C" * 256), "at most 255"),
            ("product too long", pack(os.path.join(d, "nope"), "main.dll", "--product", "\u00e9" * 256),
             "at most 255"),
            ("product not UTF-8", pack(os.path.join(d, "nope"), "main.dll", "--product", os.fsdecode(b"\xc0\xae")),
             "--product is not valid UTF-8"),
            ("description too long", pack(os.path.join(d, "nope"), "main.dll", "--description", "D" * 40000),
             "too many for the version block"),
            ("splash checked first", pack(os.path.join(d, "nope"), "main.dll", "--splash", write("q.png", b"GIF89a")),
             "not a PNG"),
            *[("target dir %s" % spec, pack(os.path.join(d, "nope"), "main.dll", "--target-dir", spec, *extra), message)
              for spec, extra, message in [
                  ("{TEMP}\\{USER}", [], "{USER} is no variable of a path spec"),
                  ("{TEMP}\\{PRODUCT}-{PID}_{TIME}\\app", [], "{TIME} must be in the last folder"),
                  ("{TEMP}\\{TIME}\\{PRODUCT}", [], "{TIME} must be in the last folder"),
                  ("{TEMP}\\{PRODUCT}-{PID}", [], "{PID} needs {TIME} beside it"),
                  ("{TEMP}\\{PRODUCT", [], "a '{' without its '}'"),
                  ("{TEMP}\\{PR{PRODUCT}", [], "a '{' without its '}'"),
                  ("{TEMP}\\a}", [], "a '}' without its '{'"),
                  ("C:\\apps\\x", [], "must begin with {TEMP}, {HOME} or {CACHE_DIR}"),
                  ("{PROGRAM_DIR}\\cache", [], "{PROGRAM_DIR} depends on the name the program was started by"),
                  ("{TEMP}\\{program_base}_{PID}", [], "{PROGRAM_BASE} depends on the name"),
                  ("{PRODUCT}\\x", [], "must begin with"),
                  ("{TEMP}\\x\\{HOME}", [], "{TEMP}, {HOME} and {CACHE_DIR} may only begin it"),
                  ("{CACHE_DIR}\\{temp}x", [], "may only begin it"),
                  ("{HOME}\\a_{CACHE_DIR}", [], "may only begin it"),
                  ("{CACHE_DIR}", [], "must name a folder below"),
                  ("{HOME}\\", [], "must name a folder below"),
                  ("{HOME}{PRODUCT}", [], "must name a folder below"),
                  ("{TEMP}\\..\\x", [], "component"),
                  ("{TEMP}/x/./y", [], "'/' does not separate folders"),
                  ("{TEMP}\\x/y", [], "'/' does not separate folders"),
                  ("{CACHE_DIR}\\{PRODUCT}\\x", ["--product", ".."], "component"),
                  ("{TEMP}\\a|b", [], "'|', which Windows forbids"),
                  ("{HOME}\\x\\...", [], "component \"...\": name ending in a dot"),
                  ("{TEMP}\\a\\\\b", [], "component \"\": empty name"),
                  # The build-time texts must make folder names that Windows can make too.
                  ("{CACHE_DIR}\\{PRODUCT}", ["--product", "NUL"], "component \"NUL\": reserved device name"),
                  ("{CACHE_DIR}\\{COMPANY}\\x", ["--company", "com1.txt"], "reserved device name"),
                  ("{CACHE_DIR}\\{PRODUCT}", ["--product", "a:b"], "':', which Windows forbids"),
                  ("{CACHE_DIR}\\{PRODUCT}", ["--product", "*"], "'*', which Windows forbids"),
                  ("{CACHE_DIR}\\{PRODUCT}", ["--product", "a\x01b"], "control character"),
                  ("{CACHE_DIR}\\{PRODUCT}\\x", ["--product", ". ."], "ending in a dot or space"),
                  ("{CACHE_DIR}\\{PRODUCT}_{VERSION}.", [], "ending in a dot or space"),
                  ("{TEMP}\\" + "x" * 600, [], "longer than 511"),
                  # A version beside another placeholder, a digit or a dot could not be split back.
                  *[(spec, [], "{VERSION} beside another placeholder, a digit or a dot")
                    for spec in ["{CACHE_DIR}\\{PRODUCT}{VERSION}", "{CACHE_DIR}\\{VERSION}{COMPANY}\\x",
                                 "{CACHE_DIR}\\app1{VERSION}", "{CACHE_DIR}\\{VERSION}2", "{TEMP}\\x.{VERSION}",
                                 "{TEMP}\\{VERSION}.old", "{TEMP}\\{VERSION}{PID}_{TIME}"]],
                  # A company or product with a folder separator would make folders of its own.
                  ("{TEMP}\\{COMPANY}_{PID}_{TIME}", ["--company", "A\\B"],
                   "--company A\\B holds '\\' or '/', which would make folders of its own where the spec places {COMPANY}"),
                  ("{CACHE_DIR}\\{PRODUCT}", ["--product", "a/b"], "--product a/b holds '\\' or '/'"),
                  # Bounded with the texts filled in: a folder name and the whole path.
                  ("{TEMP}\\{PRODUCT}{PRODUCT}_{PID}_{TIME}", ["--product", "p" * 112],
                   "a folder name of up to 256 UTF-16 units with the texts filled in, more than the 255"),
                  ("{CACHE_DIR}\\{PRODUCT}", ["--product", "p" * 212],
                   "a folder name of up to 256 UTF-16 units with the texts filled in and the suffix of a fresh tree"),
                  ("{TEMP}" + "\\{PRODUCT}" * 20 + "\\{PID}_{TIME}", ["--product", "p" * 200],
                   "up to 4312 UTF-16 units with the texts filled in (the folder it begins with counted as 260), "
                   "more than the 4095 the launcher's path holds"),
                  ("{CACHE_DIR}" + "\\{PRODUCT}" * 19 + "\\{VERSION}", ["--product", "p" * 200], "up to 4129 UTF-16 units"),
              ]],
            ("marker name in a reusing application",
             pack(app_with(".onefile-tree"), "main.dll", "--target-dir", "{CACHE_DIR}\\{PRODUCT}"),
             "the launcher's own"),
            ("run marker name in any application", pack(app_with(".Onefile-Run"), "main.dll"), "the launcher's own"),
            ("pending mark's name in any application", pack(app_with(".onefile-RUN-new"), "main.dll"),
             "the launcher's own"),
        ]
        for label, args, message in cases:
            with self.subTest(label):
                has_output = "--list" not in args and "--verify" not in args
                out_dir = tempfile.mkdtemp(dir=d)
                out = os.path.join(out_dir, "out.exe")
                if has_output and "-o" not in args:
                    args = args + ["-o", out, "--quiet"]
                result = run_pack(*args)
                self.assertNotEqual(result.returncode, 0, result.stdout + result.stderr)
                lines = [line for line in result.stderr.splitlines() if not line.startswith("(see ")]
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertIn(message, lines[0])
                self.assertTrue(lines[0].startswith("onefile-pack: "), lines[0])
                self.assertEqual(os.listdir(out_dir), [])
        self.assertEqual(os.listdir(readonly_dir) if os.path.exists(readonly_dir) else [], [])
        self.assertEqual(sorted(n for n in os.listdir(app) if n.endswith(".exe") or n.startswith(".")), [])

    def test_help_states_the_defaults(self):
        result = run_pack("--help")
        self.assertEqual(result.returncode, 0)
        for text in ["--main", "--icon", "--splash", "--sign-pkcs12", "--list", "--verify", "--target-dir",
                     "{TEMP}\\onefile_{PID}_{TIME}", "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}",
                     "main module's base name", "default: the product name", "1.0.0", "default: 19",
                     "every core", "starts the program NAME.exe", "{HOME} (the\n", "profile folder",
                     "local\n", "application data folder", "--copyright", "--stamp", "--stage"]:
            self.assertIn(text, result.stdout)
        self.assertRegex(run_pack("--version").stdout, r"^onefile-pack \d+\.\d+\.\d+")

    def test_defaults_in_the_version_block(self):
        out = os.path.join(self.dir, "d.exe")
        self.pack_ok(HELLO_APP, "hello.dll", out, "--quiet")
        _, strings, _, _ = parse_version_block(Pe(out).resources()[(RT_VERSION, 1, 0)])
        self.assertEqual(dict(strings), {
            "CompanyName": "hello", "ProductName": "hello", "FileDescription": "hello", "LegalCopyright": "hello",
            "ProductVersion": "1.0.0.0", "FileVersion": "1.0.0.0", "OriginalFilename": "hello.exe",
            "InternalName": "hello"})

    def test_copyright_reaches_the_version_block(self):
        out = os.path.join(self.dir, "c.exe")
        self.pack_ok(HELLO_APP, "hello.dll", out, "--quiet", "--company", "Zörvat Ltd", "--copyright",
                     "© 2026 Zörvat Ltd. All rights reserved.")
        _, strings, _, _ = parse_version_block(Pe(out).resources()[(RT_VERSION, 1, 0)])
        self.assertEqual(dict(strings)["LegalCopyright"], "© 2026 Zörvat Ltd. All rights reserved.")
        self.assertEqual(dict(strings)["CompanyName"], "Zörvat Ltd")
        result = run_pack(HELLO_APP, "--main", "hello.dll", "-o", out, "--copyright", "C" * 40000)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("--description and --copyright hold 40005 UTF-16 units, too many", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
