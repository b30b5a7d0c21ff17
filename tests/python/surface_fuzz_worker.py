"""Random call shapes against the Python surface, in a process of its own:
surface_fuzz_worker.py MODEL_DIR SEED CALLS.

hypothesis draws calls of the constructor and of embed_tokens with random
positional and keyword arguments, built from plain values and hostile ones:
keys that are not str, str subclasses whose __eq__/__hash__ raise, lone
surrogates, huge integers, sequences and items whose __len__, __iter__,
__getitem__, __index__ or __bool__ raise, lie, re-enter the instance being
called or let other threads run. Each call must end in a result or in one of
the documented exception kinds, an exception raised by a hostile object must
arrive as itself, and a good call must still work afterwards. Examples are
drawn, seed after seed from SEED, until CALLS calls were made; the last line
is a JSON summary. MODEL_DIR holds the six rows of width three that the good
calls are checked against. A crash ends the process with its signal.
"""

import collections
import faulthandler
import json
import os
import sys
import threading
import time

import hypothesis
import numpy as np
from hypothesis import strategies as st

import corvanet_py
from corvanet_py import StaticEmbedding

ROWS = 6
EXAMPLES_PER_SEED = 500
DOCUMENTED = (TypeError, OverflowError, ValueError, RuntimeError, UnicodeEncodeError, MemoryError)


class Boom(Exception):
    """Raised by the hostile objects; it must come back as the same object."""


raised = []  # every Boom raised in the current call


class NoteRefusingBoom(Boom):
    """Its add_note, called for the processing note, misbehaves too."""

    def add_note(self, note):
        side_effect(self.effect)
        return Boom.add_note(self, note)


def boom(effect=None):
    if effect is None:
        error = Boom(len(raised))
    else:
        error = NoteRefusingBoom(len(raised))
        error.effect = effect
    raised.append(error)
    raise error


class Armed(str):
    """A str that raises on __eq__ and __hash__ once the call begins."""

    armed = False

    def __eq__(self, other):
        if Armed.armed:
            boom()
        return str.__eq__(self, other)

    def __hash__(self):
        if Armed.armed:
            boom()
        return str.__hash__(self)


class World:
    """The instances a call can reach: the one called and a spare."""

    def __init__(self, model_dir):
        self.model_dir = model_dir
        self.target = StaticEmbedding(model_dir, normalize=False)
        self.spare = StaticEmbedding(model_dir)
        self.expected = self.target.embed_tokens([0, 1])


world: World


# -- what a hostile method does besides its job --------------------------------

def side_effect(kind):
    """Runs one side effect; returns normally or raises what it raised."""
    if kind == "none":
        return
    if kind == "raise":
        boom()
    if kind.startswith("raise-"):  # raise-EFFECT: add_note runs EFFECT
        boom(kind.removeprefix("raise-"))
    if kind == "sleep":  # lets other threads take the interpreter lock
        time.sleep(0)
    elif kind == "reenter":
        world.target.embed_tokens([1])
    elif kind == "reenter-caught":
        try:
            world.target.embed_tokens([1])
        except RuntimeError:
            pass
    elif kind == "spare":
        world.spare.embed_tokens([2, 3])
    elif kind == "construct":
        StaticEmbedding(world.model_dir)
    elif kind == "thread":  # another thread calls the held instance meanwhile
        outcome = []

        def run():
            try:
                outcome.append(world.target.embed_tokens([1]))
            except RuntimeError as error:
                outcome.append(error)

        thread = threading.Thread(target=run)
        thread.start()
        thread.join()


SIDE_EFFECTS = ["none", "none", "raise", "sleep", "reenter", "reenter-caught", "spare", "construct", "thread",
                "raise-raise", "raise-reenter"]
side_effects = st.sampled_from(SIDE_EFFECTS)


class Index:
    def __init__(self, value, effect):
        self.value, self.effect = value, effect

    def __index__(self):
        side_effect(self.effect)
        return self.value

    def __repr__(self):
        return f"Index({self.value!r}, {self.effect!r})"


class Sequence:
    """Items by index; __len__ and __getitem__ misbehave as told."""

    def __init__(self, items, length, len_effect, item_effect, fail_at):
        self.items, self.length = items, length
        self.len_effect, self.item_effect, self.fail_at = len_effect, item_effect, fail_at

    def __len__(self):
        side_effect(self.len_effect)
        return self.length

    def __getitem__(self, i):
        if i == self.fail_at:
            side_effect(self.item_effect)
        return self.items[i]

    def __repr__(self):
        return (f"Sequence({self.items!r}, len={self.length!r}, {self.len_effect}/{self.item_effect}"
                f"@{self.fail_at})")


class IterSequence(Sequence):
    """A sequence whose __iter__ misbehaves, or hands back a non-iterator."""

    def __init__(self, *args, iter_effect, bad_iterator):
        super().__init__(*args)
        self.iter_effect, self.bad_iterator = iter_effect, bad_iterator

    def __iter__(self):
        side_effect(self.iter_effect)
        if self.bad_iterator:
            return 5
        return (item for item in self.items)


class ListWithIter(list):
    def __iter__(self):
        side_effect(self.effect)
        return iter(list.__iter__(self))


class Mutating:
    """An item that changes the list being converted."""

    def __init__(self, target, how):
        self.target, self.how = target, how

    def __index__(self):
        if self.how == "clear":
            self.target.clear()
        elif self.how == "extend":
            self.target.extend([1] * 100)
        else:
            self.target.pop()
        return 1

    def __repr__(self):
        return f"Mutating({self.how})"


def numpy_like_bool(effect, value, with_bool=True):
    namespace = {"__module__": "numpy", "__repr__": lambda self: f"npbool({effect}, {value})"}
    if with_bool:
        def truth(self):
            side_effect(effect)
            return value
        namespace["__bool__"] = truth
    return type("bool_", (), namespace)()


# -- strategies ---------------------------------------------------------------

any_text = st.one_of(st.text(st.characters(codec=None, categories=None), max_size=8),
                     st.sampled_from(["\udc80", "a\ud800", "\x00", "model_dir\x00"]))
huge_ints = st.sampled_from([2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64, -1, -(2**63) - 1, 10**30, -(10**400)])
token_ints = st.one_of(st.integers(0, ROWS - 1), st.integers(0, ROWS + 2), st.integers(), huge_ints)

# Mostly integers, so that a call gets past its first item often enough.
items = st.one_of(
    token_ints,
    token_ints,
    st.integers(0, ROWS - 1),
    st.booleans(),
    st.builds(Index, token_ints | st.floats() | st.none(), side_effects),
    st.builds(Index, st.integers(0, ROWS - 1), side_effects),
    st.floats(allow_nan=True),
    any_text,
    st.none(),
    st.just(np.int64(2)),
    st.just(np.uint64(2**64 - 1)),
)
item_lists = st.lists(items, max_size=6)
lengths = st.one_of(st.integers(-3, 10), huge_ints, st.just(10**18), st.just(2**63 - 1))


@st.composite
def sequences(draw):
    kind = draw(st.sampled_from(["list", "tuple", "range", "bytes", "array", "seq", "iterseq", "listiter",
                                 "mutating", "set", "gen", "str", "dict", "int"]))
    values = draw(item_lists)
    if kind == "list":
        return values
    if kind == "tuple":
        return tuple(values)
    if kind == "range":
        return range(draw(st.integers(-2, 3)), draw(st.integers(-2, 8)), draw(st.sampled_from([1, 2, -1])))
    if kind == "bytes":
        return draw(st.binary(max_size=6))
    if kind == "array":
        return np.array(draw(st.lists(st.integers(0, ROWS - 1), max_size=5)), dtype=np.int64)
    if kind in ("seq", "iterseq"):
        args = (values, draw(lengths), draw(side_effects), draw(side_effects), draw(st.integers(0, 6)))
        if kind == "seq":
            return Sequence(*args)
        return IterSequence(*args, iter_effect=draw(side_effects), bad_iterator=draw(st.booleans()))
    if kind == "listiter":
        seq = ListWithIter(values)
        seq.effect = draw(side_effects)
        return seq
    if kind == "mutating":
        target = [0, 1, 2]
        target.insert(draw(st.integers(0, 3)), Mutating(target, draw(st.sampled_from(["clear", "extend", "pop"]))))
        return target
    if kind == "set":
        return {1, 2}
    if kind == "gen":
        return (i for i in [1, 2])
    if kind == "str":
        return draw(any_text)
    if kind == "dict":
        return {0: 1}
    return draw(st.integers())


@st.composite
def values(draw):
    kind = draw(st.sampled_from(["dir", "dir", "text", "armed", "bool", "npbool", "nobool", "int", "float",
                                 "none", "bytes", "tokens", "tokens"]))
    if kind == "dir":
        return world.model_dir
    if kind == "text":
        return draw(any_text)
    if kind == "armed":
        return Armed(draw(st.sampled_from([world.model_dir, "model_dir", "x"])))
    if kind == "bool":
        return draw(st.booleans())
    if kind == "npbool":
        return numpy_like_bool(draw(side_effects), draw(st.booleans()))
    if kind == "nobool":
        return numpy_like_bool("none", True, with_bool=False)
    if kind == "int":
        return draw(token_ints)
    if kind == "float":
        return draw(st.floats())
    if kind == "none":
        return None
    if kind == "bytes":
        return draw(st.binary(max_size=4))
    return draw(sequences())


NAMES = ["model_dir", "normalize", "tokens", "normalise", "token", ""]
keys = st.one_of(
    st.sampled_from(NAMES),
    st.sampled_from(NAMES).map(Armed),
    any_text,
    st.integers(),
    huge_ints,
    st.floats(allow_nan=False),
    st.binary(max_size=3),
    st.none(),
)


@st.composite
def normalize_values(draw):
    kind = draw(st.sampled_from(["bool", "npbool", "npbool", "nobool", "real", "other"]))
    if kind == "bool":
        return draw(st.booleans())
    if kind == "npbool":
        return numpy_like_bool(draw(side_effects), draw(st.booleans()))
    if kind == "nobool":
        return numpy_like_bool("none", True, with_bool=False)
    if kind == "real":
        return draw(st.sampled_from([np.True_, np.False_]))
    return draw(values())


@st.composite
def well_formed(draw, names_and_values):
    """Arguments that bind: each parameter by position or by keyword."""
    args, kwargs = [], {}
    by_keyword = False
    for name, value in names_and_values:
        if value is None:
            break
        by_keyword = by_keyword or draw(st.booleans())
        if by_keyword:
            kwargs[draw(st.sampled_from([name, Armed(name)]))] = value
        else:
            args.append(value)
    return args, kwargs


@st.composite
def calls(draw):
    target = draw(st.sampled_from(["new", "embed", "embed", "embed", "embed_unbound"]))
    shape = draw(st.sampled_from(["bound", "bound", "bound", "random"]))
    if shape == "random" or target == "embed_unbound":
        args = draw(st.lists(values(), max_size=3))
        kwargs = dict(draw(st.lists(st.tuples(keys, values()), max_size=3)))
    elif target == "new":
        model_dir = draw(st.one_of(values(), st.just(world.model_dir)))
        normalize = draw(st.one_of(st.none(), normalize_values()))
        args, kwargs = draw(well_formed([("model_dir", model_dir), ("normalize", normalize)]))
    else:
        args, kwargs = draw(well_formed([("tokens", draw(sequences()))]))
    return target, args, kwargs


# -- the property --------------------------------------------------------------

stats = collections.Counter()


def is_internal_failure(error):
    return type(error).__name__ == "InternalFailure" and type(error).__module__ == "native_runtime"


def perform(target, args, kwargs):
    raised.clear()
    Armed.armed = True
    try:
        if target == "new":
            result = StaticEmbedding(*args, **kwargs)
            assert type(result) is StaticEmbedding
            result.embed_tokens([0])
        elif target == "embed":
            result = world.target.embed_tokens(*args, **kwargs)
        else:  # the first argument, whatever it is, as the instance
            result = StaticEmbedding.embed_tokens(*args, **kwargs)
        if target != "new":
            assert type(result) is list and len(result) == 3 and all(type(x) is float for x in result)
        stats["ok"] += 1
    except Boom as error:
        assert any(error is mine for mine in raised), "a hostile object's exception was replaced"
        stats["Boom"] += 1
    except DOCUMENTED as error:
        stats[type(error).__name__] += 1
    except BaseException as error:
        if not is_internal_failure(error):
            raise
        stats["InternalFailure"] += 1
    finally:
        Armed.armed = False
        stats["calls"] += 1


def still_works():
    assert world.target.embed_tokens([0, 1]) == world.expected
    assert world.target.embed_tokens(tokens=(0, 1)) == world.expected
    assert StaticEmbedding(world.model_dir, False).embed_tokens([0, 1]) == world.expected


def run(seed, examples):
    @hypothesis.seed(seed)
    @hypothesis.settings(max_examples=examples, database=None, deadline=None, derandomize=False,
                         suppress_health_check=list(hypothesis.HealthCheck), print_blob=False)
    @hypothesis.given(st.lists(calls(), min_size=1, max_size=4))
    def shapes(batch):
        if os.environ.get("CORVANET_FUZZ_TRACE") == "1":
            print(repr(batch), file=sys.stderr, flush=True)
        for call in batch:
            perform(*call)
        still_works()

    shapes()


def main(model_dir, seed, total):
    global world
    faulthandler.enable()
    world = World(model_dir)
    start = time.monotonic()
    while stats["calls"] < total:
        run(seed, min(EXAMPLES_PER_SEED, max(1, (total - stats["calls"]) // 3)))
        seed += 1
    stats["seconds"] = round(time.monotonic() - start, 1)
    print(json.dumps(dict(stats)), flush=True)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
