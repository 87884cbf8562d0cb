#!/usr/bin/env python3
"""The DNS server the propagation benchmark asks, on 127.0.0.1 over UDP: every question
gets an authoritative answer holding one record of the question's name and type, a TXT
record with VALUE, so the record is already served when the tool first asks.
Usage: bench_dns.py PORTFILE VALUE
"""
import socket
import struct
import sys


def answer(query, value):
    at = 12
    while query[at] != 0:
        at += query[at] + 1
    question_end = at + 5
    qtype = struct.unpack(">H", query[at + 1:at + 3])[0]
    if qtype == 5:  # CNAME: none here
        return query[:2] + b"\x84\x00\x00\x01\x00\x00\x00\x00\x00\x00" + query[12:question_end]
    data = bytes([len(value)]) + value
    record = b"\xc0\x0c" + struct.pack(">HHIH", 16, 1, 60, len(data)) + data
    return query[:2] + b"\x84\x00\x00\x01\x00\x01\x00\x00\x00\x00" + query[12:question_end] + record


def main():
    port_file, value = sys.argv[1], sys.argv[2].encode()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    with open(port_file + ".tmp", "w") as f:
        f.write(str(sock.getsockname()[1]))
    import os
    os.rename(port_file + ".tmp", port_file)
    while True:
        query, peer = sock.recvfrom(4096)
        try:
            sock.sendto(answer(query, value), peer)
        except (IndexError, struct.error):
            continue


if __name__ == "__main__":
    main()
