#!/usr/bin/env python3
"""onefile-pack.exe, the packer built for Windows, run under Wine as a Windows user runs it:
the same bytes as the Linux packer for the same inputs, --list and --verify, the refusals
that depend on the host's file system, and the result run under Wine.

Environment: ONEFILE_STAGE (the build's staging directory), ONEFILE_SOURCE (the source tree).
"""
import os
import random
import shutil
import tempfile
import unittest

import pack_test
from pack_test import HELLO_APP, HELLO_DLL, SPLASH, STAGE, WINE_RUN, run_pack

PACK_EXE = os.path.join(STAGE, "bin", "onefile-pack.exe")


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def windows_attributes(path, cwd):
    """The attribute letters that Windows' attrib shows for the file."""
    shown = pack_test.run_in_scratch(["bash", WINE_RUN, "attrib", windows_path(path)], cwd, timeout=120).stdout
    return shown.split("Z:")[0].split()


def run_pack_exe(*args, cwd):
    """Under Wine, from a scratch directory; every path argument given as a Windows path."""
    return pack_test.run_in_scratch(["bash", WINE_RUN, PACK_EXE, *args], cwd, errors="surrogateescape", timeout=300)


class WindowsPackerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(PACK_EXE) or not os.path.exists(HELLO_DLL):
            raise unittest.SkipTest("the Windows build is missing")

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="windows-packer-test.")
        self.addCleanup(shutil.rmtree, self.dir)
        self.scratch = os.path.join(self.dir, "scratch")

    def pack_exe(self, *args):
        return run_pack_exe(*args, cwd=self.scratch)

    def test_same_bytes_as_the_linux_packer(self):
        icon = os.path.join(self.dir, "icon.png")
        with open(icon, "wb") as f:
            f.write(pack_test.png_bytes(300, 300, depth=16))
        texts = ["--level", "3", "--quiet", "--product", "Grüße ✓", "--company", "Zörvat Ltd",
                 "--version", "3.2.1", "--description", "Ein Beispiel", "--target-dir", "{CACHE_DIR}\\{PRODUCT}"]
        linux_out, windows_out = (os.path.join(self.dir, n) for n in ("linux.exe", "windows.exe"))
        result = run_pack(HELLO_APP, "--main", "hello.dll", "-o", linux_out, "--icon", icon, "--splash", SPLASH, *texts)
        self.assertEqual(result.returncode, 0, result.stderr)
        result = self.pack_exe(windows_path(HELLO_APP), "--main", "hello.dll", "-o", windows_path(windows_out),
                               "--icon", windows_path(icon), "--splash", windows_path(SPLASH), *texts)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(linux_out, "rb") as a, open(windows_out, "rb") as b:
            self.assertTrue(a.read() == b.read(), "the two packers wrote different bytes")
        # The attributes of an ordinary new file: not hidden.
        self.assertEqual(windows_attributes(windows_out, self.scratch), ["A"])

    def test_names_equal_but_for_letter_case_give_the_same_line_on_both_hosts(self):
        """Both packers fold letter case with one table, a superset of what NTFS folds."""
        for names in [("σ.txt", "ς.txt"), ("µ.txt", "Μ.txt"), ("ſ.txt", "s.txt"), ("ǅ.txt", "ǆ.txt"),
                      ("ϐ.txt", "β.txt"), ("ẛ.txt", "ṡ.txt"), ("\u0345.txt", "ι.txt"), ("ά.txt", "Ά.txt")]:
            with self.subTest(names):
                app = pack_test.app_dir_with(self.dir, names)
                out = os.path.join(self.dir, "case.exe")
                linux = run_pack(app, "--main", "main.dll", "-o", out, "--quiet")
                windows = self.pack_exe(windows_path(app), "--main", "main.dll", "-o", windows_path(out), "--quiet")
                self.assertEqual((linux.returncode, windows.returncode), (1, 1), linux.stderr + windows.stderr)
                self.assertIn("differ only in letter case", linux.stderr)
                self.assertEqual(windows.stderr.replace("\r", ""), linux.stderr)
                self.assertFalse(os.path.exists(out))

    def test_packs_from_a_long_windows_path_and_the_result_runs(self):
        # Beyond MAX_PATH: the application directory lies 300 characters deep.
        deep = os.path.join(self.dir, *["p" * 60] * 5)
        app = os.path.join(deep, "app")
        shutil.copytree(HELLO_APP, app)
        self.assertGreater(len(windows_path(app)), 260)
        out = os.path.join(self.dir, "hello.exe")
        result = self.pack_exe(windows_path(app), "--main", "hello.dll", "-o", windows_path(out), "--level", "3",
                               "--quiet")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # The output may lie that deep too: made beside its place and renamed there.
        deep_out = os.path.join(deep, "hello.exe")
        result = self.pack_exe(windows_path(app), "--main", "hello.dll", "-o", windows_path(deep_out), "--level", "3",
                               "--quiet")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(out, "rb") as a, open(deep_out, "rb") as b:
            self.assertTrue(a.read() == b.read())
        self.assertEqual(sorted(os.listdir(deep)), ["app", "hello.exe"])

        listed = self.pack_exe("--list", windows_path(out))
        self.assertEqual(listed.returncode, 0, listed.stderr)
        lines = [tuple(line.split(None, 1)) for line in pack_test.listed_entries(listed.stdout)[:-1]]
        self.assertEqual(pack_test.main_then_by_name(lines, lambda line: line[1]),
                         [(str(len(data)), name) for name, data in pack_test.tree_entries(HELLO_APP, "hello.dll")])
        verified = self.pack_exe("--verify", windows_path(out))
        self.assertEqual(verified.returncode, 0, verified.stderr)
        self.assertIn("OK", verified.stdout)

        run = pack_test.run_in_scratch(["bash", WINE_RUN, out, "--exit", "7"], self.scratch, timeout=120)
        self.assertEqual(run.returncode, 7, run.stdout + run.stderr)
        self.assertIn("Hello from inside a single executable!", run.stdout)

    def test_same_bytes_wherever_the_application_lies(self):
        """The stream's order weighs how compressed each large file looks, which the packer
        samples from the file: it must read it wherever it lies, beyond MAX_PATH or below a
        folder whose name ends in a dot, which only the long form of a path reaches (the
        short form drops the dot). The same tree packs to the same bytes everywhere."""
        archives = ["a/big0.bin", "a/big1.bin"]  # random bytes, compressed already
        large = archives + ["a/big2.bin", "a/big3.bin"]
        small = ["s%d/small%03d.txt" % (i % 4, i) for i in range(200)]
        sixteen_letters = bytes(b"abcdefghijklmnop"[i % 16] for i in range(256))
        content = random.Random(5)
        files = {name: content.randbytes(2 << 20) if name in archives else
                 content.randbytes(8 << 20 if name in large else 100).translate(sixteen_letters)
                 for name in large + small}
        outputs = []
        for parent in ("near", os.path.join(*["q" * 60] * 5), "dot."):
            app = os.path.join(self.dir, parent, "app")
            for name, data in files.items():
                os.makedirs(os.path.dirname(os.path.join(app, name)), exist_ok=True)
                with open(os.path.join(app, name), "wb") as f:
                    f.write(data)
            shutil.copy(HELLO_DLL, os.path.join(app, "main.dll"))
            out = os.path.join(self.dir, "out%d.exe" % len(outputs))
            result = self.pack_exe(windows_path(app), "--main", "main.dll", "-o", windows_path(out), "--level", "1",
                                   "--quiet")
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            with open(out, "rb") as f:
                outputs.append(f.read())
        self.assertGreater(len(windows_path(os.path.join(self.dir, *["q" * 60] * 5, "app", archives[0]))), 260)
        self.assertTrue(outputs[0] == outputs[1], "the deep application packed to other bytes")
        self.assertTrue(outputs[0] == outputs[2], "the application below a folder named with a final dot packed "
                                                  "to other bytes")

    def test_refusals_that_depend_on_the_file_system(self):
        """Names the Windows file system gives the packer but the launcher could not write
        back, and links: one clear line, status 1, no output."""
        def app_with(*names, link=None):
            return pack_test.app_dir_with(self.dir, names, link=link)

        cases = [
            ("device name", app_with("CON"), "reserved device name"),
            ("device name with extension", app_with("lib/nul.txt"), "reserved device name"),
            ("letter case", app_with("Data/File.txt", "data/file.TXT"), "differ only in letter case"),
            ("link outside", app_with("out.txt", link="/etc/hostname"), "outside the application directory"),
            ("directory link outside", app_with("etc", link="/etc"), "outside the application directory"),
        ]
        for label, app, message in cases:
            with self.subTest(label):
                out = os.path.join(self.dir, label.replace(" ", "-") + ".exe")
                result = self.pack_exe(windows_path(app), "--main", "main.dll", "-o", windows_path(out), "--quiet")
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                lines = [line for line in result.stderr.replace("\r", "").splitlines() if line.strip()]
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertIn(message, lines[0])
                # Paths as the user wrote them, not in the system's long form.
                self.assertNotIn("\\\\?\\", lines[0])
                self.assertFalse(os.path.exists(out))
        # A link that stays inside is followed, as on Linux.
        inside = app_with("real/a.txt")
        os.symlink("real", os.path.join(inside, "alias"))
        out = os.path.join(self.dir, "inside.exe")
        result = self.pack_exe(windows_path(inside), "--main", "main.dll", "-o", windows_path(out), "--quiet",
                               "--level", "1")
        self.assertEqual(result.returncode, 0, result.stderr)
        listed = self.pack_exe("--list", windows_path(out)).stdout
        self.assertIn("alias\\a.txt", listed)
        self.assertIn("real\\a.txt", listed)

    def test_both_packers_give_the_same_verdict_and_line_on_the_same_tree(self):
        """Trees that Wine shows the Windows packer as Linux has them: the same status and
        the same line, paths aside."""
        import socket

        def app_with(make):
            app = pack_test.app_dir_with(self.dir, [])
            make(app)
            return app

        def make_socket(app):
            sock = socket.socket(socket.AF_UNIX)
            self.addCleanup(sock.close)
            sock.bind(os.path.join(app, "socket"))

        def write(name):
            return lambda app: open(os.path.join(app.encode(), name), "wb").close()

        cases = [
            ("name with ':'", app_with(write(b"a:b"))),
            ("name with '\\'", app_with(write(b"a\\b"))),
            ("name that is not UTF-8", app_with(write(b"bad\xffname"))),
            ("name with U+FFFD", app_with(write("bad\ufffdname".encode()))),
            ("socket", app_with(make_socket)),
            ("named pipe", app_with(lambda app: os.mkfifo(os.path.join(app, "pipe")))),
        ]
        for label, app in cases:
            with self.subTest(label):
                out = os.path.join(self.dir, label.replace(" ", "-") + ".exe")
                linux = run_pack(app, "--main", "main.dll", "-o", out, "--quiet")
                windows = self.pack_exe(windows_path(app), "--main", "main.dll", "-o", windows_path(out), "--quiet")
                self.assertEqual((linux.returncode, windows.returncode), (1, 1), linux.stderr + windows.stderr)
                shown = windows.stderr.replace("\r", "").replace(windows_path(app) + "\\", app + "/")
                self.assertEqual(shown, linux.stderr.replace("\udcff", "\ufffd"))
                self.assertFalse(os.path.exists(out))

    def test_main_module_named_in_other_letter_case_is_packed_under_its_own_name(self):
        """--main TOOL.EXE or MAIN.DLL names tool.exe or main.dll on both hosts: the same
        bytes as with the name the file system has, which --list shows."""
        app = os.path.join(self.dir, "app")
        os.makedirs(app)
        shutil.copy(pack_test.PROBE_PROGRAM, os.path.join(app, "tool.exe"))
        shutil.copy(HELLO_DLL, os.path.join(app, "main.dll"))
        for given, real in [("TOOL.EXE", "tool.exe"), ("Main.Dll", "main.dll")]:
            with self.subTest(given):
                outs = {n: os.path.join(self.dir, n + ".exe") for n in ("exact", "linux", "windows")}
                texts = ["--product", "Tool", "--level", "1", "--quiet"]
                result = run_pack(app, "--main", real, "-o", outs["exact"], *texts)
                self.assertEqual(result.returncode, 0, result.stderr)
                result = run_pack(app, "--main", given, "-o", outs["linux"], *texts)
                self.assertEqual(result.returncode, 0, result.stderr)
                result = self.pack_exe(windows_path(app), "--main", given, "-o", windows_path(outs["windows"]), *texts)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                contents = []
                for out in outs.values():
                    with open(out, "rb") as f:
                        contents.append(f.read())
                self.assertTrue(contents[0] == contents[1] == contents[2], "the name as given reached the output")
                listed = self.pack_exe("--list", windows_path(outs["windows"])).stdout.replace("\r", "")
                self.assertIn(" " + real + "\n", listed)
                self.assertNotIn(given, listed)

    def test_output_that_is_no_regular_file_is_refused_as_on_linux(self):
        """A device name or a named pipe at the output is refused before any work, with
        the Linux packer's line for the same situation."""
        fifo = os.path.join(self.dir, "fifo.exe")
        os.mkfifo(fifo)
        missing_app = os.path.join(self.dir, "missing")
        for output in ["NUL", "CON", "nul.exe", windows_path(fifo)]:
            with self.subTest(output):
                result = self.pack_exe(windows_path(missing_app), "--main", "main.dll", "-o", output, "--quiet")
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                lines = result.stderr.replace("\r", "").splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith(
                    "onefile-pack: the output is neither a regular file nor a link to one: "), lines[0])
        self.assertEqual(os.listdir(self.scratch), ["canary.txt"])
        linux = run_pack(missing_app, "--main", "main.dll", "-o", fifo)
        windows = self.pack_exe(windows_path(missing_app), "--main", "main.dll", "-o", windows_path(fifo))
        self.assertEqual(windows.stderr.replace("\r", "").replace(windows_path(fifo), fifo), linux.stderr)
        # A link to a regular file is written through, as on Linux.
        target = os.path.join(self.dir, "target.exe")
        with open(target, "wb") as f:
            f.write(b"an older build")
        link = os.path.join(self.dir, "link.exe")
        os.symlink(target, link)
        result = self.pack_exe(windows_path(HELLO_APP), "--main", "hello.dll", "-o", windows_path(link), "--quiet",
                               "--level", "1")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.islink(link))
        self.assertEqual(pack_test.Pe(target).machine, 0x8664)

    def test_stamp_changes_with_an_edit_that_keeps_size_and_time(self):
        """The change time, as Windows gives it, catches what the Linux packer's catches."""
        pack_test.check_stamp_sees_same_size_edits(
            self, lambda stamp, data: self.pack_exe("--stamp", windows_path(stamp), windows_path(data)))

    def test_output_that_is_an_input_in_other_letter_case_is_refused(self):
        icon = os.path.join(self.dir, "icon.ico")
        with open(icon, "wb") as f:
            f.write(pack_test.ico_bytes(pack_test.ICON_SIZES))
        spelt_otherwise = windows_path(self.dir) + "\\ICON.ICO"
        result = self.pack_exe(windows_path(HELLO_APP), "--main", "hello.dll", "--icon", windows_path(icon), "-o",
                               spelt_otherwise, "--quiet")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("would overwrite the icon", result.stderr)
        with open(icon, "rb") as f:
            self.assertEqual(f.read(), pack_test.ico_bytes(pack_test.ICON_SIZES))

    def test_signing_without_osslsigncode_is_refused_before_compressing(self):
        out = os.path.join(self.dir, "s.exe")
        cert = os.path.join(self.dir, "c.p12")
        with open(cert, "wb") as f:
            f.write(b"not read this far")
        result = pack_test.run_in_scratch(
            ["bash", WINE_RUN, PACK_EXE, windows_path(HELLO_APP), "--main", "hello.dll", "-o", windows_path(out),
             "--sign-pkcs12", windows_path(cert), "--sign-password-env", "SIGN_SECRET", "--quiet"],
            self.scratch, env=dict(os.environ, SIGN_SECRET="x"), timeout=120)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("osslsigncode not found on PATH", result.stderr)
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main(verbosity=2)
