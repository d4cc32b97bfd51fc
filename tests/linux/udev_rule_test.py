#!/usr/bin/env python3
"""The shipped udev rule read and applied by udev's own code: `udevadm test`
on emulated devices (vireo-devemu), with the system's rules and the shipped
rule as the package installs them. udev's usb_id builds ID_USB_INTERFACES from
the device's descriptors, the rule runs the probe on the kernel's device path,
and only the device with the update interface gets the "uaccess" tag.

`udevadm test` reads the rules from the system's folders, so each run gets a
private mount namespace in which /usr/lib/udev is a copy: the system's rules,
the shipped rule, and in the probe's place a small script that starts the
built probe under umockdev's preload (udev starts a PROGRAM with the device's
properties as its only environment, which would leave the emulated devices
out of its sight). /etc/udev/rules.d is emptied there, so that a rule
installed on this machine does not stand in for the shipped one, and /run too,
where udevadm test writes its records of the devices.

Where udevadm or a private mount namespace is not available, the test says so
and ends as skipped (exit status 77); it never passes without udev's verdict.

usage: udev_rule_test.py --devemu PATH --probe PATH --rules FILE --devices DIR
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import e2e  # noqa: E402
from e2e import Failure  # noqa: E402

SKIPPED = 77
PROBE = "/usr/lib/udev/vireo-udev-probe"
RULES_NAME = "70-vireo-updater.rules"


def skip(reason):
    print("NOT RUN: the udev rule was not checked by udev itself: " + reason)
    sys.exit(SKIPPED)


def namespace_prefix():
    """The command that gives a process a private mount namespace here: as root
    unshare alone, else a user namespace that maps this user to root."""
    for prefix in (["unshare", "--mount"], ["unshare", "--user", "--map-root-user", "--mount"]):
        try:
            done = subprocess.run(prefix + ["--", "true"], capture_output=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if done.returncode == 0:
            return prefix
    return None


def udev_folder(work, args, emulator):
    """/usr/lib/udev as the package leaves it, with the probe started under the preload."""
    folder = os.path.join(work, "udev")
    shutil.copytree("/usr/lib/udev/rules.d", os.path.join(folder, "rules.d"), symlinks=True)
    shutil.copy(args.rules, os.path.join(folder, "rules.d", RULES_NAME))
    if os.path.exists("/usr/lib/udev/hwdb.bin"):
        shutil.copy("/usr/lib/udev/hwdb.bin", folder)
    environment = dict(emulator.env, ASAN_OPTIONS="verify_asan_link_order=0")
    with open(os.path.join(folder, os.path.basename(PROBE)), "w") as script:
        script.write("#!/bin/sh\n")
        for key, value in sorted(environment.items()):
            script.write("export %s='%s'\n" % (key, value.replace("'", "'\\''")))
        script.write("exec '%s' \"$@\"\n" % args.probe.replace("'", "'\\''"))
    os.chmod(os.path.join(folder, os.path.basename(PROBE)), 0o755)
    empty = os.path.join(work, "empty")
    os.makedirs(empty)
    return folder, empty


def udevadm_test(prefix, folder, empty, emulator, action, devpath):
    """udev's log of the rules applied to the device for the action, each run
    with a /run of its own: nothing is known of the device before."""
    run = tempfile.mkdtemp(prefix="run-", dir=os.path.dirname(folder))
    # udevadm test writes the device's record into /run/udev as udevd would:
    # there it gets a /run of its own, so that no machine's udev sees it.
    mounts = ('mount --bind "$1" /usr/lib/udev && mount --bind "$2" /run'
              ' && { [ ! -d /etc/udev/rules.d ] || mount --bind "$3" /etc/udev/rules.d; }'
              ' && exec udevadm test --action="$4" "$5"')
    env = dict(os.environ, **emulator.env)
    done = subprocess.run(prefix + ["--", "sh", "-c", mounts, "sh", folder, run, empty, action, "/sys" + devpath],
                          env=env, capture_output=True, text=True, timeout=120)
    log = done.stdout + done.stderr
    if done.returncode != 0:
        raise Failure("udevadm test --action=%s %s ended with %d:\n%s" % (action, devpath, done.returncode, log))
    return log


def check(log, what, devpath, action, probed, granted):
    # udev's parser reports a line it cannot read with the file's name and
    # goes on without it.
    complaints = [line for line in log.splitlines() if RULES_NAME in line and not re.search(
        r"^Reading rules file: |%s:\d+ Running PROGRAM " % re.escape(RULES_NAME), line)]
    if complaints:
        raise Failure("udev on the shipped rule:\n" + "\n".join(complaints))
    reports = e2e.sanitizer_reports(log)
    if reports:
        raise Failure("the probe reported:\n" + "\n".join(reports))

    command = "%s %s" % (PROBE, devpath)
    ran = "Running PROGRAM '%s'" % command in log
    answer = re.search(r"'%s'\(out\) '([^']*)'" % re.escape(command), log)
    tags = re.search(r"^CURRENT_TAGS=(.*)$", log, re.M)
    tagged = bool(tags) and ":uaccess:" in tags.group(1)
    print("%-42s %-6s probe %-3s answer %-4s uaccess %s" % (what, action, "ran" if ran else "-",
                                                           answer.group(1) if answer else "-",
                                                           "yes" if tagged else "no"))
    if ran != (probed is not None):
        raise Failure("%s, %s: the probe %s" % (what, action, "ran" if ran else "did not run"))
    if probed is not None and (not answer or answer.group(1) != probed):
        raise Failure("%s, %s: the probe answered %r, not %r:\n%s" % (
            what, action, answer.group(1) if answer else None, probed, log))
    if tagged != granted:
        raise Failure("%s, %s: uaccess %s" % (what, action, "granted" if tagged else "not granted"))


def main():
    parser = argparse.ArgumentParser()
    for option in ("devemu", "probe", "rules", "devices"):
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()

    if shutil.which("udevadm") is None:
        skip("udevadm is not installed (Debian package udev)")
    prefix = namespace_prefix()
    if prefix is None:
        skip("no private mount namespace can be made here (unshare --mount)")

    # Each device with what the probe answers (None: not run) and whether the
    # user gets it.
    cases = [("the update interface", "sample-device.json", "1", True),
             ("vendor-specific, named otherwise", "not-rpc-interface.json", "0", False),
             ("a modem interface named as ours", "rpc-name-on-modem.json", None, False),
             ("the update interface, strings unanswered", "fault-silent-strings.json", "0", False)]
    work = tempfile.mkdtemp(prefix="vireo-udev-rule-")
    emulator = None
    try:
        output = e2e.ProcessOutput(work, "vireo-devemu")
        emulator = e2e.Emulator(args.devemu, [os.path.join(args.devices, c[1]) for c in cases], output)
        folder, empty = udev_folder(work, args, emulator)
        devpaths = emulator.kernel_paths()
        for (what, _, probed, granted), devpath in zip(cases, devpaths):
            for action in ("add", "change"):
                check(udevadm_test(prefix, folder, empty, emulator, action, devpath), what, devpath, action, probed,
                      granted)
        # A device that goes away is not asked anything.
        check(udevadm_test(prefix, folder, empty, emulator, "remove", devpaths[0]), cases[0][0], devpaths[0], "remove",
              None, False)
        emulator.close()
        emulator = None
        if e2e.sanitizer_reports(output.text()):
            raise Failure("vireo-devemu reported:\n" + output.text())
    except Failure as failure:
        print("FAILED:", failure)
        return 1
    finally:
        if emulator is not None:
            emulator.close()
        shutil.rmtree(work, ignore_errors=True)
    print("passed: udev applies the shipped rule as intended")
    return 0


if __name__ == "__main__":
    sys.exit(main())
