#!/usr/bin/python3
"""Writes the winget manifest set (version, installer, defaultLocale; manifest version 1.10.0) of a
release archive.

    tools/winget-manifest.py <Setup.exe> <archive.zip> <installer url> <output folder>

<Setup.exe> is the program inside the archive: the package version and the publisher are read
from its version resource (they are what its entry in the list of installed programs shows), the
architecture from its header. The archive's SHA-256 and the path of Setup.exe inside it come from
the archive. The output folder is emptied of manifests first.
"""
import hashlib
import os
import struct
import sys
import zipfile

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peversion import read_version_resource  # noqa: E402

PACKAGE_ID = "Zorvik.Quennix"
# The entry in the list of installed programs: its key name and DisplayName are the product's title.
ENTRY_KEY = "Zorvik.Quennix"
DISPLAY_NAME = "Zorvik.Quennix"
LOCALE = "en-US"
MANIFEST_VERSION = "1.10.0"
SCHEMA_URL = "https://aka.ms/winget-manifest.{}.1.10.0.schema.json"

SWITCHES = {
    "Silent": "/quiet",
    "SilentWithProgress": "/quiet",
    "InstallLocation": '/dir="<INSTALLPATH>"',
    "Log": '/log="<LOGPATH>"',
}
# What each exit code of the program means to winget; 0 is success without saying.
RETURN_CODES = [
    (1602, "cancelledByUser"),
    (1618, "installInProgress"),
    (1638, "downgrade"),
    (1639, "invalidParameter"),
    (3010, "rebootRequiredToFinish"),
]
MACHINES = {0x14C: "x86", 0x8664: "x64", 0xAA64: "arm64"}


def machine_of(program):
    with open(program, "rb") as f:
        image = f.read(4096)
    (pe,) = struct.unpack_from("<I", image, 0x3C)
    (machine,) = struct.unpack_from("<H", image, pe + 4)
    if machine not in MACHINES:
        raise SystemExit(f"winget-manifest: {program}: unknown machine type {machine:#x}")
    return MACHINES[machine]


def nested_path(archive, name):
    """The path of the one file called `name` in the archive, with Windows' separators."""
    with zipfile.ZipFile(archive) as z:
        found = [n for n in z.namelist() if n.rsplit("/", 1)[-1] == name]
    if len(found) != 1:
        raise SystemExit(f"winget-manifest: {archive} holds {len(found)} files named {name}, not one")
    return found[0].replace("/", "\\")


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest().upper()


def write(folder, name, kind, body):
    text = (f"# Made by tools/winget-manifest.py for the release archive; make it again rather than edit it.\n"
            f"# yaml-language-server: $schema={SCHEMA_URL.format(kind)}\n\n"
            + yaml.safe_dump(body, sort_keys=False, default_flow_style=False, allow_unicode=True, width=1000))
    with open(os.path.join(folder, name), "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def main(argv):
    if len(argv) != 5:
        raise SystemExit("usage: winget-manifest.py <Setup.exe> <archive.zip> <installer url> <output folder>")
    program, archive, url, folder = argv[1:]
    facts = read_version_resource(program)
    version = facts.product_version
    publisher = facts.strings.get("CompanyName", "")
    if not version or not publisher:
        raise SystemExit(f"winget-manifest: {program} has no product version or no CompanyName")
    named = os.path.basename(archive)
    if named != f"Setup-{version}.zip":
        raise SystemExit(f"winget-manifest: the archive is {named}, but Setup.exe's product version is {version} "
                         "(was the archive named from another build?)")

    common = {"PackageIdentifier": PACKAGE_ID, "PackageVersion": version}
    version_manifest = dict(common, DefaultLocale=LOCALE, ManifestType="version", ManifestVersion=MANIFEST_VERSION)
    installer_manifest = dict(
        common,
        InstallerLocale=LOCALE,
        InstallerType="zip",
        NestedInstallerType="exe",
        NestedInstallerFiles=[{"RelativeFilePath": nested_path(archive, "Setup.exe")}],
        Scope="machine",
        InstallModes=["interactive", "silent", "silentWithProgress"],
        InstallerSwitches=dict(SWITCHES),
        ExpectedReturnCodes=[{"InstallerReturnCode": c, "ReturnResponse": r} for c, r in RETURN_CODES],
        UpgradeBehavior="install",
        ProductCode=ENTRY_KEY,
        # The program has no default folder of its own: the caller names one (--location).
        InstallLocationRequired=True,
        ElevationRequirement="elevatesSelf",
        AppsAndFeaturesEntries=[{
            "DisplayName": DISPLAY_NAME,
            "Publisher": publisher,
            "DisplayVersion": version,
            "ProductCode": ENTRY_KEY,
            "InstallerType": "exe",
        }],
        Installers=[{
            "Architecture": machine_of(program),
            "InstallerUrl": url,
            "InstallerSha256": sha256_of(archive),
        }],
        ManifestType="installer",
        ManifestVersion=MANIFEST_VERSION,
    )
    locale_manifest = dict(
        common,
        PackageLocale=LOCALE,
        Publisher=publisher,
        PackageName=DISPLAY_NAME,
        License="Proprietary (License.txt in the archive)",
        ShortDescription="Server-side COM component for Active Server Pages on IIS, with its setup program.",
        Description=("Setup.exe installs the component Quenby.ocx and its files into a folder, registers it "
                     "with COM and adds it to the list of installed programs. Started with arguments it "
                     "runs unattended and tells the caller the outcome through its exit code."),
        Moniker="quennix",
        Tags=["asp", "com", "iis"],
        ManifestType="defaultLocale",
        ManifestVersion=MANIFEST_VERSION,
    )

    os.makedirs(folder, exist_ok=True)
    for old in os.listdir(folder):
        if old.endswith(".yaml"):
            os.remove(os.path.join(folder, old))
    write(folder, f"{PACKAGE_ID}.yaml", "version", version_manifest)
    write(folder, f"{PACKAGE_ID}.installer.yaml", "installer", installer_manifest)
    write(folder, f"{PACKAGE_ID}.locale.{LOCALE}.yaml", "defaultLocale", locale_manifest)


if __name__ == "__main__":
    main(sys.argv)
