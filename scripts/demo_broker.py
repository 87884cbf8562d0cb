#!/usr/bin/env python3
"""A small local broker for demos and tests of dns-helper.

It answers the three endpoints the tool calls, checks the API key, keeps the
published challenge records in memory and appends every call it receives to a
JSON-lines record file (the API key is never recorded). It listens on 127.0.0.1 only.

    demo_broker.py --port 0 --api-key KEY --port-file PORTFILE [--records FILE]
                   [--domains a.example,b.example]
                   [--challtestsrv http://127.0.0.1:PORT] [--fail-present CODE]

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
"""
import argparse
import hmac
import json
import sys
import threading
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
                try:
                    self.dns.publish(fqdn, list(self.txt.get(fqdn, [])))
                except (OSError, urllib.error.URLError) as e:
                    return 502, {"status": "error", "error": f"dns server: {e}"}
        return 200, {"status": "ok"}


def make_handler(broker):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            if not broker.key_ok(self.headers.get("X-Api-Key")):
                code, answer = 401, {"status": "error", "error": "invalid API key"}
            else:
                code, answer = broker.handle(self.path, body)
            broker.record({"path": self.path, "body": body.decode("utf-8", "replace"),
                           "user_agent": self.headers.get("User-Agent"), "code": code})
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
    args = parser.parse_args()

    dns = ChallTestSrv(args.challtestsrv) if args.challtestsrv else None
    broker = Broker(args.api_key, [d for d in args.domains.split(",") if d], args.records, dns,
                    args.fail_present)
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
