"""StaticEmbedding.embed_tokens: binding, token conversion, exclusive access,
engine errors, internal failures (a result list whose floats run out of
memory among them) and the results."""

import array
import collections.abc
import errno
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest
from safetensors.numpy import save_file

import corvanet_py
from corvanet_py import StaticEmbedding
from helpers import bits, limits_address_space, notes, random_rows
from reference import embed

HERE = pathlib.Path(__file__).parent
EMBED = "StaticEmbedding.embed_tokens()"
TOKENS_NOTE = ["while processing 'tokens'"]
OUT_OF_RANGE = "out of range integral type conversion attempted"
INTERNAL_FAILURE_DOC = (
    "Raised when native code called from Python fails.\n"
    "\n"
    "Like SystemExit, this exception is derived from BaseException so that it\n"
    "will typically propagate all the way through the stack and cause the\n"
    "Python interpreter to exit."
)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class ItemsOnly:
    """A sequence by item access alone: iterated through __getitem__."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        return len(self.items)


class ListWithOwnIter(list):
    def __iter__(self):
        return iter([4, 5])


@pytest.mark.parametrize(
    ("tokens", "ids"),
    [
        ([0, 5, 2], [0, 5, 2]),
        ((3, 3), [3, 3]),
        (range(1, 4), [1, 2, 3]),
        (b"\x01\x02", [1, 2]),
        (bytearray(b"\x05"), [5]),
        (array.array("I", [2, 1]), [2, 1]),
        (np.array([4, 0], dtype=np.int64), [4, 0]),
        (np.array([1, 2], dtype=np.uint32), [1, 2]),
        ([True, False], [1, 0]),
        ([Index(5), np.int16(2), np.uint64(3)], [5, 2, 3]),
        (ItemsOnly([2, 4]), [2, 4]),
        (memoryview(b"\x03"), [3]),
        # A list subclass is iterated through its own __iter__.
        (ListWithOwnIter([0]), [4, 5]),
        ([], []),
    ],
    ids=lambda v: type(v).__name__,
)
def test_accepted_sequences(model, rows, tokens, ids):
    result = model.embed_tokens(tokens)
    assert type(result) is list
    assert all(type(x) is float for x in result)
    assert bits(result) == bits(embed(rows, ids, normalize=False))


def test_tokens_by_keyword(model):
    assert model.embed_tokens(tokens=[1]) == model.embed_tokens([1])


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((), {}, f"{EMBED} missing 1 required positional argument: 'tokens'"),
        (([1], [2]), {}, f"{EMBED} takes 1 positional arguments but 2 were given"),
        (([1],), {"tokens": [1]}, f"{EMBED} got multiple values for argument 'tokens'"),
        ((), {"token": [1]}, f"{EMBED} got an unexpected keyword argument 'token'"),
    ],
)
def test_binding_errors(model, args, kwargs, message):
    with pytest.raises(TypeError) as error:
        model.embed_tokens(*args, **kwargs)
    assert str(error.value) == message
    assert notes(error.value) is None


def test_strings_are_refused_first(model):
    class Text(str):
        pass

    for tokens in ("", "ab", Text("1")):
        with pytest.raises(TypeError) as error:
            model.embed_tokens(tokens)
        assert str(error.value) == "a string cannot be converted into a sequence of token IDs"
        assert notes(error.value) == TOKENS_NOTE


def _generator():
    yield 1


@pytest.mark.parametrize(
    ("tokens", "type_name"),
    [
        ({1}, "set"),
        (frozenset(), "frozenset"),
        ({1: 2}, "dict"),
        (_generator(), "generator"),
        (iter([1]), "list_iterator"),
        (5, "int"),
        (collections.OrderedDict(), "OrderedDict"),
    ],
)
def test_non_sequences_are_refused(model, tokens, type_name):
    with pytest.raises(TypeError) as error:
        model.embed_tokens(tokens)
    assert str(error.value) == f"'{type_name}' object is not an instance of 'Sequence'"
    assert notes(error.value) == TOKENS_NOTE


def test_none_is_refused(model):
    with pytest.raises(TypeError) as error:
        model.embed_tokens(None)
    assert str(error.value) == "'None' is not an instance of 'Sequence'"
    assert notes(error.value) == TOKENS_NOTE


class Boom(Exception):
    pass


class FailingIndex:
    def __index__(self):
        raise Boom("index")

    def __repr__(self):  # a test ID the same in every process
        return "FailingIndex()"


class FailingAt2:
    def __getitem__(self, i):
        if i == 2:
            raise Boom("item 2")
        return i

    def __len__(self):
        raise Boom("len is only a hint")

    def __repr__(self):
        return "FailingAt2()"


class FailingIter(list):
    def __iter__(self):
        raise Boom("iter")


@pytest.mark.parametrize(
    ("tokens", "exception", "message"),
    [
        ([-1], OverflowError, OUT_OF_RANGE),
        ([2**32], OverflowError, OUT_OF_RANGE),
        ([-(2**63)], OverflowError, OUT_OF_RANGE),
        ((0, 2**32), OverflowError, OUT_OF_RANGE),
        ([2**64], OverflowError, "Python int too large to convert to C long"),
        ([-(2**63) - 1], OverflowError, "Python int too large to convert to C long"),
        ([1.0], TypeError, "'float' object cannot be interpreted as an integer"),
        ([0, "1"], TypeError, "'str' object cannot be interpreted as an integer"),
        ([None], TypeError, "'NoneType' object cannot be interpreted as an integer"),
        (np.array([1.5]), TypeError, None),
        ([FailingIndex()], Boom, "index"),
        (FailingAt2(), Boom, "item 2"),
        (FailingIter([1]), Boom, "iter"),
    ],
    ids=repr,
)
def test_refused_items(model, tokens, exception, message):
    with pytest.raises(exception) as error:
        model.embed_tokens(tokens)
    assert type(error.value) is exception
    if message is not None:
        assert str(error.value) == message
    assert notes(error.value) == TOKENS_NOTE


class NoteRefused(Exception):
    def add_note(self, note):
        raise ValueError("no notes here")


class IndexWithoutNotes:
    def __index__(self):
        raise NoteRefused("index")


def test_failing_add_note_leaves_the_error_as_it_was(model, rows):
    with pytest.raises(NoteRefused) as error:
        model.embed_tokens([IndexWithoutNotes()])
    assert str(error.value) == "index"
    assert notes(error.value) is None
    assert error.value.__context__ is None
    assert bits(model.embed_tokens([1])) == bits(embed(rows, [1], False))


def test_token_id_bounds_are_accepted(write_model):
    # A row width of 0 makes every token ID valid.
    empty_rows = StaticEmbedding(str(write_model(np.zeros((1, 0), dtype=np.float32))))
    assert empty_rows.embed_tokens([0, 4294967295]) == []


def test_list_changed_by_an_item_while_converting(model, rows):
    class Clear:
        def __index__(self):
            tokens.clear()
            return 3

    # The length is read again after each item: nothing follows the first.
    tokens = [Clear(), 0, 1, 2]
    assert bits(model.embed_tokens(tokens)) == bits(embed(rows, [3], False))


def test_reentrant_call_is_refused(model, rows):
    seen = []

    class Reenter(ItemsOnly):
        def __iter__(self):
            # Arguments are bound before the flag is looked at.
            with pytest.raises(TypeError) as unbound:
                model.embed_tokens()
            assert str(unbound.value) == f"{EMBED} missing 1 required positional argument: 'tokens'"
            try:
                model.embed_tokens([1])
            except RuntimeError as inner:
                seen.append(inner)
                raise

    with pytest.raises(RuntimeError) as error:
        model.embed_tokens(Reenter([0]))
    assert error.value is seen[0]
    assert str(error.value) == "Already borrowed"
    assert notes(error.value) == TOKENS_NOTE
    assert bits(model.embed_tokens([1])) == bits(embed(rows, [1], False))


def test_second_thread_is_refused_while_python_code_runs(model, model_dir, rows):
    entered = threading.Event()
    release = threading.Event()
    results = []

    class Waiting:
        def __index__(self):
            entered.set()
            release.wait(30)
            return 2

    worker = threading.Thread(target=lambda: results.append(model.embed_tokens([Waiting()])))
    worker.start()
    try:
        assert entered.wait(30)
        with pytest.raises(RuntimeError) as error:
            model.embed_tokens([1])
        assert str(error.value) == "Already borrowed"
        assert notes(error.value) is None
        # Another instance is not affected.
        other = StaticEmbedding(str(model_dir), normalize=False)
        assert bits(other.embed_tokens([1])) == bits(embed(rows, [1], False))
    finally:
        release.set()
        worker.join()
    assert bits(results[0]) == bits(embed(rows, [2], False))


def test_weights_file_removed_after_construction(model_dir, rows):
    instance = StaticEmbedding(str(model_dir), normalize=False)
    weights = model_dir / "model.safetensors"
    kept = weights.read_bytes()
    weights.unlink()
    expected = (
        f"IO Error: entity not found. Details: {os.strerror(errno.ENOENT)} (os error {errno.ENOENT})"
    )
    for _ in range(2):
        with pytest.raises(RuntimeError) as error:
            instance.embed_tokens([0])
        assert str(error.value) == expected
        assert notes(error.value) is None
    weights.write_bytes(kept)
    assert bits(instance.embed_tokens([0])) == bits(embed(rows, [0], False))
    # Once loaded, the file is not read again.
    weights.unlink()
    assert bits(instance.embed_tokens([5])) == bits(embed(rows, [5], False))


@pytest.mark.parametrize(
    "dtype",
    [np.float64, np.float32, np.float16, "BF16", np.int64, np.int32, np.int16, np.int8, np.uint8, np.bool_],
    ids=str,
)
@pytest.mark.parametrize("normalize", [True, False])
def test_results_match_the_reference_bit_for_bit(write_model, dtype, normalize):
    stored = random_rows(dtype)
    instance = StaticEmbedding(str(write_model(stored)), normalize)
    for tokens in ([3], [7, 1, 3, 1], [0, 1, 2, 3, 4, 5, 6, 7, 7]):
        result = instance.embed_tokens(tokens)
        assert len(result) == stored.shape[1]
        assert bits(result) == bits(embed(stored, tokens, normalize))


def test_normalize_flag_forms(model_dir, rows):
    plain = embed(rows, [1, 2], False)
    unit = embed(rows, [1, 2], True)
    for flag, expected in [(None, unit), (True, unit), (np.True_, unit), (False, plain), (np.False_, plain)]:
        args = (str(model_dir),) if flag is None else (str(model_dir), flag)
        assert bits(StaticEmbedding(*args).embed_tokens([1, 2])) == bits(expected)


def test_no_tokens_gives_nan(model):
    result = model.embed_tokens([])
    assert len(result) == 3 and all(x != x for x in result)


def _internal_failure(call):
    try:
        call()
    except Exception:  # an InternalFailure must not land here
        pytest.fail("InternalFailure was caught as an Exception")
    except BaseException as failure:
        return failure
    pytest.fail("no InternalFailure")


def test_row_beyond_the_tensor_is_an_internal_failure(model, rows, capfd):
    # Six rows of 12 bytes: token 6 starts at the end, token 7 beyond it.
    cases = [
        (6, "range end index 84 out of range for slice of length 72"),
        (7, "range start index 84 out of range for slice of length 72"),
    ]
    classes = set()
    for token, message in cases:
        failure = _internal_failure(lambda: model.embed_tokens([0, token]))
        cls = type(failure)
        classes.add(cls)
        assert cls.__name__ == "InternalFailure"
        assert cls.__module__ == "native_runtime"
        assert cls.__bases__ == (BaseException,)
        assert cls.__doc__ == INTERNAL_FAILURE_DOC
        assert failure.args == (message,)
        assert notes(failure) is None
        err = capfd.readouterr().err
        # One line: the source location (file and line of the bound that
        # failed, then the compiler's name of the function), then the text.
        assert re.fullmatch(rf"corvanet_py: internal failure at engine/\w+\.cpp:\d+ in [^\n]+: {re.escape(message)}\n",
                            err), err
        # The instance stays usable and its flag free.
        assert bits(model.embed_tokens([0])) == bits(embed(rows, [0], False))
    assert len(classes) == 1
    assert not any(v is cls for v in vars(corvanet_py).values())


def test_reference_counts_are_kept(model):
    index = Index(1)
    bad_item = 1.5
    tokens = [index, 2]
    bad = [bad_item]
    refused = {1}
    out_of_range = [index, -1]
    watched = (index, bad_item, tokens, bad, refused, out_of_range, model)
    before = [sys.getrefcount(x) for x in watched]
    for _ in range(100):
        model.embed_tokens(tokens)
        model.embed_tokens(tuple(tokens))
        for failing in (bad, refused, out_of_range):
            try:
                model.embed_tokens(failing)
            except (TypeError, OverflowError):
                pass
            else:
                pytest.fail("accepted")
    del failing
    assert [sys.getrefcount(x) for x in watched] == before


@pytest.mark.parametrize(
    "sabotage",
    [
        'sys.modules["collections.abc"] = None',
        "import collections.abc; del collections.abc.Sequence",
        "import collections.abc, types; collections.abc.Sequence = types.SimpleNamespace(__qualname__=1)",
        'import collections.abc; collections.abc.Sequence.__qualname__ = "\\udc80"',
    ],
    ids=["no module", "no class", "name not a string", "name not UTF-8"],
)
def test_sequence_import_failure_is_an_internal_failure(write_model, rows, sabotage):
    # The name is imported once per process, so this needs a fresh one.
    script = f"""
import sys
{sabotage}
import corvanet_py
m = corvanet_py.StaticEmbedding({str(write_model(rows))!r})
try:
    m.embed_tokens(5)
except Exception:
    print("caught as Exception")
except BaseException as e:
    print(type(e).__module__, type(e).__name__, e)
print(len(m.embed_tokens([1])))
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert done.stdout.splitlines() == [
        "native_runtime InternalFailure could not import collections.abc.Sequence", "3"]


def test_result_too_large_for_the_machine_is_a_memory_error(tmp_path):
    # A width the file claims but whose result could never be built: the
    # call must fail cleanly instead of trying to make 2**40 floats.
    header = b'{"e":{"dtype":"F32","shape":[1,1099511627776],"data_offsets":[0,0]}}'
    (tmp_path / "model.safetensors").write_bytes(len(header).to_bytes(8, "little") + header)
    instance = StaticEmbedding(str(tmp_path))
    with pytest.raises(MemoryError):
        instance.embed_tokens([])
    with pytest.raises(MemoryError):
        instance.embed_tokens(())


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
