#!/usr/bin/python3
"""Validates what 'Setup.exe /check /json' wrote to its standard output against docs/check.schema.json.

    tests/check_json_output.py <folder>

The end-to-end test (test_check_e2e, CheckTest.JsonIsOneObjectOnStandardOutput) saves each run's
standard output and error, byte for byte, as <folder>/<case>.<exit code>.json. Each must be UTF-8
without a byte-order mark, exactly one JSON object (a line break after it at most, nothing before
it), valid against the schema, and its exitCode the process's. First the checker itself is shown
broken outputs, which it must refuse.
"""
import json
import os
import sys

import jsonschema

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCHEMA = os.path.join(ROOT, "docs", "check.schema.json")


def problems_of(data, exit_code, validator):
    """What is wrong with one run's output, as texts; empty when nothing is."""
    if data.startswith(b"\xef\xbb\xbf"):
        return ["it starts with a UTF-8 byte-order mark"]
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        return [f"not UTF-8: {e}"]
    if not text.startswith("{"):
        return [f"something before the object: {text[:60]!r}"]
    body = text[:-2] if text.endswith("\r\n") else text
    try:
        document = json.loads(body)
    except json.JSONDecodeError as e:
        return [f"not one JSON object: {e}"]
    found = [f"schema: {'/'.join(str(p) for p in e.absolute_path) or '(top)'}: {e.message}"
             for e in validator.iter_errors(document)]
    if isinstance(document, dict) and document.get("exitCode") != exit_code:
        found.append(f"exitCode {document.get('exitCode')!r}, but the process ended with {exit_code}")
    return found


def check_the_checker(validator):
    good = {"product": "Zorvik.Quennix", "version": "1.0.0.0", "folder": "C:\\Inetpub\\Quennix", "ready": True,
            "summary": "OK: Zorvik.Quennix 1.0.0.0 in C:\\Inetpub\\Quennix: ready for IIS", "findings": [],
            "warnings": [], "exitCode": 0}
    dump = lambda document: json.dumps(document).encode("utf-8")
    warned = dict(good, summary="WARNING: 1 warning: Application pool \"Shop\" still runs an old copy",
                  warnings=[{"text": "Application pool \"Shop\" still runs an old copy", "fix": "appcmd recycle"}],
                  exitCode=4)
    assert not problems_of(dump(warned), 4, validator), problems_of(dump(warned), 4, validator)
    assert not problems_of(dump(good) + b"\r\n", 0, validator), problems_of(dump(good) + b"\r\n", 0, validator)
    broken = [
        ("a line before the object", b"Checking...\r\n" + dump(good), 0),
        ("a second object after it", dump(good) + b"\r\n" + dump(good), 0),
        ("a byte-order mark", b"\xef\xbb\xbf" + dump(good), 0),
        ("ANSI, not UTF-8", dump(dict(good, folder="C:\\Quennix-\u00e9")).replace(b"\\u00e9", b"\xe9"), 0),
        ("ready with findings' exit code", dump(dict(good, exitCode=1)), 1),
        ("another exit code than the process's", dump(good), 1603),
        ("the version missing", dump({k: v for k, v in good.items() if k != "version"}), 0),
        ("a summary of two lines", dump(dict(good, summary="OK: a\nb")), 0),
        ("a summary longer than 200 characters", dump(dict(good, summary="OK: " + "a" * 197)), 0),
        ("no warnings", dump({k: v for k, v in good.items() if k != "warnings"}), 0),
        ("warnings with exit code 0", dump(dict(warned, exitCode=0)), 0),
        ("the warnings' exit code without a warning", dump(dict(warned, warnings=[])), 4),
        ("the warnings' exit code and a finding", dump(dict(warned, findings=warned["warnings"])), 4),
        ("no installation, but a folder", dump(dict(good, ready=False, summary="UNKNOWN: none", exitCode=1603,
                                                    findings=[{"text": "none", "fix": ""}])), 1603),
    ]
    for name, data, code in broken:
        if not problems_of(data, code, validator):
            sys.exit(f"check_json_output: the checker takes a broken output: {name}")


def main(argv):
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        sys.exit("usage: check_json_output.py <folder of saved outputs>")
    with open(SCHEMA, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    check_the_checker(validator)

    names = sorted(n for n in os.listdir(argv[1]) if n.endswith(".json"))
    if not names:
        sys.exit(f"check_json_output: no saved outputs in {argv[1]}: did test_check_e2e run?")
    failed = False
    for name in names:
        try:
            exit_code = int(name.rsplit(".", 2)[1])
        except (IndexError, ValueError):
            sys.exit(f"check_json_output: {name} is not named <case>.<exit code>.json")
        with open(os.path.join(argv[1], name), "rb") as f:
            data = f.read()
        found = problems_of(data, exit_code, validator)
        for problem in found:
            print(f"FAIL  {name}: {problem}")
        if not found:
            print(f"ok    {name}")
        failed = failed or bool(found)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main(sys.argv)
