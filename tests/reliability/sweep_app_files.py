#!/usr/bin/env python3
"""Writes the data files of the application that the damage sweep packs: some text that
compresses well, some noise that does not (stored as raw blocks, so damage there passes the
block decoder and only the content checksum can catch it), a nested file and an empty one.
Fixed seed: the same files on every machine.

usage: sweep_app_files.py APP_DIR
"""
import os
import random
import sys

root = sys.argv[1]
rng = random.Random(9)
os.makedirs(os.path.join(root, "data", "nested", "deeper"), exist_ok=True)
words = ["launcher", "target", "frame", "entry", "directory", "status", "child", "parent"]
with open(os.path.join(root, "data", "words.txt"), "w", newline="\n") as f:
    for i in range(12000):
        f.write("%d %s %s\n" % (i, rng.choice(words), rng.choice(words)))
with open(os.path.join(root, "data", "noise.bin"), "wb") as f:
    f.write(bytes(rng.getrandbits(8) for _ in range(200000)))
with open(os.path.join(root, "data", "nested", "deeper", "leaf.txt"), "w", newline="\n") as f:
    f.write("deep file\n")
open(os.path.join(root, "data", "empty.txt"), "w").close()
