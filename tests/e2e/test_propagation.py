"""The propagation check after `present`, against a real authoritative DNS server.

Knot DNS runs as ordinary processes of the test on loopback addresses that the test
picks, with zones that accept dynamic updates (RFC 2136). The scripted broker answers
`ok`; a thread of the test then publishes the TXT record by dynamic update after a
delay, as a DNS provider behind a broker would.

Two classes: runs that discover the zone's servers through the system's resolvers run in a
private mount namespace (`unshare -m`) whose /etc/resolv.conf names the loopback server,
with the servers on port 53, and need root, as CI has; runs given the servers by
DNS_KESTRAN_PROPAGATION_NAMESERVERS need neither, and run for the Windows build too (Wine
maps Winsock to the Linux stack, so the .exe reaches the knotd of the Linux side).
"""

import json
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from support import harness
from support.harness import Broker, Step, ToolTestCase, broker_env, run_tool

# Why a run through the discovery wrapper cannot be a qemu-user run.
QEMU_WRAPPER = ("the run goes through a shell script that starts the binary inside unshare -m, "
                "and qemu-user cannot start that script as the arm64 binary; the native run "
                "covers it")

KNOTD = shutil.which("knotd") or "/usr/sbin/knotd"
KNSUPDATE = shutil.which("knsupdate")
IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0
HAVE_KNOT = os.path.exists(KNOTD) and KNSUPDATE is not None
NEEDS_KNOT = "needs knotd and knsupdate (Debian's knot, knot-dnsutils)"

ZONE = "example.test"
CHILD = "acme.example.test"
CDN = "cdn.test"


def free_port(address):
    """A port free for UDP and TCP on `address`."""
    for _ in range(50):
        port = random.randint(20000, 60000)
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u, \
                    socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
                u.bind((address, port))
                t.bind((address, port))
            return port
        except OSError:
            continue
    raise AssertionError("no free port")


def free_prefix():
    """127.A.B: a loopback /24 whose .1 to .3 have port 53 free, so that runs of other
    suites on this machine do not collide with ours."""
    for _ in range(50):
        prefix = f"127.{random.randint(100, 250)}.{random.randint(1, 250)}"
        try:
            for host in (1, 2, 3):
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u, \
                        socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
                    u.bind((f"{prefix}.{host}", 53))
                    t.bind((f"{prefix}.{host}", 53))
            return prefix
        except OSError:
            continue
    raise AssertionError("no free loopback prefix")


def query_soa(address, port, zone):
    """The SOA serial that `address` serves for `zone`, or None."""
    return query_txt(address, port, zone, qtype=6)


def query_txt(address, port, name, qtype=16):
    """The raw answer count and bytes of a non-recursive query, or None on no reply."""
    qid = random.randint(0, 0xFFFF)
    question = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    packet = struct.pack(">HHHHHH", qid, 0, 1, 0, 0, 0) + question + struct.pack(">HH", qtype, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.5)
        try:
            s.sendto(packet, (address, port))
            data, _ = s.recvfrom(4096)
        except OSError:
            return None
    ancount = struct.unpack(">H", data[6:8])[0]
    return ancount, data


def send_notify(address, port, zone):
    """A NOTIFY for `zone`'s SOA, as a primary sends it to its secondaries."""
    question = b"".join(bytes([len(p)]) + p.encode() for p in zone.split(".")) + b"\0"
    packet = struct.pack(">HHHHHH", random.randint(0, 0xFFFF), 0x2400, 1, 0, 0, 0) + question + \
        struct.pack(">HH", 6, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        s.sendto(packet, (address, port))
        try:
            s.recvfrom(4096)
        except OSError:
            pass


class Knot:
    """One knotd process with its configuration, zones and storage in a temporary
    directory, stopped by its PID."""

    def __init__(self, listen, zones, secondary_of=None):
        self.dir = tempfile.mkdtemp(prefix="dns-helper-knot-")
        self.listen = listen
        self.proc = None
        lines = [
            "server:",
            f'    rundir: "{self.dir}"',
            "    listen: [ " + ", ".join(f"{a}@{p}" for a, p in listen) + " ]",
            "    udp-workers: 1",
            "    tcp-workers: 1",
            "    background-workers: 1",
            "log:",
            "  - target: stderr",
            "    any: info",
            "database:",
            f'    storage: "{self.dir}"',
            "acl:",
            "  - id: local",
            "    address: 127.0.0.0/8",
            "    action: [ update, transfer, notify ]",
        ]
        if secondary_of:
            lines += ["remote:", "  - id: primary", f"    address: {secondary_of[0]}@{secondary_of[1]}"]
        lines += [
            "template:",
            "  - id: default",
            f'    storage: "{self.dir}"',
            "    zonefile-sync: -1",
            "    journal-content: changes",
            "    semantic-checks: off",
            "    acl: local",
            "zone:",
        ]
        for name, text in zones.items():
            lines.append(f"  - domain: {name}")
            if secondary_of:
                lines.append("    master: primary")
            if text is not None:
                with open(os.path.join(self.dir, f"{name}.zone"), "w") as f:
                    f.write(text)
        self.conf = os.path.join(self.dir, "knot.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.zones = list(zones)

    def start(self):
        self.log = open(os.path.join(self.dir, "knotd.log"), "wb")
        self.proc = subprocess.Popen([KNOTD, "-c", self.conf], stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=self.log, start_new_session=True)
        address, port = self.listen[0]
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            if all((query_soa(address, port, z) or (0, b""))[0] > 0 for z in self.zones):
                return self
            time.sleep(0.1)
        self.stop()
        with open(os.path.join(self.dir, "knotd.log"), "rb") as f:
            raise AssertionError("knotd did not serve its zones:\n" + f.read().decode(errors="replace"))

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        if getattr(self, "log", None):
            self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def publish(address, port, zone, name, value):
    """Adds the TXT record by dynamic update."""
    script = (f"server {address} {port}\nzone {zone}.\n"
              f'update add {name}. 60 TXT "{value}"\nsend\n')
    subprocess.run([KNSUPDATE], input=script.encode(), check=True, timeout=10,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def zone_text(prefix):
    return f"""$ORIGIN {ZONE}.
$TTL 60
@ SOA ns1 hostmaster 1 3600 600 86400 60
@ NS ns1
@ NS ns2
ns1 A {prefix}.1
ns2 A {prefix}.2
ns3 A {prefix}.3
_acme-challenge.www CNAME token.{CHILD}.
acme NS ns3
*.wild CNAME lb.{CDN}.
"""


def cdn_zone_text():
    return f"""$ORIGIN {CDN}.
$TTL 60
@ SOA ns3.{ZONE}. hostmaster.{ZONE}. 1 3600 600 86400 60
@ NS ns3.{ZONE}.
"""


def child_zone_text():
    return f"""$ORIGIN {CHILD}.
$TTL 60
@ SOA ns3.{ZONE}. hostmaster.{ZONE}. 1 3600 600 86400 60
@ NS ns3.{ZONE}.
"""


class KnotTestCase(ToolTestCase):
    """What both classes share: a fresh broker and label per test, and the record
    published by dynamic update to `update_server` (address, port) after a delay."""

    update_server = None

    def setUp(self):
        self.broker = Broker().start()
        self.addCleanup(self.broker.stop)
        self.label = f"t{random.randint(0, 10**9)}"
        self.publishing_at = None

    def publish_later(self, name, delay, zone=ZONE, notify_secondary_after=None):
        """After the broker has answered, waits `delay` s and publishes, noting in
        `publishing_at` when the update went out (no server can serve the record
        earlier); then, when asked, tells the secondary after another
        `notify_secondary_after` s."""
        def work():
            if not self.broker.wait_for_requests(1, timeout=20):
                return
            if stop.wait(delay):
                return
            self.publishing_at = time.monotonic()
            publish(*self.update_server, zone, name, self.value)
            if notify_secondary_after is not None and not stop.wait(notify_secondary_after):
                send_notify(f"{self.prefix}.2", 53, ZONE)
        stop = threading.Event()
        thread = threading.Thread(target=work, daemon=True)
        thread.start()

        def end():
            stop.set()
            thread.join(timeout=15)
        self.addCleanup(end)


@harness.unix_only("discovery asks the system's resolvers, on Windows the adapters' DNS "
                   "servers, which a test cannot point at a loopback server as it does "
                   "/etc/resolv.conf in a private mount namespace (unshare -m)")
@unittest.skipUnless(HAVE_KNOT, NEEDS_KNOT + " on Linux")
@unittest.skipUnless(IS_ROOT, "the servers listen on port 53 of loopback addresses and discovery "
                              "runs in a private mount namespace: both need root, as CI has")
class PropagationTest(KnotTestCase):
    """One primary (.1, and .3 for the delegated zone) and one secondary (.2) of
    example.test on a loopback /24 of their own."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = free_prefix()
        cls.primary_addr = f"{cls.prefix}.1"
        cls.update_server = (cls.primary_addr, 53)
        cls.primary = Knot([(cls.primary_addr, 53), (f"{cls.prefix}.3", 53)],
                           {ZONE: zone_text(cls.prefix), CHILD: child_zone_text(),
                            CDN: cdn_zone_text()})
        cls.primary.start()
        # The secondary learns of changes only by the NOTIFY that a test sends.
        cls.secondary = Knot([(f"{cls.prefix}.2", 53)], {ZONE: None},
                             secondary_of=(cls.primary_addr, 53))
        try:
            cls.secondary.start()
        except BaseException:
            cls.primary.stop()
            raise
        cls.tmp = tempfile.mkdtemp(prefix="dns-helper-propagation-")
        cls.resolv = os.path.join(cls.tmp, "resolv.conf")
        with open(cls.resolv, "w") as f:
            f.write(f"nameserver {cls.primary_addr}\noptions timeout:1 attempts:1\n")
        # The tool inside a private mount namespace that sees our resolv.conf.
        cls.wrapper = os.path.join(cls.tmp, "dns-helper-in-namespace")
        with open(cls.wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    f"exec unshare -m /bin/sh -c 'mount --bind {cls.resolv} /etc/resolv.conf "
                    f"&& exec {harness.BIN} \"$@\"' dns-helper \"$@\"\n")
        os.chmod(cls.wrapper, 0o755)

    @classmethod
    def tearDownClass(cls):
        cls.secondary.stop()
        cls.primary.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_present(self, name, timeout=20, **extra):
        """`present` through the wrapper, so that discovery asks our loopback server."""
        self.value = f"value-{self.label}"
        self.broker.add(Step.ok())
        env = broker_env(self.broker.url(), **extra)
        harness.qemu_cannot_run(QEMU_WRAPPER)
        saved = harness.BIN
        harness.BIN = self.wrapper
        try:
            return run_tool(["present", name, self.value], env=env, timeout=timeout)
        finally:
            harness.BIN = saved

    def served_by(self, address, name):
        answer = query_txt(address, 53, name)
        return answer is not None and self.value.encode() in answer[1]

    def test_ok_only_after_every_server_serves(self):
        name = f"_acme-challenge.{self.label}.{ZONE}"
        # The secondary gets the record by NOTIFY and IXFR 2 s after the primary.
        self.publish_later(name, 1.5, notify_secondary_after=2)
        run = self.run_present(name, DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS="20")
        self.assertEqual((run.code, run.stdout, run.stderr), (0, b"ok\n", b""), run.describe())
        self.assertGreaterEqual(run.elapsed, 3.5, run.describe())
        self.assertTrue(self.served_by(self.primary_addr, name))
        self.assertTrue(self.served_by(f"{self.prefix}.2", name))
        events = run.log_events()
        self.assertEqual([e["event"] for e in events],
                         ["request_start", "request_success", "propagation_success"])
        third = events[2]
        self.assertEqual(list(third), ["timestamp", "level", "event", "command", "url", "fqdn",
                                       "value_sha256", "value_len", "duration_ms", "servers"])
        self.assertEqual(third["level"], "info")
        for key in ("url", "fqdn", "value_sha256", "value_len"):
            self.assertEqual(third[key], events[1][key])
        self.assertEqual(third["servers"], [
            {"name": f"ns1.{ZONE}", "address": self.primary_addr, "served": True},
            {"name": f"ns2.{ZONE}", "address": f"{self.prefix}.2", "served": True},
        ])

    def test_delay_beyond_the_timeout(self):
        name = f"_acme-challenge.{self.label}.{ZONE}"
        self.publish_later(name, 8)
        run = self.run_present(name, DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS="2",
                               DNS_KESTRAN_LOG_FULL_VALUE="1")
        self.assertEqual(run.code, 1, run.describe())
        self.assertEqual(run.stdout, b"")
        self.assertEqual(run.stderr,
                         f"record not served: ns1.{ZONE} ({self.primary_addr}) and 1 more, "
                         f"after 2 s\n".encode())
        events = run.log_events()
        self.assertEqual([e["event"] for e in events],
                         ["request_start", "request_success", "propagation_error"])
        third = events[2]
        self.assertEqual(list(third), ["timestamp", "level", "event", "command", "url", "fqdn",
                                       "value", "value_sha256", "value_len", "duration_ms",
                                       "error", "servers"])
        self.assertEqual(third["level"], "error")
        self.assertEqual(third["value"], self.value)
        self.assertEqual(third["error"], run.stderr.decode().rstrip("\n"))
        self.assertGreaterEqual(third["duration_ms"], 2000)
        self.assertEqual([s["served"] for s in third["servers"]], [False, False])

    def test_secondary_lagging_past_the_timeout_is_named(self):
        name = f"_acme-challenge.{self.label}.{ZONE}"
        self.publish_later(name, 0, notify_secondary_after=10)
        run = self.run_present(name, DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS="3")
        self.assertEqual(run.code, 1, run.describe())
        self.assertEqual(run.stderr, f"record not served: ns2.{ZONE} ({self.prefix}.2), "
                                     f"after 3 s\n".encode())
        self.assertEqual([s["served"] for s in run.log_events()[2]["servers"]], [True, False])

    def test_cname_into_a_delegated_zone(self):
        # _acme-challenge.www.example.test is a CNAME to token.acme.example.test, whose
        # zone is delegated to ns3.
        name = f"_acme-challenge.www.{ZONE}"
        target = f"token.{CHILD}"
        self.label = f"cname{random.randint(0, 10**9)}"
        self.publish_later(target, 1.5, zone=CHILD)
        run = self.run_present(name, DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS="15")
        self.assertEqual((run.code, run.stdout, run.stderr), (0, b"ok\n", b""), run.describe())
        self.assertGreaterEqual(run.elapsed, 1.5)
        self.assertEqual(run.log_events()[2]["servers"], [
            {"name": f"ns3.{ZONE}", "address": f"{self.prefix}.3", "served": True}])

    def test_wildcard_cname_until_the_record_is_published(self):
        """*.wild.example.test is a CNAME to lb.cdn.test, which never has the value: the
        name is covered by the wildcard until the provider publishes it, 3 s after the
        broker's ok. Before, the chain was found once, at the start, and the wait polled
        lb.cdn.test's server to its end."""
        name = f"_acme-challenge.{self.label}.wild.{ZONE}"
        self.publish_later(name, 3, notify_secondary_after=0)
        run = self.run_present(name, DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS="15")
        self.assertEqual((run.code, run.stdout, run.stderr), (0, b"ok\n", b""), run.describe())
        self.assertIsNotNone(self.publishing_at, run.describe())
        self.assertTrue(self.served_by(self.primary_addr, name))
        # The final round's servers: those of example.test, where the chain now ends.
        self.assertEqual(run.log_events()[2]["servers"], [
            {"name": f"ns1.{ZONE}", "address": self.primary_addr, "served": True},
            {"name": f"ns2.{ZONE}", "address": f"{self.prefix}.2", "served": True},
        ])

    def test_check_off_asks_no_dns_server(self):
        """Without a positive timeout, and for cleanup, the run is today's: no DNS query,
        two log lines, `ok` alone."""
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(listener.close)
        listener.bind((f"{self.prefix}.4", 53))
        listener.setblocking(False)
        resolv = os.path.join(self.tmp, f"resolv-{self.label}.conf")
        with open(resolv, "w") as f:
            f.write(f"nameserver {self.prefix}.4\n")
        wrapper = os.path.join(self.tmp, f"wrapper-{self.label}")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    f"exec unshare -m /bin/sh -c 'mount --bind {resolv} /etc/resolv.conf "
                    f"&& exec {harness.BIN} \"$@\"' dns-helper \"$@\"\n")
        os.chmod(wrapper, 0o755)
        configured = f"{self.prefix}.4:53"
        cases = [
            ("unset", ["present"], {}),
            ("zero", ["present"], {"DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS": "0",
                                   "DNS_KESTRAN_PROPAGATION_NAMESERVERS": configured}),
            ("negative, broken list", ["present"],
             {"DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS": "-1",
              "DNS_KESTRAN_PROPAGATION_NAMESERVERS": "not a server"}),
            ("cleanup never waits", ["cleanup"],
             {"DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS": "5"}),
            ("cleanup with servers", ["cleanup"],
             {"DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS": "5",
              "DNS_KESTRAN_PROPAGATION_NAMESERVERS": configured}),
        ]
        harness.qemu_cannot_run(QEMU_WRAPPER)
        saved = harness.BIN
        harness.BIN = wrapper
        try:
            for label, command, extra in cases:
                with self.subTest(label):
                    self.broker.add(Step.ok())
                    run = run_tool([*command, f"_acme-challenge.{ZONE}", "v"],
                                   env=broker_env(self.broker.url(), **extra))
                    self.assertEqual((run.code, run.stdout, run.stderr), (0, b"ok\n", b""),
                                     run.describe())
                    self.assertEqual([e["event"] for e in run.log_events()],
                                     ["request_start", "request_success"])
                    with self.assertRaises(BlockingIOError):
                        listener.recvfrom(4096)
        finally:
            harness.BIN = saved


@unittest.skipUnless(HAVE_KNOT, NEEDS_KNOT)
class ConfiguredNameserverTest(KnotTestCase):
    """The servers given by DNS_KESTRAN_PROPAGATION_NAMESERVERS: no discovery, so no
    namespace and no port 53. One knotd serves example.test on 127.0.0.1 at a port it
    picks."""

    @classmethod
    def setUpClass(cls):
        cls.update_server = ("127.0.0.1", free_port("127.0.0.1"))
        cls.server = Knot([cls.update_server], {ZONE: f"""$ORIGIN {ZONE}.
$TTL 60
@ SOA ns1 hostmaster 1 3600 600 86400 60
@ NS ns1
ns1 A 127.0.0.1
"""}).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_ok_only_after_the_listed_server_serves(self):
        name = f"_acme-challenge.{self.label}.{ZONE}"
        entry = "%s:%d" % self.update_server
        self.value = f"value-{self.label}"
        self.broker.add(Step.ok())
        self.publish_later(name, 1.5)
        run = run_tool(["present", name, self.value], timeout=20, env=broker_env(
            self.broker.url(), DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS="15",
            DNS_KESTRAN_PROPAGATION_NAMESERVERS=f" {entry} "))
        ended = time.monotonic()
        self.assertOk(run)
        # The update went out 1.5 s after the broker's answer, before the run ended.
        self.assertIsNotNone(self.publishing_at, run.describe())
        self.assertLess(self.publishing_at, ended, run.describe())
        events = run.log_events()
        self.assertEqual([e["event"] for e in events],
                         ["request_start", "request_success", "propagation_success"])
        self.assertEqual(events[2]["servers"], [
            {"name": entry, "address": "127.0.0.1", "served": True}])

    def test_broken_server_list_stops_every_command(self):
        for command in ("present", "cleanup", "provision"):
            with self.subTest(command):
                args = [command] if command == "provision" else [command, f"x.{ZONE}", "v"]
                run = run_tool(args, env=broker_env(
                    self.broker.url(), DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS="5",
                    DNS_KESTRAN_PROPAGATION_NAMESERVERS="127.0.0.1:53,ns1.example.net"))
                self.assertEqual(run.code, 1)
                self.assertEqual(run.stderr, b'config error: DNS_KESTRAN_PROPAGATION_NAMESERVERS: '
                                             b'invalid entry "ns1.example.net"\n')
                self.assertEqual(run.log_lines, [])
        self.assertEqual(self.broker.requests, [])

    def test_entry_no_server_can_have_is_malformed(self):
        """Second entries that could never be asked: before, the run printed `ok` after
        asking only the first."""
        first = "%s:%d" % self.update_server
        for entry in ("[fe80::53]", "255.255.255.255", "[ff02::1]:53", "224.0.0.251:5353",
                      "0.0.0.0", "[::]:53"):
            with self.subTest(entry):
                run = run_tool(["present", f"x.{ZONE}", "v"], env=broker_env(
                    self.broker.url(), DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS="5",
                    DNS_KESTRAN_PROPAGATION_NAMESERVERS=f"{first},{entry}"))
                self.assertEqual((run.code, run.stdout, run.stderr),
                                 (1, b"", b'config error: DNS_KESTRAN_PROPAGATION_NAMESERVERS: '
                                          b'invalid entry "' + entry.encode() + b'"\n'),
                                 run.describe())
                self.assertEqual(run.log_lines, [])
        self.assertEqual(self.broker.requests, [])


if __name__ == "__main__":
    unittest.main()
