"""corvanet_batch: results bit-identical to corvanet_py for every element type,
inputs of every integer format, the result buffer, out=, and every error with
its type and text, raised before out is touched."""

import array
import collections.abc
import copy
import ctypes
import importlib.metadata
import pickle
import subprocess
import sys

import numpy as np
import pytest

import corvanet_batch
import corvanet_py
from corvanet_batch import BatchEmbedding
from helpers import limits_address_space, random_rows

DTYPES = [np.float64, np.float32, np.float16, "BF16", np.int64, np.int32, np.int16, np.int8, np.uint8, np.bool_]
SEQUENCES = [[3], [], [7, 1, 3, 1], [0, 1, 2, 3, 4, 5, 6, 7, 7], [5] * 20, []]
SENTINEL = np.float32(-7.25)


def stored_rows(dtype, shape=(8, 5)):
    """Random rows of a type, with values that round when narrowed and special floats."""
    return random_rows(dtype, shape, seed=11, specials=True)


def flat(sequences, dtype=np.int64):
    ids = np.array([t for s in sequences for t in s], dtype=dtype)
    offsets = np.cumsum([0] + [len(s) for s in sequences]).astype(np.int64)
    return ids, offsets


def reference(model_dir, sequences, normalize):
    single = corvanet_py.StaticEmbedding(str(model_dir), normalize)
    return np.array([single.embed_tokens(s) for s in sequences], dtype=np.float32).reshape(len(sequences), -1)


def array_bits(result):
    """The bit patterns of a float32 result, as an array of its shape."""
    return np.asarray(result, dtype=np.float32).view(np.uint32)


@pytest.fixture
def batch(model_dir):
    return BatchEmbedding(str(model_dir), normalize=False)


# -- results -----------------------------------------------------------------------

@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("normalize", [True, False])
def test_every_entry_point_matches_corvanet_py_bit_for_bit(write_model, dtype, normalize):
    directory = write_model(stored_rows(dtype))
    expected = array_bits(reference(directory, SEQUENCES, normalize))
    model = BatchEmbedding(str(directory), normalize)
    ids, offsets = flat(SEQUENCES)

    assert np.array_equal(array_bits(model.embed_batch(SEQUENCES)), expected)
    assert np.array_equal(array_bits(model.embed_flat(ids, offsets)), expected)
    for out in (np.full((len(SEQUENCES), 5), SENTINEL), np.full(len(SEQUENCES) * 5, SENTINEL)):
        assert model.embed_flat(ids, offsets, out=out) is out
        assert np.array_equal(out.view(np.uint32).reshape(expected.shape), expected)


def test_empty_and_repeated_sequences(write_model, rows):
    model = BatchEmbedding(str(write_model(rows)), normalize=True)
    result = np.asarray(model.embed_batch([[], [2, 2, 2], [2]]))
    assert np.isnan(result[0]).all()
    assert np.array_equal(array_bits(result[1]), array_bits(result[2]))


def test_zero_width_table_accepts_every_id(write_model):
    model = BatchEmbedding(str(write_model(np.zeros((4, 0), np.float32))))
    assert (model.width, model.rows) == (0, 4)
    result = model.embed_batch([[0], [2**32 - 1, 7], []])
    assert result.shape == (3, 0) and bytes(result) == b""


def test_no_sequences_give_an_empty_result(batch):
    for result in (batch.embed_batch([]), batch.embed_flat(np.array([], np.uint32), np.array([0]))):
        assert result.shape == (0, 3) and memoryview(result).format == "f" and bytes(result) == b""
        assert np.asarray(result).shape == (0, 3)


def test_facts_of_the_table(write_model):
    stored = np.zeros((6, 4), np.float16)
    model = BatchEmbedding(str(write_model(stored)), normalize=False)
    assert (model.width, model.rows, model.dtype, model.normalize) == (4, 6, "F16", False)
    for name in ("width", "rows", "dtype", "normalize"):
        with pytest.raises(AttributeError):
            setattr(model, name, 1)


def test_rows_count_whole_rows_in_the_bytes_not_the_header(tmp_path):
    # The header claims 10 rows of width 2 but holds bytes for 3 and a half.
    data = np.arange(7, dtype=np.float32).tobytes()
    header = b'{"e":{"dtype":"F32","shape":[10,2],"data_offsets":[0,28]}}'
    (tmp_path / "model.safetensors").write_bytes(len(header).to_bytes(8, "little") + header + data)
    model = BatchEmbedding(str(tmp_path), normalize=False)
    assert model.rows == 3
    assert np.asarray(model.embed_batch([[2]])).tolist() == [[4.0, 5.0]]
    with pytest.raises(ValueError, match="token ID 3 has no row: the table has 3 rows"):
        model.embed_batch([[3]])


# -- the result buffer -------------------------------------------------------------

def test_result_is_a_2d_float32_buffer_shared_without_copy(batch, rows):
    result = batch.embed_batch([[1], [2, 3]])
    assert isinstance(result, corvanet_batch.Vectors) and result.shape == (2, 3)
    described = memoryview(result)
    assert (described.shape, described.format, described.itemsize, described.c_contiguous) == ((2, 3), "f", 4, True)
    view = np.asarray(result)
    assert view.dtype == np.float32 and view.shape == (2, 3)
    view[0, 0] = 123.0  # written through: numpy saw the same memory
    assert described[0, 0] == 123.0
    assert np.shares_memory(view, np.frombuffer(result, dtype=np.float32))
    assert bytes(result) == view.tobytes()
    floats = array.array("f")
    floats.frombytes(result)
    assert floats.tolist() == view.ravel().tolist()


def test_vectors_cannot_be_made_or_subclassed_from_python():
    with pytest.raises(TypeError):
        corvanet_batch.Vectors()
    with pytest.raises(TypeError):
        type("Derived", (corvanet_batch.Vectors,), {})


# -- integer buffers ---------------------------------------------------------------

def _ctypes_ids(values, ctype):
    return (ctype * len(values))(*values)


INTEGER_BUFFERS = [
    *[(lambda v, c=c: array.array(c, v)) for c in "bBhHiIlLqQ"],
    *[(lambda v, t=t: np.array(v, dtype=t))
      for t in (np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64, ">i4")],
    lambda v: memoryview(array.array("I", v)),
    lambda v: memoryview(np.array(v, np.int64)).cast("B").cast("n"),
    lambda v: memoryview(np.array(v, np.uint64)).cast("B").cast("N"),
    lambda v: bytes(v),
    lambda v: bytearray(v),
    lambda v: _ctypes_ids(v, ctypes.c_int32),   # format "<i"
    lambda v: _ctypes_ids(v, ctypes.c_long),    # format "<l", 8 bytes
    lambda v: _ctypes_ids(v, ctypes.c_uint16),  # format "<H"
    lambda v: np.array([x for x in v for _ in (0, 1)], np.int32)[::2],  # strided
    lambda v: np.array(v[::-1], np.int16)[::-1],                         # negative stride
]


@pytest.mark.parametrize("make", INTEGER_BUFFERS)
def test_ids_and_offsets_of_every_integer_format(batch, model_dir, make):
    sequences = [[1, 5], [], [0, 3, 3]]
    ids, offsets = flat(sequences)
    try:
        ids_buffer = make(ids.tolist())
    except (TypeError, ValueError):
        pytest.skip("this exporter cannot hold these values")
    if isinstance(ids_buffer, np.ndarray) and ids_buffer.dtype.byteorder == ">":
        # A big-endian buffer is refused rather than misread.
        with pytest.raises(TypeError, match="ids must be a buffer of integers"):
            batch.embed_flat(ids_buffer, offsets)
        return
    expected = array_bits(reference(model_dir, sequences, False))
    assert np.array_equal(array_bits(batch.embed_flat(ids_buffer, offsets)), expected)
    assert np.array_equal(array_bits(batch.embed_flat(ids, make(offsets.tolist()))), expected)


def test_zero_stride_ids(batch, rows):
    ids = np.broadcast_to(np.int64(4), (3,))
    assert np.array_equal(array_bits(batch.embed_flat(ids, np.array([0, 3]))), array_bits(batch.embed_batch([[4, 4, 4]])))


class RefusingBuffer:
    def __buffer__(self, flags):
        raise ValueError("no view today")


@pytest.mark.parametrize(
    ("ids", "exception", "message", "note"),
    [
        (RefusingBuffer(), ValueError, "no view today", "while processing 'ids'"),
        ([1, 2], TypeError, "a bytes-like object is required, not 'list'", "while processing 'ids'"),
        (None, TypeError, "a bytes-like object is required, not 'NoneType'", "while processing 'ids'"),
        (np.array([1.0, 2.0]), TypeError, "ids must be a buffer of integers, not of format 'd'", None),
        (np.array([1, 2], np.float32), TypeError, "ids must be a buffer of integers, not of format 'f'", None),
        (np.array([True, False]), TypeError, "ids must be a buffer of integers, not of format '?'", None),
        ("ab", TypeError, "a bytes-like object is required, not 'str'", "while processing 'ids'"),
        (np.array([[1], [2]]), ValueError, "ids must be one-dimensional, not 2-dimensional", None),
        (np.int64(1), ValueError, "ids must be one-dimensional, not 0-dimensional", None),
    ],
)
def test_refused_ids_buffers(batch, ids, exception, message, note):
    with pytest.raises(exception) as caught:
        batch.embed_flat(ids, np.array([0, 2]))
    assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", [None])[0] == note


@pytest.mark.parametrize(
    ("ids", "offsets", "message"),
    [
        ([1, 2], [], "offsets must hold n + 1 entries for n sequences, not none"),
        ([1, 2], [1, 2], "offsets must start with 0, not 1"),
        ([1, 2], [-1, 2], "offsets must start with 0, not -1"),
        ([1, 2, 3], [0, 2, 1, 3], "offsets must not decrease: offsets[2] is 1, below 2"),
        ([1, 2], [0, 1], "offsets must end with len(ids) = 2, not 1"),
        ([1, 2], [0, 3], "offsets[1] is 3, beyond the 2 ids"),
        ([1, 2], [0, 2**63 + 5], "offsets[1] is 9223372036854775813, beyond the 2 ids"),
        ([], [0, 0, -1], "offsets must not decrease: offsets[2] is -1, below 0"),
    ],
)
def test_refused_offsets(batch, ids, offsets, message):
    out = np.full((max(len(offsets) - 1, 0), 3), SENTINEL)
    offsets = np.array(offsets, dtype=np.uint64 if any(o > 2**62 for o in offsets) else np.int64)
    with pytest.raises(ValueError) as caught:
        batch.embed_flat(np.array(ids, np.int64), offsets, out=out)
    assert str(caught.value) == message
    assert caught.value.__notes__ == ["while processing 'offsets'"]
    assert (out == SENTINEL).all()


@pytest.mark.parametrize(
    ("ids", "offsets", "exception", "message"),
    [
        (np.array([1, -1], np.int64), [0, 1, 2], OverflowError,
         "sequence 1, position 0: token ID -1 is out of range for a 32-bit token ID"),
        (np.array([0, 0, 2**32], np.uint64), [0, 3, 3], OverflowError,
         "sequence 0, position 2: token ID 4294967296 is out of range for a 32-bit token ID"),
        (np.array([2**64 - 1], np.uint64), [0, 1, 1], OverflowError,
         "sequence 0, position 0: token ID 18446744073709551615 is out of range for a 32-bit token ID"),
        (np.array([-2**63], np.int64), [0, 0, 1], OverflowError,
         "sequence 1, position 0: token ID -9223372036854775808 is out of range for a 32-bit token ID"),
        (np.array([5, 1, 6], np.uint32), [0, 0, 3], ValueError,
         "sequence 1, position 2: token ID 6 has no row: the table has 6 rows"),
        (np.array([2**32 - 1], np.uint32), [0, 1, 1], ValueError,
         "sequence 0, position 0: token ID 4294967295 has no row: the table has 6 rows"),
    ],
)
def test_invalid_ids_are_named_and_nothing_is_written(batch, ids, offsets, exception, message):
    out = np.full((2, 3), SENTINEL)
    with pytest.raises(exception) as caught:
        batch.embed_flat(ids, np.array(offsets), out=out)
    assert str(caught.value) == message
    assert (out == SENTINEL).all()


def test_no_row_in_embed_batch_names_sequence_and_position(batch):
    with pytest.raises(ValueError) as caught:
        batch.embed_batch([[1], [], [0, 2, 6]])
    assert str(caught.value) == "sequence 2, position 2: token ID 6 has no row: the table has 6 rows"


# -- out= ------------------------------------------------------------------------

def _overlapping():
    raw = np.zeros(8, np.uint32)
    return raw[6:8], raw[2:8].view(np.float32).reshape(2, 3)


@pytest.mark.parametrize(
    ("make_out", "exception", "message"),
    [
        (lambda: np.zeros((2, 4), np.float32), ValueError, "out must have shape (2, 3) or (6,), not (2, 4)"),
        (lambda: np.zeros((3, 2), np.float32), ValueError, "out must have shape (2, 3) or (6,), not (3, 2)"),
        (lambda: np.zeros(5, np.float32), ValueError, "out must have shape (2, 3) or (6,), not (5,)"),
        (lambda: np.zeros((1, 2, 3), np.float32), ValueError, "out must have shape (2, 3) or (6,), not (1, 2, 3)"),
        (lambda: np.zeros((2, 3), np.float64), TypeError, "out must be a buffer of float32, not of format 'd'"),
        (lambda: np.zeros((2, 3), np.int32), TypeError, "out must be a buffer of float32, not of format 'i'"),
        (lambda: bytearray(24), TypeError, "out must be a buffer of float32, not of format 'B'"),
        (lambda: [0.0] * 6, TypeError, "a bytes-like object is required, not 'list'"),
        (lambda: memoryview(np.zeros((2, 3), np.float32)).toreadonly(), ValueError,
         "out must be writable, not read-only"),
        (lambda: np.zeros((3, 2), np.float32).T, ValueError, "out must be C-contiguous"),
        (lambda: np.zeros((2, 6), np.float32)[:, ::2], ValueError, "out must be C-contiguous"),
    ],
)
def test_refused_out_buffers_are_left_untouched(batch, make_out, exception, message):
    out = make_out()
    before = memoryview(out).tobytes() if not isinstance(out, list) else None
    with pytest.raises(exception) as caught:
        batch.embed_flat(np.array([1, 2, 3], np.int32), np.array([0, 1, 3]), out=out)
    assert str(caught.value) == message
    assert caught.value.__notes__ == ["while processing 'out'"]
    if before is not None:
        assert memoryview(out).tobytes() == before


def test_out_sharing_memory_with_ids_is_refused(batch):
    ids, out = _overlapping()
    ids[:] = [1, 2]
    with pytest.raises(ValueError, match="out must not share memory with ids"):
        batch.embed_flat(ids, np.array([0, 1, 2]), out=out)
    assert ids.tolist() == [1, 2]


def test_out_none_is_a_new_result(batch):
    ids, offsets = flat([[1], [2]])
    assert isinstance(batch.embed_flat(ids, offsets, out=None), corvanet_batch.Vectors)
    assert isinstance(batch.embed_flat(ids=ids, offsets=offsets), corvanet_batch.Vectors)


def test_out_may_be_a_memmap(batch, tmp_path, model_dir):
    sequences = [[1, 2], [3], [4, 5, 0]]
    out = np.lib.format.open_memmap(str(tmp_path / "vectors.npy"), mode="w+", dtype=np.float32, shape=(3, 3))
    batch.embed_flat(*flat(sequences, np.uint32), out=out)
    out.flush()
    assert np.array_equal(array_bits(np.load(tmp_path / "vectors.npy")), array_bits(reference(model_dir, sequences, False)))


# -- embed_batch conversions -------------------------------------------------------

def test_inner_sequences_of_every_kind(batch, model_dir):
    inner = [[1, 2], (1, 2), range(1, 3), bytes([1, 2]), np.array([1, 2], np.uint8), array.array("q", [1, 2]),
             np.array([[1, 2]])[0], [True, 2]]
    result = array_bits(batch.embed_batch(inner))
    expected = array_bits(reference(model_dir, [[1, 2]], False))
    assert all(np.array_equal(row, expected[0]) for row in result)
    assert np.array_equal(array_bits(batch.embed_batch(np.array([[1, 2], [2, 1]]))),
                          array_bits(reference(model_dir, [[1, 2], [2, 1]], False)))


@pytest.mark.parametrize(
    ("sequences", "exception", "message"),
    [
        ("ab", TypeError, "a string cannot be converted into a sequence of sequences of token IDs"),
        ({1, 2}, TypeError, "'set' object is not an instance of 'Sequence'"),
        (None, TypeError, "'None' is not an instance of 'Sequence'"),
        ([[1], "ab"], TypeError, "a string cannot be converted into a sequence of token IDs"),
        ([[1], 5], TypeError, "'int' object is not an instance of 'Sequence'"),
        ([[1], [1.0]], TypeError, "'float' object cannot be interpreted as an integer"),
        ([np.array([1.0])], TypeError, "'numpy.float64' object cannot be interpreted as an integer"),
        ([[-1]], OverflowError, "out of range integral type conversion attempted"),
        ([[2**32]], OverflowError, "out of range integral type conversion attempted"),
        ([np.array([2**32], np.int64)], OverflowError, "out of range integral type conversion attempted"),
        ([np.array([-1], np.int8)], OverflowError, "out of range integral type conversion attempted"),
        ([[2**64]], OverflowError, "Python int too large to convert to C long"),
    ],
)
def test_refused_sequences(batch, sequences, exception, message):
    with pytest.raises(exception) as caught:
        batch.embed_batch(sequences)
    assert str(caught.value) == message
    assert caught.value.__notes__ == ["while processing 'sequences'"]


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda m: m.embed_batch(), "BatchEmbedding.embed_batch() missing 1 required positional argument: 'sequences'"),
        (lambda m: m.embed_batch([], []), "BatchEmbedding.embed_batch() takes 1 positional arguments but 2 were given"),
        (lambda m: m.embed_flat([]),
         "BatchEmbedding.embed_flat() missing 1 required positional argument: 'offsets'"),
        (lambda m: m.embed_flat(1, 2, 3, 4),
         "BatchEmbedding.embed_flat() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda m: m.embed_flat(ids=1, offsets=2, output=3),
         "BatchEmbedding.embed_flat() got an unexpected keyword argument 'output'"),
    ],
)
def test_binding_errors(batch, call, message):
    with pytest.raises(TypeError) as caught:
        call(batch)
    assert str(caught.value) == message


# -- construction ------------------------------------------------------------------

def _construction_error(cls, directory):
    try:
        cls(directory)
    except Exception as error:  # noqa: BLE001 - every error must be an Exception
        return type(error), str(error)
    return None


def test_missing_weights_file_has_corvanet_py_s_text(tmp_path):
    missing = str(tmp_path / "nowhere")
    assert _construction_error(BatchEmbedding, missing) == _construction_error(corvanet_py.StaticEmbedding, missing)
    assert _construction_error(BatchEmbedding, missing)[0] is ValueError


def _weights(header, data):
    return len(header).to_bytes(8, "little") + header + data


# Each fault of the file: a ValueError naming the file and the cause, while
# corvanet_py keeps its own text (a RuntimeError, or its InternalFailure for
# a broken bound).
LOAD_FAULTS = [
    (b"\x0c" + bytes(7) + b'{"a": [1, 2}',
     "is not a valid weights file: its header is not valid JSON (expected `,` or `]` at line 1 column 12)"),
    (b"\x02" + bytes(7) + b"{}",
     "is not a valid weights file: its header holds no 2-D tensor of a known element type "
     "(F64, F32, F16, BF16, I64, I32, I16, I8, U8 or BOOL)"),
    (b"\x05" + bytes(7), "is truncated: its header is 5 bytes long, the file has 0 after the header's length"),
    (b"\x01", "is truncated: it has 1 byte, fewer than the 8 that give the header's length"),
    (b"\x3c" + bytes(7) + b'{"e":{"dtype":"F32","shape":[1,1],"data_offsets":[0,9]}}    ',
     "is truncated: the header needs 9 bytes of data, the file has 0"),
    (_weights(b'{"e":{"dtype":"F32","shape":[1,1],"data_offsets":[0,2000000]}}', bytes(4000)),
     "is truncated: the header needs 2,000,000 bytes of data, the file has 4,000"),
    (_weights(b'{"e":{"dtype":"F32","shape":[1,1],"data_offsets":[9,4]}}', bytes(12)),
     "is not a valid weights file: its tensor's data offsets run backwards (from 9 to 4)"),
]


@pytest.mark.parametrize(("contents", "cause"), LOAD_FAULTS)
def test_load_errors_are_value_errors_naming_the_file(tmp_path, contents, cause):
    path = tmp_path / "model.safetensors"
    path.write_bytes(contents)
    with pytest.raises(ValueError) as caught:
        BatchEmbedding(str(tmp_path))
    assert str(caught.value) == f"{path} {cause}"
    with pytest.raises(BaseException) as single:
        corvanet_py.StaticEmbedding(str(tmp_path)).embed_tokens([])
    assert type(single.value) is not ValueError and str(single.value) != str(caught.value)


def test_a_directory_in_place_of_the_weights_file(tmp_path):
    (tmp_path / "model.safetensors").mkdir()
    with pytest.raises(ValueError) as caught:
        BatchEmbedding(str(tmp_path))
    assert str(caught.value) == f"{tmp_path / 'model.safetensors'} cannot be read: Is a directory (os error 21)"


@pytest.mark.parametrize(
    ("args", "kwargs", "exception", "message"),
    [
        ((), {}, TypeError, "BatchEmbedding.__new__() missing 1 required positional argument: 'model_dir'"),
        ((1,), {}, TypeError, "'int' object is not an instance of 'str'"),
        (("d",), {"normalize": 1}, TypeError, "'int' object is not an instance of 'bool'"),
        (("d", True, 3), {}, TypeError,
         "BatchEmbedding.__new__() takes from 1 to 2 positional arguments but 3 were given"),
    ],
)
def test_construction_binding_errors(args, kwargs, exception, message):
    with pytest.raises(exception) as caught:
        BatchEmbedding(*args, **kwargs)
    assert str(caught.value) == message


def test_class_surface(batch):
    assert corvanet_batch.__all__ == ["BatchEmbedding", "Vectors", "WordCache", "check_texts", "memory_allows",
                                      "obtainable_memory"]
    assert corvanet_batch.__version__ == importlib.metadata.version("corvanet_py")
    assert BatchEmbedding.__module__ == "corvanet_batch"
    with pytest.raises(TypeError):
        type("Derived", (BatchEmbedding,), {})
    for attempt in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError, match="cannot pickle 'corvanet_batch.BatchEmbedding' object"):
            attempt(batch)


def test_classes_are_immutable(batch):
    # As struct.Struct: neither a method nor a property can be replaced, on
    # the class or through the instance.
    for cls, name in [(BatchEmbedding, "embed_flat"), (BatchEmbedding, "width"), (corvanet_batch.Vectors, "shape")]:
        with pytest.raises(TypeError) as caught:
            setattr(cls, name, None)
        assert str(caught.value) == (f"cannot set '{name}' attribute of immutable type "
                                     f"'corvanet_batch.{cls.__name__}'")
    with pytest.raises(TypeError):
        BatchEmbedding.extra = 1
    with pytest.raises(AttributeError):
        batch.embed_flat = None


MODULE_STATE_SCRIPT = """
import gc, importlib.machinery, importlib.util, sys, weakref
import numpy as np
import corvanet_batch

def fresh():
    origin = corvanet_batch.__spec__.origin
    loader = importlib.machinery.ExtensionFileLoader("corvanet_batch", origin)
    module = loader.create_module(importlib.util.spec_from_file_location("corvanet_batch", origin, loader=loader))
    loader.exec_module(module)
    return module

other = fresh()
# Each module object has classes of its own, and its results are of its own
# Vectors class.
assert other.BatchEmbedding is not corvanet_batch.BatchEmbedding
assert other.Vectors is not corvanet_batch.Vectors
model = other.BatchEmbedding(sys.argv[1], normalize=False)
assert type(model.embed_batch([[1]])) is other.Vectors
assert type(corvanet_batch.BatchEmbedding(sys.argv[1]).embed_batch([[1]])) is corvanet_batch.Vectors
# An instance keeps its module alive; once both are dropped, the cycle of
# module and classes is collected.
gone = weakref.ref(other)
del other
gc.collect()
assert gone() is not None
result = model.embed_flat(np.array([1, 2], np.uint32), np.array([0, 1, 2], np.int64))
assert np.asarray(result).shape == (2, model.width)
del model, result
gc.collect()
assert gone() is None
print("ok")
"""


def test_each_module_object_has_its_own_classes(model_dir):
    done = subprocess.run([sys.executable, "-c", MODULE_STATE_SCRIPT, str(model_dir)], capture_output=True,
                          text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert (done.returncode, done.stdout, done.stderr) == (0, "ok\n", "")


def test_result_too_large_is_a_memory_error(tmp_path):
    # A width the file claims with no bytes behind it: empty sequences would
    # need 2**40 floats each.
    header = b'{"e":{"dtype":"F32","shape":[1,1099511627776],"data_offsets":[0,0]}}'
    (tmp_path / "model.safetensors").write_bytes(len(header).to_bytes(8, "little") + header)
    model = BatchEmbedding(str(tmp_path))
    assert model.rows == 0
    with pytest.raises(MemoryError):
        model.embed_batch([[]])
    with pytest.raises(MemoryError):
        model.embed_flat(np.array([], np.int64), np.zeros(5, np.int64))
    with pytest.raises(ValueError, match="the table has 0 rows"):
        model.embed_batch([[0]])


MEMORY_LIMITED = """
import resource, sys
import numpy as np
import corvanet_batch
limit = 3 << 30
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
model = corvanet_batch.BatchEmbedding(sys.argv[1])
offsets = np.zeros(1_000_001, np.int64)  # a million empty sequences: 1000 x 1000 x 4 bytes = 4 GB of NaNs
try:
    model.embed_flat(np.array([], np.uint32), offsets)
except MemoryError:
    print("MemoryError")
print(np.asarray(model.embed_flat(np.array([1], np.uint32), np.array([0, 1]))).shape)
"""


@limits_address_space
def test_results_are_judged_against_the_address_space_limit(write_model):
    directory = write_model(np.ones((2, 1000), np.float32))
    done = subprocess.run([sys.executable, "-c", MEMORY_LIMITED, str(directory)], capture_output=True, text=True,
                          timeout=120)
    assert done.stdout.split("\n")[:2] == ["MemoryError", "(1, 1000)"], done.stderr


def test_random_call_shapes(write_model):
    # Random tables, id types, strides, lengths and a few IDs without rows:
    # every call either matches corvanet_py or names the first bad ID.
    rng = np.random.default_rng(2026)
    for case in range(60):
        rows_, width = int(rng.integers(1, 20)), int(rng.integers(0, 9))
        dtype = DTYPES[case % len(DTYPES)]
        directory = write_model(stored_rows(dtype, (rows_, width)), name=f"m{case}")
        model = BatchEmbedding(str(directory), bool(case % 2))
        single = corvanet_py.StaticEmbedding(str(directory), bool(case % 2))
        lengths = rng.integers(0, 6, int(rng.integers(0, 7)))
        ids = rng.integers(0, rows_ + (2 if case % 3 == 0 else 0), int(lengths.sum()))
        step = int(rng.integers(1, 3))
        id_type = [np.uint8, np.int16, np.uint32, np.int64, np.uint64][case % 5]
        spread = np.zeros(ids.size * step, id_type)
        spread[::step] = ids
        buffer = spread[::step]
        offsets = np.concatenate([[0], np.cumsum(lengths)]).astype([np.int32, np.uint64][case % 2])
        bad = [k for k, t in enumerate(ids) if width > 0 and t >= rows_]
        if bad:
            with pytest.raises(ValueError, match=f"token ID {ids[bad[0]]} has no row"):
                model.embed_flat(buffer, offsets)
            continue
        got = np.asarray(model.embed_flat(buffer, offsets))
        assert got.shape == (lengths.size, width)
        sequences = np.split(ids, np.cumsum(lengths)[:-1]) if lengths.size else []
        for row, sequence in zip(got, sequences):
            assert np.array_equal(row.view(np.uint32), np.array(single.embed_tokens(sequence.tolist()),
                                                                np.float32).view(np.uint32))


# -- shapes and objects the checks must see ------------------------------------------

class Boom(Exception):
    pass


class IterRaises(collections.abc.Sequence):
    """A sequence of sequences whose __iter__ raises (its items are fine)."""

    def __len__(self):
        return 1

    def __getitem__(self, i):
        return [1]

    def __iter__(self):
        raise Boom("no iterator")


@pytest.mark.parametrize("inner", [np.array([[1, 2], [3, 4]]), np.array(5), np.zeros((1, 1, 2), np.uint32)],
                         ids=["2-d", "0-d", "3-d"])
def test_integer_arrays_of_another_rank_are_converted_as_embed_tokens_converts_them(batch, model_dir, inner):
    # Read as flat IDs they would give a vector silently; embed_tokens takes
    # such an array item by item and refuses it.
    with pytest.raises(Exception) as single:
        corvanet_py.StaticEmbedding(str(model_dir)).embed_tokens(inner)
    with pytest.raises(type(single.value)) as caught:
        batch.embed_batch([[1], inner])
    assert str(caught.value) == str(single.value)
    assert caught.value.__notes__ == ["while processing 'sequences'"]


def test_an_outer_sequence_whose_iter_raises(batch):
    with pytest.raises(Boom, match="no iterator") as caught:
        batch.embed_batch(IterRaises())
    assert caught.value.__notes__ == ["while processing 'sequences'"]


def test_out_right_beside_ids_in_one_buffer_is_accepted(batch, model_dir):
    # Touching is not sharing: out starts where ids end, or ends where they start.
    sequences = [[1, 2], [3]]
    expected = array_bits(reference(model_dir, sequences, False))
    for ids_first in (True, False):
        memory = np.zeros(3 + 2 * 3, np.uint32)
        ids, out = (memory[:3], memory[3:]) if ids_first else (memory[6:], memory[:6])
        ids[:] = [1, 2, 3]
        result = batch.embed_flat(ids, np.array([0, 2, 3]), out=out.view(np.float32))
        assert np.array_equal(array_bits(result).reshape(2, 3), expected)
        assert ids.tolist() == [1, 2, 3]


class PyBuffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)), ("suboffsets", ctypes.c_void_p),
                ("internal", ctypes.c_void_p)]


PyBUF_F_CONTIGUOUS = 0x0040 | 0x0010 | 0x0008  # with PyBUF_STRIDES and PyBUF_ND


def fortran_view(exporter):
    """(shape, strides) of the Fortran-contiguous view the exporter gives."""
    get = ctypes.pythonapi.PyObject_GetBuffer
    get.argtypes = [ctypes.py_object, ctypes.POINTER(PyBuffer), ctypes.c_int]
    release = ctypes.pythonapi.PyBuffer_Release
    release.argtypes = [ctypes.POINTER(PyBuffer)]
    view = PyBuffer()
    get(exporter, ctypes.byref(view), PyBUF_F_CONTIGUOUS)  # raises as the exporter does
    try:
        return [view.shape[i] for i in range(view.ndim)], [view.strides[i] for i in range(view.ndim)]
    finally:
        release(ctypes.byref(view))


def test_a_fortran_contiguous_request(batch):
    # Rows of width 3: C order only, unless a single row or column makes the
    # two orders one.
    with pytest.raises(BufferError, match="the result is C-contiguous, not Fortran-contiguous"):
        fortran_view(batch.embed_batch([[1], [2]]))
    assert fortran_view(batch.embed_batch([[1]])) == ([1, 3], [12, 4])


@pytest.mark.parametrize("make", [
    lambda d: BatchEmbedding(d),
    lambda d: BatchEmbedding(d).embed_batch([[1, 2]]),
    lambda d: corvanet_py.StaticEmbedding(d),
], ids=["BatchEmbedding", "Vectors", "StaticEmbedding"])
def test_instances_give_their_memory_back(model_dir, make):
    # Blocks of the interpreter's allocator, which holds each object: an
    # instance whose deallocation did not free it would leave one per round.
    for _ in range(100):
        make(str(model_dir))
    before = sys.getallocatedblocks()
    for _ in range(3000):
        make(str(model_dir))
    assert sys.getallocatedblocks() - before < 100


# ---- the first columns alone ------------------------------------------------


def test_columns_pool_the_first_columns(write_model):
    table = random_rows(np.float32, shape=(10, 70), seed=4)
    sequences = [[1, 2, 3], [], [9], [0, 0, 5, 7]]
    ids = np.array([i for s in sequences for i in s], np.uint32)
    offsets = np.cumsum([0] + [len(s) for s in sequences]).astype(np.int64)
    raw = corvanet_batch.BatchEmbedding(str(write_model(table, "raw")), normalize=False)
    full = np.asarray(raw.embed_flat(ids, offsets))
    for columns in [1, 8, 64, 69, 70]:
        # Before normalisation the bits of the full pooling's first columns.
        got = np.asarray(raw.embed_flat(ids, offsets, columns=columns))
        assert got.shape == (4, columns)
        assert got.tobytes() == np.ascontiguousarray(full[:, :columns]).tobytes()
        assert np.asarray(raw.embed_batch(sequences, columns=columns)).tobytes() == got.tobytes()
        out = np.zeros(4 * columns, np.float32)
        assert raw.embed_flat(ids, offsets, out, columns=columns) is out
        assert out.tobytes() == got.tobytes()
    unit = corvanet_batch.BatchEmbedding(str(write_model(table, "unit")), normalize=True)
    cut = np.asarray(unit.embed_flat(ids, offsets, columns=9))
    norms = np.linalg.norm(cut[[0, 2, 3]], axis=1)
    assert np.allclose(norms, 1.0, atol=1e-6)


@pytest.mark.parametrize(
    ("columns", "error", "message"),
    [
        (0, ValueError, "columns must be from 1 to the table's width, 3, not 0"),
        (4, ValueError, "columns must be from 1 to the table's width, 3, not 4"),
        (-1, ValueError, "columns must be from 1 to the table's width, 3, not -1"),
        (2**70, ValueError, f"columns must be from 1 to the table's width, 3, not {2**70}"),
        (True, TypeError, "columns must be an int or None, not bool"),
        (2.0, TypeError, "columns must be an int or None, not float"),
        ("3", TypeError, "columns must be an int or None, not str"),
    ],
)
def test_columns_errors(batch, columns, error, message):
    for call in [lambda: batch.embed_flat(np.array([1]), np.array([0, 1]), columns=columns),
                 lambda: batch.embed_batch([[1]], columns=columns)]:
        with pytest.raises(error) as caught:
            call()
        assert str(caught.value) == message
    out = np.zeros((1, 3), np.float32)
    with pytest.raises(ValueError) as caught:
        batch.embed_flat(np.array([1]), np.array([0, 1]), out, columns=2)
    assert str(caught.value) == "out must have shape (1, 2) or (2,), not (1, 3)"
    assert np.asarray(batch.embed_flat(np.array([1]), np.array([0, 1]), columns=np.int64(2))).shape == (1, 2)
