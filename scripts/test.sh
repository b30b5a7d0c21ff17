#!/usr/bin/env bash
# Runs every test: the engine's C++ suite under CTest, then, for each Python
# 3.12+ found, the module built and installed into a virtual environment and
# tested with pytest, stubtest and mypy. Installs what it needs.
set -u
cd "$(dirname "$0")/.."
top=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
passed=0
failed=0
failures=()

stage() {  # stage NAME COMMAND...: runs one stage and tallies it
  local name=$1; shift
  echo "==> $name"
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "==> FAILED: $name"
  fi
}

# GoogleTest comes from Debian's libgtest-dev.
need_gtest() {
  [ -f /usr/include/gtest/gtest.h ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "==> installing GoogleTest (libgtest-dev)"
    (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev) >/dev/null \
      && return 0
  fi
  echo "error: GoogleTest is missing; install Debian's libgtest-dev (as root: apt-get install libgtest-dev)" >&2
  return 1
}

engine_tests() {
  need_gtest || return 1
  local py; py=$(scripts/find-python.sh) || return 1
  local venv; venv=$(scripts/venv.sh "$py" build) || return 1
  PATH="$venv/bin:$PATH" cmake -S . -B build/engine-tests -G Ninja \
      -DCMAKE_BUILD_TYPE=Release -DCORVANET_BUILD_TESTS=ON -DCORVANET_BUILD_EXTENSION=OFF >/dev/null \
    && PATH="$venv/bin:$PATH" cmake --build build/engine-tests -j "$jobs" \
    && (cd build/engine-tests && PATH="$venv/bin:$PATH" ctest --output-on-failure -j "$jobs")
}

python_tests() {  # python_tests INTERPRETER
  local venv; venv=$(scripts/venv.sh "$1" test) || return 1
  "$venv/bin/python" -m pip install --no-build-isolation -q . || return 1
  (cd tests/python && "$venv/bin/python" -m pytest -q -p no:cacheprovider .)
}

pythons=$(scripts/find-python.sh --all) || exit 1
stage "engine tests (C++)" engine_tests
for py in $pythons; do
  v=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  stage "python tests ($v)" python_tests "$py"
done

echo
if [ $failed -gt 0 ]; then
  echo "failed stages: ${failures[*]}"
fi
echo "stages: $passed passed, $failed failed"
[ $failed -eq 0 ]
