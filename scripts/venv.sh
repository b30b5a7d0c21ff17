#!/usr/bin/env bash
# venv.sh INTERPRETER SET [DIR]: makes (once) a virtual environment for that
# interpreter under .venv/ and prints its path. SET is "build" (the build
# tools of pyproject.toml's [build-system], plus CMake and Ninja for builds
# without isolation) or the name of one of its optional-dependency extras
# (test, demo, ...), installed on top of the build tools. With DIR, the
# environment is made there and holds SET's extra alone, without the build
# tools: the environment a user would test an installed wheel in.
set -eu
cd "$(dirname "$0")/.."
py=$1
set_name=$2
v=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
venv=$(pwd)/.venv/py$v
# A set named test-* pins other versions of what the test set holds (such as
# an older tokenizers), so it gets an environment of its own.
case "$set_name" in test-*) venv=$venv-${set_name#test-} ;; esac
with_build=1
if [ $# -ge 3 ]; then venv=$3; with_build=0; fi

# The package list comes from pyproject.toml alone.
pkgs=$("$py" - "$set_name" "$with_build" <<'PY'
import sys, tomllib
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)
build = list(project["build-system"]["requires"])
build += ["cmake" + project["tool"]["scikit-build"]["cmake"]["version"], "ninja"]
if sys.argv[2] == "0":
    build = []
extras = project["project"].get("optional-dependencies", {})
name = sys.argv[1]
if name != "build" and name not in extras:
    sys.exit("venv.sh: unknown set %s (known: build, %s)" % (name, ", ".join(sorted(extras))))
print("\n".join(build + (extras[name] if name != "build" else [])))
PY
)
# The stamp names what was installed, so a changed list installs again.
hash=$(printf '%s\n' "$pkgs" | sha256sum | cut -c1-16)
stamp=$venv/.ready-$set_name-$hash
if [ ! -f "$stamp" ]; then
  [ -x "$venv/bin/python" ] || "$py" -m venv "$venv" >&2
  "$venv/bin/python" -m pip install -q --upgrade pip >&2
  mapfile -t list <<<"$pkgs"
  "$venv/bin/python" -m pip install -q "${list[@]}" >&2
  rm -f "$venv/.ready-$set_name" "$venv/.ready-$set_name"-*
  touch "$stamp"
fi
echo "$venv"
