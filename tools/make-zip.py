#!/usr/bin/python3
"""Packs a folder into a zip archive that depends on nothing but the files' names and contents.

    tools/make-zip.py <folder> <archive.zip> <epoch seconds>

The archive holds the folder under its own name (Setup-1.0.0.0/...), entries sorted by name
(byte order, folders before what they hold), every entry dated <epoch seconds> (UTC, in the
two-second steps of the format), marked as made on Windows with the plain archive attribute and
no extra fields, deflated at level 9. The times, owners, permissions and creation order of the
files on the disk, the time zone and the umask change nothing. The archive is written beside its
final name and moved there once complete.
"""
import os
import sys
import time
import zipfile

# MS-DOS/Windows host; the attributes are Windows' own (FILE_ATTRIBUTE_ARCHIVE, _DIRECTORY).
HOST_WINDOWS = 0
ATTRIBUTE_ARCHIVE = 0x20
ATTRIBUTE_DIRECTORY = 0x10


def entries(folder):
    """(name inside the archive, path on the disk or None for a folder), in archive order."""
    base = os.path.basename(os.path.normpath(folder))
    found = [(base + "/", None)]
    for current, dirs, files in os.walk(folder):
        relative = os.path.relpath(current, folder)
        prefix = base + "/" if relative == "." else base + "/" + relative.replace(os.sep, "/") + "/"
        for d in dirs:
            found.append((prefix + d + "/", None))
        for f in files:
            path = os.path.join(current, f)
            if os.path.islink(path) or not os.path.isfile(path):
                raise SystemExit(f"make-zip: not a plain file: {path}")
            found.append((prefix + f, path))
    return sorted(found, key=lambda entry: entry[0].encode("utf-8"))


def main(argv):
    if len(argv) != 4:
        raise SystemExit("usage: make-zip.py <folder> <archive.zip> <epoch seconds>")
    folder, archive, epoch = argv[1], argv[2], argv[3]
    if not os.path.isdir(folder):
        raise SystemExit(f"make-zip: no folder {folder}")
    try:
        stamp = time.gmtime(int(epoch))[:6]
    except ValueError:
        raise SystemExit(f"make-zip: not a time in seconds: {epoch}")
    if stamp[0] < 1980 or stamp[0] > 2107:
        raise SystemExit(f"make-zip: {epoch} lies outside the years a zip archive can date (1980-2107)")

    partial = archive + ".partial"
    try:
        with zipfile.ZipFile(partial, "w") as out:
            for name, path in entries(folder):
                info = zipfile.ZipInfo(name, date_time=stamp)
                info.create_system = HOST_WINDOWS
                if path is None:
                    info.external_attr = ATTRIBUTE_DIRECTORY
                    out.writestr(info, b"")
                else:
                    info.external_attr = ATTRIBUTE_ARCHIVE
                    info.compress_type = zipfile.ZIP_DEFLATED
                    with open(path, "rb") as f:
                        out.writestr(info, f.read(), compresslevel=9)
        os.replace(partial, archive)
    except BaseException:
        if os.path.exists(partial):
            os.remove(partial)
        raise


if __name__ == "__main__":
    main(sys.argv)
