#!/usr/bin/env python3
"""Draws the glyphs of the wizard's speed buttons and writes them as 4-bit BMP files.

Each glyph is 32 x 16 pixels in the 16 standard colours: the normal 16 x 16 picture on the left,
the greyed picture that a disabled button shows on the right. The colour of the bottom-left pixel
(fuchsia here) is the transparent one. The greyed picture is made from the normal one: its dark
parts in grey with a white shadow one pixel down and right, its light parts left out.

    tools/make-glyphs.py            writes src/res/{browse,back,next,finish}.bmp
"""
import os
import struct
import sys

# The 16 standard colours, in the usual order, as (red, green, blue).
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]
TRANSPARENT, GREY, WHITE = 13, 8, 15

# Letters of the pictures below and their palette indexes.
INK = {
    ".": TRANSPARENT, "k": 0, "m": 1, "o": 3, "n": 4, "s": 7, "g": GREY, "r": 9,
    "y": 11, "b": 12, "w": WHITE,
}

# A small folder tree: a folder with two folders beneath it.
BROWSE = """
.ooo............
oyyyoooo........
oywwyyyo........
oyyyyyyo........
oooooooo........
..g.............
..g....ooo......
..g...oyyyoooo..
..ggggoywwyyyo..
..g...oyyyyyyo..
..g...oooooooo..
..g....ooo......
..g...oyyyoooo..
..ggggoywwyyyo..
......oyyyyyyo..
......oooooooo..
"""

# A hand pointing right: cuff on the left, index finger stretched out, the other fingers curled.
NEXT = """
................
................
................
....kkkkk.......
bbbkwwwwwkkkkkk.
bbkwwwwwwwwwwwwk
bbkwwwwwwkkkkkk.
bbkwwwwwwwk.....
bbkwwwwwwk......
bbkwwwwwwwk.....
bbkwwwwwwk......
bbbkwwwwwwk.....
...kwwwwwk......
....kkkkk.......
................
................
"""

# A red tick.
FINISH = """
................
................
..............rm
.............rrm
............rrm.
...........rrm..
..........rrm...
.rm......rrm....
.rrm....rrm.....
..rrm..rrm......
...rrmrrm.......
....rrrm........
.....rm.........
................
................
................
"""


def picture(art):
    rows = [line for line in art.strip("\n").split("\n")]
    assert len(rows) == 16 and all(len(row) == 16 for row in rows), art
    return [[INK[c] for c in row] for row in rows]


def mirrored(pixels):
    return [list(reversed(row)) for row in pixels]


def is_dark(index):
    red, green, blue = PALETTE[index]
    return red * 30 + green * 59 + blue * 11 < 160 * 100


def greyed(pixels):
    out = [[TRANSPARENT] * 16 for _ in range(16)]
    shape = [(x, y) for y in range(16) for x in range(16)
             if pixels[y][x] != TRANSPARENT and is_dark(pixels[y][x])]
    for x, y in shape:
        if x + 1 < 16 and y + 1 < 16:
            out[y + 1][x + 1] = WHITE
    for x, y in shape:
        out[y][x] = GREY
    return out


def bmp(pixels):
    """A bottom-up 4-bit BMP of the pixel rows (top row first)."""
    width, height = len(pixels[0]), len(pixels)
    stride = (width * 4 + 31) // 32 * 4
    data = b""
    for row in reversed(pixels):
        packed = bytes((row[x] << 4) | row[x + 1] for x in range(0, width, 2))
        data += packed + b"\0" * (stride - len(packed))
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    offset = 14 + 40 + len(palette)
    header = struct.pack("<2sIHHI", b"BM", offset + len(data), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 4, 0, len(data), 3780, 3780, 16, 16)
    return header + info + palette + data


def glyph(normal):
    assert normal[15][0] == TRANSPARENT, "the bottom-left pixel names the transparent colour"
    disabled = greyed(normal)
    return bmp([normal[y] + disabled[y] for y in range(16)])


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "res")
    os.makedirs(out, exist_ok=True)
    glyphs = {
        "browse": picture(BROWSE),
        "back": mirrored(picture(NEXT)),
        "next": picture(NEXT),
        "finish": picture(FINISH),
    }
    for name, pixels in glyphs.items():
        with open(os.path.join(out, name + ".bmp"), "wb") as f:
            f.write(glyph(pixels))
    return 0


if __name__ == "__main__":
    sys.exit(main())
