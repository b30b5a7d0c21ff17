"""Call shapes that once broke the binding: keyword names that are not str,
a keyword dict emptied while its values are converted, a result list whose
floats run out of memory, and sequences whose __len__ lies."""

import ctypes
import gc
import json
import os
import pathlib
import signal
import subprocess
import sys

import corvanet_batch
import numpy as np
import pytest
from safetensors.numpy import save_file

from corvanet_py import StaticEmbedding
from helpers import bits, limits_address_space, notes
from reference import embed

HERE = pathlib.Path(__file__).parent
SANITIZED = os.environ.get("CORVANET_SANITIZED") == "1"
NEW = "StaticEmbedding.__new__()"
EMBED = "StaticEmbedding.embed_tokens()"
NOT_STRINGS = "keywords must be strings"


# -- keyword names ------------------------------------------------------------

class Armed(str):
    """A str whose __eq__ and __hash__ raise once armed: put into a dict
    while harmless, then armed, so only a comparison by content can use it."""

    armed = False

    def __eq__(self, other):
        if Armed.armed:
            raise AssertionError("__eq__ called")
        return str.__eq__(self, other)

    def __hash__(self):
        if Armed.armed:
            raise AssertionError("__hash__ called")
        return str.__hash__(self)


NON_STR_KEYS = [1, 1.5, 2**200, -(2**70), b"model_dir", None, (1, 2), frozenset()]


@pytest.mark.parametrize("key", NON_STR_KEYS, ids=lambda k: type(k).__name__)
def test_keyword_names_must_be_str(model_dir, model, key):
    # Refused where binding meets the name, before anything compares or
    # formats it; the other checks keep their order (the positional count
    # first, then the keywords in the order given).
    path = str(model_dir)
    for args, kwargs, expected in [
        ((path,), {key: 2}, NOT_STRINGS),
        ((), {"model_dir": path, key: 2}, NOT_STRINGS),
        ((path,), {key: 2, "normalise": True}, NOT_STRINGS),
        ((path,), {"normalise": True, key: 2}, f"{NEW} got an unexpected keyword argument 'normalise'"),
        ((path, True, 3), {"normalize": True, key: 2},
         f"{NEW} takes from 1 to 2 positional arguments but 3 were given"),
    ]:
        with pytest.raises(TypeError) as error:
            StaticEmbedding(*args, **kwargs)
        assert str(error.value) == expected
        assert notes(error.value) is None
    with pytest.raises(TypeError) as error:
        model.embed_tokens([1], **{key: 2})
    assert str(error.value) == NOT_STRINGS


def test_keyword_names_from_a_c_caller_are_checked(model):
    # A C caller hands embed_tokens its own kwnames tuple, unchecked by the
    # interpreter.
    vectorcall = ctypes.pythonapi.PyObject_Vectorcall
    vectorcall.restype = ctypes.py_object
    vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object]
    values = (ctypes.py_object * 1)([0, 1])
    assert vectorcall(model.embed_tokens, values, 0, ("tokens",)) == model.embed_tokens([0, 1])
    for names in [(1,), (2**100,), (b"tokens",)]:
        with pytest.raises(TypeError) as error:
            vectorcall(model.embed_tokens, values, 0, names)
        assert str(error.value) == NOT_STRINGS


def test_str_subclass_names_are_compared_by_content(model_dir, rows):
    path = str(model_dir)
    bound = StaticEmbedding(**{Armed("model_dir"): path, Armed("normalize"): False})
    unknown = {Armed("normalise"): False}
    twice = {Armed("model_dir"): path}
    tokens = {Armed("tokens"): [1]}
    tokens_again = {Armed("tokens"): [2]}
    Armed.armed = True
    try:
        expected = bits(embed(rows, [1], False))
        assert bits(bound.embed_tokens(**tokens)) == expected
        with pytest.raises(TypeError) as error:
            StaticEmbedding(path, **unknown)
        assert str(error.value) == f"{NEW} got an unexpected keyword argument 'normalise'"
        with pytest.raises(TypeError) as error:
            StaticEmbedding(path, **twice)
        assert str(error.value) == f"{NEW} got multiple values for argument 'model_dir'"
        with pytest.raises(TypeError) as error:
            bound.embed_tokens([1], **tokens_again)
        assert str(error.value) == f"{EMBED} got multiple values for argument 'tokens'"
    finally:
        Armed.armed = False


@pytest.mark.parametrize("name", ["\udc80", "normalize\x00", "é" * 3, ""])
def test_odd_keyword_texts_are_named_as_given(model, name):
    with pytest.raises(TypeError) as error:
        StaticEmbedding("x", **{name: 1})
    assert str(error.value) == f"{NEW} got an unexpected keyword argument '{name}'"
    with pytest.raises(TypeError) as error:
        model.embed_tokens(**{name: 1})
    assert str(error.value) == f"{EMBED} got an unexpected keyword argument '{name}'"


@pytest.mark.parametrize("module", ["corvanet_py", "corvanet_batch"])
def test_keyword_dict_emptied_during_conversion(write_model, module):
    # normalize's conversion runs Python code (a numpy-like boolean's
    # __bool__) that empties the keyword dict, which held the only
    # reference to model_dir; the text is read after that code has run, so
    # the object must live until then.
    rows = np.full((2, 3), 2.0, dtype=np.float32)
    # Long enough to live outside the small-object allocator.
    directory = str(write_model(rows)) + "/" * 600
    events = []

    class Directory(str):
        def __del__(self):
            events.append("model_dir released")

    class Flag:
        def __bool__(self):
            for referrer in gc.get_referrers(self):
                if isinstance(referrer, dict) and "model_dir" in referrer:
                    referrer.clear()
            events.append("normalize converted")
            events.extend("y" * len(directory) for _ in range(100))  # reuse what was freed
            return False

    Flag.__module__, Flag.__name__ = "numpy", "bool_"
    if module == "corvanet_py":
        model = StaticEmbedding(**{"model_dir": Directory(directory), "normalize": Flag()})
        assert model.embed_tokens([1]) == [2.0, 2.0, 2.0]
    else:
        model = corvanet_batch.BatchEmbedding(**{"model_dir": Directory(directory), "normalize": Flag()})
        assert np.asarray(model.embed_batch([[1]])).tolist() == [[2.0, 2.0, 2.0]]
    assert events[0] == "normalize converted"


# -- a result list that runs out of memory ------------------------------------

@limits_address_space
@pytest.mark.parametrize("mode", ["main", "thread"])
def test_list_out_of_memory_is_an_internal_failure(tmp_path, mode):
    width = 1 << 19
    save_file({"e": np.ones((1, width), dtype=np.float32)}, str(tmp_path / "model.safetensors"))
    done = subprocess.run([sys.executable, str(HERE / "list_oom_worker.py"), str(tmp_path), mode],
                          capture_output=True, text=True, timeout=240, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, (signal.Signals(-done.returncode).name if done.returncode < 0
                                  else done.returncode, done.stderr[-2000:])
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    assert len(lines) == 33
    kinds = set()
    for line in lines:
        kind, detail = line["outcome"]
        kinds.add(kind)
        assert (kind, detail) in {("ok", width), ("InternalFailure", "PyObject pointer is null"),
                                  ("MemoryError", ""), ("no thread", "")}, line
        assert line["after"] == width
    # The sweep reached both ends: calls that ran out, and calls that fit.
    assert "ok" in kinds and len(kinds) > 1
    # Every internal failure first reported the interpreter's MemoryError.
    failures = sum(line["outcome"][0] == "InternalFailure" for line in lines)
    assert done.stderr.count("PyObject pointer is null") == failures
    assert done.stderr.count("MemoryError") >= failures


# -- lying lengths -------------------------------------------------------------

class Lying:
    """Items by index, with whatever __len__ says (or raises)."""

    def __init__(self, items, length):
        self.items = items
        self.length = length

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length


MANY = [i % 6 for i in range(10_000)]


@pytest.mark.parametrize("items", [[1, 4, 2], MANY], ids=["three", "ten-thousand"])
@pytest.mark.parametrize("length", [10**18, 2**63 - 1, 4097, 0, 1, ValueError("no length"), -1],
                         ids=["1e18", "ssize-max", "just-past-a-reservation", "zero", "one", "raises",
                              "negative"])
def test_lying_lengths_give_the_honest_result(model, items, length):
    assert bits(model.embed_tokens(Lying(items, length))) == bits(model.embed_tokens(items))


FAULTS_SCRIPT = """
import json, resource, sys
import corvanet_py

class Lying:
    def __init__(self, length): self.length = length
    def __getitem__(self, i): return (1, 4, 2)[i]
    def __len__(self): return self.length

model = corvanet_py.StaticEmbedding(sys.argv[1])
faults = {}
for name, tokens in (("honest", Lying(3)), ("lying", Lying(10**18)), ("honest-again", Lying(3))):
    for _ in range(20):
        model.embed_tokens(tokens)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(200):
        model.embed_tokens(tokens)
    faults[name] = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
print(json.dumps(faults))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator has its own reuse of memory")
def test_a_lying_length_touches_no_memory_for_it(model_dir):
    # What a lie cost was filling memory for the length it claimed. With
    # a fixed mmap threshold every large buffer is fresh pages, so the page
    # faults count the bytes touched, without timing anything.
    env = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.mmap_threshold=131072")
    done = subprocess.run([sys.executable, "-c", FAULTS_SCRIPT, str(model_dir)], capture_output=True,
                          text=True, timeout=120, env=env, check=True, stdin=subprocess.DEVNULL)
    faults = json.loads(done.stdout)
    assert faults["lying"] <= max(faults["honest"], faults["honest-again"]) + 50, faults
