"""Writes the fuzzers' seed corpus: valid and near-valid headers (json/) and
weights files (load/). Run from anywhere; the files are committed."""

import json
import struct
from pathlib import Path

here = Path(__file__).resolve().parent


def weights(header: bytes, data: bytes = b"") -> bytes:
    return struct.pack("<Q", len(header)) + header + data


def entry(dtype, shape, offsets):
    return {"dtype": dtype, "shape": shape, "data_offsets": offsets}


headers = {
    "map_form": {"emb": entry("F32", [2, 2], [0, 16])},
    "array_form": {"emb": ["F16", [10, 4], [0, 80]]},
    "object_dtype": {"emb": entry({"BF16": None}, [2, 2], [0, 8])},
    "metadata_first": {"__metadata__": {"format": "pt"}, "emb": entry("I8", [4, 2], [0, 8])},
    "skipped_entries": {
        "a": entry("F8_E4M3", [2, 2], [0, 4]),
        "b": entry("F32", [4], [0, 16]),
        "c": entry("f32", [2, 2], [0, 16]),
        "d": {"dtype": "U8", "shape": [2, 2]},
        "e": entry("U8", [2, 2], [0, 4]),
    },
    "all_types": {t: entry(t, [1, 1], [0, 8]) for t in
                  ["F64", "F32", "F16", "BF16", "I64", "I32", "I16", "I8", "U8", "BOOL"]},
    "empty": {},
    "only_metadata": {"__metadata__": entry("F32", [1, 1], [0, 4])},
}

texts = {name: json.dumps(h).encode() for name, h in headers.items()}
texts.update({
    "duplicate_keys": b'{"a": 1, "b": ["U8", [1, 2], [0, 2]], "a": ["U8", [2, 1], [0, 2]]}',
    "huge_numbers": b'{"x": ["F32", [18446744073709551615, 18446744073709551616], [0, 1e999]]}',
    "escapes": b'{"\\u00e9\\ud83d\\ude00\\n": "\\"\\\\\\/\\b\\f\\r\\t", "k": [-0, 1.5e-3, true, false, null]}',
    "utf8_raw": '{"\u00e9\u4e2d\U0001F600": "\u00ff"}'.encode(),
    "bad_utf8": b'{"\xc3\x28": 1}',
    "lone_surrogate": b'{"\\ud800": 1}',
    "deep_ok": b'{"a":' + b"[" * 126 + b"]" * 126 + b"}",
    "deep_bad": b'{"a":' + b"[" * 127 + b"]" * 127 + b"}",
    "trailing_spaces": b'{"a": 1}      ',
    "trailing_nul": b'{"a": 1}\x00\x00',
    "not_object": b"[1, 2, 3]",
    "unterminated": b'{"a": [1, 2',
    "whitespace_only": b" \t\r\n",
})

for name, text in texts.items():
    (here / "json" / name).write_bytes(text)

f32_rows = struct.pack("<4f", 1.0, 2.0, 5.0, 6.0)
load = {
    "f32": weights(texts["map_form"], f32_rows),
    "f16_array": weights(texts["array_form"], bytes(range(80))),
    "bf16_object": weights(texts["object_dtype"], bytes(8)),
    "i8_metadata": weights(texts["metadata_first"], bytes(range(8))),
    "skipped_u8": weights(texts["skipped_entries"], bytes(16)),
    "padded_header": weights(texts["map_form"] + b"    ", f32_rows),
    "empty_region": weights(json.dumps({"e": entry("F64", [0, 3], [0, 0])}).encode()),
    "zero_width": weights(json.dumps({"e": entry("I16", [5, 0], [0, 0])}).encode(), b"xx"),
    "huge_width": weights(json.dumps({"e": entry("U8", [1, 2**64 - 1], [0, 4])}).encode(), bytes(4)),
    "no_tensor": weights(texts["only_metadata"], bytes(4)),
    "offsets_beyond": weights(json.dumps({"e": entry("F32", [2, 2], [0, 17])}).encode(), f32_rows),
    "offsets_reversed": weights(json.dumps({"e": entry("F32", [2, 2], [8, 4])}).encode(), f32_rows),
    "header_zero": struct.pack("<Q", 0) + f32_rows,
    "header_too_long": struct.pack("<Q", 100) + texts["map_form"][:20],
    "short_prefix": b"\x10\x00\x00",
    "nul_padded": weights(texts["map_form"] + b"\x00\x00", f32_rows),
}
for name, data in load.items():
    (here / "load" / name).write_bytes(data)
