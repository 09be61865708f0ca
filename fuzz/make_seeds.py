#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets (committed under seeds/).

fuzz_vendor's input: kind byte (0 ffp, 1 xps, 2 other; bit 4: the Audio Unit
subtype is the file's first four bytes), the pieces' length (little-endian 16
bits), a byte splitting the pieces into "data" and "vstdata", the pieces, the file.
"""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def le32(v): return struct.pack("<I", v & 0xFFFFFFFF)
def be32(v): return struct.pack(">I", v & 0xFFFFFFFF)
def lef(vals): return b"".join(struct.pack("<f", v) for v in vals)


def ffp(tag, version, vals, tail=b""):
    return tag + le32(version) + le32(len(vals)) + lef(vals) + tail


def ffbs(tag, vals, name, tail=b""):
    return b"FFBS" + le32(0x11223344) + le32(len(vals)) + lef(vals) + tag + le32(7) + le32(len(name)) + name + tail


def section(pairs):
    return be32(0) + be32(0) + be32(len(pairs)) + b"".join(be32(i) + struct.pack(">f", v) for i, v in pairs)


def own(magic, payload): return magic + le32(2) + payload


def fxb(chunk):
    body = b"FBCh" + be32(2) + b"TOYf" + be32(1) + be32(1) + bytes(128) + be32(len(chunk)) + chunk
    return b"CcnK" + be32(len(body)) + body


def fxp(chunk):
    body = b"FPCh" + be32(1) + b"TOYf" + be32(1) + be32(1) + b"Program".ljust(28, b"\0") + be32(len(chunk)) + chunk
    return b"CcnK" + be32(len(body)) + body


def riff(cid, data): return cid + le32(len(data)) + data + (b"\0" if len(data) % 2 else b"")


def nks(pchk): 
    chunks = riff(b"NISI", b"info") + riff(b"PCHK", pchk)
    return b"RIFF" + le32(len(chunks) + 4) + b"NIKS" + chunks


def waves(code, name, params):
    text = (b'XPst<Preset><Parameters Type="RealWorld">' + params + b"</Parameters><PluginName>" + name
            + b"</PluginName></Preset>")
    return be32(24 + len(text) + 4) + b"HDR1HDR2" + code + b"VER1" + be32(len(text)) + text + b"TAIL"


def xps(sub, name, params):
    return (b'<Preset Name="Warm" SubComp="' + sub + b'"><PluginName>' + name + b"</PluginName>"
            b'<Parameters Type="RealWorld">' + params + b"</Parameters></Preset>")


def vendor(kind, data_piece, vst_piece, file, subtype=False):
    pieces = data_piece + vst_piece
    split = 0 if not pieces else (len(data_piece) * 255 + len(pieces) - 1) // len(pieces)
    return bytes([kind | (0x10 if subtype else 0)]) + struct.pack("<H", len(pieces)) + bytes([split]) + pieces + file


seeds = {
    "fuzz_vendor": {
        "ffp_ffbs": vendor(0, b"", ffbs(b"Pq3x", [0.1, 0.2, 0.3], b"Old", b"MIDICuSVold"), ffp(b"Pq3x", 7, [0.9, 0.8], b"CuSVnew")),
        "ffp_section": vendor(0, section([(0, 0.1), (1, 0.2), (7, 0.3)]), b"", ffp(b"Gn01", 1, [0.9, 0.8]), True),
        "xps": vendor(1, b"", waves(b"Q10s", b"Q10", b"0 0 0"), xps(b"Q10m,Q10s", b"Q10", b"1 2 3")),
        "bank_text": vendor(2, b"", b"PFX!0123" + fxb(b"TOYPRESET;gain=0.1;"), b"TOYPRESET;gain=0.9;\0junk"),
        "fxp_chunk": vendor(2, b"", own(b"TOYS", b"gain=0.1"), fxp(own(b"TOYS", b"gain=0.9"))),
        "fxb_chunk": vendor(2, b"", own(b"TOYS", b"gain=0.1"), fxb(own(b"TOYS", b"gain=0.9"))),
        "nksf": vendor(2, b"", own(b"TOYS", b"gain=0.1"), nks(own(b"TOYS", b"gain=0.9"))),
        "le_length": vendor(2, b"", own(b"TOYS", b"gain=0.1"), b"HEAD" + le32(16) + own(b"TOYS", b"abcd") + b"tail"),
    },
    "fuzz_vpreset": {
        "plain": b'<preset pluginVersion="2" presetName="Warm" Gain="0.5" Tone="1e-1" Mix="+.5"/>',
        "children": b'<?xml version="1.0"?>\n<preset a=" 0.25 " b="5."><child x="1"/>text</preset>',
        "doctype": b'<!DOCTYPE preset [<!ELEMENT preset ANY>]><preset Gain="0.5"/>',
    },
}

def hub(*lines): return b"".join(l + b"\n" for l in lines)


def http(method, path, headers=b"", body=b""):
    return (method + b" " + path + b" HTTP/1.1\r\nHost: 127.0.0.1:@PORT@\r\n" + headers
            + (b"Content-Length: " + str(len(body)).encode() + b"\r\n" if body else b"") + b"\r\n" + body)


def answers(*pieces): return b"\n===\n".join(pieces)


seeds["fuzz_hubline"] = {
    "instances": hub(b'{"token": "@TOKEN@", "tool": "hub.instances", "id": 1}'),
    "echo": hub(b'{"token": "@TOKEN@", "tool": "echo", "instance": "@INSTANCE@", "args": {"a": [1, 2.5, "x"]}, "id": "e"}',
                b'{"token": "@TOKEN@", "tool": "wanted", "id": 2}'),
    "calls": hub(b'{"token": "@TOKEN@", "tool": "silent", "id": 3}', b'{"token": "@TOKEN@", "tool": "throw"}',
                 b'{"token": "@TOKEN@", "tool": "nope", "instance": "x"}', b'{"token": "@TOKEN@", "tool": "hub.schema"}'),
    "bad_token": hub(b'{"token": "nope", "tool": "hub.instances"}', b'{"token": "@TOKEN@"}'),
    "not_json": hub(b"[[[[", b"{\"token\": 1}", b""),
    "nested": hub(b"[" * 70 + b"]" * 70),
}
seeds["fuzz_pagerequest"] = {
    "get": http(b"GET", b"/"),
    "head": http(b"HEAD", b"/index.html?k=x"),
    "missing": http(b"GET", b"/nothing.css"),
    "invoke": http(b"POST", b"/__juce__/invoke", b"X-Sonivane-Key: @KEY@\r\nOrigin: http://127.0.0.1:@PORT@\r\n",
                   b'{"name": "echo", "params": [{"a": 1}], "resultId": 3}'),
    "twice": http(b"POST", b"/__juce__/invoke", b"X-Sonivane-Key: @KEY@\r\n", b'{"name": "twice", "params": [1, 2]}'),
    "no_key": http(b"POST", b"/__juce__/invoke", b"", b'{"name": "echo"}'),
    "chunked": http(b"POST", b"/__juce__/invoke", b"X-Sonivane-Key: @KEY@\r\nTransfer-Encoding: chunked\r\n"),
    "put": http(b"PUT", b"/"),
}
seeds["fuzz_hostedanswer"] = {
    "done": answers(b'{"runId": "run-1", "state": "running", "phase": "thinking", "draft": "Tur"}',
                    b'{"runId": "run-1", "state": "done", "status": "completed", "text": "Turned it down.", "sessionId": "s-1",'
                    b' "changes": [{"slot": 0, "param": "Gain", "from": "0 dB", "to": "-6 dB"}],'
                    b' "measured": {"lufs": -14.2}, "verification": "verified"}'),
    "command": answers(b'{"runId": "run-1", "state": "tool", "phase": "checking", "command": {"id": "c1", "name": "set_params",'
                       b' "args": {"slot": 0, "params": {"Gain": "-6 dB"}, "expect_revision": 1}}}',
                       b'{"runId": "run-1", "state": "tool", "command": {"id": "c2", "name": "chain_state", "args": {}}}',
                       b'{"runId": "run-1", "state": "done", "status": "completed", "text": "ok"}'),
    "refused": answers(b'401{"reason": "expired"}'),
    "limited": answers(b'429{"retryAfterMs": 5}', b'503{}', b'000', b'{"runId": "run-1", "state": "error", "error": "x"}'),
    "stopped": answers(b'{"runId": "run-1", "state": "stopped", "status": "cancelled", "text": "half"}'),
    "garbage": answers(b"<html>", b"[1]", b'{"runId": 5, "state": ["done"]}'),
}
seeds["fuzz_chatconfig"] = {
    "hosted": b'{"engine": "hosted", "endpoint": "https://service.example/v1/", "access_token": "tok-1"}',
    "local": b'{"engine": "hosted", "endpoint": "http://127.0.0.1:8080", "access_token": "t", "allow_local_http": true}',
    "claude": b'{"engine": "claude-code", "claude": "/bin/sh", "node": "/bin/sh", "mcp_entry": "/etc/hostname", "effort": ""}',
    "bad": b'{"engine": "hosted", "endpoint": "https://user@host?x", "access_token": "a b"}',
    "other": b'{"engine": 5}',
}
seeds["fuzz_conversation"] = {
    "saved": b'{"version": 1, "messages": [{"role": "user", "text": "turn it down", "ts": 1700000000000},'
             b' {"role": "tool", "text": "set Gain on Gain", "ts": 1700000000001}, {"role": "ai", "text": "Done.", "ts": 2}],'
             b' "interrupted": false, "truncated": true, "conversations": [{"title": "Earlier", "ts": 5,'
             b' "messages": [{"role": "user", "text": "hi \\u00e9 \\ud83d\\ude00", "ts": 5}]}]}',
    "newer": b'{"version": 2, "messages": []}',
    "odd": b'{"version": 1, "messages": [{"role": "robot", "text": 5}]}',
    "plain": b'"text"',
}
seeds["fuzz_probecache"] = {
    "measured": b'{"as_loaded": {"level_db": -12.5, "band_db": [1.25, -3, 0]}, "params": [{"name": "Gain", "index": 0,'
                b' "effect": "level", "curve": [[0, -60.0], [0.5, -6.02], [1, 12]]}], "passes_audio_unchanged": false,'
                b' "seconds": 2.5, "measured_with": {"sample_rate": 48000}}',
    "text": b'"could not measure"',
    "deep": b'{"a": ' * 40 + b"1" + b"}" * 40,
}

for target, files in seeds.items():
    folder = os.path.join(here, "seeds", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
