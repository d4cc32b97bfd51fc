#!/usr/bin/env python3
"""End-to-end scenarios: the real VIREO-Updater under Xvfb, driven by clicks,
against USB devices emulated by vireo-devemu (umockdev). Every wait polls
something observable (window names, the device's transcript, screenshot
pixels) with a generous but bounded limit. Screenshots of every state are kept
under the output folder.

The error output of every process the scenario starts (the program, each time,
and vireo-devemu) is kept; a sanitizer report in any of them, or a process
ending with the sanitizers' exit status, fails the scenario, and a scenario
that fails prints that output.

usage: e2e.py --program P --pack P --devemu P --devices DIR --out DIR SCENARIO
       e2e.py ... demo        (the whole job, for scripts/run)
       e2e.py --self-test     (the sanitizer report detection, on sample reports)
"""

import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

LIMIT = 60.0  # seconds, for any single wait

# Positions inside the 600x400 main window (the dialog's layout).
START_BUTTON = (600 - 139 + 59, 400 - 44 + 12)
REFRESH_BUTTON = (600 - 140 + 59, 40 + 12)

GREEN = (0x00, 0x80, 0x00)
RED = (0xFF, 0x00, 0x00)
LIGHT_BLUE = (0xAD, 0xD8, 0xE6)   # the filled part of a progress bar
GREY = (0x80, 0x80, 0x80)         # the empty part of the wait window's bar
CLOSE_LIMIT = 3.0  # seconds from closing to the process's end, in any state

# The Linux program's file chooser (600x500) and places inside it.
CHOOSER = "Open Update Archive"
CHOOSER_FILE_BOX = (300, 437)
CHOOSER_CANCEL = (452, 476)

# The exit status a program of the sanitizer build ends with on a report
# (tests/support/SanitizerDefaults.cpp); the program's own are 0 and 1.
SANITIZER_EXIT = 99
# The leak reports that are not the program's (each named, with its reason).
LSAN_SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp")
# The lines that begin a sanitizer's report.
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "ERROR: UndefinedBehaviorSanitizer", "WARNING: ThreadSanitizer")

SAMPLE_FILES = [  # name, range index on the sample device
    ("firmware.bin", 0), ("subfw.bin", 1), ("sounds.bnk", 2), ("demo.dmo", 3),
    ("styles.sty", 4), ("rhythms.rtm", 5), ("notes.txt", 6)]


class Failure(Exception):
    pass


def wait_for(what, predicate, limit=LIMIT, step=0.05):
    end = time.monotonic() + limit
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > end:
            raise Failure("timed out waiting for " + what)
        time.sleep(step)


def sanitizer_options(variable, options):
    """The sanitizer options of the environment with these added (the programs' own
    defaults, tests/support/SanitizerDefaults.cpp, apply beneath both)."""
    given = os.environ.get(variable, "")
    return given + ":" + options if given else options


def program_environment(env):
    """The window program's environment: the leak reports of lsan.supp suppressed. Its
    allocations are traced with the full unwinder: the suppressed reports' stacks pass
    through a library that is gone by the time of the report, and only the full unwinder
    reaches the program's own frames beneath it."""
    return dict(env, ASAN_OPTIONS=sanitizer_options("ASAN_OPTIONS", "fast_unwind_on_malloc=0"),
                LSAN_OPTIONS=sanitizer_options("LSAN_OPTIONS", "suppressions=" + LSAN_SUPPRESSIONS))


def sanitizer_reports(text):
    """The lines of a process's error output that begin a sanitizer's report."""
    return [line.strip() for line in text.splitlines() if any(marker in line for marker in SANITIZER_REPORTS)]


def sanitizer_findings(processes):
    """What the sanitizers said, process by process ((what, process, ProcessOutput), each
    ended): the lines that begin a report, or the sanitizers' exit status."""
    findings = []
    for what, process, output in processes:
        reports = sanitizer_reports(output.text())
        if reports:
            findings.append("%s (%s): %s" % (what, output.label, "; ".join(reports[:3])))
        elif process is not None and process.returncode == SANITIZER_EXIT:
            findings.append("%s (%s) ended with the sanitizers' exit status %d" % (what, output.label,
                                                                                  SANITIZER_EXIT))
    return findings


class ProcessOutput:
    """The error output of one process a scenario started, kept in a file of its own."""

    def __init__(self, folder, label):
        self.label = label
        self.path = os.path.join(folder, "%s.stderr" % label.replace(" ", "-"))
        self.file = open(self.path, "w")

    def text(self):
        self.file.flush()
        with open(self.path, errors="replace") as f:
            return f.read()


def check_range(range_index, memory, name, content):
    """The range holds the file from its start and is erased (0xFF) after it."""
    if memory[:len(content)] != content:
        raise Failure("range %d does not hold %s" % (range_index, name))
    if any(b != 0xFF for b in memory[len(content):]):
        raise Failure("range %d holds more than %s" % (range_index, name))


class Display:
    """An Xvfb server of its own."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                raise Failure("Xvfb did not start")
            number += chunk
        os.close(read_end)
        self.name = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.name)

    def run(self, *args):
        done = subprocess.run(list(args), env=self.env, capture_output=True, text=True)
        return done.stdout if done.returncode == 0 else ""

    def windows(self, name):
        """(id, width, height) of the mapped windows whose name matches."""
        found = []
        for wid in self.run("xdotool", "search", "--onlyvisible", "--name", name).split():
            geometry = self.run("xdotool", "getwindowgeometry", "--shell", wid)
            values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
            if "WIDTH" in values:
                found.append((wid, int(values["WIDTH"]), int(values["HEIGHT"])))
        return found

    def main_window(self):
        for wid, width, height in self.windows("."):
            if (width, height) == (600, 400):
                return wid
        return None

    def alert(self, name):
        """The largest visible window of that name that is not the main window (JUCE gives
        helper windows such as drop shadows the name of their owner)."""
        candidates = [w for w in self.windows(name) if (w[1], w[2]) != (600, 400) and w[1] > 100 and w[2] > 80]
        return max(candidates, key=lambda w: w[1] * w[2]) if candidates else None

    def click(self, wid, position):
        x, y = position
        self.run("xdotool", "mousemove", "--window", wid, str(x), str(y), "click", "1")

    def is_viewable(self, wid):
        return "IsViewable" in self.run("xwininfo", "-id", wid)

    def press_return(self, alert):
        """Alerts take the return key for their first button. Without a window manager the
        focus can lag behind a new window: press again only while this very window stays."""
        wid = alert[0]
        for _ in range(5):
            self.run("xdotool", "windowfocus", "--sync", wid)
            self.run("xdotool", "key", "Return")
            end = time.monotonic() + 2.0
            while time.monotonic() < end:
                if not self.is_viewable(wid):
                    return
                time.sleep(0.05)
        raise Failure("the alert %s does not close" % wid)

    def grab(self):
        """The whole screen as xwd bytes. A grab that meets a window being mapped or
        destroyed at that moment can fail; it is taken again, a few times at most."""
        for attempt in range(5):
            xwd = subprocess.run(["xwd", "-root", "-display", self.name], capture_output=True)
            if xwd.returncode == 0:
                return xwd.stdout
            time.sleep(0.2)
        raise Failure("no screenshot of %s: %s" % (self.name, xwd.stderr.decode(errors="replace").strip()))

    def screenshot(self, path):
        subprocess.run(["convert", "xwd:-", path], input=self.grab(), check=True)
        return path

    def pixels(self):
        """The screen's RGB bytes, row by row."""
        return subprocess.run(["convert", "xwd:-", "-depth", "8", "rgb:-"], input=self.grab(), capture_output=True,
                              check=True).stdout

    def count_colour(self, colour):
        data = self.pixels()
        target = bytes(colour)
        return sum(1 for i in range(0, len(data) - 2, 3) if data[i:i + 3] == target)

    def close(self):
        self.process.terminate()
        self.process.wait(10)


class Emulator:
    """vireo-devemu hosting devices; commands go to its stdin."""

    def __init__(self, devemu, descriptions, output):
        self.output = output
        self.process = subprocess.Popen([devemu] + descriptions, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=output.file, text=True, bufsize=1)
        self.env = {}
        self.devices = []
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise Failure("vireo-devemu ended: " + self.output.text())
            line = line.strip()
            if line == "ready":
                break
            if line.startswith("export "):
                key, _, value = line[len("export "):].partition("=")
                self.env[key] = value
            else:
                self.devices.append(line)

    def kernel_paths(self):
        """Each device's path as the kernel gives it to udev (its sysfs path below
        /sys): the emulator puts every device on port 1 of a bus of its own."""
        buses = [re.search(r" on /dev/bus/usb/(\d{3})/\d{3}$", line) for line in self.devices]
        if not all(buses):
            raise Failure("vireo-devemu listed its devices as %r" % self.devices)
        return ["/devices/usb%d/%d-1" % (int(bus.group(1)), int(bus.group(1))) for bus in buses]

    def command(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        lines = []
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise Failure("vireo-devemu ended during '" + text + "'")
            line = line.rstrip("\n")
            if line.startswith("ok"):
                return lines
            if line.startswith("error:"):
                raise Failure("vireo-devemu: " + line)
            lines.append(line)

    def transcript(self, device=1):
        """The device's requests as lists of hex words: command first, then parameters."""
        return [line.split(" blocks ")[0].split(" status ")[0].split(" no reply")[0].split()
                for line in self.command("transcript %d" % device)]

    def states(self, device=1):
        return [words[1] for words in self.transcript(device) if words and words[0] == "1007" and len(words) > 1]

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Program:
    """The program started by its path from its own folder, or by a bare command
    name looked up in the PATH that path_prefix leads, from the folder cwd."""

    def __init__(self, path, display, output, emulator=None, path_prefix=None, cwd=None, args=(), home=None):
        env = program_environment(display.env)
        if emulator is not None:
            env.update(emulator.env)
        if path_prefix is not None:
            env["PATH"] = path_prefix + os.pathsep + env.get("PATH", os.defpath)
        if home is not None:
            env["HOME"] = home
        self.started = time.monotonic()
        self.output = output
        self.process = subprocess.Popen([path] + list(args), env=env, stdout=subprocess.DEVNULL, stderr=output.file,
                                        cwd=cwd or os.path.dirname(path))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)   # the program quits as from its close button
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Scenario:
    def __init__(self, args, name):
        self.args = args
        self.name = name
        self.work = tempfile.mkdtemp(prefix="vireo-e2e-")
        self.shots = os.path.join(args.out, "screenshots")
        os.makedirs(self.shots, exist_ok=True)
        self.display = Display()
        self.emulator = None
        self.program = None
        # Every process started, with its error output: (what, Popen, ProcessOutput).
        self.processes = []
        self.sample = os.path.join(self.work, "sample")
        subprocess.run([args.pack, "sample", self.sample], check=True, stdout=subprocess.DEVNULL)

    def shot(self, step):
        path = os.path.join(self.shots, "%s-%s.png" % (self.name, step))
        self.display.screenshot(path)
        print("screenshot", path)
        return path

    def device_file(self, name):
        return os.path.join(self.args.devices, name)

    def output(self, what):
        return ProcessOutput(self.work, "%s-%d" % (what, len(self.processes) + 1))

    def emulate(self, *descriptions):
        output = self.output("vireo-devemu")
        try:
            self.emulator = Emulator(self.args.devemu, [self.device_file(d) for d in descriptions], output)
        finally:
            process = self.emulator.process if self.emulator else None
            self.processes.append(("vireo-devemu", process, output))

    def program_copy(self, embed_archive=None, embed_branding=None, loose=True, unchecked=False):
        """A copy of the program in a folder of its own, with its archive embedded or beside it."""
        folder = os.path.join(self.work, "program")
        os.makedirs(folder, exist_ok=True)
        target = os.path.join(folder, "VIREO-Updater")
        if embed_archive or embed_branding:
            command = [self.args.pack, "embed", self.args.program, "-o", target]
            if embed_archive:
                command += ["--archive", embed_archive]
            if embed_branding:
                command += ["--branding", embed_branding]
            if unchecked:
                command += ["--unchecked"]
            subprocess.run(command, check=True)
        else:
            shutil.copy2(self.args.program, target)
        if loose:
            shutil.copy(os.path.join(self.sample, "sample.vz"), os.path.join(folder, "VIREO-Updater.vz"))
            shutil.copy(os.path.join(self.sample, "VireoUpdater.zip"), folder)
        return target

    def start(self, path, path_prefix=None, cwd=None, args=(), home=None):
        output = self.output("program")
        self.program = Program(path, self.display, output, self.emulator, path_prefix, cwd, args, home)
        self.processes.append(("the program", self.program.process, output))

    def run_to_end(self, path, env, timeout, args=()):
        """Runs the program to its end as given; returns its exit status and error output."""
        output = self.output("program")
        ended = argparse.Namespace(returncode=None)   # what it said counts also when it did not end
        self.processes.append(("the program", ended, output))
        ended.returncode = subprocess.run([path] + list(args), env=program_environment(env),
                                          stdout=subprocess.DEVNULL, stderr=output.file, timeout=timeout,
                                          cwd=os.path.dirname(path)).returncode
        return ended.returncode, output.text()

    def main_window(self):
        return wait_for("the main window", self.display.main_window)

    def home_with_downloads(self, *files):
        """A home folder of the scenario's own whose Downloads hold these files
        (name, bytes), where the program's file chooser opens."""
        home = os.path.join(self.work, "home")
        downloads = os.path.join(home, "Downloads")
        os.makedirs(downloads, exist_ok=True)
        for name, data in files:
            with open(os.path.join(downloads, name), "wb") as f:
                f.write(data)
        return home

    def sample_bytes(self):
        with open(os.path.join(self.sample, "sample.vz"), "rb") as f:
            return f.read()

    def chooser(self):
        """The program's file chooser, once it is on screen."""
        return wait_for("the file chooser", lambda: self.display.alert(CHOOSER))

    def choose(self, name, step):
        """Types a file's name into the chooser's file box and opens it as the Return key does."""
        chooser = self.chooser()
        self.display.click(chooser[0], CHOOSER_FILE_BOX)
        self.display.run("xdotool", "key", "ctrl+a")
        self.display.run("xdotool", "type", "--delay", "20", name)
        self.shot(step)
        self.display.run("xdotool", "key", "Return")
        wait_for("the chooser to close", lambda: not self.display.is_viewable(chooser[0]), limit=10)

    def dismiss(self, name, step):
        alert = wait_for("the alert '%s'" % name, lambda: self.display.alert(name))
        self.shot(step)
        self.display.press_return(alert)
        wait_for("the alert '%s' to close" % name, lambda: not self.display.alert(name), limit=10)
        return alert

    def stop(self):
        if self.program:
            self.program.stop()
        if self.emulator:
            self.emulator.close()
        self.display.close()

    def print_outputs(self):
        for what, _, output in self.processes:
            text = output.text()
            if text.strip():
                print("---- error output of %s (%s):" % (what, output.label))
                print(text.rstrip()[-20000:])

    def close(self):
        """Stops every process and removes the scenario's files, without a look at what the
        processes said (main looks between the two)."""
        self.stop()
        self.remove()

    def remove(self):
        for _, _, output in self.processes:
            output.file.close()
        shutil.rmtree(self.work, ignore_errors=True)

    # -- steps shared by scenarios -------------------------------------------

    def expected_content(self, name):
        out = os.path.join(self.work, "expected-" + name)
        subprocess.run([self.args.pack, "extract", os.path.join(self.sample, "sample.vz"), name, "-o", out],
                       check=True)
        with open(out, "rb") as f:
            return f.read()

    def check_memory(self, device=1):
        """Every file of the sample archive lies in its range byte for byte; the rest is 0xFF."""
        for name, range_index in SAMPLE_FILES:
            dump = os.path.join(self.work, "memory-%d" % range_index)
            self.emulator.command("memory %d %d %s" % (device, range_index, dump))
            with open(dump, "rb") as f:
                memory = f.read()
            check_range(range_index, memory, name, self.expected_content(name))
        print("memory equals the archive's files byte for byte")

    def run_update(self, window, tag):
        """Start, wait through the update, accept the restart, read the success text."""
        self.display.click(window, START_BUTTON)
        wait_window = wait_for("the wait window", lambda: self.display.alert("Waiting for operation"), limit=20)
        if wait_window:
            self.shot(tag + "-waiting")
        wait_for("the restart question", lambda: self.display.alert("Programming completed successfully"),
                 limit=180, step=0.2)
        self.dismiss("Programming completed successfully", tag + "-restart-question")
        wait_for("the Restart request", lambda: "0007" in self.emulator.states())
        self.dismiss("VIREO-Updater Sample Release", tag + "-success-text")
        wait_for("seven green cells", lambda: self.display.count_colour(GREEN) > 7 * 20 * 10, limit=10)
        self.shot(tag + "-done")


# -- scenarios ----------------------------------------------------------------

def scenario_program(s):
    """One device, the sample archive embedded: programmed to the end, memory equals the files."""
    s.emulate("sample-device.json")
    path = s.program_copy(os.path.join(s.sample, "sample.vz"), os.path.join(s.sample, "VireoUpdater.zip"),
                          loose=False)
    s.start(path)
    window = s.main_window()
    shown = time.monotonic() - s.program.started
    print("window shown with one device listed after %.0f ms" % (shown * 1000))
    if s.display.run("xdotool", "getwindowname", window).strip() != "VIREO-Updater Sample Release":
        raise Failure("the window title is not the branding title")
    s.dismiss("VIREO-Updater Sample Release", "welcome")
    s.shot("ready")
    if s.emulator.states() != ["0001", "0001"]:
        raise Failure("the range check did not reach the device: %s" % s.emulator.states())
    s.run_update(window, "update")
    s.check_memory()
    states = s.emulator.states()
    expected = ["0001", "0001", "0002"] + ["0003", "0004"] * 7 + ["0005", "0006", "0007"]
    collapsed = [st for i, st in enumerate(states) if i == 0 or st != states[i - 1] or st in ("0001",)]
    if collapsed != expected:
        raise Failure("state requests %s" % states)


def scenario_unplug(s):
    """Unplugged during the sound bank: the row fails; after re-plug and refresh the retry succeeds."""
    s.emulate("sample-device.json")
    s.start(s.program_copy())   # the loose archive and branding zip beside the program
    window = s.main_window()
    s.dismiss("VIREO-Updater Sample Release", "welcome")
    s.display.click(window, START_BUTTON)

    def sound_bank_under_way():
        transcript = s.emulator.transcript()
        begins = [i for i, words in enumerate(transcript) if words[:3] == ["1001", "0000", "0100"]]
        return begins and any(words[0] == "1003" for words in transcript[begins[0]:])
    wait_for("the sound bank's blocks", sound_bank_under_way, limit=120, step=0.02)
    s.emulator.command("unplug 1")
    wait_for("a red FAILED cell", lambda: s.display.count_colour(RED) > 20 * 10, limit=30, step=0.2)
    s.shot("failed")
    if s.display.count_colour(GREEN) < 2 * 20 * 10:
        raise Failure("the files before the sound bank are not shown OK")

    s.emulator.command("plug 1")
    s.display.click(window, REFRESH_BUTTON)
    wait_for("the range check of the re-plugged device", lambda: "0001" in s.emulator.states(), limit=20)
    wait_for("the cells to clear", lambda: s.display.count_colour(RED) == 0, limit=10)
    s.shot("replugged")
    s.run_update(window, "retry")
    s.check_memory()


def scenario_two_devices(s):
    """Two devices: the user has to choose; nothing is sent to either before that."""
    s.emulate("sample-device.json", "sample-device.json")
    s.start(s.program_copy())
    s.main_window()
    s.dismiss("VIREO-Updater Sample Release", "welcome")
    time.sleep(0.5)
    s.shot("select-a-device")
    for device in (1, 2):
        if s.emulator.states(device):
            raise Failure("device %d received state requests before it was chosen" % device)


def scenario_no_device(s):
    """Only a device without the programming interface: "No compatible Device"."""
    s.emulate("not-rpc-interface.json")
    s.start(s.program_copy())
    s.main_window()
    s.dismiss("VIREO-Updater Sample Release", "welcome")
    time.sleep(0.5)
    s.shot("no-compatible-device")
    if s.emulator.transcript():
        raise Failure("a device without the interface was spoken to")


def expect_exit(s, what):
    """The program quits with exit code 1: it did not do its job."""
    try:
        code = s.program.process.wait(20)
    except subprocess.TimeoutExpired:
        raise Failure("the program did not quit after " + what)
    if code != 1:
        raise Failure("the program ended with exit code %d after %s" % (code, what))
    print("exit code %d after %s" % (code, what))


def close_and_measure(s, what):
    """Closes the program as its close button does; returns the seconds until the process is gone."""
    began = time.monotonic()
    s.program.process.send_signal(signal.SIGINT)
    try:
        s.program.process.wait(CLOSE_LIMIT + 7)
    except subprocess.TimeoutExpired:
        raise Failure("the program did not end within %.0f s of being closed %s" % (CLOSE_LIMIT + 7, what))
    elapsed = time.monotonic() - began
    print("program ended %.0f ms after being closed %s" % (elapsed * 1000, what))
    if elapsed > CLOSE_LIMIT:
        raise Failure("the program took %.1f s to end after being closed %s" % (elapsed, what))
    return elapsed


def one_file_archive(s):
    archive = os.path.join(s.work, "one.vz")
    payload = os.path.join(s.work, "payload.bin")
    with open(payload, "wb") as f:
        f.write(bytes(range(256)) * 64)
    subprocess.run([s.args.pack, "create", "-o", archive, "--target", "1", "--address", "0", payload],
                   check=True, stdout=subprocess.DEVNULL)
    return archive


def scenario_no_package(s):
    """An archive named on the command line that is not there: "No Package" naming it, then
    the program quits."""
    path = s.program_copy()   # an archive beside the program does not stand in for the one named
    missing = os.path.join(s.work, "gone", "release.vz")
    s.start(path, args=[missing])
    alert = wait_for("the No Package alert", lambda: s.display.alert("No Package"))
    if s.display.main_window():
        raise Failure("the main window is shown")
    s.shot("no-package")
    s.display.press_return(alert)
    expect_exit(s, "No Package")


def scenario_chooser(s):
    """No archive anywhere (a folder of the loose archive's name does not count): the program
    asks for one in its file chooser, which opens in the user's downloads; a file that is no
    archive gets "Bad Package" and the chooser again; the sample archive chosen then opens the
    window, and the device is updated from it byte for byte."""
    s.emulate("sample-device.json")
    path = s.program_copy(loose=False)
    os.makedirs(path + ".vz")
    shutil.copy(os.path.join(s.sample, "VireoUpdater.zip"), os.path.dirname(path))
    home = s.home_with_downloads(("notes.vz", b"shopping list\n"), ("sample.vz", s.sample_bytes()))
    s.start(path, home=home)
    s.chooser()
    if s.display.main_window():
        raise Failure("the main window is shown before an archive was chosen")
    s.shot("chooser")
    s.choose("notes.vz", "chosen-no-archive")
    alert = wait_for("the Bad Package alert", lambda: s.display.alert("Bad Package"))
    if s.display.alert(CHOOSER):
        raise Failure("the chooser stays on screen beside the Bad Package alert")
    s.shot("bad-package")
    s.display.press_return(alert)
    s.chooser()
    s.shot("chooser-again")
    s.choose("sample.vz", "chosen-sample")
    window = s.main_window()
    s.dismiss("VIREO-Updater Sample Release", "welcome")
    wait_for("the range check", lambda: s.emulator.states() == ["0001", "0001"], limit=30)
    s.shot("ready")
    s.run_update(window, "update")
    s.check_memory()


def scenario_chooser_cancel(s):
    """Cancel in the file chooser ends the program quietly: no alert, exit code 0."""
    path = s.program_copy(loose=False)
    home = s.home_with_downloads(("sample.vz", s.sample_bytes()))
    s.start(path, home=home)
    chooser = s.chooser()
    s.display.click(chooser[0], CHOOSER_CANCEL)
    try:
        code = s.program.process.wait(20)
    except subprocess.TimeoutExpired:
        raise Failure("the program did not end after Cancel in the chooser")
    if code != 0:
        raise Failure("the program ended with exit code %d after Cancel in the chooser" % code)
    print("exit code 0 after Cancel in the chooser")


def scenario_arguments(s):
    """The archive named on the command line opens, even beside another one and by a name
    that begins with "-" after "--"; a damaged one named there gets "Bad Package" and the
    program quits; wrong use is told on the error output, with exit code 2 and no window."""
    path = s.program_copy(loose=False)
    folder = os.path.dirname(path)
    damaged = os.path.join(folder, "damaged.vz")
    with open(damaged, "wb") as f:
        f.write(b"XXXX" + s.sample_bytes()[4:])
    shutil.copy(os.path.join(s.sample, "sample.vz"), os.path.join(folder, "-sample.vz"))
    shutil.copy(damaged, path + ".vz")   # beside the program, but not the one named

    s.start(path, args=["--", "-sample.vz"])
    s.main_window()
    s.shot("named-archive")
    s.program.stop()
    if s.program.process.returncode != 0:
        raise Failure("the program ended with exit code %d" % s.program.process.returncode)

    s.start(path, args=[damaged])
    alert = wait_for("the Bad Package alert", lambda: s.display.alert("Bad Package"))
    s.shot("named-damaged")
    s.display.press_return(alert)
    expect_exit(s, "Bad Package for the archive named")

    for args, said in ((["-sample.vz"], "there are no options: '-sample.vz'"),
                       (["a.vz", "b.vz"], "one update archive at a time, not 2"),
                       (["--help"], "there are no options: '--help'")):
        try:
            code, stderr = s.run_to_end(path, s.display.env, 20, args)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end after %s" % args)
        if code != 2 or said not in stderr or "usage: VIREO-Updater [[--] ARCHIVE.vz]" not in stderr:
            raise Failure("%s: exit code %d, %r" % (args, code, stderr))
        print("%s: exit code %d, %s" % (args, code, stderr.strip().replace("\n", " / ")))
    if s.display.windows("."):
        raise Failure("a window was shown for wrong use")


def scenario_bad_package(s):
    """A damaged embedded archive wins over a good loose one: "Bad Package"."""
    damaged = os.path.join(s.work, "damaged.vz")
    with open(os.path.join(s.sample, "sample.vz"), "rb") as f:
        data = bytearray(f.read())
    data[0:4] = b"XXXX"
    with open(damaged, "wb") as f:
        f.write(data)
    s.start(s.program_copy(embed_archive=damaged, loose=True, unchecked=True))
    alert = wait_for("the Bad Package alert", lambda: s.display.alert("Bad Package"))
    s.shot("bad-package")
    s.display.press_return(alert)
    expect_exit(s, "Bad Package")


def scenario_close_blocked(s):
    """Closing while the worker waits for a reply that never comes: the worker gets the second
    a healthy request may need, then its transfer is cut and the program ends."""
    s.emulate("fault-silent-verify.json")
    s.start(s.program_copy(embed_archive=one_file_archive(s), loose=False))
    window = s.main_window()
    time.sleep(0.3)
    s.display.click(window, START_BUTTON)
    wait_for("the unanswered verify request",
             lambda: any(words[0] == "1006" for words in s.emulator.transcript()), limit=30)
    s.shot("blocked")
    elapsed = close_and_measure(s, "during a blocked transfer")
    if elapsed < 0.9:
        raise Failure("the pending transfer was cut after %.0f ms, before the worker's second" % (elapsed * 1000))


def scenario_silent_discovery(s):
    """A device that never answers beside one that does: the window still comes up at once,
    lists the one that answers and says in red that a device did not answer."""
    s.emulate("fault-stops-answering.json", "sample-device.json")
    s.start(s.program_copy())
    wait_for("the main window", s.display.main_window, limit=30, step=0.02)
    shown = time.monotonic() - s.program.started
    print("the main window was on screen %.0f ms after the program started, a device silent" % (shown * 1000))
    if shown > 3.0:
        raise Failure("the main window took %.1f s to come up beside a device that does not answer" % shown)
    s.dismiss("VIREO-Updater Sample Release", "welcome")
    wait_for("the red note that a device did not answer", lambda: s.display.count_colour(RED) > 100, limit=10)
    s.shot("device-did-not-answer")
    if not any(words[0] == "1000" for words in s.emulator.transcript(2)):
        raise Failure("the answering device was not asked for its programmer")


def scenario_close_silent_request(s):
    """Closing while the window waits on a state request the device never answers ends the
    program within the closing limit."""
    s.emulate("fault-silent-update-start.json")
    s.start(s.program_copy(embed_archive=one_file_archive(s), loose=False))
    window = s.main_window()
    time.sleep(0.3)
    s.display.click(window, START_BUTTON)
    wait_for("the unanswered UpdateStart", lambda: "0002" in s.emulator.states(), limit=30)
    s.shot("silent-update-start")
    close_and_measure(s, "while a state request goes unanswered")


def scenario_cancel_silent(s):
    """Cancel while the device has stopped answering in the middle of a data request: the row
    turns red, the window says that programming was cancelled and answers clicks again; closing
    right after a cancel is as quick."""
    s.emulate("fault-silent-data.json")
    s.start(s.program_copy(embed_archive=one_file_archive(s), loose=False))
    window = s.main_window()
    time.sleep(0.3)
    s.display.click(window, START_BUTTON)
    wait_for("the data request the device stops answering in",
             lambda: any(words[0] == "1003" for words in s.emulator.transcript()), limit=30)
    time.sleep(0.2)
    s.shot("silent-in-data")
    clicked = time.monotonic()
    s.display.click(window, START_BUTTON)   # Cancel Programming
    wait_for("the red FAILED cell", lambda: s.display.count_colour(RED) > 20 * 10, limit=10, step=0.02)
    print("the row turned red %.0f ms after Cancel" % ((time.monotonic() - clicked) * 1000))
    s.shot("cancelled")
    # Retry now answers at once: the device needs a refresh first, and the window says so.
    s.display.click(window, START_BUTTON)
    time.sleep(0.3)
    s.shot("retry-before-refresh")
    s.display.click(window, START_BUTTON)   # a second Retry: no freeze, still answered at once
    time.sleep(0.2)
    close_and_measure(s, "right after a cancel on a device that stopped answering")


def scenario_close_waiting(s):
    """Closing while the wait window polls a device that stays busy ends the program; the wait
    window's bar shows its progress in the dialog's light blue."""
    s.emulate("fault-busy-update-start.json")
    s.start(s.program_copy(embed_archive=one_file_archive(s), loose=False))
    window = s.main_window()
    time.sleep(0.3)
    s.display.click(window, START_BUTTON)
    wait_for("the wait window", lambda: s.display.alert("Waiting for operation"), limit=20)
    wait_for("the wait window's bar", lambda: s.display.count_colour(LIGHT_BLUE) > 40 * 4, limit=10)
    if s.display.count_colour(GREY) < 40 * 4:
        raise Failure("the empty part of the wait window's bar does not stand out")
    s.shot("waiting")
    close_and_measure(s, "during the wait window")


def scenario_close_alert(s):
    """Closing while an alert box is open ends the program."""
    s.emulate("sample-device.json")
    s.start(s.program_copy())
    s.main_window()
    wait_for("the welcome alert", lambda: s.display.alert("VIREO-Updater Sample Release"))
    s.shot("alert")
    close_and_measure(s, "during an alert box")


def scenario_close_at_random(s):
    """Closing at random moments of an update of a busy device, as the close button does (SIGINT)
    and as a session's end does (SIGTERM), ends the program within CLOSE_LIMIT every time."""
    rng = random.Random(28)
    path = s.program_copy(embed_archive=os.path.join(s.sample, "sample.vz"), loose=False)
    runs, late = 10, []
    for run in range(runs):
        s.emulate("sample-device.json")
        s.start(path)
        window = s.main_window()
        time.sleep(0.5)   # the range check of the device chosen
        s.display.click(window, START_BUTTON)
        delay = rng.uniform(0.1, 2.5)
        time.sleep(delay)
        sent = signal.SIGINT if run % 2 == 0 else signal.SIGTERM
        began = time.monotonic()
        s.program.process.send_signal(sent)
        try:
            s.program.process.wait(CLOSE_LIMIT + 7)
        except subprocess.TimeoutExpired:
            pass
        elapsed = time.monotonic() - began
        begun = "0002" in s.emulator.states()
        print("%s %.2f s after Start (update begun: %s): ended after %.0f ms" % (sent.name, delay, begun,
                                                                                 elapsed * 1000))
        if not begun:
            raise Failure("the update had not begun when the program was closed")
        if s.program.process.poll() is None or elapsed > CLOSE_LIMIT:
            late.append("%s %.1f s after Start: %.1f s" % (sent.name, delay, elapsed))
        s.program.stop()
        s.program = None
        s.emulator.close()
        s.emulator = None
    print("closed at %d random moments of a busy update: %d/%d hung" % (runs, len(late), runs))
    if late:
        raise Failure("the program did not end within %.0f s: %s" % (CLOSE_LIMIT, "; ".join(late)))


def scenario_no_display(s):
    """Without a display the program says so and ends with a non-zero exit code."""
    path = s.program_copy()
    env = dict(os.environ)
    for display in (None, ":%d" % 4093):
        if display is None:
            env.pop("DISPLAY", None)
            if os.path.exists("/tmp/.X11-unix/X0"):
                continue   # an unset DISPLAY means :0, which exists here
        else:
            env["DISPLAY"] = display
        try:
            code, stderr = s.run_to_end(path, env, 20)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end without a display (DISPLAY=%s)" % display)
        if code != 1:
            raise Failure("the program ended with %d without a display (DISPLAY=%s)" % (code, display))
        if "no display could be opened" not in stderr:
            raise Failure("the program did not say that no display could be opened: %r" % stderr)
        print("DISPLAY=%s: exit code %d, %s" % (display, code, stderr.strip()))


SCENARIOS = {
    "program": scenario_program,
    "unplug": scenario_unplug,
    "two-devices": scenario_two_devices,
    "no-device": scenario_no_device,
    "no-package": scenario_no_package,
    "chooser": scenario_chooser,
    "chooser-cancel": scenario_chooser_cancel,
    "arguments": scenario_arguments,
    "bad-package": scenario_bad_package,
    "close-blocked": scenario_close_blocked,
    "close-waiting": scenario_close_waiting,
    "close-alert": scenario_close_alert,
    "close-at-random": scenario_close_at_random,
    "silent-discovery": scenario_silent_discovery,
    "close-silent-request": scenario_close_silent_request,
    "cancel-silent": scenario_cancel_silent,
    "no-display": scenario_no_display,
}


# Error output as the sanitizers write it (shortened), and output that is none.
SAMPLE_OUTPUTS = [
    ("""=================================================================
==4242==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000051 at pc 0x55d0 bp 0x7ffc sp 0x7ffc
READ of size 1 at 0x602000000051 thread T0
    #0 0x55d0 in findSection src/ElfSections.cpp:88
SUMMARY: AddressSanitizer: heap-buffer-overflow src/ElfSections.cpp:88 in findSection
""", -9, True),   # the text alone tells: a process killed after its report
    ("""
=================================================================
==4243==ERROR: LeakSanitizer: detected memory leaks

Direct leak of 64 byte(s) in 1 object(s) allocated from:
    #0 0x7f21 in __interceptor_malloc ../../../../src/libsanitizer/asan/asan_malloc_linux.cpp:69
SUMMARY: AddressSanitizer: 64 byte(s) leaked in 1 allocation(s).
""", 1, True),
    ("src/NoxZipDecoder.cpp:212:31: runtime error: shift exponent 40 is too large for 32-bit type 'unsigned int'\n"
     "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior src/NoxZipDecoder.cpp:212:31 in\n", 0, True),
    ("", 99, True),   # a report that did not reach the output: the exit status tells
    ("X Error of failed request:  BadAtom (invalid Atom parameter)\n"
     "VIREO-Updater: no display could be opened (is DISPLAY set to a running X server?)\n", 1, False),
    ("", 0, False),
]


def self_test():
    """The report detection on sample outputs: each report is found, harmless output is not."""
    folder = tempfile.mkdtemp(prefix="vireo-e2e-self-test-")
    wrong = []
    try:
        for number, (text, code, report) in enumerate(SAMPLE_OUTPUTS):
            output = ProcessOutput(folder, "sample-%d" % number)
            output.file.write(text)
            ended = argparse.Namespace(returncode=code)
            found = sanitizer_findings([("a sample", ended, output)])
            output.file.close()
            print("sample %d (exit %d): %s" % (number, code, found or "no report"))
            if bool(found) != report:
                wrong.append(number)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if wrong:
        print("FAILED: the detection is wrong on sample(s) %s" % wrong)
        return 1
    print("passed: self-test")
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    parser = argparse.ArgumentParser()
    for option in ("program", "pack", "devemu", "devices", "out"):
        parser.add_argument("--" + option, required=True)
    parser.add_argument("scenario", choices=sorted(SCENARIOS) + ["demo"])
    args = parser.parse_args()
    name = "program" if args.scenario == "demo" else args.scenario
    s = Scenario(args, args.scenario)
    failed = True
    try:
        try:
            SCENARIOS[name](s)
            failed = False
        except Failure as failure:
            try:
                s.shot("failure")
            except Exception:
                pass
            print("FAILED:", failure)
        finally:
            s.stop()
        findings = sanitizer_findings(s.processes)
        for finding in findings:
            print("FAILED: a sanitizer report:", finding)
        if failed or findings:
            s.print_outputs()
            return 1
    finally:
        s.remove()
    print("passed:", args.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
