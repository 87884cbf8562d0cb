"""What the tests of the RPMs and the container image share: where the packages and the
release archives are, what an archive holds, the demo broker as a process, and runs of the
tool chrooted into an installed or unpacked root (arm64 through qemu-user).

Settings, from the environment:
  DNS_HELPER_PACKAGES  the directory with the RPMs and dns-helper-<version>-oci.tar
                       (default: dist/ of the checkout)
  DNS_HELPER_RELEASES  the directory with the release archives and their .spdx.json
                       (default: DNS_HELPER_PACKAGES)
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time

from support.chroot import run_in_root  # noqa: F401  (the tests take it from here)
from support.harness import API_KEY

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.abspath(os.path.join(HERE, "..", ".."))
# The loopback broker of the demo, run as a process of its own.
DEMO_BROKER = os.path.join(CHECKOUT, "tests", "support", "demo_broker.py")

PACKAGES = os.path.abspath(os.environ.get("DNS_HELPER_PACKAGES") or
                           os.path.join(CHECKOUT, "dist"))
RELEASES = os.path.abspath(os.environ.get("DNS_HELPER_RELEASES") or PACKAGES)
ARCHES = ("x86_64", "aarch64")
# The ELF e_machine of each architecture's binary.
ELF_MACHINE = {"x86_64": 62, "aarch64": 183}


# project(VERSION), as the scripts that made the packages read it.
VERSION = subprocess.run([sys.executable, os.path.join(CHECKOUT, "scripts", "project.py"), "version"],
                         check=True, capture_output=True, text=True).stdout.strip()


def tool(name):
    """The path of a program, /usr/sbin included; None when it is missing."""
    return shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def require(*names):
    """Paths of the programs, or AssertionError naming the missing ones."""
    missing = [n for n in names if tool(n) is None]
    if missing:
        raise AssertionError(f"missing programs: {' '.join(missing)}")
    return [tool(n) for n in names]


def command(*args, **kwargs):
    """Runs a command to its end (bounded), failing with its output; returns stdout."""
    result = subprocess.run(args, capture_output=True, stdin=subprocess.DEVNULL,
                            timeout=kwargs.pop("timeout", 300), **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{args!r} exited {result.returncode}:\n"
                             f"{result.stdout!r}\n{result.stderr!r}")
    return result.stdout


def archive_path(arch):
    return os.path.join(RELEASES, f"dns-helper-{VERSION}-linux-{arch}.tar.gz")


def archive_files(arch):
    """The release archive's regular files: path inside its directory -> (bytes, mode)."""
    top = f"dns-helper-{VERSION}-linux-{arch}/"
    files = {}
    with tarfile.open(archive_path(arch), "r:gz") as tar:
        for member in tar.getmembers():
            if member.isfile():
                if not member.name.startswith(top):
                    raise AssertionError(f"{member.name} is outside {top}")
                files[member.name[len(top):]] = (tar.extractfile(member).read(),
                                                 member.mode & 0o7777)
    return files


def elf_machine(data):
    return int.from_bytes(data[18:20], "little")


def tree(root):
    """Every path under `root`, relative, directories with a trailing "/"."""
    paths = set()
    for directory, dirs, files in os.walk(root):
        for name in dirs:
            paths.add(os.path.relpath(os.path.join(directory, name), root) + "/")
        for name in files:
            paths.add(os.path.relpath(os.path.join(directory, name), root))
    return paths


def with_parents(paths):
    """`paths` (files, and directories ending in "/") with every parent directory."""
    out = set(paths)
    for path in paths:
        parent = os.path.dirname(path.rstrip("/"))
        while parent:
            out.add(parent + "/")
            parent = os.path.dirname(parent)
    return out


def qemu_in_root(arch, root):
    """The prefix that runs a binary of `arch` inside `root`: nothing for x86-64; for arm64
    qemu-user's static build, copied into the root, since no binfmt handler is counted on."""
    if arch == "x86_64":
        return []
    qemu = tool("qemu-aarch64-static")
    if qemu is None:
        raise AssertionError("no qemu-aarch64-static (Debian's qemu-user-static)")
    shutil.copy(qemu, os.path.join(root, "qemu-aarch64-static"))
    return ["/qemu-aarch64-static"]


class DemoBroker:
    """scripts/demo_broker.py on 127.0.0.1, as a process of its own, stopped by its PID.
    `records` lists the calls it received."""

    def __init__(self, api_key=API_KEY):
        self.api_key = api_key

    def __enter__(self):
        self.directory = tempfile.mkdtemp(prefix="dns-helper-demo-broker-")
        port_file = os.path.join(self.directory, "port")
        self.records_path = os.path.join(self.directory, "records.jsonl")
        self.proc = subprocess.Popen(
            [sys.executable, DEMO_BROKER, "--port", "0", "--port-file", port_file,
             "--api-key", self.api_key, "--records", self.records_path],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            start_new_session=True)
        deadline = time.monotonic() + 20
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.__exit__(None, None, None)
                raise AssertionError("the demo broker did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            self.url = f"http://127.0.0.1:{int(f.read())}"
        return self

    def records(self):
        if not os.path.exists(self.records_path):
            return []
        with open(self.records_path) as f:
            return [json.loads(line) for line in f]

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        self.proc.stderr.close()
        shutil.rmtree(self.directory, ignore_errors=True)
        return False
