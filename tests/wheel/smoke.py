"""Smoke test of an installed distribution (the sdist, built and installed
in a fresh environment): every extension module it installed is imported
from this environment and called once on a tiny model, using nothing beyond
the standard library.

    python tests/wheel/smoke.py
"""

from __future__ import annotations

import array
import importlib
import importlib.metadata
import json
import struct
import sys
import tempfile
from pathlib import Path

ROWS = [[1.0, 0.0], [0.0, 2.0], [3.0, 4.0]]


def write_model(directory: Path) -> str:
    data = struct.pack(f"<{len(ROWS) * 2}f", *(x for row in ROWS for x in row))
    header = json.dumps({"embeddings": {"dtype": "F32", "shape": [3, 2], "data_offsets": [0, len(data)]}}).encode()
    header += b" " * (-len(header) % 8)
    (directory / "model.safetensors").write_bytes(struct.pack("<Q", len(header)) + header + data)
    return str(directory)


def smoke_corvanet_py(module, model_dir: str) -> None:
    assert module.StaticEmbedding(model_dir, normalize=False).embed_tokens([0, 2]) == [2.0, 2.0]
    # 3-4-5: the norm is exact, so are the quotients' nearest binary32 values.
    f32 = [struct.unpack("<f", struct.pack("<f", x))[0] for x in (0.6, 0.8)]
    assert module.StaticEmbedding(model_dir).embed_tokens([2]) == f32


def smoke_corvanet_batch(module, model_dir: str) -> None:
    model = module.BatchEmbedding(model_dir, normalize=False)
    assert (model.rows, model.width) == (3, 2)
    assert memoryview(model.embed_batch([[0, 2], [2]])).tolist() == [[2.0, 2.0], [3.0, 4.0]]


def smoke_corvanet_text(module, model_dir: str) -> None:
    cache = module.WordCache(" ", isolated=",")

    def encode(words):
        ids = array.array("I", (len(w) for w in words))
        return ids, array.array("q", range(len(words) + 1))

    ids, offsets = cache.tokenize(["ab, c"], encode)
    assert array.array("I", bytes(ids)).tolist() == [2, 1, 1] and cache.entries == 3


SMOKE = {"corvanet_py": smoke_corvanet_py, "corvanet_batch": smoke_corvanet_batch,
         "corvanet_text": smoke_corvanet_text}


def main() -> int:
    files = [str(f) for f in importlib.metadata.files("corvanet_py") or []]
    modules = sorted(f.split(".", 1)[0] for f in files if "/" not in f and f.endswith(".so"))
    unknown = [m for m in modules if m not in SMOKE]
    if not modules or unknown:
        print(f"smoke: no smoke call for {unknown or 'an installation without modules'}", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        model_dir = write_model(Path(tmp))
        for name in modules:
            module = importlib.import_module(name)
            if not str(module.__file__).startswith(sys.prefix):
                print(f"smoke: {name} comes from {module.__file__}, not this environment", file=sys.stderr)
                return 1
            SMOKE[name](module, model_dir)
    print(f"smoke: {', '.join(modules)} imported and called")
    return 0


if __name__ == "__main__":
    sys.exit(main())
