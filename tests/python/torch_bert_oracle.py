"""Independent sentence-encoder forwards in torch (BERT; RoBERTa and
XLM-RoBERTa; MPNet), the reference the numpy teacher is checked against. It runs in a child process under the
system Python (Debian's python3-torch), so it imports nothing of corvanet and
reads model.safetensors by hand (that Python may lack the safetensors
library).

    python3 torch_bert_oracle.py MODEL_DIR REQUEST.npz RESULT.npz [--threads N] [--states] [--float64]

REQUEST.npz holds the token IDs of n sequences (ids flat, offsets n + 1)
and the batches to run them in (order: a permutation of 0..n-1; bounds: cut
points into order). RESULT.npz gets the sentence vectors (n, hidden) in
input order, pooled as the folder's modules say; with --states also every
token's last hidden state (sum of lengths, hidden), sequence after
sequence; and seconds, the time of the forward passes alone. With --float64
the forward runs in float64 (the weights widened), a reference whose own
rounding is far below float32's.
"""

import argparse
import json
import math
import os
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

SYSTEM_PYTHON = "/usr/bin/python3"

# torch is imported by main() alone: the test side imports this module for
# run() and has no torch.
torch = F = None


def child_env(threads=1):
    """The environment of the oracle's process: this one's, less what
    belongs to the interpreter that runs the tests (a sanitizer runtime
    preloaded, its module path) and with torch's and its BLAS's threads
    pinned, since apart they would multiply."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "PYTHONPATH", "PYTHONHOME", "PYTHONMALLOC", "PYTHONSTARTUP")}
    env.update(OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    return env


def torch_missing():
    """Why the oracle cannot run here, or None when it can."""
    if not os.access(SYSTEM_PYTHON, os.X_OK):
        return f"{SYSTEM_PYTHON} is missing"
    # Found, not imported: importing torch takes seconds.
    script = "import importlib.util as u, sys; sys.exit(not (u.find_spec('torch') and u.find_spec('numpy')))"
    if subprocess.run([SYSTEM_PYTHON, "-c", script], capture_output=True, env=child_env()).returncode:
        return f"{SYSTEM_PYTHON} lacks torch or numpy (Debian's python3-torch)"
    return None


def run(model_dir, id_lists, *, order=None, bounds=None, threads=1, states=False, timeout=600, float64=False):
    """The oracle in a child process on id_lists (each with CLS and SEP),
    batched as order and bounds say (one batch of all by default), torch
    and its BLAS on `threads` threads each:
    {"sentences": (n, hidden), "seconds": float, ["states": (tokens, hidden)]}."""
    lengths = np.array([len(x) for x in id_lists], dtype=np.int64)
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    ids = np.concatenate([np.asarray(x, dtype=np.int64) for x in id_lists]) if len(id_lists) else np.zeros(0, np.int64)
    order = np.arange(len(id_lists)) if order is None else np.asarray(order)
    bounds = np.array([0, len(id_lists)]) if bounds is None else np.asarray(bounds)
    with tempfile.TemporaryDirectory() as scratch:
        request, result = Path(scratch) / "request.npz", Path(scratch) / "result.npz"
        np.savez(request, ids=ids, offsets=offsets, order=order.astype(np.int64), bounds=bounds.astype(np.int64))
        command = [SYSTEM_PYTHON, __file__, str(model_dir), str(request), str(result), "--threads", str(threads)]
        if states:
            command.append("--states")
        if float64:
            command.append("--float64")
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=child_env(threads))
        if done.returncode:
            raise RuntimeError(f"the torch oracle failed ({done.returncode}): {done.stderr[-2000:]}")
        with np.load(result) as data:
            return {key: data[key] for key in data.files}


def _import_torch():
    global torch, F
    import torch
    import torch.nn.functional as F


def _dtypes():
    return {"F32": torch.float32, "F16": torch.float16, "BF16": torch.bfloat16, "F64": torch.float64,
            "I64": torch.int64}


def read_safetensors(path):
    data = Path(path).read_bytes()
    (length,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + length])
    base = 8 + length
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        dtype = _dtypes()[entry["dtype"]]
        raw = bytearray(data[base + begin: base + end])
        if not raw:
            tensors[name] = torch.zeros(entry["shape"], dtype=dtype)
            continue
        tensors[name] = torch.frombuffer(raw, dtype=dtype).reshape(entry["shape"]).to(
            torch.float32 if dtype.is_floating_point else dtype)
    return tensors


def sentence_settings(folder):
    """(model folder, pooling, normalize) as the sentence-encoder modules say."""
    modules_file = folder / "modules.json"
    if not modules_file.exists():
        return folder, "mean", False
    modules = json.loads(modules_file.read_text())
    kinds = [m["type"].rsplit(".", 1)[-1] for m in modules]
    model_dir = folder / modules[kinds.index("Transformer")]["path"]
    pooling_config = json.loads((folder / modules[kinds.index("Pooling")]["path"] / "config.json").read_text())
    pooling = "cls" if pooling_config.get("pooling_mode_cls_token") else "mean"
    return model_dir, pooling, "Normalize" in kinds


class Bert:
    prefix = "bert."

    def __init__(self, model_dir):
        self.config = json.loads((model_dir / "config.json").read_text())
        w = read_safetensors(model_dir / "model.safetensors")
        prefix = self.prefix if self.prefix + "embeddings.word_embeddings.weight" in w else ""
        self.w = {name[len(prefix):]: t for name, t in w.items() if name.startswith(prefix)}

    def pad_id(self):
        return 0

    def linear(self, x, name):
        return F.linear(x, self.w[name + ".weight"], self.w[name + ".bias"])

    def norm(self, x, name):
        return F.layer_norm(x, x.shape[-1:], self.w[name + ".weight"], self.w[name + ".bias"],
                            self.config.get("layer_norm_eps", 1e-12))

    def forward(self, ids, mask):
        """(batch, tokens) -> (batch, tokens, hidden), as transformers' BertModel computes it."""
        c = self.config
        batch, tokens = ids.shape
        heads = c["num_attention_heads"]
        width = c["hidden_size"] // heads
        positions = torch.arange(tokens)
        x = (F.embedding(ids, self.w["embeddings.word_embeddings.weight"])
             + F.embedding(positions, self.w["embeddings.position_embeddings.weight"])[None]
             + F.embedding(torch.zeros_like(ids), self.w["embeddings.token_type_embeddings.weight"]))
        x = self.norm(x, "embeddings.LayerNorm")
        extended = (1.0 - mask[:, None, None, :].to(torch.float32)) * torch.finfo(torch.float32).min
        for n in range(c["num_hidden_layers"]):
            p = f"encoder.layer.{n}."

            def split(t):
                return t.view(batch, tokens, heads, width).permute(0, 2, 1, 3)

            q = split(self.linear(x, p + "attention.self.query"))
            k = split(self.linear(x, p + "attention.self.key"))
            v = split(self.linear(x, p + "attention.self.value"))
            scores = torch.matmul(q, k.transpose(-1, -2)) / math.sqrt(width) + extended
            context = torch.matmul(torch.softmax(scores, dim=-1), v)
            context = context.permute(0, 2, 1, 3).reshape(batch, tokens, heads * width)
            x = self.norm(self.linear(context, p + "attention.output.dense") + x, p + "attention.output.LayerNorm")
            inner = F.gelu(self.linear(x, p + "intermediate.dense"))
            x = self.norm(self.linear(inner, p + "output.dense") + x, p + "output.LayerNorm")
        return x


class Roberta(Bert):
    """BERT's forward with RoBERTa's positions: they count from the padding
    index + 1 over the tokens that are not padding, padding keeps the
    padding index."""
    prefix = "roberta."

    def pad_id(self):
        return self.config.get("pad_token_id", 1)

    def forward(self, ids, mask):
        c = self.config
        batch, tokens = ids.shape
        heads = c["num_attention_heads"]
        width = c["hidden_size"] // heads
        pad = self.pad_id()
        not_pad = (ids != pad).to(torch.int64)
        positions = torch.cumsum(not_pad, dim=1) * not_pad + pad
        x = (F.embedding(ids, self.w["embeddings.word_embeddings.weight"])
             + F.embedding(torch.zeros_like(ids), self.w["embeddings.token_type_embeddings.weight"])
             + F.embedding(positions, self.w["embeddings.position_embeddings.weight"]))
        x = self.norm(x, "embeddings.LayerNorm")
        extended = (1.0 - mask[:, None, None, :].to(torch.float32)) * torch.finfo(torch.float32).min
        for n in range(c["num_hidden_layers"]):
            p = f"encoder.layer.{n}."
            q, k, v = (self.linear(x, p + f"attention.self.{part}").view(batch, tokens, heads, width).transpose(1, 2)
                       for part in ("query", "key", "value"))
            probs = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(width) + extended, dim=-1)
            context = (probs @ v).transpose(1, 2).reshape(batch, tokens, heads * width)
            x = self.norm(self.linear(context, p + "attention.output.dense") + x, p + "attention.output.LayerNorm")
            x = self.norm(self.linear(F.gelu(self.linear(x, p + "intermediate.dense")), p + "output.dense") + x,
                          p + "output.LayerNorm")
        return x


def relative_position_bucket(relative_position, num_buckets=32, max_distance=128):
    """MPNet's bucket of a relative position (key - query), as its
    reference implementation computes it."""
    ret = 0
    n = -relative_position
    num_buckets //= 2
    ret += (n < 0).to(torch.long) * num_buckets
    n = torch.abs(n)
    max_exact = num_buckets // 2
    is_small = n < max_exact
    val_if_large = max_exact + (
        torch.log(n.float() / max_exact) / math.log(max_distance / max_exact) * (num_buckets - max_exact)
    ).to(torch.long)
    val_if_large = torch.min(val_if_large, torch.full_like(val_if_large, num_buckets - 1))
    ret += torch.where(is_small, n, val_if_large)
    return ret


class MPNet(Roberta):
    """MPNet: RoBERTa's positions, no token types, its own tensor names,
    and one learnt bias per head and relative position bucket added to
    every layer's attention scores."""
    prefix = "mpnet."

    def forward(self, ids, mask):
        c = self.config
        batch, tokens = ids.shape
        heads = c["num_attention_heads"]
        width = c["hidden_size"] // heads
        pad = self.pad_id()
        not_pad = (ids != pad).to(torch.int64)
        positions = torch.cumsum(not_pad, dim=1) * not_pad + pad
        x = (F.embedding(ids, self.w["embeddings.word_embeddings.weight"])
             + F.embedding(positions, self.w["embeddings.position_embeddings.weight"]))
        x = self.norm(x, "embeddings.LayerNorm")
        context_position = torch.arange(tokens)[:, None]
        memory_position = torch.arange(tokens)[None, :]
        buckets = relative_position_bucket(memory_position - context_position,
                                           num_buckets=c.get("relative_attention_num_buckets", 32))
        position_bias = F.embedding(buckets, self.w["encoder.relative_attention_bias.weight"])
        position_bias = position_bias.permute(2, 0, 1).unsqueeze(0)          # (1, heads, q, k)
        extended = (1.0 - mask[:, None, None, :].to(torch.float32)) * torch.finfo(torch.float32).min
        for n in range(c["num_hidden_layers"]):
            p = f"encoder.layer.{n}."
            q, k, v = (self.linear(x, p + f"attention.attn.{part}").view(batch, tokens, heads, width).transpose(1, 2)
                       for part in ("q", "k", "v"))
            scores = q @ k.transpose(-1, -2) / math.sqrt(width) + position_bias + extended
            context = (torch.softmax(scores, dim=-1) @ v).transpose(1, 2).reshape(batch, tokens, heads * width)
            x = self.norm(self.linear(context, p + "attention.attn.o") + x, p + "attention.LayerNorm")
            x = self.norm(self.linear(F.gelu(self.linear(x, p + "intermediate.dense")), p + "output.dense") + x,
                          p + "output.LayerNorm")
        return x


FAMILIES = {"bert": Bert, "roberta": Roberta, "xlm-roberta": Roberta, "mpnet": MPNet}


def open_model(model_dir):
    model_type = json.loads((model_dir / "config.json").read_text()).get("model_type")
    return FAMILIES[model_type](model_dir)


def loaded_blas():
    """The BLAS libraries this process loaded (torch on Debian takes the
    system's libblas.so.3, the reference BLAS unless OpenBLAS is installed)."""
    with open("/proc/self/maps") as maps:
        found = {line.split()[-1] for line in maps if "blas" in line.rsplit("/", 1)[-1]}
    return " ".join(sorted(found)) or "none found"


def main():
    _import_torch()
    parser = argparse.ArgumentParser()
    parser.add_argument("model_dir", type=Path)
    parser.add_argument("request", type=Path)
    parser.add_argument("result", type=Path)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--states", action="store_true")
    parser.add_argument("--float64", action="store_true")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    model_dir, pooling, normalize = sentence_settings(args.model_dir)
    model = open_model(model_dir)
    if args.float64:
        model.w = {name: t.double() if t.is_floating_point() else t for name, t in model.w.items()}
    request = np.load(args.request)
    ids, offsets, order, bounds = (request[k] for k in ("ids", "offsets", "order", "bounds"))
    n = len(offsets) - 1
    hidden = model.config["hidden_size"]
    sentences = np.zeros((n, hidden), dtype=np.float32)
    states = np.zeros((len(ids), hidden), dtype=np.float32) if args.states else None
    seconds = 0.0
    with torch.inference_mode():
        for start, stop in zip(bounds[:-1], bounds[1:]):
            rows = order[start:stop]
            longest = max(int(offsets[i + 1] - offsets[i]) for i in rows)
            batch_ids = torch.full((len(rows), longest), model.pad_id(), dtype=torch.int64)
            batch_mask = torch.zeros((len(rows), longest), dtype=torch.int64)
            for r, i in enumerate(rows):
                seq = torch.from_numpy(ids[offsets[i]:offsets[i + 1]].astype(np.int64))
                batch_ids[r, :len(seq)] = seq
                batch_mask[r, :len(seq)] = 1
            began = time.perf_counter()
            out = model.forward(batch_ids, batch_mask)
            seconds += time.perf_counter() - began
            if pooling == "cls":
                pooled = out[:, 0]
            else:
                m = batch_mask[:, :, None].to(torch.float32)
                pooled = (out * m).sum(1) / torch.clamp(m.sum(1), min=1e-9)
            if normalize:
                pooled = F.normalize(pooled, p=2, dim=1)
            sentences[rows] = pooled.numpy()
            if states is not None:
                for r, i in enumerate(rows):
                    length = int(offsets[i + 1] - offsets[i])
                    states[offsets[i]:offsets[i + 1]] = out[r, :length].numpy()
    result = {"sentences": sentences, "seconds": np.float64(seconds), "threads": np.int64(torch.get_num_threads()),
              "blas": np.array(loaded_blas())}
    if states is not None:
        result["states"] = states
    np.savez(args.result, **result)


if __name__ == "__main__":
    sys.exit(main())
