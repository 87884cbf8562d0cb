#!/usr/bin/python3
"""Checks the Windows release files that scripts/release-windows.sh wrote into DIST:

  zip   exactly its members, sorted, each stamped SOURCE_DATE_EPOCH; README.txt and the .cmd
        wrapper with CRLF line ends; the .exe stripped
  .exe  its version information (names, version of project(), licence) and its manifest
        (asInvoker, longPathAware, supported OS up to Windows 10/11, no activeCodePage)
  MSI   under Wine, in a throw-away copy of the test prefix: installed with msiexec /qn;
        the runbook commands of docs/windows.md that Wine can run; the
        installed .exe and the installed win-acme wrapper against a local broker; a newer
        MSI replacing it; removed with msiexec /x, leaving no file it installed and
        C:\\ProgramData\\dns-helper as it was

  PYTHONPATH=tests /usr/bin/python3 tests/windows/check_release.py DIST VERSION SOURCE_DATE_EPOCH

/usr/bin/python3, for Debian's python3-pefile. Exits 1 with the failures listed."""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree
import zipfile

import pefile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE_PREFIX = os.path.join(ROOT, "scripts", "wine-prefix.sh")
# The harness reads DNS_HELPER_WINE when it is imported.
os.environ.setdefault("DNS_HELPER_WINE", WINE_PREFIX)
from support.harness import SPAWN, Broker, Step, wide_hex, windows_path, wine_environment  # noqa: E402

INSTALLED = ["dns-helper.exe", "LICENSE", "THIRD-PARTY-NOTICES", "README.txt",
             "dns-helper-win-acme.cmd"]
ENVIRONMENT_KEY = r"HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
TEST_KEY = "k3y-release-check-5ecret"

failures = []


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what)
    if not condition:
        failures.append(what)
    return condition


# ---------------------------------------------------------------------------------------
# The zip and the .exe

def check_zip(path, name, epoch):
    stamp = max(time.gmtime(epoch)[:6], (1980, 1, 1, 0, 0, 0))
    stamp = stamp[:5] + (stamp[5] // 2 * 2,)  # a zip keeps seconds in steps of two
    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        names = [info.filename for info in infos]
        guides = [f"docs/{os.path.basename(p)}" for p in glob.glob(os.path.join(ROOT, "docs", "*.md"))]
        want = sorted(f"{name}/{member}" for member in
                      ["dns-helper.exe", "LICENSE", "THIRD-PARTY-NOTICES", "README.txt", "README.md",
                       "contrib/windows/dns-helper-win-acme.cmd", *guides])
        check(names == want, f"zip members, sorted: {names}")
        check(all(info.date_time == stamp for info in infos),
              f"every member stamped {stamp} (SOURCE_DATE_EPOCH)")
        for member in ("README.txt", "contrib/windows/dns-helper-win-acme.cmd"):
            data = archive.read(f"{name}/{member}")
            check(data.endswith(b"\r\n") and b"\n" not in data.replace(b"\r\n", b""),
                  f"{member}: CRLF line ends only")
        readme = archive.read(f"{name}/README.txt").decode()
        check("icacls C:\\ProgramData\\dns-helper /setowner *S-1-5-32-544" in readme,
              "README.txt holds the set-up runbook")
        return archive.read(f"{name}/dns-helper.exe")


def check_exe(data, version, epoch):
    pe = pefile.PE(data=data)
    check(pe.FILE_HEADER.TimeDateStamp == epoch,
          f"PE time stamp SOURCE_DATE_EPOCH ({pe.FILE_HEADER.TimeDateStamp})")
    check(ROOT.encode() not in data, f"no path of the checkout ({ROOT}) in the .exe")
    check(pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"], "x86-64")
    check(pe.FILE_HEADER.PointerToSymbolTable == 0 and
          not any(s.Name.rstrip(b"\0").startswith(b".debug") for s in pe.sections),
          ".exe stripped: no symbol table, no debug sections")

    strings = {}
    for info in getattr(pe, "FileInfo", []) or []:
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    check(strings.get("ProductName") == "dns-helper", f"ProductName: {strings.get('ProductName')!r}")
    check(strings.get("ProductVersion") == version and strings.get("FileVersion") == version,
          f"ProductVersion and FileVersion {version}: {strings.get('ProductVersion')!r}, "
          f"{strings.get('FileVersion')!r}")
    check(strings.get("OriginalFilename") == "dns-helper.exe", "OriginalFilename dns-helper.exe")
    check("Apache License 2.0" in strings.get("LegalCopyright", ""),
          f"LegalCopyright names the licence: {strings.get('LegalCopyright')!r}")
    parts = [int(p) for p in version.split(".")] + [0, 0, 0]
    fixed = pe.VS_FIXEDFILEINFO[0]
    check((fixed.FileVersionMS, fixed.FileVersionLS) ==
          ((parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3]),
          "the fixed file version matches project(VERSION)")

    manifest = None
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id == pefile.RESOURCE_TYPE["RT_MANIFEST"]:
            for entry in kind.directory.entries:
                if entry.id == 1:
                    language = entry.directory.entries[0].data.struct
                    manifest = pe.get_data(language.OffsetToData, language.Size)
    if not check(manifest is not None, "manifest: resource RT_MANIFEST 1"):
        return
    root = ElementTree.fromstring(manifest)
    level = [e.get("level") for e in root.iter() if e.tag.endswith("requestedExecutionLevel")]
    check(level == ["asInvoker"], f"manifest: asInvoker ({level})")
    long_paths = [e.text for e in root.iter() if e.tag.endswith("}longPathAware")]
    check(long_paths == ["true"], "manifest: longPathAware")
    supported = {e.get("Id").lower() for e in root.iter() if e.tag.endswith("supportedOS")}
    check("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}" in supported,
          "manifest: supportedOS Windows 10/11")
    check(not any(e.tag.endswith("activeCodePage") for e in root.iter()),
          "manifest: no activeCodePage")


# ---------------------------------------------------------------------------------------
# The MSI under Wine

class Prefix:
    """A throw-away copy of the test prefix, its wineserver stopped at the end."""

    def __init__(self):
        self.scratch = tempfile.mkdtemp(prefix="dns-helper-release-prefix-")
        self.path = os.path.join(self.scratch, "wine")
        subprocess.run(["cp", "-a", wine_environment()["WINEPREFIX"], self.path], check=True,
                       timeout=300, stdin=subprocess.DEVNULL)
        self.env = dict(wine_environment(prefix=self.path),
                        PATH=os.environ.get("PATH", "/usr/bin:/bin"))
        self.drive_c = os.path.join(self.path, "drive_c")

    def run(self, *args, env=None, timeout=120):
        return subprocess.run([self.env["WINELOADER"], *args], env=dict(self.env, **(env or {})),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)

    def cmd(self, line, env=None):
        """`line` run by cmd /c as typed at a prompt: through the test launcher, which hands
        cmd.exe the command line exactly (Wine would quote an argv its own way)."""
        return self.run(SPAWN, "--timeout=110000", "C:\\windows\\system32\\cmd.exe",
                        wide_hex("cmd /c " + line), env=env)

    def machine_variable(self, name):
        """A variable of the machine's environment in the registry, as stored."""
        done = self.run("reg", "query", ENVIRONMENT_KEY, "/v", name)
        found = re.search(rb"^\s*" + re.escape(name.encode()) + rb"\s+REG_\w+\s+(.*?)\s*$",
                          done.stdout, re.M | re.I)
        return found.group(1).decode() if found else None

    def close(self):
        env = dict(os.environ, DNS_HELPER_WINEPREFIX=self.path)
        subprocess.run([WINE_PREFIX, "stop"], env=env,
                       stdin=subprocess.DEVNULL, timeout=60)
        subprocess.run([self.env["WINESERVER"], "-w"], env=self.env, stdin=subprocess.DEVNULL,
                       timeout=60)
        shutil.rmtree(self.scratch, ignore_errors=True)


def runbook_commands():
    """The commands of docs/windows.md's set-up, from its ```bat blocks, in order."""
    with open(os.path.join(ROOT, "docs", "windows.md"), encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^## Set up on Windows\n(.*?)(?=^## |\Z)", text, re.S | re.M).group(1)
    commands = []
    for block in re.findall(r"^```bat\n(.*?)^```", section, re.S | re.M):
        commands += [line for line in block.splitlines() if line.strip()]
    return commands


def present_through(prefix, program_args, broker, env):
    env = dict({"DNS_KESTRAN_URL": broker.url(), "DNS_KESTRAN_TIMEOUT_SECONDS": "10"}, **env)
    return prefix.run(*program_args, env=env)


def check_msi(msi, version):
    prefix = Prefix()
    try:
        install_dir = os.path.join(prefix.drive_c, "Program Files", "dns-helper")
        data_dir = os.path.join(prefix.drive_c, "ProgramData", "dns-helper")
        # A folder someone else made before, which step 2 removes again.
        os.makedirs(data_dir)
        with open(os.path.join(data_dir, "planted"), "w") as f:
            f.write("x")
        path_before = prefix.machine_variable("Path")

        commands = runbook_commands()
        check(any(c.startswith("msiexec /i ") for c in commands), "the runbook installs the MSI")
        # What Wine cannot run: its icacls enforces nothing, its setx is a stub that sets
        # nothing, its dir knows no /al, and notepad waits for a user. The settings of the
        # setx lines are used below as the machine's.
        machine = {}
        for command in commands:
            variable = re.match(r"setx /M (\S+) (\S+)$", command)
            if variable:
                machine[variable.group(1)] = variable.group(2)
            if command.startswith(("icacls ", "notepad ", "setx ", "dir /al")):
                print(f"skip  {command}  (Wine cannot run it)")
                continue
            line = re.sub(r"dns-helper-\S+-windows-x86_64\.msi", lambda _: windows_path(msi),
                          command)
            done = prefix.cmd(line)
            check(done.returncode == 0, f"runbook: {command} (exit {done.returncode}, "
                                        f"{done.stderr[-300:]!r})")

        installed = sorted(os.listdir(install_dir)) if os.path.isdir(install_dir) else []
        if not check(installed == sorted(INSTALLED),
                     f"installed into C:\\Program Files\\dns-helper: {installed}"):
            return
        # Wine's cmd expands %SystemRoot% in the text of a for variable, which Windows' cmd
        # leaves as it is: compared with it expanded.
        expand = lambda path: re.sub("%SystemRoot%", lambda _: "C:\\windows", path or "",
                                     flags=re.I)
        path_after = prefix.machine_variable("Path")
        check(expand(path_after) == expand(path_before) + ";C:\\Program Files\\dns-helper",
              f"PATH keeps every entry and gains the install folder: {path_after!r}")
        check(os.path.isdir(data_dir) and os.listdir(data_dir) == [],
              "the data folder made afresh (the planted one removed)")
        check(sorted(machine) == ["DNS_KESTRAN_API_KEY_FILE", "DNS_KESTRAN_LOG_PATH",
                                  "DNS_KESTRAN_URL"],
              f"machine variables: the key file, the URL and the log path, never the key: "
              f"{sorted(machine)}")
        check(machine.get("DNS_KESTRAN_API_KEY_FILE") == "C:\\ProgramData\\dns-helper\\api-key" and
              machine.get("DNS_KESTRAN_LOG_PATH", "").startswith("C:\\ProgramData\\dns-helper\\"),
              "the key file and the log in the data folder")

        # The key file of step 3, then the installed .exe with the machine's settings (the
        # broker's URL aside) and the installed wrapper with its default key file.
        with open(os.path.join(data_dir, "api-key"), "w") as f:
            f.write(TEST_KEY + "\r\n")
        settings = {name: machine.get(name, "") for name in
                    ("DNS_KESTRAN_API_KEY_FILE", "DNS_KESTRAN_LOG_PATH")}
        exe = "C:\\Program Files\\dns-helper\\dns-helper.exe"
        wrapper = "C:\\Program Files\\dns-helper\\dns-helper-win-acme.cmd"
        with Broker([Step.ok(), Step.ok()]) as broker:
            done = present_through(prefix, [exe, "present", "_acme-challenge.example.org.", "v1"],
                                   broker, settings)
            check((done.returncode, done.stdout) == (0, b"ok\n"),
                  f"the installed .exe: present ok ({done.returncode}, {done.stdout!r}, "
                  f"{done.stderr[-200:]!r})")
            # No key variable at all: the wrapper points the tool at the default key file.
            done = prefix.cmd(f'"{wrapper}" create example.org _acme-challenge.example.org. t0ken',
                              env={"DNS_KESTRAN_URL": broker.url(),
                                   "DNS_KESTRAN_LOG_PATH": settings["DNS_KESTRAN_LOG_PATH"]})
            check(done.returncode == 0, f"the installed wrapper: create ok ({done.returncode}, "
                                        f"{done.stderr[-200:]!r})")
            requests = broker.requests
        check([json.loads(r.body)["value"] for r in requests] == ["v1", "t0ken"] and
              all(r.header_values("X-Api-Key") == [TEST_KEY] for r in requests),
              "the broker saw both requests with the key from the file")
        with open(os.path.join(data_dir, "dns-challenge.log"), "rb") as f:
            check(len(f.read().splitlines()) == 4, "four log lines in C:\\ProgramData\\dns-helper")

        # A newer MSI with the same UpgradeCode replaces this one.
        newer = build_newer_msi(msi, version)
        done = prefix.run("msiexec", "/i", windows_path(newer), "/qn")
        check(done.returncode == 0, f"a newer MSI installs over it ({done.returncode})")
        listed = prefix.run("reg", "query",
                            r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall",
                            "/s").stdout.decode(errors="replace")
        products = re.findall(r"DisplayName\s+REG_SZ\s+dns-helper\s*$", listed, re.M)
        versions = re.findall(r"DisplayVersion\s+REG_SZ\s+(\S+)", listed)
        check(len(products) == 1, f"one dns-helper product installed ({len(products)}; "
                                  f"versions listed: {versions})")

        done = prefix.run("msiexec", "/x", windows_path(newer), "/qn")
        check(done.returncode == 0, f"msiexec /x ({done.returncode})")
        left = os.listdir(install_dir) if os.path.isdir(install_dir) else []
        check(not set(left) & set(INSTALLED), f"no installed file left: {left}")
        check(sorted(os.listdir(data_dir)) == ["api-key", "dns-challenge.log"],
              "C:\\ProgramData\\dns-helper kept (the key and the log)")
    finally:
        prefix.close()


def build_newer_msi(msi, version):
    """The same package, one patch level newer: extracted with msiextract, rebuilt with wixl."""
    work = tempfile.mkdtemp(prefix="dns-helper-release-newer-")
    extracted = os.path.join(work, "files")
    subprocess.run(["msiextract", "-C", extracted, msi], check=True, capture_output=True,
                   timeout=120)
    folder = next(os.path.join(d, "dns-helper") for d, subdirs, _ in os.walk(extracted)
                  if "dns-helper" in subdirs)
    os.makedirs(os.path.join(folder, "contrib", "windows"))
    shutil.move(os.path.join(folder, "dns-helper-win-acme.cmd"),
                os.path.join(folder, "contrib", "windows"))
    shutil.copy(os.path.join(ROOT, "packaging", "windows", "dns-helper.wxs"), folder)
    parts = (version.split(".") + ["0", "0"])[:3]
    newer_version = ".".join(parts[:2] + [str(int(parts[2]) + 1)])
    target = os.path.join(work, "newer.msi")
    subprocess.run(["wixl", "-a", "x64", "-D", f"Version={newer_version}", "-o", target,
                    "dns-helper.wxs"], cwd=folder, check=True, capture_output=True, timeout=120)
    return target


def main():
    dist, version, epoch = sys.argv[1], sys.argv[2], int(sys.argv[3])
    name = f"dns-helper-{version}-windows-x86_64"
    print(f"== {name}.zip")
    exe = check_zip(os.path.join(dist, name + ".zip"), name, epoch)
    print("== dns-helper.exe: version information and manifest")
    check_exe(exe, version, epoch)
    print(f"== {name}.msi under Wine, with the runbook of docs/windows.md")
    check_msi(os.path.join(dist, name + ".msi"), version)
    if failures:
        print(f"check_release: {len(failures)} failed")
        return 1
    print("check_release: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
