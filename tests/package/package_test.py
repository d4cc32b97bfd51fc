#!/usr/bin/env python3
"""The Debian package as a user gets it. It is made with CPack from this build,
checked with lintian and unpacked into a scratch root; its files must be where
they belong and its udev rule the tested one. Then its program runs under Xvfb
against the emulated sample device (the end-to-end suite's machinery): once as
installed, started by the desktop entry's command through PATH as a menu starts
it (the archive chosen in its file chooser) and as a file manager opens a .vz
file with it, and once as the release copy that the installed vireo-pack embeds
the README's archive into. Each run must show the archive's files and reach the
device's range check. The distribution's checkers (lintian, appstreamcli,
desktop-file-validate, mandoc) must find nothing at all, pedantic checks
included, and the archives' file type must be recognised from the installed
MIME package.

usage: package_test.py --build DIR --source DIR --devemu PATH --out DIR [--with-flash]
"""

import argparse
import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import e2e  # noqa: E402
from e2e import Failure, wait_for  # noqa: E402

APP_ID = "org.vireo.updater"
MIME_TYPE = "application/x-vireo-update"
ICON_SIZES = (16, 32, 48, 64, 128, 256)
# Libraries JUCE opens at run time that the program can do without: the screen
# saver extension serves only a call the program never makes.
OPTIONAL_RUNTIME_LIBRARIES = {"libXss.so.1"}


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise Failure("%s ended with %d:\n%s%s" % (" ".join(command), done.returncode, done.stdout, done.stderr))
    return done.stdout


class Package:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        with open(os.path.join(args.source, "VERSION")) as f:
            self.version = f.readline().strip()
        arch = run(["dpkg", "--print-architecture"]).strip()
        self.deb = self.make(os.path.join(work, "cpack"), arch)
        # Made again from the same build, the package is the same to the byte:
        # its files' times are the release's, not the hour it was made.
        again = self.make(os.path.join(work, "cpack-again"), arch)
        with open(self.deb, "rb") as first, open(again, "rb") as second:
            if first.read() != second.read():
                raise Failure("the package is not reproducible: two packages of one build differ")
        self.root = os.path.join(work, "root")
        run(["dpkg", "-x", self.deb, self.root])
        self.bin = os.path.join(self.root, "usr", "bin")

    def make(self, out, arch):
        """The package made by cpack into out, its times those of the changelog's
        first entry, as scripts/package makes it."""
        changelog = os.path.join(self.args.source, "resources/linux/changelog")
        epoch = run(["dpkg-parsechangelog", "-l", changelog, "-S", "Timestamp"]).strip()
        run(["cpack", "-G", "DEB", "-B", out], cwd=self.args.build, env=dict(os.environ, SOURCE_DATE_EPOCH=epoch))
        deb = os.path.join(out, "vireo-updater_%s_%s.deb" % (self.version, arch))
        if not os.path.isfile(deb):
            raise Failure("cpack made no %s" % deb)
        return deb

    def path(self, *parts):
        return os.path.join(self.root, "usr", *parts)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).strip()


def check_control(p):
    """The control fields, the dependencies computed from the linked libraries, and
    a package for every library the program opens at run time."""
    for name, expected in (("Package", "vireo-updater"), ("Version", p.version), ("Section", "utils"),
                           ("Priority", "optional")):
        if p.field(name) != expected:
            raise Failure("%s is %r, not %r" % (name, p.field(name), expected))
    if not re.match(r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+>$", p.field("Maintainer")):
        raise Failure("Maintainer %r is no name and address" % p.field("Maintainer"))
    depends = [alternative.split()[0] for part in p.field("Depends").split(",")
               for alternative in part.strip().split("|")]
    for computed in ("libc6", "libusb-1.0-0", "libfreetype6"):
        if computed not in depends:
            raise Failure("Depends lacks the computed %s: %s" % (computed, p.field("Depends")))

    program = os.path.join(p.bin, "vireo-updater")
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run(["readelf", "-d", program])))
    opened = set(re.findall(r"^(lib[\w+-]+\.so(?:\.\d+)+)$", run(["strings", "-n", "6", program]), re.M))
    for library in sorted(opened - needed - OPTIONAL_RUNTIME_LIBRARIES):
        owner = run(["dpkg", "-S", "*/" + library]).split(":")[0]
        if owner not in depends:
            raise Failure("the program opens %s at run time, but Depends lacks %s" % (library, owner))
    print("Depends:", p.field("Depends"))


def checker(command):
    """The path of a checker the test needs; a missing one fails the test, saying so."""
    found = shutil.which(command)
    if not found:
        raise Failure("%s is not installed: the package cannot be checked (scripts/setup installs it)" % command)
    return found


def report_of(command, env=None):
    """What a checker says, every line; empty when it found nothing."""
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    return done.returncode, (done.stdout + done.stderr).strip()


def check_lintian(p):
    """lintian finds nothing, its pedantic checks included: no error, warning, info or
    pedantic tag."""
    code, report = report_of([checker("lintian"), "--pedantic", "--fail-on", "error,warning,info,pedantic",
                              p.deb])
    # Its advice to root, who runs it on a fresh machine, is no finding about the package.
    report = "\n".join(line for line in report.splitlines()
                       if line != "running with root privileges is not recommended!")
    if code != 0 or report:
        raise Failure("lintian --pedantic reports (exit %d):\n%s" % (code, report))


def check_files(p):
    """Every file where it belongs, and nothing else: no emulator, test or library."""
    commands = ["vireo-updater", "vireo-pack"] + (["vireo-flash"] if p.args.with_flash else [])
    expected = {"bin/" + c for c in commands}
    expected |= {"share/man/man1/%s.1.gz" % c for c in commands}
    expected |= {"share/bash-completion/completions/%s" % c for c in commands if c != "vireo-updater"}
    expected |= {"lib/udev/rules.d/70-vireo-updater.rules",
                 "lib/udev/vireo-udev-probe",
                 "share/lintian/overrides/vireo-updater",
                 "share/applications/%s.desktop" % APP_ID,
                 "share/mime/packages/%s.xml" % APP_ID,
                 "share/metainfo/%s.metainfo.xml" % APP_ID,
                 "share/icons/hicolor/scalable/apps/%s.svg" % APP_ID,
                 "share/doc/vireo-updater/copyright",
                 "share/doc/vireo-updater/changelog.gz"}
    expected |= {"share/icons/hicolor/%dx%d/apps/%s.png" % (s, s, APP_ID) for s in ICON_SIZES}
    found = set()
    for folder, _, files in os.walk(p.path()):
        found |= {os.path.relpath(os.path.join(folder, f), p.path()) for f in files}
    if found != expected:
        raise Failure("files missing: %s; files not expected: %s" % (sorted(expected - found), sorted(found - expected)))
    for command in commands:
        if not os.access(os.path.join(p.bin, command), os.X_OK):
            raise Failure(command + " is not executable")
    if not os.access(p.path("lib/udev/vireo-udev-probe"), os.X_OK):
        raise Failure("the udev rule's probe is not executable")

    with open(p.path("lib/udev/rules.d/70-vireo-updater.rules"), "rb") as installed, \
            open(os.path.join(p.args.source, "resources/linux/70-vireo-updater.rules"), "rb") as tested:
        rule = installed.read()
        if rule != tested.read():
            raise Failure("the installed udev rule is not the tested one")
    # The rule runs the probe where the package puts it.
    if b'PROGRAM="/usr/lib/udev/vireo-udev-probe %p"' not in rule:
        raise Failure("the udev rule does not run the probe the package installs")

    # The release's date, which the manual pages carry as the metainfo does.
    with open(p.path("share/metainfo/%s.metainfo.xml" % APP_ID)) as f:
        dated = re.search(r'<release version="%s" date="([0-9-]+)"' % re.escape(p.version), f.read())
    if not dated:
        raise Failure("the metainfo gives no date for release " + p.version)
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    for command in commands:
        page = p.path("share/man/man1/%s.1.gz" % command)
        with gzip.open(page, "rt") as f:
            text = f.read()
            if not text.startswith(".TH %s 1 " % command.upper()):
                raise Failure(page + " is not the manual page of " + command)
        # The page the source holds, with the release filled in: the package
        # carries what the manual says today, every option included.
        with open(os.path.join(p.args.source, "resources/linux/man/%s.1" % command), encoding="utf-8") as f:
            if text != f.read().replace("@PROJECT_VERSION@", p.version).replace("@VIREO_RELEASE_DATE@",
                                                                                dated.group(1)):
                raise Failure(page + " is not the source's manual page of " + command)
        done = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True, env=env)
        if done.returncode != 0 or done.stderr.strip() or "SYNOPSIS" not in done.stdout:
            raise Failure("man %s: %s" % (page, done.stderr))

    with gzip.open(p.path("share/doc/vireo-updater/changelog.gz"), "rt") as f:
        if not f.readline().startswith("vireo-updater (%s) " % p.version):
            raise Failure("the changelog does not begin with this version")


def check_desktop_files(p):
    """The desktop entry and the metainfo are valid, and lead to the installed
    command and icons."""
    desktop = p.path("share/applications/%s.desktop" % APP_ID)
    metainfo = p.path("share/metainfo/%s.metainfo.xml" % APP_ID)
    code, report = report_of([checker("desktop-file-validate"), desktop])
    if code != 0 or report:
        raise Failure("desktop-file-validate reports (exit %d):\n%s" % (code, report))
    # appstreamcli says that all is well in a line of its own; anything else is a finding.
    code, report = report_of([checker("appstreamcli"), "validate", "--no-net", "--pedantic", "--no-color", metainfo])
    findings = [line for line in report.splitlines() if "Validation was successful" not in line]
    if code != 0 or findings:
        raise Failure("appstreamcli validate --pedantic reports (exit %d):\n%s" % (code, report))
    entry = desktop_entry(p)
    # A menu starts the command without a file, a file manager with the one opened.
    if entry["Exec"] != "vireo-updater %f" or entry["Icon"] != APP_ID:
        raise Failure("the desktop entry starts %r with the icon %r" % (entry["Exec"], entry["Icon"]))
    if MIME_TYPE not in entry.get("MimeType", "").split(";"):
        raise Failure("the desktop entry opens no %s files: MimeType=%r" % (MIME_TYPE, entry.get("MimeType")))
    with open(metainfo) as f:
        text = f.read()
    # Software centres find the package by each of its commands and by the
    # device's programming interface.
    commands = ["vireo-updater", "vireo-pack"] + (["vireo-flash"] if p.args.with_flash else [])
    provided = ["<binary>%s</binary>" % c for c in commands]
    provided.append("<modalias>usb:v*p*d*dc*dsc*dp*icFFisc44ip*in*</modalias>")
    provided.append("<mediatype>%s</mediatype>" % MIME_TYPE)
    for piece in ["<id>%s</id>" % APP_ID, '<launchable type="desktop-id">%s.desktop</launchable>' % APP_ID,
                  '<release version="%s" date="' % p.version, "<project_license>GPL-3.0-or-later</project_license>",
                  "<developer_name>"] + provided:
        if piece not in text:
            raise Failure("the metainfo lacks " + piece)


def desktop_entry(p):
    with open(p.path("share/applications/%s.desktop" % APP_ID)) as f:
        return dict(line.strip().split("=", 1) for line in f if "=" in line)


def content_type(data_dirs, path):
    """The file type GLib's lookup (the one desktops use) gives the file, from the
    MIME databases of data_dirs alone."""
    env = dict(os.environ, XDG_DATA_DIRS=data_dirs, XDG_DATA_HOME=os.path.join(os.path.dirname(path), "no-data"))
    out = run([checker("gio"), "info", "-a", "standard::content-type", path], env=env)
    found = re.search(r"standard::content-type: (\S+)", out)
    return found.group(1) if found else None


def check_mime_type(p):
    """The installed MIME package is well-formed and valid to update-mime-database, and
    the database made from it recognises an archive by its extension and, under any
    other name, by its first bytes; without it neither is recognised."""
    package = p.path("share/mime/packages/%s.xml" % APP_ID)
    code, report = report_of([checker("xmllint"), "--noout", package])
    if code != 0 or report:
        raise Failure("xmllint on %s:\n%s" % (package, report))
    data = os.path.join(p.work, "mime-data")
    os.makedirs(os.path.join(data, "mime", "packages"))
    shutil.copy(package, os.path.join(data, "mime", "packages"))
    # Its note that a database outside the search path goes unseen is no finding.
    code, report = report_of([checker("update-mime-database"), os.path.join(data, "mime")],
                             env=dict(os.environ, XDG_DATA_DIRS=data))
    if code != 0 or report:
        raise Failure("update-mime-database on the package's MIME file (exit %d):\n%s" % (code, report))

    files = os.path.join(p.work, "typed")
    os.makedirs(files)
    archive = os.path.join(files, "release.vz")
    run([os.path.join(p.bin, "vireo-pack"), "sample", files])
    os.rename(os.path.join(files, "sample.vz"), archive)
    renamed = os.path.join(files, "release-2.bin")
    shutil.copy(archive, renamed)
    for data_dirs, path, expected in ((data, archive, True), (data, renamed, True),
                                      (os.path.join(p.work, "no-mime"), archive, False)):
        found = content_type(data_dirs, path)
        if (found == MIME_TYPE) != expected:
            raise Failure("%s is typed %s with %s" % (os.path.basename(path), found,
                                                      "the package's MIME file" if expected else "no MIME file"))
        print("%s: %s%s" % (os.path.basename(path), found, "" if expected else " (without the package's file)"))


def check_manual_pages(p):
    """mandoc's lint, its style checks included, finds nothing in the installed
    manual pages (their dates among them, which man shows in every footer)."""
    pages = sorted(glob.glob(p.path("share/man/man1/*.1.gz")))
    if not pages:
        raise Failure("no manual pages installed")
    for page in pages:
        with gzip.open(page, "rb") as f:
            source = f.read()
        done = subprocess.run(["mandoc", "-Tlint", "-W", "style"], input=source, capture_output=True)
        report = (done.stdout + done.stderr).decode(errors="replace").strip()
        if done.returncode != 0 or report:
            raise Failure("mandoc -Tlint on %s:\n%s" % (os.path.basename(page), report))


def complete(p, command, words):
    """What bash offers for the last of words (the command line typed so far) with
    the installed completion of command loaded."""
    script = p.path("share/bash-completion/completions/" + command)
    line = " ".join(words)
    probe = ('source "$1"; COMP_WORDS=(%s); COMP_CWORD=%d; _%s; printf "%%s\\n" "${COMPREPLY[@]}"'
             % (" ".join("'%s'" % w for w in words), len(words) - 1, command.replace("-", "_")))
    done = subprocess.run(["bash", "-c", probe, "complete", script], capture_output=True, text=True,
                          cwd=p.root)
    if done.returncode != 0 or done.stderr:
        raise Failure("the completion of %r failed: %s" % (line, done.stderr))
    return set(done.stdout.split())


def check_completions(p):
    """bash completes the tools' commands and options from the installed files."""
    cases = [("vireo-pack", ["vireo-pack", "e"], {"extract", "embed"}),
             ("vireo-pack", ["vireo-pack", "create", "--a"], {"--allow-empty", "--address"}),
             ("vireo-pack", ["vireo-pack", "list", "--j"], {"--json"})]
    if p.args.with_flash:
        cases += [("vireo-flash", ["vireo-flash", "l"], {"loop", "list"}),
                  ("vireo-flash", ["vireo-flash", "--d"], {"--device"}),
                  ("vireo-flash", ["vireo-flash", "update", "--no"], {"--no-restart"})]
    for command, words, offered in cases:
        got = complete(p, command, words)
        if not offered <= got:
            raise Failure("%s: offered %s, wanted %s among them" % (" ".join(words), sorted(got), sorted(offered)))


# -- the installed program under Xvfb ----------------------------------------------

def file_rows(display, window):
    """The number of rows with text in the window's file table, below its header:
    runs of at least 4 lines of the table's area that hold dark (text) pixels, less
    the header's. Thinner runs are the header's edge."""
    xwd = subprocess.run(["xwd", "-id", window, "-display", display.name], capture_output=True, check=True)
    data = subprocess.run(["convert", "xwd:-", "-depth", "8", "rgb:-"], input=xwd.stdout, capture_output=True,
                          check=True).stdout
    width = 600
    runs = []
    for y in range(82, 80 + 260 - 2):   # the table's bounds in the dialog's layout, inside its outline
        line = data[(y * width + 26) * 3:(y * width + width - 22) * 3]
        if any(max(line[i:i + 3]) < 0x50 for i in range(0, len(line), 3)):
            if runs and runs[-1][1] == y - 1:
                runs[-1][1] = y
            else:
                runs.append([y, y])
    return sum(1 for first, last in runs if last - first >= 3) - 1


def show_archive(s, title, files, tag, welcome):
    """Waits for the started program's window, answers its welcome text, and
    waits until the window shows every file of its archive and the range check
    has reached the device."""
    window = s.main_window()
    name = s.display.run("xdotool", "getwindowname", window).strip()
    if name != title:
        raise Failure("the window is titled %r, not %r" % (name, title))
    if welcome:
        s.dismiss(title, tag + "-welcome")
    wait_for("the range check", lambda: s.emulator.states() == ["0001", "0001"], limit=30)
    wait_for("%d file rows" % files, lambda: file_rows(s.display, window) == files, limit=10)
    s.shot(tag)
    s.program.stop()
    s.program = None


def check_udev_probe(p, s):
    """The installed probe, as udev runs it on a device's kernel path, finds the
    update interface on the sample device only."""
    probe = p.path("lib/udev/vireo-udev-probe")
    s.emulate("sample-device.json", "not-rpc-interface.json", "rpc-name-on-modem.json")
    env = dict(os.environ, **s.emulator.env)
    for devpath, answer in zip(s.emulator.kernel_paths(), ("1", "0", "0")):
        said = run([probe, devpath], env=env)
        if said != answer + "\n":
            raise Failure("the installed probe says %r for %s, not %r" % (said, devpath, answer))
    s.emulator.close()


def check_program(p, args):
    s = e2e.Scenario(argparse.Namespace(pack=os.path.join(p.bin, "vireo-pack"), devices=args.devices,
                                        devemu=args.devemu, out=args.out, program=None), "package")
    try:
        work = s.work
        check_udev_probe(p, s)
        # The desktop entry's command, found through PATH and started from another
        # folder: as a menu starts it (no file: the archive is chosen in the file
        # chooser, which opens in the user's downloads), and as a file manager opens
        # a .vz file with it.
        command = desktop_entry(p)["Exec"].split()
        home = s.home_with_downloads(("sample.vz", s.sample_bytes()))
        s.emulate("sample-device.json")
        s.start(command[0], path_prefix=p.bin, cwd=work, home=home, args=[w for w in command[1:] if w != "%f"])
        s.chooser()
        s.shot("installed-chooser")
        s.choose("sample.vz", "installed-chosen")
        show_archive(s, "VIREO-Updater V" + p.version, 7, "installed", welcome=False)
        s.emulator.close()

        opened = os.path.join(home, "Downloads", "sample.vz")
        s.emulate("sample-device.json")
        s.start(command[0], path_prefix=p.bin, cwd=work, home=home,
                args=[opened if w == "%f" else w for w in command[1:]])
        show_archive(s, "VIREO-Updater V" + p.version, 7, "opened-file", welcome=False)
        s.emulator.close()

        # The README's release path with the installed tools: an archive of the
        # sample's firmware and sound bank, checked, branded and embedded into a
        # copy of the installed program.
        pack = os.path.join(p.bin, "vireo-pack")
        for name in ("firmware.bin", "sounds.bnk"):
            run([pack, "extract", os.path.join(s.sample, "sample.vz"), name, "-o", os.path.join(work, name)])
        for step in (
                ["create", "-o", "my.vz", "--comment", "Main firmware", "--target", "1", "--address", "0",
                 "firmware.bin", "--comment", "Sound bank", "--target", "0x10", "--address", "0x01000000",
                 "sounds.bnk"],
                ["test", "my.vz"],
                ["branding", "--title", "My Release", "--welcome", "Content version 2.4.", "--success",
                 "The update is complete.", "-o", "VireoUpdater.zip"],
                ["embed", os.path.join(p.bin, "vireo-updater"), "-o", "dist/VIREO-Updater", "--archive", "my.vz",
                 "--branding", "VireoUpdater.zip"]):
            os.makedirs(os.path.join(work, "dist"), exist_ok=True)
            run([pack] + step, cwd=work)
        s.emulate("sample-device.json")
        s.start(os.path.join(work, "dist", "VIREO-Updater"))
        show_archive(s, "My Release", 2, "release", welcome=True)
    finally:
        s.close()


def main():
    parser = argparse.ArgumentParser()
    for option in ("build", "source", "devemu", "devices", "out"):
        parser.add_argument("--" + option, required=True)
    parser.add_argument("--with-flash", action="store_true")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="vireo-package-")
    try:
        p = Package(args, work)
        for check in (check_control, check_files, check_desktop_files, check_mime_type, check_manual_pages,
                      check_completions, check_lintian):
            check(p)
            print("passed:", check.__name__)
        check_program(p, args)
        print("passed: check_program")
    except Failure as failure:
        print("FAILED:", failure)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
