"""corvanet/distillation/defaults.py: the recipe's defaults, and the
closed sets of names its parameters take: one place that distill()'s
keywords, DistillParams and the steps read."""

DTYPES = ("F32", "F16")
# Where the tokens kept in the table come from.
VOCABULARY_FROM = ("all", "corpus", "languages")
DEFAULT_A = 1e-3
DEFAULT_EPOCHS = 10
DEFAULT_LEARNING_RATE = 0.02  # per step, as a share of the table's root-mean-square entry
DEFAULT_BATCH = 1024
# A pull towards the start of any strength worth having held the fit near
# its start (measured: 1e-3 kept most of the fit's gain away); early stopping
# on held-out texts guards against bending rows to few texts instead.
DEFAULT_L2 = 0.0
DEFAULT_BATCH_TOKENS = 16384
# Words whose vector is taken from the teacher; chosen on measured runs (docs/distill.md).
DEFAULT_WORDS = 20_000
# A word's row is the mean state at its pieces times pieces ** DEFAULT_SCALE.
DEFAULT_SCALE = 0.5
DEFAULT_INPUT = "sentence"
DEFAULT_UNITS = 0  # measured: with the pull back to the unfitted table they add nothing (docs/distill.md)
DEFAULT_SHARE = 0.2
# Leading directions of the weighted rows removed when there is no fit
# (measured on MiniLM: 1 gives most of the gain in pair agreement, 8 a little
# more retrieval).
COMMON_DIRECTIONS = 8
# With a fit, the table is drawn this share of the way back to the table
# without one: what the fit learned from long lines, short texts keep the
# start's (measured in docs/distill.md).
UNFITTED_SHARE = 0.3
WORDLIST_LANGUAGE = "en"
# With a corpus, this share of the token shares comes from the word lists:
# a corpus of one kind of text (manual pages) weighs the words of other
# kinds as if rare, and short texts, whose few words are all they have,
# suffer most (measured in docs/distill.md).
DEFAULT_WORDLIST_SHARE = 0.25
DEFAULT_TEXTS = 5000  # evaluate(): a seeded sample of this many when more are given

