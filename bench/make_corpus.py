#!/usr/bin/env python3
"""Writes the deterministic benchmark corpus.

    make_corpus.py OUT_DIR [--scale F]
    make_corpus.py OUT_DIR --many N

OUT_DIR/full      four Takeout archives (two stored, two deflate) with albums, about
                  2 GiB in 5,000 photos of 50 KiB to 8 MiB and three videos of 120 to
                  280 MiB, 10 % of the photos again in another archive; one archive with
                  a Takeout name whose entries lie outside "Takeout/Google Fotos/" (read
                  as a plain archive); 2,000 loose photos at depths 0 to 3.
OUT_DIR/small1k   one Takeout archive of 1,000 entries of 20 KiB.
OUT_DIR/small20k  one Takeout archive of 20,000 entries of 20 KiB.

With --many N, only OUT_DIR/takeout-20240303T000000Z-001.zip: one Takeout archive of N
photos of 2 KiB in 100 albums, for the memory of a run over very many entries.

Every photo is the marker segments of a real JPEG (made by ImageMagick) up to its scan
header, followed by incompressible bytes and an end marker, so that the head-byte and
structure checks pass. The same seed always gives the same bytes, names and times.
--scale shrinks sizes and counts for a quick try.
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
LOOSE_MTIME = 1686830400  # 2023-06-15 12:00:00 UTC
N_ARCHIVES = 4
WRITE_CHUNK = MIB


def jpeg_head():
    """The marker segments of a real JPEG up to and including its scan header."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "head.jpg")
        subprocess.run(["convert", "-size", "64x48", "gradient:red-blue", path], check=True)
        with open(path, "rb") as f:
            data = f.read()
    pos = 2
    while True:
        marker, length = data[pos + 1], int.from_bytes(data[pos + 2:pos + 4], "big")
        pos += 2 + length
        if marker == 0xDA:
            return data[:pos]


class Content:
    """Deterministic contents: slices of one random pool, each made unique by a tag.

    Drawing every byte from the generator would take minutes for 2 GiB; a slice of a
    64 MiB pool at an offset of its own is as incompressible and much faster."""

    POOL = 64 * MIB

    def __init__(self, rng):
        self.pool = rng.randbytes(self.POOL)
        self.head = jpeg_head()

    def _body(self, key, size):
        """`size` incompressible bytes for `key`, yielded in chunks."""
        tag = f"<{key}>".encode()
        offset = (hash_int(key) % (self.POOL // 4096)) * 4096
        yield tag[:size]
        left = size - len(tag[:size])
        while left > 0:
            piece = self.pool[offset:offset + min(left, WRITE_CHUNK)]
            yield piece
            left -= len(piece)
            offset = (offset + len(piece)) % self.POOL

    def photo(self, key, size):
        body = max(0, size - len(self.head) - 2)
        yield self.head
        yield from self._body(key, body)
        yield b"\xff\xd9"

    def video(self, key, size):
        # An MP4-like head; videos get no structure check.
        yield b"\x00\x00\x00\x18ftypmp42"
        yield from self._body(key, size - 12)


def hash_int(key):
    # Stable across processes (unlike hash()).
    value = 1469598103934665603
    for byte in key.encode():
        value = ((value ^ byte) * 1099511628211) % (1 << 64)
    return value


def photo_size(rng, scale):
    # Mostly small photos, a few large ones: 50 KiB to 8 MiB, mean about 425 KiB.
    u = rng.random()
    size = int(50 * KIB * (160 ** (u ** 5)))
    return max(4 * KIB, int(size * scale))


def photo_name(rng, n):
    if rng.random() < 0.5:
        y, m, d = rng.randint(2015, 2024), rng.randint(1, 12), rng.randint(1, 28)
        return f"IMG_{y}{m:02d}{d:02d}_{n:06d}.jpg"
    return f"DSC{n:05d}.JPG"


def write_zip(path, entries, compression):
    """entries: (name, chunk iterator); written entry by entry, chunk by chunk."""
    with zipfile.ZipFile(path, "w", compression=compression, compresslevel=1, allowZip64=True) as zf:
        for name, chunks in entries:
            info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
            info.compress_type = compression
            with zf.open(info, "w") as out:
                for chunk in chunks:
                    out.write(chunk)


def write_file(path, chunks):
    with open(path, "wb") as f:
        for chunk in chunks:
            f.write(chunk)
    os.utime(path, (LOOSE_MTIME, LOOSE_MTIME))


def make_full(out, scale):
    rng = random.Random(SEED)
    content = Content(rng)
    os.makedirs(out, exist_ok=True)
    n_photos = max(20, int(5000 * scale))
    photos = [(photo_name(rng, n), f"photo{n}", photo_size(rng, scale)) for n in range(n_photos)]
    per_archive = [[] for _ in range(N_ARCHIVES)]
    for n, (name, key, size) in enumerate(photos):
        album = ALBUMS[n % len(ALBUMS)]
        per_archive[n % N_ARCHIVES].append((f"Takeout/Google Fotos/{album}/{name}", key, size))
    # 10 % of the photos appear again, with the same bytes, in another archive.
    for n in range(n_photos // 10):
        name, key, size = photos[n]
        per_archive[(n + 1) % N_ARCHIVES].append((f"Takeout/Google Fotos/Cópias/{name}", key, size))
    for k, mib in enumerate((120, 200, 280)):
        name = f"Takeout/Google Fotos/Vídeos/VID_2022010{k + 1}_120000.mp4"
        per_archive[k % N_ARCHIVES].append((name, f"video{k}", -max(int(mib * MIB * scale), 64 * KIB)))

    def chunks(key, size):
        return content.video(key, -size) if size < 0 else content.photo(key, size)

    for a, entries in enumerate(per_archive):
        compression = zipfile.ZIP_STORED if a % 2 == 0 else zipfile.ZIP_DEFLATED
        write_zip(os.path.join(out, f"takeout-20240101T000000Z-{a + 1:03d}.zip"),
                  ((name, chunks(key, size)) for name, key, size in entries), compression)
    # A Takeout name but no "Takeout/Google Fotos/" inside: discovery reads it as a plain archive.
    plain = [(f"fotos/antigas/PLAIN_{n:04d}.jpg", content.photo(f"plain{n}", photo_size(rng, scale) // 4))
             for n in range(max(5, int(200 * scale)))]
    write_zip(os.path.join(out, f"takeout-20240101T000000Z-{N_ARCHIVES + 1:03d}.zip"), plain,
              zipfile.ZIP_DEFLATED)
    loose_root = os.path.join(out, "soltas")
    for n in range(max(10, int(2000 * scale))):
        depth = n % 4
        folder = os.path.join(loose_root, *[f"nivel{d}_{n % (7 + d)}" for d in range(depth)])
        os.makedirs(folder, exist_ok=True)
        write_file(os.path.join(folder, f"LOOSE_{n:05d}.jpg"),
                   content.photo(f"loose{n}", int(rng.randint(20 * KIB, 200 * KIB) * max(scale, 0.05))))


def make_small(out, count):
    rng = random.Random(SEED + count)
    content = Content(rng)
    os.makedirs(out, exist_ok=True)
    entries = ((f"Takeout/Google Fotos/Album/SMALL_{n:06d}.jpg", content.photo(f"small{n}", 20 * KIB))
               for n in range(count))
    write_zip(os.path.join(out, "takeout-20240202T000000Z-001.zip"), entries, zipfile.ZIP_STORED)


def make_many(out, count):
    rng = random.Random(SEED - count)
    content = Content(rng)
    os.makedirs(out, exist_ok=True)
    entries = ((f"Takeout/Google Fotos/Álbum {n % 100:03d}/IMG_20230615_{n:06d}.jpg",
                content.photo(f"many{n}", 2 * KIB))
               for n in range(count))
    write_zip(os.path.join(out, "takeout-20240303T000000Z-001.zip"), entries, zipfile.ZIP_STORED)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--many", type=int, metavar="N")
    args = parser.parse_args()
    if args.many:
        make_many(args.out, args.many)
        return
    make_full(os.path.join(args.out, "full"), args.scale)
    make_small(os.path.join(args.out, "small1k"), 1000)
    make_small(os.path.join(args.out, "small20k"), 20000)


if __name__ == "__main__":
    main()
