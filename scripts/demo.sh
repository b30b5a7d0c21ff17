#!/usr/bin/env bash
# The main job: builds the module into a virtual environment, writes a small
# sample model and embeds a few token IDs with it, printing the vector.
set -eu
cd "$(dirname "$0")/.."
py=$(scripts/find-python.sh)
venv=$(scripts/venv.sh "$py" build)
"$venv/bin/python" -m pip install --no-build-isolation -q .
"$venv/bin/python" - <<'PY'
import struct, tempfile, pathlib, json
import corvanet_py

rows = [[float(r * 4 + c) for c in range(4)] for r in range(8)]
data = b"".join(struct.pack("<4f", *row) for row in rows)
header = json.dumps({"embeddings": {"dtype": "F32", "shape": [8, 4],
                                    "data_offsets": [0, len(data)]}}).encode()
with tempfile.TemporaryDirectory() as d:
    (pathlib.Path(d) / "model.safetensors").write_bytes(struct.pack("<Q", len(header)) + header + data)
    model = corvanet_py.StaticEmbedding(d)
    print("tokens [5, 7, 5] ->", model.embed_tokens([5, 7, 5]))
PY
