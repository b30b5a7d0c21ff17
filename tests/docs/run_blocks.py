"""Runs the code blocks of README.md and docs/*.md as a reader would, and
compares what they print with the output the page shows.

Each page runs in a fresh interpreter of its own, in a fresh folder that
holds what the pages may use:

    model/        a static model: MiniLM's input token embeddings (F32,
                  30,522 x 384) and its tokenizer.json, as
                  examples/make_static_model.py writes it from
                  sentence-transformers/all-MiniLM-L6-v2, downloaded by
                  name (tests/python/hub_models.py); not in the folder of
                  a page in FRESH_PAGES, which starts as a reader's would
    corpus.txt    300 lines of English from examples/make_corpus.py (its
                  text follows the Python version's help topics: show no
                  output that depends on it)
    teacher/      a tiny random BERT sentence encoder, written by
                  tests/python/tiny_bert.py (left out where that module is
                  not there yet)
    checkpoint/   pytorch_model.bin (a small random BERT-style state dict,
                  written with torch) and MiniLM's tokenizer.json; only
                  where a Python with torch is found (see TORCH_PYTHON)
    corvanet_py   this checkout, as a reader's clone

Blocks download models by name into the test command's own Hugging Face
cache (HF_HOME and HF_HUB_CACHE point into build/hf-cache; the other
HF_HUB_* variables pass on as they are).

The rules:

- ```python blocks of one page run in order in one namespace (a module of
  its own, so a process pool's workers find its functions), with the folder
  as the working directory;
- ```bash and ```sh blocks run with `bash -e` in the folder, with this
  interpreter's bin folder first on PATH (`corvanet`, `python` and `pip`
  are the environment's own);
- a ```text block right after a code block (nothing but blank lines
  between) is that block's expected standard output: a line `...` matches
  any number of lines, `...` within a line any characters; trailing
  whitespace and trailing blank lines are ignored;
- a block whose line before the fence is `<!-- run: torch -->` is a
  ```python block that needs torch: it runs alone in a child process of the
  Python with torch (the pages' interpreter has none);
- blocks in other languages do not run;
- the README's two set-up commands do not run here (SETUP_COMMANDS says
  why). A failing block ends its page: later blocks build on it.

    python tests/docs/run_blocks.py [PAGE...]     every page by default
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
RUNS = {"python", "bash", "sh"}
TORCH_MARK = "<!-- run: torch -->"
# The README's set-up commands: the first is the run that this runner is part
# of, the second takes minutes and runs in the test command's demo stage.
SETUP_COMMANDS = {
    "bash scripts/test.sh": "the test command itself, which runs this runner",
    "bash scripts/demo.sh": "the demo stage of scripts/test.sh runs it",
}
# Pages that start from nothing but the clone: they make their own model.
FRESH_PAGES = {"README.md"}
BLOCK_TIMEOUT = 900  # seconds for one shell or torch block: corpus commands start a Dask cluster
# Debian's python3-torch installs for the system interpreter; another one can be named.
TORCH_PYTHON = os.environ.get("CORVANET_TORCH_PYTHON", "/usr/bin/python3")
CORPUS_LINES = 300
# A distillation cache that the pages share, when the test command names
# one: each model folder a page distils gets its OUT_DIR.cache as a link to
# it, so the teacher's vectors of MiniLM's vocabulary, computed by the first
# page that needs them, serve the others (the cache is keyed by what produced
# each kind of vectors; its lock takes one run at a time).
SHARED_DISTILL_CACHE = os.environ.get("CORVANET_DOCS_DISTILL_CACHE")
DISTILL_OUT = (re.compile(r"\bcorvanet distill \S+ ([\w.-]+)"),
               re.compile(r"\bcorvanet\.distill\(\s*\"[^\"]*\",\s*\"([\w.-]+)\""))

FENCE = re.compile(r"^(?P<indent> {0,12})(?P<fence>`{3,}|~{3,})\s*(?P<info>[^`]*?)\s*$")


@dataclasses.dataclass
class Block:
    language: str
    code: str
    line: int  # of the opening fence, from 1
    before: str = ""  # the last non-blank line before the fence
    expected: str | None = None


# ---- reading a page -----------------------------------------------------------


def read_blocks(text: str) -> list[Block]:
    """The fenced blocks of a page, each code block with the text block that
    follows it as its expected output."""
    lines = text.splitlines()
    blocks: list[Block] = []
    gaps: list[bool] = []  # whether only blank lines lie between a block and the one before
    i, last_end, last_text = 0, -1, ""
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            if lines[i].strip():
                last_text = lines[i].strip()
            i += 1
            continue
        indent, fence = len(m["indent"]), m["fence"]
        body, j = [], i + 1
        while j < len(lines):
            close = lines[j].strip()
            if close.startswith(fence[0] * len(fence)) and not close.strip(fence[0]):
                break
            body.append(lines[j][indent:] if lines[j][:indent].strip() == "" else lines[j].lstrip())
            j += 1
        between = lines[last_end + 1:i]
        gaps.append(last_end >= 0 and all(not s.strip() for s in between))
        language = m["info"].split()[0].lower() if m["info"] else ""
        blocks.append(Block(language, "\n".join(body) + "\n", i + 1, last_text))
        last_end, i, last_text = j, j + 1, ""
    paired: list[Block] = []
    for k, block in enumerate(blocks):
        if block.language == "text" and gaps[k] and paired and paired[-1].language in RUNS \
                and paired[-1].expected is None and paired[-1] is blocks[k - 1]:
            paired[-1].expected = block.code
            continue
        paired.append(block)
    return [b for b in paired if b.language in RUNS]


def commands(code: str) -> list[str]:
    return [c for c in (re.sub(r"(^|\s)#.*", "", line).strip() for line in code.splitlines()) if c]


def skip_reason(block: Block) -> str | None:
    found = commands(block.code)
    if block.language in {"bash", "sh"} and found and all(c in SETUP_COMMANDS for c in found):
        return "; ".join(f"{c}: {SETUP_COMMANDS[c]}" for c in found)
    return None


def matches(expected: str, actual: str) -> bool:
    def lines(s: str) -> list[str]:
        out = [line.rstrip() for line in s.splitlines()]
        while out and not out[-1]:
            out.pop()
        return out

    pattern = "".join(r"(?:[^\n]*\n)*?" if line.strip() == "..." else
                      r"[^\n]*?".join(map(re.escape, line.split("..."))) + r"\n" for line in lines(expected))
    return re.fullmatch(pattern, "".join(line + "\n" for line in lines(actual))) is not None


# ---- the folder ---------------------------------------------------------------


def torch_python() -> str | None:
    try:
        found = subprocess.run([TORCH_PYTHON, "-c", "import torch"], capture_output=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return TORCH_PYTHON if found.returncode == 0 else None


WRITE_CHECKPOINT = """
import sys, torch
torch.manual_seed(0)
width = 32
state = {
    "embeddings.word_embeddings.weight": torch.randn(30522, width),
    "embeddings.position_embeddings.weight": torch.randn(512, width),
    "embeddings.token_type_embeddings.weight": torch.randn(2, width),
    "embeddings.LayerNorm.weight": torch.ones(width),
    "embeddings.LayerNorm.bias": torch.zeros(width),
}
torch.save(state, sys.argv[1])
"""


def make_fixture(folder: Path) -> list[str]:
    """Writes what every page's folder holds into folder; returns notes on
    what was left out, and why."""
    sys.path[:0] = [str(ROOT / "examples"), str(ROOT / "tests" / "python")]
    import hub_models
    import make_corpus
    import make_static_model

    notes = []
    checkpoint = hub_models.download(hub_models.MINILM)
    make_static_model.make_static_model(checkpoint, folder / "model", "F32")
    make_corpus.write_corpus(folder / "corpus.txt", CORPUS_LINES, seed=0)
    try:
        from tiny_bert import write_tiny_bert
    except ImportError:
        notes.append("no teacher/: tests/python/tiny_bert.py is not there")
    else:
        write_tiny_bert(folder / "teacher")
    python = torch_python()
    if python is None:
        notes.append(f"no checkpoint/: {TORCH_PYTHON} cannot import torch (set CORVANET_TORCH_PYTHON)")
    else:
        (folder / "checkpoint").mkdir()
        subprocess.run([python, "-c", WRITE_CHECKPOINT, str(folder / "checkpoint" / "pytorch_model.bin")],
                       check=True, timeout=BLOCK_TIMEOUT)
        shutil.copyfile(checkpoint / "tokenizer.json", folder / "checkpoint" / "tokenizer.json")
    (folder / "corvanet_py").symlink_to(ROOT, target_is_directory=True)
    return notes


# ---- running a page -----------------------------------------------------------


def run_python(code: str, name: str, namespace: dict) -> tuple[str, str | None]:
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            exec(compile(code, name, "exec"), namespace)
    except BaseException:  # noqa: BLE001 - any failure of the block is its result, shown in full
        return out.getvalue(), traceback.format_exc()
    return out.getvalue(), None


def run_child(argv: list[str], folder: Path, code: str | None = None) -> tuple[str, str | None]:
    env = {**os.environ, "PATH": os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "")}
    env.update(hub_env())
    # A block that installs the clone builds in a folder of the page's own:
    # the checkout's build/ may be in use by another build at the same time.
    env["SKBUILD_BUILD_DIR"] = str(folder / ".module-build")
    try:
        done = subprocess.run(argv, cwd=folder, env=env, input=code, capture_output=True, text=True,
                              timeout=BLOCK_TIMEOUT)
    except subprocess.TimeoutExpired as e:
        return str(e.stdout or ""), f"timed out after {BLOCK_TIMEOUT} s"
    if done.returncode != 0:
        return done.stdout, f"exit status {done.returncode}\n--- stderr ---\n{done.stderr}"
    return done.stdout, None


def run_page(page: Path, folder: Path) -> bool:
    """Runs one page's blocks in folder; prints a line per block; True when all passed."""
    os.chdir(folder)
    module = types.ModuleType("docs_page")
    sys.modules[module.__name__] = module
    namespace = module.__dict__
    python_with_torch = None
    name = page.relative_to(ROOT) if page.is_relative_to(ROOT) else page
    for block in read_blocks(page.read_text(encoding="utf-8")):
        where = f"{name}:{block.line}"
        reason = skip_reason(block)
        if reason:
            print(f"  skipped {where} ({block.language}): {reason}")
            continue
        start = time.monotonic()
        if block.before == TORCH_MARK:
            python_with_torch = python_with_torch or torch_python()
            if python_with_torch is None:
                print(f"FAILED {where}: the block needs torch, and {TORCH_PYTHON} cannot import it "
                      "(install Debian's python3-torch, or set CORVANET_TORCH_PYTHON)")
                return False
            out, error = run_child([python_with_torch, "-"], folder, block.code)
        elif block.language == "python":
            out, error = run_python(block.code, where, namespace)
        else:
            out, error = run_child(["bash", "-e", "-c", block.code, where], folder)
        seconds = time.monotonic() - start
        if error is None and block.expected is not None and not matches(block.expected, out):
            error = f"its output differs from the page's\n--- expected ---\n{block.expected}--- got ---\n{out}"
            out = ""
        if error is not None:
            print(f"FAILED {where} ({block.language}, {seconds:.1f} s): {error}")
            if out:
                print(f"--- output ---\n{out}")
            return False
        checked = ", output compared" if block.expected is not None else ""
        print(f"  passed {where} ({block.language}, {seconds:.1f} s{checked})")
    return True


def share_distill_cache(blocks: list[Block], folder: Path) -> None:
    """OUT_DIR.cache in folder, for each OUT_DIR that blocks distil into, as
    a link to the shared cache (made as a cache first, by the program)."""
    outs = {m[1] for b in blocks for pattern in DISTILL_OUT for m in pattern.finditer(b.code)}
    if not SHARED_DISTILL_CACHE or not outs:
        return
    shared = Path(SHARED_DISTILL_CACHE).absolute()
    subprocess.run([sys.executable, "-c", "import sys; from corvanet.distillation.cache import open_cache; "
                    "open_cache(sys.argv[1])", str(shared)], check=True, timeout=120)
    for out in sorted(outs):
        (folder / f"{out}.cache").symlink_to(shared, target_is_directory=True)


def run_one(page: Path, template: Path | None) -> int:
    with tempfile.TemporaryDirectory(prefix="docs-") as tmp:
        folder = Path(tmp) / "page"
        if template is not None:
            shutil.copytree(template, folder, symlinks=True)
            if page.name in FRESH_PAGES and page.parent == ROOT:
                shutil.rmtree(folder / "model")
        else:
            folder.mkdir()
            for note in make_fixture(folder):
                print(f"  note: {note}")
        share_distill_cache(read_blocks(page.read_text(encoding="utf-8")), folder)
        return 0 if run_page(page, folder) else 1


def pages() -> list[Path]:
    return [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]


def hub_env() -> dict[str, str]:
    """The test command's own Hugging Face cache, for the pages' downloads."""
    cache = Path(os.environ.get("CORVANET_HF_HOME") or ROOT / "build" / "hf-cache")
    return {"HF_HOME": str(cache), "HF_HUB_CACHE": str(cache / "hub")}


def run_in_child(page: Path, template: Path) -> subprocess.CompletedProcess[str]:
    """One page in a fresh interpreter, in a copy of template."""
    return subprocess.run([sys.executable, __file__, "--one", str(page), "--template", str(template)],
                          capture_output=True, text=True, cwd=ROOT, env={**os.environ, **hub_env()})


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("pages", nargs="*", type=Path, help="markdown files (default: README.md and docs/*.md)")
    parser.add_argument("--one", type=Path, help=argparse.SUPPRESS)  # a child's page
    parser.add_argument("--template", type=Path, help=argparse.SUPPRESS)  # the folder to copy for it
    args = parser.parse_args(argv)
    if args.one:
        return run_one(args.one.resolve(), args.template)
    passed = failed = 0
    with tempfile.TemporaryDirectory(prefix="docs-fixture-") as tmp:
        template = Path(tmp)
        for note in make_fixture(template):
            print(f"note: {note}")
        for page in [p.resolve() for p in args.pages] or pages():
            done = run_in_child(page, template)
            print(done.stdout + done.stderr, end="")
            ok = done.returncode == 0
            passed, failed = passed + ok, failed + (not ok)
            print(f"{'passed' if ok else 'FAILED'}: {page.relative_to(ROOT) if page.is_relative_to(ROOT) else page}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
