#!/usr/bin/env bash
# lock.sh [PYTHON...]: writes the test command's lock files anew from today's
# releases: lock/pyX.Y.txt pins every package that any environment of the
# test command installs (the build tools and every extra of pyproject.toml),
# lock/pyX.Y-tokenizers0.txt those of the tokenizers 0.x set and
# lock/pyX.Y-sse2.txt those of the SSE2-only processor's set. They are
# pip constraints: scripts/venv.sh installs each set with them, so a release
# on PyPI changes nothing until this runs again. Users' installs keep the
# ranges of pyproject.toml. Run it on purpose, then the whole test command,
# and say in CHANGELOG.md that the lock moved.
set -eu
cd "$(dirname "$0")/.."
if [ $# -gt 0 ]; then
  pythons=("$@")
else
  mapfile -t pythons < <(scripts/find-python.sh --all)
fi
mkdir -p lock
for py in "${pythons[@]}"; do
  v=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  for flavour in all tokenizers0 sse2; do
    # Every package of the sets, from pyproject.toml alone.
    mapfile -t list < <("$py" - "$flavour" <<'PY'
import sys, tomllib
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)
tools = list(project["build-system"]["requires"])
tools += ["cmake" + project["tool"]["scikit-build"]["cmake"]["version"], "ninja"]
extras = project["project"]["optional-dependencies"]
lock = project["tool"]["corvanet-lock"]
if sys.argv[1] == "all":
    names = [name for name in extras if not name.startswith("test-")]
    packages = tools + lock["tools"] + [p for name in names for p in extras[name]]
else:
    packages = tools + extras["test-" + sys.argv[1]]
# numpy 2.4 and newer need x86-64-v2: the SSE2-only processor's set keeps
# the last release that runs there.
if sys.argv[1] == "sse2":
    packages.append("numpy<2.4")
print("\n".join(dict.fromkeys(packages)))
PY
    )
    out=lock/py$v.txt
    [ "$flavour" = all ] || out=lock/py$v-$flavour.txt
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    echo "==> resolving ${#list[@]} requirements for Python $v ($flavour)" >&2
    "$py" -m venv "$scratch/venv"
    "$scratch/venv/bin/python" -m pip install -q --upgrade pip
    "$scratch/venv/bin/python" -m pip install -q "${list[@]}"
    {
      echo "# Pinned by scripts/lock.sh for Python $v on $(date -u +%Y-%m-%d); the test command installs with these constraints."
      "$scratch/venv/bin/python" -m pip freeze --all --exclude-editable | grep -v '^\(pip\|setuptools\|wheel\)==' | LC_ALL=C sort -f
    } >"$out.tmp"
    mv "$out.tmp" "$out"
    rm -rf "$scratch"
    trap - EXIT
    echo "$out"
  done
done
