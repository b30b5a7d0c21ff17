# Type stub of the corvanet_text extension module.

import builtins
import typing
from collections.abc import Buffer, Callable, Sequence

__all__ = ["WordCache", "check_texts"]

# (vocabulary, unknown_id, prefix, max_chars, normalized, punctuation, added)
_WordPieceRules: typing.TypeAlias = tuple[
    dict[builtins.str, builtins.int],
    builtins.int,
    builtins.str,
    builtins.int,
    tuple[builtins.str | None, ...],
    builtins.str,
    tuple[builtins.str, ...],
]

@typing.final
class WordCache:
    """A table of words and their token IDs, shared by threads, for a tokenizer
whose IDs of a text are the IDs of its words one after the other: the runs
between separator characters, each isolated character (all below U+0100)
being a word of its own. Its memory stays within max_bytes: when a word
does not fit, the table is emptied and fills again.

word_pieces, a tuple (vocabulary, unknown_id, prefix, max_chars, normalized,
punctuation, added), lets a word not in the table be computed here where it
can, by WordPiece's rules: each code point c below U+0100 becomes
normalized[c] (None: a word holding it goes to encode, as do words with
higher code points and words holding the text of one of the added tokens),
the result is cut before and after each character of punctuation, and each
piece is matched longest first against vocabulary (str -> ID), parts after
the first with prefix; a piece of more than max_chars characters, or with a
part that matches nothing, is unknown_id alone.

clusters, a tuple (extending, prepending) of tuples of (first, last) code
points, is for a tokenizer that normalises grapheme clusters whole: a
separator followed by a character in extending, or preceded by one in
prepending, is then no cut but part of the word around it.

keep_separators is for a tokenizer that gives separators IDs and joins a
space to the word after it: each run of separators is then the start of
the word after it, and a run at the end of a text a word of its own
(isolated characters and clusters are not used)."""
    def __new__(
        cls,
        separators: builtins.str,
        max_bytes: builtins.int = 67108864,
        isolated: builtins.str = "",
        word_pieces: _WordPieceRules | None = None,
        clusters: tuple[tuple[tuple[builtins.int, builtins.int], ...], tuple[tuple[builtins.int, builtins.int], ...]]
        | None = None,
        keep_separators: builtins.bool = False,
    ) -> WordCache: ...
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
ids[offsets[i]:offsets[i + 1]]. Each text is cut into words as the class says
and each word's IDs are taken from the table; the words not in it are passed, as one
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
