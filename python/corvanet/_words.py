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
- model: WordPiece or WordLevel, which see one word at a time, or Unigram,
  which sees one pre-tokenized piece at a time.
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
- no piece_normalizer (tokenizers 1.x) but the one below, a post-processor
  that adds nothing without special tokens.

SentencePiece's pipeline (the multilingual models: a Precompiled normalizer,
then WhitespaceSplit and Metaspace, and Unigram) qualifies too:

- Metaspace after a pre-tokenizer above, when it prepends its mark to every
  piece ("always", or the older add_prefix_space) or to none ("never"): the
  pieces reaching it hold no White_Space, so it only marks each word alike
  wherever it stands and cuts it at marks the word itself holds. A mark
  prepended to the first piece only ("first") gives the first word of a
  text other IDs, so that is refused. tokenizers 1.x writes WhitespaceSplit
  then such a Metaspace as a Metaspace piece_normalizer that takes any
  White_Space ("any_unicode") and a split before each mark; that form is
  taken as the one it stands for (one that takes spaces only, "only_space",
  is Metaspace alone, which gives a run of spaces IDs, and is refused).
- the Precompiled normalizer alone, whose char map is read (a double-array
  trie of UTF-8 keys and their replacements): the tokenizers library
  replaces each grapheme cluster shorter than six bytes whole by the
  replacement of the first key that is a prefix of it, else each of its
  characters by its own replacement or leaves it. So it may map a word's
  characters to anything, spaces included, which only cuts the word into
  more; and a separator is a grapheme cluster of its own (or "\r\n")
  unless a combining character follows it or a prepended one precedes it.
  The char map qualifies when no key of two or more characters starts with
  a White_Space character, so that a separator's cluster is replaced as the
  separator alone; then the separators are the White_Space characters that
  are no key or map to White_Space only (xlm-roberta's map deletes U+000B:
  "a\x0bb" is the word "ab"), and a separator beside a character that may
  join it in a cluster (see clusters) is no cut: the word reaches across
  it ("a\u00a0\u0301" is one word, the map replacing the cluster
  "\u00a0\u0301" by a space alone). Cut only at clusters' edges, a word
  has the same clusters alone as in its text. Checked against the
  tokenizer itself for xlm-roberta's map (bench/cluster_check.py): each
  separator, then each code point, before and after it, gives the IDs of
  the two words alone except where the code point is one clusters names.

Byte-level BPE (RoBERTa, GPT-2) gives separators IDs: its pre-tokenizer's
pattern, 's|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+,
joins a space to the word after it and makes a token of the other
White_Space. So there the cache keeps separators (separators_kept): each
run of White_Space leads the word after it, the pieces being the runs of
White_Space then of other characters (a run at the end, a piece of its
own). That is exact because no piece of the pattern reaches from a
character that is not White_Space into one that is (\\s is White_Space, the
regex crate's and Oniguruma's), so the pattern starts afresh at each run
of White_Space after a word, and what it looks at beyond a piece (the
(?!\\S)) lies within the same run. It qualifies with no normalizer, a
ByteLevel pre-tokenizer without add_prefix_space (which would give a piece
that starts with a newline a space in front when encoded alone) using its
pattern, or the Split on that pattern that tokenizers 1.x writes for it,
and a BPE model without dropout (which is random), which sees one piece at
a time. Its added tokens are as above, but none with rstrip: that would
take the run of White_Space that leads the next piece. No piece is encoded
joined to another (WordEncoder's marker would join two runs of spaces).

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
# Code point ranges, (first, last).
Ranges = tuple[tuple[int, int], ...]

NORMALIZERS = {"BertNormalizer", "Lowercase", "NFD", "NFKD", "NFC", "NFKC", "StripAccents"}
PRE_TOKENIZERS = {"BertPreTokenizer", "WhitespaceSplit", "Whitespace"}
MODELS = {"WordPiece", "WordLevel", "Unigram"}
# Metaspace's prepend schemes that mark every word alike.
PREPEND_ALIKE = {"always", "never"}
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
    if not set(config) <= TOP_LEVEL:
        return None
    if separators_kept(config):
        return WHITE_SPACE
    piece_normalizer = config.get("piece_normalizer")
    if piece_normalizer is not None and not _metaspace_1x(piece_normalizer, config.get("pre_tokenizer")):
        return None

    clean_text = False
    char_map: dict[str, str | None] | None = None
    if config.get("normalizer") is not None:
        normalizers = _members(config["normalizer"], "normalizers")
        if normalizers is None:
            return None
        if [n.get("type") for n in normalizers] == ["Precompiled"]:
            char_map = _white_space_map(normalizers[0], config.get("added_tokens"))
            if char_map is None:
                return None
        elif any(n.get("type") not in NORMALIZERS for n in normalizers):
            return None
        clean_text = any(n["type"] == "BertNormalizer" and n.get("clean_text", True) for n in normalizers)

    pre_tokenizers = _members(config.get("pre_tokenizer"), "pretokenizers")
    if piece_normalizer is not None:
        pre_tokenizers = [{"type": "WhitespaceSplit"}]
    if not pre_tokenizers:
        return None
    for i, p in enumerate(pre_tokenizers):
        if p.get("type") == "Metaspace":
            if i == 0 or not _marks_alike(p):
                return None
        elif p.get("type") not in PRE_TOKENIZERS:
            return None

    model = config.get("model")
    if not isinstance(model, dict) or _model_type(model) not in MODELS:
        return None

    if not _known_post_processor(config):
        return None

    for token in config.get("added_tokens") or []:
        if not _added_token_keeps_words(token):
            return None

    separators = WHITE_SPACE
    if clean_text:
        separators = "".join(c for c in separators if c not in CONTROL_WHITE_SPACE)
    if char_map is not None:
        separators = "".join(c for c in separators if char_map[c] is None or (
            char_map[c] and all(x in WHITE_SPACE for x in char_map[c] or "")))
    return separators


# The pre-tokenizer pattern of byte-level BPE, as ByteLevel has it built in
# and tokenizers 1.x writes it out.
BYTE_LEVEL_PATTERN = r"'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"


def separators_kept(config: dict[str, Any]) -> bool:
    """Whether the pipeline is a byte-level BPE one the cache serves with
    its separators kept, each run leading the word after it (see above)."""
    if not set(config) <= TOP_LEVEL or config.get("normalizer") is not None or config.get(
            "piece_normalizer") is not None:
        return False
    pre = config.get("pre_tokenizer")
    if not isinstance(pre, dict):
        return False
    if pre.get("type") == "ByteLevel":
        if pre.get("add_prefix_space", True) is not False or pre.get("use_regex", True) is not True or not set(
                pre) <= {"type", "add_prefix_space", "trim_offsets", "use_regex"}:
            return False
    elif pre != {"type": "Split", "pattern": {"Regex": {"pattern": BYTE_LEVEL_PATTERN, "syntax": "fancy_regex"}}}:
        return False
    model = config.get("model")
    if not isinstance(model, dict) or model.get("type", "BPE") != "BPE" or model.get("dropout") is not None:
        return False
    if pre.get("type") != "ByteLevel" and model.get("byte_level") is not True:
        return False
    if not _known_post_processor(config):
        return False
    return all(_added_token_keeps_words(t) and not t.get("rstrip") for t in config.get("added_tokens") or [])


def _model_type(model: dict[str, Any]) -> Any:
    # xlm-roberta's tokenizer.json names no type: the library takes a model
    # whose vocabulary is a list of pairs for Unigram, as it reads no other.
    if "type" not in model and set(model) <= {"unk_id", "vocab", "byte_fallback"} and isinstance(
            model.get("vocab"), list):
        return "Unigram"
    return model.get("type")


def _metaspace_1x(piece_normalizer: Any, pre_tokenizer: Any) -> bool:
    """Whether a piece_normalizer and pre-tokenizer are how tokenizers 1.x
    writes WhitespaceSplit then a Metaspace that marks every word alike: a
    Metaspace piece normalizer that takes any White_Space, then a split
    before each mark."""
    if not isinstance(piece_normalizer, dict) or set(piece_normalizer) != {
            "type", "prepend", "replacement", "whitespace_match"}:
        return False
    replacement = piece_normalizer["replacement"]
    return (piece_normalizer["type"] == "Metaspace" and piece_normalizer["prepend"] in PREPEND_ALIKE
            and piece_normalizer["whitespace_match"] == "any_unicode"
            and isinstance(replacement, str) and len(replacement) == 1 and replacement not in WHITE_SPACE
            and pre_tokenizer == {"type": "Split", "pattern": {"String": replacement}, "behavior": "MergedWithNext",
                                  "invert": False})


def _marks_alike(metaspace: dict[str, Any]) -> bool:
    """Whether a Metaspace pre-tokenizer marks every word the same way."""
    replacement = metaspace.get("replacement")
    if not isinstance(replacement, str) or len(replacement) != 1 or replacement in WHITE_SPACE:
        return False
    if "prepend_scheme" in metaspace:
        return metaspace["prepend_scheme"] in PREPEND_ALIKE
    return isinstance(metaspace.get("add_prefix_space", True), bool)


def clusters(config: dict[str, Any]) -> tuple[Ranges, Ranges] | None:
    """The clusters of corvanet_text.WordCache for a pipeline word_separators
    accepts: where its normalizer replaces grapheme clusters whole
    (Precompiled), the characters that may follow a separator in a cluster
    and those that may precede one; else None (no separator is held)."""
    normalizers = _members(config.get("normalizer"), "normalizers") if config.get("normalizer") else []
    if not normalizers or not any(n.get("type") == "Precompiled" for n in normalizers):
        return None
    return _cluster_ranges()


# Grapheme_Cluster_Break Prepend letters (the others are format characters).
PREPEND_LETTERS = ((0x0D4E, 0x0D4E), (0x111C2, 0x111C3), (0x1193F, 0x1193F), (0x11941, 0x11941),
                   (0x11A3A, 0x11A3A), (0x11A84, 0x11A89), (0x11D46, 0x11D46), (0x11F02, 0x11F02),
                   (0x113D1, 0x113D1))
# Extend and SpacingMark characters that are no mark: Thai and Lao AM, the
# half-width sound marks, the emoji skin tones.
EXTENDING_OTHERS = ((0x0E33, 0x0E33), (0x0EB3, 0x0EB3), (0xFF9E, 0xFF9F), (0x1F3FB, 0x1F3FF))


_cluster_ranges_found: list[tuple[Ranges, Ranges]] = []  # worked out once (a race only repeats it)


def _cluster_ranges() -> tuple[Ranges, Ranges]:
    """More than Unicode's Extend, ZWJ and SpacingMark (every mark and format
    character), and more than its Prepend (every format character, the
    Prepend letters): both with the code points this Python's Unicode leaves
    unassigned, which a newer one in the tokenizer may have given a place in
    clusters. Holding a separator needlessly costs only a longer word."""
    if _cluster_ranges_found:
        return _cluster_ranges_found[0]
    import unicodedata

    def ranges(categories: set[str], others: Ranges) -> Ranges:
        found: list[tuple[int, int]] = []
        start = None
        for c in range(0x110000):
            inside = 0xD800 <= c < 0xE000 or unicodedata.category(chr(c)) in categories
            if inside and start is None:
                start = c
            elif not inside and start is not None:
                found.append((start, c - 1))
                start = None
        if start is not None:
            found.append((start, 0x10FFFF))
        return tuple(sorted(found + list(others)))

    found = (ranges({"Mn", "Mc", "Me", "Cf", "Cn"}, EXTENDING_OTHERS), ranges({"Cf", "Cn"}, PREPEND_LETTERS))
    _cluster_ranges_found.append(found)
    return found


def _white_space_map(precompiled: dict[str, Any], config_added: Any) -> dict[str, str | None] | None:
    """Each White_Space character's replacement in a Precompiled normalizer's
    char map (None: no key, left as it is), or None where the map cannot be
    read, a key of two or more characters starts with White_Space, or a
    normalized added token (of config_added) holds a character the map
    changes."""
    import base64
    import binascii

    try:
        blob = base64.b64decode(precompiled.get("precompiled_charsmap") or "", validate=True)
    except (binascii.Error, TypeError, ValueError):
        return None
    trie = _CharMap.read(blob)
    if trie is None:
        return None
    found: dict[str, str | None] = {}
    for c in WHITE_SPACE:
        node = trie.walk(c.encode())
        if node is None:
            found[c] = None
            continue
        if trie.has_children(node):
            return None
        replacement = trie.replacement(node)
        if replacement is None and trie.is_key(node):
            return None
        found[c] = replacement
    # A normalized added token is matched in the normalized text: only one
    # of characters the map leaves alone is known to match as it reads.
    for token in config_added or []:
        if isinstance(token, dict) and token.get("normalized", True):
            if any(trie.walk(c.encode()) is not None for c in str(token.get("content", ""))):
                return None
    return found


class _CharMap:
    """SentencePiece's precompiled char map: a little-endian uint32 byte size
    of a darts-clone double-array trie, its units, then the replacements,
    each ended by a zero byte, which a key's value indexes. Reads only; any
    index out of bounds is a map not read."""

    def __init__(self, units: memoryview, replacements: bytes) -> None:
        self.units = units
        self.replacements = replacements

    @classmethod
    def read(cls, blob: bytes) -> _CharMap | None:
        if len(blob) < 4:
            return None
        size = int.from_bytes(blob[:4], "little")
        if size % 4 or size == 0 or 4 + size > len(blob):
            return None
        # A view of the units, not a copy as Python ints: a map's size is its file's to say.
        # (Native order: this module runs on little-endian x86-64 only.)
        return cls(memoryview(blob)[4:4 + size].cast("I"), blob[4 + size:])

    @staticmethod
    def _offset(unit: int) -> int:
        return (unit >> 10) << ((unit & (1 << 9)) >> 6)

    @staticmethod
    def _label(unit: int) -> int:
        return unit & ((1 << 31) | 0xFF)

    def _child(self, node: int, byte: int) -> int | None:
        position = node ^ byte
        if position >= len(self.units) or self._label(self.units[position]) != byte:
            return None
        return position ^ self._offset(self.units[position])

    def walk(self, key: bytes) -> tuple[int, int] | None:
        """(the node after key, its unit) where key leads somewhere, else None."""
        node = self._offset(self.units[0])
        unit = self.units[0]
        for byte in key:
            position = node ^ byte
            if position >= len(self.units) or self._label(self.units[position]) != byte:
                return None
            unit = self.units[position]
            node = position ^ self._offset(unit)
        return node, unit

    def is_key(self, found: tuple[int, int]) -> bool:
        return bool((found[1] >> 8) & 1)

    def has_children(self, found: tuple[int, int]) -> bool:
        return any(self._child(found[0], byte) is not None for byte in range(1, 256))

    def replacement(self, found: tuple[int, int]) -> str | None:
        """The key's replacement (None where it is no key or cannot be read)."""
        node, unit = found
        if not self.is_key(found) or node >= len(self.units):
            return None
        start = self.units[node] & ((1 << 31) - 1)
        end = self.replacements.find(b"\0", start)
        if start >= len(self.replacements) or end < 0:
            return None
        try:
            return self.replacements[start:end].decode()
        except UnicodeDecodeError:
            return None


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
    # A char map may replace punctuation, or a cluster that starts with it.
    if normalizers is None or any(n.get("type") in COMPOSING or n.get("type") == "Precompiled" for n in normalizers):
        return ""
    in_tokens = "".join(str(t.get("content", "")) for t in config.get("added_tokens") or [] if isinstance(t, dict))
    return "".join(c for c in ASCII_PUNCTUATION if c not in in_tokens)



def _known_post_processor(config: dict[str, Any]) -> bool:
    """None, or post-processors that add nothing without special tokens."""
    post = config.get("post_processor")
    if post is None:
        return True
    processors = _members(post, "processors")
    return processors is not None and all(p.get("type") in POST_PROCESSORS for p in processors)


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
    encoded one by one instead. Not joined (joined=False), every word is
    encoded on its own."""

    def __init__(self, tokenizer: Any, numpy: Any, joined: bool = True) -> None:
        self._encode_batch: Callable[[list[str]], list[list[int]]] = tokenizer.encode_batch
        self._encode: Callable[[str], list[int]] = tokenizer.encode
        self._np = numpy
        self.asked = 0  # words encoded so far, for the choice of way (a race only blurs it)
        self._marker: tuple[str, int] | None = None
        for token in (tokenizer.config.get("added_tokens") or []) if joined else []:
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
