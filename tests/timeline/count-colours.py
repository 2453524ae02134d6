#!/usr/bin/env python3
# Counts the pixels of given colours in a PNG, per band of rows, with
# nothing but the standard library: the screenshot of the page is plain
# 8-bit RGB or RGBA, filtered per row as PNG allows.
#   count-colours.py SHOT.png '#rrggbb' ...
#   -> one line per colour: the colour, its pixels, its shapes, the rows it is in
import struct
import sys
import zlib


def read_png(path):
    with open(path, 'rb') as f:
        data = f.read()
    if data[:8] != b'\x89PNG\r\n\x1a\n':
        sys.exit(path + ': no PNG')
    at, idat, width, height, depth, kind = 8, b'', 0, 0, 0, 0
    while at < len(data):
        length, = struct.unpack('>I', data[at:at + 4])
        name = data[at + 4:at + 8]
        body = data[at + 8:at + 8 + length]
        at += 12 + length
        if name == b'IHDR':
            width, height, depth, kind = struct.unpack('>IIBB', body[:10])
        elif name == b'IDAT':
            idat += body
    if depth != 8 or kind not in (2, 6):
        sys.exit(path + ': not 8-bit RGB or RGBA')
    channels = 3 if kind == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind_of_filter = raw[at]
        line = bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind_of_filter == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind_of_filter == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind_of_filter == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind_of_filter == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, channels, rows


def main():
    width, height, channels, rows = read_png(sys.argv[1])
    wanted = {}
    for colour in sys.argv[2:]:
        wanted[bytes.fromhex(colour.lstrip('#'))] = colour
    where = {c: set() for c in wanted}
    for y, line in enumerate(rows):
        for x in range(width):
            pixel = line[x * channels:x * channels + 3]
            if pixel in where:
                where[pixel].add((x, y))
    # The shapes of each colour: pixels that touch one another. The legend's
    # swatch is one of them, each mark or bar another.
    for pixel, colour in wanted.items():
        left = set(where[pixel])
        shapes = 0
        while left:
            todo = [left.pop()]
            size = 0
            while todo:
                x, y = todo.pop()
                size += 1
                for near in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
                    if near in left:
                        left.remove(near)
                        todo.append(near)
            shapes += size >= 12  # a few stray pixels of a blended edge are no shape
        ys = sorted(y for _, y in where[pixel])
        print(colour, len(where[pixel]), shapes, (str(ys[0]) + '-' + str(ys[-1])) if ys else '-')


main()
