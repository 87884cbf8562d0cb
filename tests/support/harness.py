"""Test harness for the end-to-end tests of dns-helper.

Three pieces:

- Broker: a scripted HTTP(S) server on 127.0.0.1 (ephemeral port) that runs in
  threads of the test process, records the raw bytes of every request it receives and
  plays one scripted Step per request.
- Certs: a throw-away CA and a handful of server certificates made with the openssl
  command-line tool, for the TLS tests.
- run_tool: runs the real binary with a clean environment, a fresh working directory
  and a bounded time, and returns what it printed, its exit code and its request log.

With DNS_HELPER_WINE set to the path of scripts/wine-prefix.sh, DNS_HELPER_BIN is the
Windows build (dns-helper.exe) and every run goes through Wine (see "Windows runs" below).
What Windows or Wine cannot do is marked as skipped with its reason, never left out
silently. The prefix's persistent wineserver and Wine's services, started here when they
do not run yet, stay for the runs that follow; tests/windows/run.sh stops them
(scripts/wine-prefix.sh stop) when the suite is done.

With DNS_HELPER_QEMU set to a qemu-user program (qemu-aarch64), DNS_HELPER_BIN is a
Linux binary of another architecture and every run goes through qemu, with entry 0
passed on by qemu's -0 option. What qemu-user cannot do (start a program with no
command-line entries at all; read answers of a gigabyte within a fault row's deadline at
emulated speed) is marked as skipped with its reason.

Every wait here is bounded, and every process started here is stopped by its PID on
every path.
"""

import atexit
import base64
import gzip as gzip_module
import http
import json
import mmap
import os
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.abspath(
    os.environ.get("DNS_HELPER_BIN", os.path.join(HERE, "..", "..", "build", "dns-helper")))

# The API key every test uses unless it tests the key itself. Long and distinctive,
# so that finding it in any output is never a coincidence.
API_KEY = "k3y-E2E-5ecret-7f3a9c"

USAGE_FORMAT = (b"usage:\n"
                b"  %s provision\n"
                b"  %s present <fqdn> <value>\n"
                b"  %s cleanup <fqdn> <value>\n")


def usage_text(name):
    """The usage text the tool prints for the invocation name `name` (str or bytes)."""
    name = os.fsencode(name)
    return USAGE_FORMAT.replace(b"%s", name)


def compact_json(value):
    """`value` as compact JSON bytes (for scripted answers; not the tool's encoder)."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def basic_auth(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


# ---------------------------------------------------------------------------
# Scripted broker
# ---------------------------------------------------------------------------

_NO_BODY_STATUSES = set(range(100, 200)) | {204, 304}


class Step:
    """One scripted answer of the broker.

    What happens after the request has been read:

    action "answer" (default): after `delay` seconds, send the status line, the
    `headers` in the given order (duplicates allowed, names and values as given) and
    the body:
      - `body`: bytes, or str (sent as UTF-8).
      - `gzip`: a (name, value) header pair such as ("content-encoding", "GZIP"); the
        body is gzip-compressed and the header is added after `headers`.
        `gzip_raw=True` sends `body` as it is under that header (a broken stream).
      - `chunk_size`: send the body with chunked transfer coding in chunks of this
        size ("Transfer-Encoding: chunked" is added).
      - `content_length`: "auto" adds "Content-Length" with the real length (unless a
        header of that name was given, the body is chunked, or the status has no
        body); None sends none (the body then ends when the connection closes); an
        int declares that length whatever is sent.
      - `send_bytes`: send only this many bytes of the (encoded) body.
      - `trickle`: (bytes_per_tick, seconds_per_tick): send the body slowly.
      - `then`: what follows the answer: "keep" (serve the next request on this
        connection), "close" (FIN), "reset" (RST through SO_LINGER 0), "hang" (hold
        the connection open, sending nothing more), "drip" (go on sending one space
        every `trickle` tick: a body that never ends). Ends other than "keep" wait
        `pause_before_end` seconds first, so that the client has read what was sent.
    action "hang": never answer; hold the connection until the client closes it or
    the broker stops.
    action "close": close without answering.
    action "reset": reset the connection without answering.
    action "raw": send `body` as the whole answer, then close.
    """

    def __init__(self, status=200, body=b"", headers=(), *, reason=None, action="answer",
                 delay=0.0, gzip=None, gzip_raw=False, chunk_size=None,
                 content_length="auto", send_bytes=None, trickle=None, then="keep",
                 pause_before_end=0.2):
        self.status = status
        self.body = body.encode() if isinstance(body, str) else bytes(body)
        self.headers = list(headers)
        self.reason = reason
        self.action = action
        self.delay = delay
        self.gzip = gzip
        self.gzip_raw = gzip_raw
        self.chunk_size = chunk_size
        self.content_length = content_length
        self.send_bytes = send_bytes
        self.trickle = trickle
        self.then = then
        self.pause_before_end = pause_before_end

    # Shorthands for the common shapes.
    @classmethod
    def json(cls, status, value, **kwargs):
        headers = kwargs.pop("headers", [("Content-Type", "application/json")])
        return cls(status, compact_json(value), headers, **kwargs)

    @classmethod
    def ok(cls, **kwargs):
        return cls.json(200, {"status": "ok"}, **kwargs)

    @classmethod
    def redirect(cls, status, location, **kwargs):
        return cls(status, b"", [("Location", location)], **kwargs)

    @classmethod
    def hang(cls):
        return cls(action="hang")

    @classmethod
    def close(cls):
        return cls(action="close")

    @classmethod
    def reset(cls):
        return cls(action="reset")

    @classmethod
    def raw(cls, data):
        return cls(body=data, action="raw")

    def _reason(self):
        if self.reason is not None:
            return self.reason
        try:
            return http.HTTPStatus(self.status).phrase
        except ValueError:
            return "Status"

    def encoded_body(self):
        body = self.body
        if self.gzip is not None and not self.gzip_raw:
            body = gzip_module.compress(body, mtime=0)
        return body

    def head_and_body(self):
        """The bytes of the status line and headers, and the body bytes to send."""
        body = self.encoded_body()
        headers = list(self.headers)
        if self.gzip is not None:
            headers.append(self.gzip)
        if self.chunk_size:
            headers.append(("Transfer-Encoding", "chunked"))
            chunks = []  # joined once: repeated += on bytes is quadratic
            for i in range(0, len(body), self.chunk_size):
                piece = body[i:i + self.chunk_size]
                chunks.append(b"%x\r\n" % len(piece) + piece + b"\r\n")
            body = b"".join(chunks) + b"0\r\n\r\n"
        has_length = any(_text(n).lower() == "content-length" for n, _ in headers)
        if self.content_length == "auto":
            if not has_length and not self.chunk_size and self.status not in _NO_BODY_STATUSES:
                headers.append(("Content-Length", str(len(body))))
        elif self.content_length is not None:
            headers.append(("Content-Length", str(self.content_length)))
        lines = [b"HTTP/1.1 %d %s" % (self.status, _bytes(self._reason()))]
        lines += [_bytes(name) + b": " + _bytes(value) for name, value in headers]
        head = b"\r\n".join(lines) + b"\r\n\r\n"
        if self.send_bytes is not None:
            body = body[:self.send_bytes]
        return head, body


def _bytes(value):
    return value if isinstance(value, bytes) else str(value).encode("utf-8")


def _text(value):
    return value.decode("latin-1") if isinstance(value, bytes) else value


class Request:
    """One request as the broker received it."""

    def __init__(self, connection, raw, head, body, tls, alpn):
        self.connection = connection  # index of the connection it came on, from 0
        self.raw = raw  # the exact bytes received: head, CRLFCRLF, body
        self.head = head
        self.body = body  # the body bytes (de-chunked if the client chunked them)
        self.tls = tls
        self.alpn = alpn  # the protocol chosen by ALPN, None when none was offered
        lines = head.split(b"\r\n")
        parts = lines[0].split(b" ")
        self.method = parts[0].decode("latin-1")
        self.target = parts[1].decode("latin-1") if len(parts) > 1 else ""
        self.version = parts[2].decode("latin-1") if len(parts) > 2 else ""
        self.headers = []  # (name, value) as str (latin-1), in the order received
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            self.headers.append((name.decode("latin-1"), value.strip(b" \t").decode("latin-1")))

    def header(self, name):
        """The value of the first header called `name` (any letter case), or None."""
        values = self.header_values(name)
        return values[0] if values else None

    def header_values(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def header_names(self):
        return [n for n, _ in self.headers]

    def __repr__(self):
        return f"Request({self.raw!r})"


class ConnectionRecord:
    def __init__(self, index, tls):
        self.index = index
        self.tls = tls
        self.received = b""  # every byte read on the connection, requests included
        self.tls_error = None  # why the TLS handshake failed, when it did


class _Stopping(Exception):
    pass


class _PeerGone(Exception):
    pass


class Broker:
    """A scripted broker on 127.0.0.1 (or `host`, such as ::1), plain or TLS. Use as a
    context manager.

    `script` is a list of Step; each request takes the next one, in the order in
    which requests are completely read. A request beyond the script is answered with
    500 and the error "broker script exhausted". `tls` is an ssl.SSLContext for the
    server side, or None for plain HTTP.
    """

    def __init__(self, script=(), tls=None, read_timeout=10.0, max_hold=30.0, host="127.0.0.1"):
        self._host = host  # "::1" for an IPv6 broker
        self._script = list(script)
        self._tls = tls
        self._read_timeout = read_timeout
        self._max_hold = max_hold
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._requests = []
        self._connections = []
        self._open_sockets = set()
        self._threads = []
        self._listener = None
        self._acceptor = None
        self.port = None

    # -- set-up and teardown --------------------------------------------------

    def start(self):
        family = socket.AF_INET6 if ":" in self._host else socket.AF_INET
        self._listener = socket.create_server((self._host, 0), family=family, backlog=64)
        self._listener.settimeout(0.02)
        self.port = self._listener.getsockname()[1]
        self._acceptor = threading.Thread(target=self._accept_loop, daemon=True,
                                          name=f"broker-{self.port}")
        self._acceptor.start()
        return self

    def stop(self, timeout=5.0):
        """Closes the listener and every connection and joins all threads (bounded)."""
        self._stopping.set()
        deadline = time.monotonic() + timeout
        if self._acceptor is not None:
            self._acceptor.join(max(0.0, deadline - time.monotonic()))
        with self._lock:
            threads = list(self._threads)
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))
        with self._lock:
            for sock in list(self._open_sockets):
                _close_quietly(sock)
            self._open_sockets.clear()
        if self._listener is not None:
            _close_quietly(self._listener)
        stuck = [t.name for t in threads + [self._acceptor] if t is not None and t.is_alive()]
        if stuck:
            raise RuntimeError(f"broker threads did not stop: {stuck}")

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, exc, tb):
        try:
            self.stop()
        except RuntimeError:
            if exc_type is None:
                raise
        return False

    # -- what tests use ---------------------------------------------------------

    def url(self, path="", host=None, scheme=None, userinfo=None):
        scheme = scheme or ("https" if self._tls else "http")
        host = host or (f"[{self._host}]" if ":" in self._host else self._host)
        auth = f"{userinfo}@" if userinfo else ""
        return f"{scheme}://{auth}{host}:{self.port}{path}"

    def add(self, *steps):
        with self._lock:
            self._script.extend(steps)

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    @property
    def connections(self):
        with self._lock:
            return list(self._connections)

    def settle(self, timeout=1.0):
        """Waits until no connection is waiting to be accepted, so that the counts of
        connections and requests include everything the (finished) client sent."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self._listener], [], [], 0)
            if not readable:
                break
            time.sleep(0.02)
        time.sleep(0.1)
        return self

    def wait_for_requests(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.requests) >= count:
                return True
            time.sleep(0.01)
        return False

    # -- inside -----------------------------------------------------------------

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                record = ConnectionRecord(len(self._connections), self._tls is not None)
                self._connections.append(record)
                self._open_sockets.add(sock)
                thread = threading.Thread(target=self._serve, args=(sock, record), daemon=True,
                                          name=f"broker-{self.port}-conn{record.index}")
                self._threads.append(thread)
            thread.start()

    def _serve(self, sock, record):
        try:
            sock.settimeout(0.02)
            alpn = None
            if self._tls is not None:
                sock = self._tls.wrap_socket(sock, server_side=True,
                                             do_handshake_on_connect=False)
                with self._lock:
                    self._open_sockets.add(sock)
                if not self._handshake(sock, record):
                    return
                alpn = sock.selected_alpn_protocol()
            pending = b""
            first = True
            while True:
                request, pending = self._read_request(sock, record, pending, first, alpn)
                if request is None:
                    return
                first = False
                with self._lock:
                    self._requests.append(request)
                    step = self._script.pop(0) if self._script else Step.json(
                        500, {"error": "broker script exhausted"})
                if not self._play(sock, step):
                    return
        except (_Stopping, _PeerGone, OSError, ValueError):
            return
        finally:
            with self._lock:
                self._open_sockets.discard(sock)
            _close_quietly(sock)

    def _handshake(self, tls_sock, record):
        deadline = time.monotonic() + self._read_timeout
        while True:
            self._check(deadline)
            try:
                tls_sock.do_handshake()
                return True
            except (socket.timeout, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                continue
            except (ssl.SSLError, OSError) as error:
                record.tls_error = str(error)
                return False

    def _check(self, deadline):
        if self._stopping.is_set():
            raise _Stopping()
        if time.monotonic() > deadline:
            raise _PeerGone()

    def _recv(self, sock, record, deadline):
        while True:
            self._check(deadline)
            try:
                data = sock.recv(65536)
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            record.received += data
            return data

    def _read_exact(self, sock, record, pending, count, deadline):
        while len(pending) < count:
            data = self._recv(sock, record, deadline)
            if not data:
                raise _PeerGone()
            pending += data
        return pending[:count], pending[count:]

    def _read_request(self, sock, record, pending, first, alpn):
        # The first request must come promptly; a later one on the same connection
        # may never come (the client is done), which is no fault.
        deadline = time.monotonic() + (self._read_timeout if first else self._max_hold)
        while b"\r\n\r\n" not in pending:
            data = self._recv(sock, record, deadline)
            if not data:
                return None, b""
            pending += data
            if len(pending) > (1 << 20):
                raise _PeerGone()
        head, pending = pending.split(b"\r\n\r\n", 1)
        probe = Request(record.index, b"", head, b"", False, None)
        raw_body = b""
        if (probe.header("Transfer-Encoding") or "").lower() == "chunked":
            body = b""
            while True:
                while b"\r\n" not in pending:
                    data = self._recv(sock, record, deadline)
                    if not data:
                        raise _PeerGone()
                    pending += data
                size_line, pending = pending.split(b"\r\n", 1)
                size = int(size_line.split(b";")[0], 16)
                chunk, pending = self._read_exact(sock, record, pending, size + 2, deadline)
                raw_body += size_line + b"\r\n" + chunk
                body += chunk[:-2]
                if size == 0:
                    break
        else:
            length = int(probe.header("Content-Length") or 0)
            body, pending = self._read_exact(sock, record, pending, length, deadline)
            raw_body = body
        request = Request(record.index, head + b"\r\n\r\n" + raw_body, head, body,
                          self._tls is not None, alpn)
        return request, pending

    def _pause(self, seconds):
        if seconds > 0 and self._stopping.wait(seconds):
            raise _Stopping()

    def _send(self, sock, data):
        deadline = time.monotonic() + self._max_hold
        view = memoryview(data)
        while view:
            self._check(deadline)
            try:
                sent = sock.send(view)
            except (socket.timeout, ssl.SSLWantWriteError):
                continue
            view = view[sent:]

    def _play(self, sock, step):
        """Plays `step` on `sock`; True when the connection stays open for more."""
        if step.action == "hang":
            self._hold(sock)
            return False
        if step.action == "close":
            return False
        if step.action == "reset":
            _reset(sock)
            return False
        if step.action == "raw":
            self._send(sock, step.body)
            self._pause(step.pause_before_end)
            return False
        self._pause(step.delay)
        head, body = step.head_and_body()
        self._send(sock, head)
        if step.trickle:
            per_tick, interval = step.trickle
            for i in range(0, len(body), per_tick):
                self._send(sock, body[i:i + per_tick])
                self._pause(interval)
        else:
            self._send(sock, body)
        if step.then == "keep":
            return True
        self._pause(step.pause_before_end)
        if step.then == "reset":
            _reset(sock)
        elif step.then == "hang":
            self._hold(sock)
        elif step.then == "drip":
            interval = step.trickle[1] if step.trickle else 0.1
            deadline = time.monotonic() + self._max_hold
            while True:
                self._check(deadline)
                self._send(sock, b" ")
                self._pause(interval)
        return False

    def _hold(self, sock):
        """Keeps the connection open, reading and dropping whatever comes, until the
        peer closes it, the broker stops or max_hold passes."""
        deadline = time.monotonic() + self._max_hold
        record = ConnectionRecord(-1, False)
        while self._recv(sock, record, deadline):
            pass


def _reset(sock):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    _close_quietly(sock)


def _close_quietly(sock):
    try:
        sock.close()
    except OSError:
        pass


def dead_port():
    """A port on 127.0.0.1 where nothing listens (bound once, then released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


# ---------------------------------------------------------------------------
# Certificates
# ---------------------------------------------------------------------------

_shared_certs = None


def _der_item(data, at):
    """The contents of the DER item at `at`, and where the next item starts."""
    length, at = data[at + 1], at + 2
    if length & 0x80:
        size = length & 0x7F
        length, at = int.from_bytes(data[at:at + size], "big"), at + size
    return data[at:at + length], at + length


def ecdsa_signature_is_full_length(pem_path):
    """True when r and s of the certificate's P-256 signature both take all 32 bytes.

    Wine's chain engine turns the DER signature into r || s without padding either to
    the curve's size, so it refuses a valid signature whose r or s is shorter (about 1
    in 128): certificates that a run under Wine verifies are signed again until both
    are full length."""
    with open(pem_path) as f:
        certificate, _ = _der_item(ssl.PEM_cert_to_DER_cert(f.read()), 0)
    _, at = _der_item(certificate, 0)  # tbsCertificate
    _, at = _der_item(certificate, at)  # signatureAlgorithm
    bits, _ = _der_item(certificate, at)  # signatureValue: unused-bits byte, then DER
    pair, _ = _der_item(bits[1:], 0)
    r, at = _der_item(pair, 0)
    s, _ = _der_item(pair, at)
    return len(r.lstrip(b"\0")) == 32 and len(s.lstrip(b"\0")) == 32


def sign_until_full_length(sign, pem_path, attempts=64):
    """Calls sign() (which writes `pem_path`) until the signature is full length."""
    for _ in range(attempts):
        sign()
        if ecdsa_signature_is_full_length(pem_path):
            return
    raise RuntimeError(f"no full-length signature for {pem_path} in {attempts} attempts")


def shared_certs():
    """The throw-away certificates of this test process: made on first use, removed
    when the process exits."""
    global _shared_certs
    if _shared_certs is None:
        _shared_certs = Certs()
        atexit.register(_shared_certs.cleanup)
    return _shared_certs


class Certs:
    """A throw-away CA and server certificates, made with the openssl CLI.

    Names (files NAME.pem and NAME.key in `directory`):
      ca        the CA (CA:TRUE), self-signed
      server    signed by ca, SAN IP:127.0.0.1, IP:::1 and DNS:localhost
      otherhost signed by ca, SAN DNS:other.invalid only
      expired   signed by ca, SAN as server, validity already over
      selfsigned a self-signed leaf with the SAN of server, not signed by ca
      cnonly    signed by ca, CN=localhost and no SAN at all
      iponly    signed by ca, SAN IP:127.0.0.1 only, CN=localhost
    """

    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="dns-helper-e2e-certs-")
        try:
            self._make()
        except BaseException:
            self.cleanup()
            raise

    def path(self, name):
        return os.path.join(self.directory, name + ".pem")

    def key(self, name):
        return os.path.join(self.directory, name + ".key")

    def server_context(self, name="server"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.path(name), self.key(name))
        # Offered so that a client asking for HTTP/2 would get it: the tests check
        # that the tool never does.
        context.set_alpn_protocols(["h2", "http/1.1"])
        return context

    def cleanup(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def _openssl(self, *args):
        result = subprocess.run(["openssl", *args], cwd=self.directory, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        if result.returncode != 0:
            raise RuntimeError(f"openssl {' '.join(args)} failed: {result.stderr.decode()}")

    def _new_key(self, name):
        self._openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", name + ".key")

    def _write(self, name, text):
        with open(os.path.join(self.directory, name), "w") as f:
            f.write(text)

    def _leaf(self, name, san, days="2", cn=None):
        """A leaf signed by ca, with subject CN=`cn` (default: `name`) and, unless `san`
        is None, that subjectAltName."""
        self._new_key(name)
        self._openssl("req", "-new", "-key", name + ".key", "-subj", f"/CN={cn or name}",
                      "-out", name + ".csr")
        alt_names = f"subjectAltName={san}\n" if san is not None else ""
        self._write(name + ".ext", alt_names + "basicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        sign_until_full_length(lambda: self._openssl(
            "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", days, "-sha256", "-extfile", name + ".ext",
            "-out", name + ".pem"), self.path(name))

    def _make(self):
        self._new_key("ca")
        sign_until_full_length(lambda: self._openssl(
            "req", "-x509", "-new", "-key", "ca.key", "-subj", "/CN=dns-helper e2e CA",
            "-days", "2", "-sha256", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", "ca.pem"),
            self.path("ca"))
        server_san = "IP:127.0.0.1,IP:::1,DNS:localhost"
        self._leaf("server", server_san)
        self._leaf("otherhost", "DNS:other.invalid")
        self._leaf("cnonly", None, cn="localhost")
        self._leaf("iponly", "IP:127.0.0.1", cn="localhost")
        # A negative validity puts the end of validity a day before its start: the
        # certificate has expired.
        self._leaf("expired", server_san, days="-1")
        self._new_key("selfsigned")
        sign_until_full_length(lambda: self._openssl(
            "req", "-x509", "-new", "-key", "selfsigned.key", "-subj", "/CN=selfsigned",
            "-days", "2", "-sha256", "-addext", f"subjectAltName={server_san}",
            "-addext", "basicConstraints=critical,CA:FALSE", "-out", "selfsigned.pem"),
            self.path("selfsigned"))


# ---------------------------------------------------------------------------
# Windows runs
# ---------------------------------------------------------------------------

# The path of scripts/wine-prefix.sh when the runs go through Wine, else None.
WINE = os.environ.get("DNS_HELPER_WINE") or None

# tests/e2e/spawn.cc, built with the Windows build: starts the .exe with a command line
# of the test's choosing, or without a standard output or error handle.
SPAWN = os.path.abspath(os.environ.get("DNS_HELPER_SPAWN") or
                        os.path.join(os.path.dirname(BIN), "tests", "spawn.exe"))

# tests/e2e/hold_file.cc, built with the Windows build: holds a file open for reading
# without write sharing, as many Windows log readers do.
HOLD_FILE = os.path.abspath(os.environ.get("DNS_HELPER_HOLD_FILE") or
                            os.path.join(os.path.dirname(BIN), "tests", "hold_file.exe"))

# What scripts/wine-prefix.sh sets for a run in its prefix.
_WINE_VARIABLES = ("WINEPREFIX", "WINEARCH", "WINEDEBUG", "WINEDLLOVERRIDES", "WINELOADER",
                   "WINESERVER", "LC_ALL")
_wine_environment = None
_wine_lock = threading.Lock()


def wine_environment(prefix=None):
    """The Wine variables of a run (HOME included), in the prefix that scripts/wine-prefix.sh
    uses or in `prefix`, after making sure that its persistent wineserver and Wine's
    services run. Runs then start the wine64 loader directly: going through the script
    every time costs some 0.17 s a run more here, for its lock and its check on the server.
    The default prefix's variables are worked out once per test process."""
    global _wine_environment
    with _wine_lock:
        if prefix is None and _wine_environment is not None:
            return dict(_wine_environment)
        script_env = dict(os.environ)
        if prefix is not None:
            script_env["DNS_HELPER_WINEPREFIX"] = prefix
        result = subprocess.run(
            ["bash", "-c", '. "$1" && wine_prefix_locked wine_prefix_start && env -0',
             "wine-environment", WINE],
            env=script_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, timeout=900)
        if result.returncode != 0:
            raise RuntimeError(f"cannot start the Wine prefix: {result.stderr.decode()}")
        variables = dict(item.split(b"=", 1) for item in result.stdout.split(b"\0")
                         if b"=" in item)
        env = {name: os.fsdecode(variables[os.fsencode(name)]) for name in _WINE_VARIABLES
               if os.fsencode(name) in variables}
        env["HOME"] = os.environ.get("HOME", "/root")
        if prefix is None:
            _wine_environment = env
        return dict(env)


def windows_path(path):
    """The Windows path of the absolute Unix `path` under Wine, which maps the Unix root
    to drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def executable_path():
    """The name the tool gives itself when its command line names none: the path of the
    running executable, as the system reports it."""
    path = os.path.realpath(BIN)
    return windows_path(path) if WINE else path


def windows_command_line(argv):
    """The Windows command line that CommandLineToArgvW splits into `argv` (texts).
    Entry 0 follows its own rule: it ends at the first blank outside double quotes and
    knows no escapes, so that it cannot hold a double quote."""
    first, rest = argv[0], list(argv[1:])
    if '"' in first:
        windows_cannot_run('entry 0 of a Windows command line cannot hold a double quote')
    if not first or " " in first or "\t" in first:
        first = f'"{first}"'
    return " ".join([first] + ([subprocess.list2cmdline(rest)] if rest else []))


def wide_hex(text):
    """`text` as the launcher's command-line argument: "x" and its UTF-16 code units in hex
    (a lone surrogate in `text` stays one)."""
    data = text.encode("utf-16-le", "surrogatepass")
    return "x" + "".join(f"{int.from_bytes(data[i:i + 2], 'little'):04x}"
                         for i in range(0, len(data), 2))


_WINDOWS_RUN = "Windows run: "


def windows_cannot_run(reason):
    """Ends the running test, or the running subTest row, as skipped: Windows or Wine makes
    it impossible, for `reason`. Only in a Windows run."""
    if WINE:
        raise unittest.SkipTest(_WINDOWS_RUN + reason)


def windows_cannot(test, reason):
    """In a Windows run, marks `test` (or its running subTest row) as one that Windows or
    Wine makes impossible, for `reason`; elsewhere it does nothing."""
    if WINE:
        test.skipTest(_WINDOWS_RUN + reason)


# The qemu-user program that runs another architecture's binary, else None.
QEMU = os.environ.get("DNS_HELPER_QEMU") or None


def qemu_cannot_run(reason):
    """Ends the running test, or the running subTest row, as skipped: running the binary
    under qemu-user makes it impossible, for `reason`. Only in a qemu run."""
    if QEMU:
        raise unittest.SkipTest("qemu-user run: " + reason)


def unix_only(reason):
    """Decorator: the test needs a Unix facility that Windows lacks (`reason` says which)."""
    return unittest.skipIf(WINE is not None, _WINDOWS_RUN + reason)


def _text_argument(value, what):
    """`value` (str or bytes) as the text a Windows program receives, when it is one."""
    if isinstance(value, str):
        return value
    try:
        return bytes(value).decode("utf-8")
    except UnicodeDecodeError:
        windows_cannot_run(f"{what} holds invalid UTF-8, which the UTF-16 of Windows cannot "
                           "carry")


# ---------------------------------------------------------------------------
# Running the tool
# ---------------------------------------------------------------------------

class Run:
    """The outcome of one run of the tool."""

    def __init__(self, code, stdout, stderr, log_exists, log_bytes, elapsed, argv, env):
        self.code = code
        self.stdout = stdout
        self.stderr = stderr
        self.log_exists = log_exists
        self.log_bytes = log_bytes
        self.log_lines = log_bytes.split(b"\n")[:-1] if log_bytes else []
        self.elapsed = elapsed
        self.argv = argv
        self.env = env

    def log_events(self):
        return [json.loads(line) for line in self.log_lines]

    def describe(self):
        return (f"argv={self.argv!r} exit={self.code} elapsed={self.elapsed:.2f}s\n"
                f"  stdout={self.stdout!r}\n  stderr={self.stderr!r}\n"
                f"  log={self.log_lines!r}")


def broker_env(url, key=API_KEY, timeout="5", **extra):
    """The settings of a run against `url`, with the request log in the run's working
    directory. `extra` adds or overrides variables (None removes one)."""
    env = {
        "DNS_KESTRAN_URL": url,
        "DNS_KESTRAN_API_KEY": key,
        "DNS_KESTRAN_TIMEOUT_SECONDS": timeout,
        "DNS_KESTRAN_LOG_PATH": "requests.log",
    }
    for name, value in extra.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def _env_value(env, name):
    value = env.get(name)
    if value is None:
        value = env.get(os.fsencode(name))
    if value is None:
        return b""
    return os.fsencode(value)


def binary_is_sanitized():
    """True when the binary was built with AddressSanitizer, which reserves terabytes
    of address space for its shadow memory: an address-space limit cannot work there."""
    global _sanitized
    if _sanitized is None:
        with open(BIN, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
            _sanitized = data.find(b"__asan_init") >= 0
    return _sanitized


_sanitized = None


def run_tool(args, env=None, timeout=10.0, argv0=None, empty_argv=False,
             close_stdout=False, close_stderr=False, stdout_file=None, broken_stdout=False,
             workdir=None, file_size_limit=None, check=True, address_space=None,
             command_line=None):
    """Runs the tool with `args` after entry 0 and returns a Run.

    The environment holds only `env` plus PATH; standard input is /dev/null; the
    working directory is `workdir` or a fresh temporary one (removed afterwards). On
    time-out the process is killed by its PID and the test fails. `argv0` is entry 0
    (default: "dns-helper", or under Wine the .exe's Windows path that Wine puts
    there); `empty_argv` starts it with no command-line entries at all; `close_stdout`
    / `close_stderr` start it with that descriptor closed (on Windows: with no such
    handle); `stdout_file` sends standard output to that path; `broken_stdout` gives it
    a pipe whose reading end is already closed; `file_size_limit` (bytes) sets its
    RLIMIT_FSIZE and `address_space` its RLIMIT_AS, as `ulimit -f` and `prlimit --as`
    set them (Unix only). `command_line` (Windows runs only; `args` then unused) is the
    exact Windows command line to start it with, a text that may hold what no argv can,
    such as an unpaired surrogate.

    With `check`, the invariants that hold for every run are asserted: the API key,
    from the environment or from its file, appears in no output and not in the log, no
    carriage return is written anywhere, at most one of the two streams carries
    anything, and what was written ends in a
    line feed.
    """
    env = dict(env or {})
    # The built-in default broker URL is not on this machine: a run that would reach
    # it must not happen.
    if not _env_value(env, "DNS_KESTRAN_URL").strip() and (
            _env_value(env, "DNS_KESTRAN_API_KEY").strip()
            or _env_value(env, "DNS_KESTRAN_API_KEY_FILE").strip()):
        raise AssertionError("refusing to run with the built-in broker URL and an API key")

    if command_line is not None:
        if not WINE:
            raise AssertionError("a raw command line needs a Windows run")
        argv = [command_line.encode("utf-8", "surrogatepass")]
    else:
        argv = [] if empty_argv else [os.fsencode(a) for a in
                                      ["dns-helper" if argv0 is None else argv0, *args]]
    if WINE:
        popen_args, full_env, timeout_at = _wine_invocation(
            argv, env, timeout, own_argv0=argv0 is None and not empty_argv,
            close_stdout=close_stdout, close_stderr=close_stderr,
            file_size_limit=file_size_limit, address_space=address_space,
            command_line=command_line)
        executable = None
    else:
        full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        full_env.update(env)
        timeout_at = timeout
        program, launch = BIN, argv
        if QEMU:
            if not argv:
                qemu_cannot_run("qemu-user cannot start a program with no command-line "
                                "entries: it always passes entry 0")
            # qemu-user puts the value of -0 in entry 0, the binary's arguments after it.
            program = QEMU
            launch = [os.fsencode(QEMU), b"-0", argv[0], os.fsencode(BIN), *argv[1:]]
        executable = program
        if close_stdout or close_stderr:
            # The shell closes the descriptor and then becomes the tool (same PID).
            redirs = (" >&-" if close_stdout else "") + (" 2>&-" if close_stderr else "")
            popen_args = ["/bin/sh", "-c", 'exec "$DNS_E2E_BIN" "$@"' + redirs, *launch]
            full_env["DNS_E2E_BIN"] = program
            executable = None
        else:
            popen_args = launch

    own_workdir = workdir is None
    if own_workdir:
        workdir = tempfile.mkdtemp(prefix="dns-helper-e2e-run-")
    keys = [_env_value(env, "DNS_KESTRAN_API_KEY"), _key_in_file(env, workdir)]
    stdout_target = subprocess.PIPE
    stdout_handle = None
    if stdout_file is not None:
        stdout_handle = open(stdout_file, "wb")
        stdout_target = stdout_handle
    elif broken_stdout:
        read_end, write_end = os.pipe()
        os.close(read_end)
        stdout_handle = os.fdopen(write_end, "wb")
        stdout_target = stdout_handle
    limits = []
    if file_size_limit is not None:
        limits.append(("RLIMIT_FSIZE", file_size_limit))
    if address_space is not None:
        limits.append(("RLIMIT_AS", address_space))
    preexec = None
    if limits:
        import resource  # Unix only: imported here so that the harness loads anywhere

        def preexec():
            for name, value in limits:
                resource.setrlimit(getattr(resource, name), (value, value))
    started = time.monotonic()
    try:
        proc = subprocess.Popen(popen_args, executable=executable, env=full_env, cwd=workdir,
                                stdin=subprocess.DEVNULL, stdout=stdout_target,
                                stderr=subprocess.PIPE, start_new_session=True,
                                preexec_fn=preexec)
    except BaseException:
        if stdout_handle:
            stdout_handle.close()
        if own_workdir:
            shutil.rmtree(workdir, ignore_errors=True)
        raise
    try:
        try:
            stdout, stderr = proc.communicate(timeout=timeout_at)
        except subprocess.TimeoutExpired:
            _kill(proc)
            raise AssertionError(f"dns-helper did not end within {timeout} s: argv={argv!r}")
        elapsed = time.monotonic() - started
        stdout = stdout or b""
        log_path = _env_value(env, "DNS_KESTRAN_LOG_PATH").strip() or b"dns-challenge.log"
        log_path = os.path.join(os.fsencode(workdir), log_path)
        log_exists = os.path.exists(log_path)
        log_bytes = b""
        if os.path.isfile(log_path):
            with open(log_path, "rb") as f:
                log_bytes = f.read()
    finally:
        _kill(proc)
        if stdout_handle:
            stdout_handle.close()
        if own_workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    run = Run(proc.returncode, stdout, stderr, log_exists, log_bytes, elapsed,
              [] if empty_argv else argv, env)
    if check:
        _check_invariants(run, keys)
    return run


def _key_in_file(env, workdir):
    """The key in the file that DNS_KESTRAN_API_KEY_FILE names (relative to `workdir`),
    b"" when it names no regular file of a size the tool would read."""
    name = _env_value(env, "DNS_KESTRAN_API_KEY_FILE").strip()
    if not name:
        return b""
    path = os.path.join(os.fsencode(workdir), name)
    try:
        if not os.path.isfile(path) or os.path.getsize(path) > 65536:
            return b""
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def _wine_invocation(argv, env, timeout, own_argv0, close_stdout, close_stderr,
                     file_size_limit, address_space, command_line):
    """The process arguments, environment and time limit of a run of the .exe under Wine.

    A run that leaves entry 0 to Wine (which puts the .exe's Windows path there) starts
    the wine64 loader on the .exe with the arguments as Unix argv, which Wine turns into
    the Windows command line. Any other entry 0, an empty command line and a missing
    standard handle go through the launcher, which hands the .exe the exact command line
    and handles; it ends the .exe itself when `timeout` passes, and a little later the
    launcher is killed by its PID."""
    if file_size_limit is not None:
        windows_cannot_run("Windows has no file-size limit for a process (ulimit -f)")
    if address_space is not None:
        windows_cannot_run("Windows has no address-space limit for a process (prlimit --as)")
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    full_env.update(wine_environment())
    for name, value in env.items():
        value = _text_argument(value, f"the environment variable {name}")
        if len(value.encode("utf-16-le", "surrogatepass")) > 2 * 32767:
            windows_cannot_run(f"the environment variable {name} is longer than the 32767 "
                               "characters Windows holds (Wine cuts it to its length modulo "
                               "32768)")
        full_env[_text_argument(name, "the name of an environment variable")] = value
    loader = full_env["WINELOADER"]
    if command_line is None:
        texts = [_text_argument(a, "an argument") for a in argv]
        if own_argv0 and not close_stdout and not close_stderr:
            return [loader, BIN, *texts[1:]], full_env, timeout
        if own_argv0:
            texts[0] = executable_path()
        command_line = windows_command_line(texts) if texts else ""
    options = [f"--timeout={int(timeout * 1000)}"]
    options += ["--no-stdout"] if close_stdout else []
    options += ["--no-stderr"] if close_stderr else []
    return ([loader, SPAWN, *options, windows_path(os.path.realpath(BIN)),
             wide_hex(command_line)], full_env, timeout + 10)


def _kill(proc):
    if proc.poll() is None:
        try:
            os.kill(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass
    for stream in (proc.stdout, proc.stderr):
        if stream:
            stream.close()


def _check_invariants(run, keys):
    problems = []
    for key in keys:
        # Trimmed of Unicode white space, as the tool trims it.
        key = key.decode("utf-8", "surrogateescape").strip().encode("utf-8", "surrogateescape")
        if len(key) < 6:
            continue
        for where, data in (("stdout", run.stdout), ("stderr", run.stderr), ("log", run.log_bytes)):
            if key in data:
                problems.append(f"the API key appears in {where}")
    for where, data in (("stdout", run.stdout), ("stderr", run.stderr), ("log", run.log_bytes)):
        if b"\r" in data:
            problems.append(f"{where} holds a carriage return")
    for where, data in (("stdout", run.stdout), ("stderr", run.stderr)):
        if data and not data.endswith(b"\n"):
            problems.append(f"{where} does not end in a line feed")
    if run.stdout and run.stderr:
        problems.append("both stdout and stderr were written")
    if problems:
        raise AssertionError("; ".join(problems) + "\n" + run.describe())


def in_parallel(*thunks, timeout=60.0):
    """Calls each thunk in its own thread and returns their results in order; an
    exception in a thunk is re-raised here."""
    results = [None] * len(thunks)
    errors = [None] * len(thunks)

    def work(i, thunk):
        try:
            results[i] = thunk()
        except BaseException as error:  # handed to the caller below
            errors[i] = error

    threads = [threading.Thread(target=work, args=(i, t), daemon=True)
               for i, t in enumerate(thunks)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + timeout
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    if any(t.is_alive() for t in threads):
        raise AssertionError(f"parallel work did not end within {timeout} s")
    for error in errors:
        if error is not None:
            raise error
    return results


# ---------------------------------------------------------------------------
# Assertions
# ---------------------------------------------------------------------------

class ToolTestCase(unittest.TestCase):
    """Assertions on a Run, shared by the test modules."""

    maxDiff = None

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        # A test whose name says that it needs a Unix facility is marked in a Windows run
        # even when it carries no unix_only reason of its own.
        for name, member in list(vars(cls).items()):
            if (name.startswith("test") and name.endswith("_unix_only") and callable(member)
                    and not getattr(member, "__unittest_skip__", False)):
                setattr(cls, name, unix_only("needs a Unix facility (named _unix_only)")(member))

    def assertOk(self, run, stdout=b"ok\n"):
        self.assertEqual((run.code, run.stdout, run.stderr), (0, stdout, b""), run.describe())

    def assertFailure(self, run, message, code=1):
        """Exit `code`, nothing on stdout, and exactly `message` plus a line feed on
        stderr (`message` str or bytes)."""
        message = message if isinstance(message, bytes) else message.encode()
        self.assertEqual((run.code, run.stdout, run.stderr), (code, b"", message + b"\n"),
                         run.describe())

    def assertFailureStartsWith(self, run, prefix, code=1):
        """Exit `code`, nothing on stdout, and one line on stderr that starts with
        `prefix`; returns that line without its line feed, as str."""
        prefix = prefix if isinstance(prefix, bytes) else prefix.encode()
        self.assertEqual(run.code, code, run.describe())
        self.assertEqual(run.stdout, b"", run.describe())
        self.assertTrue(run.stderr.startswith(prefix),
                        f"stderr should start with {prefix!r}\n" + run.describe())
        self.assertEqual(run.stderr.count(b"\n"), 1, "one line expected\n" + run.describe())
        self.assertTrue(run.stderr.endswith(b"\n"), run.describe())
        return run.stderr[:-1].decode("utf-8", "replace")

    def assertUsage(self, run, name):
        self.assertEqual((run.code, run.stdout, run.stderr), (2, b"", usage_text(name)),
                         run.describe())

    def assertNoTraffic(self, broker):
        broker.settle()
        self.assertEqual(len(broker.connections), 0,
                         f"the broker saw a connection: {broker.requests!r}")

    def assertNoLog(self, run):
        self.assertFalse(run.log_exists, "a log file was written\n" + run.describe())
