#!/usr/bin/python3
"""Reads the firmware image the build wrote with readers that share no code with peipack:
pefile for the PE32 image and its relocations, binutils for the linked module and the map, and
byte-level walks written here for the TE image, the PEIM file and the volume.

usage: firmware_image_check.py FIRMWARE_DIR PEIPACK
"""
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

import pefile

DIR = PEIPACK = None
VOLUME_BASE = 0xFFE00000
FFS2 = bytes.fromhex("78E58C8C3D8A1C4F9935896185C32DD3")
MODULE_GUID = bytes.fromhex("3FC45437 92BB 8F46 8572 01B406A2B5AC".replace(" ", ""))
GRAPHICS1_GUID = bytes.fromhex("4256177EADF30A499F8A2E9FC6933DDD")
GRAPHICS2_GUID = bytes.fromhex("537DBF52CF795545A5171E8BB3042332")
CPU_POLICY_PPI = bytes.fromhex("8E43D5F8E1261D48B63C30D6EFF4A420")
READ_ONLY_VARIABLE2_PPI = bytes.fromhex("F56EB82AB5EC3441B5563854CA1FE1B4")


def read(name):
    with open(os.path.join(DIR, name), "rb") as f:
        return f.read()


def u16(data, at):
    return struct.unpack_from("<H", data, at)[0]


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def map_symbol(name):
    text = read("module.map").decode()
    m = re.search(r"^\s+0x([0-9a-f]+)\s+" + re.escape(name) + r"$", text, re.M)
    return int(m.group(1), 16)


def relocation_table(pe_bytes, rva, size):
    """The 32-bit fields a base-relocation table names, checking its block structure."""
    fields, at, pages = [], rva, []
    while at < rva + size:
        page, block = struct.unpack_from("<II", pe_bytes, at)
        assert page % 0x1000 == 0 and block >= 8 and block % 4 == 0, (hex(page), block)
        entries = [u16(pe_bytes, at + 8 + 2 * i) for i in range((block - 8) // 2)]
        for i, entry in enumerate(entries):
            kind = entry >> 12
            # Type 0 only pads a block with an odd number of fields to a 4-byte size.
            assert kind == 3 or (kind == 0 and i == len(entries) - 1 and entry == 0), hex(entry)
            if kind == 3:
                fields.append(page + (entry & 0xFFF))
        pages.append(page)
        at += block
    assert at == rva + size
    assert pages == sorted(set(pages)), "one block per page, in order"
    return fields


def elf_absolute_relocations():
    """The R_386_32 fields of the linked module's loaded sections, from readelf (the debug
    sections' relocations name offsets in those sections, not in the image)."""
    fields, loaded = set(), False
    for line in subprocess.run(["readelf", "-r", "-W", os.path.join(DIR, "module.elf")],
                               capture_output=True, text=True, check=True).stdout.splitlines():
        m = re.match(r"Relocation section '\.rel(\.\w+)'", line)
        if m:
            loaded = m.group(1) in (".text", ".rdata", ".data")
            continue
        parts = line.split()
        if loaded and len(parts) >= 3 and parts[2] == "R_386_32":
            fields.add(int(parts[0], 16))
    return fields


def mapped(base):
    pe = pefile.PE(data=read("module.efi"))
    if base is not None:
        pe.relocate_image(base)
    return pe.get_memory_mapped_image()


class Pe32Image(unittest.TestCase):
    def setUp(self):
        self.data = read("module.efi")
        self.pe = pefile.PE(data=self.data)

    def test_headers(self):
        pe = self.pe
        self.assertEqual(pe.get_warnings(), [])
        self.assertEqual(pe.FILE_HEADER.Machine, 0x014C)
        self.assertEqual(pe.OPTIONAL_HEADER.Magic, 0x10B)
        self.assertEqual(pe.OPTIONAL_HEADER.Subsystem, 11)
        self.assertEqual(pe.OPTIONAL_HEADER.NumberOfRvaAndSizes, 16)
        characteristics = pe.FILE_HEADER.Characteristics
        self.assertFalse(characteristics & 0x0001, "relocations stripped")
        self.assertTrue(characteristics & 0x0002 and characteristics & 0x0100)
        self.assertEqual(pe.OPTIONAL_HEADER.AddressOfEntryPoint, map_symbol("_ModuleEntryPoint"))
        alignment = pe.OPTIONAL_HEADER.SectionAlignment
        self.assertIn(alignment, (0x20, 0x40))
        self.assertEqual(pe.OPTIONAL_HEADER.FileAlignment, alignment)
        self.assertEqual(len(self.data), pe.OPTIONAL_HEADER.SizeOfImage)
        for s in pe.sections:
            # Executes where it lies: file offset == RVA.
            self.assertEqual(s.PointerToRawData, s.VirtualAddress, s.Name)
            self.assertEqual(s.VirtualAddress % alignment, 0, s.Name)

    def test_sections_hold_the_linked_bytes(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "text.bin")
            subprocess.run(["objcopy", "-O", "binary", "--only-section=.text",
                            os.path.join(DIR, "module.elf"), out], check=True)
            with open(out, "rb") as f:
                elf = f.read()
        text = self.pe.sections[0]
        self.assertEqual(text.Name.rstrip(b"\0"), b".text")
        self.assertEqual(self.data[text.VirtualAddress:text.VirtualAddress + len(elf)], elf)

    def test_relocation_table_names_every_absolute_address(self):
        directory = self.pe.OPTIONAL_HEADER.DATA_DIRECTORY[5]
        reloc = [s for s in self.pe.sections if s.Name.rstrip(b"\0") == b".reloc"][0]
        self.assertEqual(directory.VirtualAddress, reloc.VirtualAddress)
        fields = relocation_table(self.data, directory.VirtualAddress, directory.Size)
        self.assertEqual(sorted(fields), sorted(set(fields)))
        self.assertEqual(set(fields), elf_absolute_relocations())
        self.assertGreater(len(fields), 50)

    def test_relocating_changes_exactly_the_named_fields(self):
        directory = self.pe.OPTIONAL_HEADER.DATA_DIRECTORY[5]
        fields = relocation_table(self.data, directory.VirtualAddress, directory.Size)
        headers = self.pe.OPTIONAL_HEADER.SizeOfHeaders
        low, high = 0x10000000, 0x7FFF3000
        a, b = mapped(low), mapped(high)
        covered = {f + i for f in fields for i in range(4)}
        differing = {i for i in range(headers, len(a)) if a[i] != b[i]}
        self.assertTrue(differing <= covered)
        for f in fields:
            self.assertEqual((u32(b, f) - u32(a, f)) % 2**32, high - low, hex(f))
            self.assertEqual((u32(a, f) - u32(self.data, f)) % 2**32, low, hex(f))


class TeImage(unittest.TestCase):
    def test_header_and_rebased_contents(self):
        pe_bytes, te = read("module.efi"), read("module.te")
        pe = pefile.PE(data=pe_bytes)
        (signature, machine, count, subsystem, stripped, entry, code, base, reloc_rva, reloc_size,
         debug_rva, debug_size) = struct.unpack_from("<HHBBHIIQIIII", te, 0)
        self.assertEqual(signature, 0x5A56)  # "VZ"
        self.assertEqual(machine, 0x014C)
        self.assertEqual(count, len(pe.sections))
        self.assertEqual(subsystem, 11)
        # The PE bytes before the section headers, which the 40-byte TE header replaces.
        self.assertEqual(stripped, pe.DOS_HEADER.e_lfanew + 4 + 20 +
                         pe.FILE_HEADER.SizeOfOptionalHeader)
        self.assertEqual(entry, pe.OPTIONAL_HEADER.AddressOfEntryPoint)
        self.assertEqual(code, pe.OPTIONAL_HEADER.BaseOfCode)
        directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[5]
        self.assertEqual((reloc_rva, reloc_size), (directory.VirtualAddress, directory.Size))
        self.assertEqual((debug_rva, debug_size), (0, 0))
        self.assertEqual(len(te), len(pe_bytes) - stripped + 40)
        self.assertEqual(te[40:40 + 40 * count], pe_bytes[stripped:stripped + 40 * count])
        # The sections are the PE image relocated to the TE image base: offset = RVA - S + 40.
        relocated = mapped(base)
        first = pe.sections[0].VirtualAddress
        self.assertEqual(te[first - stripped + 40:], relocated[first:])


def walk_volume(fv):
    """(offset, header, data) of each file, checking the volume header and free space."""
    assert fv[:16] == bytes(16) and fv[0x10:0x20] == FFS2 and fv[0x28:0x2C] == b"_FVH"
    length, _, attributes, header_length, _, ext, _, revision = struct.unpack_from(
        "<QIIHHHBB", fv, 0x20)
    assert (length, attributes, header_length, ext, revision) == (len(fv), 0x800, 0x48, 0, 2)
    assert struct.unpack_from("<4I", fv, 0x38) == (len(fv) // 0x1000, 0x1000, 0, 0)
    assert sum(struct.unpack_from("<36H", fv, 0)) % 0x10000 == 0, "header checksum"
    files, at = [], header_length
    while at + 24 <= len(fv) and fv[at:at + 24] != b"\xff" * 24:
        size = int.from_bytes(fv[at + 0x14:at + 0x17], "little")
        files.append((at, fv[at:at + 24], fv[at + 24:at + size]))
        end = at + size
        at = (end + 7) & ~7
        assert fv[end:at] == b"\xff" * (at - end), "gap erased"
    assert fv[at:] == b"\xff" * (len(fv) - at), "free space erased"
    return files


def sections(data):
    out, at = [], 0
    while at + 4 <= len(data):
        size, kind = int.from_bytes(data[at:at + 3], "little"), data[at + 3]
        header = 4
        if size == 0xFFFFFF:
            size, header = u32(data, at + 4), 8
        out.append((kind, header, at, data[at + header:at + size]))
        at = (at + size + 3) & ~3
    return out


class Volume(unittest.TestCase):
    def setUp(self):
        self.fv = read("module.fv")
        self.files = walk_volume(self.fv)

    def test_files_headers_and_checksums(self):
        self.assertEqual(len(self.fv) % 0x1000, 0)
        self.assertEqual([(h[:16], h[0x12], h[0x13]) for _, h, _ in self.files],
                         [(MODULE_GUID, 0x06, 0x40), (GRAPHICS1_GUID, 0x02, 0x00),
                          (GRAPHICS2_GUID, 0x02, 0x00)])
        for offset, header, data in self.files:
            self.assertEqual(offset % 8, 0)
            self.assertEqual(header[0x17], 0xF8)
            counted = header[:0x11] + b"\0" + header[0x12:0x17] + b"\0"
            self.assertEqual(sum(counted) % 256, 0, "header checksum")
            if header[0x13] & 0x40:
                self.assertEqual((sum(data) + header[0x11]) % 256, 0, "data checksum")
            else:
                self.assertEqual(header[0x11], 0xAA)
        offset, header, data = self.files[0]
        self.assertEqual(self.fv[offset:offset + 24 + len(data)], read("module.ffs"))

    def test_module_file_sections(self):
        offset, _, data = self.files[0]
        found = sections(data)
        self.assertEqual([(kind, header) for kind, header, _, _ in found],
                         [(0x12, 4), (0x1B, 4), (0x15, 4)])
        self.assertEqual(found[0][3], read("module.te"))
        self.assertEqual(found[1][3], b"\x02" + CPU_POLICY_PPI + b"\x02" +
                         READ_ONLY_VARIABLE2_PPI + b"\x03\x08")
        self.assertEqual(found[2][3], "PeiPlatformModule\0".encode("utf-16-le"))
        for _, _, at, _ in found:
            self.assertEqual(at % 4, 0)

    def test_te_executes_in_place_at_its_address(self):
        offset, header, data = self.files[0]
        kind, section_header, at, te = sections(data)[0]
        te_address = VOLUME_BASE + offset + 24 + at + section_header
        stripped, base = u16(te, 6), struct.unpack_from("<Q", te, 16)[0]
        self.assertEqual(base + stripped - 40, te_address)
        pe = pefile.PE(data=read("module.efi"))
        # Every section lands at its alignment; the file asks for none beyond FFS2's 8 bytes.
        self.assertEqual(base % pe.OPTIONAL_HEADER.SectionAlignment, 0)
        self.assertEqual((VOLUME_BASE + offset + 24) % 8, 0)
        self.assertEqual((header[0x13] >> 3) & 7, 0)
        for s in pe.sections:
            needed = 1 << (((s.Characteristics >> 20) & 0xF) - 1)
            self.assertLessEqual(needed, 8, s.Name)
        # The entry point, reached through the volume, is the entry point's code.
        entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
        fv_entry = te_address - VOLUME_BASE + entry - stripped + 40
        code = read("module.efi")
        self.assertEqual(self.fv[fv_entry:fv_entry + 16], code[entry:entry + 16])

    def test_graphics_files(self):
        for (_, _, data), size, seed, header in ((self.files[1], 0x1000, 0x11, 4),
                                                 (self.files[2], 0x800, 0x22, 8)):
            [(kind, section_header, _, content)] = sections(data)
            self.assertEqual((kind, section_header), (0x19, header))
            self.assertEqual(content, bytes((seed + 7 * i) % 256 for i in range(size)))


class DebugInformation(unittest.TestCase):
    def test_kept_in_the_elf_file_and_in_no_shipped_byte(self):
        sections = subprocess.run(["readelf", "-S", "-W", os.path.join(DIR, "module.elf")],
                                  capture_output=True, text=True, check=True).stdout
        for name in (".debug_info", ".debug_line", ".debug_frame"):
            self.assertIn(name, sections)
        bare = subprocess.run(["readelf", "-S", "-W", os.path.join(DIR, "nodebug", "module.elf")],
                              capture_output=True, text=True, check=True).stdout
        self.assertNotIn(".debug_info", bare)
        for name in ("module.efi", "module.te", "module.ffs", "module.fv"):
            self.assertEqual(read(name), read(os.path.join("nodebug", name)), name)


class PeipackRefuses(unittest.TestCase):
    def run_peipack(self, *args):
        result = subprocess.run([PEIPACK, *args], capture_output=True, text=True)
        self.assertNotIn("Sanitizer", result.stderr)
        return result

    def test_malformed_elf_files(self):
        elf = read("module.elf")
        shoff = u32(elf, 32)
        cases = {
            "empty": b"",
            "header only": elf[:52],
            "truncated section table": elf[:shoff + 100],
            "section table past the end": elf[:32] + struct.pack("<I", len(elf)) + elf[36:],
            "section past the end": elf[:shoff + 40 + 16] + struct.pack("<I", 0xFFFFFF00) +
                                    elf[shoff + 40 + 20:],
            "name table index out of range": elf[:50] + struct.pack("<H", 0xFFF) + elf[52:],
        }
        with tempfile.TemporaryDirectory() as tmp:
            for name, data in cases.items():
                path = os.path.join(tmp, "bad.elf")
                with open(path, "wb") as f:
                    f.write(data)
                result = self.run_peipack("pe32", path, "-o", os.path.join(tmp, "out.efi"))
                self.assertEqual(result.returncode, 1, name)
                self.assertTrue(result.stderr.startswith("peipack pe32: "), name)

    def test_volume_refuses_a_te_image_built_for_another_place(self):
        with tempfile.TemporaryDirectory() as tmp:
            files = [os.path.join(DIR, n) for n in
                     ("GraphicsFile1.ffs", "module.ffs", "GraphicsFile2.ffs")]
            result = self.run_peipack("fv", "--base", hex(VOLUME_BASE), "-o",
                                      os.path.join(tmp, "out.fv"), *files)
            self.assertEqual(result.returncode, 1)
            self.assertIn("rebased", result.stderr)
            # Built for that place, the same file goes in.
            at = VOLUME_BASE + 0x48 + ((len(read("GraphicsFile1.ffs")) + 7) & ~7)
            placed = os.path.join(tmp, "module.ffs")
            result = self.run_peipack(
                "peim", "--pe", os.path.join(DIR, "module.efi"), "--name",
                "3754C43F-BB92-468F-8572-01B406A2B5AC", "--ui", "PeiPlatformModule",
                "--at", hex(at), "-o", placed)
            self.assertEqual(result.returncode, 0, result.stderr)
            files[1] = placed
            result = self.run_peipack("fv", "--base", hex(VOLUME_BASE), "-o",
                                      os.path.join(tmp, "out.fv"), *files)
            self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    DIR, PEIPACK = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
