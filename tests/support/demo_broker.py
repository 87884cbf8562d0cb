#!/usr/bin/env python3
"""A small local broker for demos and tests of dns-helper.

It answers the three endpoints the tool calls, checks the API key, keeps the
published challenge records in memory and appends every call it receives to a
JSON-lines record file, with the time it arrived (seconds since the epoch, "received";
the API key is never recorded). It listens on 127.0.0.1 only.

    demo_broker.py --port 0 --api-key KEY --port-file PORTFILE [--records FILE]
                   [--domains a.example,b.example]
                   [--challtestsrv http://127.0.0.1:PORT] [--fail-present CODE]
                   [--nsupdate ADDR:PORT [--publish-delay SECONDS]]

With --port 0 an ephemeral port is chosen and written to --port-file once the broker
is ready to accept connections.

With --challtestsrv the broker also publishes the records in a pebble-challtestsrv
DNS server through its management API, so that an ACME test CA which queries that
server sees them: present sets the TXT value, cleanup withdraws it and leaves the
other values of the same name in place. When the DNS server cannot be reached the
call is answered with 502.

With --fail-present CODE every present is answered with that status code and
{"status":"error","error":"internal error"}, and publishes nothing: a broker in
trouble, to show what an ACME client does when its hook fails. Cleanup still works.

With --nsupdate the broker publishes in an authoritative DNS server that accepts
dynamic updates (RFC 2136, sent with knsupdate) from 127.0.0.1, in the zone of the
--domains entry that the record name ends in. Present answers ok at once and adds the
value --publish-delay seconds later, as a DNS provider that is slow to serve a change
would; cleanup withdraws the value and cancels its publication if it is still to come,
so that nothing is left published after a failed run. Each publication, cancellation
and withdrawal is printed on stdout.
"""
import argparse
import hmac
import json
import re
import shutil
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class ChallTestSrv:
    """The management API of pebble-challtestsrv, which serves the published TXT records."""

    def __init__(self, base_url):
        self.base_url = base_url.rstrip("/")

    def _post(self, path, body):
        request = urllib.request.Request(self.base_url + path, data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"}, method="POST")
        # Loopback only: no proxy may stand between the broker and its DNS server.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=10) as answer:
            answer.read()

    def publish(self, fqdn, values):
        """Makes `values` the TXT values of `fqdn` (none: the name has no TXT record)."""
        host = fqdn if fqdn.endswith(".") else fqdn + "."
        # clear-txt drops every value of the name, so the ones still wanted go back in.
        self._post("/clear-txt", {"host": host})
        for value in values:
            self._post("/set-txt", {"host": host, "value": value})

    def present(self, fqdn, value, values):
        self.publish(fqdn, values)

    def cleanup(self, fqdn, value, values):
        self.publish(fqdn, values)


class DelayedNsupdate:
    """An authoritative DNS server that takes dynamic updates, and the delayed publisher
    in front of it."""

    def __init__(self, server, zones, delay_s):
        address, _, self.port = server.rpartition(":")
        self.address = address.strip("[]")  # knsupdate takes an IPv6 address bare
        if not self.address or not self.port.isdigit():
            raise ValueError(f"--nsupdate wants ADDR:PORT, not {server!r}")
        self.program = shutil.which("knsupdate")
        if self.program is None:
            raise ValueError("--nsupdate needs knsupdate (Debian's knot-dnsutils)")
        # The longest zone first, so that a record finds the zone it is nearest to.
        self.zones = sorted({z.lstrip("*.").rstrip(".") for z in zones if z}, key=len, reverse=True)
        self.delay_s = delay_s
        self.pending = {}  # (fqdn, value) -> the timer that will publish it
        # Held while an update is sent, so that a cancelled publication never runs
        # after the cleanup that cancelled it.
        self.lock = threading.Lock()

    def _zone_of(self, fqdn):
        # The name goes into knsupdate's script as it is, so it must be plain labels.
        if not re.fullmatch(r"[A-Za-z0-9_*-]+(\.[A-Za-z0-9_-]+)*\.?", fqdn):
            raise ValueError(f"not a DNS name: {fqdn!r}")
        name = fqdn.rstrip(".").lower()
        for zone in self.zones:
            if name == zone.lower() or name.endswith("." + zone.lower()):
                return zone
        raise ValueError(f"{fqdn} is in none of the broker's zones")

    def _update(self, verb, fqdn, value):
        # The value goes into knsupdate's script: every byte of it that could end the
        # string or the line is written as \DDD (the name was checked by _zone_of).
        host = fqdn if fqdn.endswith(".") else fqdn + "."
        quoted = "".join(chr(b) if 0x20 <= b < 0x7F and b not in b'"\\' else f"\\{b:03d}"
                         for b in value.encode())
        script = (f"server {self.address} {self.port}\nzone {self._zone_of(fqdn)}.\n"
                  f'update {verb} {host} 60 TXT "{quoted}"\nsend\n')
        subprocess.run([self.program, "-t", "5"], input=script.encode(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=20)
        print(f"{time.time():.6f} {verb} {host} {value}", flush=True)

    def _publish(self, key):
        with self.lock:
            if self.pending.pop(key, None) is None:
                return  # cancelled meanwhile
            try:
                self._update("add", *key)
            except (OSError, subprocess.SubprocessError, ValueError) as e:
                print(f"{time.time():.6f} failed to publish {key[0]}: {e}", flush=True)

    def present(self, fqdn, value, values):
        self._zone_of(fqdn)  # a name outside every zone is refused now, not later
        key = (fqdn, value)
        timer = threading.Timer(self.delay_s, self._publish, (key,))
        timer.daemon = True
        with self.lock:
            old = self.pending.pop(key, None)
            if old is not None:
                old.cancel()
            self.pending[key] = timer
        timer.start()

    def cleanup(self, fqdn, value, values):
        with self.lock:
            timer = self.pending.pop((fqdn, value), None)
            if timer is not None:
                timer.cancel()
                print(f"{time.time():.6f} cancel {fqdn} {value}", flush=True)
            self._update("delete", fqdn, value)


class Broker:
    def __init__(self, api_key, domains, records_path, dns=None, fail_present=0):
        self.api_key = api_key.encode()
        self.fail_present = fail_present
        self.domains = domains
        self.records_path = records_path
        self.dns = dns
        self.txt = {}  # fqdn -> list of values
        self.lock = threading.Lock()

    def record(self, entry):
        if not self.records_path:
            return
        with self.lock, open(self.records_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, sort_keys=True) + "\n")

    def key_ok(self, presented):
        return presented is not None and hmac.compare_digest(presented.encode("utf-8", "surrogateescape"), self.api_key)

    def handle(self, path, body):
        """Returns (status code, answer object) for one call."""
        if path == "/v1/dns/provision":
            return 200, {"status": "ok", "data": {"domains": self.domains}}
        if path not in ("/v1/acme/present", "/v1/acme/cleanup"):
            return 404, {"status": "error", "error": "no such endpoint"}
        try:
            req = json.loads(body)
            fqdn, value = req["fqdn"], req["value"]
        except (ValueError, KeyError, TypeError):
            return 400, {"status": "error", "error": "body must be {\"fqdn\":...,\"value\":...}"}
        if self.fail_present and path.endswith("/present"):
            return self.fail_present, {"status": "error", "error": "internal error"}
        with self.lock:
            values = self.txt.setdefault(fqdn, [])
            if path.endswith("/present"):
                if value not in values:
                    values.append(value)
            else:
                if value in values:
                    values.remove(value)
                if not values:
                    self.txt.pop(fqdn, None)
            if self.dns is not None:
                change = self.dns.present if path.endswith("/present") else self.dns.cleanup
                try:
                    change(fqdn, value, list(self.txt.get(fqdn, [])))
                except (OSError, urllib.error.URLError, subprocess.SubprocessError,
                        ValueError) as e:
                    return 502, {"status": "error", "error": f"dns server: {e}"}
        return 200, {"status": "ok"}


def make_handler(broker):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            received = time.time()
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            if not broker.key_ok(self.headers.get("X-Api-Key")):
                code, answer = 401, {"status": "error", "error": "invalid API key"}
            else:
                code, answer = broker.handle(self.path, body)
            broker.record({"path": self.path, "body": body.decode("utf-8", "replace"),
                           "user_agent": self.headers.get("User-Agent"), "code": code,
                           "received": received})
            payload = json.dumps(answer).encode()
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(payload)
            self.close_connection = True

        def log_message(self, fmt, *args):  # quiet: the record file is the log
            pass

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--api-key", required=True)
    parser.add_argument("--records", default="")
    parser.add_argument("--domains", default="example.test,*.example.test")
    parser.add_argument("--challtestsrv", default="",
                        help="management URL of a pebble-challtestsrv that serves the TXT records")
    parser.add_argument("--fail-present", type=int, default=0, metavar="CODE",
                        help="answer every present with this status code and publish nothing")
    parser.add_argument("--nsupdate", default="", metavar="ADDR:PORT",
                        help="DNS server to publish the TXT records in by dynamic update")
    parser.add_argument("--publish-delay", type=float, default=0.0, metavar="SECONDS",
                        help="with --nsupdate: publish this long after answering present")
    args = parser.parse_args()
    if args.nsupdate and args.challtestsrv:
        parser.error("--nsupdate and --challtestsrv exclude each other")
    if args.publish_delay and not args.nsupdate:
        parser.error("--publish-delay needs --nsupdate")

    domains = [d for d in args.domains.split(",") if d]
    dns = None
    if args.challtestsrv:
        dns = ChallTestSrv(args.challtestsrv)
    elif args.nsupdate:
        try:
            dns = DelayedNsupdate(args.nsupdate, domains, args.publish_delay)
        except ValueError as e:
            parser.error(str(e))
    broker = Broker(args.api_key, domains, args.records, dns, args.fail_present)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(broker))
    server.daemon_threads = True
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.replace(args.port_file + ".tmp", args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
