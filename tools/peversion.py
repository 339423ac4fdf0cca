"""Reads the version resource of a Windows program (PE32 or PE32+) file, without Windows.

    facts = read_version_resource("Setup.exe")
    facts.product_version    # "1.0.0.0", from the fixed numbers, as Windows shows it
    facts.strings            # {"CompanyName": "Zorvik", ...}: the first string table's texts

Raises VersionResourceError with the reason when the file is no such program or has no version
resource.
"""
import struct

RT_VERSION = 16


class VersionResourceError(Exception):
    pass


class VersionFacts:
    def __init__(self):
        self.file_version = ""
        self.product_version = ""
        self.strings = {}


def _unpack(fmt, data, offset, what):
    size = struct.calcsize(fmt)
    if offset < 0 or offset + size > len(data):
        raise VersionResourceError(f"truncated {what} at offset {offset}")
    return struct.unpack_from(fmt, data, offset)


def _resource_data(image):
    """The bytes of the first RT_VERSION resource (any name, any language)."""
    if image[:2] != b"MZ":
        raise VersionResourceError("not a Windows program (no MZ header)")
    (pe,) = _unpack("<I", image, 0x3C, "DOS header")
    if image[pe:pe + 4] != b"PE\0\0":
        raise VersionResourceError("not a Windows program (no PE header)")
    _, sections, _, _, _, optional_size, _ = _unpack("<HHIIIHH", image, pe + 4, "file header")
    optional = pe + 24
    (magic,) = _unpack("<H", image, optional, "optional header")
    directories = {0x10B: optional + 96, 0x20B: optional + 112}.get(magic)
    if directories is None:
        raise VersionResourceError(f"unknown optional header magic {magic:#x}")
    resource_rva, _ = _unpack("<II", image, directories + 2 * 8, "resource directory entry")
    if resource_rva == 0:
        raise VersionResourceError("no resources")

    table = optional + optional_size
    spans = []
    for i in range(sections):
        _, virtual_size, virtual_address, raw_size, raw_pointer = _unpack(
            "<8sIIII", image, table + 40 * i, "section table")
        spans.append((virtual_address, max(virtual_size, raw_size), raw_pointer))

    def file_offset(rva):
        for address, size, pointer in spans:
            if address <= rva < address + size:
                return pointer + rva - address
        raise VersionResourceError(f"address {rva:#x} lies in no section")

    root = file_offset(resource_rva)

    def first_entry(directory, wanted_id=None):
        _, _, _, _, named, ids = _unpack("<IIHHHH", image, directory, "resource directory")
        for i in range(named + ids):
            name, target = _unpack("<II", image, directory + 16 + 8 * i, "resource entry")
            if wanted_id is None or (not name & 0x80000000 and name == wanted_id):
                return target
        return None

    by_type = first_entry(root, RT_VERSION)
    if by_type is None or not by_type & 0x80000000:
        raise VersionResourceError("no version resource")
    by_name = first_entry(root + (by_type & 0x7FFFFFFF))
    if by_name is None or not by_name & 0x80000000:
        raise VersionResourceError("malformed version resource directory")
    by_language = first_entry(root + (by_name & 0x7FFFFFFF))
    if by_language is None or by_language & 0x80000000:
        raise VersionResourceError("malformed version resource directory")
    data_rva, data_size, _, _ = _unpack("<IIII", image, root + by_language, "resource data entry")
    start = file_offset(data_rva)
    if start + data_size > len(image):
        raise VersionResourceError("version resource runs past the end of the file")
    return image[start:start + data_size]


def _align(offset):
    return (offset + 3) & ~3


def _block(data, offset):
    """One block: (key, value offset, value length in bytes, children offset, block end)."""
    length, value_length, kind = _unpack("<HHH", data, offset, "version block")
    if length < 6 or offset + length > len(data):
        raise VersionResourceError(f"bad version block length {length} at offset {offset}")
    end = offset + length
    key_end = offset + 6
    while key_end + 1 < end and data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[offset + 6:key_end].decode("utf-16-le")
    value = _align(key_end + 2)
    value_bytes = value_length * 2 if kind == 1 else value_length
    return key, value, value_bytes, _align(value + value_bytes), end


def _children(data, offset, end):
    while offset + 6 <= end:
        block = _block(data, offset)
        yield block
        offset = _align(block[4])


def parse_version_info(data):
    facts = VersionFacts()
    key, value, value_bytes, children, end = _block(data, 0)
    if key != "VS_VERSION_INFO":
        raise VersionResourceError(f"the version resource starts with {key!r}, not VS_VERSION_INFO")
    if value_bytes >= 52:
        signature, _, file_ms, file_ls, product_ms, product_ls = _unpack("<IIIIII", data, value, "fixed version")
        if signature != 0xFEEF04BD:
            raise VersionResourceError("the fixed version numbers lack their signature")
        number = lambda ms, ls: f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
        facts.file_version = number(file_ms, file_ls)
        facts.product_version = number(product_ms, product_ls)
    for name, _, _, tables, block_end in _children(data, children, end):
        if name != "StringFileInfo":
            continue
        for _, _, _, strings, table_end in _children(data, tables, block_end):
            for text_key, text, text_bytes, _, _ in _children(data, strings, table_end):
                facts.strings[text_key] = data[text:text + text_bytes].decode("utf-16-le").split("\0", 1)[0]
            return facts   # the first table, as the program reads it
    return facts


def read_version_resource(path):
    with open(path, "rb") as f:
        image = f.read()
    return parse_version_info(_resource_data(image))


if __name__ == "__main__":
    # peversion.py <program>...: everything; peversion.py --product-version <program>: that alone.
    import sys
    if sys.argv[1:2] == ["--product-version"] and len(sys.argv) == 3:
        print(read_version_resource(sys.argv[2]).product_version)
        sys.exit(0)
    for program in sys.argv[1:]:
        found = read_version_resource(program)
        print(f"{program}: product {found.product_version}, file {found.file_version}")
        for k, v in found.strings.items():
            print(f"  {k} = {v!r}")
