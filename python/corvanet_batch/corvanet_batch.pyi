# Type stub of the corvanet_batch extension module.

import builtins
import typing
from collections.abc import Buffer, Callable, Sequence

__all__ = ["BatchEmbedding", "Vectors", "WordCache", "check_texts"]
__version__: builtins.str

_Out = typing.TypeVar("_Out", bound=Buffer)

@typing.final
class Vectors:
    """Embedding vectors, one float32 row per sequence: a C-contiguous 2-D buffer
for numpy.asarray, memoryview, torch.frombuffer and bytes."""
    def __buffer__(self, flags: builtins.int, /) -> builtins.memoryview: ...
    @property
    def shape(self) -> builtins.tuple[builtins.int, builtins.int]:
        """(rows, width): one row per sequence."""

@typing.final
class BatchEmbedding:
    """Loads model_dir/model.safetensors now and embeds many sequences of token IDs
per call into one float32 buffer, bit for bit as corvanet_py does one by one."""
    def __new__(cls, model_dir: builtins.str, normalize: builtins.bool = True) -> BatchEmbedding: ...
    @property
    def width(self) -> builtins.int:
        """Elements per vector: the row width of the table."""
    @property
    def rows(self) -> builtins.int:
        """Token IDs below this have a row: whole rows in the table's bytes."""
    @property
    def dtype(self) -> builtins.str:
        """The stored element type, such as "F16"."""
    @property
    def normalize(self) -> builtins.bool:
        """Whether vectors are scaled to unit length."""
    def embed_batch(self, sequences: Sequence[Sequence[builtins.int] | Buffer] | Buffer) -> Vectors:
        """Embeds each sequence of token IDs in sequences (a sequence of sequences of
integers) and returns the vectors as Vectors, a C-contiguous float32 buffer
of shape (len(sequences), width)."""
    @typing.overload
    def embed_flat(self, ids: Buffer, offsets: Buffer, out: None = None) -> Vectors: ...
    @typing.overload
    def embed_flat(self, ids: Buffer, offsets: Buffer, out: _Out) -> _Out: ...
    def __reduce__(self) -> typing.NoReturn:
        """Refuses: an instance cannot be pickled."""

@typing.final
class WordCache:
    """A table of words and their token IDs, shared by threads, for a tokenizer
whose IDs of a text are the IDs of its words one after the other: the runs
between separator characters, each isolated character (all below U+0100)
being a word of its own. Its memory stays within max_bytes: when a word
does not fit, the table is emptied and fills again."""
    def __new__(cls, separators: builtins.str, max_bytes: builtins.int = 67108864, isolated: builtins.str = "") -> WordCache: ...
    @property
    def entries(self) -> builtins.int:
        """Words stored now."""
    @property
    def memory_bytes(self) -> builtins.int:
        """Bytes the table holds now (allocated, used or not); never above max_bytes."""
    @property
    def max_bytes(self) -> builtins.int:
        """The cap on memory_bytes."""
    @property
    def resets(self) -> builtins.int:
        """Times the table was emptied because a word did not fit under the cap."""
    def tokenize(
        self,
        texts: Sequence[builtins.str],
        encode: Callable[[builtins.list[builtins.str]], builtins.tuple[Buffer, Buffer]],
    ) -> builtins.tuple[builtins.bytearray, builtins.bytearray]:
        """The token IDs of texts (a sequence of str) as (ids, offsets): bytearrays of
native uint32 IDs and of len(texts) + 1 int64 offsets, text i being
ids[offsets[i]:offsets[i + 1]]. Each text is cut at the separators and each
word's IDs are taken from the table; the words not in it are passed, as one
list of distinct str, to encode, which returns (ids, offsets) for them as
embed_flat takes them, and are stored."""
    def clear(self) -> None:
        """Empties the table and gives its memory back."""
    def __reduce__(self) -> typing.NoReturn:
        """Refuses: an instance cannot be pickled."""

def check_texts(texts: Sequence[builtins.str], /) -> None:
    """Checks that texts is a sequence of str that a tokenizer can read: TypeError
naming the first item that is no str, ValueError for the first text that
holds a lone surrogate."""
