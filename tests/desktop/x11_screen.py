#!/usr/bin/env python3
# The screen as a person sees it, as PNG (standard library only): the root window, then every
# mapped top-level window read on its own and laid over it bottom to top (reading the root alone
# leaves some windows black under Xvfb).
import re, struct, sys, zlib, subprocess

def grab(target):
    data = subprocess.run(["xwd", *target, "-silent"], capture_output=True, check=True).stdout
    h = struct.unpack(">25I", data[:100])
    header_size, w, hgt, bpp, bpl, ncolors = h[0], h[4], h[5], h[11], h[12], h[19]
    off = header_size + ncolors * 12
    n = bpp // 8
    px = data[off:off + bpl * hgt]
    rows = []
    for y in range(hgt):
        line = px[y * bpl:(y * bpl) + w * n]
        rgb = bytearray(w * 3)
        rgb[0::3] = line[2::n]; rgb[1::3] = line[1::n]; rgb[2::3] = line[0::n]
        rows.append(rgb)
    return w, hgt, rows

def paste(wid):
    info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
    if "IsViewable" not in info:
        return
    g = {k: int(v) for k, v in re.findall(r"(Absolute upper-left [XY]|Width|Height):\s+(-?\d+)", info)}
    try:
        w, h, rows = grab(["-id", wid])
    except subprocess.CalledProcessError:
        return
    x0, y0 = g["Absolute upper-left X"], g["Absolute upper-left Y"]
    for y in range(h):
        sy = y0 + y
        if 0 <= sy < H:
            a, b = max(0, x0), min(W, x0 + w)
            if a < b:
                screen[sy][a * 3:b * 3] = rows[y][(a - x0) * 3:(b - x0) * 3]

W, H, screen = grab(["-root"])
if len(sys.argv) > 2:
    W, H, screen = grab(["-id", sys.argv[2]])
else:
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    ids = re.findall(r"^\s+(0x[0-9a-f]+)", tree, re.M)
    for wid in reversed(ids):  # xwininfo lists the top of the stack first
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        if "IsViewable" not in info:
            continue
        g = {k: int(v) for k, v in re.findall(r"(Absolute upper-left [XY]|Width|Height):\s+(-?\d+)", info)}
        if g["Width"] < 4 or g["Height"] < 4 or (g["Width"], g["Height"]) == (W, H):
            continue
        # The frame, then the named windows inside it (a window manager's frame reads black
        # where its client is).
        sub = subprocess.run(["xwininfo", "-id", wid, "-tree"], capture_output=True, text=True).stdout
        inner = [m for m in re.findall(r"^\s+(0x[0-9a-f]+) \"", sub, re.M)]
        for one in [wid] + inner:
            paste(one)

raw = b"".join(b"\x00" + bytes(r) for r in screen)
def chunk(t, d): return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0)) + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
