"""The module object, the class object and their properties."""

import importlib.machinery
import importlib.util
import inspect
import sys
import weakref

import pytest

import corvanet_py
from corvanet_py import StaticEmbedding


def test_module_exports_only_the_class():
    assert corvanet_py.__all__ == ["StaticEmbedding"]
    public = {name for name in vars(corvanet_py) if not name.startswith("__")}
    assert public == {"StaticEmbedding"}
    assert not hasattr(corvanet_py, "__version__")
    assert corvanet_py.__doc__ == "A Python module implemented in C++."


def test_class_names_and_signature():
    assert StaticEmbedding.__module__ == "corvanet_py"
    assert StaticEmbedding.__name__ == "StaticEmbedding"
    assert StaticEmbedding.__qualname__ == "StaticEmbedding"
    assert str(inspect.signature(StaticEmbedding)) == "(model_dir, normalize=True)"
    assert StaticEmbedding.__doc__ == ""


def test_method_signature_and_doc(model):
    assert str(inspect.signature(model.embed_tokens)) == "(tokens)"
    assert StaticEmbedding.embed_tokens.__doc__ == (
        "Generates an embedding for a pre-tokenized sequence of token IDs (use whatever tokenization\n"
        "libary you prefer to generate tokens).\n"
        "\n"
        "The tensor is loaded lazily on first call. Embeddings are mean-pooled\n"
        "and optionally normalized."
    )


def test_class_cannot_be_subclassed():
    with pytest.raises(TypeError):

        class Derived(StaticEmbedding):
            pass


def test_instances_take_no_attributes_and_no_weak_references(model):
    with pytest.raises(AttributeError):
        model.model_dir = "elsewhere"
    with pytest.raises(TypeError):
        weakref.ref(model)
    assert not hasattr(model, "__dict__")


def test_class_object_itself_is_mutable():
    StaticEmbedding.extra = 1
    try:
        assert StaticEmbedding.extra == 1
    finally:
        del StaticEmbedding.extra


def test_method_refuses_a_foreign_self():
    with pytest.raises(TypeError):
        StaticEmbedding.embed_tokens(object(), [1])


def test_reimport_shares_the_class_object():
    first = sys.modules.pop("corvanet_py")
    try:
        second = importlib.import_module("corvanet_py")
        assert second is not first
        assert second.StaticEmbedding is first.StaticEmbedding
        assert second.__all__ == ["StaticEmbedding"]
    finally:
        sys.modules["corvanet_py"] = first


def _fresh_module():
    """A new module object from the extension, not yet executed."""
    spec = importlib.util.find_spec("corvanet_py")
    loader = importlib.machinery.ExtensionFileLoader("corvanet_py", spec.origin)
    spec = importlib.util.spec_from_file_location("corvanet_py", spec.origin, loader=loader)
    return loader, loader.create_module(spec)


@pytest.mark.parametrize(
    ("before", "after"),
    [
        (None, ["StaticEmbedding"]),
        (["other"], ["other", "StaticEmbedding"]),
    ],
)
def test_execution_appends_to_all(before, after):
    loader, module = _fresh_module()
    if before is not None:
        module.__all__ = before
    loader.exec_module(module)
    assert module.__all__ == after
    assert module.StaticEmbedding is StaticEmbedding


def _refuse(name):
    raise LookupError(f"no {name} here")


@pytest.mark.parametrize(
    ("attribute", "value", "exception", "message"),
    [
        ("__all__", ("other",), TypeError, "the module's __all__ is not a list"),
        # Only a missing __all__ is made afresh; any other failure to read it
        # is passed on.
        ("__getattr__", _refuse, LookupError, "no __all__ here"),
    ],
)
def test_execution_refuses_an_unusable_all(attribute, value, exception, message):
    loader, module = _fresh_module()
    setattr(module, attribute, value)
    with pytest.raises(exception) as error:
        loader.exec_module(module)
    assert str(error.value) == message
    assert "StaticEmbedding" not in vars(module)
