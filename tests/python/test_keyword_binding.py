"""Keyword arguments of both modules' entry points: names that are not str,
str subclasses compared by content, odd texts named as given, and a keyword
dict emptied while its values are converted."""

import ctypes
import gc

import corvanet_batch
import numpy as np
import pytest

from corvanet_py import StaticEmbedding
from helpers import bits, notes
from reference import embed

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
