#!/usr/bin/env python3
"""Stand-ins for the macOS tools the release step calls (codesign, ditto,
xattr, spctl, and xcrun's notarytool and stapler), for its test on Linux.

One program, given the tool's name first (the test puts a small script under
each tool's name on the PATH that runs it so).
Every call is appended to $STANDIN_LOG as a JSON line. They are no kinder than
the tools: codesign signs only with an identity the "keychain" holds
($STANDIN_IDENTITIES, one a line; "-" is ad hoc), refuses a bundle whose
nested program is not signed yet, and seals the bundle's files, so that a file
changed after signing fails --verify; notarytool knows only the keychain
profile $STANDIN_PROFILE and accepts only a zip of a bundle that verifies, signed
with a Developer ID, the hardened runtime and a timestamp ($STANDIN_NOTARY=Invalid
rejects it anyway); stapler staples only a bundle the service accepted; spctl
accepts only a stapled bundle that verifies. State lives in $STANDIN_STATE.
"""

import hashlib
import json
import os
import plistlib
import shutil
import sys
import tempfile
import zipfile

TOOL = sys.argv[1]
ARGS = sys.argv[2:]
STATE_FILE = os.path.join(os.environ["STANDIN_STATE"], "state.json")


def log():
    with open(os.environ["STANDIN_LOG"], "a") as f:
        f.write(json.dumps([TOOL] + ARGS) + "\n")


def load_state():
    try:
        with open(STATE_FILE) as f:
            return json.load(f)
    except OSError:
        return {"signed": {}, "accepted": []}


def save_state(state):
    with open(STATE_FILE, "w") as f:
        json.dump(state, f)


def fail(message, status=1):
    print(message, file=sys.stderr)
    sys.exit(status)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def sealed_files(bundle):
    """Every file of the bundle that its seal covers, with its digest."""
    contents = os.path.join(bundle, "Contents")
    found = {}
    for folder, _, names in os.walk(contents):
        for name in names:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, contents)
            if relative.startswith("_CodeSignature") or relative == "CodeResources":
                continue
            found[relative] = digest(path)
    return found


def executable_of(bundle):
    with open(os.path.join(bundle, "Contents", "Info.plist"), "rb") as f:
        return plistlib.load(f)["CFBundleExecutable"]


def seal_of(bundle):
    path = os.path.join(bundle, "Contents", "_CodeSignature", "CodeResources")
    if not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        return plistlib.load(f)


def verifies(bundle, state):
    seal = seal_of(bundle)
    if seal is None or seal["files"] != sealed_files(bundle):
        return False
    nested = os.path.join(bundle, "Contents", "MacOS")
    for name in os.listdir(nested):
        path = os.path.realpath(os.path.join(nested, name))
        if name != executable_of(bundle) and state["signed"].get(path, {}).get("digest") != digest(path):
            return False
    return True


def option(name):
    return ARGS[ARGS.index(name) + 1] if name in ARGS and ARGS.index(name) + 1 < len(ARGS) else None


def codesign():
    state = load_state()
    target = os.path.realpath(ARGS[-1])
    if "--verify" in ARGS:
        if not verifies(target, state):
            fail("%s: a sealed resource is missing or invalid" % ARGS[-1])
        print("%s: valid on disk\n%s: satisfies its Designated Requirement" % (ARGS[-1], ARGS[-1]), file=sys.stderr)
        return
    if "--display" in ARGS:
        seal = seal_of(target)
        if seal is None:
            fail("%s: code object is not signed at all" % ARGS[-1])
        print("Identifier=%s\nFormat=app bundle with Mach-O universal (x86_64 arm64)\nAuthority=%s%s"
              % (seal["identifier"], seal["identity"], "\nTimestamp=Jan 3, 2027" if seal["timestamp"] else ""),
              file=sys.stderr)
        return
    identity = option("--sign")
    known = os.environ.get("STANDIN_IDENTITIES", "").splitlines() + ["-"]
    if identity not in known:
        fail("%s: no identity found" % identity)
    signature = {"identity": identity, "runtime": option("--options") == "runtime",
                 "timestamp": "--timestamp" in ARGS and identity != "-"}
    if os.path.isdir(target):
        if "--force" not in ARGS and seal_of(target) is not None:
            fail("%s: is already signed" % ARGS[-1])
        nested = os.path.join(target, "Contents", "MacOS")
        for name in sorted(os.listdir(nested)):
            path = os.path.realpath(os.path.join(nested, name))
            if name != executable_of(target) and state["signed"].get(path, {}).get("digest") != digest(path):
                fail("%s: code object is not signed at all\nIn subcomponent: %s" % (ARGS[-1], path))
        with open(os.path.join(target, "Contents", "Info.plist"), "rb") as f:
            identifier = plistlib.load(f)["CFBundleIdentifier"]
        os.makedirs(os.path.join(target, "Contents", "_CodeSignature"), exist_ok=True)
        with open(os.path.join(target, "Contents", "_CodeSignature", "CodeResources"), "wb") as f:
            plistlib.dump(dict(signature, identifier=identifier, files=sealed_files(target)), f)
        return
    with open(target, "rb") as f:
        if f.read(4) not in (b"\xca\xfe\xba\xbe", b"\xcf\xfa\xed\xfe"):
            fail("%s: the file is not a Mach-O program" % ARGS[-1])
    state["signed"][target] = dict(signature, digest=digest(target))
    save_state(state)


def ditto():
    if ARGS[:3] == ["-c", "-k", "--keepParent"]:
        source, archive = ARGS[3], ARGS[4]
        parent = os.path.dirname(os.path.realpath(source))
        with zipfile.ZipFile(archive, "w") as z:
            for folder, _, names in os.walk(source):
                for name in names:
                    path = os.path.join(folder, name)
                    z.write(path, os.path.relpath(os.path.realpath(path), parent))
        return
    if len(ARGS) != 2:
        fail("usage: ditto [-c -k --keepParent] src dst")
    shutil.copytree(ARGS[0], ARGS[1], symlinks=True)


def notarytool():
    if ARGS[0] != "submit":
        fail("notarytool: only submit is stood in for")
    profile = option("--keychain-profile")
    if profile is None or profile != os.environ.get("STANDIN_PROFILE"):
        fail("Error: No Keychain password item found for profile", 69)
    if "--wait" not in ARGS or option("--output-format") != "json":
        fail("notarytool: the stand-in answers --wait --output-format json only")
    state = load_state()
    result = {"id": "2f0c5a3e-6b1d-4c8e-9f7a-0d1e2f3a4b5c", "status": "Accepted", "message": "Successfully received"}
    with tempfile.TemporaryDirectory() as work:
        with zipfile.ZipFile(ARGS[1]) as z:
            z.extractall(work)
        bundles = [os.path.join(work, n) for n in os.listdir(work) if n.endswith(".app")]
        if len(bundles) != 1:
            result.update(status="Invalid", message="no bundle in the submission")
        else:
            seal = seal_of(bundles[0])
            nested = [s for p, s in state["signed"].items() if p.startswith(os.path.realpath(os.environ["STANDIN_OUT"]))]
            signatures = ([seal] if seal else []) + nested
            developer_id = all(s["identity"].startswith("Developer ID Application:") for s in signatures)
            if (seal is None or seal["files"] != sealed_files(bundles[0]) or not developer_id
                    or not all(s["runtime"] and s["timestamp"] for s in signatures)):
                result.update(status="Invalid", message="The signature of the binary is invalid.")
            elif os.environ.get("STANDIN_NOTARY") == "Invalid":
                result.update(status="Invalid", message="Archive contains critical validation errors")
            else:
                state["accepted"].append(sealed_files(bundles[0]))
                save_state(state)
    print(json.dumps(result))


def stapler():
    bundle = os.path.realpath(ARGS[-1])
    ticket = os.path.join(bundle, "Contents", "CodeResources")
    if ARGS[0] == "staple":
        if sealed_files(bundle) not in load_state()["accepted"]:
            fail("Could not validate ticket for %s: The staple and validate action failed! Error 65." % ARGS[-1], 65)
        with open(ticket, "wb") as f:
            f.write(b"ticket")
        print("The staple and validate action worked!")
    elif ARGS[0] == "validate":
        if not os.path.isfile(ticket):
            fail("%s does not have a ticket stapled to it." % ARGS[-1], 65)
        print("The validate action worked!")
    else:
        fail("stapler: unknown action")


def main():
    log()
    if TOOL == "codesign":
        codesign()
    elif TOOL == "ditto":
        ditto()
    elif TOOL == "xattr":
        pass
    elif TOOL == "xcrun":
        global ARGS
        tool, ARGS = ARGS[0], ARGS[1:]
        {"notarytool": notarytool, "stapler": stapler}[tool]()
    elif TOOL == "spctl":
        bundle = os.path.realpath(ARGS[-1])
        if not os.path.isfile(os.path.join(bundle, "Contents", "CodeResources")) or not verifies(bundle, load_state()):
            fail("%s: rejected" % ARGS[-1], 3)
        print("%s: accepted\nsource=Notarized Developer ID" % ARGS[-1], file=sys.stderr)
    else:
        fail("no stand-in for %s" % TOOL)


if __name__ == "__main__":
    main()
