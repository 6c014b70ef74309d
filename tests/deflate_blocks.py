"""A reading of zlib streams written from the format's published rules alone, for tests that
need more than zlib's verdict: which kind of block each is (stored, fixed or dynamic Huffman)
and at which bit its header starts. Slow; for inputs of a few hundred kilobytes."""

from __future__ import annotations

import zlib

LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83,
               99, 115, 131, 163, 195, 227, 258]
LENGTH_EXTRA = [0] * 8 + [i // 4 for i in range(4, 24)] + [0]
DIST_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769,
             1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577]
DIST_EXTRA = [0, 0, 0, 0] + [i // 2 for i in range(2, 28)]
ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]


class Bits:
    def __init__(self, data: bytes, pos: int):
        self.data, self.pos = data, pos

    def peek(self, n):
        at = self.pos >> 3
        if (self.pos + n + 7) >> 3 > len(self.data):
            raise ValueError("stream ends inside a block")
        return (int.from_bytes(self.data[at:at + 4], "little") >> (self.pos & 7)) & ((1 << n) - 1)

    def get(self, n):
        v = self.peek(n) if n else 0
        self.pos += n
        return v


def decoder(lengths):
    """Canonical code lengths -> (table indexed by the next max-length bits, max length)."""
    top = max(lengths)
    count = [0] * 16
    for n in lengths:
        count[n] += 1
    count[0] = 0
    kraft = sum(count[n] << (top - n) for n in range(1, top + 1))
    if kraft > 1 << top:
        raise ValueError("oversubscribed code")
    nxt, code = [0] * 16, 0
    for n in range(1, 16):
        code = (code + count[n - 1]) << 1
        nxt[n] = code
    table = [None] * (1 << top)
    for sym, n in enumerate(lengths):
        if not n:
            continue
        c = nxt[n]
        nxt[n] += 1
        rev = int(format(c, f"0{n}b")[::-1], 2)
        for fill in range(rev, 1 << top, 1 << n):
            table[fill] = (sym, n)
    return table, top


def symbol(bits, code):
    table, top = code
    entry = table[bits.peek(top)]
    if entry is None:
        raise ValueError("no such code")
    bits.pos += entry[1]
    return entry[0]


FIXED = (decoder([8] * 144 + [9] * 112 + [7] * 24 + [8] * 8), decoder([5] * 30))


def inflate_zlib(stream: bytes, distances: set | None = None
                 ) -> tuple[bytes, list[tuple[str, int, int]]]:
    """The bytes of a zlib stream, and its blocks as (kind, bit of the deflate data at which
    the header starts, bytes it gives). Checks the header, every block, the Adler-32 and that
    nothing follows; a broken stream raises AssertionError or ValueError. The distances of its
    matches go to `distances` when given."""
    assert (stream[0] * 256 + stream[1]) % 31 == 0, "header check bits"
    assert stream[0] & 15 == 8 and stream[0] >> 4 <= 7 and not stream[1] & 32, "not deflate"
    body = stream[2:]
    bits, out, blocks = Bits(body, 0), bytearray(), []
    while True:
        start = bits.pos
        final, kind = bits.get(1), bits.get(2)
        if kind == 0:
            bits.pos = (bits.pos + 7) & ~7
            at = bits.pos >> 3
            n = int.from_bytes(body[at:at + 2], "little")
            inv = int.from_bytes(body[at + 2:at + 4], "little")
            assert n ^ inv == 0xFFFF, "stored length and its complement disagree"
            assert at + 4 + n <= len(body), "stored block past the end"
            out += body[at + 4:at + 4 + n]
            bits.pos = (at + 4 + n) * 8
            blocks.append(("stored", start, n))
        else:
            assert kind in (1, 2), "reserved block type"
            if kind == 1:
                lit, dist = FIXED
            else:
                hlit, hdist, hclen = bits.get(5) + 257, bits.get(5) + 1, bits.get(4) + 4
                cl = [0] * 19
                for i in range(hclen):
                    cl[ORDER[i]] = bits.get(3)
                clcode = decoder(cl)
                lengths = []
                while len(lengths) < hlit + hdist:
                    s = symbol(bits, clcode)
                    if s < 16:
                        lengths.append(s)
                    elif s == 16:
                        lengths += [lengths[-1]] * (3 + bits.get(2))
                    elif s == 17:
                        lengths += [0] * (3 + bits.get(3))
                    else:
                        lengths += [0] * (11 + bits.get(7))
                assert len(lengths) == hlit + hdist, "code lengths run past the tables"
                lit, dist = decoder(lengths[:hlit]), decoder(lengths[hlit:])
            size = len(out)
            while True:
                s = symbol(bits, lit)
                if s < 256:
                    out.append(s)
                elif s == 256:
                    break
                else:
                    assert s <= 285, "no such length code"
                    s -= 257
                    n = LENGTH_BASE[s] + bits.get(LENGTH_EXTRA[s])
                    d = symbol(bits, dist)
                    d = DIST_BASE[d] + bits.get(DIST_EXTRA[d])
                    assert 0 < d <= len(out), "distance before the start"
                    if distances is not None:
                        distances.add(d)
                    for _ in range(n):
                        out.append(out[-d])
            blocks.append(("fixed" if kind == 1 else "dynamic", start, len(out) - size))
        if final:
            break
    end = (bits.pos + 7) >> 3
    assert body[end:] == zlib.adler32(bytes(out)).to_bytes(4, "big"), "Adler-32 or length wrong"
    return bytes(out), blocks
