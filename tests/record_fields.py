"""The fields of an encoded protocol-buffer record, for tests that read and
rewrite stored records without the schema."""


def _varint(b, i):
    v, shift = 0, 0
    while True:
        c = b[i]
        i += 1
        v |= (c & 0x7F) << shift
        if c < 0x80:
            return v, i
        shift += 7


def _varint_bytes(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def fields(b):
    """A record as (number, wire type, value) in order; ValueError on a
    wire type it cannot walk."""
    i, out = 0, []
    while i < len(b):
        key, i = _varint(b, i)
        number, kind = key >> 3, key & 7
        if kind == 0:
            v, i = _varint(b, i)
        elif kind == 2:
            n, i = _varint(b, i)
            v, i = b[i:i + n], i + n
        elif kind in (1, 5):
            n = 8 if kind == 1 else 4
            v, i = b[i:i + n], i + n
        else:
            raise ValueError("wire type %d" % kind)
        out.append((number, kind, v))
    return out


def encode(items):
    """The record of (number, wire type, value) items, as fields() reads it."""
    out = bytearray()
    for number, kind, v in items:
        out += _varint_bytes(number << 3 | kind)
        if kind == 0:
            out += _varint_bytes(v)
        elif kind == 2:
            out += _varint_bytes(len(v)) + v
        else:
            out += v
    return bytes(out)
