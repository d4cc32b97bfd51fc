#!/usr/bin/env python3
"""The program file checker (check_program.py) on GUI programs that MinGW and
windres made from the Windows program's own resource script, bare and as a
release copy, for both architectures: it passes them, and for each damaged
copy it fails naming the file and the wrong property. With --console, as the
console program vireo-flash.exe: a bare program made a console program
passes, a GUI program or one with the wrong resources fails.

Usage: check_program_test.py FIXTURES ARCHIVE BRANDING"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_program.py")
OTHER = {"i686": "x86_64", "x86_64": "i686"}


def utf16(text):
    return text.encode("utf-16-le")


def replace_all(data, old, new):
    assert len(old) == len(new) and old in data, old
    return data.replace(old, new)


def put16(data, at, value):
    return data[:at] + struct.pack("<H", value) + data[at + 2:]


def pe(data):
    return struct.unpack_from("<I", data, 0x3C)[0]


def resource_root(data):
    """Where windres put the resource tree: at the start of .rsrc."""
    at = pe(data)
    sections, optional_size = struct.unpack_from("<H", data, at + 6)[0], struct.unpack_from("<H", data, at + 20)[0]
    for i in range(sections):
        header = at + 24 + optional_size + 40 * i
        if data[header:header + 8] == b".rsrc\0\0\0":
            return struct.unpack_from("<I", data, header + 20)[0]
    raise AssertionError("no .rsrc")


def retype_manifest(data):
    """The manifest's type entry of the tree's root made another type: no manifest."""
    root = resource_root(data)
    named, numbered = struct.unpack_from("<HH", data, root + 12)
    for i in range(named + numbered):
        entry = root + 16 + 8 * i
        if struct.unpack_from("<I", data, entry)[0] == 24:
            return data[:entry] + struct.pack("<I", 25) + data[entry + 4:]
    raise AssertionError("no manifest type")


def relanguage(name):
    """The first language of the RCDATA resource of that name made US English."""
    def change(data):
        root = resource_root(data)
        def entries(directory):
            named, numbered = struct.unpack_from("<HH", data, root + directory + 12)
            return [root + directory + 16 + 8 * i for i in range(named + numbered)]
        def target(entry):
            return struct.unpack_from("<I", data, entry + 4)[0] & 0x7FFFFFFF
        def name_of(entry):
            at = root + (struct.unpack_from("<I", data, entry)[0] & 0x7FFFFFFF)
            return data[at + 2:at + 2 + 2 * struct.unpack_from("<H", data, at)[0]].decode("utf-16-le")
        rcdata = [e for e in entries(0) if struct.unpack_from("<I", data, e)[0] == 10][0]
        named = [e for e in entries(target(rcdata)) if struct.unpack_from("<I", data, e)[0] & 0x80000000]
        language = entries(target([e for e in named if name_of(e) == name][0]))[0]
        return data[:language] + struct.pack("<I", 1033) + data[language + 4:]
    return change


def manifest_version(data):
    """The manifest's assembly identity one version on."""
    found = re.search(rb'<assemblyIdentity[^>]*version="[^"]*(\d)"', data)
    return data[:found.start(1)] + b"9" + data[found.end(1):]


def to_console(data):
    """The subsystem made the console's (3), as vireo-flash.exe has it."""
    return put16(data, pe(data) + 24 + 68, 3)


def fixed_version(data):
    """The fixed file version's low half 0.2: version 1.0.2.0 (with VERSION 1.0.1)."""
    at = data.index(struct.pack("<I", 0xFEEF04BD))
    return data[:at + 12] + struct.pack("<I", 2 << 16) + data[at + 16:]


def flip_last_archive_byte(archive):
    def change(data):
        at = data.index(archive) + len(archive) - 1
        return data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1:]
    return change


def run(program, machine, release, console=False):
    command = [sys.executable, CHECKER, "--machine", machine] + (["--console"] if console else [])
    if release:
        command += ["--release"] + release
    done = subprocess.run(command + [program], capture_output=True, text=True)
    return done.returncode, done.stdout


def main():
    fixtures, archive_path, branding_path = sys.argv[1:4]
    release = [archive_path, branding_path]
    with open(archive_path, "rb") as f:
        archive = f.read()
    # (what, kind of fixture, damage, checked as: machine from the fixture's or the other
    # one, release or bare, property the checker must name)
    cases = [
        ("wrong machine type", "bare", lambda d: put16(d, pe(d) + 4, 0x01C4), "own", False, "machine type"),
        ("the other architecture's program", "bare", None, "other", False, "machine type"),
        ("console subsystem", "bare", lambda d: put16(d, pe(d) + 24 + 68, 3), "own", False, "subsystem"),
        ("no manifest", "bare", retype_manifest, "own", False, "manifest"),
        ("manifest asks for another level", "release",
         lambda d: replace_all(d, b'level="asInvoker"', b'level="noInvoker"'), "own", True, "manifest"),
        ("another product name", "bare", lambda d: replace_all(d, utf16("VIREO-Updater"), utf16("VIREO-Updatex")),
         "own", False, "version block"),
        ("another version", "release", fixed_version, "own", True, "version block"),
        ("manifest of another version", "bare", manifest_version, "own", False, "manifest"),
        ("no version block", "bare", lambda d: replace_all(d, utf16("VS_VERSION_INFO"), utf16("VS_VERSION_INFX")),
         "own", False, "version block"),
        ("release copy without Archive", "release", lambda d: replace_all(d, utf16("ARCHIVE"), utf16("ARCHIVX")),
         "own", True, "resource ARCHIVE"),
        ("release copy without VireoUpdater", "release",
         lambda d: replace_all(d, utf16("VIREOUPDATER"), utf16("VIREOUPDATEX")), "own", True, "resource VIREOUPDATER"),
        ("branding in US English", "release", relanguage("VIREOUPDATER"), "own", True, "resource VIREOUPDATER"),
        ("release copy with another archive", "release", flip_last_archive_byte(archive), "own", True,
         "resource ARCHIVE"),
        ("bare program checked as a release copy", "bare", None, "own", True, "resource ARCHIVE"),
        ("release copy checked as a bare program", "release", None, "own", False, "resource VIREOUPDATER"),
        ("truncated", "bare", lambda d: d[:0x3C + 2], "own", False, "PE file"),
        # Checked as vireo-flash.exe, the console program (--console).
        ("GUI program checked as the console program", "bare", None, "own", False, "subsystem", True),
        ("console program that carries branding", "release", to_console, "own", "archive only",
         "resource VIREOUPDATER", True),
        ("console program without its archive", "bare", to_console, "own", "archive only", "resource ARCHIVE", True),
    ]
    failed = 0
    work = tempfile.mkdtemp(prefix="vireo-check-program-")
    try:
        for machine in ("i686", "x86_64"):
            for kind in ("bare", "release"):
                path = os.path.join(fixtures, "%s-%s.exe" % (machine, kind))
                status, out = run(path, machine, release if kind == "release" else None)
                if status != 0:
                    print("FAIL: the %s %s program does not pass:\n%s" % (machine, kind, out))
                    failed += 1
            # A console program without resources passes as vireo-flash.exe.
            with open(os.path.join(fixtures, "%s-bare.exe" % machine), "rb") as f:
                console = os.path.join(work, "%s-console.exe" % machine)
                with open(console, "wb") as out_file:
                    out_file.write(to_console(f.read()))
            status, out = run(console, machine, None, console=True)
            if status != 0:
                print("FAIL: the %s console program does not pass as one:\n%s" % (machine, out))
                failed += 1
            for what, kind, damage, checked_as, as_release, wanted, *as_console in cases:
                with open(os.path.join(fixtures, "%s-%s.exe" % (machine, kind)), "rb") as f:
                    data = f.read()
                path = os.path.join(work, "%s-%s.exe" % (machine, what.replace(" ", "-")))
                with open(path, "wb") as f:
                    f.write(damage(data) if damage else data)
                checked_release = ([archive_path, "-"] if as_release == "archive only"
                                   else release if as_release else None)
                status, out = run(path, machine if checked_as == "own" else OTHER[machine], checked_release,
                                  bool(as_console))
                if status != 1 or ("FAIL %s: %s:" % (path, wanted)) not in out:
                    print("FAIL: %s %s: wanted status 1 and 'FAIL %s: %s:', got %d:\n%s"
                          % (machine, what, path, wanted, status, out))
                    failed += 1
                else:
                    found = [line for line in out.splitlines() if line.startswith("FAIL")]
                    print("%s %s: %s" % (machine, what, found))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
