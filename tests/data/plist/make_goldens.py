#!/usr/bin/env python3
"""Writes the property-list golden files the codec's tests compare against.

Run once from this folder with the system's Python (its plistlib writes the same
layout as the platform's binary writer); the outputs are committed.
"""
import datetime
import plistlib
import struct


def section(pairs):
    out = struct.pack(">III", 0, 0, len(pairs))
    for pid, value in pairs:
        out += struct.pack(">If", pid, value)
    return out


class_info = {
    "version": 0,
    "type": 0x61756678,
    "subtype": 0x476E3031,
    "manufacturer": 0x44727631,
    "name": "Init",
    "data": section([(0, 0.25), (1, 0.5), (7, -3.0)]),
    "vstdata": bytes(range(40)),
    "label": "Init",
    "big": 2 ** 63 + 5,
    "negative": -7,
    "wide": 70000,
    "huge": 5000000000,
    "ratio": 1.5,
    "on": True,
    "off": False,
    "saved": datetime.datetime(2020, 5, 17, 12, 30, 45),
    "list": [1, "two", b"\x00\x01", [], {}],
    "text": "Gr\u00fc\u00dfe \U0001F39B",
    "empty": "",
    "a string longer than fifteen characters": b"\xff" * 300,
}

with open("classinfo.xml", "wb") as f:
    plistlib.dump(class_info, f, fmt=plistlib.FMT_XML, sort_keys=False)
with open("classinfo.bplist", "wb") as f:
    plistlib.dump(class_info, f, fmt=plistlib.FMT_BINARY, sort_keys=False)

# More than 255 objects and offsets past 65535: two-byte references, four-byte offsets.
many = {"values": list(range(1000, 1300)), "blob": bytes(70000)}
with open("many.bplist", "wb") as f:
    plistlib.dump(many, f, fmt=plistlib.FMT_BINARY, sort_keys=False)

# Keyed-archive references exist only in the binary form.
with open("archive.bplist", "wb") as f:
    plistlib.dump({"$top": {"root": plistlib.UID(3)}, "$objects": ["$null", plistlib.UID(300)]}, f,
                  fmt=plistlib.FMT_BINARY, sort_keys=False)
