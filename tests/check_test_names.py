#!/usr/bin/env python3
"""Every test of the given GoogleTest programs is named, and its parameter
printed, by what it means. A parameter GoogleTest has no printer for is
printed as its bytes ("56-byte object <00-F7 C1-DA ...>"), padding and
pointers included, which differ from build to build; a parameterised test
without a name generator is named by its index only.

Usage: check_test_names.py PROGRAM...
"""

import re
import subprocess
import sys

BYTES = re.compile(r"\d+-byte object <")
INDEX = re.compile(r"/\d+$")


def complaints(program):
    listing = subprocess.run([program, "--gtest_list_tests"], capture_output=True, text=True, check=True).stdout
    suite = ""
    for line in listing.splitlines():
        if not line.startswith(" "):
            suite = line.split("#")[0].strip()
            continue
        name, _, comment = line.strip().partition("#")
        name = name.strip()
        if BYTES.search(comment):
            yield "%s%s: its parameter is printed as bytes:%s" % (suite, name, comment[:80])
        elif comment.strip().startswith("GetParam()") and INDEX.search(name):
            yield "%s%s: named by its index, not by its case" % (suite, name)


def main():
    found = [program + ": " + text for program in sys.argv[1:] for text in complaints(program)]
    for line in found:
        print(line)
    print("%d programs, %d tests named without meaning" % (len(sys.argv) - 1, len(found)))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
