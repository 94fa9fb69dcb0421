#!/usr/bin/python3
"""Sends one TCP SYN from each of many source addresses out of one interface.

  send_syns.py IFACE DST_MAC DST_IP PORT COUNT

Sources are taken in order from 192.0.2.16-254, 198.51.100.1-254 and
203.0.113.1-254 (at most 747 of them); frames are built by hand and sent on a
packet socket, so the sources need not be configured anywhere.
"""
import socket
import struct
import sys


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def sources():
    for n in range(16, 255):
        yield "192.0.2.%d" % n
    for net in ("198.51.100", "203.0.113"):
        for n in range(1, 255):
            yield "%s.%d" % (net, n)


def syn(src, dst, port, seq):
    s, d = socket.inet_aton(src), socket.inet_aton(dst)
    tcp = struct.pack("!HHIIBBHHH", 40000 + seq % 20000, port, seq, 0, 5 << 4, 0x02, 64240, 0, 0)
    tcp = tcp[:16] + struct.pack("!H", checksum(s + d + struct.pack("!BBH", 0, 6, len(tcp)) + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), seq & 0xFFFF, 0, 64, 6, 0, s, d)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return ip + tcp


def main():
    iface, dst_mac, dst_ip, port, count = sys.argv[1:6]
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    sock.bind((iface, 0))
    eth = bytes.fromhex(dst_mac.replace(":", "")) + sock.getsockname()[4][:6] + b"\x08\x00"
    sent = 0
    for seq, src in enumerate(sources()):
        if sent == int(count):
            break
        sock.send(eth + syn(src, dst_ip, int(port), seq))
        sent += 1
    print(sent)


main()
