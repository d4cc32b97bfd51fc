#!/usr/bin/env python3
"""Checks what a Windows program file (VIREO-Updater.exe, vireo-flash.exe) needs
from the system: it may import only DLLs that come with Windows, and no
function of WinUSB or SetupAPI (those two are loaded at run time, from the
system directory only).

Usage: check_imports.py OBJDUMP PROGRAM.exe..."""
import re
import subprocess
import sys

# DLLs every Windows installation has in its system directory.
SYSTEM_DLLS = {
    "advapi32.dll", "comctl32.dll", "comdlg32.dll", "dxgi.dll", "gdi32.dll", "imm32.dll",
    "kernel32.dll", "msvcrt.dll", "ole32.dll", "oleaut32.dll", "rpcrt4.dll", "shell32.dll",
    "shlwapi.dll", "user32.dll", "version.dll", "wininet.dll", "winmm.dll", "ws2_32.dll",
    "wsock32.dll", "d2d1.dll", "dwrite.dll", "d3d11.dll", "dwmapi.dll", "uxtheme.dll",
}
LOADED_AT_RUN_TIME = {"winusb.dll", "setupapi.dll"}


def imports(objdump, program):
    text = subprocess.run([objdump, "-p", program], check=True, capture_output=True, text=True).stdout
    dlls = [name.lower() for name in re.findall(r"^\s*DLL Name: (\S+)", text, re.M)]
    functions = re.findall(r"^\s+[0-9a-f]+\s+\d+\s+(\w+)\s*$", text, re.M)
    return dlls, functions


def main():
    objdump, programs = sys.argv[1], sys.argv[2:]
    failed = 0
    for program in programs:
        dlls, functions = imports(objdump, program)
        problems = []
        if "kernel32.dll" not in dlls:
            problems.append(f"no import table read ({dlls})")
        for dll in dlls:
            if dll in LOADED_AT_RUN_TIME:
                problems.append(f"links {dll}, which must be loaded at run time")
            elif dll not in SYSTEM_DLLS:
                problems.append(f"depends on {dll}, which does not come with Windows")
        problems += [f"imports {f}" for f in functions if f.startswith(("WinUsb_", "SetupDi"))]
        for problem in problems:
            print(f"{program}: {problem}")
        print(f"{program}: {len(dlls)} DLLs: {' '.join(sorted(dlls))}")
        failed += 1 if problems else 0
    print(f"{len(programs) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
