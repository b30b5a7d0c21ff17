"""corvanet/text_model.py: TextModel, from texts to vectors: the model's own
tokenizer (no padding, no truncation, no special tokens), then corvanet_batch.
"""

from __future__ import annotations

import collections.abc
import dataclasses
import functools
import itertools
import json
import os
import time
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal, TypeVar, Union, cast, overload

import corvanet_batch
import corvanet_text
from corvanet import _extras, _hub, _memory, _model_folder, _progress, _registry, _tokenizer
from corvanet import quantize as _quantize
from corvanet import ranking as _ranking
from corvanet._seed import Seed, agrees, seed_pairs
from corvanet._words import (WordEncoder, clusters, isolated_characters, separators_kept, word_piece_rules,
                              word_separators)
from corvanet.texts import Texts, text_source

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

__all__ = ["TextModel"]

TOKENIZER_FILE = "tokenizer.json"
# Texts per step of encode: bounds the encodings alive at once, and so the
# memory of one step, whatever the number of texts.
DEFAULT_BATCH_SIZE = 10_000

PathLike = Union[str, "os.PathLike[str]"]
_Out = TypeVar("_Out", bound=collections.abc.Buffer)


_Tokenizer = _tokenizer.Tokenizer


def _require(module: str) -> Any:
    return _extras.require(module, "corvanet.TextModel", "text")


def _load_tokenizer(model_dir: Path, tokenizer: Any) -> Any:
    tokenizers = _require("tokenizers")
    if isinstance(tokenizer, tokenizers.Tokenizer):
        return tokenizer
    if tokenizer is None:
        path = model_dir / TOKENIZER_FILE
        if not path.is_file():
            raise ValueError(
                f"{path} not found: TextModel needs the model's tokenizer. Pass it as "
                f"TextModel(model_dir, tokenizer=...): a tokenizers.Tokenizer, or the path to a "
                f"{TOKENIZER_FILE} elsewhere")
    elif isinstance(tokenizer, (str, os.PathLike)):
        path = Path(tokenizer)
        if not path.is_file():
            raise ValueError(f"tokenizer file {path} not found")
    else:
        raise TypeError(
            f"tokenizer must be a tokenizers.Tokenizer, the path to a {TOKENIZER_FILE} or None, "
            f"not {type(tokenizer).__name__}")
    try:
        return tokenizers.Tokenizer.from_file(str(path))
    except (KeyboardInterrupt, SystemExit, MemoryError):
        raise
    except BaseException as e:
        # The library raises plain Exception for a file it cannot read, and
        # for some a PanicException, which is no Exception.
        raise ValueError(f"{path} is not a tokenizer file the tokenizers library can read: {e}") from e


# ---- argument checks ------------------------------------------------------


def _as_texts(texts: Any) -> collections.abc.Sequence[str]:
    """texts (any form encode takes) as one list of str, every item checked."""
    source = text_source(texts)
    chunks = list(source.steps(max(source.count or 0, DEFAULT_BATCH_SIZE)))
    return chunks[0] if len(chunks) == 1 else list(itertools.chain.from_iterable(chunks))


def _dim(value: Any, width: int, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int or None, not {type(value).__name__}")
    if not 1 <= value <= width:
        raise ValueError(f"{name} must be from 1 to the model's width, {width}, not {value}")
    return value


def _batch_size(batch_size: Any) -> int:
    if batch_size is None:
        return DEFAULT_BATCH_SIZE
    if isinstance(batch_size, bool) or not isinstance(batch_size, int):
        raise TypeError(f"batch_size must be a positive int or None, not {type(batch_size).__name__}")
    if batch_size < 1:
        raise ValueError(f"batch_size must be at least 1, not {batch_size}")
    return batch_size


def _out_rows(out: Any, n: int, width: int, dtype: str = "float32") -> np.ndarray:
    """out as a writable (n, width) array of dtype over the caller's memory."""
    numpy = _require("numpy")
    try:
        view = memoryview(out)
    except TypeError:
        raise TypeError(f"out must be a writable {dtype} buffer, not {type(out).__name__}") from None
    want = numpy.dtype(_quantize.quantized_dtype(dtype))
    try:
        got = numpy.dtype(view.format)
    except (TypeError, ValueError):
        got = None
    # The native byte order only (this is a little-endian platform).
    if got is None or got.newbyteorder("=") != want or view.format[:1] in (">", "!"):
        raise TypeError(f"out must be a buffer of {dtype}, not of format {view.format!r}")
    if view.readonly:
        raise ValueError("out must be writable")
    if not view.c_contiguous:
        raise ValueError("out must be C-contiguous")
    got = view.shape or ()
    if got not in ((n, width), (n * width,)):
        shape = "(" + ", ".join(map(str, got)) + ("," if len(got) == 1 else "") + ")"
        raise ValueError(f"out must have shape ({n}, {width}) or ({n * width},), not {shape}")
    if n * width == 0:
        return cast("np.ndarray", numpy.empty((n, width), want))
    return cast("np.ndarray", numpy.frombuffer(view, dtype=want).reshape(n, width))


# ---- the model -------------------------------------------------------------


class TextModel:
    """A static embedding model that takes texts.

    model_dir holds model.safetensors (one row per token ID) and, unless
    `tokenizer` is given, the model's tokenizer.json; it may be a Hugging
    Face hub name instead ("org/name", "org/name@revision", or revision=),
    downloaded into the hub's cache (or cache_dir) with huggingface_hub. `tokenizer` may be a
    tokenizers.Tokenizer or the path to a tokenizer.json. The tokenizer runs
    without padding, truncation or special tokens, so a text's vector is the
    mean of its own tokens' rows, scaled to unit length when normalize is
    true. The table is read at construction.

    With dim=k, vectors keep the first k columns of the table (only those are
    pooled) and are normalised after the cut: the cheap way to smaller
    vectors for models whose columns are ordered by variance, as distilled
    ones are.
    """

    def __init__(self, model_dir: PathLike, normalize: bool = True, tokenizer: Any = None, *,
                 dim: int | None = None, revision: str | None = None,
                 cache_dir: PathLike | None = None) -> None:
        _require("tokenizers")
        _require("numpy")
        if not isinstance(model_dir, (str, os.PathLike)):
            raise TypeError(f"model_dir must be a str or a path, not {type(model_dir).__name__}")
        if not isinstance(normalize, bool):
            raise TypeError(f"normalize must be a bool, not {type(normalize).__name__}")
        given = os.fspath(model_dir)
        if os.path.isfile(given):
            folder = os.path.dirname(given) or "."
            raise ValueError(
                f"{given} is a file: TextModel takes the folder that holds model.safetensors and "
                f"tokenizer.json; pass TextModel({folder!r})")
        # A hub name ("org/name", "org/name@revision") is downloaded into the
        # Hugging Face cache; a folder is read where it is.
        source = _hub.resolve(given, kind="static", revision=revision, cache_dir=cache_dir)
        if source is None and revision is not None:
            raise ValueError(f"{given!r} is neither a folder nor a hub name (org/name); revision= applies to hub names")
        if source is None:
            source = _hub.Source(path=Path(given), name=given)
        folder = os.fspath(source.path)
        key, identity = _loaded_key(folder, normalize, tokenizer)
        self._loaded = _registry.shared(key, identity, lambda: self._load(folder, normalize, tokenizer))
        self.__dict__.update(self._loaded.state)
        self.source: _hub.Source = source
        self._identity = key
        self._model_dir = given
        self._folder = folder
        # Pickled with absolute paths: a relative one would not survive
        # os.chdir, nor reach a worker started elsewhere. A hub model is
        # pickled as its folder in the cache.
        self._pickled = (os.path.abspath(folder), normalize,
                         os.path.abspath(tokenizer) if isinstance(tokenizer, (str, os.PathLike)) else tokenizer)
        self._dim = None if dim is None else _dim(dim, self._batch.width, "dim")
        self._ranges: dict[int, _quantize.Quantizer] = {}
        self._other: TextModel | None = None  # the same files, the other normalize

    def _load(self, model_dir: str, normalize: bool, tokenizer: Any) -> dict[str, Any]:
        """Reads the table and the tokenizer: the attributes a model made from
        the same files and settings can share."""
        numpy = self._np = _require("numpy")
        self._batch = corvanet_batch.BatchEmbedding(model_dir, normalize)
        self._config = _model_folder.read_config(Path(model_dir))
        self._prompts = _model_folder.prompts_of(self._config, Path(model_dir) / _model_folder.CONFIG_FILE)
        loaded_tokenizer = _load_tokenizer(Path(model_dir), tokenizer)
        self._tokenizer_object = loaded_tokenizer
        source = ("the tokenizers.Tokenizer given" if loaded_tokenizer is tokenizer
                  else str(Path(model_dir) / TOKENIZER_FILE if tokenizer is None else tokenizer))
        try:
            self._tokenizer = _Tokenizer(loaded_tokenizer, source)
        except (KeyboardInterrupt, SystemExit, MemoryError):
            raise
        except BaseException as e:  # 1.x finds some faults only when it compiles
            raise ValueError(f"{source} is not a tokenizer the tokenizers library can use: {e}") from e
        rows, bound = self._batch.rows, self._tokenizer.id_bound
        if rows < bound and self._batch.width != 0:
            raise ValueError(
                f"the table in {Path(model_dir) / 'model.safetensors'} has {rows:,} row{'s' * (rows != 1)}, but the "
                f"tokenizer's vocabulary has {bound:,} token IDs: IDs from {rows:,} up would have no row. "
                f"This is likely a transformer checkpoint's folder, whose first 2-D tensor is a position "
                f"or type table rather than the token embeddings; make a static model (one row per "
                f"token) from it first")
        # The word cache, where the pipeline gives each text its words' IDs
        # in a row (see corvanet/_words.py); else the tokenizer's own batch
        # encoding.
        self._cache: Any = None
        separators = word_separators(self._tokenizer.config)
        if separators is not None:
            isolated = isolated_characters(self._tokenizer.config)
            rules = word_piece_rules(self._tokenizer.config)
            kept = separators_kept(self._tokenizer.config)
            self._cache = corvanet_text.WordCache(separators, isolated=isolated, word_pieces=rules,
                                                  clusters=clusters(self._tokenizer.config), keep_separators=kept)
            self._words = WordEncoder(self._tokenizer, numpy, joined=not kept)
            self._route = _Route()
            # Words of the vocabulary, stored on the first call that uses the
            # cache; none where the cache computes new words itself.
            self._seed = Seed(dict if rules is not None else
                              functools.partial(seed_pairs, self._tokenizer.config, isolated))
        return dict(self.__dict__)

    def _store_seed(self, pairs: dict[str, int]) -> None:
        """Stores word -> [ID] for each pair, once the tokenizer agrees on a sample."""
        numpy = self._np
        if not agrees(pairs, self._words):
            return

        words = list(pairs)

        def known(missing: list[str]) -> tuple[Any, Any]:
            # The words missing, in the order given: all of them, in an empty cache.
            ids = (numpy.fromiter(pairs.values(), numpy.uint32, len(pairs)) if missing == words else
                   numpy.fromiter(map(pairs.__getitem__, missing), numpy.uint32, len(missing)))
            return ids, numpy.arange(len(missing) + 1, dtype=numpy.int64)

        self._cache.tokenize(words, known)

    # ---- facts -----------------------------------------------------------

    @property
    def width(self) -> int:
        """Elements per vector: dim if given, else the row width of the table."""
        return self._batch.width if self._dim is None else self._dim

    @property
    def tokenizer(self) -> Any:
        """The model's tokenizer, a tokenizers.Tokenizer (a copy runs encode)."""
        return self._tokenizer_object

    @property
    def rows(self) -> int:
        """Token IDs below this have a row."""
        return self._batch.rows

    @property
    def dtype(self) -> str:
        """The stored element type of the table, such as "F16"."""
        return self._batch.dtype

    @property
    def normalize(self) -> bool:
        """Whether vectors are scaled to unit length."""
        return self._batch.normalize

    def __repr__(self) -> str:
        dim = "" if self._dim is None else f", dim={self._dim}"
        return (f"corvanet.TextModel({self._model_dir!r}, normalize={self.normalize}{dim}) "
                f"<rows={self.rows}, width={self.width}, dtype={self.dtype}>")

    def __reduce__(self) -> tuple[Any, ...]:
        # Rebuilt from its arguments, its paths absolute: where it lands, a
        # model already loaded from the same files is shared, else they are read.
        if self._dim is None:
            return (_registry.rebuild, (type(self), self._pickled))
        return (_registry.rebuild, (functools.partial(type(self), dim=self._dim), self._pickled))
    def int8_ranges(self, truncate_dim: int | None = None) -> _quantize.Quantizer:
        """The int8/uint8 ranges of the model's own rows, each pooled as a
        one-token text (cut to truncate_dim or width, normalised as the
        model does): the default calibration of encode(precision="int8"),
        the same for queries and documents, computed once."""
        k = self.width if truncate_dim is None else _dim(truncate_dim, self.width, "truncate_dim")
        if k not in self._ranges:
            numpy = self._np
            low = numpy.full(k, numpy.inf, numpy.float32)
            high = numpy.full(k, -numpy.inf, numpy.float32)
            step = 4096
            for start in range(0, self.rows, step):
                ids = numpy.arange(start, min(self.rows, start + step), dtype=numpy.uint32)
                rows = numpy.asarray(self._batch.embed_flat(
                    ids, numpy.arange(len(ids) + 1, dtype=numpy.int64), columns=k))
                numpy.minimum(low, rows.min(axis=0), out=low)
                numpy.maximum(high, rows.max(axis=0), out=high)
            if not self.rows:
                low[:], high[:] = 0, 0
            self._ranges[k] = _quantize.Quantizer(numpy.stack([low, high]))
        return self._ranges[k]

    # ---- texts to token IDs and vectors ------------------------------------

    def tokenize(self, texts: Texts) -> tuple[npt.NDArray[np.uint32], npt.NDArray[np.int64]]:
        """The token IDs of texts, as BatchEmbedding.embed_flat takes them:
        (ids, offsets), uint32 and int64, text i being ids[offsets[i]:offsets[i + 1]]
        (offsets has len(texts) + 1 entries). No padding, truncation or special
        tokens; a text with no tokens has an empty range."""
        return self._tokenize_in_steps(_as_texts(texts))

    def _tokenize_in_steps(self, texts: collections.abc.Sequence[str]) -> tuple[Any, Any]:
        per_character = (self._tokenizer.bytes_per_character if self._cache is None
                         else _memory.CACHED_BYTES_PER_CHARACTER)
        return _memory.tokenize_in_steps(self._tokenize, texts, per_character, self._np)

    def _tokenize(self, texts: collections.abc.Sequence[str]) -> tuple[Any, Any]:
        numpy = self._np
        if self._cache is None:
            return self._flatten(self._tokenizer.encode_batch(texts if isinstance(texts, list) else list(texts)))
        self._seed(self._store_seed)
        use_cache = self._route.use_cache()
        start = time.thread_time()
        # The words this call asks for, not those of other threads meanwhile.
        asked = 0

        def encode_words(words: list[str]) -> tuple[Any, Any]:
            nonlocal asked
            asked += len(words)
            return self._words(words)

        if use_cache:
            ids_bytes, offsets_bytes = self._cache.tokenize(texts, encode_words)
            result = numpy.frombuffer(ids_bytes, numpy.uint32), numpy.frombuffer(offsets_bytes, numpy.int64)
        else:
            result = self._flatten([self._tokenizer.encode(text) for text in texts])
        count = max(len(texts), 1)
        self._route.record(use_cache, (time.thread_time() - start) / count, asked / count, len(texts))
        return result

    def _flatten(self, lists: list[list[int]]) -> tuple[Any, Any]:
        numpy = self._np
        offsets = numpy.zeros(len(lists) + 1, dtype=numpy.int64)
        numpy.cumsum(numpy.fromiter(map(len, lists), dtype=numpy.int64, count=len(lists)), out=offsets[1:])
        ids = numpy.fromiter(itertools.chain.from_iterable(lists), dtype=numpy.uint32, count=int(offsets[-1]))
        return ids, offsets

    @overload
    def encode(
        self,
        texts: Texts,
        *,
        batch_size: int | None = None,
        out: None = None,
        show_progress_bar: bool = False,
        precision: Literal["float32"] = "float32",
        truncate_dim: int | None = None,
        ranges: _quantize.Quantizer | None = None,
        prompt: str | None = None,
        prompt_name: str | None = None,
        normalize_embeddings: bool | None = None,
    ) -> npt.NDArray[np.float32]: ...
    @overload
    def encode(
        self,
        texts: Texts,
        *,
        batch_size: int | None = None,
        out: None = None,
        show_progress_bar: bool = False,
        precision: Literal["float16", "int8", "uint8", "binary", "ubinary"],
        truncate_dim: int | None = None,
        ranges: _quantize.Quantizer | None = None,
        prompt: str | None = None,
        prompt_name: str | None = None,
        normalize_embeddings: bool | None = None,
    ) -> npt.NDArray[Any]: ...
    @overload
    def encode(
        self,
        texts: Texts,
        *,
        batch_size: int | None = None,
        out: _Out,
        show_progress_bar: bool = False,
        precision: Literal["float32", "float16", "int8", "uint8", "binary", "ubinary"] = "float32",
        truncate_dim: int | None = None,
        ranges: _quantize.Quantizer | None = None,
        prompt: str | None = None,
        prompt_name: str | None = None,
        normalize_embeddings: bool | None = None,
    ) -> _Out: ...
    def encode(
        self,
        texts: Texts,
        *,
        batch_size: int | None = None,
        out: Any = None,
        show_progress_bar: bool = False,
        precision: str = "float32",
        truncate_dim: int | None = None,
        ranges: _quantize.Quantizer | None = None,
        prompt: str | None = None,
        prompt_name: str | None = None,
        normalize_embeddings: bool | None = None,
    ) -> Any:
        """Embeds texts and returns a numpy array of shape (len(texts), width),
        float32 by default; a single str gives one vector, shape (width,).

        texts: a str, a list or tuple, a numpy str or object array, a
        pandas.Series, a pyarrow string array, or any iterable of str (a
        generator is read batch_size texts at a time and never held whole).

        Row i holds the same bits as corvanet_py.StaticEmbedding(model_dir,
        normalize).embed_tokens(ids) for the token IDs of text i, except that a
        text with no tokens (empty, only whitespace, or only characters the
        tokenizer removes) gives a row of zeros, never NaN.

        batch_size texts are tokenized and pooled per step (default 10,000),
        which bounds the memory of one step. truncate_dim (1 to width) keeps
        the first columns only, normalised after the cut. precision:
        "float32", "float16", "int8", "uint8" (by ranges, a Quantizer; by
        default int8_ranges(), the model's own rows), "binary" or "ubinary"
        (sign bits packed 8 per byte: width / 8 bytes, rounded up). With out=
        (a writable C-contiguous buffer of the precision's type, shape
        (n, width) or (n * width,), texts of known length) the vectors are
        written there and out is returned. show_progress_bar shows a tqdm bar.

        prompt (a str) is put before every text; prompt_name names one of the
        model's prompts (prompts; given at distillation, or declared by its
        teacher), and with neither, the model's default_prompt_name applies
        if it has one (prompt="" gives the texts as they are).
        normalize_embeddings (default: the model's normalize) gives the
        vectors of TextModel(..., normalize=normalize_embeddings), to the
        bit. Every argument is checked before anything is written.
        """
        if normalize_embeddings is not None:
            if not isinstance(normalize_embeddings, bool):
                raise TypeError(f"normalize_embeddings must be a bool or None, not {type(normalize_embeddings).__name__}")
            if normalize_embeddings != self.normalize:
                return self._with_normalize(normalize_embeddings).encode(
                    texts, batch_size=batch_size, out=out, show_progress_bar=show_progress_bar,  # type: ignore[call-overload]
                    precision=precision, truncate_dim=truncate_dim, ranges=ranges, prompt=prompt,
                    prompt_name=prompt_name)
        plan = self._plan(prompt, prompt_name, precision, truncate_dim, ranges, batch_size)
        source = text_source(texts)
        n = source.count
        rows = None
        if out is not None:
            if n is None:
                raise TypeError(f"out= needs texts of known length (a list, tuple or array), not "
                                f"{type(texts).__name__}")
            rows = _out_rows(out, n, plan.stored, plan.precision)
        elif n is not None:
            itemsize = self._np.dtype(plan.dtype).itemsize
            _memory.judge(n * plan.stored * itemsize,
                          f"the result of {n:,} vectors of {plan.stored:,} {self._np.dtype(plan.dtype).name}")
            rows = self._np.empty((n, plan.stored), dtype=plan.dtype)
        result = self._encode_steps(plan, source, rows, show_progress_bar)
        if isinstance(texts, str) and out is None:
            return result[0]
        return out if out is not None else result

    def _plan(self, prompt: str | None, prompt_name: str | None, precision: str, truncate_dim: int | None,
              ranges: Any, batch_size: int | None) -> _Plan:
        """encode()'s arguments checked, before anything is read or written."""
        before = self._prompt(prompt, prompt_name)
        precision = _quantize.check_precision(precision)
        width = self.width if truncate_dim is None else _dim(truncate_dim, self.width, "truncate_dim")
        if ranges is not None and not isinstance(ranges, _quantize.Quantizer):
            raise TypeError(f"ranges must be a corvanet.Quantizer, not {type(ranges).__name__}")
        quantizer = None
        if precision in ("int8", "uint8"):
            quantizer = ranges if ranges is not None else self.int8_ranges(width)
            if quantizer.width != width:
                raise ValueError(f"ranges have width {quantizer.width}, the vectors {width}")
        return _Plan(before=before, precision=precision, width=width, quantizer=quantizer,
                     step=_batch_size(batch_size), columns=None if width == self._batch.width else width,
                     stored=_quantize.quantized_width(width, precision), dtype=_quantize.quantized_dtype(precision))

    def _encode_steps(self, plan: _Plan, source: Any, rows: Any, show_progress_bar: bool) -> Any:
        """The texts tokenized and pooled plan.step at a time, into rows
        (texts of known length) or gathered (an iterable read as it goes)."""
        numpy = self._np
        parts: list[Any] = []
        progress = _progress_bar(source.count) if show_progress_bar else None
        scratch = None
        done = 0
        try:
            for chunk in source.steps(plan.step):
                count = len(chunk)
                if plan.before:
                    chunk = [plan.before + text for text in chunk]
                ids, offsets = self._tokenize_in_steps(chunk)
                if plan.precision == "float32" and rows is not None:
                    target = rows[done:done + count]
                else:
                    if scratch is None or scratch.shape[0] < count:
                        scratch = numpy.empty((count, plan.width), numpy.float32)
                    target = scratch[:count]
                self._batch.embed_flat(ids, offsets, out=target, columns=plan.columns)
                empty = offsets[1:] == offsets[:-1]
                if empty.any():
                    target[empty] = 0
                if plan.precision != "float32":
                    # The corpus command's parts quantise through this same call.
                    target = _quantize.quantize_embeddings(target, plan.precision,  # type: ignore[arg-type]
                                                           ranges=plan.quantizer)
                if rows is not None:
                    if plan.precision != "float32":
                        rows[done:done + count] = target
                else:
                    parts.append(target.copy() if plan.precision == "float32" else target)
                done += count
                if progress is not None:
                    progress.update(count)
        finally:
            if progress is not None:
                progress.close()
        if rows is not None:
            return rows
        return numpy.concatenate(parts) if parts else numpy.empty((0, plan.stored), plan.dtype)

    # ---- conventions of sentence encoders ------------------------------------

    @property
    def prompts(self) -> dict[str, str]:
        """The model's named prompts (name -> text put before a text), as
        its config.json stores them: those given at distillation and those
        its teacher declared. A copy."""
        return dict(self._prompts[0])

    @property
    def default_prompt_name(self) -> str | None:
        """The prompt encode uses when given none, or None."""
        return self._prompts[1]

    def _prompt(self, prompt: Any, prompt_name: Any) -> str:
        if prompt is not None and prompt_name is not None:
            raise ValueError("give prompt or prompt_name, not both")
        if prompt is not None:
            if not isinstance(prompt, str):
                raise TypeError(f"prompt must be a str or None, not {type(prompt).__name__}")
            return prompt
        if prompt_name is None:
            prompt_name = self.default_prompt_name
            if prompt_name is None:
                return ""
        if not isinstance(prompt_name, str):
            raise TypeError(f"prompt_name must be a str or None, not {type(prompt_name).__name__}")
        named = self._prompts[0]
        if prompt_name not in named:
            known = ", ".join(repr(n) for n in named) or "none; give prompt= instead, or distil with --prompt NAME=TEXT"
            raise ValueError(f"prompt_name {prompt_name!r} is not one of the model's prompts ({known})")
        return named[prompt_name]

    def _with_normalize(self, normalize: bool) -> TextModel:
        """The same files with the other normalize, loaded on first use."""
        other = self._other
        if other is None or other.normalize != normalize:
            other = TextModel(self._folder, normalize=normalize, tokenizer=self._pickled[2], dim=self._dim)
            self._other = other
        return other

    def similarity(self, a: Any, b: Any) -> npt.NDArray[np.float32]:
        """The cosine of every row of a with every row of b, float32, shape
        (len(a), len(b)): corvanet.similarity. Texts (a str, or a list or
        tuple of str) are encoded first; anything else is taken as vectors."""

        def vectors(x: Any) -> Any:
            if isinstance(x, str) or (isinstance(x, (list, tuple)) and x and all(isinstance(t, str) for t in x)):
                return self.encode(x)
            return x

        return _ranking.similarity(vectors(a), vectors(b))

    def save(self, folder: PathLike) -> Path:
        """Writes the model to folder: model.safetensors and tokenizer.json as
        loaded (the whole table: dim= is a choice of the caller's, not
        stored), config.json (the model's own, its prompts in it) and the
        card README.md. Written under a temporary name beside folder and
        renamed into place; a folder that exists is replaced only when
        corvanet wrote it (an earlier save or distillation), anything else
        is refused, named. Returns the folder."""
        import shutil

        if not isinstance(folder, (str, os.PathLike)):
            raise TypeError(f"folder must be a str or a path, not {type(folder).__name__}")
        source = Path(self._folder)
        weights = source / _model_folder.WEIGHTS_FILE
        config = dict(self._config)
        if not config:
            from corvanet._version import VERSION

            config = {"format": _model_folder.FORMAT, "created_by": f"corvanet_py {VERSION}",
                      "teacher": None, "prompts": {}, "default_prompt_name": None}
        config.setdefault("table", {"tensor": None, "rows": self.rows, "width": self._batch.width, "dtype": self.dtype})
        card = source / _model_folder.CARD_FILE

        def fill(work: Path) -> None:
            shutil.copyfile(weights, work / _model_folder.WEIGHTS_FILE)
            if self._identity is not None and _registry.file_identity(str(weights)) != self._identity[0]:
                raise ValueError(f"{weights} changed since the model was loaded; load it again to save it")
            if self._pickled[2] is None:
                shutil.copyfile(source / TOKENIZER_FILE, work / _model_folder.TOKENIZER_FILE)
            else:
                (work / _model_folder.TOKENIZER_FILE).write_text(self._tokenizer_object.to_str(), encoding="utf-8")
            if self._config and card.is_file():
                shutil.copyfile(card, work / _model_folder.CARD_FILE)
            else:
                (work / _model_folder.CARD_FILE).write_text(_model_folder.model_card(config), encoding="utf-8")
            (work / _model_folder.CONFIG_FILE).write_text(json.dumps(config, indent=2, ensure_ascii=False) + "\n",
                                                           encoding="utf-8")

        return _model_folder.publish(Path(folder), fill, what="folder")

    def search(
        self,
        texts: Texts,
        corpus: Any,
        k: int = 10,
        *,
        precision: str | None = None,
        ranges: _quantize.Quantizer | None = None,
        rescore: Any = None,
        batch_size: int | None = None,
        prompt: str | None = None,
        prompt_name: str | None = None,
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
        """The k best rows of corpus (vectors of this model) for each text:
        corvanet.search(self.encode(texts), corpus, k, ...). An int8 or uint8
        corpus is taken to use int8_ranges() unless ranges is given; a single
        str gives 1-D results. prompt and prompt_name apply to texts, as in encode."""
        queries = self.encode(texts, batch_size=batch_size, prompt=prompt, prompt_name=prompt_name)
        if precision in ("int8", "uint8") and ranges is None:
            ranges = self.int8_ranges(self._np.shape(corpus)[-1])
        return _ranking.search(queries, corpus, k, precision=precision, ranges=ranges, rescore=rescore)



@dataclasses.dataclass(frozen=True)
class _Plan:
    """What one encode() call does, its arguments checked: the prompt put
    before each text, the precision, the columns kept and how they are stored."""
    before: str
    precision: str
    width: int
    quantizer: Any
    step: int
    columns: int | None
    stored: int
    dtype: str


class _Route:
    """Which way a step of texts goes: the word cache, or the tokenizer on
    whole texts.

    Where most words are new (made-up words, identifiers, hashes), the cache
    stores words it will not see again, and learning a word costs more than
    tokenizing it within its text. So once the cache has seen EVIDENCE texts
    and its steps still bring many new words (NOVEL or more per text), the
    CPU time per text of both ways is tracked (on the calling thread: there
    the tokenizer encodes one text at a time, without its worker threads),
    the cheaper is taken, and the other is tried again now and then (the
    cache every RETRY_CACHE-th step, as it gets cheaper while it learns; the
    tokenizer every RETRY_DIRECT-th), so that a change in the texts is
    noticed. Where words repeat, the cache is taken without trying the other
    way. Each figure is an average over texts, recent steps weighing more:
    a call of a few texts moves it by as little as it shows, so the route is
    never chosen on a handful of words. Races between threads only blur the
    figures."""

    NOVEL = 2.0
    EVIDENCE = 20_000
    RETRY_CACHE = 8
    RETRY_DIRECT = 16
    WEIGHT = 0.3

    def __init__(self) -> None:
        self.cached = _Average(self.WEIGHT)
        self.direct = _Average(self.WEIGHT)
        self.novelty = _Average(self.WEIGHT)  # new words per text through the cache
        self.cached_texts = 0
        self.steps = 0

    def use_cache(self) -> bool:
        self.steps += 1
        novelty, cached, direct = self.novelty.value, self.cached.value, self.direct.value
        if self.cached_texts < self.EVIDENCE or novelty is None or cached is None or novelty < self.NOVEL:
            return True
        if direct is None:
            return False
        if cached <= direct:
            return self.steps % self.RETRY_DIRECT != 0
        return self.steps % self.RETRY_CACHE == 0

    def record(self, cached: bool, seconds_per_text: float, new_words_per_text: float, texts: int = 1) -> None:
        if cached:
            self.cached_texts += texts
            self.novelty.add(new_words_per_text, texts)
            self.cached.add(seconds_per_text, texts)
        else:
            self.direct.add(seconds_per_text, texts)


class _Average:
    """An average over texts in which each step's weight decays by WEIGHT a
    step: a step of n texts moves it by n / (n + the decayed texts before)."""

    def __init__(self, weight: float) -> None:
        self._keep = 1.0 - weight
        self._mass = 0.0
        self.value: float | None = None

    def add(self, value: float, texts: int) -> None:
        if texts <= 0:
            return
        self._mass = self._mass * self._keep + texts
        old = value if self.value is None else self.value
        self.value = old + texts / self._mass * (value - old)


def _progress_bar(total: int | None) -> Any:
    return _progress.progress_bar(_require("tqdm").tqdm, total=total, unit="text", desc="encode")


def _loaded_key(model_dir: str, normalize: bool, tokenizer: Any) -> tuple[Any, Any]:
    """(key, identity) for the registry: what the model would be loaded from,
    and how to read it again; key None where it cannot be told (a tokenizer
    given as an object, a file that is missing)."""
    if tokenizer is not None and not isinstance(tokenizer, (str, os.PathLike)):
        return None, lambda: None
    weights = os.path.join(model_dir, "model.safetensors")
    tokenizer_file = os.path.join(model_dir, TOKENIZER_FILE) if tokenizer is None else os.fspath(tokenizer)

    def identity() -> Any:
        table, words = _registry.file_identity(weights), _registry.file_identity(tokenizer_file)
        return None if table is None or words is None else (table, words, normalize)

    return identity(), identity
