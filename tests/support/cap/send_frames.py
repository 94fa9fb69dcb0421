#!/usr/bin/python3
"""Sends Ethernet frames out of one interface through a raw AF_PACKET socket.

Run inside the test's peer namespace. Frames go to a unicast MAC that no host
owns, so the capturing side sees them (promiscuous) but its stack ignores them.

  send_frames.py IFACE --kind ipv4|arp|ipv6 [--count N] [--sources N]
                 [--base 198.51.100.7] [--size 60] [--record FILE]

--sources cycles the IPv4 source through N consecutive addresses from --base;
they are never looked at beyond the capture, and the caller keeps them inside
the documentation blocks where the test sends many. --record writes each frame
sent, one hex line per frame, for the caller to compare with the capture file.
"""
import argparse
import errno
import ipaddress
import socket
import struct
import sys
import time

DST_MAC = bytes.fromhex("020000000099")
SRC_MAC = bytes.fromhex("020000000002")


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ipv4_tcp(src, dst, payload_len):
    tcp = struct.pack("!HHIIBBHHH", 40000, 80, 1, 0, 5 << 4, 0x02, 65535, 0, 0)
    total = 20 + len(tcp) + payload_len
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 1, 0, 64, 6, 0, src, dst)
    hdr = hdr[:10] + struct.pack("!H", checksum(hdr)) + hdr[12:]
    return hdr + tcp + b"\0" * payload_len


def frame(kind, src, size):
    if kind == "ipv4":
        body = ipv4_tcp(src, ipaddress.IPv4Address("192.0.2.99").packed, 0)
        f = DST_MAC + SRC_MAC + b"\x08\x00" + body
    elif kind == "arp":
        body = struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, SRC_MAC,
                           ipaddress.IPv4Address("192.0.2.2").packed, b"\0" * 6,
                           ipaddress.IPv4Address("192.0.2.99").packed)
        f = DST_MAC + SRC_MAC + b"\x08\x06" + body
    else:
        tcp = struct.pack("!HHIIBBHHH", 40000, 80, 1, 0, 5 << 4, 0x02, 65535, 0, 0)
        ip6 = struct.pack("!IHBB16s16s", 6 << 28, len(tcp), 6, 64,
                          ipaddress.IPv6Address("2001:db8::2").packed,
                          ipaddress.IPv6Address("2001:db8::99").packed)
        f = DST_MAC + SRC_MAC + b"\x86\xdd" + ip6 + tcp
    return f.ljust(size, b"\0")


def send(s, f):
    # A flood fills the veth queue; the kernel then answers ENOBUFS for a moment.
    for _ in range(10000):
        try:
            s.send(f)
            return
        except OSError as e:
            if e.errno != errno.ENOBUFS:
                raise
            time.sleep(0.0005)
    sys.exit("ENOBUFS for 5 s")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("iface")
    p.add_argument("--kind", choices=["ipv4", "arp", "ipv6"], required=True)
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--sources", type=int, default=1)
    p.add_argument("--base", default="198.51.100.7")
    p.add_argument("--size", type=int, default=60)
    p.add_argument("--record")
    a = p.parse_args()
    if a.count > 1_000_000:
        sys.exit("count is bounded at 1000000")
    base = int(ipaddress.IPv4Address(a.base))
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((a.iface, 0))
    rec = open(a.record, "w") if a.record else None
    for i in range(a.count):
        src = (base + i % a.sources).to_bytes(4, "big")
        f = frame(a.kind, src, a.size)
        send(s, f)
        if rec:
            rec.write(f.hex() + "\n")
    if rec:
        rec.close()


if __name__ == "__main__":
    main()
