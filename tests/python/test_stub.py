"""The installed type stub: stubtest against the module, mypy on a client,
and the stub's own text (types, default, docstrings)."""

import ast
import os
import pathlib
import subprocess
import sys
import sysconfig

import pytest

import corvanet_py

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


def installed_stubs():
    root = pathlib.Path(sysconfig.get_paths()["platlib"])
    return [root / "corvanet_py.pyi", root / "corvanet_py-stubs" / "__init__.pyi"]


def run(args, cwd):
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    return subprocess.run([sys.executable, *args], cwd=cwd, env=env, capture_output=True, text=True)


def test_both_stub_files_are_installed_and_equal():
    texts = [path.read_text() for path in installed_stubs()]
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


def test_stubtest_agrees_with_the_module(tmp_path):
    done = run(["-m", "mypy.stubtest", "corvanet_py"], cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


GOOD_CLIENT = """
import corvanet_py
from corvanet_py import StaticEmbedding

model = StaticEmbedding("dir")
other: corvanet_py.StaticEmbedding = StaticEmbedding(model_dir="dir", normalize=False)
vector: list[float] = model.embed_tokens([1, 2, 3])
vector = other.embed_tokens(tokens=(4, 5))
vector = model.embed_tokens(range(3))
"""


@pytest.mark.parametrize(
    ("client", "message"),
    [
        ('StaticEmbedding("d").embed_tokens("abc")',
         'Argument 1 to "embed_tokens" of "StaticEmbedding" has incompatible type "str"; expected "Sequence[int]"'),
        ('StaticEmbedding(1)', 'Argument 1 to "StaticEmbedding" has incompatible type "int"; expected "str"'),
        ('StaticEmbedding("d", normalize=1)', 'has incompatible type "int"; expected "bool"'),
        ('x: list[int] = StaticEmbedding("d").embed_tokens([1])', 'expression has type "list[float]"'),
        ('class Derived(StaticEmbedding): pass', 'Cannot inherit from final class "StaticEmbedding"'),
    ],
)
def test_mypy_reports_wrong_use(tmp_path, client, message):
    (tmp_path / "client.py").write_text("from corvanet_py import StaticEmbedding\n" + client + "\n")
    done = run(["-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "client.py"], cwd=tmp_path)
    assert done.returncode == 1, done.stdout + done.stderr
    # mypy's wording, which changes between its versions: only the part that
    # names our types is pinned.
    assert message in done.stdout


def test_mypy_accepts_correct_use(tmp_path):
    (tmp_path / "client.py").write_text(GOOD_CLIENT)
    done = run(["-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "client.py"], cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
