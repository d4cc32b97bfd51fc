#!/usr/bin/env python3
"""The real Windows program under Wine and Xvfb, against the emulated devices
served by the stand-in WINUSB.DLL and SETUPAPI.DLL (emu/win), installed in the
test prefix's system directory and preferred over Wine's own for
VIREO-Updater.exe alone.

The whole update and the unplug in mid-transfer run the program handed out
(--release: it carries the sample archive and the branding zip as resources;
where the vertical blank cannot be waited for, as under Wine, it repaints on a
frame's time) and are judged by what the device holds and received (the
stand-in writes both into the devices folder) and by the screen's pixels.

The Windows program takes its branding from its own resource only: a plain
program with a loose VireoUpdater.zip beside it keeps its plain title.

Every box is closed with one Return and timed: to the box gone and to what
follows (the device's next request, the program's end); the wait window from
the request that ended its wait. The run ends with a table of them; a close
slower than CLOSE_LIMIT fails its scenario; closing the main window by its
close button while a request goes unanswered ends the program within
END_LIMIT. Wine draws the program's window frames itself (see OVERRIDES): the
main window's client area lies inside them.

The Wine loader and prefix follow the programs' machine type (x86_64: wine64
and a 64-bit prefix; i686: wine and a 32-bit prefix, as 32-bit Windows). With
--wow64 the 32-bit program runs in a 64-bit prefix instead, as on 64-bit
Windows, where most users run it (WOW64): it finds its system DLLs, and so the
stand-ins, in the prefix's syswow64.

The scenarios of vireo-flash.exe, the console program, are in wine_flash.py.

Usage: wine_e2e.py --build <windows-build-dir> --plain <exe> --release <release.exe>
                   [--pack <vireo-pack>] [--flash <exe> --flash-release <exe>] --sample <dir>
                   --devices emu/devices --out <dir> [--wow64] [scenario...]"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import (GREEN, RED, REFRESH_BUTTON, SAMPLE_FILES, START_BUTTON, Display, Failure,  # noqa: E402
                 check_range, one_file_archive, wait_for)
from e2e import CLOSE_LIMIT as END_LIMIT  # noqa: E402  (from closing the window to the program's end)
from wine_flash import FLASH_SCENARIOS, damaged_sample  # noqa: E402

WINESERVER = "/usr/lib/wine/wineserver"
WINE64 = "/usr/lib/wine/wine64"
# By the program file's machine type: the Wine loader, the prefix's architecture
# and the prefix's folder where the program finds its system DLLs.
MACHINES = {0x8664: ("x86_64", WINE64, "win64", "system32"),
            0x014C: ("i686", "/usr/lib/wine/wine", "win32", "system32")}
# The 32-bit program on 64-bit Windows: a 64-bit prefix (made by the 64-bit
# loader), its 32-bit system DLLs in syswow64.
WOW64 = ("i686", "/usr/lib/wine/wine", "win64", "syswow64")
TITLE = "VIREO-Updater Sample Release"
# The title of a program without branding: its name and version.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "VERSION")) as _version:
    PLAIN_TITLE = "VIREO-Updater V" + _version.readline().strip()
# The stand-ins are preferred for these programs alone; Wine's own processes
# keep Wine's libraries.
# The window program's windows are not handed to a window manager ("Managed"
# off): Wine then draws their frames itself, as Windows does. Wine's X11 driver
# waits, when it hides a managed window, until a window manager has marked it
# withdrawn, up to 2 s a window ("wait_for_withdrawn_state ... wait timed out"
# in its log); the tests' X server runs none, so every box (and with it the
# four windows of its drop shadow) took 10 s to close, and the main window 2 s
# (tests/win/WineCloseProbe.cpp shows it without the program).
OVERRIDES = "REGEDIT4\n" + "".join("""
[HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\%s\\DllOverrides]
"winusb"="native"
"setupapi"="native"
""" % program for program in ("VIREO-Updater.exe", "vireo-flash.exe", "win_backend_tests.exe",
                              "backend_scenarios_win.exe")) + """
[HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\VIREO-Updater.exe\\X11 Driver]
"Managed"="N"
"""
# From Return on a box to the box gone, and to the device's next request or the
# program's end where one follows: what was measured here is 12 to 74 ms (a
# window that waited for a window manager took 2 s, a box 10 s).
CLOSE_LIMIT = 1.5


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def machine_of(program):
    """(architecture, Wine loader, WINEARCH) of a Windows program file."""
    with open(program, "rb") as f:
        head = f.read(4096)
    if head[:2] != b"MZ" or len(head) < 0x40:
        raise Failure(program + " is not a Windows program file")
    at = struct.unpack_from("<I", head, 0x3C)[0]
    if at + 6 > len(head) or head[at:at + 4] != b"PE\0\0":
        raise Failure(program + " has no PE header")
    machine = struct.unpack_from("<H", head, at + 4)[0]
    if machine not in MACHINES:
        raise Failure("%s: machine type 0x%04x" % (program, machine))
    return MACHINES[machine]


class Prefix:
    """A Wine prefix of the tests' own, with the stand-ins in its system directory."""

    def __init__(self, folder, standins, display, machine):
        _, self.wine, winearch, system_folder = machine
        # A 64-bit prefix is made and set up by the 64-bit loader, also for a 32-bit program.
        maker = WINE64 if winearch == "win64" else self.wine
        self.env = dict(display.env, WINEPREFIX=os.path.abspath(folder), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", WINEARCH=winearch)
        windows = os.path.join(folder, "drive_c", "windows")
        if not os.path.isdir(os.path.join(windows, "system32")):
            os.makedirs(folder, exist_ok=True)
            # wineboot reports services that do not start in a bare prefix; the
            # prefix is usable once its system directory exists.
            subprocess.run([maker, "wineboot", "-i"], env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not os.path.isdir(os.path.join(windows, "system32")):
                raise Failure("wineboot made no prefix in " + folder)
        system = os.path.join(windows, system_folder)
        if not os.path.exists(os.path.join(system, "kernel32.dll")):
            raise Failure("the prefix %s has no system files in %s (for a 32-bit program in a 64-bit prefix,"
                          " Wine's 32-bit part must set them up)" % (folder, system_folder))
        reg = os.path.join(folder, "overrides.reg")
        if not os.path.exists(reg) or open(reg).read() != OVERRIDES:
            with open(reg, "w") as f:
                f.write(OVERRIDES)
            subprocess.run([maker, "regedit", reg], env=self.env, check=True,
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
        self.machine = machine_of(args.plain)
        if args.wow64:
            if self.machine[0] != "i686":
                raise Failure("--wow64 runs a 32-bit program; %s is %s" % (args.plain, self.machine[0]))
            self.machine = WOW64
        self.wine = self.machine[1]
        prefix = args.prefix if self.machine[0] == "x86_64" else args.prefix + "-" + self.machine[0]
        if args.wow64:
            prefix += "-wow64"
        try:
            self.prefix = Prefix(prefix, os.path.join(args.build, "standin"), self.display, self.machine)
        except Exception:
            self.display.close()
            shutil.rmtree(self.work, ignore_errors=True)
            raise
        self.process = None
        # The main window once found, its size and where its client area lies in it.
        self.window, self.size, self.frame = None, (600, 400), (0, 0)
        # What each box's closing took: (box, seconds to gone, what followed, seconds to it).
        self.closes = []
        os.makedirs(os.path.join(args.out, "screenshots"), exist_ok=True)

    def plug(self, description):
        name = os.path.splitext(os.path.basename(description))[0]
        shutil.copy(os.path.join(self.args.devices, description), os.path.join(self.devices, name + ".json"))
        open(os.path.join(self.devices, name + ".node"), "w").close()
        return name

    def start(self, program, loose_archive=None, loose_branding=None):
        folder = os.path.join(self.work, "program")
        os.makedirs(folder, exist_ok=True)
        shutil.copy(program, os.path.join(folder, "VIREO-Updater.exe"))
        if loose_archive is not None:
            shutil.copy(loose_archive, os.path.join(folder, "VIREO-Updater.vz"))
        if loose_branding is not None:
            shutil.copy(loose_branding, os.path.join(folder, "VireoUpdater.zip"))
        env = dict(self.prefix.env, VIREO_STANDIN_DEVICES=windows_path(self.devices))
        self.started = time.monotonic()
        # What the program and Wine say goes to a file of the scenario's own, read
        # only when the scenario fails.
        self.output = os.path.join(self.args.out, "%s-program.log" % self.name)
        with open(self.output, "ab") as log:
            self.process = subprocess.Popen([self.wine, "VIREO-Updater.exe"], cwd=folder, env=env,
                                            stdout=log, stderr=subprocess.STDOUT)
        return folder

    def program_state(self):
        """For a failure's report: whether the program still runs (or how it ended),
        and the last lines it and Wine wrote."""
        process = getattr(self, "process", None)
        if process is None:
            return "no program was started"
        code = process.poll()
        state = "still running" if code is None else "ended with status %d" % code
        try:
            with open(self.output, "rb") as f:
                tail = f.read()[-2000:].decode("utf-8", "replace").strip()
        except OSError:
            tail = ""
        return state + ("; its last output:\n" + tail if tail else "; it wrote nothing")

    def shot(self, step):
        path = os.path.join(self.args.out, "screenshots", "%s-%s.png" % (self.name, step))
        self.display.screenshot(path)
        print("screenshot", path)

    def find_alert(self, name):
        """The largest visible window of that name but the main window (a box may carry
        the main window's title)."""
        found = [w for w in self.display.windows(name) if w[0] != self.window and w[1] > 100 and w[2] > 80]
        return max(found, key=lambda w: w[1] * w[2]) if found else None

    def dismiss(self, name, step, limit=120, then=None):
        """Closes the box of that name with its first button (Return, sent to the box's own
        window: Wine does not follow X's input focus without a window manager) and measures
        the time to the box gone and, where then names it, to what follows: "exit" (the
        program's end) or a device's name (its next request)."""
        found = wait_for("the alert '%s'" % name, lambda: self.find_alert(name), limit=limit, step=0.2)
        time.sleep(0.5)
        self.shot(step)
        wid = found[0]
        requests = len(self.transcript(then)[0]) if then not in (None, "exit") else 0
        pressed = time.monotonic()
        self.display.run("xdotool", "key", "--window", wid, "Return")
        try:
            wait_for("the alert '%s' to close" % name, lambda: not self.display.is_viewable(wid),
                     limit=CLOSE_LIMIT + 10, step=0.01)
        except Failure:
            self.closes.append((name, None, None, None, CLOSE_LIMIT))
            raise Failure("the alert '%s' did not close within %.1f s of Return" % (name, CLOSE_LIMIT + 10))
        gone = time.monotonic() - pressed
        followed = None
        if then == "exit":
            self.expect_exit(name)
            followed = time.monotonic() - pressed
        elif then is not None:
            wait_for("the request after '%s'" % name, lambda: len(self.transcript(then)[0]) > requests,
                     limit=CLOSE_LIMIT + 10, step=0.01)
            followed = time.monotonic() - pressed
        self.record_close(name, "Return", gone, "the program's end" if then == "exit" else then and "the next request",
                          followed)

    def record_close(self, what, since, gone, then, followed, limit=CLOSE_LIMIT):
        self.closes.append((what, gone, then, followed, limit))
        print("%s: gone %.0f ms after %s%s" % (what, gone * 1000, since, "" if followed is None else
                                                ", %s after %.0f ms" % (then, followed * 1000)))
        late = max(gone, followed or 0)
        if late > limit:
            raise Failure("'%s' took %.2f s to close (at most %.1f s)" % (what, late, limit))

    def main_window(self):
        """The main window: its client area is 600 x 400; the frame Wine draws around it
        (caption and borders, as on Windows) is counted in the X window's size."""
        def framed():
            for wid, width, height in self.display.windows("."):
                border = (width - 600) // 2
                if width >= 600 and border < 16 and 400 <= height - border < 450:
                    return wid, (width, height), (border, height - 400 - border)
            return None
        self.window, self.size, self.frame = wait_for("the main window", framed, limit=90, step=0.2)
        return self.window

    def click_close_button(self):
        """A click on the close button of the main window's caption, at its right end."""
        border, caption = self.frame
        if caption == 0:
            raise Failure("the main window has no caption of Wine's")
        self.display.click(self.window, (self.size[0] - border - 11, caption // 2))

    def click(self, position):
        """A click into the main window's client area."""
        x, y = position
        self.display.click(self.window, (x + self.frame[0], y + self.frame[1]))

    def transcript(self, name):
        """The device's requests, each a list of hexadecimal words (command, parameters),
        and the number of transfers the program tried after the device had gone."""
        path = os.path.join(self.devices, name + ".transcript")
        requests, refused = [], 0
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    words = line.split()
                    if words[:1] == ["refused"] and len(words) == 2:
                        refused = int(words[1])
                    elif len(words) >= 2:
                        requests.append([words[0]] + words[2:])
        return requests, refused

    def states(self, name):
        return [r[1] for r in self.transcript(name)[0] if r[0] == "1007" and len(r) > 1]

    def expected_content(self, file_name):
        if not self.args.pack:
            raise Failure("the archive's files are read with vireo-pack: --pack")
        out = os.path.join(self.work, "expected-" + file_name)
        subprocess.run([self.args.pack, "extract", os.path.join(self.args.sample, "sample.vz"), file_name,
                        "-o", out], check=True, stdout=subprocess.DEVNULL)
        with open(out, "rb") as f:
            return f.read()

    def check_memory(self, name):
        """Every file of the sample archive lies in its range byte for byte; the rest is erased."""
        for file_name, range_index in SAMPLE_FILES:
            with open(os.path.join(self.devices, "%s.range%d.bin" % (name, range_index)), "rb") as f:
                memory = f.read()
            check_range(range_index, memory, file_name, self.expected_content(file_name))
        print("memory equals the archive's files byte for byte")

    def start_release(self):
        """The program handed out, carrying the sample archive and the branding zip as its
        resources, against one sample device; returns the device's name and the main window
        once the welcome text is closed and the range check has reached the device."""
        name = self.plug("sample-device.json")
        self.start(self.args.release)
        window = self.main_window()
        print("main window after %.1f s" % (time.monotonic() - self.started))
        if self.display.run("xdotool", "getwindowname", window).strip() != TITLE:
            raise Failure("the window title is not the branding title")
        self.dismiss(TITLE, "welcome", then=name)
        wait_for("the range check", lambda: self.states(name)[:2] == ["0001", "0001"], limit=30)
        return name, window

    def run_update(self, name, window, tag):
        """Start, wait through the update, accept the restart, read the success text; the
        table repaints from no green cell to seven."""
        if self.display.count_colour(GREEN) != 0:
            raise Failure("green cells before the update")
        began = time.monotonic()
        self.click(START_BUTTON)
        self.watch_wait_window(name)
        self.dismiss("Programming completed successfully", tag + "-restart-question", limit=600, then=name)
        if self.states(name)[-1:] != ["0007"]:
            raise Failure("the request after the restart question was not Restart: %s" % self.states(name)[-3:])
        self.dismiss(TITLE, tag + "-success-text")
        seven_green = lambda: self.display.count_colour(GREEN) > 7 * 20 * 10
        try:
            wait_for("seven green cells", seven_green, limit=20, step=0.5)
        except Failure:
            # Whether the program never painted its rows, or painted them and the
            # X server lost the pixels: xrefresh covers the screen with a window
            # and takes it away, and every window beneath draws what it shows
            # again. Either way the scenario fails; the log says which it was.
            self.shot(tag + "-no-green")
            self.display.run("xrefresh")
            try:
                wait_for("seven green cells after an X refresh", seven_green, limit=10, step=0.5)
                print("the rows were painted: the X server had lost their pixels (xrefresh showed them)")
            except Failure:
                print("the rows were not painted, not even after an X refresh")
            self.shot(tag + "-after-xrefresh")
            raise
        print("update done after %.1f s" % (time.monotonic() - began))
        self.shot(tag + "-done")

    def watch_wait_window(self, name):
        """The wait window of the update's start (the sample device is busy for a while):
        measures from the request that ended the wait (the last one the device received
        while the window was up) to the window gone and to the next request."""
        wid = wait_for("the wait window", lambda: self.find_alert("Waiting for operation"), limit=20,
                       step=0.01)[0]
        count, changed = len(self.transcript(name)[0]), time.monotonic()
        end = changed + 120
        while self.display.is_viewable(wid):
            now, requests = time.monotonic(), len(self.transcript(name)[0])
            if requests != count:
                count, changed = requests, now
            if now > end:
                raise Failure("the wait window did not close")
            time.sleep(0.01)
        gone = time.monotonic() - changed
        wait_for("the request after the wait window", lambda: len(self.transcript(name)[0]) > count,
                 limit=CLOSE_LIMIT + 10, step=0.01)
        self.record_close("the wait window", "the request that ended it", gone, "the next request",
                          time.monotonic() - changed)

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
    s.dismiss("No Package", "no-package", limit=90, then="exit")


def scenario_bad_package(s):
    """A damaged loose archive: "Bad Package", then the program quits."""
    s.start(s.args.plain, loose_archive=damaged_sample(s))
    s.dismiss("Bad Package", "bad-package", limit=90, then="exit")


def scenario_loose_branding_ignored(s):
    """A plain program with the sample archive and a loose VireoUpdater.zip beside it (as
    in a downloads folder): the archive is read, but the branding is taken from the
    program's own resource only, so the main window keeps the plain title."""
    s.start(s.args.plain, loose_archive=os.path.join(s.args.sample, "sample.vz"),
            loose_branding=os.path.join(s.args.sample, "VireoUpdater.zip"))
    # The branding is read while the dialog is built, before its window is shown.
    window = s.main_window()
    s.shot("main")
    title = s.display.run("xdotool", "getwindowname", window).strip()
    if title != PLAIN_TITLE:
        raise Failure("the main window is titled %r, not %r" % (title, PLAIN_TITLE))
    print("main window titled %r" % title)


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


def scenario_update(s):
    """One whole update of the sample archive to "Programming done!": the device holds
    every file byte for byte and received the update's state requests in order."""
    name, window = s.start_release()
    s.shot("ready")
    s.run_update(name, window, "update")
    s.check_memory(name)
    states = s.states(name)
    expected = ["0001", "0001", "0002"] + ["0003", "0004"] * 7 + ["0005", "0006", "0007"]
    collapsed = [st for i, st in enumerate(states) if i == 0 or st != states[i - 1] or st == "0001"]
    if collapsed != expected:
        raise Failure("state requests %s" % states)


def scenario_unplug(s):
    """Unplugged during the sound bank's blocks: its row turns red (FAILED), the files
    before it stay green, and the program sends nothing more; plugged in again and
    refreshed, "Retry Programming" programs the whole archive."""
    name, window = s.start_release()
    s.click(START_BUTTON)

    def sound_bank_under_way():
        requests = s.transcript(name)[0]
        begins = [i for i, r in enumerate(requests) if r[:3] == ["1001", "0000", "0100"]]
        return begins and any(r[0] == "1003" for r in requests[begins[0]:])
    wait_for("the sound bank's blocks", sound_bank_under_way, limit=300, step=0.02)
    open(os.path.join(s.devices, name + ".unplugged"), "w").close()
    wait_for("a red FAILED cell", lambda: s.display.count_colour(RED) > 20 * 10, limit=60, step=0.5)
    s.shot("failed")
    if s.display.count_colour(GREEN) < 2 * 20 * 10:
        raise Failure("the files before the sound bank are not shown OK")
    before, refused = s.transcript(name)
    time.sleep(3)
    after, refused_after = s.transcript(name)
    print("after the unplug: %d transfer(s) refused, %d then" % (refused, refused_after))
    if after != before or refused_after > 1:
        raise Failure("the program went on sending after the failure (%d refused transfers)" % refused_after)

    os.remove(os.path.join(s.devices, name + ".unplugged"))
    checks = s.states(name).count("0001")
    s.click(REFRESH_BUTTON)
    wait_for("the range check of the re-plugged device", lambda: s.states(name).count("0001") > checks, limit=30)
    wait_for("the cells to clear", lambda: s.display.count_colour(RED) == 0, limit=20, step=0.5)
    s.shot("replugged")
    s.run_update(name, window, "retry")
    s.check_memory(name)


def scenario_close_blocked(s):
    """Closing the window by its close button while the device leaves the verify request
    unanswered: the worker gets the second a healthy request may need, then its transfer
    is cut and the program ends within the closing limit, as on Linux."""
    name = s.plug("fault-silent-verify.json")
    s.start(s.args.plain, loose_archive=one_file_archive(s))
    s.main_window()
    wait_for("the range check", lambda: "0001" in s.states(name), limit=30)
    s.click(START_BUTTON)
    wait_for("the unanswered verify request", lambda: any(r[0] == "1006" for r in s.transcript(name)[0]),
             limit=60, step=0.02)
    s.shot("blocked")
    began = time.monotonic()
    s.click_close_button()
    try:
        s.process.wait(END_LIMIT + 7)
    except subprocess.TimeoutExpired:
        s.closes.append(("the main window", None, None, None, END_LIMIT))
        raise Failure("the program did not end within %.0f s of its close button" % (END_LIMIT + 7))
    elapsed = time.monotonic() - began
    s.record_close("the main window", "its close button", elapsed, None, None, limit=END_LIMIT)
    if elapsed < 0.9:
        raise Failure("the pending transfer was cut after %.0f ms, before the worker's second" % (elapsed * 1000))


def run_test_program(s, name, what, env=None):
    """A GoogleTest program of the build's standin/ folder under Wine, in the
    scenario's prefix; fails the scenario unless every test passed."""
    program = os.path.abspath(os.path.join(s.args.build, "standin", name))
    if not os.path.exists(program):
        raise Failure("no " + program)
    try:
        done = subprocess.run([s.wine, program], cwd=os.path.dirname(program), env=dict(s.prefix.env, **(env or {})),
                              capture_output=True, text=True, timeout=600)
    except subprocess.TimeoutExpired as e:
        # Each test bounds its own waits; this is the last resort.
        out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        print(out[-3000:])
        raise Failure("%s did not end within 600 s" % what)
    print(done.stdout[-3000:])
    if done.returncode != 0 or "[  PASSED  ]" not in done.stdout:
        # The first failures may lie above the tail: each with the lines that explain it.
        lines = done.stdout.splitlines()
        for at in [i for i, line in enumerate(lines) if "Failure" in line or line.startswith("FATAL")][:20]:
            print("\n".join(lines[at:at + 6]))
        raise Failure("%s failed (exit %d)" % (what, done.returncode))


def scenario_backend_unit(s):
    """The backend's own GoogleTest program on the stand-ins (the libraries'
    lifetime, a WINUSB.DLL that lacks a function, strings that miscount, two IN
    pipes, the stand-ins' stall, abort, completion-within-the-call and handle rules)."""
    run_test_program(s, "win_backend_tests.exe", "the backend's tests",
                     {"VIREO_EMU_DEVICES": windows_path(s.args.devices)})


def scenario_backend_scenarios(s):
    """The device scenarios every backend passes (tests/backends), on the
    Windows backend and the stand-ins."""
    run_test_program(s, "backend_scenarios_win.exe", "the shared backend scenarios")


SCENARIOS = {"no_package": scenario_no_package, "bad_package": scenario_bad_package,
             "loose_branding_ignored": scenario_loose_branding_ignored, "own_resources": scenario_own_resources,
             "update": scenario_update, "unplug": scenario_unplug, "close_blocked": scenario_close_blocked,
             "backend_unit": scenario_backend_unit, "backend_scenarios": scenario_backend_scenarios,
             **FLASH_SCENARIOS}


def print_closes(closes):
    """Every box of the run: from Return (for the wait window, from the request that ended
    its wait) to the window gone, and to what followed."""
    if not closes:
        return
    print("closing times:")
    print("  %-22s %-34s %9s %7s  %s" % ("scenario", "window", "gone", "limit", "then"))
    for scenario, what, gone, then, followed, limit in closes:
        print("  %-22s %-34s %9s %5.1f s  %s" % (
            scenario, what, "never" if gone is None else "%.0f ms" % (gone * 1000), limit,
            "" if followed is None else "%s after %.0f ms" % (then, followed * 1000)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the Windows build folder (stand-ins in standin/)")
    parser.add_argument("--plain", required=True, help="VIREO-Updater.exe without resources")
    parser.add_argument("--release", required=True, help="a release copy with the sample archive and branding")
    parser.add_argument("--flash", help="vireo-flash.exe of the release folder (tests/win/wine_flash.py)")
    parser.add_argument("--flash-release", help="the copy of vireo-flash.exe that carries the sample archive")
    parser.add_argument("--pack", help="the Linux vireo-pack, to read the archive's files")
    parser.add_argument("--sample", required=True, help="the folder vireo-pack sample wrote")
    parser.add_argument("--devices", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--wow64", action="store_true",
                        help="the 32-bit program in a 64-bit prefix, as on 64-bit Windows")
    parser.add_argument("scenarios", nargs="*")
    args = parser.parse_args()
    args.prefix = os.path.join(args.out, "prefix")
    passed = failed = 0
    began = time.monotonic()
    closes = []
    for name in args.scenarios or list(SCENARIOS):
        scenario_began = time.monotonic()
        try:
            s = Scenario(args, name)
        except (Failure, subprocess.CalledProcessError) as e:
            # No prefix to run in: no scenario can run.
            print("FAIL", name, e)
            failed += 1
            break
        try:
            SCENARIOS[name](s)
            verdict = "PASS"
            passed += 1
        except (Failure, subprocess.CalledProcessError) as e:
            # A helper command that fails ends this scenario, not the run.
            verdict = "FAIL"
            print("FAIL", name, e)
            failed += 1
            try:
                s.shot("failure")
                print("windows on the screen:", s.display.windows("."))
                print("the program:", s.program_state())
            except Exception:
                pass
        finally:
            s.close()
            closes += [(name,) + close for close in s.closes]
        print("%s %s (%.1f s)" % (verdict, name, time.monotonic() - scenario_began), flush=True)
    print_closes(closes)
    print("%d passed, %d failed in %.1f s" % (passed, failed, time.monotonic() - began))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
