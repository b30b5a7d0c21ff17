"""corvanet/_words.py: which tokenizer pipelines give a text the IDs of its
words one after the other, and so may be served word by word from a cache;
and the encoder of the words the cache does not hold.

A pipeline qualifies when every stage works within the runs of characters
between separators and drops the separators themselves:

- normalizer: none, or BertNormalizer, Lowercase, NFD, NFKD, NFC, NFKC,
  StripAccents, or a Sequence of these. Each changes characters in place,
  removes some or inserts spaces (around CJK characters; NFKD turns U+00B4
  into a space and a mark), which only cuts a word into more words; none
  turns a separator into something else or joins characters across one
  (no composition pairs with a space, and a Greek final sigma is decided by
  its own word).
- pre-tokenizer: BertPreTokenizer, WhitespaceSplit or Whitespace, or a
  Sequence of only these: each splits at Unicode White_Space and drops it,
  and marks no word by its place (unlike Metaspace with a prepended mark,
  or ByteLevel with add_prefix_space, whose first word differs).
- model: WordPiece or WordLevel, which see one word at a time.
- added tokens: none that contains a White_Space character, none with
  single_word (whether it matches depends on the characters beside it),
  and the normalized ones ASCII graphic characters only (which no allowed
  normalizer turns into a space), so no added token can match across a
  separator. lstrip and rstrip may be set (MPNet's and RoBERTa's mask
  token): the token then also takes the White_Space (Rust's
  char::is_whitespace, the same set) beside it, which every allowed
  pre-tokenizer would have dropped anyway, and which means nothing to the
  characters beyond it (see the normalizers). Taken at the edge of a word,
  it is separators, and then perhaps the control White_Space at the edge
  of the next word, which clean_text deletes there anyway; inside a word it
  is taken alike when the word is encoded alone.
- no piece_normalizer (tokenizers 1.x), a post-processor that adds nothing
  without special tokens.

The separators are then Unicode's White_Space characters, less the three
that are also control characters (U+000B, U+000C, U+0085) when a
BertNormalizer with clean_text removes them: "a\\x0bb" is one word "ab" there.
Anything else, or anything unknown, is not served by the cache.

Where the pre-tokenizers include BertPreTokenizer, each ASCII punctuation
character is also a word of its own (isolated_characters): that
pre-tokenizer splits off every punctuation character, later ones only split
further, and no allowed normalizer changes an ASCII punctuation character or
joins it to a neighbour, except that NFC and NFKC compose "<", "=" and ">"
with a following U+0338; so not with those. A character that occurs in an
added token is left in its words, since the token is matched in the text
before any splitting ("[SEP]" is one ID, not "[", "sep", "]").
"""

from __future__ import annotations

from typing import Any, Callable

# Unicode White_Space, as Rust's char::is_whitespace and the regex \s the
# tokenizers library splits with.
WHITE_SPACE = (
    "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"
)
# White_Space yet general category Cc: BertNormalizer's clean_text deletes them.
CONTROL_WHITE_SPACE = "\x0b\x0c\x85"

NORMALIZERS = {"BertNormalizer", "Lowercase", "NFD", "NFKD", "NFC", "NFKC", "StripAccents"}
PRE_TOKENIZERS = {"BertPreTokenizer", "WhitespaceSplit", "Whitespace"}
MODELS = {"WordPiece", "WordLevel"}
POST_PROCESSORS = {"TemplateProcessing", "BertProcessing", "RobertaProcessing", "ByteLevel"}
TOP_LEVEL = {"version", "truncation", "padding", "added_tokens", "normalizer", "pre_tokenizer", "post_processor",
             "decoder", "model", "role_to_token", "piece_normalizer"}


def _members(component: Any, key: str) -> list[Any] | None:
    """A component and the members of a Sequence of them, flat; None for an unknown shape."""
    if not isinstance(component, dict):
        return None
    if component.get("type") == "Sequence":
        found: list[Any] = []
        for member in component.get(key) or []:
            inner = _members(member, key)
            if inner is None:
                return None
            found += inner
        return found
    return [component]


def word_separators(config: dict[str, Any]) -> str | None:
    """The separator characters of a tokenizer.json's pipeline (as parsed
    JSON), or None when its IDs are not those of its words in a row."""
    if not set(config) <= TOP_LEVEL or config.get("piece_normalizer") is not None:
        return None

    clean_text = False
    if config.get("normalizer") is not None:
        normalizers = _members(config["normalizer"], "normalizers")
        if normalizers is None or any(n.get("type") not in NORMALIZERS for n in normalizers):
            return None
        clean_text = any(n["type"] == "BertNormalizer" and n.get("clean_text", True) for n in normalizers)

    pre_tokenizers = _members(config.get("pre_tokenizer"), "pretokenizers")
    if not pre_tokenizers or any(p.get("type") not in PRE_TOKENIZERS for p in pre_tokenizers):
        return None

    model = config.get("model")
    if not isinstance(model, dict) or model.get("type") not in MODELS:
        return None

    post = config.get("post_processor")
    if post is not None:
        processors = _members(post, "processors")
        if processors is None or any(p.get("type") not in POST_PROCESSORS for p in processors):
            return None

    for token in config.get("added_tokens") or []:
        if not _added_token_keeps_words(token):
            return None

    separators = WHITE_SPACE
    if clean_text:
        separators = "".join(c for c in separators if c not in CONTROL_WHITE_SPACE)
    return separators


# Rust's char::is_ascii_punctuation, which BertPreTokenizer isolates.
ASCII_PUNCTUATION = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"
COMPOSING = {"NFC", "NFKC"}


def isolated_characters(config: dict[str, Any]) -> str:
    """The characters that are words of their own in a pipeline word_separators
    accepts: ASCII punctuation where the pipeline splits it off, else none."""
    pre_tokenizers = _members(config.get("pre_tokenizer"), "pretokenizers") or []
    if not any(p.get("type") == "BertPreTokenizer" for p in pre_tokenizers):
        return ""
    normalizers = _members(config.get("normalizer"), "normalizers") if config.get("normalizer") else []
    if normalizers is None or any(n.get("type") in COMPOSING for n in normalizers):
        return ""
    in_tokens = "".join(str(t.get("content", "")) for t in config.get("added_tokens") or [] if isinstance(t, dict))
    return "".join(c for c in ASCII_PUNCTUATION if c not in in_tokens)


def _added_token_keeps_words(token: Any) -> bool:
    if not isinstance(token, dict):
        return False
    content = token.get("content")
    if not isinstance(content, str) or not content or any(c in WHITE_SPACE for c in content):
        return False
    if token.get("single_word") or token.get("control"):
        return False
    if token.get("normalized", True) and not all("!" <= c <= "~" for c in content):
        return False
    return True


# ---- words computed without the tokenizer -----------------------------------

def word_piece_rules(config: dict[str, Any]) -> tuple[Any, ...] | None:
    """The word_pieces rules of corvanet_text.WordCache for a pipeline that
    word_separators accepts, where it is a WordPiece model behind a
    BertNormalizer (or none) and a BertPreTokenizer alone; else None.

    The normalised form of each code point below U+0100 is BertNormalizer's
    steps applied to it alone, which is exact within a word: each step maps
    one character at a time (clean_text removes controls and turns
    whitespace into a space; the accent strip is NFD less the nonspacing
    marks, and no character of this range decomposes into a mark that
    another would reorder; lowercasing maps each character on its own), and
    Unicode's decompositions, categories and case mappings of this range
    have not changed since the first versions, so they are those of any
    tokenizers build. Higher code points are left to the tokenizer."""
    normalizer = config.get("normalizer")
    if normalizer is not None and normalizer.get("type") != "BertNormalizer":
        return None
    if config.get("pre_tokenizer") != {"type": "BertPreTokenizer"}:
        return None
    model = config.get("model") or {}
    vocab = model.get("vocab")
    unknown = model.get("unk_token")
    prefix = model.get("continuing_subword_prefix", "##")
    max_chars = model.get("max_input_chars_per_word", 100)
    if (model.get("type") != "WordPiece" or not isinstance(vocab, dict) or unknown not in vocab
            or not isinstance(prefix, str) or isinstance(max_chars, bool) or not isinstance(max_chars, int)
            or max_chars < 0):
        return None
    forms = tuple(_bert_normalized(chr(c), normalizer) for c in range(256))
    punctuation = "".join(chr(c) for c in range(256) if _bert_punctuation(chr(c)))
    added: list[str] = []
    for token in config.get("added_tokens") or []:
        content = str(token.get("content", ""))
        added.append(content)
        if token.get("normalized", True):
            added.append("".join(_bert_normalized(c, normalizer) or "" for c in content if ord(c) < 256))
    return vocab, vocab[unknown], prefix, max_chars, forms, punctuation, tuple(a for a in added if a)


def _bert_normalized(c: str, normalizer: dict[str, Any] | None) -> str | None:
    """BertNormalizer's output for the one character c (below U+0100), or
    None where the word is better left to the tokenizer."""
    import unicodedata

    if normalizer is not None:
        if normalizer.get("clean_text", True):
            if c == "\0" or (c not in "\t\n\r" and unicodedata.category(c) in ("Cc", "Cf", "Cn", "Co", "Cs")):
                return ""
            if c in "\t\n\r" or c in WHITE_SPACE:
                c = " "
        lowercase = normalizer.get("lowercase", True)
        strip = normalizer.get("strip_accents")
        if strip if strip is not None else lowercase:
            c = "".join(x for x in unicodedata.normalize("NFD", c) if unicodedata.category(x) != "Mn")
        if lowercase:
            c = c.lower()
    # Separators never reach a word; one made by normalising is not handled here.
    if any(x in WHITE_SPACE for x in c) or any(ord(x) >= 256 for x in c):
        return None
    return c


def _bert_punctuation(c: str) -> bool:
    """BertPreTokenizer's punctuation: ASCII punctuation, or Unicode's P* categories."""
    import unicodedata

    return c in ASCII_PUNCTUATION or unicodedata.category(c).startswith("P")


# ---- the words the cache does not hold -------------------------------------

# Words per joined text (see WordEncoder).
WORDS_PER_TEXT = 1024


class WordEncoder:
    """Encodes a list of words into (ids, offsets), as WordCache.tokenize asks.

    Encoding each word on its own costs the tokenizer its per-text overhead
    (an encoding object, its lists) for a few IDs. So the words are joined
    into texts of up to WORDS_PER_TEXT words with a marker between them: an
    added token whose text alone encodes to its one ID. The pipeline gives
    each word's IDs in a row (that is why the cache is used), so a joined
    text's IDs are the words' IDs with one marker ID between each two. Where
    the count of marker IDs is not exactly one less than the words (a word
    that holds the marker's text or gives its ID), that text's words are
    encoded one by one instead."""

    def __init__(self, tokenizer: Any, numpy: Any) -> None:
        self._encode_batch: Callable[[list[str]], list[list[int]]] = tokenizer.encode_batch
        self._encode: Callable[[str], list[int]] = tokenizer.encode
        self._np = numpy
        self.asked = 0  # words encoded so far, for the choice of way (a race only blurs it)
        self._marker: tuple[str, int] | None = None
        for token in tokenizer.config.get("added_tokens") or []:
            content = token["content"]
            if not token.get("normalized", True) and self._encode(content) == [token["id"]]:
                self._marker = (content, token["id"])
                break

    def __call__(self, words: list[str]) -> tuple[Any, Any]:
        np = self._np
        self.asked += len(words)
        if self._marker is None:
            lists = self._encode_batch(words)
            id_parts, length_parts = [self._flat(lists)], [self._lengths(lists)]
        else:
            id_parts, length_parts = self._joined(words)
        ids = np.concatenate(id_parts) if id_parts else np.zeros(0, np.uint32)
        lengths = np.concatenate(length_parts) if length_parts else np.zeros(0, np.int64)
        offsets = np.zeros(len(words) + 1, dtype=np.int64)
        np.cumsum(lengths, out=offsets[1:])
        return ids, offsets

    def _flat(self, lists: list[list[int]]) -> Any:
        np = self._np
        return np.fromiter((i for ids in lists for i in ids), dtype=np.uint32)

    def _lengths(self, lists: list[list[int]]) -> Any:
        np = self._np
        return np.fromiter(map(len, lists), dtype=np.int64, count=len(lists))

    def _joined(self, words: list[str]) -> tuple[list[Any], list[Any]]:
        np = self._np
        assert self._marker is not None
        text, marker = self._marker
        glue = f" {text} "
        groups = [words[i:i + WORDS_PER_TEXT] for i in range(0, len(words), WORDS_PER_TEXT)]
        # One text at a time on this thread: these are few and long.
        encoded = [self._encode(glue.join(group)) for group in groups]
        id_parts: list[Any] = []
        length_parts: list[Any] = []
        for group, ids in zip(groups, encoded):
            flat = np.asarray(ids, dtype=np.uint32)
            is_marker = flat == marker
            cuts = np.flatnonzero(is_marker)
            if len(cuts) != len(group) - 1:
                lists = self._encode_batch(group)
                id_parts.append(self._flat(lists))
                length_parts.append(self._lengths(lists))
                continue
            id_parts.append(flat[~is_marker])
            length_parts.append(np.diff(np.concatenate(([-1], cuts, [len(flat)]))) - 1)
        return id_parts, length_parts
