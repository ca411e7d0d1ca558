#!/usr/bin/env python3
"""Checks the release's zip against what a player needs.

    check_release_zip.py <zip> <source root>

- the entries: exactly the expected files, in one top folder;
- SHA256SUMS: every other file, each checksum right;
- the player's text files: Windows line ends only;
- every program and DLL: its width, and an import table of nothing but
  Windows system DLLs and DLLs the zip holds; ours carry the version
  resource, all with the same version; no build machine path and no PE
  time stamp in any (what would make two builds differ);
- the sample segatools.ini: comments on lines of their own, the framework's
  module paths, and exactly the keys that the modules read;
- README.txt explains every message the modules log.
Prints every fault found and exits 1 if there is one.
"""
import hashlib
import io
import os
import re
import subprocess
import sys
import tempfile
import time
import zipfile

WIDTH_32, WIDTH_64 = "pei-i386", "pei-x86-64"


def ios_dlls():
    """The iOS DLLs' names, from the list that the build and the release read."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "common",
                        "ios_dlls.txt")
    with open(path, encoding="utf-8") as listing:
        return [line.split()[1] for line in listing if line.split() and not line.startswith("#")]


PROGRAMS = {
    "chuniio_strumlight.dll": WIDTH_32,
    "aimeio_strumlight.dll": WIDTH_64,
    **{dll: WIDTH_32 for dll in ios_dlls()},
    "strumlight-host-chuniio.exe": WIDTH_32,
    "strumlight-host-aimeio.exe": WIDTH_64,
    "strumlight-debug-monitor.exe": WIDTH_64,
    "strumlight-monitor.exe": WIDTH_64,
}
OURS = ["chuniio_strumlight.dll", "aimeio_strumlight.dll", "strumlight-host-chuniio.exe",
        "strumlight-host-aimeio.exe", "strumlight-debug-monitor.exe", "strumlight-monitor.exe"]
TEXTS = ["README.txt", "segatools.ini", "licenses/LGPL-2.1.txt",
         "licenses/OpenSSL-LICENSE.txt", "licenses/SOURCES.txt", "licenses/CLI11.txt",
         "licenses/nlohmann-json.txt", "licenses/cpp-httplib.txt", "licenses/mingw-w64.txt"]
FILES = sorted(list(PROGRAMS) + TEXTS + ["SHA256SUMS"])
# DLLs that every Windows has, which a program may import.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "advapi32.dll", "msvcrt.dll", "ws2_32.dll",
               "ole32.dll", "oleaut32.dll", "shell32.dll", "crypt32.dll", "bcrypt.dll",
               "gdi32.dll", "secur32.dll"}
# The DLLs that Windows always loads from System32 (its known DLLs), never a
# file of the name beside the program. The player starts our programs from
# the zip's folder, wherever it was unpacked (a Downloads folder holds
# anything), so they import no other: another DLL they need is loaded from
# System32 by name at run time.
KNOWN_DLLS = {"kernel32.dll", "user32.dll", "advapi32.dll", "msvcrt.dll", "ws2_32.dll",
              "ole32.dll", "oleaut32.dll", "shell32.dll", "gdi32.dll"}
# Paths of a build machine, which a reproducible binary never holds.
BUILD_PATHS = [b"/tmp/", b"/home/", b"/work/", b"/build/", b"/usr/", b"/root/"]
MODULE_SOURCES = ["chuniio/src", "aimeio/src", "common"]

faults = []


def fault(text):
    faults.append(text)


def check_entries(archive):
    names = archive.namelist()
    tops = {name.split("/")[0] for name in names}
    if len(tops) != 1:
        fault(f"the zip holds more than one top folder: {sorted(tops)}")
        return None
    top = tops.pop()
    if not re.fullmatch(r"strumlight-\d+\.\d+\.\d+-windows", top):
        fault(f"top folder {top!r} is not strumlight-<version>-windows")
    files = sorted(name[len(top) + 1:] for name in names if not name.endswith("/"))
    if files != FILES:
        fault(f"files {sorted(set(files) ^ set(FILES))} differ from the expected list")
    if names != sorted(names):
        fault("entries are not sorted")
    if len({info.date_time for info in archive.infolist()}) != 1:
        fault("entries carry different time stamps")
    return top


def check_sums(files):
    listed = {}
    for line in files["SHA256SUMS"].decode().splitlines():
        digest, name = line.split("  ", 1)
        listed[name] = digest
    if sorted(listed) != sorted(name for name in files if name != "SHA256SUMS"):
        fault(f"SHA256SUMS lists {sorted(listed)}")
    for name, digest in listed.items():
        if name in files and hashlib.sha256(files[name]).hexdigest() != digest:
            fault(f"SHA256SUMS: wrong checksum for {name}")


def check_line_ends(files):
    for name in TEXTS:
        text = files.get(name, b"")
        if text.count(b"\n") == 0 or text.count(b"\n") != text.count(b"\r\n"):
            fault(f"{name} does not have Windows line ends throughout")


def objdump(path, option):
    for tool in ("i686-w64-mingw32-objdump", "x86_64-w64-mingw32-objdump"):
        run = subprocess.run([tool, option, path], capture_output=True, text=True,
                             env=dict(os.environ, TZ="UTC"))
        if run.returncode == 0:
            return run.stdout
    fault(f"objdump cannot read {path}")
    return ""


def version_of(data):
    """The FileVersion string of a version resource, or None."""
    marker = "FileVersion".encode("utf-16-le") + b"\0\0"
    at = data.find(marker)
    if at < 0:
        return None
    at += len(marker)
    at += at % 4  # the value starts on a 32-bit boundary
    end = data.find(b"\0\0", at)
    while end >= 0 and (end - at) % 2:
        end = data.find(b"\0\0", end + 1)
    return data[at:end].decode("utf-16-le")


def check_programs(folder, files, commit_time):
    held = {name.lower() for name in PROGRAMS if name.endswith(".dll")}
    versions = set()
    for name, width in PROGRAMS.items():
        path = os.path.join(folder, name)
        header = objdump(path, "-f")
        if f"file format {width}" not in header:
            fault(f"{name} is not {width}")
        private = objdump(path, "-p")
        stamp = re.search(r"^Time/Date\s+(.+)$", private, re.M)
        # A fixed stamp (none, or SOURCE_DATE_EPOCH's) is older than the
        # commit; one of the build's own time is not.
        if stamp is None or time.strptime(stamp.group(1).strip(), "%a %b %d %H:%M:%S %Y") >= commit_time:
            fault(f"{name} carries the time of its build in its PE header")
        imports = re.findall(r"DLL Name: (\S+)", private)
        stray = [dll for dll in imports if dll.lower() not in SYSTEM_DLLS | held]
        if stray:
            fault(f"{name} imports {stray}, neither system DLLs nor in the zip")
        unknown = [dll for dll in imports if dll.lower() not in KNOWN_DLLS]
        if name.endswith(".exe") and unknown:
            fault(f"{name} imports {unknown}, which Windows would load from beside it first")
        for build_path in BUILD_PATHS:
            if build_path in files[name]:
                fault(f"{name} holds the build machine path {build_path.decode()}")
        if name in OURS:
            version = version_of(files[name])
            if version is None or "ProductName".encode("utf-16-le") not in files[name]:
                fault(f"{name} has no version resource")
            versions.add(version)
    if len(versions) != 1 or not re.fullmatch(r"\d+\.\d+\.\d+ \(commit [0-9a-z-]+\)",
                                              str(next(iter(versions)))):
        fault(f"the programs' versions differ or look wrong: {versions}")


def source_texts(root):
    for base in MODULE_SOURCES:
        for parent, _, names in os.walk(os.path.join(root, base)):
            for name in sorted(names):
                if name.endswith((".cpp", ".h")):
                    with open(os.path.join(parent, name), encoding="utf-8") as source:
                        yield os.path.join(parent, name), source.read()


def keys_read(root):
    """{section: {key}} of every setting the modules read."""
    keys = {}
    call = re.compile(r'GetPrivateProfile(?:Int|String)W\(\s*L"(\w+)",\s*L"(\w+)"')
    table_call = re.compile(r'GetPrivateProfile(?:Int|String)W\(\s*L"(\w+)",\s*row\.key')
    # The numeric settings' table: its rows begin {L"section", L"key", ...
    setting_row = re.compile(r'\{\s*L"(\w+)",\s*L"(\w+)",\s*[-\w]+,')
    for path, text in source_texts(root):
        for section, key in setting_row.findall(text):
            keys.setdefault(section.lower(), set()).add(key)
        for section, key in call.findall(text):
            keys.setdefault(section.lower(), set()).add(key)
        # A table of keys read in a loop: its rows begin {L"key", ...
        for section in table_call.findall(text):
            for key in re.findall(r'\{\s*L"(\w+)",', text):
                keys.setdefault(section.lower(), set()).add(key)
    return keys


def check_sample_ini(text, root):
    sections = {}
    section = None
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line or line.startswith(";"):
            continue
        heading = re.fullmatch(r"\[(\w+)\]", line)
        if heading:
            section = heading.group(1).lower()
            sections.setdefault(section, {})
            continue
        pair = re.fullmatch(r"(\w+)=([^;]*)", line)
        if not pair or section is None:
            fault(f"segatools.ini line {number} is not a comment, a section or key=value "
                  f"without ';': {line!r}")
            continue
        sections[section][pair.group(1)] = pair.group(2)
    for section, dll in (("chuniio", "chuniio_strumlight.dll"), ("aimeio", "aimeio_strumlight.dll")):
        if sections.get(section, {}).get("path") != dll:
            fault(f"segatools.ini: [{section}] path is not {dll}")
    read = keys_read(root)
    if not read:
        fault("found no settings in the module sources")
    for section, keys in read.items():
        shown = set(sections.get(section, {}))
        if keys - shown:
            fault(f"segatools.ini: [{section}] lacks {sorted(keys - shown)}")
        if shown - keys:
            fault(f"segatools.ini: [{section}] has keys no module reads: {sorted(shown - keys)}")
    for section in sections.keys() - read.keys() - {"chuniio", "aimeio"}:
        fault(f"segatools.ini: no module reads section [{section}]")


SPECIFIER = re.compile(r"%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|z|j|t)?[diouxXcsSpf]")


def log_messages(root):
    """The format string of every message the modules log, as literal text."""
    call = re.compile(r'\b(?:server_log|dprintf)\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+)')
    for path, text in source_texts(root):
        for literals in call.findall(text):
            message = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', literals))
            message = message.replace('\\"', '"').replace("\\n", "\n").replace("\\\\", "\\")
            message = message.strip()
            if len(re.sub(r"[^A-Za-z]", "", SPECIFIER.sub("", message))) >= 4:
                yield os.path.relpath(path, root), message


def check_readme_messages(readme, root):
    lines = readme.splitlines()
    for path, message in log_messages(root):
        pieces = SPECIFIER.split(message)
        pattern = re.compile(".+?".join(re.escape(piece) for piece in pieces))
        if not any(pattern.search(line) for line in lines):
            fault(f"README.txt does not explain the message {message!r} ({path})")


def main():
    zip_path, root = sys.argv[1], sys.argv[2]
    if not os.path.exists(zip_path):
        print(f"{zip_path} is missing: run scripts/release.sh first")
        return 1
    with zipfile.ZipFile(zip_path) as archive, tempfile.TemporaryDirectory() as scratch:
        top = check_entries(archive)
        if top is None:
            return report()
        archive.extractall(scratch)
        folder = os.path.join(scratch, top)
        files = {}
        for name in FILES:
            path = os.path.join(folder, name)
            if os.path.exists(path):
                with open(path, "rb") as data:
                    files[name] = data.read()
        if len(files) != len(FILES):
            return report()
        check_sums(files)
        check_line_ends(files)
        commit_time = time.struct_time(archive.infolist()[0].date_time + (0, 1, -1))
        check_programs(folder, files, commit_time)
        check_sample_ini(files["segatools.ini"].decode(), root)
        check_readme_messages(files["README.txt"].decode(), root)
    return report()


def report():
    for text in faults:
        print(text)
    if not faults:
        print("the zip holds what it should")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
