"""corvanet/distillation/checkpoint.py: a sentence-encoder folder as found on disk,
read and checked: the encoder's config (BERT, RoBERTa, XLM-RoBERTa or MPNet),
the sentence-encoder modules (pooling, Normalize, max length), the tokenizer,
and the weights as a frozen mapping of float32 arrays whose shapes match the
config, under BERT's tensor names whatever the family calls them.
"""

from __future__ import annotations

import dataclasses
import json
import math
import os
import struct
import types
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from corvanet import _extras, _files, _memory, _tokenizer

SUPPORTED = ('BERT-family encoders (config.json model_type "bert": MiniLM, BGE, E5, GTE and the like; '
             '"roberta", "xlm-roberta" and "mpnet")')
WEIGHTS_FILE = "model.safetensors"
PICKLE_FILE = "pytorch_model.bin"
CONVERSION = (
    "python -c \"import torch, safetensors.torch as s; s.save_file({k: v.contiguous().clone() for k, v in "
    "torch.load('pytorch_model.bin', map_location='cpu', weights_only=True).items()}, 'model.safetensors')\"")

# Far above any real tokenizer.json (a 250k-token multilingual one is ~17 MB).
MAX_TOKENIZER_BYTES = 64 * 2**20
# The safetensors library refuses headers above this size; so do we, before
# reading one.
MAX_HEADER_BYTES = 100 * 2**20


@dataclasses.dataclass(frozen=True)
class Family:
    """What sets a model family's forward apart from BERT's."""
    # Tensor name prefixes seen on its checkpoints: the bare model, or the
    # encoder inside a task model (BertForMaskedLM, RobertaForMaskedLM...).
    prefixes: tuple[str, ...]
    # Positions count from the padding index + 1, padding keeping the
    # padding index (RoBERTa's embeddings), instead of from 0.
    positions_after_padding: bool = False
    token_types: bool = True
    # A learnt bias per head and bucket of relative position, added to the
    # attention scores of every layer (MPNet).
    relative_bias: bool = False
    # BERT's name pieces and the family's own, for the tensors the family
    # names otherwise.
    renames: tuple[tuple[str, str], ...] = ()


FAMILIES = {
    "bert": Family(prefixes=("", "bert.")),
    "roberta": Family(prefixes=("", "roberta."), positions_after_padding=True),
    "xlm-roberta": Family(prefixes=("", "roberta."), positions_after_padding=True),
    "mpnet": Family(prefixes=("", "mpnet."), positions_after_padding=True, token_types=False, relative_bias=True,
                    renames=(("attention.self.query.", "attention.attn.q."),
                             ("attention.self.key.", "attention.attn.k."),
                             ("attention.self.value.", "attention.attn.v."),
                             ("attention.output.dense.", "attention.attn.o."),
                             ("attention.output.LayerNorm.", "attention.LayerNorm."))),
}
# MPNet buckets relative positions up to this distance (a constant of its
# reference implementation, not in its config).
RELATIVE_MAX_DISTANCE = 128
# The widths of the element types read (converted to float32 on loading).
DTYPE_WIDTHS = {"F32": 4, "F16": 2, "F64": 8, "BF16": 2}
OTHER_DTYPE_WIDTHS = {"I64": 8, "I32": 4, "I16": 2, "I8": 1, "U8": 1, "BOOL": 1,
                      "U16": 2, "U32": 4, "U64": 8, "F8_E4M3": 1, "F8_E5M2": 1}
# Sanity bounds on config numbers: far above any real encoder, low enough that
# no product of them overflows what numpy can index.
CONFIG_LIMITS = {
    "hidden_size": 2**16, "num_hidden_layers": 2**10, "num_attention_heads": 2**10,
    "intermediate_size": 2**18, "vocab_size": 2**24, "max_position_embeddings": 2**17,
    "type_vocab_size": 2**10, "relative_attention_num_buckets": 2**10,
}
POOLING_KEYS = {
    "pooling_mode_cls_token": "cls", "pooling_mode_mean_tokens": "mean", "pooling_mode_max_tokens": "max",
    "pooling_mode_mean_sqrt_len_tokens": "mean_sqrt_len", "pooling_mode_weightedmean_tokens": "weightedmean",
    "pooling_mode_lasttoken": "lasttoken",
}
MODULE_PREFIX = "sentence_transformers.models."


@dataclasses.dataclass(frozen=True)
class BertConfig:
    hidden: int
    layers: int
    heads: int
    intermediate: int
    vocab_size: int
    max_positions: int
    type_vocab_size: int
    eps: float
    family: str = "bert"
    # The padding index where positions count after it (RoBERTa, MPNet), else None.
    padding_idx: int | None = None
    relative_buckets: int = 0

    @property
    def positions(self) -> int:
        """The most tokens a sequence can have: every position row, less
        those at and below the padding index where positions count after it."""
        return self.max_positions - (0 if self.padding_idx is None else self.padding_idx + 1)


@dataclasses.dataclass(frozen=True)
class Checkpoint:
    path: Path
    model_dir: Path
    config: BertConfig
    pooling: str
    normalize: bool
    max_length: int
    lowercase: bool
    weights: Mapping[str, Any]
    weights_sha256: str
    tokenizer: Any
    cls_id: int
    sep_id: int
    pad_id: int


# ---- small readers ----------------------------------------------------------


def _json_file(path: Path) -> Any:
    try:
        data = _files.read_bounded(path, MAX_HEADER_BYTES, "config file")
    except ValueError as e:
        if "larger than" not in str(e):
            raise
        raise ValueError(f"{path}: larger than {MAX_HEADER_BYTES} bytes, not a config file") from None
    try:
        return json.loads(data)
    except (ValueError, RecursionError) as e:
        raise ValueError(f"{path}: not valid JSON: {e}") from e


def _json_object(path: Path) -> dict[str, Any]:
    value = _json_file(path)
    if not isinstance(value, dict):
        raise ValueError(f"{path}: holds a JSON {type(value).__name__}, not an object")
    return value


def _positive_int(path: Path, config: dict[str, Any], key: str, default: int | None = None) -> int:
    value = config.get(key, default)
    if value is None:
        raise ValueError(f"{path}: {key} is missing")
    limit = CONFIG_LIMITS[key]
    if isinstance(value, bool) or not isinstance(value, int) or not 1 <= value <= limit:
        raise ValueError(f"{path}: {key} must be an integer from 1 to {limit}, not {value!r}")
    return value


def _inside(folder: Path, relative: Any, what: Path) -> Path:
    """folder/relative, refused unless it stays inside folder."""
    if not isinstance(relative, str):
        raise ValueError(f"{what}: a module path must be a string, not {relative!r}")
    candidate = Path(relative)
    if candidate.is_absolute() or ".." in candidate.parts:
        raise ValueError(f"{what}: module path {relative!r} leaves the model folder")
    return folder / candidate


# ---- config.json ------------------------------------------------------------


def _family(path: Path, config: dict[str, Any]) -> tuple[str, Family]:
    name = config.get("model_type")
    if not isinstance(name, str) or name not in FAMILIES:
        shown = f"model_type {name!r}" if name is not None else "no model_type"
        raise ValueError(f"{path}: {shown}: unsupported model family; the teacher runs {SUPPORTED}")
    return name, FAMILIES[name]


def read_config(path: Path) -> BertConfig:
    """BertConfig from config.json; other families refused by name."""
    config = _json_object(path)
    name, family = _family(path, config)
    act = config.get("hidden_act", "gelu")
    if act != "gelu":
        raise ValueError(f"{path}: hidden_act {act!r} is not supported; BERT encoders use \"gelu\" (exact, erf)")
    position = config.get("position_embedding_type", "absolute")
    if position != "absolute":
        raise ValueError(f"{path}: position_embedding_type {position!r} is not supported, only \"absolute\"")
    if config.get("is_decoder", False):
        raise ValueError(f"{path}: is_decoder is set; the teacher runs encoders only")
    eps = config.get("layer_norm_eps", 1e-12)
    if isinstance(eps, bool) or not isinstance(eps, (int, float)) or not (0 < eps < 1 and math.isfinite(eps)):
        raise ValueError(f"{path}: layer_norm_eps must be a number between 0 and 1, not {eps!r}")
    hidden = _positive_int(path, config, "hidden_size")
    heads = _positive_int(path, config, "num_attention_heads")
    if hidden % heads:
        raise ValueError(f"{path}: hidden_size {hidden} is not a multiple of num_attention_heads {heads}")
    vocab_size = _positive_int(path, config, "vocab_size")
    max_positions = _positive_int(path, config, "max_position_embeddings")
    padding_idx = None
    if family.positions_after_padding:
        # pad_token_id may be 0, which _positive_int refuses; the families
        # that count after padding write 1.
        padding_idx = config.get("pad_token_id", 1)
        if (isinstance(padding_idx, bool) or not isinstance(padding_idx, int)
                or not 0 <= padding_idx < min(vocab_size, max_positions)):
            raise ValueError(f"{path}: pad_token_id must be a token ID below vocab_size {vocab_size} and "
                             f"max_position_embeddings {max_positions}, not {padding_idx!r}")
        if max_positions - padding_idx - 1 < 2:
            raise ValueError(f"{path}: max_position_embeddings {max_positions} leaves fewer than 2 positions "
                             f"after the padding index {padding_idx}")
    buckets = 0
    if family.relative_bias:
        buckets = _positive_int(path, config, "relative_attention_num_buckets", 32)
        if buckets < 4 or buckets % 2:
            raise ValueError(f"{path}: relative_attention_num_buckets must be even and at least 4, not {buckets}")
    return BertConfig(
        hidden=hidden,
        layers=_positive_int(path, config, "num_hidden_layers"),
        heads=heads,
        intermediate=_positive_int(path, config, "intermediate_size"),
        vocab_size=vocab_size,
        max_positions=max_positions,
        type_vocab_size=_positive_int(path, config, "type_vocab_size", 2) if family.token_types else 0,
        eps=float(eps),
        family=name,
        padding_idx=padding_idx,
        relative_buckets=buckets,
    )


# ---- the sentence-encoder modules -------------------------------------------


@dataclasses.dataclass(frozen=True)
class Modules:
    model_dir: Path
    pooling: str
    normalize: bool


def _pooling_mode(path: Path, hidden: int) -> str:
    config = _json_object(path)
    width = config.get("word_embedding_dimension", hidden)
    if width != hidden:
        raise ValueError(f"{path}: word_embedding_dimension {width!r} differs from the encoder's hidden_size {hidden}")
    modes = [mode for key, mode in POOLING_KEYS.items() if config.get(key) is True]
    if isinstance(config.get("pooling_mode"), str):
        modes = [config["pooling_mode"]]
    if len(modes) != 1:
        raise ValueError(f"{path}: sets {len(modes)} pooling modes ({', '.join(modes) or 'none'}); "
                         "the teacher pools with exactly one, mean or cls")
    if modes[0] not in ("mean", "cls"):
        raise ValueError(f"{path}: pooling mode {modes[0]!r} is not supported, only mean or cls")
    return modes[0]


def read_modules(folder: Path, hidden_of: Any) -> Modules:
    """The modules.json pipeline: Transformer, Pooling, then an optional
    Normalize. A folder without modules.json is a plain encoder: mean
    pooling, no Normalize. hidden_of(model_dir) gives the encoder's width."""
    path = folder / "modules.json"
    if not path.exists():
        return Modules(model_dir=folder, pooling="mean", normalize=False)
    listed = _json_file(path)
    if not isinstance(listed, list) or not all(isinstance(m, dict) for m in listed):
        raise ValueError(f"{path}: must hold a list of module objects")
    kinds = []
    for module in listed:
        kind = module.get("type")
        if not isinstance(kind, str):
            raise ValueError(f"{path}: a module without a type: {module!r}")
        kinds.append(kind.removeprefix(MODULE_PREFIX))
    expected = ["Transformer", "Pooling", "Normalize"]
    if kinds[:2] != expected[:2] or kinds[2:] not in ([], ["Normalize"]):
        raise ValueError(f"{path}: lists the modules {', '.join(kinds) or 'none'}; the teacher runs "
                         "Transformer, Pooling and an optional Normalize, in that order")
    model_dir = _inside(folder, listed[0].get("path", ""), path)
    pooling_dir = _inside(folder, listed[1].get("path", ""), path)
    pooling = _pooling_mode(pooling_dir / "config.json", hidden_of(model_dir))
    return Modules(model_dir=model_dir, pooling=pooling, normalize=len(kinds) == 3)


def _positions_text(config: BertConfig) -> str:
    if config.padding_idx is None:
        return f"max_position_embeddings {config.max_positions}"
    return (f"{config.positions} positions (max_position_embeddings {config.max_positions}, counted after "
            f"the padding index {config.padding_idx})")


def read_max_length(model_dir: Path, config: BertConfig) -> tuple[int, bool]:
    """(max length in tokens, lowercase first) from sentence_bert_config.json,
    else the tokenizer config's model_max_length, else the position count."""
    path = model_dir / "sentence_bert_config.json"
    if path.exists():
        settings = _json_object(path)
        length = settings.get("max_seq_length")
        lowercase = settings.get("do_lower_case", False)
        if not isinstance(lowercase, bool):
            raise ValueError(f"{path}: do_lower_case must be true or false, not {lowercase!r}")
        if isinstance(length, bool) or not isinstance(length, int) or length < 2:
            raise ValueError(f"{path}: max_seq_length must be an integer of at least 2, not {length!r}")
        if length > config.positions:
            raise ValueError(f"{path}: max_seq_length {length} exceeds the encoder's "
                             f"{_positions_text(config)}")
        return length, lowercase
    length = config.positions
    tokenizer_config = model_dir / "tokenizer_config.json"
    if tokenizer_config.exists():
        stated = _json_object(tokenizer_config).get("model_max_length")
        # Tokenizer configs write a huge number for "no limit of its own".
        if isinstance(stated, int) and not isinstance(stated, bool) and 2 <= stated < length:
            length = stated
    return length, False


# ---- model.safetensors ------------------------------------------------------


def _shape_size(shape: list[int]) -> int:
    return math.prod(shape)


def read_header(path: Path) -> dict[str, dict[str, Any]]:
    """The tensors a safetensors file declares, each checked against the
    file's size: no entry can make a reader allocate more than the file holds."""
    _files.check_regular(path, "weights file")
    fd = _files.open_regular(path, "weights file")
    try:
        with os.fdopen(fd, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            prefix = f.read(8)
            if len(prefix) < 8:
                raise ValueError(f"{path}: {size} bytes, too short for a safetensors file (8-byte header length)")
            (length,) = struct.unpack("<Q", prefix)
            if length > MAX_HEADER_BYTES or 8 + length > size:
                raise ValueError(f"{path}: header length {length} exceeds the file ({size} bytes) "
                                 f"or the limit of {MAX_HEADER_BYTES} bytes: truncated or not a safetensors file")
            raw = f.read(length)
    except OSError as e:
        raise ValueError(f"{path}: cannot be read: {e.strerror or e}") from e
    try:
        header = json.loads(raw.decode("utf-8"))
    except (ValueError, RecursionError) as e:
        raise ValueError(f"{path}: the safetensors header is not valid JSON: {e}") from e
    if not isinstance(header, dict):
        raise ValueError(f"{path}: the safetensors header is not a JSON object")
    data_size = size - 8 - length
    tensors: dict[str, dict[str, Any]] = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        if not isinstance(entry, dict):
            raise ValueError(f"{path}: tensor {name!r}: header entry is not an object")
        dtype, shape, offsets = entry.get("dtype"), entry.get("shape"), entry.get("data_offsets")
        width = DTYPE_WIDTHS.get(dtype) or OTHER_DTYPE_WIDTHS.get(dtype)  # type: ignore[arg-type]
        if width is None:
            raise ValueError(f"{path}: tensor {name!r}: unknown dtype {dtype!r}")
        if (not isinstance(shape, list) or len(shape) > 8
                or not all(isinstance(d, int) and not isinstance(d, bool) and 0 <= d < 2**48 for d in shape)):
            raise ValueError(f"{path}: tensor {name!r}: bad shape {shape!r}")
        if (not isinstance(offsets, list) or len(offsets) != 2
                or not all(isinstance(o, int) and not isinstance(o, bool) for o in offsets)
                or not 0 <= offsets[0] <= offsets[1] <= data_size):
            raise ValueError(f"{path}: tensor {name!r}: data offsets {offsets!r} lie outside the "
                             f"{data_size} data bytes of the file (truncated?)")
        if _shape_size(shape) * width != offsets[1] - offsets[0]:
            raise ValueError(f"{path}: tensor {name!r}: shape {shape} of {dtype} needs "
                             f"{_shape_size(shape) * width} bytes, its offsets span {offsets[1] - offsets[0]}")
        tensors[name] = {"dtype": dtype, "shape": tuple(shape), "start": 8 + length + offsets[0]}
    return tensors


def _bfloat16(path: Path, entry: dict[str, Any]) -> Any:
    """A BF16 tensor widened to float32 (numpy has no bfloat16): its bits
    are the top half of a float32's. The header check bounds the read."""
    np = _extras.require("numpy", "corvanet.distill", "distill")
    count = _shape_size(list(entry["shape"]))
    with os.fdopen(_files.open_regular(path, "weights file"), "rb") as f:
        f.seek(entry["start"])
        raw = np.frombuffer(f.read(2 * count), dtype="<u2")
    if len(raw) != count:
        raise ValueError(f"{path}: ends inside a tensor's data (truncated?)")
    return (raw.astype(np.uint32) << 16).view(np.float32).reshape(entry["shape"])


def expected_shapes(config: BertConfig) -> dict[str, tuple[int, ...]]:
    """Every tensor the forward reads, by its BERT name without prefix."""
    h, i = config.hidden, config.intermediate
    shapes: dict[str, tuple[int, ...]] = {
        "embeddings.word_embeddings.weight": (config.vocab_size, h),
        "embeddings.position_embeddings.weight": (config.max_positions, h),
        "embeddings.LayerNorm.weight": (h,),
        "embeddings.LayerNorm.bias": (h,),
    }
    if FAMILIES[config.family].token_types:
        shapes["embeddings.token_type_embeddings.weight"] = (config.type_vocab_size, h)
    if config.relative_buckets:
        shapes["encoder.relative_attention_bias.weight"] = (config.relative_buckets, config.heads)
    for n in range(config.layers):
        layer = f"encoder.layer.{n}."
        for part in ("query", "key", "value"):
            shapes[layer + f"attention.self.{part}.weight"] = (h, h)
            shapes[layer + f"attention.self.{part}.bias"] = (h,)
        shapes[layer + "attention.output.dense.weight"] = (h, h)
        shapes[layer + "attention.output.dense.bias"] = (h,)
        shapes[layer + "attention.output.LayerNorm.weight"] = (h,)
        shapes[layer + "attention.output.LayerNorm.bias"] = (h,)
        shapes[layer + "intermediate.dense.weight"] = (i, h)
        shapes[layer + "intermediate.dense.bias"] = (i,)
        shapes[layer + "output.dense.weight"] = (h, i)
        shapes[layer + "output.dense.bias"] = (h,)
        shapes[layer + "output.LayerNorm.weight"] = (h,)
        shapes[layer + "output.LayerNorm.bias"] = (h,)
    return shapes


def _prefix(path: Path, tensors: Mapping[str, Any], family: str) -> str:
    prefixes = FAMILIES[family].prefixes
    found = [p for p in prefixes if p + "embeddings.word_embeddings.weight" in tensors]
    if len(found) != 1:
        what = "no" if not found else "two"
        raise ValueError(f"{path}: {what} tensor named embeddings.word_embeddings.weight "
                         f"(with a prefix from {', '.join(repr(p) for p in prefixes)}): not a {family} checkpoint "
                         f"the teacher can read")
    return found[0]


def _stored_name(tensors: Mapping[str, Any], prefix: str, name: str, family: str) -> str:
    """The name a tensor has in the file: the family's own for BERT's
    name, and checkpoints converted from TensorFlow call LayerNorm's
    weight and bias gamma and beta."""
    for bert_piece, own in FAMILIES[family].renames:
        name = name.replace(bert_piece, own)
    if prefix + name not in tensors and ".LayerNorm." in name:
        old = prefix + name.replace("LayerNorm.weight", "LayerNorm.gamma").replace("LayerNorm.bias", "LayerNorm.beta")
        if old in tensors:
            return old
    return prefix + name


def _check_layers(path: Path, names: Any, prefix: str, config: BertConfig) -> None:
    """A checkpoint with more encoder layers than its config is not the
    model the config describes."""
    start = prefix + "encoder.layer."
    for name in sorted(names):
        if name.startswith(start):
            index = name[len(start):].split(".", 1)[0]
            if index.isdigit() and int(index) >= config.layers:
                raise ValueError(f"{path}: holds tensor {name!r}, but config.json says "
                                 f"num_hidden_layers {config.layers}")


def sha256_file(path: Path) -> str:
    """The weights file's SHA-256, read from a descriptor checked to be a
    regular file (a FIFO would block the read)."""
    _files.check_regular(path, "weights file")
    try:
        return _files.file_sha256(_files.open_regular(path, "weights file"), 1 << 20)
    except OSError as e:
        raise ValueError(f"{path}: cannot be read: {e.strerror or e}") from e


def read_weights(path: Path, config: BertConfig) -> Mapping[str, Any]:
    """The forward's tensors as float32 arrays (read-only), names without
    prefix, in a frozen mapping; every shape checked against the config
    and every value finite."""
    np = _extras.require("numpy", "corvanet.distill", "distill")
    _extras.require("safetensors.numpy", "corvanet.distill", "distill")  # the numpy backend of safe_open
    safetensors = _extras.require("safetensors", "corvanet.distill", "distill")
    tensors = read_header(path)
    prefix = _prefix(path, tensors, config.family)
    _check_layers(path, tensors, prefix, config)
    shapes = expected_shapes(config)
    stored = {name: _stored_name(tensors, prefix, name, config.family) for name in shapes}
    for name, shape in shapes.items():
        entry = tensors.get(stored[name])
        if entry is None:
            raise ValueError(f"{path}: tensor {stored[name]!r} is missing")
        if entry["dtype"] not in DTYPE_WIDTHS:
            raise ValueError(f"{path}: tensor {stored[name]!r} is {entry['dtype']}; the teacher reads "
                             f"{', '.join(DTYPE_WIDTHS)}")
        if entry["shape"] != shape:
            raise ValueError(f"{path}: tensor {stored[name]!r} has shape {list(entry['shape'])}, "
                             f"config.json makes it {list(shape)}")
    # Each tensor is read, converted, then kept: twice its float32 size at
    # the worst moment, on top of the others.
    total = sum(4 * _shape_size(list(s)) for s in shapes.values())
    _memory.judge(total + 2 * max(4 * _shape_size(list(s)) for s in shapes.values()), f"the weights of {path}")
    loaded: dict[str, Any] = {}
    try:
        with safetensors.safe_open(str(path), framework="numpy") as f:
            for name in shapes:
                entry = tensors[stored[name]]
                raw = _bfloat16(path, entry) if entry["dtype"] == "BF16" else f.get_tensor(stored[name])
                array = np.ascontiguousarray(raw, dtype=np.float32)
                if not np.isfinite(array).all():
                    bad = int(array.size - np.isfinite(array).sum())
                    raise ValueError(f"{path}: tensor {stored[name]!r} holds {bad} NaN or Inf values")
                array.flags.writeable = False
                loaded[name] = array
    except ValueError:
        raise
    except Exception as e:  # the library raises its own SafetensorError and OSError
        raise ValueError(f"{path}: the safetensors library cannot read it: {e}") from e
    return types.MappingProxyType(loaded)


# ---- tokenizer.json ---------------------------------------------------------


def load_tokenizer(path: Path, max_length: int) -> _tokenizer.Tokenizer:
    """The model's tokenizer, encoding with its special tokens, truncated to
    max_length and unpadded."""
    tokenizers = _extras.require("tokenizers", "corvanet.distill", "distill")
    raw = _files.read_bounded(path, MAX_TOKENIZER_BYTES, "tokenizer file")
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise ValueError(f"{path}: not UTF-8 (byte {e.start}), so not a tokenizer file") from None
    del raw
    # The library's parsed form holds several times the JSON's size.
    _memory.judge(8 * len(text), f"parsing {path}")
    try:
        tokenizer = tokenizers.Tokenizer.from_str(text)
    except Exception as e:  # the library raises plain Exception for a file it cannot read
        raise ValueError(f"{path}: not a tokenizer file the tokenizers library can read: {e}") from e
    return _tokenizer.Tokenizer(tokenizer, str(path), special_tokens=True, max_length=max_length)


def read_tokenizer(path: Path, max_length: int, config: BertConfig) -> tuple[_tokenizer.Tokenizer, int, int]:
    """(the encoder, the CLS ID, the SEP ID): what the tokenizer puts around
    a text, and its vocabulary checked against the embedding rows."""
    if not path.exists():
        raise ValueError(f"{path}: missing; the teacher tokenizes with the encoder's own tokenizer.json")
    encoder = load_tokenizer(path, max_length)
    if encoder.id_bound > config.vocab_size:
        raise ValueError(f"{path}: has token IDs up to {encoder.id_bound - 1}, but the encoder has "
                         f"vocab_size {config.vocab_size} embedding rows")
    try:
        around = encoder.encode_batch([""])[0]
    except ValueError as e:  # the wrapper's, naming the file already: the library's own text
        raise ValueError(f"{path}: the tokenizers library cannot encode with it: {e.__cause__ or e}") from e
    if len(around) != 2:
        raise ValueError(f"{path}: puts {len(around)} special tokens around a text, where a BERT tokenizer "
                         "puts [CLS] before and [SEP] after")
    return encoder, around[0], around[1]


# ---- the folder -------------------------------------------------------------


def read_checkpoint(folder: str | os.PathLike[str]) -> Checkpoint:
    """A sentence-encoder folder read whole and checked; ValueError naming
    the file and the fault otherwise."""
    path = Path(folder).absolute()
    if not path.is_dir():
        raise ValueError(f"{path}: not a folder; the teacher reads a sentence-encoder folder "
                         f"({WEIGHTS_FILE}, config.json, tokenizer.json)")

    def hidden_of(model_dir: Path) -> int:
        return read_config(model_dir / "config.json").hidden

    modules = read_modules(path, hidden_of)
    model_dir = modules.model_dir
    config_path = model_dir / "config.json"
    if not config_path.exists():
        raise ValueError(f"{config_path}: missing; the teacher needs the encoder's config")
    config = read_config(config_path)
    weights_path = model_dir / WEIGHTS_FILE
    if not weights_path.exists():
        if (model_dir / PICKLE_FILE).exists():
            raise ValueError(
                f"{model_dir / PICKLE_FILE}: a pickle, which runs code when loaded, so the teacher does not "
                f"read it; convert it once to {WEIGHTS_FILE} (in that folder, with torch and safetensors "
                f"installed): {CONVERSION}")
        raise ValueError(f"{weights_path}: missing; the teacher reads the weights from {WEIGHTS_FILE}")
    max_length, lowercase = read_max_length(model_dir, config)
    encoder, cls_id, sep_id = read_tokenizer(model_dir / "tokenizer.json", max_length, config)
    if config.padding_idx is not None:
        pad_id = config.padding_idx
    else:
        pad = _json_object(config_path).get("pad_token_id", 0)
        pad_id = pad if isinstance(pad, int) and not isinstance(pad, bool) and 0 <= pad < config.vocab_size else 0
    weights = read_weights(weights_path, config)
    return Checkpoint(
        path=path, model_dir=model_dir, config=config, pooling=modules.pooling, normalize=modules.normalize,
        max_length=max_length, lowercase=lowercase, weights=weights, weights_sha256=sha256_file(weights_path),
        tokenizer=encoder, cls_id=cls_id, sep_id=sep_id, pad_id=pad_id)
