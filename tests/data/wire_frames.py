"""Reads wire_frames.txt beside this file: the expected bytes of the example
frames, one `NAME: HEX BYTES` line each, '#' lines are comments. Only the
bytes are shared; every reader checks them with an encoder of its own."""

import os

PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wire_frames.txt")


def read(path=PATH):
    """The frames of the file by name."""
    frames = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                name, _, hex_text = line.partition(":")
                frames[name.strip()] = bytes.fromhex(hex_text)
    return frames
