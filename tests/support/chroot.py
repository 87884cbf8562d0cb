"""The tool run chrooted into a root of a test's own (a bare root, an installed package, an
unpacked image), as root."""

import os
import shutil
import subprocess
import time

from support.harness import API_KEY, Run


def run_in_root(root, argv, env, log_path, userspec=None, timeout=60.0):
    """Runs `argv` (paths inside the root) chrooted to `root`, as `userspec` ("UID:GID")
    if given, with exactly `env`, bounded by `timeout`; the request log is `log_path` inside
    the root. Returns a harness Run; the API key must appear nowhere in what it wrote."""
    chroot = shutil.which("chroot") or "/usr/sbin/chroot"
    user = [f"--userspec={userspec}"] if userspec else []
    started = time.monotonic()
    proc = subprocess.Popen([chroot, *user, root, *argv], env=env, cwd="/",
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        stdout, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate(timeout=10)
        raise AssertionError(f"{argv!r} did not end within {timeout} s in {root}")
    host_log = os.path.join(root, log_path.lstrip("/"))
    log_bytes = b""
    if os.path.isfile(host_log):
        with open(host_log, "rb") as f:
            log_bytes = f.read()
    run = Run(proc.returncode, stdout, stderr, os.path.exists(host_log), log_bytes,
              time.monotonic() - started, argv, env)
    for where, data in (("stdout", stdout), ("stderr", stderr), ("the log", log_bytes)):
        if API_KEY.encode() in data:
            raise AssertionError(f"the API key appears in {where}\n" + run.describe())
    return run
