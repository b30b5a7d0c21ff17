#!/usr/bin/env bash
# venv.sh INTERPRETER SET [DIR]: makes (once) a virtual environment for that
# interpreter and set under .venv/ and prints its path. SET is "build" (the
# build tools of pyproject.toml's [build-system], CMake and Ninja for builds
# without isolation, and the wheel tools) or the name of one of its
# optional-dependency extras (test, docs, examples, ...), installed on top of
# the build tools (the wheel tools, auditwheel and zig, go to "build" alone). Each set has an environment of its own (.venv/pyX.Y-SET),
# so the test command's stages can run side by side. With DIR, the
# environment is made there and holds SET's extra alone, without the build
# tools: the environment a user would test an installed wheel in.
#
# Every install takes the constraints of lock/pyX.Y.txt (lock/pyX.Y-NAME.txt
# for a set test-NAME that has a lock of its own), so a new release on PyPI
# changes nothing until scripts/lock.sh moves the lock. CORVANET_UNLOCKED=1
# installs the newest releases instead, into .venv/pyX.Y-SET-latest.
set -eu
cd "$(dirname "$0")/.."
py=$1
set_name=$2
v=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
venv=$(pwd)/.venv/py$v-$set_name
lock=lock/py$v.txt
case "$set_name" in test-*) [ -f "lock/py$v-${set_name#test-}.txt" ] && lock=lock/py$v-${set_name#test-}.txt ;; esac
if [ "${CORVANET_UNLOCKED:-0}" = 1 ]; then
  lock=""
  venv=$venv-latest
elif [ ! -f "$lock" ]; then
  echo "venv.sh: no lock for Python $v ($lock); scripts/lock.sh $py writes it" >&2
  exit 1
fi
with_build=1
if [ $# -ge 3 ]; then venv=$3; with_build=0; fi

# The package list comes from pyproject.toml alone.
pkgs=$("$py" - "$set_name" "$with_build" <<'PY'
import sys, tomllib
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)
build = list(project["build-system"]["requires"])
build += ["cmake" + project["tool"]["scikit-build"]["cmake"]["version"], "ninja"]
if sys.argv[1] == "build":
    build += project["tool"]["corvanet-lock"]["tools"]
if sys.argv[2] == "0":
    build = []
extras = project["project"].get("optional-dependencies", {})
name = sys.argv[1]
if name != "build" and name not in extras:
    sys.exit("venv.sh: unknown set %s (known: build, %s)" % (name, ", ".join(sorted(extras))))
print("\n".join(build + (extras[name] if name != "build" else [])))
PY
)
constraints=()
[ -n "$lock" ] && constraints=(-c "$lock")

# The stamp names what was installed and with which lock, so a changed list
# or a moved lock installs again.
hash=$( { printf '%s\n' "$pkgs"; [ -n "$lock" ] && cat "$lock"; } | sha256sum | cut -c1-16)
stamp=$venv/.ready-$set_name-$hash
if [ ! -f "$stamp" ]; then
  [ -x "$venv/bin/python" ] || "$py" -m venv "$venv" >&2
  log=$venv/.install.log
  mapfile -t list <<<"$pkgs"
  if ! { "$venv/bin/python" -m pip install -q --upgrade "${constraints[@]}" pip \
         && "$venv/bin/python" -m pip install -q "${constraints[@]}" "${list[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "venv.sh: installing the $set_name set for Python $v failed (above)" >&2
    exit 1
  fi
  rm -f "$venv/.ready-$set_name" "$venv/.ready-$set_name"-*
  touch "$stamp"
fi
echo "$venv"
