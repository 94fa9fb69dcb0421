#!/usr/bin/python3
"""Checks a capture file: classic little-endian pcap made of whole records.

  pcap_check.py FILE [--frames HEXFILE]

Prints "records N linktype L"; exits 1 when the header is wrong or the file does
not end exactly after a record. With --frames, the records' bytes must equal the
frames listed (one hex line each, as send_frames.py --record writes them), in
order, each record's captured and wire length equal to the frame's length.
"""
import argparse
import struct
import sys


def main():
    p = argparse.ArgumentParser()
    p.add_argument("file")
    p.add_argument("--frames")
    a = p.parse_args()
    data = open(a.file, "rb").read()
    if len(data) < 24:
        sys.exit("short header: %d bytes" % len(data))
    magic, major, minor, zone, acc, snap, link = struct.unpack("<IHHiIII", data[:24])
    if (magic, major, minor, zone, acc, snap) != (0xA1B2C3D4, 2, 4, 0, 0, 65535):
        sys.exit("bad header %r" % (data[:24],))
    records = []
    off = 24
    while off < len(data):
        if len(data) - off < 16:
            sys.exit("partial record header at %d" % off)
        _, usec, caplen, wirelen = struct.unpack("<IIII", data[off:off + 16])
        if usec >= 1_000_000 or caplen > wirelen or caplen > 65535:
            sys.exit("bad record header at %d" % off)
        if len(data) - off - 16 < caplen:
            sys.exit("partial record data at %d" % off)
        records.append((data[off + 16:off + 16 + caplen], wirelen))
        off += 16 + caplen
    if a.frames:
        want = [bytes.fromhex(line) for line in open(a.frames) if line.strip()]
        got = [r for r, _ in records]
        if got != want:
            sys.exit("records differ from the frames sent: %d records, %d frames"
                     % (len(got), len(want)))
        if any(w != len(r) for r, w in records):
            sys.exit("wire length differs from the frame length")
    print("records %d linktype %d" % (len(records), link))


if __name__ == "__main__":
    main()
