"""The request log through the real binary: two lines per broker call, their exact
keys and values, escaping, the value digest, and that nothing the log file does can
change what the run prints or its exit code."""

import hashlib
import json
import os
import re
import shutil
import tempfile

from support.harness import (API_KEY, Broker, Step, ToolTestCase, broker_env, dead_port, in_parallel,
                     run_tool, unix_only, windows_cannot)

TIMESTAMP = re.compile(rb'^\{"timestamp":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{0,8}[1-9])?Z)",')
FQDN = "_acme-challenge.Example.COM."


def sha(value):
    return hashlib.sha256(value).hexdigest()


class RequestLogTest(ToolTestCase):
    def setUp(self):
        self.broker = Broker().start()
        self.addCleanup(self.broker.stop)

    def run_logged(self, args, steps=(), url=None, **extra):
        self.broker.add(*steps)
        env = broker_env(url or self.broker.url(), **extra)
        return run_tool(args, env=env)

    def events(self, run, count=2):
        self.assertEqual(len(run.log_lines), count, run.describe())
        for line in run.log_lines:
            self.assertRegex(line, TIMESTAMP)
        return run.log_events()

    def assertSharedFields(self, start, closing):
        """Both lines of one run carry the same request fields."""
        for key in ("command", "url", "fqdn", "value", "value_sha256", "value_len"):
            self.assertEqual(start.get(key), closing.get(key), key)
        self.assertLessEqual(start["timestamp"], closing["timestamp"])

    def test_success_lines_exactly(self):
        value = b"  challenge value with inner blanks \t"
        run = self.run_logged(["present", f"  {FQDN} ", value],
                              [Step.json(200, {"status": "OK", "error": "warn <x>"})])
        self.assertOk(run)
        start, success = self.events(run)
        trimmed = value.strip()
        url = self.broker.url("/v1/acme/present")
        self.assertEqual(list(start), ["timestamp", "level", "event", "command", "url", "fqdn",
                                       "value_sha256", "value_len"])
        self.assertEqual(start, {"timestamp": start["timestamp"], "level": "info", "event": "request_start",
                                 "command": "present", "url": url, "fqdn": FQDN,
                                 "value_sha256": sha(trimmed), "value_len": len(trimmed)})
        keys = ["timestamp", "level", "event", "command", "url", "fqdn", "value_sha256", "value_len",
                "http_status", "success", "duration_ms", "response_status", "response_error"]
        if "duration_ms" not in success:  # an exchange under a millisecond has none
            keys.remove("duration_ms")
        self.assertEqual(list(success), keys)
        self.assertEqual((success["level"], success["event"], success["http_status"], success["success"],
                          success["response_status"], success["response_error"]),
                         ("info", "request_success", 200, True, "OK", "warn <x>"))
        self.assertSharedFields(start, success)
        self.assertIn(b'"response_error":"warn \\u003cx\\u003e"', run.log_lines[1])

    def test_full_value_escaping_and_raw_digest(self):
        value = b'a<b>&"q\\\xff\xe2\x80\xa8z'
        run = self.run_logged(["cleanup", FQDN, value], [Step.ok()], DNS_KESTRAN_LOG_FULL_VALUE=" On ")
        self.assertOk(run)
        start, success = self.events(run)
        for line in run.log_lines:
            self.assertIn(b'"fqdn":"' + FQDN.encode() + b'","value":"a\\u003cb\\u003e\\u0026\\"q\\\\\\ufffd\\u2028z",'
                          b'"value_sha256":"' + sha(value).encode() + b'","value_len":' +
                          str(len(value)).encode(), line)
        self.assertSharedFields(start, success)

    def test_broker_error_answer(self):
        run = self.run_logged(["present", FQDN, "v"],
                              [Step.json(503, {"status": "Down", "error": "try later"})])
        self.assertFailure(run, "broker call failed: status 503: try later")
        start, error = self.events(run)
        self.assertEqual((error["level"], error["event"], error["http_status"], error["error"],
                          error["response_status"], error["response_error"]),
                         ("error", "request_error", 503, "status 503: try later", "Down", "try later"))
        self.assertNotIn("success", error)
        self.assertSharedFields(start, error)

    def test_transport_failure_has_no_response_fields(self):
        url = f"http://user:pa55word@127.0.0.1:{dead_port()}/base"
        run = run_tool(["present", FQDN, "v"], env=broker_env(url))
        message = self.assertFailureStartsWith(run, "broker call failed: http post: Post ")
        self.assertNotIn("pa55word", message)
        start, error = self.events(run)
        masked = url.replace("pa55word", "***")
        self.assertEqual(start["url"], masked + "/v1/acme/present")
        self.assertEqual(error["error"], message[len("broker call failed: "):])
        self.assertIn(json.dumps(masked + "/v1/acme/present"), error["error"])
        for key in ("http_status", "response_status", "response_error", "success"):
            self.assertNotIn(key, error)
        self.assertNotIn(b"pa55word", run.log_bytes)

    def test_provision_carries_nothing_of_a_value(self):
        run = self.run_logged([" PROVISION "], [Step.json(200, {"status": "ok"})],
                              DNS_KESTRAN_LOG_FULL_VALUE="true")
        self.assertOk(run)
        for event in self.events(run):
            self.assertEqual(event["command"], "provision")
            self.assertTrue(event["url"].endswith("/v1/dns/provision"))
            for key in ("fqdn", "value", "value_sha256", "value_len"):
                self.assertNotIn(key, event)

    def test_duration_covers_the_exchange(self):
        run = self.run_logged(["present", FQDN, "v"], [Step.ok(delay=1.1)])
        self.assertOk(run)
        _, success = self.events(run)
        self.assertGreaterEqual(success["duration_ms"], 1100)
        self.assertLess(success["duration_ms"], 5000)

    def test_missing_directories_are_made_and_existing_lines_kept(self):
        workdir = tempfile.mkdtemp(prefix="dns-helper-e2e-log-")
        self.addCleanup(shutil.rmtree, workdir, True)
        log = os.path.join(workdir, "deep", "er", "x.log")
        for step in (Step.ok(), Step.ok()):
            self.broker.add(step)
            self.assertOk(run_tool(["present", FQDN, "v"],
                                   env=broker_env(self.broker.url(), DNS_KESTRAN_LOG_PATH=log)))
        with open(log, "rb") as f:
            events = [json.loads(line) for line in f.read().splitlines()]
        self.assertEqual([e["event"] for e in events],
                         ["request_start", "request_success", "request_start", "request_success"])
        self.assertEqual(os.stat(log).st_mode & 0o777, 0o644 & ~_umask())

    def test_unwritable_log_changes_nothing(self):
        workdir = tempfile.mkdtemp(prefix="dns-helper-e2e-log-")
        self.addCleanup(shutil.rmtree, workdir, True)
        os.mkdir(os.path.join(workdir, "a-directory"))
        with open(os.path.join(workdir, "a-file"), "w") as f:
            f.write("x")
        read_only = os.path.join(workdir, "read-only.log")
        with open(read_only, "w"):
            pass
        os.chmod(read_only, 0o444)
        paths = [os.path.join(workdir, "a-directory"), os.path.join(workdir, "ends-in-slash") + "/",
                 os.path.join(workdir, "a-file", "x.log"), "/dev/full", "/proc/no-such-dir/x.log"]
        if os.geteuid() != 0:  # root writes to a 0444 file anyway
            paths.append(read_only)
        for path in paths:
            with self.subTest(path=path):
                self.broker.add(Step.ok())
                self.assertOk(run_tool(["present", FQDN, "v"],
                                       env=broker_env(self.broker.url(), DNS_KESTRAN_LOG_PATH=path)))
                self.broker.add(Step.json(500, {"error": "boom"}))
                self.assertFailure(run_tool(["present", FQDN, "v"],
                                            env=broker_env(self.broker.url(), DNS_KESTRAN_LOG_PATH=path)),
                                   "broker call failed: status 500: boom")
        self.assertTrue(os.path.isdir(os.path.join(workdir, "ends-in-slash")))
        self.assertEqual(os.listdir(os.path.join(workdir, "a-directory")), [])

    def test_concurrent_runs_append_whole_lines(self):
        windows_cannot(self, "Wine 8 does not append atomically across processes: now and then "
                             "one run's line overwrites another's (Windows appends each write "
                             "whole at the end)")
        runs = 24
        self.broker.add(*[Step.ok() for _ in range(runs)])
        workdir = tempfile.mkdtemp(prefix="dns-helper-e2e-log-")
        self.addCleanup(shutil.rmtree, workdir, True)
        log = os.path.join(workdir, "shared.log")
        env = broker_env(self.broker.url(), DNS_KESTRAN_LOG_PATH=log, DNS_KESTRAN_LOG_FULL_VALUE="1")
        results = in_parallel(*[
            (lambda i=i: run_tool(["present", FQDN, f"value-{i:02d}-" + "x" * 3000], env=env))
            for i in range(runs)])
        for run in results:
            self.assertOk(run)
        with open(log, "rb") as f:
            data = f.read()
        self.assertTrue(data.endswith(b"\n"))
        events = [json.loads(line) for line in data.split(b"\n")[:-1]]
        self.assertEqual(len(events), 2 * runs)
        for i in range(runs):
            mine = [e["event"] for e in events if e["value"].startswith(f"value-{i:02d}-")]
            self.assertEqual(mine, ["request_start", "request_success"])


class LogLimitsTest(ToolTestCase):
    """A log that cannot take a whole line: the line is left out, never cut short, and
    the run goes on as if the log were not there."""

    def setUp(self):
        self.broker = Broker().start()
        self.addCleanup(self.broker.stop)

    def workdir(self):
        workdir = tempfile.mkdtemp(prefix="dns-helper-e2e-log-")
        self.addCleanup(shutil.rmtree, workdir, True)
        return workdir

    @unix_only("Windows has no file-size limit for a process (ulimit -f)")
    def test_file_size_limit_unix_only(self):
        """RLIMIT_FSIZE (ulimit -f): a line that would cross the limit is not written,
        and the limit never kills the run."""
        limit = 4096
        # A long closing line, so that room for request_start is not room for both.
        answer = Step.json(200, {"status": "ok", "error": "e" * 1000})
        self.broker.add(answer)
        probe = run_tool(["present", FQDN, "v"], env=broker_env(self.broker.url()))
        self.assertOk(probe)
        start_bytes = len(probe.log_lines[0]) + 1  # give or take the timestamp's fraction
        cases = [
            # (bytes in the log before the run, events the run adds)
            (limit, []),
            (limit - 1, []),
            (limit - start_bytes - 20, ["request_start"]),
            (0, ["request_start", "request_success"]),
        ]
        for before, events in cases:
            with self.subTest(before=before):
                workdir = self.workdir()
                existing = b"x" * (before - 1) + b"\n" if before else b""
                with open(os.path.join(workdir, "requests.log"), "wb") as f:
                    f.write(existing)
                self.broker.add(answer)
                run = run_tool(["present", FQDN, "v"], env=broker_env(self.broker.url()),
                               workdir=workdir, file_size_limit=limit)
                self.assertOk(run)
                self.assertEqual(run.log_bytes[:len(existing)], existing)
                self.assertEqual(_whole_events(run.log_bytes[len(existing):]), events,
                                 run.describe())
        self.assertEqual(len(self.broker.requests), 1 + len(cases))

    @unix_only("FIFOs: a Windows named pipe has no path in the file system (only \\\\.\\pipe\\)")
    def test_named_pipe_log_unix_only(self):
        """A log path that is a named pipe (FIFO): the run never waits for it, and a
        line reaches it whole in one piece or not at all."""
        both = ["request_start", "request_success"]
        cases = [
            # (name, a reader holds the pipe open, fill the pipe, then read back this
            #  many bytes, value length, events that reach the reader)
            ("nobody reads", False, False, 0, 10, None),
            ("a reader", True, False, 0, 10, both),
            ("lines longer than one atomic pipe write", True, False, 0, 6000, []),
            ("a full pipe", True, True, 0, 10, []),
            ("room for only part of a long line", True, True, 4096, 6000, []),
        ]
        for name, reader, fill, drain, value_len, events in cases:
            with self.subTest(name):
                fifo = os.path.join(self.workdir(), "requests.log")
                os.mkfifo(fifo)
                read_fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK) if reader else None
                if read_fd is not None:
                    self.addCleanup(os.close, read_fd)
                filler = _fill_pipe(fifo) if fill else 0
                if drain:
                    filler -= len(os.read(read_fd, drain))
                self.broker.add(Step.ok())
                run = run_tool(["present", FQDN, "v" * value_len],
                               env=broker_env(self.broker.url(), DNS_KESTRAN_LOG_PATH=fifo,
                                              DNS_KESTRAN_LOG_FULL_VALUE="1"))
                self.assertOk(run)
                if read_fd is None:
                    continue
                data = _read_available(read_fd)
                self.assertEqual(data[:filler], b"#" * filler)
                self.assertEqual(_whole_events(data[filler:]), events)


def _whole_events(data):
    """The event names of `data`, which must be whole JSON lines."""
    if data and not data.endswith(b"\n"):
        raise AssertionError(f"a torn line: {data[-200:]!r}")
    return [json.loads(line)["event"] for line in data.split(b"\n")[:-1]]


def _fill_pipe(fifo):
    """Writes to the named pipe `fifo` until it holds no more; returns the bytes
    written."""
    written = 0
    fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    try:
        for _ in range(1024):  # a pipe holds far less than 4 MiB
            try:
                written += os.write(fd, b"#" * 4096)
            except BlockingIOError:
                break
    finally:
        os.close(fd)
    return written


def _read_available(fd):
    """Everything that can be read from the non-blocking `fd` now."""
    chunks = []
    for _ in range(1024):
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask
