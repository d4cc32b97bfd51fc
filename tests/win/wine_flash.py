"""vireo-flash.exe under Wine, against the emulated devices of the stand-in
WINUSB.DLL and SETUPAPI.DLL (the scenarios of tests/win/wine_e2e.py, which
runs them in its prefix): the list with each device's place, a whole update
byte for byte from the release folder (the tool beside the release copy of the
program, reading the archive inside it), an unplug, a real console Ctrl-C in a
data phase, where the tool finds its archive, the station loop over units
plugged in, unplugged and plugged in again while another run lists the unit it
updates as busy, and on every run JSON lines that a strict reader takes.

A Ctrl-C typed at the terminal Wine runs in reaches Wine as SIGINT, which Wine
hands to the console program as the console's CTRL_C_EVENT: the test sends
SIGINT to the Wine process of the tool, as the terminal does."""
import json
import os
import shutil
import signal
import subprocess
import threading
import time

from e2e import SAMPLE_FILES, Failure, wait_for

SERIAL = "VS-000123"
SECOND_SERIAL = "VS-000456"
FIRST_PLACE = "Port_#0001.Hub_#0001"
SECOND_PLACE = "Port_#0002.Hub_#0001"
RUN_LIMIT = 600  # seconds, for any one run of the tool
FORGET_AFTER = 2.0  # seconds a place is missing before --loop forgets it (FlashStation::PlugIns)


class FlashRun:
    def __init__(self, code, lines, errors):
        self.code, self.lines, self.errors = code, lines, errors

    def events(self, name):
        return [e for e in (json.loads(line) for line in self.lines) if e.get("event") == name]

    def show(self):
        return "exit %s\n%s\n%s" % (self.code, "\n".join(self.lines[-40:]), self.errors[-3000:])


def strict_json(run):
    """Every line of stdout is one JSON object as the standard defines it: no NaN,
    no control characters inside strings, UTF-8."""
    def refuse(name):
        raise ValueError("not JSON: " + name)
    for number, line in enumerate(run.lines, 1):
        try:
            if not isinstance(json.loads(line, parse_constant=refuse), dict):
                raise ValueError("not an object")
        except ValueError as e:
            raise Failure("line %d is no strict JSON (%s): %r" % (number, e, line[:300]))


def damaged_sample(s):
    """A copy of the sample archive that is no archive: its first bytes overwritten."""
    damaged = os.path.join(s.work, "damaged.vz")
    with open(os.path.join(s.args.sample, "sample.vz"), "rb") as f:
        data = bytearray(f.read())
    data[0:4] = b"XXXX"
    with open(damaged, "wb") as f:
        f.write(data)
    return damaged


def folder_with(s, *files):
    """A folder of the scenario with copies of (source, name) in it."""
    folder = os.path.join(s.work, "tool-%d" % len(os.listdir(s.work)))
    os.makedirs(folder)
    for source, name in files:
        shutil.copy(source, os.path.join(folder, name))
    return folder


def release_folder(s):
    """The release folder: the program's release copy and the tool beside it."""
    return folder_with(s, (s.args.release, "VIREO-Updater.exe"), (s.args.flash, "vireo-flash.exe"))


def run_flash(s, folder, arguments, on_line=None):
    """Runs vireo-flash.exe of the folder under Wine, stdin not a console, stdout on
    a pipe; on_line(line, process) sees each line of stdout as it comes."""
    # Wine reads the command line in the locale's encoding: UTF-8, as on any
    # current system.
    env = dict(s.prefix.env, VIREO_STANDIN_DEVICES="Z:" + s.devices.replace("/", "\\"), LC_ALL="C.UTF-8")
    errors_path = os.path.join(folder, "stderr.txt")
    with open(errors_path, "wb") as errors:
        process = subprocess.Popen([s.wine, "vireo-flash.exe"] + arguments, cwd=folder, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors)
        timer = threading.Timer(RUN_LIMIT, process.kill)
        timer.start()
        lines = []
        try:
            for raw in process.stdout:
                line = raw.decode("utf-8").rstrip("\r\n")
                lines.append(line)
                if on_line:
                    on_line(line, process)
            code = process.wait()
        finally:
            timer.cancel()
            if process.poll() is None:
                process.kill()
                process.wait()
    with open(errors_path, "rb") as f:
        run = FlashRun(code, lines, f.read().decode("utf-8", "replace"))
    print("vireo-flash %s: exit %d, %d lines" % (" ".join(arguments), code, len(lines)))
    return run


def plug_variant(s, name, plugged=True, **changes):
    """The sample device with some keys changed: usb.serial, programmer.fragmentWords;
    plugged in unless plugged is False (its description alone, the node made later)."""
    with open(os.path.join(s.args.devices, "sample-device.json")) as f:
        description = json.load(f)
    if "serial" in changes:
        description["usb"]["serial"] = changes["serial"]
    if "product_id" in changes:
        description["usb"]["productID"] = changes["product_id"]
    if "empty_product" in changes:
        # The product's string descriptor holds no character (bLength 3).
        with open(os.path.join(s.devices, name + ".strings"), "w") as f:
            f.write("2 3\n")
    if "fragment_words" in changes:
        description["programmer"]["fragmentWords"] = changes["fragment_words"]
    if "silent" in changes:
        description["faults"] = {"silent": changes["silent"]}
    with open(os.path.join(s.devices, name + ".json"), "w") as f:
        json.dump(description, f)
    if plugged:
        open(os.path.join(s.devices, name + ".node"), "w").close()
    return name


def expect(condition, what, run):
    if not condition:
        raise Failure(what + "\n" + run.show())


def in_data_phase(line):
    """The JSON line of a data request done with more to follow."""
    event = json.loads(line)
    return event.get("step") == "transferring" and event.get("percent", 0) > 0


def scenario_flash_list(s):
    """--list shows each compatible device at its place with the window's label (a
    device whose product name holds no character by its manufacturer's name, as on every
    system); the JSON form the same; a device is chosen by its IDs. (Which interfaces
    are RPC interfaces is the driver's choice on Windows: the shared backend scenarios
    cover it.)"""
    plug_variant(s, "a", serial=SERIAL)
    plug_variant(s, "b", serial=SECOND_SERIAL)
    plug_variant(s, "c", serial="VS-000789", product_id="0x7F01", empty_product=True)
    folder = release_folder(s)
    plain = run_flash(s, folder, ["--list"])
    expect(plain.code == 0, "--list failed", plain)
    wanted = ["%s  1D50:6174  Vireo Sample Device  (serial %s)" % (FIRST_PLACE, SERIAL),
              "%s  1D50:6174  Vireo Sample Device  (serial %s)" % (SECOND_PLACE, SECOND_SERIAL),
              "Port_#0003.Hub_#0001  1D50:7F01  Vireo Instruments  (serial VS-000789)"]
    expect(plain.lines == wanted, "the list is not %s" % wanted, plain)

    listed = run_flash(s, folder, ["--list", "--json"])
    strict_json(listed)
    devices = listed.events("device")
    expect([(d["device"], d["serial"], d["label"]) for d in devices]
           == [(FIRST_PLACE, SERIAL, "Vireo Sample Device"), (SECOND_PLACE, SECOND_SERIAL, "Vireo Sample Device"),
               ("Port_#0003.Hub_#0001", "VS-000789", "Vireo Instruments")],
           "the JSON list names other devices", listed)
    expect([e["code"] for e in listed.events("exit")] == [0], "no exit event with code 0", listed)

    # Among several, the one without a product name is chosen by its IDs.
    checked = run_flash(s, folder, ["--check", "--json", "--device", "1D50:7F01"])
    strict_json(checked)
    expect([(c["device"], c["label"]) for c in checked.events("check")] == [("Port_#0003.Hub_#0001",
                                                                             "Vireo Instruments")],
           "--device 1D50:7F01 did not choose the device without a product name", checked)


def scenario_flash_update(s):
    """From the release folder, the device chosen by its place gets the whole archive
    inside the program byte for byte; the device beside it gets nothing."""
    plug_variant(s, "a", serial=SERIAL)
    plug_variant(s, "b", serial=SECOND_SERIAL)
    began = time.monotonic()
    run = run_flash(s, release_folder(s), ["--json", "--no-restart", "--device", SECOND_PLACE])
    print("update done after %.1f s" % (time.monotonic() - began))
    strict_json(run)
    expect(run.code == 0, "the update did not end with 0", run)
    done = run.events("done")
    expect([(d["device"], d["outcome"]) for d in done] == [(SECOND_PLACE, "verified")], "not verified", run)
    expect([e["result"] for e in run.events("file-end")] == ["verified"] * len(SAMPLE_FILES),
           "not every file verified", run)
    s.check_memory("b")
    states = s.states("b")
    for state, times in (("0003", 7), ("0004", 7), ("0005", 1), ("0007", 0)):
        # The first request of each state; its polls repeat it.
        firsts = sum(1 for i, st in enumerate(states) if st == state and (i == 0 or states[i - 1] != state))
        if firsts != times:
            raise Failure("state %s requested %d times, wanted %d: %s" % (state, firsts, times, states))
    for _, range_index in SAMPLE_FILES:
        path = os.path.join(s.devices, "a.range%d.bin" % range_index)
        if os.path.exists(path) and os.path.getsize(path) > 0:
            raise Failure("the device not chosen holds data in range %d" % range_index)


def scenario_flash_unplug(s):
    """Unplugged in a data phase: the update fails with 1, the file's result is
    failed, and nothing more reaches the device."""
    name = plug_variant(s, "a", fragment_words=32)
    unplugged = []

    def on_line(line, process):
        if not unplugged and in_data_phase(line):
            open(os.path.join(s.devices, name + ".unplugged"), "w").close()
            unplugged.append(len(s.transcript(name)[0]))
    run = run_flash(s, release_folder(s), ["--json", "--no-restart"], on_line)
    strict_json(run)
    expect(unplugged, "no data phase was seen", run)
    expect(run.code == 1, "the unplug did not end with 1", run)
    expect([d["outcome"] for d in run.events("done")] == ["transfer-failed"], "not told as a failed transfer", run)
    expect([e["result"] for e in run.events("file-end")] == ["failed"], "the file is not told as failed", run)
    requests, refused = s.transcript(name)
    print("requests before the unplug %d, after %d; %d transfer(s) refused" % (unplugged[0], len(requests), refused))
    if any(r[0] == "1002" for r in requests):
        raise Failure("the file was ended (ProgramEnd) after the unplug")
    if refused > 1:
        raise Failure("the program went on sending after the failure (%d refused transfers)" % refused)


def scenario_flash_ctrl_c(s):
    """A console Ctrl-C in a data phase: the request under way ends, the file is closed
    on the device (FileEnd, the last request), the tool says it stops and exits with 6."""
    name = plug_variant(s, "a", fragment_words=32)
    sent = []

    def on_line(line, process):
        if not sent and in_data_phase(line):
            os.kill(process.pid, signal.SIGINT)
            sent.append(True)
    run = run_flash(s, release_folder(s), ["--json", "--no-restart"], on_line)
    strict_json(run)
    expect(sent, "no data phase was seen", run)
    expect(run.code == 6, "Ctrl-C did not end with 6", run)
    expect([e["signal"] for e in run.events("stopping")] == ["CTRL_C_EVENT"], "no stopping event", run)
    expect("stopping after the request under way" in run.errors, "no stop notice on stderr", run)
    expect([d["outcome"] for d in run.events("done")] == ["cancelled"], "not told as cancelled", run)
    requests, _ = s.transcript(name)
    commands = [" ".join(r[:2]) for r in requests]
    if not commands or commands[-1] != "1007 0004":
        raise Failure("the last request is not FileEnd: %s" % commands[-5:])
    if "1002" in [r[0] for r in requests] or "1007 0005" in commands:
        raise Failure("the file or the update was ended as if it were complete: %s" % commands[-5:])
    with open(os.path.join(s.devices, name + ".range0.bin"), "rb") as f:
        held = f.read()
    firmware = s.expected_content(SAMPLE_FILES[0][0])
    if not held or len(held) >= len(firmware) or firmware[:len(held)] != held:
        raise Failure("the firmware range holds %d bytes, not the start of the file (%d bytes)"
                      % (len(held), len(firmware)))


def scenario_flash_second_ctrl_c(s):
    """The device never answers the first data request: a Ctrl-C while it is under way
    waits for its time-out (10 s); a second one more than 0.3 s after the first quits
    at once with 130, without the events of an end."""
    name = plug_variant(s, "a", silent="ProgramBlock")
    stopping = []
    sent = []

    def interrupt(process):
        wait_for("the data request under way", lambda: any(r[0] == "1003" for r in s.transcript(name)[0]),
                 limit=60, step=0.02)
        os.kill(process.pid, signal.SIGINT)
        first = time.monotonic()
        sent.append(first)
        # The second after the first's notice, once the 0.3 s in which two count as one are over.
        wait_for("the stop notice", lambda: stopping, limit=10, step=0.02)
        wait_for("0.3 s after the first", lambda: time.monotonic() - first > 0.5, limit=10, step=0.02)
        os.kill(process.pid, signal.SIGINT)
        sent.append(time.monotonic())
    threads = []

    def on_line(line, process):
        event = json.loads(line)
        if event.get("event") == "stopping":
            stopping.append(event)
        if event.get("event") == "file" and not threads:
            threads.append(threading.Thread(target=interrupt, args=(process,)))
            threads[0].start()
    run = run_flash(s, release_folder(s), ["--json", "--no-restart"], on_line)
    for thread in threads:
        thread.join()
    strict_json(run)
    expect(len(sent) == 2, "the two Ctrl-Cs were not sent", run)
    expect(run.code == 130, "the second Ctrl-C did not quit with 130", run)
    expect(not run.events("done") and not run.events("exit"), "the run ended as if it had finished", run)
    print("second Ctrl-C %.2f s after the first" % (sent[1] - sent[0]))


def scenario_flash_archive_lookup(s):
    """Where the tool finds the archive, without a device: its own resource first (a
    damaged vireo-flash.vz beside it is not read), then vireo-flash.vz beside it, then
    the archive inside the window program beside it; without any, it says where it
    looked. A found archive ends in 3 (no device), a damaged or missing one in 5."""
    damaged = damaged_sample(s)
    cases = [
        ("its own resource", [(s.args.flash_release, "vireo-flash.exe"), (damaged, "vireo-flash.vz")], 3, None),
        ("vireo-flash.vz beside it", [(s.args.flash, "vireo-flash.exe"), (damaged, "vireo-flash.vz"),
                                      (s.args.release, "VIREO-Updater.exe")], 5, "vireo-flash.vz"),
        ("the window program's", [(s.args.flash, "vireo-flash.exe"), (s.args.release, "VIREO-Updater.exe")], 3, None),
        ("none", [(s.args.flash, "vireo-flash.exe"), (s.args.plain, "VIREO-Updater.exe")], 5, "none found"),
    ]
    # Named on the command line, in a folder whose name the system's code page
    # cannot hold: found all the same.
    folder = folder_with(s, (s.args.flash, "vireo-flash.exe"))
    os.makedirs(os.path.join(folder, "\u66f2-\u03a9"))
    shutil.copy(os.path.join(s.args.sample, "sample.vz"), os.path.join(folder, "\u66f2-\u03a9", "sample.vz"))
    run = run_flash(s, folder, ["--json", "\u66f2-\u03a9\\sample.vz"])
    strict_json(run)
    expect(run.code == 3, "an archive in a folder named outside the code page: exit %s, wanted 3" % run.code, run)
    print("an archive in a folder named outside the code page: exit %d" % run.code)

    for what, files, code, said in cases:
        run = run_flash(s, folder_with(s, *files), ["--json"])
        strict_json(run)
        expect(run.code == code, "%s: exit %s, wanted %d" % (what, run.code, code), run)
        errors = " ".join(e["text"] for e in run.events("error"))
        expect(said is None or said in errors, "%s: the error does not say %r" % (what, said), run)
        print("%s: exit %d: %s" % (what, run.code, errors))


def scenario_flash_loop(s):
    """--loop updates each unit once per plug-in. The first unit's update waits (its
    first state request held) longer than the loop takes to forget a place it no longer
    lists: meanwhile another run of the tool lists it as busy at its place, and the loop
    does not update it again. The second unit comes once the first is done; the first is
    then unplugged and, once the loop says so, plugged into the same port again: a new
    plug-in."""
    plug_variant(s, "a", serial=SERIAL)
    plug_variant(s, "b", plugged=False, serial=SECOND_SERIAL)
    node = {name: os.path.join(s.devices, name + ".node") for name in ("a", "b")}
    with open(os.path.join(s.devices, "a.hold"), "w") as f:
        f.write("1007\n")
    folder = release_folder(s)
    lister = folder_with(s, (s.args.release, "VIREO-Updater.exe"), (s.args.flash, "vireo-flash.exe"))
    listings, results, unplugs, failures = [], [], [], []

    def list_while_held():
        try:
            held = os.path.join(s.devices, "a.held")
            wait_for("the first unit's update to wait", lambda: os.path.exists(held), limit=120, step=0.02)
            since = time.monotonic()
            # Listed by another run until the wait has outlasted the loop's memory of places.
            while not listings or time.monotonic() - since < FORGET_AFTER + 0.5:
                listings.append(run_flash(s, lister, ["--list", "--json"]))
        except Failure as e:
            failures.append(e)
        finally:
            os.remove(os.path.join(s.devices, "a.hold"))
    helper = threading.Thread(target=list_while_held)

    def on_line(line, process):
        event = json.loads(line)
        if event.get("event") == "unplugged":
            unplugs.append(event["device"])
            open(node["a"], "w").close()
        if event.get("event") != "result":
            return
        results.append((event["device"], event["serial"], event["result"]))
        if len(results) == 1:
            open(node["b"], "w").close()
        elif len(results) == 2:
            os.remove(node["a"])
        else:
            os.kill(process.pid, signal.SIGINT)
    helper.start()
    run = run_flash(s, folder, ["--loop", "--json", "--no-restart"], on_line)
    helper.join()
    if failures:
        raise failures[0]
    strict_json(run)
    expect(listings, "the first unit was never listed while its update waited", run)
    for listed in listings:
        strict_json(listed)
        busy = [(d["device"], d.get("busy")) for d in listed.events("device")]
        expect(busy == [(FIRST_PLACE, True)], "another run did not list the unit under update as busy: %s" % busy,
               listed)
    expect(results == [(FIRST_PLACE, SERIAL, "verified"), (SECOND_PLACE, SECOND_SERIAL, "verified"),
                       (FIRST_PLACE, SERIAL, "verified")], "the loop's results are %s" % results, run)
    expect(unplugs == [FIRST_PLACE], "the unplugs told are %s" % unplugs, run)
    expect(run.code == 0, "the loop did not end with 0", run)
    states = s.states("a")
    updates = sum(1 for i, st in enumerate(states) if st == "0002" and (i == 0 or states[i - 1] != "0002"))
    expect(updates == 2, "the first unit was updated %d times, wanted once per plug-in" % updates, run)
    print("listed %d times as busy while held; results %s" % (len(listings), results))


FLASH_SCENARIOS = {"flash_list": scenario_flash_list, "flash_update": scenario_flash_update,
                   "flash_unplug": scenario_flash_unplug, "flash_ctrl_c": scenario_flash_ctrl_c,
                   "flash_second_ctrl_c": scenario_flash_second_ctrl_c,
                   "flash_archive_lookup": scenario_flash_archive_lookup, "flash_loop": scenario_flash_loop}
