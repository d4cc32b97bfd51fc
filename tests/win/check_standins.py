#!/usr/bin/env python3
"""Checks the stand-in WINUSB.DLL and SETUPAPI.DLL of one architecture before
Wine runs them: each exports, under its plain name and with its own code (not
forwarded to Wine's library), every function the backend looks up by name (a
32-bit stdcall export left as Name@N would not be found), and no other function
of its own but the test exports named below; and every file the Wine tests load
is built for the program's machine.

Usage: check_standins.py OBJDUMP BACKEND_SOURCE PROGRAM.exe WINUSB.DLL SETUPAPI.DLL [TEST_PROGRAM.exe...]"""
import re
import subprocess
import sys


# The stand-ins' own exports beyond the backend's functions, each for the tests
# alone (the program never looks them up): the book of the program's handles
# (StandInHandles.h), and a named device's model and its count of transfers
# under way (tests/backends/WinHarness.cpp).
TEST_EXPORTS = {"winusb": {"VireoStandInWithModel", "VireoStandInTransfersUnderWay"},
                "setupapi": {"VireoStandInHandleBook"}}


def dump(objdump, path):
    return subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout


def file_format(text):
    found = re.search(r"file format (\S+)", text)
    return found.group(1) if found else None


def own_exports(text):
    """The names a DLL exports with code of its own (forwarders left out)."""
    addresses = dict(re.findall(r"^\s*\[\s*(\d+)\] \+base\[\s*\d+\]\s+[0-9a-f]+\s+(Export|Forwarder) RVA", text, re.M))
    names = text.split("[Ordinal/Name Pointer] Table", 1)[-1]
    return {name for index, name in re.findall(r"^\s*\[\s*(\d+)\]\s+(\S+)\s*$", names, re.M)
            if addresses.get(index) == "Export"}


def main():
    objdump, source, program, winusb, setupapi, tests = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], \
        sys.argv[5], sys.argv[6:]
    with open(source) as f:
        text = f.read()
    wanted = {winusb: sorted(set(re.findall(r'"(WinUsb_\w+)"', text))),
              setupapi: sorted(set(re.findall(r'"(SetupDi\w+)"', text)))}
    problems = []
    if len(wanted[winusb]) < 20 or len(wanted[setupapi]) < 5:
        problems.append("the backend's function tables were not found in " + source)
    machine = file_format(dump(objdump, program))
    allowed = {winusb: TEST_EXPORTS["winusb"], setupapi: TEST_EXPORTS["setupapi"]}
    for path in [winusb, setupapi] + tests:
        text = dump(objdump, path)
        if file_format(text) != machine:
            problems.append("%s is %s, the program %s" % (path, file_format(text), machine))
        if path in wanted:
            exported = own_exports(text)
            missing = [name for name in wanted[path] if name not in exported]
            if missing:
                problems.append("%s does not export %s" % (path, ", ".join(missing)))
            extra = sorted(exported - set(wanted[path]) - allowed[path])
            if extra:
                problems.append("%s exports %s, which neither the backend nor the tests use" % (path, ", ".join(extra)))
            absent = sorted(allowed[path] - exported)
            if absent:
                problems.append("%s lacks the test export(s) %s" % (path, ", ".join(absent)))
            print("%s (%s): %d of %d functions" % (path, file_format(text), len(wanted[path]) - len(missing),
                                                  len(wanted[path])))
    for problem in problems:
        print("FAIL:", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
