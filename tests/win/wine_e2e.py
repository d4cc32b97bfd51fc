#!/usr/bin/env python3
"""The real Windows program under Wine and Xvfb, against the emulated devices
served by the stand-in WINUSB.DLL and SETUPAPI.DLL (emu/win), installed in the
test prefix's system directory and preferred over Wine's own for
VIREO-Updater.exe alone.

Usage: wine_e2e.py --build <windows-build-dir> --release <release.exe>
                   --pack <vireo-pack> --devices emu/devices --out <dir> [scenario...]"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e import Display, Failure, wait_for  # noqa: E402

# The loader for the programs' machine type (main() picks it): 32-bit programs
# need Wine's 32-bit part and a 32-bit prefix.
LOADERS = {0x14c: ("/usr/lib/wine/wine", "win32"), 0x8664: ("/usr/lib/wine/wine64", "win64")}
WINE, WINEARCH = LOADERS[0x8664]
WINESERVER = "/usr/lib/wine/wineserver"
# The stand-ins are preferred for these programs alone; Wine's own processes
# keep Wine's libraries.
OVERRIDES = "REGEDIT4\n" + "".join("""
[HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\%s\\DllOverrides]
"winusb"="native"
"setupapi"="native"
""" % program for program in ("VIREO-Updater.exe", "win_backend_tests.exe"))


def machine(program):
    """The machine type in a Windows program file's header."""
    with open(program, "rb") as f:
        head = f.read(4096)
    at = struct.unpack_from("<I", head, 0x3C)[0]
    if head[at:at + 4] != b"PE\0\0":
        raise Failure(program + " is no Windows program")
    return struct.unpack_from("<H", head, at + 4)[0]


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Prefix:
    """A Wine prefix of the tests' own, with the stand-ins in its system directory."""

    def __init__(self, folder, standins, display):
        self.env = dict(display.env, WINEPREFIX=os.path.abspath(folder), WINEARCH=WINEARCH, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        system = os.path.join(folder, "drive_c", "windows", "system32")
        if not os.path.isdir(system):
            os.makedirs(folder, exist_ok=True)
            # wineboot reports services that do not start in a bare prefix; the
            # prefix is usable once its system directory exists.
            subprocess.run([WINE, "wineboot", "-i"], env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not os.path.isdir(system):
                raise Failure("wineboot made no prefix in " + folder)
        reg = os.path.join(folder, "overrides.reg")
        if not os.path.exists(reg) or open(reg).read() != OVERRIDES:
            with open(reg, "w") as f:
                f.write(OVERRIDES)
            subprocess.run([WINE, "regedit", reg], env=self.env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # The registry reaches the prefix's files when the server ends.
            subprocess.run([WINESERVER, "-w"], env=self.env)
        for dll in ("winusb.dll", "setupapi.dll", "vireo_wine_setupapi.dll"):
            shutil.copy(os.path.join(standins, dll), os.path.join(system, dll))


class Scenario:
    def __init__(self, args, name):
        self.args, self.name = args, name
        self.work = tempfile.mkdtemp(prefix="vireo-wine-")
        self.devices = os.path.join(self.work, "devices")
        os.makedirs(self.devices)
        self.display = Display()
        self.prefix = Prefix(args.prefix, os.path.join(args.build, "standin"), self.display)
        self.process = None
        os.makedirs(os.path.join(args.out, "screenshots"), exist_ok=True)

    def plug(self, description):
        name = os.path.splitext(os.path.basename(description))[0]
        shutil.copy(os.path.join(self.args.devices, description), os.path.join(self.devices, name + ".json"))
        open(os.path.join(self.devices, name + ".node"), "w").close()
        return name

    def start(self, program, loose_archive=None):
        folder = os.path.join(self.work, "program")
        os.makedirs(folder, exist_ok=True)
        shutil.copy(program, os.path.join(folder, "VIREO-Updater.exe"))
        if loose_archive is not None:
            shutil.copy(loose_archive, os.path.join(folder, "VIREO-Updater.vz"))
        env = dict(self.prefix.env, VIREO_STANDIN_DEVICES=windows_path(self.devices))
        self.process = subprocess.Popen([WINE, "VIREO-Updater.exe"], cwd=folder, env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return folder

    def shot(self, step):
        path = os.path.join(self.args.out, "screenshots", "%s-%s.png" % (self.name, step))
        self.display.screenshot(path)
        print("screenshot", path)

    def alert(self, name, step):
        found = wait_for("the alert '%s'" % name, lambda: self.display.windows(name), limit=90)
        time.sleep(1)
        self.shot(step)
        return found[0]

    def expect_exit(self, what):
        try:
            self.process.wait(60)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not quit after " + what)

    def close(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        subprocess.run([WINESERVER, "-k"], env=self.prefix.env)
        self.display.close()
        shutil.rmtree(self.work, ignore_errors=True)


def scenario_no_package(s):
    """No archive anywhere: "No Package" with the searched path, then the program quits."""
    s.start(s.args.plain)
    alert = s.alert("No Package", "no-package")
    s.display.press_return(alert)
    s.expect_exit("No Package")


def scenario_bad_package(s):
    """A damaged loose archive: "Bad Package", then the program quits."""
    damaged = os.path.join(s.work, "damaged.vz")
    with open(os.path.join(s.args.sample, "sample.vz"), "rb") as f:
        data = bytearray(f.read())
    data[0:4] = b"XXXX"
    with open(damaged, "wb") as f:
        f.write(data)
    s.start(s.args.plain, loose_archive=damaged)
    alert = s.alert("Bad Package", "bad-package")
    s.display.press_return(alert)
    s.expect_exit("Bad Package")


def scenario_own_resources(s):
    """The release program finds its archive and branding in its own resources and
    reaches the device through the stand-ins: the main window carries the branding
    title, the welcome alert comes up under it, the device is asked for its
    programmer and the range check reaches it (the device's transcript)."""
    name = s.plug("sample-device.json")
    s.start(s.args.release)
    title = "VIREO-Updater Sample Release"
    # The main window (600 x 400 and its frame) and the welcome alert both carry the title.
    windows = wait_for("the main window and the welcome alert",
                       lambda: (lambda w: w if len(w) >= 2 and max(x[1] for x in w) >= 600 else None)(
                           s.display.windows(title)), limit=90)
    time.sleep(3)
    s.shot("welcome")
    print("windows named %r: %s" % (title, [(w[1], w[2]) for w in windows]))
    s.process.kill()
    s.process.wait()
    # The device's state is written when its interface is freed; a killed program
    # frees nothing, so the transcript on disk is that of the enumeration's last
    # close, which follows the range check.
    transcript = os.path.join(s.devices, name + ".transcript")
    wait_for("the device's transcript", lambda: os.path.exists(transcript), limit=20)
    with open(transcript) as f:
        commands = [line.split()[0] for line in f if line.strip()]
    if "1000" not in commands or "1007" not in commands[commands.index("1000"):]:
        raise Failure("the program did not ask the device for its programmer and then its range check: %s"
                      % commands)
    print("device transcript:", " ".join(commands))


def scenario_backend_unit(s):
    """The backend's GoogleTest program on the stand-ins (libraries' lifetime,
    filters, unplugged interfaces, transactions, unplug and re-plug)."""
    program = os.path.abspath(os.path.join(s.args.build, "standin", "win_backend_tests.exe"))
    if not os.path.exists(program):
        raise Failure("no " + program)
    env = dict(s.prefix.env, VIREO_EMU_DEVICES=windows_path(s.args.devices))
    done = subprocess.run([WINE, program], cwd=os.path.dirname(program), env=env, capture_output=True,
                          text=True, timeout=300)
    print(done.stdout[-3000:])
    if done.returncode != 0 or "[  PASSED  ]" not in done.stdout:
        raise Failure("the backend's tests failed (exit %d)" % done.returncode)


SCENARIOS = {"no_package": scenario_no_package, "bad_package": scenario_bad_package,
             "own_resources": scenario_own_resources, "backend_unit": scenario_backend_unit}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the Windows build folder (stand-ins in standin/)")
    parser.add_argument("--plain", required=True, help="VIREO-Updater.exe without resources")
    parser.add_argument("--release", required=True, help="a release copy with the sample archive and branding")
    parser.add_argument("--sample", required=True, help="the folder vireo-pack sample wrote")
    parser.add_argument("--devices", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("scenarios", nargs="*")
    args = parser.parse_args()
    args.prefix = os.path.join(args.out, "prefix")
    global WINE, WINEARCH
    WINE, WINEARCH = LOADERS[machine(args.plain)]
    if not os.access(WINE, os.X_OK):
        print("FAIL: no Wine loader %s for %s" % (WINE, args.plain))
        return 1
    passed = failed = 0
    for name in args.scenarios or list(SCENARIOS):
        s = Scenario(args, name)
        try:
            SCENARIOS[name](s)
            print("PASS", name)
            passed += 1
        except Failure as e:
            print("FAIL", name, e)
            failed += 1
        finally:
            s.close()
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
