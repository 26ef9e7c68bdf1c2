# The album-art encoder (decode, RGB, Lanczos to 88x88, 4x4 Bayer RGB565 little-endian, base64)
# done with Pillow and numpy, as the reference bench_cover compares with. Debian's python3 with
# python3-pil and python3-numpy.
#   pillow_cover.py make OUT SIZE FORMAT     writes a SIZE x SIZE photo-like source (JPEG, PNG,
#                                            or PNG-ADAM7: the PNG interlaced)
#   pillow_cover.py time SOURCE RUNS [draft] prints median_ms=... peak_kb=... for one encode;
#                                            with draft, JPEG is decoded at reduced scale first
#   pillow_cover.py raw SOURCE OUT           writes Pillow's 15488 raw cover bytes (full decode)
import base64
import io
import struct
import sys
import time
import zlib

import numpy as np
from PIL import Image

COVER = 88
BAYER = [[0, 8, 2, 10], [12, 4, 14, 6], [3, 11, 1, 9], [15, 7, 13, 5]]


def tables():
    t5 = np.zeros((4, 4, 256), np.uint16)
    t6 = np.zeros((4, 4, 256), np.uint16)
    i = np.arange(256)
    for y in range(4):
        for x in range(4):
            b = BAYER[y][x] - 8
            t5[y, x] = np.clip((i + (b // 2)) >> 3, 0, 31)
            t6[y, x] = np.clip((i + (b // 4)) >> 2, 0, 63)
    return t5, t6


T5, T6 = tables()
YY, XX = np.mgrid[0:COVER, 0:COVER]


def raw_cover(data, draft):
    im = Image.open(io.BytesIO(data))
    if draft:
        # Pillow picks the smallest JPEG scale that keeps both sides at least this large.
        im.draft("RGB", (3 * COVER, 3 * COVER))
    a = np.asarray(im.convert("RGB").resize((COVER, COVER), Image.LANCZOS))
    yy, xx = YY & 3, XX & 3
    r = T5[yy, xx, a[..., 0]]
    g = T6[yy, xx, a[..., 1]]
    b = T5[yy, xx, a[..., 2]]
    return ((r << 11) | (g << 5) | b).astype("<u2").tobytes()


def encode(data, draft):
    return base64.b64encode(raw_cover(data, draft)).decode()


def photo_like(size, grain, seed=7):
    # Smooth shading, hard edges and fine grain: what a photograph or a cover design holds.
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:size, 0:size].astype(np.float32) / size
    r = 255 * x
    g = 255 * y
    b = 128 + 100 * np.sin(x * 23) * np.cos(y * 17)
    img = np.stack([r, g, b], axis=-1)
    block = (((x * 9).astype(int) + (y * 7).astype(int)) % 5 == 0)[..., None]
    img = np.where(block, 255 - img, img)
    img += rng.normal(0, grain, img.shape).astype(np.float32)
    return Image.fromarray(np.clip(img, 0, 255).astype(np.uint8), "RGB")


def save_adam7(image, out):
    # Pillow writes no interlaced PNG: the seven passes here, each row with the Sub filter.
    a = np.asarray(image)
    height, width = a.shape[:2]
    data = bytearray()
    for x0, y0, dx, dy in ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4),
                           (1, 0, 2, 2), (0, 1, 1, 2)):
        sub = a[y0::dy, x0::dx].reshape(len(range(y0, height, dy)), -1)
        if sub.size == 0:
            continue
        filtered = sub.astype(np.int16)
        filtered[:, 3:] -= sub[:, :-3]
        rows = np.concatenate([np.ones((sub.shape[0], 1), np.uint8),
                               (filtered & 0xFF).astype(np.uint8)], axis=1)
        data += rows.tobytes()

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 1)
    with open(out, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(bytes(data), 6)) + chunk(b"IEND", b""))


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def peak_kb(data, draft):
    # Peak resident memory of one encode over what the process held before it.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kb("VmRSS")
    encode(data, draft)
    return status_kb("VmHWM") - before


def main(argv):
    if len(argv) >= 4 and argv[0] == "make":
        out, size, fmt = argv[1], int(argv[2]), argv[3].upper()
        if fmt == "JPEG":
            photo_like(size, 1.5).save(out, "JPEG", quality=90)
        elif fmt == "PNG-ADAM7":
            save_adam7(photo_like(size, 0.5), out)
        else:
            # Less grain, as drawn art has: a 4000 x 4000 source then stays under the 16 MB
            # that a thumbnail may have.
            photo_like(size, 0.5).save(out, "PNG")
        return 0
    if len(argv) >= 3 and argv[0] == "time":
        with open(argv[1], "rb") as f:
            data = f.read()
        runs = int(argv[2])
        draft = len(argv) > 3 and argv[3] == "draft"
        # The plugins load on a tiny image, so the peak is that of the encode alone, measured
        # before any large block could be kept by the allocator for later runs.
        tiny = io.BytesIO()
        photo_like(8, 1.0).save(tiny, Image.open(io.BytesIO(data)).format)
        encode(tiny.getvalue(), draft)
        memory = peak_kb(data, draft)
        assert len(encode(data, draft)) == 20652
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            encode(data, draft)
            times.append(time.perf_counter() - start)
        times.sort()
        print(f"median_ms={times[len(times) // 2] * 1000:.3f} peak_kb={memory}")
        return 0
    if len(argv) >= 3 and argv[0] == "raw":
        with open(argv[1], "rb") as f:
            data = f.read()
        with open(argv[2], "wb") as f:
            f.write(raw_cover(data, False))
        return 0
    print(__doc__ if __doc__ else "usage: see the head of this file", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
