#!/usr/bin/python3
"""Writes a capture file of COUNT small TCP SYN frames (60 bytes on the wire),
their IPv4 sources cycling through SOURCES addresses counted up from
198.18.0.0 (the benchmarking block, RFC 2544), to a MAC that no host owns.

  make_flood.py FILE COUNT SOURCES
"""
import struct
import sys


def main():
    path, count, sources = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if count > 2_000_000 or sources > 131072:
        sys.exit("bounded at 2000000 frames and 131072 sources")
    base = (198 << 24) | (18 << 16)
    eth = bytes.fromhex("020000000099" "020000000002" "0800")
    tail = struct.pack("!HHIIBBHHH", 40000, 80, 1, 0, 5 << 4, 0x02, 65535, 0, 0) + b"\0" * 6
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        out = []
        for i in range(count):
            src = base + i % sources
            ip = struct.pack("!BBHHHBBHI4s", 0x45, 0, 40, i & 0xFFFF, 0, 64, 6, 0, src,
                             bytes((192, 0, 2, 99)))
            frame = eth + ip + tail
            out.append(struct.pack("<IIII", 1700000000 + i // 1000000, i % 1000000, 60, 60))
            out.append(frame)
            if len(out) >= 20000:
                f.write(b"".join(out))
                out = []
        f.write(b"".join(out))


if __name__ == "__main__":
    main()
