#!/usr/bin/env python3
"""Writes the module-definition file of the stand-in SETUPAPI.DLL: the functions
the program uses are its own; every other export of Wine's setupapi.dll is
forwarded to a copy of it, so that Wine's own libraries in the program's
process, which use SetupAPI themselves, keep working.

Usage: forwarders.py OBJDUMP WINE_DLL FORWARD_TO OUT.def OWN_FUNCTION..."""
import re
import subprocess
import sys

objdump, wine_dll, forward_to, out, own = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
dump = subprocess.run([objdump, "-p", wine_dll], check=True, capture_output=True, text=True).stdout
table = dump.split("[Ordinal/Name Pointer] Table", 1)[1].split("\n\n", 1)[0]
names = re.findall(r"^\s*\[\s*\d+\]\s+(\w+)\s*$", table, re.M)
if len(names) < 100:
    sys.exit("%s: only %d exports found" % (wine_dll, len(names)))
with open(out, "w") as f:
    f.write("EXPORTS\n")
    f.writelines("  %s\n" % name for name in own)
    f.writelines("  %s=%s.%s\n" % (name, forward_to, name) for name in names if name not in own)
