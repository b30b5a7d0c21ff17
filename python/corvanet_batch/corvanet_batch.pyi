# Type stub of the corvanet_batch extension module.

import builtins
import typing
from collections.abc import Buffer, Sequence

# Kept under these names for code that took them from here; their home is corvanet_text.
from corvanet_text import WordCache as WordCache, check_texts as check_texts

__all__ = ["BatchEmbedding", "Vectors", "WordCache", "check_texts", "memory_allows", "obtainable_memory"]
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
    def embed_batch(
        self, sequences: Sequence[Sequence[builtins.int] | Buffer] | Buffer, *, columns: builtins.int | None = None
    ) -> Vectors:
        """Embeds each sequence of token IDs in sequences (a sequence of sequences of
integers) and returns the vectors as Vectors, a C-contiguous float32 buffer
of shape (len(sequences), width). With columns (1 to width), only the first
columns elements of each row are pooled and normalised, and the vectors have
that width."""
    @typing.overload
    def embed_flat(
        self, ids: Buffer, offsets: Buffer, out: None = None, *, columns: builtins.int | None = None
    ) -> Vectors: ...
    @typing.overload
    def embed_flat(self, ids: Buffer, offsets: Buffer, out: _Out, *, columns: builtins.int | None = None) -> _Out: ...
    def __reduce__(self) -> typing.NoReturn:
        """Refuses: an instance cannot be pickled."""

def memory_allows(bytes: builtins.int, /) -> builtins.bool:
    """Whether bytes more can be had now, judged as this module judges its own
allocations: against the kernel's available memory, the cgroup limits and
the address-space limit. Before saying no, the result blocks kept for
reuse are given back and the request is judged again. Requests under
64 MiB are allowed without reading anything."""

def obtainable_memory() -> builtins.int:
    """Bytes this process can still obtain now: the least of the kernel's
available memory, the room under each cgroup limit above it and under
the address-space limit."""
