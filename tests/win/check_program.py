#!/usr/bin/env python3
"""Checks what a Windows program file of VIREO-Updater is, read from the file
itself: its machine type (and the matching PE32 or PE32+ layout), the GUI
subsystem, the version block (name "VIREO-Updater", the version of the VERSION
file), the manifest that asks for the invoker's level (without it Windows asks
a 32-bit program with "update" in its name for elevation), and its RCDATA
resources: a release copy carries the given archive as "Archive" and branding
zip as "VireoUpdater" in the neutral language, a bare program neither.

With --console the file is vireo-flash.exe instead, the console program
beside it: machine type, the console subsystem, and its RCDATA resources (a
copy that carries an archive has it as "Archive"; none carries branding, "-").

Usage: check_program.py --machine i686|x86_64 [--console] [--release ARCHIVE BRANDING] PROGRAM.exe...
Prints one FAIL line per wrong property, naming the file and the property, and
ends with status 1 when any property is wrong."""
import argparse
import os
import struct
import sys
import xml.etree.ElementTree as ElementTree

# By architecture: the machine type and the optional header's magic number.
MACHINES = {"i686": (0x014C, 0x010B), "x86_64": (0x8664, 0x020B)}
SUBSYSTEM_GUI, SUBSYSTEM_CONSOLE = 2, 3
RT_RCDATA, RT_VERSION, RT_MANIFEST = 10, 16, 24
# The manifest Windows reads for a program file.
PROGRAM_MANIFEST_ID = 1
NAME = "VIREO-Updater"
VERSION_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "VERSION")


class Malformed(Exception):
    pass


def field(data, fmt, at):
    if at < 0 or at + struct.calcsize(fmt) > len(data):
        raise Malformed("a field at %d lies outside the file" % at)
    return struct.unpack_from(fmt, data, at)


class Program:
    """The headers and resources of a PE file (PE32 or PE32+)."""

    def __init__(self, data):
        if data[:2] != b"MZ":
            raise Malformed("no MZ header")
        pe = field(data, "<I", 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise Malformed("no PE signature")
        self.machine, sections, optional_size = [field(data, "<H", pe + at)[0] for at in (4, 6, 20)]
        optional = pe + 24
        self.magic = field(data, "<H", optional)[0]
        # The same offset in both layouts.
        self.subsystem = field(data, "<H", optional + 68)[0]
        directory = optional + (96 if self.magic == 0x010B else 112)
        resource_rva = field(data, "<I", directory + 2 * 8)[0]
        self.sections = []
        for i in range(sections):
            header = optional + optional_size + 40 * i
            name = data[header:header + 8].rstrip(b"\0").decode("ascii", "replace")
            size, rva, raw_size, raw_offset = field(data, "<IIII", header + 8)
            self.sections.append((name, rva, max(size, raw_size), raw_offset, raw_size))
        self.data = data
        # (type, name, language) -> bytes; names upper-case strings, ids numbers.
        self.resources = {}
        if resource_rva:
            self._read_directory(self._offset(resource_rva), self._offset(resource_rva), [])

    def _offset(self, rva):
        for _, start, size, raw_offset, raw_size in self.sections:
            if start <= rva < start + size:
                if rva - start >= raw_size:
                    raise Malformed("RVA 0x%x has no bytes in the file" % rva)
                return raw_offset + rva - start
        raise Malformed("RVA 0x%x lies in no section" % rva)

    def _read_directory(self, root, at, path):
        named, numbered = field(self.data, "<HH", at + 12)
        for i in range(named + numbered):
            name_field, target = field(self.data, "<II", at + 16 + 8 * i)
            if name_field & 0x80000000:
                name_at = root + (name_field & 0x7FFFFFFF)
                length = field(self.data, "<H", name_at)[0]
                key = self.data[name_at + 2:name_at + 2 + 2 * length].decode("utf-16-le").upper()
            else:
                key = name_field
            if target & 0x80000000:
                if len(path) == 2:
                    raise Malformed("the resource tree is deeper than three levels")
                self._read_directory(root, root + (target & 0x7FFFFFFF), path + [key])
            elif len(path) == 2:
                rva, size = field(self.data, "<II", root + target)
                offset = self._offset(rva)
                if offset + size > len(self.data):
                    raise Malformed("resource %s lies past the end of the file" % (path + [key]))
                self.resources[tuple(path + [key])] = self.data[offset:offset + size]
            else:
                raise Malformed("a resource at level %d of the tree" % (len(path) + 1))

    def of_type(self, type_id, name=None):
        return {key: value for key, value in self.resources.items()
                if key[0] == type_id and (name is None or key[1] == name)}


def version_block(data):
    """The fixed file and product versions and the strings of a VS_VERSIONINFO block."""
    def node(at):
        length, value_length, text = field(data, "<HHH", at)
        end = data.find(b"\0\0", at + 6)
        while end != -1 and (end - at) % 2:
            end = data.find(b"\0\0", end + 1)
        if end == -1 or length < 6 or at + length > len(data):
            raise Malformed("a damaged version block")
        key = data[at + 6:end].decode("utf-16-le")
        value_at = (end + 2 + 3) & ~3
        value_bytes = value_length * 2 if text else value_length
        value = data[value_at:value_at + value_bytes]
        children, child = [], (value_at + value_bytes + 3) & ~3
        while child < at + length:
            child_length = field(data, "<H", child)[0]
            if child_length == 0:
                break
            children.append(node(child))
            child = (child + child_length + 3) & ~3
        return key, value, children

    key, fixed, children = node(0)
    if key != "VS_VERSION_INFO" or len(fixed) < 52 or field(fixed, "<I", 0)[0] != 0xFEEF04BD:
        raise Malformed("no VS_FIXEDFILEINFO")
    file_ms, file_ls, product_ms, product_ls = field(fixed, "<IIII", 8)
    def numbers(ms, ls):
        return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    strings = {}
    for child_key, _, tables in children:
        if child_key == "StringFileInfo":
            for _, _, entries in tables:
                for name, value, _ in entries:
                    strings[name] = value.decode("utf-16-le").rstrip("\0")
    return numbers(file_ms, file_ls), numbers(product_ms, product_ls), strings


def check(path, machine, release, version, console=False):
    """The wrong properties of one program file, each as (property, what is wrong)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        return [("file", e.strerror)]
    try:
        program = Program(data)
    except (Malformed, UnicodeDecodeError) as e:
        return [("PE file", str(e))]
    problems = []
    want_machine, want_magic = MACHINES[machine]
    if program.machine != want_machine or program.magic != want_magic:
        problems.append(("machine type", "0x%04x with optional header 0x%04x, wanted 0x%04x and 0x%04x (%s)"
                         % (program.machine, program.magic, want_machine, want_magic, machine)))
    wanted_subsystem = SUBSYSTEM_CONSOLE if console else SUBSYSTEM_GUI
    if program.subsystem != wanted_subsystem:
        problems.append(("subsystem", "%d, wanted %d (%s)" % (program.subsystem, wanted_subsystem,
                                                            "console" if console else "Windows GUI")))
    if console:
        return problems + resource_problems(program, release)

    four_part = version + ".0" * (3 - version.count("."))
    blocks = list(program.of_type(RT_VERSION).values())
    if len(blocks) != 1:
        problems.append(("version block", "%d version resources, wanted 1" % len(blocks)))
    else:
        try:
            file_version, product_version, strings = version_block(blocks[0])
            if (file_version, product_version) != (four_part, four_part):
                problems.append(("version block", "file version %s, product version %s, wanted %s"
                                 % (file_version, product_version, four_part)))
            for name, wanted in (("ProductName", NAME), ("FileDescription", NAME), ("FileVersion", version),
                                 ("ProductVersion", version), ("OriginalFilename", NAME + ".exe")):
                if strings.get(name) != wanted:
                    problems.append(("version block", "%s is %r, wanted %r" % (name, strings.get(name), wanted)))
        except (Malformed, UnicodeDecodeError) as e:
            problems.append(("version block", str(e)))

    manifests = list(program.of_type(RT_MANIFEST, PROGRAM_MANIFEST_ID).values())
    if len(manifests) != 1:
        problems.append(("manifest", "%d manifests with id 1, wanted 1" % len(manifests)))
    else:
        try:
            root = ElementTree.fromstring(manifests[0])
            levels = [e.attrib for e in root.iter() if e.tag.endswith("}requestedExecutionLevel")]
            if [(a.get("level"), a.get("uiAccess", "false")) for a in levels] != [("asInvoker", "false")]:
                problems.append(("manifest", "requested execution levels %s, wanted asInvoker without uiAccess"
                                 % levels))
            identities = [e.attrib.get("version") for e in root.iter() if e.tag.endswith("}assemblyIdentity")]
            if identities != [four_part]:
                problems.append(("manifest", "assembly identity version %s, wanted %s" % (identities, four_part)))
        except ElementTree.ParseError as e:
            problems.append(("manifest", "no XML: %s" % e))

    return problems + resource_problems(program, release)


def resource_problems(program, release):
    """The wrong RCDATA resources: a release copy carries the given files, a bare program none."""
    problems = []
    rcdata = program.of_type(RT_RCDATA)
    for name, carried in (("ARCHIVE", release and release[0]), ("VIREOUPDATER", release and release[1])):
        carried = None if carried == "-" else carried
        found = {key[2]: value for key, value in rcdata.items() if key[1] == name}
        if not carried:
            if found:
                problems.append(("resource " + name, "a bare program carries it"))
            continue
        with open(carried, "rb") as f:
            wanted = f.read()
        if not found:
            problems.append(("resource " + name, "missing from a release copy"))
        elif list(found) != [0]:
            problems.append(("resource " + name, "languages %s, wanted only the neutral one (0)" % sorted(found)))
        elif found[0] != wanted:
            problems.append(("resource " + name, "%d bytes that are not those of %s (%d bytes)"
                             % (len(found[0]), carried, len(wanted))))
    return problems


def main():
    parser = argparse.ArgumentParser(description="Checks what a Windows program file of VIREO-Updater is.")
    parser.add_argument("--machine", required=True, choices=sorted(MACHINES))
    parser.add_argument("--release", nargs=2, metavar=("ARCHIVE", "BRANDING"),
                        help="the archive and branding zip a release copy carries (\"-\": none)")
    parser.add_argument("--console", action="store_true", help="vireo-flash.exe, the console program")
    parser.add_argument("--version", help="the program's version (default: the VERSION file)")
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    version = args.version
    if version is None:
        with open(VERSION_FILE) as f:
            version = f.readline().strip()
    failed = 0
    for path in args.programs:
        kind = "release copy" if args.release else "bare program"
        problems = check(path, args.machine, args.release, version, args.console)
        for name, what in problems:
            print("FAIL %s: %s: %s" % (path, name, what))
        if problems:
            failed += 1
        elif args.console:
            print("%s: %s %s, console%s" % (path, args.machine, kind, ", Archive" if args.release else ""))
        else:
            print("%s: %s %s, GUI, version %s, asInvoker manifest%s" % (
                path, args.machine, kind, version, ", Archive and VireoUpdater" if args.release else ""))
    print("%d passed, %d failed" % (len(args.programs) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
