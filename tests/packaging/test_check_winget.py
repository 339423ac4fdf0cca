#!/usr/bin/python3
"""The manifest check (tools/check-winget.py) refuses broken manifest sets.

    test_check_winget.py <packaging folder of a build>   (made by tools/check-packaging.sh)

The set made for the build passes; each broken copy of it (a wrong type, a missing required
field, a return code the program does not have, a switch it does not know, entry values other
than the program writes, a wrong archive digest...) fails, and the check names the fault.
"""
import contextlib
import glob
import importlib.util
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "tools", "check-winget.py")
PACKAGING = None   # from the command line

# The check's own code, loaded once (its modules take seconds to load) and run as its command line.
_spec = importlib.util.spec_from_file_location("check_winget", CHECK)
check_winget = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_winget)


def run_check(arguments, env=None):
    """(exit code, everything printed) of check-winget.py with these arguments."""
    output = io.StringIO()
    with mock.patch.object(sys, "argv", [CHECK] + arguments), mock.patch.dict(os.environ, env or {}), \
            contextlib.redirect_stdout(output), contextlib.redirect_stderr(output):
        try:
            code = check_winget.main()
        except SystemExit as e:
            code = e.code
    return code, output.getvalue()


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def installer(m):
    return m["installer"]


def codes(m):
    return m["installer"]["ExpectedReturnCodes"]


def switches(m):
    return m["installer"]["InstallerSwitches"]


def arp(m):
    return m["installer"]["AppsAndFeaturesEntries"][0]


def set_code(code, response):
    def change(m):
        for entry in codes(m):
            if entry["InstallerReturnCode"] == code:
                entry["ReturnResponse"] = response
    return change


def drop_code(code):
    def change(m):
        codes(m)[:] = [entry for entry in codes(m) if entry["InstallerReturnCode"] != code]
    return change


# (what is broken, the change to the loaded manifests, what the check's output must say)
BROKEN = [
    ("a return code written as a text", lambda m: codes(m)[0].update(InstallerReturnCode="1602"),
     "schema: ExpectedReturnCodes/0/InstallerReturnCode: '1602' is not of type 'integer'"),
    ("Scope as a number", lambda m: installer(m).update(Scope=42), "schema: Scope: 42 is not of type"),
    ("an installer type winget does not know", lambda m: installer(m).update(InstallerType="tarball"),
     "schema: InstallerType: 'tarball' is not one of"),
    ("the defaultLocale without its PackageName", lambda m: m["defaultLocale"].pop("PackageName"),
     "'PackageName' is a required property"),
    ("an installer without InstallerSha256", lambda m: installer(m)["Installers"][0].pop("InstallerSha256"),
     "'InstallerSha256' is a required property"),
    ("the version manifest without ManifestVersion", lambda m: m["version"].pop("ManifestVersion"),
     "'ManifestVersion' is a required property"),
    ("a return code the program never ends with",
     lambda m: codes(m).append({"InstallerReturnCode": 1234, "ReturnResponse": "custom"}),
     "return code 1234 is not one the program ends with"),
    ("a success code the program never ends with", lambda m: installer(m).update(InstallerSuccessCodes=[1]),
     "success code 1 is not one the program ends with"),
    ("1602 given another meaning", set_code(1602, "packageInUse"), "means cancelledByUser, not packageInUse"),
    ("1639 left out", drop_code(1639), "is not declared as invalidParameter"),
    ("a silent switch the program does not have", lambda m: switches(m).update(Silent="/verysilent"),
     "Silent: '/verysilent': the program has no switch /verysilent"),
    ("a silent switch that is not quiet", lambda m: switches(m).update(SilentWithProgress="/?"),
     "SilentWithProgress '/?' does not make the run quiet"),
    ("the silent switch with removal in it", lambda m: switches(m).update(Silent="/quiet /uninstall"),
     "Silent '/quiet /uninstall' does more than make the run quiet"),
    ("the install location unquoted", lambda m: switches(m).update(InstallLocation="/dir=<INSTALLPATH>"),
     "InstallLocation: 'Files' is not a switch"),
    ("the install location without its token", lambda m: switches(m).update(InstallLocation='/dir="C:\\Q"'),
     "InstallLocation '/dir=\"C:\\\\Q\"' has no <INSTALLPATH>"),
    ("the log path given to /dir=", lambda m: switches(m).update(Log='/dir="<LOGPATH>"'),
     "with a path of blanks in place of <LOGPATH> reads as [('dir'"),
    ("a log switch the program does not have", lambda m: switches(m).update(Log='/logfile="<LOGPATH>"'),
     "the program has no switch /logfile"),
    ("no silent switch", lambda m: switches(m).pop("Silent"), "no Silent switch"),
    ("another DisplayVersion", lambda m: arp(m).update(DisplayVersion="9.9.9.9"), "DisplayVersion is '9.9.9.9'"),
    ("another DisplayName", lambda m: arp(m).update(DisplayName="Quennix"), "DisplayName is 'Quennix'"),
    ("another Publisher in the entry", lambda m: arp(m).update(Publisher="Zorvik Inc."), "Publisher is 'Zorvik Inc.'"),
    ("another entry key", lambda m: arp(m).update(ProductCode="{00000000-0000-0000-0000-000000000000}"),
     "the entry's key name) is '{00000000"),
    ("another ProductCode", lambda m: installer(m).update(ProductCode="Quennix"), "ProductCode is 'Quennix'"),
    ("another Publisher in the locale", lambda m: m["defaultLocale"].update(Publisher="Somebody"),
     "Publisher is 'Somebody'"),
    ("no AppsAndFeaturesEntries", lambda m: installer(m).pop("AppsAndFeaturesEntries"), "no AppsAndFeaturesEntries"),
    ("another version in every manifest", lambda m: [d.update(PackageVersion="2.0.0.0") for d in m.values()],
     "PackageVersion is '2.0.0.0'"),
    ("the version manifest for another version", lambda m: m["version"].update(PackageVersion="2.0.0.0"),
     "the manifests name different packages or versions"),
    ("another manifest version", lambda m: [d.update(ManifestVersion="1.9.0") for d in m.values()],
     "ManifestVersion '1.9.0', not 1.10.0"),
    ("a digest that is not the archive's", lambda m: installer(m)["Installers"][0].update(InstallerSha256="0" * 64),
     "InstallerSha256 " + "0" * 64 + " is not the archive's"),
    ("a nested installer the archive lacks",
     lambda m: installer(m).update(NestedInstallerFiles=[{"RelativeFilePath": "Setup.exe"}]),
     "the archive holds no Setup.exe"),
    ("an address for another archive",
     lambda m: installer(m)["Installers"][0].update(InstallerUrl="https://example.invalid/Setup.zip"),
     "does not end with Setup-"),
    ("an address with a space in it",
     lambda m: installer(m)["Installers"][0].update(
         InstallerUrl="https://files.example.com/quennix releases/" + os.path.basename(
             m["installer"]["Installers"][0]["InstallerUrl"])),
     "holds a blank or a control character: write a space as %20"),
    ("an architecture other than the program's",
     lambda m: installer(m)["Installers"][0].update(Architecture="arm64"), "Architecture 'arm64', but Setup.exe is"),
]


class ManifestCheck(unittest.TestCase):
    def setUp(self):
        folders = glob.glob(os.path.join(PACKAGING, "winget", "*"))
        self.assertEqual(len(folders), 1, f"one manifest set in {PACKAGING}/winget")
        self.good = folders[0]
        self.version = os.path.basename(self.good)
        self.setup = os.path.join(PACKAGING, f"Setup-{self.version}", "Setup.exe")
        self.archive = os.path.join(PACKAGING, f"Setup-{self.version}.zip")
        self.work = tempfile.mkdtemp(prefix="broken-", dir=PACKAGING)
        self.addCleanup(shutil.rmtree, self.work)

    def check(self, folder, env=None):
        return run_check([folder, "--setup", self.setup, "--archive", self.archive], env)

    def copy(self):
        folder = os.path.join(self.work, "set")
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(self.good, folder)
        files = {}
        for path in glob.glob(os.path.join(folder, "*.yaml")):
            with open(path, encoding="utf-8") as f:
                document = yaml.safe_load(f)
            files[document["ManifestType"]] = (path, document)
        return folder, files

    def test_the_set_made_for_the_build_passes(self):
        code, output = self.check(self.good)
        self.assertEqual(code, 0, output)

    def test_each_broken_set_fails_and_says_why(self):
        for what, change, says in BROKEN:
            with self.subTest(what):
                folder, files = self.copy()
                change({kind: document for kind, (_, document) in files.items()})
                for path, document in files.values():
                    with open(path, "w", encoding="utf-8") as f:
                        yaml.safe_dump(document, f, sort_keys=False)
                code, output = self.check(folder)
                self.assertEqual(code, 1, output)
                self.assertIn(says, output)

    def test_a_set_missing_a_manifest_or_not_yaml_fails(self):
        cases = [
            ("the installer manifest gone", lambda f: os.remove(f["installer"][0]),
             "the set has no installer manifest"),
            ("the locale manifest not YAML", lambda f: write(f["defaultLocale"][0], "Publisher: [unclosed\n"),
             "not readable as YAML"),
            ("two version manifests", lambda f: shutil.copy(f["version"][0], f["version"][0] + ".copy.yaml"),
             "a second version manifest"),
        ]
        for what, change, says in cases:
            with self.subTest(what):
                folder, files = self.copy()
                change(files)
                code, output = self.check(folder)
                self.assertEqual(code, 1, output)
                self.assertIn(says, output)

    def test_packing_refuses_a_release_address_with_a_blank(self):
        # winget takes the address as it stands: a blank would end it. Refused before anything is made.
        folder = os.path.join(self.work, f"Setup-{self.version}")
        shutil.copytree(os.path.join(PACKAGING, f"Setup-{self.version}"), folder)
        for address in ("https://files.example.com/quennix releases", "https://files.example.com/quennix\t"):
            with self.subTest(address):
                env = dict(os.environ, SETUP_RELEASE_URL=address, SOURCE_DATE_EPOCH="1700000000")
                run = subprocess.run([os.path.join(ROOT, "tools", "package.sh"), folder], env=env,
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                self.assertIn("package: SETUP_RELEASE_URL must not hold a blank or a control character (write a "
                              f"space as %20): '{address}'", run.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.work, f"Setup-{self.version}.zip")))
                self.assertFalse(os.path.exists(os.path.join(self.work, "winget")))

    def test_without_the_schemas_the_check_cannot_run_and_says_where_it_looked(self):
        empty = os.path.join(self.work, "no-schemas")
        os.mkdir(empty)
        code, output = self.check(self.good, env={"SETUP_WINGET_SCHEMAS": empty})
        self.assertEqual(code, 2, output)
        self.assertIn(f"no winget 1.10.0 schemas in {empty}", output)


if __name__ == "__main__":
    PACKAGING = sys.argv.pop(1) if len(sys.argv) > 1 else sys.exit("usage: test_check_winget.py <packaging folder>")
    unittest.main(verbosity=2)
