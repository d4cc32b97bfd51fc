#!/usr/bin/env python3
"""The macOS bundle's own files and its release step, checked on Linux.

The Info.plist and the icon are the very files the macOS build puts into the
bundle (cmake/VireoMacBundle.cmake makes them on every system). The release
step, scripts/release-macos, runs on a bundle laid out as the macOS build lays
it out; what needs a Mac (signing, notarising, stapling) must be named as
skipped, and everything else must be done to the byte.

Usage: bundle_test.py --plist P --icns I --release R --pack V --version-file F --rc RC [unittest args]
"""

import argparse
import json
import os
import plistlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

ARGS = None

UNIVERSAL = struct.pack(">II", 0xCAFEBABE, 2) + struct.pack(">5I", 0x01000007, 3, 4096, 64, 12) \
    + struct.pack(">5I", 0x0100000C, 0, 8192, 64, 14)
ARM64_ONLY = struct.pack("<4I", 0xFEEDFACF, 0x0100000C, 0, 2)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def windows_copyright():
    """The licence line of the Windows program's version block."""
    with open(ARGS.rc, encoding="utf-8") as f:
        match = re.search(r'VALUE "LegalCopyright",\s*"([^"]*)"', f.read())
    return match.group(1)


def png_size(data):
    """Width and height from a PNG's IHDR chunk."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    return struct.unpack(">II", data[16:24])


class InfoPlist(unittest.TestCase):
    def setUp(self):
        with open(ARGS.plist, "rb") as f:
            self.info = plistlib.load(f, fmt=plistlib.FMT_XML)
        with open(ARGS.version_file, encoding="ascii") as f:
            self.version = f.readline().strip()

    def test_every_key_a_mac_needs(self):
        expected = {
            "CFBundleIdentifier": "org.vireo.updater",
            "CFBundleName": "VIREO-Updater",
            "CFBundleDisplayName": "VIREO-Updater",
            "CFBundleExecutable": "VIREO-Updater",
            "CFBundlePackageType": "APPL",
            "CFBundleShortVersionString": self.version,
            "CFBundleVersion": self.version,
            "CFBundleInfoDictionaryVersion": "6.0",
            "CFBundleDevelopmentRegion": "en",
            "CFBundleIconFile": os.path.basename(ARGS.icns),
            "LSMinimumSystemVersion": "10.13",
            "NSHighResolutionCapable": True,
            "NSPrincipalClass": "NSApplication",
            "NSHumanReadableCopyright": windows_copyright(),
        }
        for key, value in expected.items():
            with self.subTest(key=key):
                self.assertIn(key, self.info)
                self.assertEqual(self.info[key], value)
                self.assertIs(type(self.info[key]), type(value))

    def test_values_are_what_macos_takes(self):
        # The version from VERSION, three numbers (what Finder and the App
        # Store's rules read); a name the menu bar shows whole; the licence line.
        self.assertRegex(self.info["CFBundleVersion"], r"^\d+\.\d+\.\d+$")
        self.assertLessEqual(len(self.info["CFBundleName"]), 15)
        self.assertIn("GPL-3.0-or-later", self.info["NSHumanReadableCopyright"])
        self.assertTrue(self.info["CFBundleIconFile"].endswith(".icns"))
        for key, value in self.info.items():
            with self.subTest(key=key):
                self.assertNotIn("@", str(value), "a placeholder left unfilled")
                self.assertNotEqual(str(value), "", "an empty value")


class Icon(unittest.TestCase):
    SIZES = {16, 32, 48, 128, 256}

    def setUp(self):
        self.data = read(ARGS.icns)

    def test_is_an_icns_whose_elements_fill_it(self):
        self.assertEqual(self.data[:4], b"icns")
        self.assertEqual(struct.unpack(">I", self.data[4:8])[0], len(self.data))
        at, types = 8, []
        while at < len(self.data):
            kind, length = self.data[at:at + 4], struct.unpack(">I", self.data[at + 4:at + 8])[0]
            self.assertGreater(length, 8, "element %r" % kind)
            types.append(kind)
            at += length
        self.assertEqual(at, len(self.data), "the elements end where the file ends")
        # Images at 16, 32, 48, 128 (with their masks) and 256 pixels.
        for kind in (b"is32", b"s8mk", b"il32", b"l8mk", b"ih32", b"h8mk", b"it32", b"t8mk", b"ic08"):
            with self.subTest(kind=kind):
                self.assertIn(kind, types)

    def test_holds_the_project_icon_at_every_size(self):
        listing = subprocess.run(["icns2png", "-l", ARGS.icns], capture_output=True, text=True, check=True).stdout
        listed = {int(w) for w, h in re.findall(r"(\d+)x(\d+) 32-bit icon", listing) if w == h}
        self.assertEqual(listed, self.SIZES)
        with tempfile.TemporaryDirectory() as work:
            subprocess.run(["icns2png", "-x", "-o", work, ARGS.icns], capture_output=True, check=True)
            extracted = sorted(os.listdir(work))
            self.assertEqual(len(extracted), len(self.SIZES), extracted)
            sizes = set()
            for name in extracted:
                width, height = png_size(read(os.path.join(work, name)))
                self.assertEqual(width, height, name)
                sizes.add(width)
            self.assertEqual(sizes, self.SIZES)


class BundleFixture(unittest.TestCase):
    """A bundle laid out as the macOS build makes it, a sample archive and
    branding zip, and scripts/release-macos to run on them."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vireo-release-macos-")
        self.addCleanup(shutil.rmtree, self.work)
        self.bundle = os.path.join(self.work, "build", "src", "VIREO-Updater.app")
        contents = os.path.join(self.bundle, "Contents")
        for folder in ("MacOS", "Resources"):
            os.makedirs(os.path.join(contents, folder))
        shutil.copy(ARGS.plist, os.path.join(contents, "Info.plist"))
        shutil.copy(ARGS.icns, os.path.join(contents, "Resources", os.path.basename(ARGS.icns)))
        with open(os.path.join(contents, "PkgInfo"), "wb") as f:
            f.write(b"APPL????")
        # JUCE's bundle carries the menu's nib among the resources.
        os.makedirs(os.path.join(contents, "Resources", "RecentFilesMenuTemplate.nib"))
        with open(os.path.join(contents, "Resources", "RecentFilesMenuTemplate.nib", "keyedobjects.nib"), "wb") as f:
            f.write(b"bplist00 menu")
        for program in ("VIREO-Updater", "vireo-flash"):
            self.write_program(program, UNIVERSAL + program.encode())
        sample = os.path.join(self.work, "sample")
        subprocess.run([ARGS.pack, "sample", sample], check=True, stdout=subprocess.DEVNULL)
        self.archive = os.path.join(sample, "sample.vz")
        self.branding = os.path.join(sample, "VireoUpdater.zip")
        self.out = os.path.join(self.work, "dist", "VIREO-Updater.app")

    def write_program(self, name, data):
        path = os.path.join(self.bundle, "Contents", "MacOS", name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o755)

    def release(self, *args, env=None):
        environment = dict(os.environ, VIREO_PACK=ARGS.pack)
        for name in ("VIREO_SIGN_IDENTITY", "VIREO_NOTARY_PROFILE"):
            environment.pop(name, None)
        environment.update(env or {})
        return subprocess.run([ARGS.release, *args], capture_output=True, text=True, env=environment)

    def files(self, bundle):
        found = {}
        for folder, _, names in os.walk(bundle):
            for name in names:
                path = os.path.join(folder, name)
                found[os.path.relpath(path, bundle)] = read(path)
        return found


class Release(BundleFixture):
    """scripts/release-macos where there are no macOS tools."""

    def test_the_release_carries_the_archive_and_branding_byte_for_byte(self):
        # A bundle built with an archive of its own: the release's replaces it.
        with open(os.path.join(self.bundle, "Contents", "Resources", "Archive"), "wb") as f:
            f.write(b"an older archive")
        built = self.files(self.bundle)
        result = self.release("--branding", self.branding, self.bundle, self.archive, self.out)
        self.assertEqual(result.returncode, 0, result.stderr)

        released = self.files(self.out)
        expected = {name: data for name, data in built.items() if name != "Contents/Resources/Archive"}
        expected["Contents/Resources/Archive"] = read(self.archive)
        expected["Contents/Resources/VireoUpdater.rsc"] = read(self.branding)
        self.assertEqual(sorted(released), sorted(expected))
        for name, data in expected.items():
            with self.subTest(file=name):
                self.assertEqual(released[name], data)
        self.assertTrue(os.access(os.path.join(self.out, "Contents", "MacOS", "vireo-flash"), os.X_OK))
        self.assertEqual(self.files(self.bundle), built, "the built bundle is left as it was")
        # The program in the release finds and reads it.
        check = subprocess.run([ARGS.pack, "test", os.path.join(self.out, "Contents", "Resources", "Archive")],
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        with zipfile.ZipFile(os.path.join(self.out, "Contents", "Resources", "VireoUpdater.rsc")) as z:
            self.assertEqual(sorted(n.lower() for n in z.namelist()), ["apptitle", "successtext", "welcometext"])
        # Loudly incomplete: every step that needs a Mac is named.
        self.assertIn("NOT ready to hand out", result.stdout)
        for step in ("signing", "notarisation", "stapling"):
            self.assertRegex(result.stdout, r"(?m)^  - %s \(" % step)

    def test_without_a_branding_zip_the_release_carries_none(self):
        with open(os.path.join(self.bundle, "Contents", "Resources", "VireoUpdater.rsc"), "wb") as f:
            f.write(b"a branding zip the build was given")
        result = self.release(self.bundle, self.archive, self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        resources = sorted(os.listdir(os.path.join(self.out, "Contents", "Resources")))
        self.assertEqual(resources, ["Archive", "RecentFilesMenuTemplate.nib", os.path.basename(ARGS.icns)])

    def test_inputs_unfit_for_a_release_are_refused_and_nothing_is_made(self):
        def not_an_app(t):
            renamed = os.path.join(t.work, "build", "src", "VIREO-Updater")
            os.rename(t.bundle, renamed)
            t.bundle = renamed

        def without_flash(t):
            os.remove(os.path.join(t.bundle, "Contents", "MacOS", "vireo-flash"))

        def arm64_only(t):
            t.write_program("VIREO-Updater", ARM64_ONLY)

        def not_a_program(t):
            t.write_program("vireo-flash", b"#!/bin/sh\n")

        def without_icon(t):
            os.remove(os.path.join(t.bundle, "Contents", "Resources", os.path.basename(ARGS.icns)))

        def damaged_archive(t):
            data = bytearray(read(t.archive))
            data[0:4] = b"XXXX"
            t.archive = os.path.join(t.work, "damaged.vz")
            with open(t.archive, "wb") as f:
                f.write(data)

        def branding_with_a_stray_entry(t):
            t.branding = os.path.join(t.work, "stray.zip")
            with zipfile.ZipFile(t.branding, "w") as z:
                z.writestr("AppTitle", "Title\0")
                z.writestr("ReadMe.txt", "notes")

        def branding_not_a_zip(t):
            t.branding = t.archive

        def out_exists(t):
            os.makedirs(t.out)

        cases = [
            ("not an .app", not_an_app, "is not an application bundle"),
            ("no vireo-flash", without_flash, "no program Contents/MacOS/vireo-flash"),
            ("one architecture", arm64_only, "built for arm64 only, not for x86_64"),
            ("no program file", not_a_program, "Contents/MacOS/vireo-flash is no macOS program file"),
            ("no icon", without_icon, "is not in Contents/Resources"),
            ("damaged archive", damaged_archive, "is not an archive the program can write"),
            ("stray branding entry", branding_with_a_stray_entry, "'ReadMe.txt' is none of AppTitle"),
            ("branding not a zip", branding_not_a_zip, "not a zip file"),
            ("output exists", out_exists, "exists; remove it first"),
        ]
        for name, spoil, message in cases:
            with self.subTest(case=name):
                self.setUp()
                spoil(self)
                existed = os.path.exists(self.out)
                result = self.release("--branding", self.branding, self.bundle, self.archive, self.out)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn(message, result.stderr)
                if not existed:
                    self.assertFalse(os.path.exists(self.out), "a refused release leaves nothing")
                else:
                    self.assertEqual(os.listdir(self.out), [], "what was there is left alone")

    def test_signing_where_there_is_no_codesign_is_refused(self):
        for args, env in ((["--sign", "Developer ID Application: A Maker (ABCDE12345)"], {}),
                          ([], {"VIREO_SIGN_IDENTITY": "Developer ID Application: A Maker (ABCDE12345)"})):
            with self.subTest(args=args, env=env):
                result = self.release(*args, self.bundle, self.archive, self.out, env=env)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn("signing needs a Mac", result.stderr)
                self.assertFalse(os.path.exists(self.out))

    def test_the_notary_profile_is_never_printed(self):
        profile = "vireo-notary-profile-7f3a"
        result = self.release(self.bundle, self.archive, self.out, env={"VIREO_NOTARY_PROFILE": profile})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn(profile, result.stdout + result.stderr)
        self.assertIn("notarisation (the bundle is not signed", result.stdout)


class ReleaseOnAMac(BundleFixture):
    """The steps that need a Mac, against stand-ins for its tools
    (mac_tools_standin.py): the order, the options, the credentials' path."""

    IDENTITY = "Developer ID Application: A Maker (ABCDE12345)"
    PROFILE = "vireo-notary-7f3a"

    def setUp(self):
        super().setUp()
        self.tools = os.path.join(self.work, "tools")
        os.makedirs(self.tools)
        standin = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mac_tools_standin.py")
        for tool in ("codesign", "ditto", "xattr", "xcrun", "spctl"):
            path = os.path.join(self.tools, tool)
            with open(path, "w") as f:
                f.write('#!/bin/sh\nexec "%s" "%s" %s "$@"\n' % (sys.executable, standin, tool))
            os.chmod(path, 0o755)
        self.log = os.path.join(self.work, "calls.jsonl")

    def release_on_mac(self, *args, env=None):
        environment = {"PATH": self.tools + os.pathsep + os.environ["PATH"], "STANDIN_LOG": self.log,
                       "STANDIN_STATE": self.work, "STANDIN_OUT": self.out, "STANDIN_IDENTITIES": self.IDENTITY,
                       "STANDIN_PROFILE": self.PROFILE}
        environment.update(env or {})
        return self.release(*args, env=environment)

    def calls(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def test_a_release_is_signed_inside_out_notarised_and_stapled(self):
        result = self.release_on_mac("--branding", self.branding, self.bundle, self.archive, self.out,
                                     env={"VIREO_SIGN_IDENTITY": self.IDENTITY, "VIREO_NOTARY_PROFILE": self.PROFILE})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("SKIPPED", result.stdout)
        flash = os.path.join(self.out, "Contents", "MacOS", "vireo-flash")
        sign = ["--force", "--options", "runtime", "--timestamp", "--sign", self.IDENTITY]
        calls = self.calls()
        self.assertEqual([c[:2] for c in calls], [
            ["ditto", self.bundle], ["xattr", "-cr"], ["codesign", "--force"], ["codesign", "--force"],
            ["codesign", "--verify"], ["codesign", "--display"], ["ditto", "-c"], ["xcrun", "notarytool"],
            ["xcrun", "stapler"], ["xcrun", "stapler"], ["spctl", "--assess"]])
        self.assertEqual(calls[2], ["codesign"] + sign + [flash], "the nested program first")
        self.assertEqual(calls[3], ["codesign"] + sign + [self.out], "then the bundle")
        self.assertEqual(calls[6][1:4], ["-c", "-k", "--keepParent"])
        submit = calls[7]
        self.assertEqual(submit[2:4], ["submit", calls[6][5]], "the zip ditto made is what is submitted")
        self.assertIn("--wait", submit)
        self.assertEqual(submit[submit.index("--keychain-profile") + 1], self.PROFILE)
        self.assertEqual([c[2:] for c in calls[8:10]], [["staple", self.out], ["validate", self.out]])
        # The credentials only ever as the keychain profile's name, which is never printed.
        for call in calls:
            for secret_option in ("--password", "-p", "--apple-id", "--key", "--issuer", "--team-id"):
                self.assertNotIn(secret_option, call)
        self.assertNotIn(self.PROFILE, result.stdout + result.stderr)
        # What the Mac gets: the resources to the byte, sealed, and the ticket stapled.
        resources = os.path.join(self.out, "Contents", "Resources")
        self.assertEqual(read(os.path.join(resources, "Archive")), read(self.archive))
        self.assertEqual(read(os.path.join(resources, "VireoUpdater.rsc")), read(self.branding))
        self.assertTrue(os.path.isfile(os.path.join(self.out, "Contents", "_CodeSignature", "CodeResources")))
        self.assertTrue(os.path.isfile(os.path.join(self.out, "Contents", "CodeResources")), "the stapled ticket")

    def test_a_failed_step_leaves_no_release(self):
        cases = [
            ("rejected by the notary service", {"STANDIN_NOTARY": "Invalid"},
             "not notarised: Archive contains critical validation errors"),
            ("a profile the keychain does not hold", {"STANDIN_PROFILE": "another"}, "notarytool gave no result"),
            ("an identity the keychain does not hold", {"STANDIN_IDENTITIES": ""}, "no identity found"),
        ]
        for name, env, message in cases:
            with self.subTest(case=name):
                self.setUp()
                env = dict(env, VIREO_SIGN_IDENTITY=self.IDENTITY, VIREO_NOTARY_PROFILE=self.PROFILE)
                result = self.release_on_mac(self.bundle, self.archive, self.out, env=env)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(self.out), "no half-made release is left")
                self.assertNotIn(self.PROFILE, result.stdout + result.stderr)
        self.assertIn("xcrun notarytool log 2f0c5a3e-6b1d-4c8e-9f7a-0d1e2f3a4b5c", self.rejected_log())

    def rejected_log(self):
        self.setUp()
        env = {"STANDIN_NOTARY": "Invalid", "VIREO_SIGN_IDENTITY": self.IDENTITY, "VIREO_NOTARY_PROFILE": self.PROFILE}
        return self.release_on_mac(self.bundle, self.archive, self.out, env=env).stderr

    def test_an_ad_hoc_signature_is_not_sent_to_the_notary(self):
        result = self.release_on_mac("--sign", "-", self.bundle, self.archive, self.out,
                                     env={"VIREO_NOTARY_PROFILE": self.PROFILE})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        signs = [c for c in self.calls() if c[:2] == ["codesign", "--force"]]
        self.assertEqual(len(signs), 2)
        for call in signs:
            self.assertIn("--timestamp=none", call)
        self.assertNotIn("xcrun", [c[0] for c in self.calls()])
        self.assertIn("notarisation (the bundle is not signed with a Developer ID)", result.stdout)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("plist", "icns", "release", "pack", "version-file", "rc"):
        parser.add_argument("--" + option, required=True)
    ARGS, rest = parser.parse_known_args()
    if not os.path.isfile(ARGS.icns) or not shutil.which("icns2png"):
        print("the bundle's icon %s was not made, or icns2png is missing: install icnsutils (scripts/setup)"
              % ARGS.icns, file=sys.stderr)
        sys.exit(1)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
