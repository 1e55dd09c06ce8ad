"""The binary bind-value block and row block of the generic, Node.js and R
families, as the Python host programs write and read them (hwhost.py,
hw_value_sweep.py)."""
import struct


def bind_block(rows, little):
    e = "<" if little else ">"
    out = b""
    for row in rows:
        for tag, v in row:
            if tag == "N":
                out += b"N"
            elif tag == "I":
                out += b"I" + struct.pack(e + "i", v)
            elif tag == "D":
                out += b"D" + struct.pack(e + "d", v)
            elif tag == "L" and not little:
                out += b"L" + struct.pack(">q", v)
            else:
                data = v if isinstance(v, bytes) else str(v).encode()
                out += tag.encode() + struct.pack(e + "q", len(data)) + data
        out += b"Z"
    return out + b"Z"


def read_values(b, pos, little):
    """One row's values from pos up to its Z; returns (values, next pos)."""
    e = "<" if little else ">"
    vals = []
    while True:
        t = chr(b[pos])
        pos += 1
        if t == "Z":
            return vals, pos
        if t == "N":
            vals.append(None)
        elif t == "I":
            vals.append(struct.unpack_from(e + "i", b, pos)[0])
            pos += 4
        elif t == "D":
            vals.append(struct.unpack_from(e + "d", b, pos)[0])
            pos += 8
        elif t == "L" and not little:
            vals.append(struct.unpack_from(">q", b, pos)[0])
            pos += 8
        else:
            n = struct.unpack_from(e + "q", b, pos)[0]
            pos += 8
            data = b[pos:pos + n]
            pos += n
            if t == "B":
                vals.append(bytes(data))
            elif t == "L":
                vals.append(int(data.decode()))
            else:
                vals.append((t, data.decode()) if t in "MUVWXY" else data.decode())
