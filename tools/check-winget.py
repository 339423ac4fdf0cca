#!/usr/bin/python3
"""Checks a winget manifest set against the public schemas and against the program it installs.

    tools/check-winget.py <manifest folder> [--setup Setup.exe] [--archive Setup-<version>.zip]
                          [--plan <file>]

- The set: one version, one installer and one defaultLocale manifest, each valid against its
  schema (manifest version 1.10.0), all naming the same package and version.
- Against the program, whose sources are the truth: the package version and DisplayVersion are
  the project's version in CMakeLists.txt (which src/Setup.rc's fixed numbers take), the Publisher
  Setup.rc's CompanyName; ProductCode and the entry's key name and DisplayName are the product title (src/wizard/SetupWiz.h) under which src/install/UninstallEntry.cpp
  writes the entry; every switch is one that src/unattended/CommandLine.cpp accepts, the silent ones make the
  run quiet, the install location and log ones hand the path, quoted, to /dir= and /log=; every
  return code is one of src/unattended/ExitCodes.h, with the meaning that code has.
- With --setup: that program's version resource says the same, and its machine is the installer's
  architecture. With --archive: the archive's SHA-256, its name at the end of InstallerUrl, and the
  nested Setup.exe inside it (the same bytes as --setup, when both are given).
- --plan writes what the installation under Wine needs (switches and entry values), one
  "name=value" a line, once everything passed.

The schemas are looked for in $SETUP_WINGET_SCHEMAS, else in ../shared/schemas/winget-1.10.0 beside
the repository. Prints every problem found; exit code 0 when none, 1 when any, 2 when the check
cannot run (no schemas, no Python modules, unreadable files).
"""
import argparse
import hashlib
import os
import re
import struct
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peversion import VersionResourceError, read_version_resource  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MANIFEST_VERSION = "1.10.0"
KINDS = ("version", "installer", "defaultLocale")
# What each of the program's exit codes means to winget. A code the program has must be declared
# with this meaning; a code it does not have must not be declared at all.
MEANINGS = {
    1602: "cancelledByUser",
    1618: "installInProgress",
    1638: "downgrade",
    1639: "invalidParameter",
    3010: "rebootRequiredToFinish",
}
MACHINES = {0x14C: "x86", 0x8664: "x64", 0xAA64: "arm64"}
# A path with blanks, as winget puts it in place of <INSTALLPATH> and <LOGPATH>.
SAMPLE_PATH = "C:\\Program Files (x86)\\Zorvik Quennix"


def cannot_run(message):
    print(f"check-winget: {message}", file=sys.stderr)
    sys.exit(2)


try:
    import jsonschema
    import yaml
except ImportError as missing:
    cannot_run(f"{missing.name} is missing: install python3-jsonschema and python3-yaml (tools/deps.sh)")


def read_text(relative):
    try:
        with open(os.path.join(ROOT, relative), encoding="utf-8") as f:
            return f.read()
    except OSError as e:
        cannot_run(f"cannot read {relative}: {e.strerror}")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def one(pattern, text, where, what):
    found = re.findall(pattern, text)
    if len(found) != 1:
        cannot_run(f"cannot tell {what} from {where} (pattern {pattern!r} found {len(found)} times): "
                   "the source changed, teach this check the new form")
    return found[0]


class Program:
    """What the program's sources say."""

    def __init__(self):
        wiz = read_text("src/wizard/SetupWiz.h")
        self.title = one(r'ProductTitle\s*=\s*"([^"]+)"', wiz, "src/wizard/SetupWiz.h", "the product title")

        one(r'ProductFiles\s+Product\s*\{\s*ProductTitle\s*,', wiz, "src/wizard/SetupWiz.h",
            "the product description handed to the entry")
        entry = read_text("src/install/UninstallEntry.cpp")
        one(r'"Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\"\)\s*\+\s*product\.title',
            entry, "src/install/UninstallEntry.cpp", "the entry's key name")
        one(r'"DisplayName",\s*product\.title\)', entry, "src/install/UninstallEntry.cpp", "the entry's DisplayName")
        one(r'"DisplayVersion",\s*facts\.version\)', entry, "src/install/UninstallEntry.cpp", "the entry's DisplayVersion")
        one(r'"Publisher",\s*facts\.publisher\)', entry, "src/install/UninstallEntry.cpp", "the entry's Publisher")
        # facts come from the version resource: the product version numbers and CompanyName.
        info = read_text("src/platform/VersionInfo.cpp")
        one(r'facts\.version\s*=\s*Format\([^;]*HIWORD\(fixed\.dwProductVersionMS\)', info, "src/platform/VersionInfo.cpp",
            "which version numbers the entry shows")
        one(r'name == "CompanyName"', info, "src/platform/VersionInfo.cpp", "which text is the publisher")

        # The one version number: the project's in CMakeLists.txt, which the version resource's fixed
        # numbers take through the configured header.
        cmake = read_text("CMakeLists.txt")
        numbers = one(r'(?m)^project\(QuenbySetup\s+VERSION\s+(\d+)\.(\d+)\.(\d+)\.(\d+)\s', cmake,
                      "CMakeLists.txt", "the project's version")
        self.version = ".".join(str(int(n)) for n in numbers)
        rc = read_text("src/Setup.rc")
        one(r'(?m)^FILEVERSION\s+SETUP_VERSION_NUMBERS\s*$', rc, "src/Setup.rc",
            "FILEVERSION from the project's version")
        one(r'(?m)^PRODUCTVERSION\s+SETUP_VERSION_NUMBERS\s*$', rc, "src/Setup.rc",
            "PRODUCTVERSION from the project's version")
        one(r'SETUP_VERSION_NUMBERS\s+@PROJECT_VERSION_MAJOR@,@PROJECT_VERSION_MINOR@,@PROJECT_VERSION_PATCH@,'
            r'@PROJECT_VERSION_TWEAK@', read_text("src/SetupVersion.h.in"), "src/SetupVersion.h.in",
            "the version numbers from the project's version")
        self.publisher = one(r'VALUE\s+"CompanyName",\s*"([^"]*)"', rc, "src/Setup.rc", "CompanyName")

        codes = read_text("src/unattended/ExitCodes.h")
        # ExitNotReady (1) is what "Setup.exe /check" ends with, ExitNotInstalled (1605) what a removal
        # that finds nothing ends with; no installation, which is what winget runs with these
        # manifests, ever ends with either (its removal runs the entry's own command).
        self.exit_codes = {int(v): n for n, v in re.findall(r'constexpr\s+int\s+(\w+)\s*=\s*(\d+)\s*;', codes)
                           if n not in ("ExitNotReady", "ExitNotInstalled")}
        if 0 not in self.exit_codes:
            cannot_run("cannot find the exit codes in src/unattended/ExitCodes.h")

        # The switch table: the names that take no value, and those that need one.
        parser = read_text("src/unattended/CommandLine.cpp")
        conditions = list(re.finditer(r'if \(((?:name == "[^"]+"\s*\|\|\s*)*name == "[^"]+")\)\s*\{', parser))
        names = lambda text: set(re.findall(r'name == "([^"]+)"', text))
        flags = next((c for c in conditions if "quiet" in names(c.group(1))), None)
        valued = next((c for c in conditions if "dir" in names(c.group(1))), None)
        if not flags or not valued or "log" not in names(valued.group(1)) or valued.start() < flags.end():
            cannot_run("cannot find the switch table in src/unattended/CommandLine.cpp")
        self.flags = names(flags.group(1))
        self.valued = names(valued.group(1))
        # The flags that make a run quiet are those that get no branch of their own in the flags' block.
        self.quiet = self.flags - names(parser[flags.end():valued.start()])
        if "quiet" not in self.quiet:
            cannot_run("cannot tell the quiet switches from src/unattended/CommandLine.cpp")


def split_command_line(text):
    """The arguments, split as the program splits the part of its command line after its name."""
    arguments, i, n = [], 0, len(text)
    while True:
        while i < n and text[i] in " \t":
            i += 1
        if i >= n:
            return arguments
        argument, quoted = "", False
        while i < n and (quoted or text[i] not in " \t"):
            c = text[i]
            if c == "\\":
                slashes = 0
                while i < n and text[i] == "\\":
                    slashes, i = slashes + 1, i + 1
                if i < n and text[i] == '"':
                    argument += "\\" * (slashes // 2)
                    if slashes % 2:
                        argument, i = argument + '"', i + 1
                else:
                    argument += "\\" * slashes
            elif c == '"':
                if quoted and i + 1 < n and text[i + 1] == '"':
                    argument, i = argument + '"', i + 2
                else:
                    quoted, i = not quoted, i + 1
            else:
                argument, i = argument + c, i + 1
        arguments.append(argument)


def read_switches(text, program):
    """[(name, value or None)] as the program reads them; problems for what it would refuse."""
    read, problems = [], []
    for argument in split_command_line(text):
        if not argument or argument[0] not in "/-":
            problems.append(f"{argument!r} is not a switch")
            continue
        match = re.match(r"(.[^=:]*)([=:](.*))?$", argument[1:], re.S)
        name, value = match.group(1).lower(), match.group(3)
        if name in program.flags and value is None:
            read.append((name, None))
        elif name in program.valued and value:
            read.append((name, value))
        elif name in program.flags or name in program.valued:
            needs = "takes no value" if name in program.flags else "needs a value"
            problems.append(f"{argument!r}: /{name} {needs}")
        else:
            problems.append(f"{argument!r}: the program has no switch /{name}")
    return read, problems


def load_set(folder, problems):
    manifests = {}
    try:
        names = sorted(n for n in os.listdir(folder) if n.endswith((".yaml", ".yml")))
    except OSError as e:
        cannot_run(f"cannot read {folder}: {e.strerror}")
    for name in names:
        try:
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                document = yaml.safe_load(f)
        except (OSError, yaml.YAMLError) as e:
            problems.append(f"{name}: not readable as YAML: {e}")
            continue
        kind = document.get("ManifestType") if isinstance(document, dict) else None
        if kind not in KINDS:
            problems.append(f"{name}: ManifestType {kind!r} is none of {', '.join(KINDS)}")
        elif kind in manifests:
            problems.append(f"{name}: a second {kind} manifest (the first is {manifests[kind][0]})")
        else:
            manifests[kind] = (name, document)
    for kind in KINDS:
        if kind not in manifests:
            problems.append(f"the set has no {kind} manifest")
    return manifests


def schema_dir():
    folder = os.environ.get("SETUP_WINGET_SCHEMAS") or os.path.join(ROOT, "..", "shared", "schemas", "winget-1.10.0")
    folder = os.path.normpath(folder)
    if not os.path.isfile(os.path.join(folder, "manifest.installer.1.10.0.json")):
        cannot_run(f"no winget 1.10.0 schemas in {folder}: the checkout needs shared/ beside it "
                   "(or SETUP_WINGET_SCHEMAS naming the folder)")
    return folder


def check_schemas(manifests, problems):
    import json
    folder = schema_dir()
    for kind, (name, document) in manifests.items():
        with open(os.path.join(folder, f"manifest.{kind}.1.10.0.json"), encoding="utf-8") as f:
            schema = json.load(f)
        validator = jsonschema.Draft7Validator(schema)
        for error in sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path)):
            where = "/".join(str(p) for p in error.absolute_path) or "(top)"
            problems.append(f"{name}: schema: {where}: {error.message}")


def check_set(manifests, problems):
    ids = {(d.get("PackageIdentifier"), d.get("PackageVersion")) for _, d in manifests.values()}
    if len(ids) > 1:
        problems.append(f"the manifests name different packages or versions: {sorted(map(str, ids))}")
    for name, document in manifests.values():
        if document.get("ManifestVersion") != MANIFEST_VERSION:
            problems.append(f"{name}: ManifestVersion {document.get('ManifestVersion')!r}, not {MANIFEST_VERSION}")
    if "version" in manifests and "defaultLocale" in manifests:
        default = manifests["version"][1].get("DefaultLocale")
        locale = manifests["defaultLocale"][1].get("PackageLocale")
        if default != locale:
            problems.append(f"DefaultLocale {default!r} but the defaultLocale manifest is for {locale!r}")


def installers(document):
    """The installer entries with the root's fields filled in, as winget reads them."""
    entries = document.get("Installers") if isinstance(document.get("Installers"), list) else []
    return [dict({k: v for k, v in document.items() if k != "Installers"}, **e) for e in entries if isinstance(e, dict)]


def check_addresses(manifests, problems):
    """An InstallerUrl is an http(s) address as winget downloads it: no blank or control character
    (a space is written %20), which the schema's pattern lets through."""
    if "installer" not in manifests:
        return
    name, document = manifests["installer"]
    for installer in installers(document):
        url = installer.get("InstallerUrl")
        if isinstance(url, str) and re.search(r"[\x00-\x20\x7f]", url):
            problems.append(f"{name}: InstallerUrl {url!r} holds a blank or a control character: write a space as %20")


def check_against_program(manifests, program, problems):
    def expect(name, what, found, wanted):
        if found != wanted:
            problems.append(f"{name}: {what} is {found!r}, the program's is {wanted!r}")

    for name, document in manifests.values():
        expect(name, "PackageVersion", document.get("PackageVersion"), program.version)
    if "defaultLocale" in manifests:
        name, document = manifests["defaultLocale"]
        expect(name, "Publisher", document.get("Publisher"), program.publisher)
    if "installer" not in manifests:
        return
    name, document = manifests["installer"]
    entries = installers(document)
    if not entries:
        problems.append(f"{name}: no installers")
    for index, installer in enumerate(entries):
        at = f"{name}: installer {index + 1}"
        expect(at, "ProductCode", installer.get("ProductCode"), program.title)
        arp = installer.get("AppsAndFeaturesEntries")
        if not isinstance(arp, list) or not arp:
            problems.append(f"{at}: no AppsAndFeaturesEntries: winget could not tell the installation apart")
            arp = []
        for entry in arp:
            if not isinstance(entry, dict):
                continue
            expect(at, "AppsAndFeaturesEntries ProductCode (the entry's key name)", entry.get("ProductCode"),
                   program.title)
            expect(at, "AppsAndFeaturesEntries DisplayName", entry.get("DisplayName"), program.title)
            expect(at, "AppsAndFeaturesEntries Publisher", entry.get("Publisher"), program.publisher)
            expect(at, "AppsAndFeaturesEntries DisplayVersion", entry.get("DisplayVersion"), program.version)

        switches = installer.get("InstallerSwitches")
        switches = switches if isinstance(switches, dict) else {}
        for kind in ("Silent", "SilentWithProgress"):
            text = switches.get(kind)
            if not isinstance(text, str):
                problems.append(f"{at}: no {kind} switch: winget would start the wizard")
                continue
            read, wrong = read_switches(text, program)
            problems.extend(f"{at}: {kind}: {w}" for w in wrong)
            names = [n for n, _ in read]
            if not any(n in program.quiet for n in names):
                problems.append(f"{at}: {kind} {text!r} does not make the run quiet")
            if any(n not in program.quiet for n in names):
                problems.append(f"{at}: {kind} {text!r} does more than make the run quiet")
        for kind, token, switch in (("InstallLocation", "<INSTALLPATH>", "dir"), ("Log", "<LOGPATH>", "log")):
            text = switches.get(kind)
            if not isinstance(text, str):
                problems.append(f"{at}: no {kind} switch")
                continue
            if token not in text:
                problems.append(f"{at}: {kind} {text!r} has no {token}")
                continue
            read, wrong = read_switches(text.replace(token, SAMPLE_PATH), program)
            problems.extend(f"{at}: {kind}: {w}" for w in wrong)
            if not wrong and read != [(switch, SAMPLE_PATH)]:
                problems.append(f"{at}: {kind} {text!r} with a path of blanks in place of {token} reads as "
                                f"{read}, not /{switch}= that path")
        for kind in ("Custom", "Interactive", "Upgrade", "Repair"):
            if isinstance(switches.get(kind), str):
                problems.extend(f"{at}: {kind}: {w}" for w in read_switches(switches[kind], program)[1])

        codes = installer.get("ExpectedReturnCodes")
        codes = codes if isinstance(codes, list) else []
        declared = {}
        for entry in codes:
            if isinstance(entry, dict) and isinstance(entry.get("InstallerReturnCode"), int):
                declared[entry["InstallerReturnCode"]] = entry.get("ReturnResponse")
        for code, response in sorted(declared.items()):
            if code not in program.exit_codes:
                problems.append(f"{at}: return code {code} is not one the program ends with "
                                f"({', '.join(str(c) for c in sorted(program.exit_codes))})")
            elif code in MEANINGS and response != MEANINGS[code]:
                problems.append(f"{at}: return code {code} ({program.exit_codes[code]}) means "
                                f"{MEANINGS[code]}, not {response}")
        for code, meaning in sorted(MEANINGS.items()):
            if code in program.exit_codes and code not in declared:
                problems.append(f"{at}: the program's return code {code} ({program.exit_codes[code]}) is not "
                                f"declared as {meaning}")
        for code in installer.get("InstallerSuccessCodes") or []:
            if code not in program.exit_codes:
                problems.append(f"{at}: success code {code} is not one the program ends with")


def check_program_file(manifests, program, setup, problems):
    try:
        facts = read_version_resource(setup)
        with open(setup, "rb") as f:
            image = f.read(4096)
    except (OSError, VersionResourceError) as e:
        problems.append(f"{setup}: cannot read its version resource: {e}")
        return
    if facts.product_version != program.version:
        problems.append(f"{setup}: product version {facts.product_version}, CMakeLists.txt says {program.version}")
    if facts.strings.get("CompanyName") != program.publisher:
        problems.append(f"{setup}: CompanyName {facts.strings.get('CompanyName')!r}, src/Setup.rc says "
                        f"{program.publisher!r}")
    (pe,) = struct.unpack_from("<I", image, 0x3C)
    (machine,) = struct.unpack_from("<H", image, pe + 4)
    if "installer" in manifests:
        name, document = manifests["installer"]
        for installer in installers(document):
            if installer.get("Architecture") != MACHINES.get(machine):
                problems.append(f"{name}: Architecture {installer.get('Architecture')!r}, but Setup.exe is "
                                f"{MACHINES.get(machine, hex(machine))}")


def check_archive(manifests, archive, setup, problems):
    if "installer" not in manifests:
        return
    name, document = manifests["installer"]
    digest = hashlib.sha256()
    with open(archive, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    with zipfile.ZipFile(archive) as z:
        members = set(z.namelist())
        for installer in installers(document):
            sha = installer.get("InstallerSha256")
            if not isinstance(sha, str) or sha.lower() != digest.hexdigest():
                problems.append(f"{name}: InstallerSha256 {sha} is not the archive's {digest.hexdigest().upper()}")
            url = installer.get("InstallerUrl")
            if not isinstance(url, str) or url.rstrip("/").rsplit("/", 1)[-1] != os.path.basename(archive):
                problems.append(f"{name}: InstallerUrl {url!r} does not end with {os.path.basename(archive)}")
            nested = installer.get("NestedInstallerFiles") or []
            if installer.get("InstallerType") != "zip" or installer.get("NestedInstallerType") != "exe" or \
                    len(nested) != 1:
                problems.append(f"{name}: not a zip with one nested exe installer")
                continue
            path = str(nested[0].get("RelativeFilePath", "")).replace("\\", "/")
            if path not in members:
                problems.append(f"{name}: the archive holds no {path}")
            elif setup and z.read(path) != read_bytes(setup):
                problems.append(f"{name}: {path} in the archive is not {setup}")


def write_plan(manifests, path):
    installer = installers(manifests["installer"][1])[0]
    entry = installer["AppsAndFeaturesEntries"][0]
    switches = installer["InstallerSwitches"]
    values = {
        "nested": installer["NestedInstallerFiles"][0]["RelativeFilePath"],
        "silent": switches["Silent"],
        "installLocation": switches["InstallLocation"],
        "log": switches["Log"],
        "productCode": installer["ProductCode"],
        "displayName": entry["DisplayName"],
        "publisher": entry["Publisher"],
        "displayVersion": entry["DisplayVersion"],
        "successCodes": " ".join(str(c) for c in [0] + list(installer.get("InstallerSuccessCodes") or [])),
        "rebootCodes": " ".join(str(e["InstallerReturnCode"]) for e in installer.get("ExpectedReturnCodes") or []
                                if e["ReturnResponse"] in ("rebootRequiredToFinish", "rebootInitiated")),
    }
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        for key, value in values.items():
            f.write(f"{key}={value}\n")


def main():
    parser = argparse.ArgumentParser(description="Checks a winget manifest set against the schemas and the program.")
    parser.add_argument("folder")
    parser.add_argument("--setup")
    parser.add_argument("--archive")
    parser.add_argument("--plan")
    args = parser.parse_args()

    problems = []
    manifests = load_set(args.folder, problems)
    check_schemas(manifests, problems)
    check_set(manifests, problems)
    check_addresses(manifests, problems)
    program = Program()
    check_against_program(manifests, program, problems)
    if args.setup:
        check_program_file(manifests, program, args.setup, problems)
    if args.archive:
        check_archive(manifests, args.archive, args.setup, problems)

    for problem in problems:
        print(f"FAIL  {problem}")
    if problems:
        return 1
    if args.plan:
        write_plan(manifests, args.plan)
    print(f"ok    winget manifest set {args.folder}: schemas {MANIFEST_VERSION}, and version {program.version}, "
          f"publisher, entry {program.title}, switches and return codes as the program has them")
    return 0


if __name__ == "__main__":
    sys.exit(main())
