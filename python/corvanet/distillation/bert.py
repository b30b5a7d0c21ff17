"""corvanet/distillation/bert.py: the BERT encoder's forward pass in float32 numpy,
one function per block, and the sentence pooling on its output. RoBERTa and
XLM-RoBERTa differ only in their positions (counted after the padding
index); MPNet also drops token types and adds a bias per relative position
to the attention scores.

Weights arrive as the checkpoint's frozen mapping; prepare() arranges them
once for the forward (query, key and value fused into one matrix).
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Mapping

import numpy as np

from corvanet.distillation.checkpoint import RELATIVE_MAX_DISTANCE, BertConfig

F32: type[np.float32] = np.float32
# Token rows per tile of the feed-forward block: the intermediate activations
# of one tile (rows x intermediate floats) stay in cache through the GELU.
FFN_TILE_ROWS = 256


@dataclasses.dataclass(frozen=True)
class Layer:
    qkv_weight: np.ndarray      # (3 hidden, hidden): query (pre-scaled), key, value
    qkv_bias: np.ndarray        # (3 hidden,)
    out_weight: np.ndarray      # (hidden, hidden)
    out_bias: np.ndarray
    attention_norm: tuple[np.ndarray, np.ndarray]
    up_weight: np.ndarray       # (intermediate, hidden)
    up_bias: np.ndarray
    down_weight: np.ndarray     # (hidden, intermediate)
    down_bias: np.ndarray
    output_norm: tuple[np.ndarray, np.ndarray]


@dataclasses.dataclass(frozen=True)
class Model:
    config: BertConfig
    word: np.ndarray            # (vocab, hidden)
    position: np.ndarray        # (positions, hidden)
    token_type0: np.ndarray | None      # (hidden,); None without token types (MPNet)
    embedding_norm: tuple[np.ndarray, np.ndarray]
    layers: tuple[Layer, ...]
    relative_bias: np.ndarray | None    # (buckets, heads) for MPNet, else None


def prepare(weights: Mapping[str, np.ndarray], config: BertConfig) -> Model:
    """The forward's arrays from the checkpoint's tensors (names without prefix)."""
    # Folding 1/sqrt(head width) into the query saves one pass over the
    # attention scores; the rounding differs from scaling the scores by
    # less than float32's own error in the scores.
    scale = F32(1.0 / np.sqrt(config.hidden // config.heads))
    layers = []
    for n in range(config.layers):
        def w(name: str, n: int = n) -> np.ndarray:
            return weights[f"encoder.layer.{n}.{name}"]

        qkv_weight = np.concatenate([w("attention.self.query.weight") * scale, w("attention.self.key.weight"),
                                     w("attention.self.value.weight")])
        qkv_bias = np.concatenate([w("attention.self.query.bias") * scale, w("attention.self.key.bias"),
                                   w("attention.self.value.bias")])
        for array in (qkv_weight, qkv_bias):
            array.flags.writeable = False
        layers.append(Layer(
            qkv_weight=qkv_weight, qkv_bias=qkv_bias,
            out_weight=w("attention.output.dense.weight"), out_bias=w("attention.output.dense.bias"),
            attention_norm=(w("attention.output.LayerNorm.weight"), w("attention.output.LayerNorm.bias")),
            up_weight=w("intermediate.dense.weight"), up_bias=w("intermediate.dense.bias"),
            down_weight=w("output.dense.weight"), down_bias=w("output.dense.bias"),
            output_norm=(w("output.LayerNorm.weight"), w("output.LayerNorm.bias")),
        ))
    return Model(
        config=config,
        word=weights["embeddings.word_embeddings.weight"],
        position=weights["embeddings.position_embeddings.weight"],
        token_type0=(weights["embeddings.token_type_embeddings.weight"][0]
                     if "embeddings.token_type_embeddings.weight" in weights else None),
        embedding_norm=(weights["embeddings.LayerNorm.weight"], weights["embeddings.LayerNorm.bias"]),
        layers=tuple(layers),
        relative_bias=weights.get("encoder.relative_attention_bias.weight"),
    )


# ---- element-wise pieces ----------------------------------------------------

# erf as an odd rational function x P(x^2) / Q(x^2) on [-4, 4] (beyond, erf
# is +-1 in float32): within 5e-7 of the exact value, which float32 GELU
# inputs cannot tell apart from rounding, and several times faster than an
# erf computed in float64.
_ERF_P = tuple(F32(c) for c in (
    -2.72614225801306e-10, 2.77068142495902e-08, -2.10102402082508e-06, -5.69250639462346e-05,
    -7.34990630326855e-04, -2.95459980854025e-03, -1.60960333262415e-02))
_ERF_Q = tuple(F32(c) for c in (
    -1.45660718464996e-05, -2.13374055278905e-04, -1.68282697438203e-03, -7.37332916720468e-03,
    -1.42647390514189e-02))


def erf(x: np.ndarray, out: np.ndarray | None = None, *, work: tuple[np.ndarray, np.ndarray, np.ndarray] | None = None
        ) -> np.ndarray:
    """erf of a float32 array, element-wise: (...) -> (...). work: three
    arrays of x's shape for the intermediate values, reused rather than
    allocated."""
    z = np.clip(x, F32(-4), F32(4), out=out)
    z2, p, q = work if work is not None else (np.empty_like(z), np.empty_like(z), np.empty_like(z))
    np.multiply(z, z, out=z2)
    np.multiply(z2, _ERF_P[0], out=p)
    p += _ERF_P[1]
    for c in _ERF_P[2:]:
        p *= z2
        p += c
    p *= z
    np.multiply(z2, _ERF_Q[0], out=q)
    q += _ERF_Q[1]
    for c in _ERF_Q[2:]:
        q *= z2
        q += c
    np.divide(p, q, out=z)
    return z


# Rows of a (rows, intermediate) array that GELU takes at a time: its two
# dozen element-wise passes then run on arrays that stay in a core's
# second-level cache, several times faster than passes over a whole tile.
GELU_ROWS = 64


def gelu_(x: np.ndarray) -> np.ndarray:
    """Exact (erf) GELU in place: x * (1 + erf(x / sqrt 2)) / 2, (...) -> (...)."""
    # Rows of a contiguous array in place; any other array in one piece.
    rows = x.reshape(-1, x.shape[-1]) if x.ndim >= 2 and x.flags.c_contiguous else x[None]
    step = max(1, min(len(rows), GELU_ROWS))
    buffers = np.empty((4, step, *rows.shape[1:]), dtype=F32)
    for start in range(0, len(rows), step):
        part = rows[start: start + step]
        s, z2, p, q = (buffer[: len(part)] for buffer in buffers)
        np.multiply(part, F32(0.7071067811865476), out=s)
        erf(s, out=s, work=(z2, p, q))
        s += F32(1)
        s *= F32(0.5)
        part *= s
    return x


def layer_norm_(x: np.ndarray, norm: tuple[np.ndarray, np.ndarray], eps: float) -> np.ndarray:
    """LayerNorm over the last axis, in place: (..., hidden) -> (..., hidden)."""
    gamma, beta = norm
    x -= x.mean(axis=-1, keepdims=True)
    variance = np.square(x).mean(axis=-1, keepdims=True)
    variance += F32(eps)
    np.sqrt(variance, out=variance)
    x /= variance
    x *= gamma
    x += beta
    return x


def softmax_(scores: np.ndarray) -> np.ndarray:
    """Softmax over the last axis, in place: (..., keys) -> (..., keys)."""
    scores -= scores.max(axis=-1, keepdims=True)
    np.exp(scores, out=scores)
    scores /= scores.sum(axis=-1, keepdims=True)
    return scores


def dense(x: np.ndarray, weight: np.ndarray, bias: np.ndarray) -> np.ndarray:
    """x W^T + b with W as stored (out, in): (rows, in) -> (rows, out)."""
    y: np.ndarray = x @ weight.T
    y += bias
    return y


# ---- the blocks -------------------------------------------------------------


def position_ids(input_ids: np.ndarray, padding_idx: int | None) -> np.ndarray:
    """0, 1, 2... (BERT); or, counted after the padding index, padding_idx + 1,
    + 2... for the tokens that are not padding and padding_idx for those
    that are (RoBERTa, MPNet): (batch, tokens) -> (batch, tokens) or (tokens,)."""
    if padding_idx is None:
        return np.arange(input_ids.shape[1])
    real = input_ids != padding_idx
    positions: np.ndarray = np.cumsum(real, axis=1) * real + padding_idx
    return positions


def embeddings(input_ids: np.ndarray, model: Model) -> np.ndarray:
    """Word + position + token type 0 embeddings, normalised: (batch, tokens) -> (batch, tokens, hidden)."""
    x = model.word[input_ids]
    x += model.position[position_ids(input_ids, model.config.padding_idx)]
    if model.token_type0 is not None:
        x += model.token_type0
    return layer_norm_(x, model.embedding_norm, model.config.eps)


def relative_buckets(tokens: int, buckets: int, max_distance: int = RELATIVE_MAX_DISTANCE) -> np.ndarray:
    """MPNet's bucket of each (query, key) pair's relative position: half
    the buckets for keys before the query, half for keys after; within a
    half, a bucket per distance below a quarter of the buckets, then
    logarithmically wider ones up to max_distance, beyond which all share
    the last: (tokens, tokens) int64.

    The logarithm runs in float32 as the reference does: a bucket edge
    falls where that rounding puts it."""
    half = buckets // 2
    exact = half // 2
    query = np.arange(tokens)[:, None]
    key = np.arange(tokens)[None, :]
    n = query - key                            # the reference's -(key - query)
    out: np.ndarray = (n < 0).astype(np.int64) * half
    n = np.abs(n)
    with np.errstate(divide="ignore"):         # log(0) where n is small; not used there
        scaled = (np.log(n.astype(F32) / F32(exact)) / F32(math.log(max_distance / exact))
                  * F32(half - exact))
    large = np.minimum(exact + np.where(n < exact, 0, scaled).astype(np.int64), half - 1)
    out += np.where(n < exact, n, large)
    return out


def position_bias(tokens: int, model: Model) -> np.ndarray | None:
    """The relative position bias each layer adds to its attention scores,
    computed once for the layer stack: (heads, tokens, tokens) float32, or
    None for families without one."""
    if model.relative_bias is None:
        return None
    table = model.relative_bias[relative_buckets(tokens, model.config.relative_buckets)]   # (q, k, heads)
    return np.ascontiguousarray(table.transpose(2, 0, 1))


def mask_bias(attention_mask: np.ndarray) -> np.ndarray:
    """0 where a key is attended, the float32 minimum where masked: (batch, tokens) -> (batch, 1, 1, tokens)."""
    bias = np.where(attention_mask != 0, F32(0), np.finfo(F32).min).astype(F32)
    return bias[:, None, None, :]


def self_attention(x: np.ndarray, bias: np.ndarray | None, layer: Layer, config: BertConfig,
                   relative: np.ndarray | None = None) -> np.ndarray:
    """Multi-head self-attention (scores + the relative position bias, if
    any, + the mask bias unless None), output projection, residual and LayerNorm:
    (batch, tokens, hidden) -> (batch, tokens, hidden)."""
    b, t, h = x.shape
    heads, width = config.heads, h // config.heads
    qkv = dense(x.reshape(b * t, h), layer.qkv_weight, layer.qkv_bias).reshape(b, t, 3, heads, width)
    q = qkv[:, :, 0].transpose(0, 2, 1, 3)                   # (batch, heads, tokens, width)
    k = qkv[:, :, 1].transpose(0, 2, 3, 1)                   # (batch, heads, width, tokens)
    v = qkv[:, :, 2].transpose(0, 2, 1, 3)
    scores = np.matmul(q, k)                                  # (batch, heads, tokens, tokens)
    if relative is not None:
        scores += relative
    if bias is not None:
        scores += bias
    softmax_(scores)
    context = np.matmul(scores, v)                            # (batch, heads, tokens, width)
    del scores, qkv
    context = np.ascontiguousarray(context.transpose(0, 2, 1, 3)).reshape(b * t, h)
    out = dense(context, layer.out_weight, layer.out_bias).reshape(b, t, h)
    out += x
    return layer_norm_(out, layer.attention_norm, config.eps)


def feed_forward(x: np.ndarray, layer: Layer, config: BertConfig) -> np.ndarray:
    """Dense up, GELU, dense down, residual and LayerNorm, in tiles of rows:
    (batch, tokens, hidden) -> (batch, tokens, hidden)."""
    b, t, h = x.shape
    rows = x.reshape(b * t, h)
    out = np.empty_like(rows)
    for start in range(0, b * t, FFN_TILE_ROWS):
        tile = rows[start: start + FFN_TILE_ROWS]
        inner = gelu_(dense(tile, layer.up_weight, layer.up_bias))
        np.matmul(inner, layer.down_weight.T, out=out[start: start + FFN_TILE_ROWS])
    out += layer.down_bias
    out += rows
    return layer_norm_(out, layer.output_norm, config.eps).reshape(b, t, h)


def token_states(input_ids: np.ndarray, position: int, model: Model) -> np.ndarray:
    """The last hidden state at one position of sequences without padding
    (every token attended): (batch, tokens) -> (batch, hidden). The last
    layer runs its query, output projection and feed-forward block on that
    position's rows alone, the only ones its result reads."""
    x = embeddings(input_ids, model)
    relative = position_bias(input_ids.shape[1], model)
    for layer in model.layers[:-1]:
        x = self_attention(x, None, layer, model.config, relative)
        x = feed_forward(x, layer, model.config)
    layer, config = model.layers[-1], model.config
    b, t, h = x.shape
    heads, width = config.heads, h // config.heads
    kv = dense(x.reshape(b * t, h), layer.qkv_weight[h:], layer.qkv_bias[h:]).reshape(b, t, 2, heads, width)
    row = x[:, position]
    q = dense(row, layer.qkv_weight[:h], layer.qkv_bias[:h]).reshape(b, heads, 1, width)
    scores = np.matmul(q, kv[:, :, 0].transpose(0, 2, 3, 1))      # (batch, heads, 1, tokens)
    if relative is not None:
        scores += relative[:, position: position + 1]
    softmax_(scores)
    context = np.matmul(scores, kv[:, :, 1].transpose(0, 2, 1, 3)).reshape(b, h)
    del scores, kv
    out = dense(context, layer.out_weight, layer.out_bias)
    out += row
    layer_norm_(out, layer.attention_norm, config.eps)
    return feed_forward(out[:, None], layer, config)[:, 0]


def encoder(input_ids: np.ndarray, attention_mask: np.ndarray, model: Model) -> np.ndarray:
    """The last hidden states: (batch, tokens) ids and mask -> (batch, tokens, hidden)."""
    x = embeddings(input_ids, model)
    bias = mask_bias(attention_mask)
    relative = position_bias(input_ids.shape[1], model)
    for layer in model.layers:
        x = self_attention(x, bias, layer, model.config, relative)
        x = feed_forward(x, layer, model.config)
    return x


# ---- pooling ----------------------------------------------------------------


def mean_pool(hidden: np.ndarray, attention_mask: np.ndarray) -> np.ndarray:
    """Mean over the attended tokens: (batch, tokens, hidden) -> (batch, hidden)."""
    mask = (attention_mask != 0).astype(F32)
    total: np.ndarray = np.matmul(mask[:, None, :], hidden)[:, 0, :]
    total /= np.maximum(mask.sum(axis=1, keepdims=True), F32(1e-9))
    return total


def cls_pool(hidden: np.ndarray) -> np.ndarray:
    """The first token's state: (batch, tokens, hidden) -> (batch, hidden)."""
    return np.array(hidden[:, 0, :])


def l2_normalize_(vectors: np.ndarray) -> np.ndarray:
    """Each row divided by its length (at least 1e-12), in place: (batch, hidden) -> (batch, hidden)."""
    norms = np.sqrt(np.einsum("ij,ij->i", vectors, vectors))[:, None]
    vectors /= np.maximum(norms, F32(1e-12))
    return vectors
