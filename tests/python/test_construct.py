"""StaticEmbedding(model_dir, normalize=True): binding, conversion and the
existence check of the weights file."""

import pathlib
import sys

import numpy as np
import pytest

from corvanet_py import StaticEmbedding
from helpers import notes

NEW = "StaticEmbedding.__new__()"
MISSING = "Could not find `model.safetensors` in the specified directory"


def invalid_text(path: str) -> str:
    return f"Invalid model or path to load the model: {path}.\n{MISSING}"


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((), {}, f"{NEW} missing 1 required positional argument: 'model_dir'"),
        ((), {"normalize": True}, f"{NEW} missing 1 required positional argument: 'model_dir'"),
        (("d", True, 3), {}, f"{NEW} takes from 1 to 2 positional arguments but 3 were given"),
        (("d",), {"model_dir": "d"}, f"{NEW} got multiple values for argument 'model_dir'"),
        (("d", True), {"normalize": True}, f"{NEW} got multiple values for argument 'normalize'"),
        (("d",), {"normalise": True}, f"{NEW} got an unexpected keyword argument 'normalise'"),
        # Keywords are checked in the caller's order, before anything is missing.
        ((), {"bogus": 1, "model_dir": "d"}, f"{NEW} got an unexpected keyword argument 'bogus'"),
        ((None, 1, 2), {"bogus": 1}, f"{NEW} takes from 1 to 2 positional arguments but 3 were given"),
    ],
)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as error:
        StaticEmbedding(*args, **kwargs)
    assert str(error.value) == message
    assert notes(error.value) is None


def _type_with_unusable_name():
    cls = type("Odd", (), {})
    cls.__qualname__ = "\udc80"
    return cls()


@pytest.mark.parametrize(
    ("kwargs", "exception", "message", "note"),
    [
        ({"model_dir": pathlib.PurePosixPath("d")}, TypeError,
         "'PurePosixPath' object is not an instance of 'str'", "model_dir"),
        ({"model_dir": pathlib.Path("d")}, TypeError, "'PosixPath' object is not an instance of 'str'", "model_dir"),
        ({"model_dir": None}, TypeError, "'None' is not an instance of 'str'", "model_dir"),
        ({"model_dir": b"d"}, TypeError, "'bytes' object is not an instance of 'str'", "model_dir"),
        ({"model_dir": _type_with_unusable_name()}, TypeError,
         "'<failed to extract type name>' object is not an instance of 'str'", "model_dir"),
        ({"model_dir": "\udc80"}, UnicodeEncodeError, None, "model_dir"),
        ({"model_dir": "d", "normalize": 1}, TypeError, "'int' object is not an instance of 'bool'", "normalize"),
        ({"model_dir": "d", "normalize": 0}, TypeError, "'int' object is not an instance of 'bool'", "normalize"),
        ({"model_dir": "d", "normalize": None}, TypeError, "'None' is not an instance of 'bool'", "normalize"),
        ({"model_dir": "d", "normalize": np.int8(1)}, TypeError, "'int8' object is not an instance of 'bool'",
         "normalize"),
        # model_dir is converted first.
        ({"model_dir": 1, "normalize": 1}, TypeError, "'int' object is not an instance of 'str'", "model_dir"),
    ],
)
def test_conversion_errors(kwargs, exception, message, note):
    with pytest.raises(exception) as error:
        StaticEmbedding(**kwargs)
    assert type(error.value) is exception
    if message is not None:
        assert str(error.value) == message
    assert notes(error.value) == [f"while processing '{note}'"]


def test_wrong_normalize_is_refused_even_for_a_valid_directory(model_dir):
    with pytest.raises(TypeError) as error:
        StaticEmbedding(str(model_dir), 1)
    assert str(error.value) == "'int' object is not an instance of 'bool'"


def fake_numpy_bool(name="bool_", **namespace):
    """A class that passes for numpy's boolean scalar type by its name."""
    return type(name, (), {"__module__": "numpy", **namespace})


def test_numpy_like_booleans(model_dir):
    path = str(model_dir)
    for value in (np.True_, np.False_, fake_numpy_bool(__bool__=lambda self: False)(),
                  fake_numpy_bool("bool", __bool__=lambda self: True)()):
        StaticEmbedding(path, value)

    class Boom(Exception):
        pass

    def fail(self):
        raise Boom("no truth")

    with pytest.raises(Boom) as error:
        StaticEmbedding(path, fake_numpy_bool(__bool__=fail)())
    assert notes(error.value) == ["while processing 'normalize'"]

    with pytest.raises(TypeError) as error:
        StaticEmbedding(path, fake_numpy_bool()())
    assert str(error.value) == "object of type '<class 'numpy.bool_'>' does not define a '__bool__' conversion"
    assert notes(error.value) == ["while processing 'normalize'"]

    # The same class outside numpy is just another type.
    other = type("bool_", (), {"__module__": "elsewhere", "__bool__": lambda self: True})
    with pytest.raises(TypeError) as error:
        StaticEmbedding(path, other())
    assert str(error.value) == "'bool_' object is not an instance of 'bool'"


def test_accepted_argument_forms(model_dir):
    path = str(model_dir)

    class Text(str):
        pass

    for args, kwargs in [
        ((path,), {}),
        ((path, False), {}),
        ((), {"model_dir": path, "normalize": False}),
        ((), {"normalize": False, "model_dir": path}),
        ((Text(path),), {}),
        ((path + "/",), {}),
    ]:
        assert type(StaticEmbedding(*args, **kwargs)) is StaticEmbedding


@pytest.mark.parametrize(
    "make_path",
    [
        pytest.param(lambda tmp: str(tmp / "absent"), id="no-such-directory"),
        pytest.param(lambda tmp: str(tmp), id="empty-directory"),
        pytest.param(lambda tmp: str(tmp) + "/", id="trailing-slash"),
        pytest.param(lambda tmp: str(tmp) + "/.", id="ends-with-dot"),
        pytest.param(lambda tmp: str(tmp / "line\nfeed"), id="line-feed"),
        pytest.param(lambda tmp: str(tmp) + "\0", id="nul"),
        pytest.param(lambda tmp: "relative/absent", id="relative"),
    ],
)
def test_missing_weights_file_is_a_value_error(tmp_path, make_path):
    path = make_path(tmp_path)
    with pytest.raises(ValueError) as error:
        StaticEmbedding(path)
    assert type(error.value) is ValueError
    assert str(error.value) == invalid_text(path)
    assert notes(error.value) is None
    assert error.value.__cause__ is None


def test_empty_model_dir_means_the_current_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as error:
        StaticEmbedding("")
    assert str(error.value) == invalid_text("")
    (tmp_path / "model.safetensors").write_bytes(b"")
    StaticEmbedding("")


def test_only_existence_is_checked(tmp_path):
    # Neither a directory in place of the file, nor an empty file, nor a
    # symbolic link to one is read at construction.
    (tmp_path / "dir" / "model.safetensors").mkdir(parents=True)
    (tmp_path / "empty").mkdir()
    (tmp_path / "empty" / "model.safetensors").write_bytes(b"")
    (tmp_path / "link").mkdir()
    (tmp_path / "link" / "model.safetensors").symlink_to(tmp_path / "empty" / "model.safetensors")
    for name in ("dir", "empty", "link"):
        StaticEmbedding(str(tmp_path / name))

    (tmp_path / "dangling").mkdir()
    (tmp_path / "dangling" / "model.safetensors").symlink_to(tmp_path / "nowhere")
    with pytest.raises(ValueError) as error:
        StaticEmbedding(str(tmp_path / "dangling"))
    assert str(error.value) == invalid_text(str(tmp_path / "dangling"))


def test_construction_keeps_reference_counts(model_dir, tmp_path):
    good = str(model_dir)
    bad = str(tmp_path / "absent")
    flag = np.True_
    before = [sys.getrefcount(x) for x in (good, bad, flag)]
    for _ in range(50):
        instance = StaticEmbedding(good, flag)
        del instance
        with pytest.raises(ValueError):
            StaticEmbedding(bad, flag)
        with pytest.raises(TypeError):
            StaticEmbedding(good, 1)
    assert [sys.getrefcount(x) for x in (good, bad, flag)] == before
