#!/usr/bin/env python3
"""The broker the benchmarks run against, on 127.0.0.1 (plain HTTP or TLS).

The first element of the request path picks the answer:
  /plain/...      {"status":"ok"}
  /trailing/...   {"status":"ok"} followed by TRAILING_MB MiB of trailing bytes (Content-Length set)
  /endless/...    {"status":"ok"} followed by a chunked body that never ends
  /big/...        one JSON value of BIG_MB MiB: {"status":"ok","data":"xxxx..."}
  /gzsmall/...    gzip: {"status":"ok","data":{"domains":["a.example"],"bulk":""}}
  /gzbulk/...     the same with BULK_MB MiB in "bulk" (gzip, about 3 KiB per MiB): a
                  member that neither present nor provision reads
  /names/...      gzip: {"status":"ok","data":{"domains":[NAMES names of 24 bytes]}}
  /chunkext100/, /chunkext300/
                  chunked: {"status":"ok" unfinished, then a chunk-size line "5;x=" with
                  100 or 300 MiB of extension
  /trailer100/    chunked: {"status":"ok" unfinished, the last chunk, then a trailer
                  section of 100 MiB
The listing's bound (the names held at any one moment), each answer about 256 MiB
once inflated, a few hundred KiB of gzip, and each listing only "a.example":
  /blankname/...  a "domains" array holding "a.example" and one name of 256 MiB of
                  white space (blank, so never listed)
  /replaced/...   8 "domains" arrays of 32 MiB of names, each replaced by the next
                  member, the last by ["a.example"]
  /provthendom/.. 8 "provisioned" arrays of 32 MiB of names, then "domains"
  /datanull/...   8 times a "data" whose "domains" hold 32 MiB of names, then "data":null;
                  then a last "data"
  /onebyte/...    64 million one-byte names in one "domains" array, past the bound, so
                  that "data" is not listed; then a later "data"
Usage: bench_broker.py PORTFILE [CERT KEY]
"""
import os
import socket
import ssl
import struct
import sys
import threading
import zlib

TRAILING_MB = int(os.environ.get("TRAILING_MB", "50"))
BIG_MB = int(os.environ.get("BIG_MB", "50"))
ANSWER = b'{"status":"ok"}'
TRAILING = b" " * (TRAILING_MB << 20)
BIG = b'{"status":"ok","data":"' + b"x" * ((BIG_MB << 20) - 26) + b'"}'
CHUNK = b"%x\r\n%s\r\n" % (1 << 16, b" " * (1 << 16))
BULK_MB = int(os.environ.get("BULK_MB", "1024"))
NAMES = int(os.environ.get("NAMES", "1000000"))
# One MiB for a JSON string; a period of 64 bytes inflates far faster than one letter.
FILLER = b"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-_" * (1 << 14)


def gzip_pieces(pieces):
    """One gzip member of the concatenated `pieces`. After a full flush deflate starts
    afresh, so each distinct piece is compressed once and its block repeated."""
    blocks = {}
    out = [b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"]
    crc, size = 0, 0
    for piece in pieces:
        if piece not in blocks:
            compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
            blocks[piece] = compressor.compress(piece) + compressor.flush(zlib.Z_FULL_FLUSH)
        out.append(blocks[piece])
        crc = zlib.crc32(piece, crc)
        size += len(piece)
    out.append(zlib.compressobj(9, zlib.DEFLATED, -15).flush(zlib.Z_FINISH))
    out.append(struct.pack("<II", crc & 0xFFFFFFFF, size & 0xFFFFFFFF))
    return b"".join(out)


# One MiB of white space for a JSON string (U+3000 and blanks, period 64).
BLANKS = ("\u3000" * 16 + " " * 16).encode() * (1 << 14)
# One MiB of names of 61 bytes (77 counted against the listing's bound).
NAME_LIST = b'"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXY",' * (1 << 14)
# One MiB of one-byte names.
ONE_BYTE_NAMES = b'"a",' * (1 << 18)
LAST = b'"a.example"]'


def listing_bound_answer(mode):
    """The pieces of one of the listing's bound answers (see the module's docstring)."""
    names32 = [NAME_LIST] * 32
    if mode == b"blankname":
        return [b'{"status":"ok","data":{"domains":["a.example","'] + [BLANKS] * 256 + [b'"]}}']
    if mode == b"replaced":
        return ([b'{"status":"ok","data":{"domains":['] +
                (names32 + [b'"x"],"domains":[']) * 8 + [LAST + b"}}"])
    if mode == b"provthendom":
        return ([b'{"status":"ok","data":{"provisioned":['] +
                (names32 + [b'"x"],"provisioned":[']) * 7 + names32 + [b'"x"],"domains":[' + LAST + b"}}"])
    if mode == b"datanull":
        return ([b'{"status":"ok",'] + ([b'"data":{"domains":['] + names32 + [b'"x"]},"data":null,']) * 8 +
                [b'"data":{"domains":[' + LAST + b"}}"])
    return ([b'{"status":"ok","data":{"domains":['] + [ONE_BYTE_NAMES] * 256 +
            [b'"a"]},"data":{"domains":[' + LAST + b"}}"])


LISTING_BOUND_MODES = (b"blankname", b"replaced", b"provthendom", b"datanull", b"onebyte")


def gzip_repeated(prefix, filler, count, suffix):
    """One gzip member of `prefix`, `count` times `filler` and `suffix`: after a full
    flush deflate starts afresh, so `filler` is compressed once and its block repeated."""
    def block(data, flush):
        compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
        return compressor.compress(data) + compressor.flush(flush)

    crc = zlib.crc32(prefix)
    for _ in range(count):
        crc = zlib.crc32(filler, crc)
    crc = zlib.crc32(suffix, crc)
    size = (len(prefix) + count * len(filler) + len(suffix)) & 0xFFFFFFFF
    return (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff" + block(prefix, zlib.Z_FULL_FLUSH) +
            block(filler, zlib.Z_FULL_FLUSH) * count + block(suffix, zlib.Z_FINISH) +
            struct.pack("<II", crc & 0xFFFFFFFF, size))


_made = {}
_made_lock = threading.Lock()


def gzip_answer(mode):
    """The compressed answer of a gzip mode, made on first use."""
    with _made_lock:
        if mode not in _made:
            prefix = b'{"status":"ok","data":{"domains":["a.example"],"bulk":"'
            if mode == b"gzsmall":
                _made[mode] = gzip_repeated(prefix, b"", 0, b'"}}')
            elif mode == b"gzbulk":
                _made[mode] = gzip_repeated(prefix, FILLER, BULK_MB, b'"}}')
            elif mode in LISTING_BOUND_MODES:
                _made[mode] = gzip_pieces(listing_bound_answer(mode))
            else:
                names = b",".join(b'"d%013d.example"' % i for i in range(NAMES))
                _made[mode] = zlib.compress(b'{"status":"ok","data":{"domains":[' + names + b']}}',
                                            6, wbits=31)
        return _made[mode]


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        part = conn.recv(65536)
        if not part:
            return None
        data += part
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        part = conn.recv(65536)
        if not part:
            break
        body += part
    return head.split(b" ")[1]


def head(length=None, chunked=False, gzip=False):
    lines = [b"HTTP/1.1 200 OK", b"Content-Type: application/json", b"Connection: close"]
    if gzip:
        lines.append(b"Content-Encoding: gzip")
    if chunked:
        lines.append(b"Transfer-Encoding: chunked")
    else:
        lines.append(b"Content-Length: %d" % length)
    return b"\r\n".join(lines) + b"\r\n\r\n"


def serve(conn):
    try:
        target = read_request(conn)
        if target is None:
            return
        mode = target.split(b"/")[1] if target.count(b"/") > 1 else b"plain"
        if mode == b"trailing":
            conn.sendall(head(len(ANSWER) + len(TRAILING)) + ANSWER)
            conn.sendall(TRAILING)
        elif mode == b"endless":
            conn.sendall(head(chunked=True) + b"%x\r\n%s\r\n" % (len(ANSWER), ANSWER))
            for _ in range(100000):  # bounded: about 6 GiB, far more than any run reads
                conn.sendall(CHUNK)
        elif mode in (b"chunkext100", b"chunkext300", b"trailer100"):
            unfinished = b'{"status":"ok"'
            conn.sendall(head(chunked=True) + b"%x\r\n%s\r\n" % (len(unfinished), unfinished))
            conn.sendall(b"0\r\nX-Trailer: " if mode == b"trailer100" else b"5;x=")
            mib = int(mode[-3:])
            block = b"e" * (1 << 20)
            for _ in range(mib):
                conn.sendall(block)
            conn.sendall(b"\r\n\r\n" if mode == b"trailer100" else b"\r\n}    \r\n0\r\n\r\n")
        elif mode == b"big":
            conn.sendall(head(len(BIG)))
            conn.sendall(BIG)
        elif mode in (b"gzsmall", b"gzbulk", b"names") + LISTING_BOUND_MODES:
            answer = gzip_answer(mode)
            conn.sendall(head(len(answer), gzip=True) + answer)
        else:
            conn.sendall(head(len(ANSWER)) + ANSWER)
    except (OSError, ssl.SSLError):
        pass  # the client stopped reading: expected for trailing and endless answers
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    port_file = sys.argv[1]
    context = None
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.replace(port_file + ".tmp", port_file)
    while True:
        conn, _ = listener.accept()
        if context is not None:
            try:
                conn = context.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                conn.close()
                continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
