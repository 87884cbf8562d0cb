#!/usr/bin/env python3
"""Benchmarks of dns-helper against curl and a minimal C client, on 127.0.0.1 only.

Run with `make bench` (builds first). Prints a table of medians, ratios and peak RSS,
and the checks of the targets. Needs hyperfine, curl and GNU time (installed by
`make bench`). `bench/run.py memory` runs only the memory of large answers (GNU time
only), the answers that test the bound on the names held for the listing included;
`bench/run.py propagation` only the propagation check's cost (hyperfine).
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("DNS_HELPER_BIN", os.path.join(ROOT, "build", "dns-helper"))
KEY = "bench-key-" + os.urandom(6).hex()
RUNS = int(os.environ.get("BENCH_RUNS", "100"))
FQDN, VALUE = "_acme-challenge.example.test.", "bench-value"
BODY = json.dumps({"fqdn": FQDN, "value": VALUE}, separators=(",", ":"))


def sh(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def make_certs(d):
    sh(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem", "-days", "2", "-subj", "/CN=bench CA"],
       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sh(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", f"{d}/srv.key", "-out", f"{d}/srv.csr", "-subj", "/CN=127.0.0.1"],
       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(f"{d}/ext", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    sh(["openssl", "x509", "-req", "-in", f"{d}/srv.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
        "-CAcreateserial", "-out", f"{d}/srv.pem", "-days", "2", "-extfile", f"{d}/ext"],
       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_broker(d, name, tls):
    port_file = f"{d}/{name}.port"
    args = [sys.executable, os.path.join(ROOT, "bench", "bench_broker.py"), port_file]
    if tls:
        args += [f"{d}/srv.pem", f"{d}/srv.key"]
    proc = subprocess.Popen(args)
    for _ in range(200):
        if os.path.exists(port_file):
            return proc, int(open(port_file).read())
        time.sleep(0.05)
    proc.kill()
    raise SystemExit("bench broker did not start")


def hyperfine(d, name, commands, env, runs=RUNS):
    out = f"{d}/{name}.json"
    args = ["hyperfine", "-N", "--style", "none", "--warmup", "10", "--runs", str(runs), "--export-json", out]
    for label, cmd in commands:
        args += ["-n", label, cmd]
    sh(args, stdout=subprocess.DEVNULL, env=env)
    return {r["command"]: statistics.median(r["times"]) for r in json.load(open(out))["results"]}


def peak_rss_kib(cmd, env, runs=15):
    values = []
    for _ in range(runs):
        r = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True, timeout=120)
        values.append(int(r.stderr.strip().splitlines()[-1]))
    return statistics.median(values)


def run_measured(cmd, env):
    """Runs `cmd` under GNU time; returns its stdout, peak RSS in KiB and wall seconds."""
    with tempfile.NamedTemporaryFile("r") as report:
        started = time.monotonic()
        r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + cmd, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        wall = time.monotonic() - started
        if r.returncode != 0:
            raise SystemExit(f"{cmd} failed: {r.stderr[-300:]!r}")
        return r.stdout, int(report.read().strip().splitlines()[-1]), wall


# The answers that test the bound on the names held for the listing (bench_broker.py):
# each inflates to about 256 MiB and lists only a.example.
LISTING_BOUND = (("blankname", "256 MiB blank name"), ("replaced", "8 domains, each replaced"),
                 ("provthendom", "8 provisioned, then domains"), ("datanull", "8 data, each then null"),
                 ("onebyte", "64M one-byte names, later data"))
LISTING_BOUND_PEAK_KIB = 200 * 1024


def answer_memory(base_env, port):
    """Peak RSS of present and provision against a small gzip answer and one that
    inflates to 1 GiB in a member neither reads, of a provision that lists many
    domains, and of the answers that test the listing's bound. Returns the report
    lines and the checks."""
    bulk_mib = int(os.environ.get("BULK_MB", "1024"))
    names = int(os.environ.get("NAMES", "1000000"))
    listed = b"ok\nProvisioned domains:\n- a.example\n"
    rows, rss = [], {}
    for mode, label in (("gzsmall", "small gzip answer"), ("gzbulk", f"{bulk_mib} MiB unread (gzip)"),
                        ("names", f"{names} domains listed")) + LISTING_BOUND:
        env = dict(base_env, DNS_KESTRAN_URL=f"http://127.0.0.1:{port}/{mode}")
        for command in ("present", "provision"):
            if mode not in ("gzsmall", "gzbulk") and command == "present":
                continue
            args = [BIN, "present", FQDN, VALUE] if command == "present" else [BIN, "provision"]
            runs = [run_measured(args, env) for _ in range(3)]
            out = runs[0][0]
            if mode == "names":
                printed = len(out)
                ok = out.count(b"\n") == names + 2
            else:
                ok = out == (b"ok\n" if command == "present" else listed)
            if not ok:
                raise SystemExit(f"{command} against /{mode} printed {out[:200]!r}")
            rss[(mode, command)] = statistics.median(r[1] for r in runs)
            wall = statistics.median(r[2] for r in runs)
            rows.append(f"  {command:9} {label:28} {rss[(mode, command)]:9d} KiB  {wall:6.2f} s")
    checks = []
    for command in ("present", "provision"):
        grew = rss[("gzbulk", command)] - rss[("gzsmall", command)]
        checks.append((f"{command}: {bulk_mib} MiB unread adds < 4 MiB", grew < 4 * 1024, f"{grew:+d} KiB"))
    grew = rss[("names", "provision")] - rss[("gzsmall", "provision")]
    checks.append((f"{names} domains: RSS growth < 4x what is printed", grew < 4 * printed / 1024,
                   f"{grew} KiB for {printed // 1024} KiB printed"))
    for mode, label in LISTING_BOUND:
        peak = rss[(mode, "provision")]
        checks.append((f"listing bound, {label}: peak < 200 MiB", peak < LISTING_BOUND_PEAK_KIB,
                       f"{peak} KiB"))
    return rows, checks


def framing_memory(base_env, port):
    """Peak RSS of present against answers whose framing grows without end: a chunk-size
    line with 100 and 300 MiB of extension, and a trailer section of 100 MiB, each after
    an unfinished answer (so the run must read on). Returns the report lines and the
    checks."""
    rows, checks = [], []
    for mode, label in (("chunkext100", "5;x= + 100 MiB extension"),
                        ("chunkext300", "5;x= + 300 MiB extension"),
                        ("trailer100", "trailer section of 100 MiB")):
        env = dict(base_env, DNS_KESTRAN_URL=f"http://127.0.0.1:{port}/{mode}")
        runs = [run_measured([BIN, "present", FQDN, VALUE], env) for _ in range(3)]
        if runs[0][0] != b"ok\n":
            raise SystemExit(f"present against /{mode} printed {runs[0][0][:200]!r}")
        rss = statistics.median(r[1] for r in runs)
        wall = statistics.median(r[2] for r in runs)
        rows.append(f"  {'present':9} {label:28} {rss:9d} KiB  {wall:6.2f} s")
        checks.append((f"{label}: peak RSS < 64 MiB", rss < 64 * 1024, f"{rss} KiB"))
    return rows, checks


def propagation(base_env, http_url, d):
    """The median present with the propagation check on, against a DNS server on
    127.0.0.1 that already serves the record, beside today's present. Both go through
    /usr/bin/env, which sets the check's settings for one of them."""
    port_file = f"{d}/dns.port"
    proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "bench", "bench_dns.py"), port_file, VALUE])
    try:
        for _ in range(200):
            if os.path.exists(port_file):
                break
            time.sleep(0.05)
        port = int(open(port_file).read())
        env = dict(base_env, DNS_KESTRAN_URL=http_url)
        times = hyperfine(d, "propagation", [
            ("plain", f"/usr/bin/env {BIN} present {FQDN} {VALUE}"),
            ("check on", f"/usr/bin/env DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS=10 "
                         f"DNS_KESTRAN_PROPAGATION_NAMESERVERS=127.0.0.1:{port} {BIN} present {FQDN} {VALUE}"),
        ], env)
    finally:
        proc.kill()
        proc.wait(timeout=10)
    extra = (times["check on"] - times["plain"]) * 1000
    print(f"\npresent with the propagation check on (record already served, 127.0.0.1), median ms")
    print(f"  plain     {times['plain'] * 1000:8.2f}")
    print(f"  check on  {times['check on'] * 1000:8.2f}  (+{extra:.2f} ms)")
    return [("propagation check: median <= 5 ms above plain", extra <= 5.0, f"+{extra:.2f} ms")]


def propagation_only():
    d = tempfile.mkdtemp(prefix="dns-helper-bench.")
    plain = None
    try:
        plain, plain_port = start_broker(d, "plain", False)
        base_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DNS_KESTRAN_API_KEY": KEY,
                    "DNS_KESTRAN_LOG_PATH": f"{d}/bench.log"}
        checks = propagation(base_env, f"http://127.0.0.1:{plain_port}/plain", d)
        for label, ok, got in checks:
            print(f"  [{'met' if ok else 'MISSED'}] {label}: {got}")
    finally:
        if plain:
            plain.kill()
            plain.wait(timeout=10)
        shutil.rmtree(d, ignore_errors=True)


def memory_only():
    if not shutil.which("/usr/bin/time"):
        raise SystemExit("missing /usr/bin/time: run `make bench`")
    d = tempfile.mkdtemp(prefix="dns-helper-bench.")
    proc = None
    try:
        proc, port = start_broker(d, "plain", False)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DNS_KESTRAN_API_KEY": KEY,
               "DNS_KESTRAN_LOG_PATH": f"{d}/bench.log"}
        rows, checks = answer_memory(env, port)
        framing_rows, framing_checks = framing_memory(env, port)
        rows += framing_rows
        checks += framing_checks
        print("\npeak RSS by answer (median of 3 runs, wall time beside)")
        print("\n".join(rows))
        for label, ok, got in checks:
            print(f"  [{'met' if ok else 'MISSED'}] {label}: {got}")
    finally:
        if proc is not None:
            proc.kill()
            proc.wait(timeout=10)
        shutil.rmtree(d, ignore_errors=True)


def main():
    for tool in ("hyperfine", "curl", "/usr/bin/time", "cc"):
        if not shutil.which(tool):
            raise SystemExit(f"missing {tool}: run `make bench`")
    d = tempfile.mkdtemp(prefix="dns-helper-bench.")
    procs = []
    try:
        make_certs(d)
        sh(["cc", "-O2", "-o", f"{d}/floor", os.path.join(ROOT, "bench", "floor_client.c"), "-lssl", "-lcrypto"])
        plain, plain_port = start_broker(d, "plain", False)
        procs.append(plain)
        tls, tls_port = start_broker(d, "tls", True)
        procs.append(tls)

        base_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DNS_KESTRAN_API_KEY": KEY,
                    "DNS_KESTRAN_LOG_PATH": f"{d}/bench.log"}
        # Every command of a comparison runs under the same environment, which holds
        # the tool's settings (curl and the floor ignore them).
        def tool_cmd():
            return f"{BIN} present {FQDN} {VALUE}"

        def curl_cmd(url, extra=""):
            return (f"curl -sS -o /dev/null --http1.1 -X POST -H 'Content-Type: application/json' "
                    f"-H 'X-Api-Key: {KEY}' -H 'User-Agent: dns-helper/1.0' -H 'Accept-Encoding: gzip' "
                    f"-H 'Accept:' --data-binary '{BODY}' {extra} {url}/v1/acme/present")

        http_url = f"http://127.0.0.1:{plain_port}/plain"
        https_url = f"https://127.0.0.1:{tls_port}/plain"
        rows = []
        for proto, url, curl_extra, floor_extra in (
                ("http", http_url, "", ""),
                ("https", https_url, f"--cacert {d}/ca.pem", f" {d}/ca.pem")):
            port = plain_port if proto == "http" else tls_port
            env = dict(base_env, DNS_KESTRAN_URL=url)
            if proto == "https":
                env["SSL_CERT_FILE"] = f"{d}/ca.pem"
            times = hyperfine(d, proto, [
                ("dns-helper", tool_cmd()),
                ("curl", curl_cmd(url, curl_extra)),
                ("floor", f"{d}/floor {port} {KEY}{floor_extra}"),
            ], env)
            rss = {
                "dns-helper": peak_rss_kib([BIN, "present", FQDN, VALUE], env),
                "curl": peak_rss_kib(["sh", "-c", "exec " + curl_cmd(url, curl_extra)], base_env),
                "floor": peak_rss_kib(["sh", "-c", f"exec {d}/floor {port} {KEY}{floor_extra}"], base_env),
            }
            rows.append((proto, times, rss))

        print(f"\none `present`, whole process, median of {RUNS} runs (hyperfine), peak RSS median of 15")
        print(f"{'protocol':8} {'client':11} {'median ms':>10} {'vs curl':>8} {'peak RSS KiB':>13}")
        results = {}
        for proto, times, rss in rows:
            for client in ("dns-helper", "curl", "floor"):
                print(f"{proto:8} {client:11} {times[client] * 1000:10.2f} "
                      f"{times[client] / times['curl']:8.2f} {rss[client]:13d}")
            results[proto] = (times, rss)

        trailing = {}
        for label, mode in (("plain", "plain"), ("50 MiB trailing", "trailing"), ("endless body", "endless")):
            env = dict(base_env, DNS_KESTRAN_URL=f"http://127.0.0.1:{plain_port}/{mode}")
            trailing.update(hyperfine(d, mode, [(label, tool_cmd())], env))
        print("\nanswer followed by trailing data (dns-helper, median ms)")
        for label, t in trailing.items():
            print(f"  {label:16} {t * 1000:8.2f}  x{t / trailing['plain']:.2f}")

        big_env = dict(base_env, DNS_KESTRAN_URL=f"http://127.0.0.1:{plain_port}/big")
        big_rss = peak_rss_kib([BIN, "present", FQDN, VALUE], big_env, runs=5)
        big_size_kib = 50 * 1024
        print(f"\none 50 MiB JSON value (its data, which present does not read): peak RSS {big_rss} KiB "
              f"= {big_rss / big_size_kib:.2f}x the answer")

        propagation_checks = propagation(base_env, http_url, d)

        memory_rows, memory_checks = answer_memory(base_env, plain_port)
        framing_rows, framing_checks = framing_memory(base_env, plain_port)
        memory_rows += framing_rows
        memory_checks += framing_checks
        print("\npeak RSS by answer (median of 3 runs, wall time beside)")
        print("\n".join(memory_rows))

        log = f"{d}/concurrent.log"
        env = dict(base_env, DNS_KESTRAN_URL=http_url, DNS_KESTRAN_LOG_PATH=log)
        started = time.monotonic()
        sh(["sh", "-c", f"seq 200 | xargs -P8 -I{{}} {BIN} present {FQDN} value-{{}} >/dev/null"], env=env,
           timeout=300)
        wall = time.monotonic() - started
        lines = open(log, "rb").read().splitlines()
        parsed = sum(1 for line in lines if isinstance(json.loads(line), dict))
        print(f"\n200 runs, 8 at a time, one log file: {wall:.2f} s wall, {len(lines)} lines, {parsed} parse")

        print("\ntargets")
        checks = []
        for proto in ("http", "https"):
            times, rss = results[proto]
            checks.append((f"{proto}: median <= 0.7x curl", times["dns-helper"] <= 0.7 * times["curl"],
                           f"{times['dns-helper'] / times['curl']:.2f}x"))
            checks.append((f"{proto}: peak RSS <= curl", rss["dns-helper"] <= rss["curl"],
                           f"{rss['dns-helper']} vs {rss['curl']} KiB"))
        for label in ("50 MiB trailing", "endless body"):
            ratio = trailing[label] / trailing["plain"]
            checks.append((f"{label}: within 10% of plain", ratio <= 1.10, f"x{ratio:.2f}"))
        checks.append(("50 MiB value: RSS < 4x its size", big_rss < 4 * big_size_kib,
                       f"{big_rss / big_size_kib:.2f}x"))
        checks.append(("concurrent log: 400 whole lines", len(lines) == 400 and parsed == 400, f"{parsed}/400"))
        checks += memory_checks
        checks += propagation_checks
        for label, ok, got in checks:
            print(f"  [{'met' if ok else 'MISSED'}] {label}: {got}")
    finally:
        for p in procs:
            p.kill()
            p.wait(timeout=10)
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    if sys.argv[1:] == ["memory"]:
        memory_only()
    elif sys.argv[1:] == ["propagation"]:
        propagation_only()
    else:
        main()
