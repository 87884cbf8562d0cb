"""The local ACME test stack: pebble-challtestsrv, pebble and the demo broker.

Everything listens on 127.0.0.1 on ports that were free a moment before, lives in one
temporary directory and is stopped by its PID, on every path out of the test (the
children also get SIGTERM should the test process itself die).

    challtestsrv  the DNS server that pebble asks for _acme-challenge TXT records,
                  with a management HTTP API that the broker writes them through
    pebble        the ACME CA, serving HTTPS with a certificate of a throw-away CA
                  made here (the Debian package ships none)
    broker        tests/support/demo_broker.py --challtestsrv: checks the API key, records
                  every call, and turns present/cleanup into TXT records

KnotStack puts Knot DNS in challtestsrv's place: an authoritative server of one zone
that takes dynamic updates, which its broker (demo_broker.py --nsupdate) sends only
some seconds after it answered, as a DNS provider slow to serve a change would.
"""
import ctypes
import json
import os
import random
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
START_TIMEOUT_S = 30
STOP_TIMEOUT_S = 10

_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # A child left behind by a killed test would hold its ports until someone noticed.
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_udp_and_tcp_port():
    """A port that is free for both UDP and TCP (the DNS server listens on both)."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.bind(("127.0.0.1", 0))
            port = udp.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
                try:
                    tcp.bind(("127.0.0.1", port))
                except OSError:
                    continue
                return port
    raise RuntimeError("no port free for both UDP and TCP on 127.0.0.1")


def wait_until(what, probe, timeout_s=START_TIMEOUT_S, process=None):
    """Calls probe() until it returns a true value, at most timeout_s seconds."""
    deadline = time.monotonic() + timeout_s
    last_error = None
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"{what} exited with code {process.returncode} while starting")
        try:
            result = probe()
            if result:
                return result
        except (OSError, urllib.error.URLError, ValueError) as e:
            last_error = e
        time.sleep(0.1)
    raise RuntimeError(f"{what} did not answer within {timeout_s}s (last error: {last_error})")


# --- DNS -------------------------------------------------------------------------------

def _encode_name(name):
    labels = [label for label in name.rstrip(".").split(".") if label]
    return b"".join(bytes([len(label)]) + label.encode("ascii") for label in labels) + b"\0"


def _skip_name(packet, offset):
    while True:
        length = packet[offset]
        if length & 0xC0 == 0xC0:  # compression pointer ends the name
            return offset + 2
        offset += 1
        if length == 0:
            return offset
        offset += length


def query_txt(port, name, timeout_s=2.0, attempts=5):
    """The TXT values of `name` as the DNS server on 127.0.0.1:port answers them."""
    query_id = random.randrange(1 << 16)
    question = _encode_name(name) + struct.pack(">HH", 16, 1)  # TXT, IN
    query = struct.pack(">HHHHHH", query_id, 0x0100, 1, 0, 0, 0) + question
    for _ in range(attempts):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(timeout_s)
            s.sendto(query, ("127.0.0.1", port))
            try:
                packet, _ = s.recvfrom(65535)
            except socket.timeout:
                continue
        answer_id, flags, qdcount, ancount = struct.unpack(">HHHH", packet[:8])
        if answer_id != query_id:
            continue
        if flags & 0x000F not in (0, 3):  # NOERROR or NXDOMAIN: both say "no such TXT"
            raise RuntimeError(f"DNS server answered rcode {flags & 0x000F} for {name}")
        offset = 12
        for _ in range(qdcount):
            offset = _skip_name(packet, offset) + 4
        values = []
        for _ in range(ancount):
            offset = _skip_name(packet, offset)
            rtype, _, _, rdlength = struct.unpack(">HHIH", packet[offset:offset + 10])
            offset += 10
            rdata = packet[offset:offset + rdlength]
            offset += rdlength
            if rtype != 16:
                continue
            text, i = b"", 0
            while i < len(rdata):
                text += rdata[i + 1:i + 1 + rdata[i]]
                i += 1 + rdata[i]
            values.append(text.decode("utf-8", "replace"))
        return sorted(values)
    raise TimeoutError(f"no answer from the DNS server on port {port} for {name}")


# --- the stack -------------------------------------------------------------------------

def _run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=60, **kwargs)


def make_tls_material(directory):
    """A throw-away CA and a certificate for 127.0.0.1/localhost signed by it."""
    ca_key, ca_cert = directory / "ca.key", directory / "ca.pem"
    key, csr, cert = directory / "localhost.key", directory / "localhost.csr", directory / "localhost.pem"
    extensions = directory / "localhost.ext"
    extensions.write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                          "extendedKeyUsage=serverAuth\n")
    _run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
          "-nodes", "-keyout", ca_key, "-out", ca_cert, "-days", "2", "-subj", "/CN=acme test stack CA"])
    _run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
          "-keyout", key, "-out", csr, "-subj", "/CN=localhost"])
    _run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
          "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", extensions])
    return ca_cert, cert, key


def child_environment(extra=None):
    """The test's environment without proxies, trust overrides or dns-helper settings,
    plus `extra`."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("DNS_KESTRAN_") and k.lower() not in
           ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "ssl_cert_file", "ssl_cert_dir")}
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost"
    env.update(extra or {})
    return env


class Stack:
    """Starts the three servers; stop() ends each one that was started."""

    def __init__(self, workdir, api_key):
        self.workdir = Path(workdir)
        self.api_key = api_key
        self.processes = []  # (name, Popen), in start order
        self.broker_records = self.workdir / "broker-records.jsonl"

    def _start(self, name, args, env=None):
        output = open(self.workdir / f"{name}.out", "wb")
        try:
            process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=output,
                                       stderr=subprocess.STDOUT, cwd=self.workdir,
                                       env=child_environment(env), preexec_fn=_die_with_parent)
        finally:
            output.close()
        self.processes.append((name, process))
        return process

    def stop(self):
        for name, process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=STOP_TIMEOUT_S)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(timeout=STOP_TIMEOUT_S)
        self.processes.clear()

    def output_of(self, name):
        path = self.workdir / f"{name}.out"
        return path.read_text(errors="replace") if path.exists() else ""

    def start(self):
        self.tls_ca, cert, key = make_tls_material(self.workdir)
        self.tls_context = ssl.create_default_context(cafile=str(self.tls_ca))
        self._start_dns()
        self._start_pebble(cert, key)
        self._start_broker()

    def _start_dns(self):
        self._start_challtestsrv()

    def broker_dns_args(self):
        """Where the brokers publish the TXT records."""
        return ["--challtestsrv", self.challtestsrv_url]

    def _start_challtestsrv(self):
        self.dns_port = free_udp_and_tcp_port()
        self.challtestsrv_port = free_tcp_port()
        process = self._start("challtestsrv", [
            "pebble-challtestsrv", "-dns01", f"127.0.0.1:{self.dns_port}",
            "-management", f"127.0.0.1:{self.challtestsrv_port}",
            "-http01", "", "-https01", "", "-tlsalpn01", ""])
        self.challtestsrv_url = f"http://127.0.0.1:{self.challtestsrv_port}"
        wait_until("pebble-challtestsrv management API", lambda: self._post_plain(
            self.challtestsrv_url + "/clear-txt", {"host": "probe.example.test."}), process=process)
        wait_until("pebble-challtestsrv DNS", lambda: query_txt(
            self.dns_port, "probe.example.test", timeout_s=0.5, attempts=1) == [], process=process)

    def _start_pebble(self, cert, key):
        self.pebble_port = free_tcp_port()
        self.pebble_management_port = free_tcp_port()
        config = self.workdir / "pebble-config.json"
        config.write_text(json.dumps({"pebble": {
            "listenAddress": f"127.0.0.1:{self.pebble_port}",
            "managementListenAddress": f"127.0.0.1:{self.pebble_management_port}",
            "certificate": str(cert),
            "privateKey": str(key),
            # Ports of the HTTP-01 and TLS-ALPN-01 validations, which no test uses.
            "httpPort": free_tcp_port(),
            "tlsPort": free_tcp_port(),
            "ocspResponderURL": "",
            "externalAccountBindingRequired": False,
        }}))
        process = self._start("pebble", [
            "pebble", "-config", str(config), "-dnsserver", f"127.0.0.1:{self.dns_port}"], env={
            "PEBBLE_VA_NOSLEEP": "1",
            "PEBBLE_WFE_NONCEREJECT": "0",
            # Every order must be validated afresh, so that every run calls the hook.
            "PEBBLE_AUTHZREUSE": "0",
        })
        self.directory_url = f"https://127.0.0.1:{self.pebble_port}/dir"
        wait_until("pebble", lambda: self._get(self.directory_url), process=process)
        self.pebble_root = self.workdir / "pebble-root.pem"
        self.pebble_root.write_bytes(wait_until("pebble root certificate", lambda: self._get(
            f"https://127.0.0.1:{self.pebble_management_port}/roots/0"), process=process))

    def _start_broker(self):
        self.broker_url = self.start_broker("broker", self.broker_records)

    def start_broker(self, name, records, extra_args=()):
        """Starts one more demo broker publishing into the stack's DNS server, recording
        its calls in `records`; returns its base URL."""
        port_file = self.workdir / f"{name}.port"
        process = self._start(name, [
            sys.executable, str(REPO / "tests" / "support" / "demo_broker.py"), "--port", "0",
            "--port-file", str(port_file), "--api-key", self.api_key,
            "--records", str(records), *self.broker_dns_args(), *extra_args])
        port = wait_until(name, lambda: port_file.exists() and port_file.read_text(),
                          process=process)
        wait_until(name, lambda: socket.create_connection(
            ("127.0.0.1", int(port)), timeout=1).close() or True, process=process)
        return f"http://127.0.0.1:{int(port)}"

    def _opener(self):
        return urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                           urllib.request.HTTPSHandler(context=self.tls_context))

    def _get(self, url):
        with self._opener().open(url, timeout=2) as answer:
            return answer.read()

    def _post_plain(self, url, body):
        request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST")
        with self._opener().open(request, timeout=2) as answer:
            return answer.status == 200

    def txt_values(self, name):
        return query_txt(self.dns_port, name)

    def record_count(self, records=None):
        return len(self.records_since(0, records))

    def records_since(self, start, records=None):
        """The broker's records of the calls after the first `start` ones (of the broker
        that records in `records`, by default the first one)."""
        records = records or self.broker_records
        if not records.exists():
            return []
        lines = records.read_text().splitlines()
        return [json.loads(line) for line in lines[start:]]

    def output_size(self, name):
        path = self.workdir / f"{name}.out"
        return path.stat().st_size if path.exists() else 0

    def output_since(self, name, size):
        """What `name` printed after its first `size` bytes."""
        with open(self.workdir / f"{name}.out", "rb") as output:
            output.seek(size)
            return output.read().decode(errors="replace")


class KnotStack(Stack):
    """The stack with Knot DNS as the authoritative server of `zone` on 127.0.0.1, which
    pebble asks and which takes dynamic updates from loopback; the brokers publish in
    it `publish_delay_s` seconds after answering a present."""

    KNOTD = shutil.which("knotd") or "/usr/sbin/knotd"

    def __init__(self, workdir, api_key, zone, publish_delay_s):
        super().__init__(workdir, api_key)
        self.zone = zone
        self.publish_delay_s = publish_delay_s

    def _start_dns(self):
        self.dns_port = free_udp_and_tcp_port()
        knot_dir = self.workdir / "knot"
        knot_dir.mkdir()
        (knot_dir / f"{self.zone}.zone").write_text(
            f"$ORIGIN {self.zone}.\n$TTL 60\n"
            "@ SOA ns1 hostmaster 1 3600 600 86400 60\n@ NS ns1\nns1 A 127.0.0.1\n")
        config = knot_dir / "knot.conf"
        config.write_text("\n".join([
            "server:",
            f'    rundir: "{knot_dir}"',
            f"    listen: 127.0.0.1@{self.dns_port}",
            "    udp-workers: 1",
            "    tcp-workers: 1",
            "    background-workers: 1",
            "log:",
            "  - target: stderr",
            "    any: info",
            "database:",
            f'    storage: "{knot_dir}"',
            "acl:",
            "  - id: loopback",
            "    address: 127.0.0.0/8",
            "    action: update",
            "template:",
            "  - id: default",
            f'    storage: "{knot_dir}"',
            # The zone file stays as written; the changes live in the journal.
            "    zonefile-sync: -1",
            "    journal-content: changes",
            "    acl: loopback",
            "zone:",
            f"  - domain: {self.zone}",
        ]) + "\n")
        process = self._start("knotd", [self.KNOTD, "-c", str(config)])

        def zone_loaded():
            # Until the zone is loaded Knot refuses questions about it; then a name
            # without records is NXDOMAIN, which reads as no TXT value.
            try:
                return query_txt(self.dns_port, "probe." + self.zone, timeout_s=0.5,
                                 attempts=1) == []
            except RuntimeError:
                return False
        wait_until("knotd", zone_loaded, process=process)

    def broker_dns_args(self):
        return ["--nsupdate", f"127.0.0.1:{self.dns_port}",
                "--publish-delay", str(self.publish_delay_s)]
