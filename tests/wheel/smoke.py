"""Smoke test of an installed wheel: imports every extension module the wheel
holds and makes one call of each on a tiny model, using nothing beyond the
standard library, with no compiler on PATH and no C++ runtime of the system.

    python tests/wheel/smoke.py WHEEL
"""

from __future__ import annotations

import importlib
import json
import shutil
import struct
import sys
import tempfile
import zipfile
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


SMOKE = {"corvanet_py": smoke_corvanet_py, "corvanet_batch": smoke_corvanet_batch}


def extension_modules(wheel: Path) -> list[str]:
    with zipfile.ZipFile(wheel) as z:
        return sorted(n.split(".", 1)[0] for n in z.namelist() if "/" not in n and n.endswith(".so"))


def main() -> int:
    wheel = Path(sys.argv[1])
    compilers = [c for c in ("cc", "gcc", "g++", "c++", "clang", "clang++") if shutil.which(c)]
    if compilers:
        print(f"wheel smoke: a compiler is on PATH ({', '.join(compilers)})", file=sys.stderr)
        return 1
    modules = extension_modules(wheel)
    unknown = [m for m in modules if m not in SMOKE]
    if not modules or unknown:
        print(f"wheel smoke: no smoke call for {unknown or 'an empty wheel'}", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        model_dir = write_model(Path(tmp))
        for name in modules:
            module = importlib.import_module(name)
            if not str(module.__file__).startswith(sys.prefix):
                print(f"wheel smoke: {name} comes from {module.__file__}, not the fresh environment", file=sys.stderr)
                return 1
            SMOKE[name](module, model_dir)
    # The C++ runtime is linked in, so none may have been loaded from the system.
    maps = Path("/proc/self/maps").read_text()
    if "libstdc++" in maps:
        print("wheel smoke: the system's libstdc++ was loaded", file=sys.stderr)
        return 1
    print(f"wheel smoke: {', '.join(modules)} imported and called from {wheel.name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
