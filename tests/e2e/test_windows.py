"""What only the Windows build has, run under Wine: the UTF-16 command line and environment,
the splitting of a raw command line, Windows paths for the log and the trust store, line
ends, the log's sharing with readers and its refused names, and certificate checks through
the Windows chain engine with its time limit.

Registered with CTest for the Windows build only; run by hand elsewhere, every test here
is marked as skipped ("not a Windows build")."""

import hashlib
import json
import os
import select
import shutil
import ssl
import struct
import subprocess
import tempfile
import time
import unittest
import uuid

from support.harness import (API_KEY, BIN, HOLD_FILE, SPAWN, WINE, Broker, Step, ToolTestCase,
                     wide_hex, broker_env, executable_path, in_parallel, run_tool, shared_certs,
                     sign_until_full_length, usage_text, wine_environment, windows_path)

NOT_WINDOWS = "not a Windows build: set DNS_HELPER_WINE (tests/windows/run.sh does)"
PRESENT_TARGET = "/v1/acme/present"
# Runs that stop before the broker call still need settings that load.
DEAD_URL = "http://127.0.0.1:9"


def quoted(text):
    """`text` in double quotes as the tool's messages show it (texts without control
    characters)."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def body(fqdn, value):
    """The request body the tool sends for `fqdn` and `value` (texts without characters
    that its JSON writer escapes)."""
    return json.dumps({"fqdn": fqdn, "value": value}, separators=(",", ":"),
                      ensure_ascii=False).encode()


@unittest.skipUnless(WINE, NOT_WINDOWS)
class LineEndTest(ToolTestCase):
    """No carriage return anywhere, in any outcome: Windows programs add one before every
    line feed they write in text mode. The harness refuses one in every run; here each
    kind of output is seen once more, byte for byte, in pipes and in files."""

    def test_every_outcome_writes_bare_line_feeds(self):
        listing = {"status": "ok", "data": {"domains": ["a.example", "b.example"]}}
        cases = [
            # (name, command line after entry 0, broker script, code, stdout, stderr)
            ("success with listing", ["provision"], [Step.json(200, listing)], 0,
             b"ok\nProvisioned domains:\n- a.example\n- b.example\n", b""),
            ("broker failure", ["present", "a.example", "v"], [Step.json(500, {"error": "x"})],
             1, b"", b"broker call failed: status 500: x\n"),
            ("unknown command", ["bogus"], [], 1, b"", b'unknown command "bogus"\n'),
            ("usage", ["provision", "extra"], [], 2, b"", usage_text(executable_path())),
        ]
        for name, args, script, code, stdout, stderr in cases:
            with self.subTest(name), Broker(script) as broker:
                run = run_tool(args, env=broker_env(broker.url()))
                self.assertEqual((run.code, run.stdout, run.stderr), (code, stdout, stderr),
                                 run.describe())
                for line in run.log_lines:
                    self.assertTrue(line.startswith(b"{") and line.endswith(b"}"), line)
                self.assertEqual(len(run.log_lines), 2 if script else 0)

    def test_stdout_to_a_file(self):
        directory = tempfile.mkdtemp(prefix="dns-helper-e2e-win-")
        self.addCleanup(shutil.rmtree, directory, True)
        path = os.path.join(directory, "stdout.txt")
        listing = {"status": "ok", "data": {"domains": ["a.example"]}}
        with Broker([Step.json(200, listing)]) as broker:
            run = run_tool(["provision"], env=broker_env(broker.url()), stdout_file=path)
        self.assertEqual((run.code, run.stderr), (0, b""), run.describe())
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"ok\nProvisioned domains:\n- a.example\n")


@unittest.skipUnless(WINE, NOT_WINDOWS)
class UnicodeTest(ToolTestCase):
    """Text outside ASCII crosses the UTF-16 command line and environment of Windows and
    reaches the broker, the log and the file system as the same UTF-8."""

    def exchange(self, args=None, command_line=None, **env):
        with Broker([Step.ok()]) as broker:
            run = run_tool(args, env=broker_env(broker.url(), **env), command_line=command_line)
        self.assertOk(run)
        self.assertEqual(len(broker.requests), 1)
        return run, broker.requests[0]

    def test_arguments_reach_the_broker_byte_for_byte(self):
        cases = [
            ("_acme-challenge.caf\u00e9.example.", "\u00e0\u00e7\u00e9nts-\u00fc\u00df"),
            ("_acme-challenge.\u65e5\u672c\u8a9e.jp.", "\u4e2d\u6587\u5024"),
            ("_acme-challenge.\U0001F600.example.", "emoji-\U0001F600\U0001F680-\u2603"),
            ("_acme-challenge.\u0645\u062b\u0627\u0644.example.", "\u05e2\u05d1\u05e8\u05d9\u05ea"),
        ]
        for fqdn, value in cases:
            with self.subTest(fqdn=fqdn):
                run, request = self.exchange(["present", fqdn, value],
                                             DNS_KESTRAN_LOG_FULL_VALUE="1")
                self.assertEqual(request.body, body(fqdn, value))
                start, _ = run.log_events()
                self.assertEqual((start["fqdn"], start["value"]), (fqdn, value))
                self.assertEqual(start["value_sha256"],
                                 hashlib.sha256(value.encode()).hexdigest())

    def test_unpaired_surrogate_becomes_the_replacement_character(self):
        # A Windows command line may hold what no UTF-8 can: it arrives as U+FFFD.
        run, request = self.exchange(
            command_line="dns-helper present _acme-challenge.\ud800x.example. v\udfff")
        self.assertEqual(request.body, body("_acme-challenge.\ufffdx.example.", "v\ufffd"))
        run = run_tool([], env=broker_env(DEAD_URL), command_line="dns-helper \udbffBOGUS")
        self.assertFailure(run, 'unknown command "\ufffdbogus"')

    def test_api_key_outside_ascii_is_sent_as_utf8(self):
        key = "cl\u00e9-\u5bc6\u94a5-\U0001F511-secret"
        _, request = self.exchange(["present", "a.example", "v"], key=key)
        self.assertEqual(request.header_values("X-Api-Key"), [key.encode().decode("latin-1")])

    def test_log_path_outside_ascii(self):
        workdir = tempfile.mkdtemp(prefix="dns-helper-e2e-win-")
        self.addCleanup(shutil.rmtree, workdir, True)
        directory, name = "journ\u00e9e-\u65e5\u8a8c", "\U0001F4DC.log"
        cases = [
            # (DNS_KESTRAN_LOG_PATH, where the log lands below the working directory)
            (f"{directory}/{name}", [directory, name]),
            (windows_path(os.path.join(workdir, "\u00e5b\u00e7")) + "\\" + name,
             ["\u00e5b\u00e7", name]),
        ]
        for log_path, where in cases:
            with self.subTest(log_path=log_path), Broker([Step.ok()]) as broker:
                self.assertOk(run_tool(["present", "a.example", "v"], workdir=workdir,
                                       env=broker_env(broker.url(), DNS_KESTRAN_LOG_PATH=log_path)))
                with open(os.path.join(workdir, *where), "rb") as f:
                    self.assertEqual([json.loads(line)["event"] for line in f.read().splitlines()],
                                     ["request_start", "request_success"])

    def test_variable_names_are_case_insensitive(self):
        workdir = tempfile.mkdtemp(prefix="dns-helper-e2e-win-")
        self.addCleanup(shutil.rmtree, workdir, True)
        with Broker([Step.ok()]) as broker:
            env = {name.lower(): value for name, value in broker_env(broker.url()).items()}
            env["Dns_Kestran_Log_Path"] = env.pop("dns_kestran_log_path")
            self.assertOk(run_tool(["present", "a.example", "v"], env=env, workdir=workdir))
        self.assertEqual(broker.requests[0].header_values("X-Api-Key"), [API_KEY])
        with open(os.path.join(workdir, "requests.log"), "rb") as f:
            self.assertEqual(len(f.read().splitlines()), 2)


@unittest.skipUnless(WINE, NOT_WINDOWS)
class CommandLineSplittingTest(ToolTestCase):
    """A raw Windows command line split by CommandLineToArgvW, in the forms on which it,
    the C runtime and Wine agree: the fqdn arrives as the broker shows it."""

    def test_quoting_forms(self):
        cases = [
            # (the fqdn as written on the command line, as the tool receives it; None: the
            #  splitters disagree, and the form is run but not pinned)
            ('"a b.example"', "a b.example"),
            ('a\\"b.example', 'a"b.example'),
            ('"a\\\\"', "a\\"),
            ("a\\\\b.example", "a\\\\b.example"),  # backslashes before no quote stay
            ('"a\\\\\\"b"', 'a\\"b'),  # 2n+1 backslashes and a quote: n and the quote
            ('pre"quoted part"post', "prequoted partpost"),
            ('"tab\there"', "tab\there"),
            ('"\u00e9 \U0001F600"', "\u00e9 \U0001F600"),
            ('"a""b"', None),
        ]
        for written, received in cases:
            with self.subTest(written=written), Broker([Step.ok()]) as broker:
                run = run_tool([], env=broker_env(broker.url()),
                               command_line=f"dns-helper present {written} value")
                if received is None:
                    bodies = [json.loads(r.body) for r in broker.requests]
                    self.skipTest(f"not pinned: {written} splits differently in "
                                  "CommandLineToArgvW and the C runtimes of different years "
                                  f"(here: exit {run.code}, stderr {run.stderr[:20]!r}, "
                                  f"requests {bodies!r})")
                self.assertOk(run)
                self.assertEqual(broker.requests[0].body, body(received, "value"))

    def test_entry_zero_takes_no_escapes(self):
        cases = [
            # (command line, entry 0 as the usage text names it)
            ('"C:\\Program Files\\hooks\\dns-helper.exe" provision extra',
             "C:\\Program Files\\hooks\\dns-helper.exe"),
            ("C:\\hooks\\dns-helper.exe provision extra", "C:\\hooks\\dns-helper.exe"),
            ('"C:\\hooks\\" provision extra', "C:\\hooks\\"),
        ]
        for command_line, name in cases:
            with self.subTest(command_line=command_line):
                run = run_tool([], env=broker_env(DEAD_URL), command_line=command_line)
                self.assertUsage(run, name)


@unittest.skipUnless(WINE, NOT_WINDOWS)
class WindowsPathTest(ToolTestCase):
    """Log and trust-store paths in Windows forms: both separators, drive letters,
    extended lengths, and ".." resolved by the system itself."""

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="dns-helper-e2e-win-")
        self.addCleanup(shutil.rmtree, self.directory, True)

    def present(self, **env):
        with Broker([Step.ok()]) as broker:
            run = run_tool(["present", "a.example", "v"], env=broker_env(broker.url(), **env),
                           workdir=self.directory)
        self.assertOk(run)
        return run

    def events_at(self, *parts):
        with open(os.path.join(self.directory, *parts), "rb") as f:
            return [json.loads(line)["event"] for line in f.read().splitlines()]

    def test_log_paths(self):
        deep = ["d%02d-%s" % (i, "x" * 20) for i in range(14)]  # past the classic 260
        cases = [
            # (name, DNS_KESTRAN_LOG_PATH, where the log lands, below the working directory)
            ("backslashes", "logs\\sub\\x.log", ["logs", "sub", "x.log"]),
            ("both separators", "mixed/one\\two//x.log", ["mixed", "one", "two", "x.log"]),
            ("drive-absolute", windows_path(os.path.join(self.directory, "abs", "x.log")),
             ["abs", "x.log"]),
            ("root of the current drive", os.path.join(self.directory, "rooted", "x.log")
             .replace("/", "\\"), ["rooted", "x.log"]),
            ("'..' after a directory that never exists", "a\\..\\b\\x.log", ["b", "x.log"]),
            ("longer than 260 characters", "\\".join(deep + ["x.log"]), deep + ["x.log"]),
        ]
        for name, log_path, where in cases:
            with self.subTest(name):
                self.present(DNS_KESTRAN_LOG_PATH=log_path)
                self.assertEqual(self.events_at(*where), ["request_start", "request_success"])
        self.assertFalse(os.path.exists(os.path.join(self.directory, "a")))

    def test_trust_store_in_windows_forms(self):
        certs = shared_certs()
        hashed = os.path.join(self.directory, "hashed \u00e9")
        os.mkdir(hashed)
        ca_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", certs.path("ca")],
                                 check=True, capture_output=True, text=True,
                                 timeout=60).stdout.strip()
        shutil.copy(certs.path("ca"), os.path.join(hashed, ca_hash + ".0"))
        shutil.copy(certs.path("ca"), os.path.join(self.directory, "\u00e7a.pem"))
        missing = windows_path(os.path.join(self.directory, "none"))
        cases = [
            # (name, environment, what stands after the URL in the message, or None for ok)
            ("SSL_CERT_FILE, drive path", {"SSL_CERT_FILE": windows_path(certs.path("ca"))}, None),
            ("SSL_CERT_FILE, name outside ASCII",
             {"SSL_CERT_FILE": windows_path(os.path.join(self.directory, "\u00e7a.pem"))}, None),
            ("SSL_CERT_DIR, a list split at ';'",
             {"SSL_CERT_DIR": f"{missing};;{windows_path(hashed)}"}, None),
            ("SSL_CERT_FILE is a directory", {"SSL_CERT_FILE": windows_path(hashed)},
             f"tls: cannot load trusted certificates from {quoted(windows_path(hashed))}: "
             "not a regular file"),
            ("SSL_CERT_FILE is a directory, with a separator at the end",
             {"SSL_CERT_FILE": windows_path(hashed) + "/"},
             f"tls: cannot load trusted certificates from {quoted(windows_path(hashed) + '/')}: "
             "not a regular file"),
        ]
        for name, env, cause in cases:
            with self.subTest(name), Broker([Step.ok()],
                                            tls=certs.server_context("server")) as broker:
                run = run_tool(["present", "a.example", "v"], env=broker_env(broker.url(), **env))
                if cause is None:
                    self.assertOk(run)
                    self.assertEqual(len(broker.requests), 1)
                    continue
                message = self.assertFailureStartsWith(
                    run, f'broker call failed: http post: Post "{broker.url(PRESENT_TARGET)}": ')
                self.assertIn(cause, message)
                broker.settle()
                self.assertEqual(broker.connections, [])


class Holder:
    """hold_file.exe on `path`: holds the file open for reading without write sharing
    while told to. Stopped by its PID when the test ends."""

    def __init__(self, test, path):
        env = dict(wine_environment(), PATH=os.environ.get("PATH", "/usr/bin:/bin"))
        self.proc = subprocess.Popen([env["WINELOADER"], HOLD_FILE, windows_path(path)], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True)
        test.addCleanup(self.stop)
        self.pending = b""

    def tell(self, command, answer, timeout=30.0):
        """Sends `command` and waits for the line `answer`."""
        self.proc.stdin.write(command.encode() + b"\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            readable, _, _ = select.select([self.proc.stdout], [], [], max(0.0, left))
            if not readable:
                raise AssertionError(f"hold_file.exe did not answer {command!r} in {timeout} s")
            data = os.read(self.proc.stdout.fileno(), 4096)
            if not data:
                raise AssertionError(f"hold_file.exe ended: {self.proc.stderr.read()!r}")
            self.pending += data
        line, self.pending = self.pending.split(b"\n", 1)
        if line.strip() != answer.encode():
            raise AssertionError(f"hold_file.exe answered {line!r} to {command!r}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()


@unittest.skipUnless(WINE, NOT_WINDOWS)
class LogSharingTest(ToolTestCase):
    """A reader that opens the log without write sharing (.NET's File.OpenRead, many log
    viewers) makes every open for writing fail with a sharing violation. The tool tries
    again for up to 500 ms per line: a short hold costs no line, a long one costs both,
    and the run ends all the same."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="dns-helper-e2e-win-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.log = os.path.join(self.workdir, "requests.log")

    def present(self, broker):
        return run_tool(["present", "a.example", "v"], env=broker_env(broker.url()),
                        workdir=self.workdir, timeout=30)

    def test_a_short_hold_is_waited_out(self):
        holder = Holder(self, self.log)
        answer_after = 2.0
        with Broker([Step.ok(delay=answer_after)]) as broker:
            def hold_over_the_closing_line():
                # The request has arrived: the start line is written, and the closing one
                # comes when the broker answers. Held from now until 200 ms after that.
                if not broker.wait_for_requests(1, timeout=30):
                    raise AssertionError("the tool sent no request")
                answered_at = time.monotonic() + answer_after
                holder.tell("hold", "held")
                left = answered_at - time.monotonic()
                self.assertGreater(left, 0.3, "held too late to overlap the closing line")
                holder.tell(f"release {int((left + 0.2) * 1000)}", "released")

            run, _ = in_parallel(lambda: self.present(broker), hold_over_the_closing_line)
        self.assertOk(run)
        with open(self.log, "rb") as f:
            events = [json.loads(line)["event"] for line in f.read().splitlines()]
        self.assertEqual(events, ["request_start", "request_success"])

    def test_a_hold_for_the_whole_run_costs_the_lines_not_the_run(self):
        with Broker([Step.ok()]) as broker:
            usual = self.present(broker)
        self.assertOk(usual)
        os.remove(self.log)
        holder = Holder(self, self.log)
        holder.tell("hold", "held")
        with Broker([Step.ok()]) as broker:
            run = self.present(broker)
        holder.tell("release 0", "released")
        self.assertOk(run)
        self.assertEqual(len(broker.requests), 1)
        # Two lines, each given up after 500 ms, and Wine's start-up varies.
        self.assertLess(run.elapsed, usual.elapsed + 2.0, run.describe())
        self.assertEqual(os.path.getsize(self.log), 0)


@unittest.skipUnless(WINE, NOT_WINDOWS)
class RefusedLogNameTest(ToolTestCase):
    """Log paths whose last element names a device are never opened, and those with an
    element that ends in a space or a dot neither opened nor made; the run goes on as
    usual. NUL is the null device and takes the lines."""

    def test_refused_names_make_and_write_nothing(self):
        cases = [
            # (DNS_KESTRAN_LOG_PATH, what may appear below the working directory)
            ("CON", []), ("con.log", []), ("AUX", []), ("COM1", []), ("lpt1 .log", []),
            ("CONOUT$", []), ("logs\\Prn.txt", ["logs"]),
            ("x.log.", []), ("logs \\x.log", []), ("logs.\\x.log", []),
            ("a/b /x.log", []),
            # The null device: written to, and no file of that name appears.
            ("NUL", []), ("nul.log", []), ("logs\\nul", ["logs"]),
        ]
        for log_path, made in cases:
            with self.subTest(log_path=log_path), Broker([Step.ok()]) as broker:
                workdir = tempfile.mkdtemp(prefix="dns-helper-e2e-win-")
                self.addCleanup(shutil.rmtree, workdir, True)
                run = run_tool(["present", "a.example", "v"], workdir=workdir,
                               env=broker_env(broker.url(), DNS_KESTRAN_LOG_PATH=log_path))
                self.assertOk(run)
                self.assertEqual(len(broker.requests), 1)
                found = [os.path.relpath(os.path.join(d, name), workdir)
                         for d, dirs, files in os.walk(workdir) for name in dirs + files]
                self.assertEqual(sorted(found), made)


WIN_ACME_WRAPPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "contrib", "windows", "dns-helper-win-acme.cmd")


@unittest.skipUnless(WINE, NOT_WINDOWS)
class WinAcmeWrapperTest(ToolTestCase):
    """contrib/windows/dns-helper-win-acme.cmd under Wine's cmd: win-acme's default script
    arguments become present or cleanup with the record name and the token, the exit code
    is passed on, and a key variable of the caller's is left as it is."""

    def wrapper(self, arguments, env, workdir):
        """cmd /c WRAPPER ARGUMENTS, with the tool that DNS_HELPER names: (exit code, stderr)."""
        full_env = dict(wine_environment(), PATH=os.environ.get("PATH", "/usr/bin:/bin"),
                        DNS_HELPER=windows_path(os.path.realpath(BIN)), **env)
        line = f'cmd /c "{windows_path(os.path.realpath(WIN_ACME_WRAPPER))}" {arguments}'
        done = subprocess.run([full_env["WINELOADER"], SPAWN, "--timeout=30000",
                               "C:\\windows\\system32\\cmd.exe", wide_hex(line)],
                              env=full_env, cwd=workdir, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
        self.assertNotIn(API_KEY.encode(), done.stdout + done.stderr)
        return done.returncode, done.stderr

    def test_arguments_and_exit_codes(self):
        record = "_acme-challenge.example.org."
        cases = [
            # (arguments after the script, broker script, exit code, endpoint or None)
            (f"create example.org {record} t0ken", [Step.ok()], 0, "/v1/acme/present"),
            (f"delete example.org {record} t0ken", [Step.ok()], 0, "/v1/acme/cleanup"),
            (f"CREATE *.example.org {record} t0ken", [Step.ok()], 0, "/v1/acme/present"),
            (f"create example.org {record} t0ken", [Step.json(500, {"error": "x"})], 1,
             "/v1/acme/present"),
            (f"create example.org {record}", [], 2, None),
            (f"create example.org {record} t0ken extra", [], 2, None),
            (f"remove example.org {record} t0ken", [], 2, None),
            ("", [], 2, None),
        ]
        workdir = tempfile.mkdtemp(prefix="dns-helper-e2e-win-")
        self.addCleanup(shutil.rmtree, workdir, True)
        for arguments, script, code, target in cases:
            with self.subTest(arguments=arguments), Broker(script) as broker:
                got, stderr = self.wrapper(arguments, broker_env(broker.url()), workdir)
                self.assertEqual(got, code, stderr)
                if target is None:
                    self.assertIn(b"usage:", stderr)
                    self.assertNoTraffic(broker)
                    continue
                self.assertEqual([r.target for r in broker.requests], [target])
                self.assertEqual(broker.requests[0].body, body(record, "t0ken"))

    def test_a_key_variable_of_the_caller_is_kept(self):
        workdir = tempfile.mkdtemp(prefix="dns-helper-e2e-win-")
        self.addCleanup(shutil.rmtree, workdir, True)
        with open(os.path.join(workdir, "key"), "w") as f:
            f.write("k3y-from-the-file-2c9d\n")
        cases = [
            # (key settings, the key the broker sees)
            ({}, API_KEY),
            ({"DNS_KESTRAN_API_KEY": None, "DNS_KESTRAN_API_KEY_FILE": "key"},
             "k3y-from-the-file-2c9d"),
        ]
        for settings, key in cases:
            with self.subTest(settings=settings), Broker([Step.ok()]) as broker:
                env = broker_env(broker.url(), **settings)
                code, stderr = self.wrapper("create example.org _acme-challenge.example.org. t",
                                            env, workdir)
                self.assertEqual(code, 0, stderr)
                self.assertEqual(broker.requests[0].header_values("X-Api-Key"), [key])


def issuer_by_aia(directory, url):
    """A chain of three below the shared test CA: an intermediate CA, and a leaf for
    127.0.0.1 whose AIA caIssuers `url` is the only way to it. Returns the server's TLS
    context, which sends the leaf alone, and the intermediate in DER."""
    ca = shared_certs()

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=60)

    for name in ("intermediate", "leaf"):
        openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", name + ".key")
        openssl("req", "-new", "-key", name + ".key", "-subj", f"/CN=dns-helper e2e {name}",
                "-out", name + ".csr")
    with open(os.path.join(directory, "intermediate.ext"), "w") as f:
        f.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
    with open(os.path.join(directory, "leaf.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
                f"authorityInfoAccess=caIssuers;URI:{url}\n")
    sign_until_full_length(lambda: openssl(
        "x509", "-req", "-in", "intermediate.csr", "-CA", ca.path("ca"), "-CAkey", ca.key("ca"),
        "-set_serial", str(uuid.uuid4().int >> 64), "-days", "2", "-sha256",
        "-extfile", "intermediate.ext", "-out", "intermediate.pem"),
        os.path.join(directory, "intermediate.pem"))
    sign_until_full_length(lambda: openssl(
        "x509", "-req", "-in", "leaf.csr", "-CA", "intermediate.pem", "-CAkey",
        "intermediate.key", "-set_serial", str(uuid.uuid4().int >> 64), "-days", "2",
        "-sha256", "-extfile", "leaf.ext", "-out", "leaf.pem"),
        os.path.join(directory, "leaf.pem"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(directory, "leaf.pem"),
                            os.path.join(directory, "leaf.key"))
    with open(os.path.join(directory, "intermediate.pem")) as f:
        return context, ssl.PEM_cert_to_DER_cert(f.read())


def registry_root_entry(pem_path):
    """A .reg file that puts the certificate at `pem_path` into the machine's ROOT store:
    a key named by its SHA-1 holding a "Blob", the serialized form of a store element
    (property 32, the certificate itself: id, encoding 1, length, then the DER bytes)."""
    with open(pem_path) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    blob = struct.pack("<III", 32, 1, len(der)) + der
    thumbprint = hashlib.sha1(der).hexdigest().upper()
    return ("Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\Root\\"
            f"Certificates\\{thumbprint}]\r\n"
            f'"Blob"=hex:{",".join(f"{b:02x}" for b in blob)}\r\n')


@unittest.skipUnless(WINE, NOT_WINDOWS)
class ChainEngineTest(ToolTestCase):
    """With neither SSL_CERT_FILE nor SSL_CERT_DIR, the Windows chain engine decides on
    trust and OpenSSL on the name. The test CA is made a root of a throw-away copy of the
    prefix through its registry (Wine fills its ROOT store from the host's bundle and
    keeps no root added through CertAddEncodedCertificateToStore); the copy's wineserver
    is stopped and the copy removed afterwards. The host's bundle is never touched."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="dns-helper-e2e-prefix-")
        cls.prefix = os.path.join(cls.scratch, "wine")
        try:
            source = wine_environment()["WINEPREFIX"]
            subprocess.run(["cp", "-a", source, cls.prefix], check=True, timeout=300,
                           stdin=subprocess.DEVNULL)
            cls.wine_env = wine_environment(prefix=cls.prefix)
            reg_file = os.path.join(cls.scratch, "root.reg")
            with open(reg_file, "w", newline="") as f:
                f.write(registry_root_entry(shared_certs().path("ca")))
            imported = subprocess.run(
                [cls.wine_env["WINELOADER"], "reg", "import", windows_path(reg_file)],
                env=dict(cls.wine_env, PATH=os.environ.get("PATH", "/usr/bin:/bin")),
                stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            if imported.returncode != 0:
                raise RuntimeError(f"reg import failed: {imported.stdout!r} {imported.stderr!r}")
        except BaseException:
            cls.remove_prefix()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.remove_prefix()

    @classmethod
    def remove_prefix(cls):
        env = dict(os.environ, DNS_HELPER_WINEPREFIX=cls.prefix)
        if os.path.isdir(cls.prefix):
            subprocess.run([WINE, "stop"], env=env, stdin=subprocess.DEVNULL, timeout=60)
            # Until the server has gone, it may still write the registry into the copy.
            server = wine_environment().get("WINESERVER", "wineserver")
            subprocess.run([server, "-w"], env=dict(env, WINEPREFIX=cls.prefix),
                           stdin=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_trust_and_names_through_the_chain_engine(self):
        failed = "tls: failed to verify certificate: "
        cases = [
            # (certificate, host in the URL, the test CA a root, cause of failure or None)
            ("server", "127.0.0.1", True, None),
            ("server", "localhost", True, None),
            ("otherhost", "127.0.0.1", True, failed + "IP address mismatch"),
            ("otherhost", "localhost", True, failed + "hostname mismatch"),
            ("expired", "127.0.0.1", True, failed + "certificate has expired"),
            ("selfsigned", "127.0.0.1", True, failed + "self-signed certificate"),
            ("server", "127.0.0.1", False, failed + "unable to get local issuer certificate"),
        ]
        for cert, host, rooted, cause in cases:
            with self.subTest(cert=cert, host=host, rooted=rooted), Broker(
                    [Step.ok()], tls=shared_certs().server_context(cert)) as broker:
                env = broker_env(broker.url(host=host))
                if rooted:
                    env["WINEPREFIX"] = self.prefix
                run = run_tool(["present", "a.example", "v"], env=env)
                if cause is None:
                    self.assertOk(run)
                    self.assertEqual(len(broker.requests), 1)
                    continue
                self.assertFailure(run, f'broker call failed: http post: Post '
                                        f'"{broker.url(PRESENT_TARGET, host=host)}": {cause}')
                self.assertEqual(broker.requests, [])

    def test_an_issuer_fetched_on_demand_is_bounded_by_the_time_limit(self):
        # The server sends its leaf alone; the chain engine fetches the intermediate from
        # the leaf's AIA URL, from a server that answers at once or never.
        der_type = [("Content-Type", "application/pkix-cert")]
        for answers in (True, False):
            with self.subTest(issuer_served=answers):
                directory = tempfile.mkdtemp(prefix="dns-helper-e2e-aia-")
                self.addCleanup(shutil.rmtree, directory, True)
                with Broker() as aia:
                    url = aia.url(f"/{uuid.uuid4().hex}.cer")
                    tls, intermediate = issuer_by_aia(directory, url)
                    aia.add(*([Step(200, intermediate, der_type)] * 3 if answers
                              else [Step.hang()] * 3))
                    with Broker([Step.ok()], tls=tls) as broker:
                        env = broker_env(broker.url(), timeout="3", WINEPREFIX=self.prefix)
                        run = run_tool(["present", "a.example", "v"], env=env, timeout=60)
                    # The fetch may still sit in the server's queue when the run ends.
                    self.assertTrue(aia.wait_for_requests(1),
                                    "the issuer was not fetched: " + run.describe())
                if answers:
                    self.assertOk(run)
                    self.assertEqual(len(broker.requests), 1)
                    continue
                self.assertFailure(run, f'broker call failed: http post: Post '
                                        f'"{broker.url(PRESENT_TARGET)}": context deadline '
                                        'exceeded (Client.Timeout exceeded while awaiting '
                                        'headers)')
                self.assertLess(run.elapsed, 5.0, run.describe())
                self.assertEqual([e["event"] for e in run.log_events()],
                                 ["request_start", "request_error"])
                self.assertEqual(broker.requests, [])


if __name__ == "__main__":
    unittest.main()
