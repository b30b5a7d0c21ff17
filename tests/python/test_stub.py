"""The installed type stub: stubtest against the module, mypy on a client,
and the stub's own text (types, default, docstrings)."""

import ast
import importlib
import os
import pathlib
import re
import subprocess
import sys
import sysconfig

import pytest

import corvanet_py

# Type checks exercise no processor path.
pytestmark = pytest.mark.not_emulated

NEW_DOC = (
    "Creates a `StaticEmbedding` from a local directory.\n"
    "\n"
    "The directory must contain at least `model.safetensors`. When the\n"
    "`tokenizers` feature is enabled, `tokenizer.json` is also required.\n"
    "\n"
    "# Arguments\n"
    "* `model_dir` - Path to the model directory.\n"
    "* `normalize` - If `True`, output embeddings will be L2-normalized."
)
EMBED_DOC = (
    "Generates an embedding for a pre-tokenized sequence of token IDs (use whatever tokenization\n"
    "libary you prefer to generate tokens).\n"
    "\n"
    "The tensor is loaded lazily on first call. Embeddings are mean-pooled\n"
    "and optionally normalized."
)


def installed_stubs(module="corvanet_py"):
    root = pathlib.Path(sysconfig.get_paths()["platlib"])
    return [root / f"{module}.pyi", root / f"{module}-stubs" / "__init__.pyi"]


def run(args, cwd):
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    return subprocess.run([sys.executable, *args], cwd=cwd, env=env, capture_output=True, text=True)


@pytest.mark.parametrize("module", ["corvanet_py", "corvanet_batch", "corvanet_text"])
def test_both_stub_files_are_installed_and_equal(module):
    texts = [path.read_text() for path in installed_stubs(module)]
    assert texts[0] == texts[1]


def test_stub_text():
    source = installed_stubs()[1].read_text()
    tree = ast.parse(source)
    imports = {alias.name for node in tree.body if isinstance(node, ast.Import) for alias in node.names}
    assert {"builtins", "typing"} <= imports
    (cls,) = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    assert cls.name == "StaticEmbedding"
    assert [ast.unparse(d) for d in cls.decorator_list] == ["typing.final"]
    assert ast.get_docstring(cls) is None
    methods = {node.name: node for node in cls.body if isinstance(node, ast.FunctionDef)}
    assert list(methods) == ["__new__", "embed_tokens"]

    new = methods["__new__"]
    assert [a.arg for a in new.args.args] == ["cls", "model_dir", "normalize"]
    assert [ast.unparse(a.annotation) for a in new.args.args[1:]] == ["builtins.str", "builtins.bool"]
    assert [ast.get_source_segment(source, d) for d in new.args.defaults] == ["True"]
    assert ast.unparse(new.returns) in ("StaticEmbedding", "corvanet_py.StaticEmbedding")

    embed = methods["embed_tokens"]
    assert [a.arg for a in embed.args.args] == ["self", "tokens"]
    assert ast.unparse(embed.args.args[1].annotation) == "typing.Sequence[builtins.int]"
    assert ast.unparse(embed.returns) == "builtins.list[builtins.float]"
    assert not embed.args.defaults

    for node, text in [(new, NEW_DOC), (embed, EMBED_DOC)]:
        assert ast.get_docstring(node, clean=False) == text
        assert ast.get_docstring(node, clean=True) == text
    # The run-time docstring of the method is the same text.
    assert corvanet_py.StaticEmbedding.embed_tokens.__doc__ == EMBED_DOC

    (all_node,) = [n for n in tree.body if isinstance(n, ast.Assign) and ast.unparse(n.targets[0]) == "__all__"]
    assert ast.literal_eval(all_node.value) == ["StaticEmbedding"]


@pytest.mark.parametrize("module", ["corvanet_py", "corvanet_batch", "corvanet_text", "corvanet"])
def test_stubtest_agrees_with_the_module(tmp_path, module):
    done = run(["-m", "mypy.stubtest", module], cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


GOOD_CLIENT = """
import corvanet_py
from corvanet_py import StaticEmbedding

model = StaticEmbedding("dir")
other: corvanet_py.StaticEmbedding = StaticEmbedding(model_dir="dir", normalize=False)
vector: list[float] = model.embed_tokens([1, 2, 3])
vector = other.embed_tokens(tokens=(4, 5))
vector = model.embed_tokens(range(3))

import array
import numpy as np
import corvanet_batch
from corvanet_batch import BatchEmbedding, Vectors

batch = BatchEmbedding("dir", normalize=False)
width: int = batch.width + batch.rows
name: str = batch.dtype
flag: bool = batch.normalize
vectors: Vectors = batch.embed_batch([[1, 2], (3,), range(2), np.array([4, 5], np.uint32)])
shape: tuple[int, int] = vectors.shape
vectors = batch.embed_batch(np.zeros((2, 3), np.int64))
array2d = np.asarray(vectors)
view: memoryview = memoryview(batch.embed_flat(array.array("I", [1, 2]), np.array([0, 2])))
out = np.zeros((1, batch.width), np.float32)
same: np.ndarray = batch.embed_flat(np.array([1]), np.array([0, 1]), out=out)

import numpy.typing as npt
from typing import Any
import corvanet
from corvanet import TextModel

text_model = TextModel("dir", normalize=False, tokenizer="dir/tokenizer.json")
text_vectors: npt.NDArray[np.float32] = text_model.encode(["a", "b"], batch_size=2, show_progress_bar=False)
text_vectors = corvanet.TextModel("dir").encode("one text")
filled: np.ndarray = text_model.encode(("a",), out=out)
token_ids: npt.NDArray[np.uint32]
token_offsets: npt.NDArray[np.int64]
token_ids, token_offsets = text_model.tokenize(["a"])
facts: tuple[int, int, str, bool] = (text_model.width, text_model.rows, text_model.dtype, text_model.normalize)
version: str = corvanet.__version__

cut: Vectors = batch.embed_flat(np.array([1]), np.array([0, 1]), columns=2)
cut = batch.embed_batch([[1]], columns=2)
small = TextModel("dir", dim=64)
one: npt.NDArray[np.float32] = small.encode("one text", truncate_dim=32)
streamed: npt.NDArray[np.float32] = small.encode(t for t in ["a", "b"])
from_numpy: npt.NDArray[np.float32] = small.encode(np.array(["a", "b"]))
packed: npt.NDArray[Any] = small.encode(["a"], precision="ubinary")
quantizer: corvanet.Quantizer = small.int8_ranges()
ranged: npt.NDArray[Any] = small.encode(["a"], precision="int8", ranges=quantizer)
lows: npt.NDArray[np.float32] = quantizer.ranges
hits: npt.NDArray[np.int64]
hit_scores: npt.NDArray[np.float32]
hits, hit_scores = corvanet.search(one, text_vectors, k=5)
hits, hit_scores = corvanet.search(one, packed, 1, precision="ubinary", rescore=text_vectors, candidates=4)
hits, hit_scores = small.search(["query"], text_vectors, 3)
matrix: npt.NDArray[np.float32] = corvanet.similarity(text_vectors, text_vectors)
smaller: npt.NDArray[Any] = corvanet.quantize_embeddings(text_vectors, "binary")
tokenizer_object: object = small.tokenizer
"""


# Each wrong use, and the part of mypy's message that names our types (its
# wording changes between its versions).
WRONG_USES = [
        ('StaticEmbedding("d").embed_tokens("abc")',
         'Argument 1 to "embed_tokens" of "StaticEmbedding" has incompatible type "str"; expected "Sequence[int]"'),
        ('StaticEmbedding(1)', 'Argument 1 to "StaticEmbedding" has incompatible type "int"; expected "str"'),
        ('StaticEmbedding("d", normalize=1)', 'has incompatible type "int"; expected "bool"'),
        ('x: list[int] = StaticEmbedding("d").embed_tokens([1])', 'expression has type "list[float]"'),
        ('class Derived(StaticEmbedding): pass', 'Cannot inherit from final class "StaticEmbedding"'),
        ('BatchEmbedding("d").embed_flat([1], [0, 1])',
         'No overload variant of "embed_flat" of "BatchEmbedding" matches argument types "list[int]"'),
        ('BatchEmbedding("d").embed_batch([1, 2])',
         'List item 0 has incompatible type "int"; expected "Sequence[int] | Buffer"'),
        ('BatchEmbedding("d").embed_batch(7)', 'has incompatible type "int"'),
        ('x: list[float] = BatchEmbedding("d").embed_batch([[1]])', 'expression has type "Vectors"'),
        ('BatchEmbedding("d").width = 3', 'Property "width" defined in "BatchEmbedding" is read-only'),
        ('class Derived(BatchEmbedding): pass', 'Cannot inherit from final class "BatchEmbedding"'),
        ('TextModel("d").encode(5)', 'No overload variant of "encode" of "TextModel" matches argument type "int"'),
        ('TextModel("d").encode(["a"], batch_size="x")',
         'No overload variant of "encode" of "TextModel" matches argument types "list[str]", "str"'),
        ('TextModel("d").encode(["a"], 8)', 'No overload variant of "encode" of "TextModel" matches argument types'),
        ('TextModel("d").width = 3', 'Property "width" defined in "TextModel" is read-only'),
        ('x: list[int] = TextModel("d").tokenize(["a"])', 'expression has type "tuple[ndarray['),
        ('TextModel("d").encode(["a"], precision="int4")',
         'No overload variant of "encode" of "TextModel" matches argument types "list[str]", "str"'),
        ('TextModel("d").encode(["a"], truncate_dim="8")', 'No overload variant of "encode" of "TextModel" matches'),
        ('TextModel("d", 64)', 'Argument 2 to "TextModel" has incompatible type "int"; expected "bool"'),
        ('BatchEmbedding("d").embed_flat(b"", b"", None, 3)',
         'No overload variant of "embed_flat" of "BatchEmbedding" matches argument types "bytes", "bytes", "None", "int"'),
        ('corvanet.search([1.0], [[1.0]], k="3")', 'Argument "k" to "search" has incompatible type "str"; expected "int"'),
        ('corvanet.quantize_embeddings([[1.0]], "int4")', 'Argument 2 to "quantize_embeddings" has incompatible type'),
        ('x: str = corvanet.similarity([[1.0]], [[1.0]])', 'expression has type "ndarray['),
]


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory) -> dict[int, str]:
    """mypy --strict over every wrong use at once, each in a function of its
    own: the error lines, by the line of the use they report."""
    folder = tmp_path_factory.mktemp("wrong_uses")
    lines = ["from corvanet_py import StaticEmbedding", "from corvanet_batch import BatchEmbedding",
             "import corvanet", "from corvanet import TextModel"]
    for k, (client, _) in enumerate(WRONG_USES):
        lines += ["", "", f"def use_{k}() -> None:", "    " + client]
    (folder / "client.py").write_text("\n".join(lines) + "\n")
    done = run(["-m", "mypy", "--strict", "--cache-dir", str(folder / "cache"), "client.py"], cwd=folder)
    assert done.returncode == 1, done.stdout + done.stderr
    errors: dict[int, str] = {}
    for line in done.stdout.splitlines():
        found = re.match(r"client\.py:(\d+): error: (.*)", line)
        if found:
            errors[int(found[1])] = errors.get(int(found[1]), "") + found[2] + "\n"
    return errors


@pytest.mark.parametrize(("k", "client", "message"), [(k, c, m) for k, (c, m) in enumerate(WRONG_USES)])
def test_mypy_reports_wrong_use(mypy_errors, k, client, message):
    line = 4 + 4 * k + 4  # after the imports: two blank lines, the def, the use
    assert message in mypy_errors.get(line, ""), (client, mypy_errors)


def test_mypy_accepts_correct_use(tmp_path):
    (tmp_path / "client.py").write_text(GOOD_CLIENT)
    done = run(["-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "client.py"], cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.parametrize("name", ["corvanet_batch", "corvanet_text"])
def test_stub_docstrings_are_the_run_time_ones(name):
    module = importlib.import_module(name)
    tree = ast.parse(installed_stubs(name)[1].read_text())
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    # Names another stub defines are checked there.
    imported = {alias.asname for node in tree.body if isinstance(node, ast.ImportFrom) and
                node.module and node.module.startswith("corvanet") for alias in node.names}
    assert set(classes) | set(functions) | imported == set(module.__all__)
    for name, node in functions.items():
        assert ast.get_docstring(node, clean=False) == getattr(module, name).__doc__
    for name, node in classes.items():
        runtime = getattr(module, name)
        assert ast.get_docstring(node, clean=False) == runtime.__doc__
        for member in node.body:
            if isinstance(member, ast.FunctionDef) and ast.get_docstring(member) is not None:
                assert ast.get_docstring(member, clean=False) == getattr(runtime, member.name).__doc__, member.name
