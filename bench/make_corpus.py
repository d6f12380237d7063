#!/usr/bin/env python3
"""Writes the deterministic benchmark corpus.

    make_corpus.py OUT_DIR [--scale F]

OUT_DIR/full      Takeout-named archives (stored and deflate), a plain archive and
                  loose files at several depths: about 2 GiB of photos, a few videos.
OUT_DIR/small1k   one Takeout archive of 1,000 entries of 20 KiB.
OUT_DIR/small20k  one Takeout archive of 20,000 entries of 20 KiB.

Every photo is a real JPEG head (made by ImageMagick) followed by incompressible
bytes, so that it passes the head-byte and structure checks. The same seed always
gives the same bytes. --scale shrinks sizes and counts for a quick try.
"""

import argparse
import os
import random
import subprocess
import tempfile
import zipfile

SEED = 20261221
KIB = 1024
MIB = 1024 * KIB
ALBUMS = ["Férias 2021", "Família", "Aniversário", "Praia", "Trabalho", "Casamento"]
FIXED_TIME = (2023, 6, 15, 12, 0, 0)


def jpeg_head():
    """The marker segments of a real JPEG up to and including its scan header."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "head.jpg")
        subprocess.run(["convert", "-size", "64x48", "gradient:red-blue", path], check=True)
        data = open(path, "rb").read()
    pos = 2
    while True:
        marker, length = data[pos + 1], int.from_bytes(data[pos + 2:pos + 4], "big")
        pos += 2 + length
        if marker == 0xDA:
            return data[:pos]


class PhotoMaker:
    def __init__(self, rng):
        self.rng = rng
        self.head = jpeg_head()

    def photo(self, size):
        body = max(0, size - len(self.head) - 2)
        return self.head + self.rng.randbytes(body) + b"\xff\xd9"

    def video(self, size):
        # An MP4-like head; videos get no structure check.
        return b"\x00\x00\x00\x18ftypmp42" + self.rng.randbytes(size - 12)


def photo_size(rng, scale):
    # Mostly small photos, a few large ones: 50 KiB to 8 MiB, mean about 440 KiB.
    u = rng.random()
    size = int(50 * KIB * (160 ** (u ** 5)))
    return max(4 * KIB, int(size * scale))


def photo_name(rng, n):
    if rng.random() < 0.5:
        y, m, d = rng.randint(2015, 2024), rng.randint(1, 12), rng.randint(1, 28)
        return f"IMG_{y}{m:02d}{d:02d}_{n:06d}.jpg"
    return f"DSC{n:05d}.JPG"


def write_zip(path, entries, compression):
    with zipfile.ZipFile(path, "w", compression=compression, allowZip64=True) as zf:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
            info.compress_type = compression
            zf.writestr(info, data, compress_type=compression, compresslevel=1)


def make_full(out, scale):
    rng = random.Random(SEED)
    maker = PhotoMaker(rng)
    os.makedirs(out, exist_ok=True)
    n_photos = max(20, int(5000 * scale))
    n_archives = 4
    photos = []
    for n in range(n_photos):
        photos.append((photo_name(rng, n), maker.photo(photo_size(rng, scale))))
    # 10 % of the content appears again in another archive.
    dup_count = n_photos // 10
    per_archive = [[] for _ in range(n_archives)]
    for n, (name, data) in enumerate(photos):
        album = ALBUMS[n % len(ALBUMS)]
        per_archive[n % n_archives].append((f"Takeout/Google Fotos/{album}/{name}", data))
    for k in range(dup_count):
        name, data = photos[k]
        target = (k + 1) % n_archives
        per_archive[target].append((f"Takeout/Google Fotos/Cópias/{name}", data))
    video_sizes = [int(s * MIB * scale) for s in (120, 200, 280)]
    for k, size in enumerate(video_sizes):
        per_archive[k % n_archives].append(
            (f"Takeout/Google Fotos/Vídeos/VID_2022010{k + 1}_120000.mp4", maker.video(max(size, 64 * KIB))))
    for a, entries in enumerate(per_archive):
        compression = zipfile.ZIP_STORED if a % 2 == 0 else zipfile.ZIP_DEFLATED
        write_zip(os.path.join(out, f"takeout-20240101T000000Z-{a + 1:03d}.zip"), entries, compression)
    plain = [(f"fotos/antigas/PLAIN_{n:04d}.jpg", maker.photo(photo_size(rng, scale) // 4))
             for n in range(max(5, int(200 * scale)))]
    write_zip(os.path.join(out, "fotos-antigas.zip"), plain, zipfile.ZIP_DEFLATED)
    loose_root = os.path.join(out, "soltas")
    for n in range(max(10, int(2000 * scale))):
        depth = n % 4
        folder = os.path.join(loose_root, *[f"nivel{d}_{n % (7 + d)}" for d in range(depth)])
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"LOOSE_{n:05d}.jpg"), "wb") as f:
            f.write(maker.photo(rng.randint(20 * KIB, 200 * KIB)))


def make_small(out, count):
    rng = random.Random(SEED + count)
    maker = PhotoMaker(rng)
    os.makedirs(out, exist_ok=True)
    entries = [(f"Takeout/Google Fotos/Album/SMALL_{n:06d}.jpg", maker.photo(20 * KIB)) for n in range(count)]
    write_zip(os.path.join(out, "takeout-20240202T000000Z-001.zip"), entries, zipfile.ZIP_STORED)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    make_full(os.path.join(args.out, "full"), args.scale)
    make_small(os.path.join(args.out, "small1k"), max(10, int(1000 * args.scale)))
    make_small(os.path.join(args.out, "small20k"), max(200, int(20000 * args.scale)))


if __name__ == "__main__":
    main()
