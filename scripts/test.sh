#!/usr/bin/env bash
# Runs every test: the engine's C++ suite under CTest, then, for each Python
# 3.12+ found, the module built and installed into a virtual environment and
# tested with pytest, stubtest and mypy; then the engine suite and the Python
# suite again against an AddressSanitizer/UndefinedBehaviorSanitizer build,
# the engine suite under valgrind, the portable wheel in a fresh venv, and a
# bounded run of each fuzz target.
# Installs what it needs.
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

# Sanitizer reports end the run (halt_on_error, no recovery compiled in).
sanitizer_options() {
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  export ASAN_OPTIONS=detect_leaks=$1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1
}

engine_tests_asan() {
  need_gtest || return 1
  local py; py=$(scripts/find-python.sh) || return 1
  local venv; venv=$(scripts/venv.sh "$py" build) || return 1
  PATH="$venv/bin:$PATH" cmake -S . -B build/engine-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCORVANET_SANITIZE=ON -DCORVANET_BUILD_TESTS=ON -DCORVANET_BUILD_EXTENSION=OFF >/dev/null \
    && PATH="$venv/bin:$PATH" cmake --build build/engine-asan -j "$jobs" \
    && (sanitizer_options 1 && cd build/engine-asan && PATH="$venv/bin:$PATH" ctest --output-on-failure -j "$jobs")
}

# The interpreter is not instrumented, so the sanitizer runtime is preloaded;
# the interpreter's own allocations still alive at exit are not leaks of
# ours, so leak detection is off here (the engine suite runs with it on).
# allocator_may_return_null lets an impossible allocation in Python code give
# MemoryError as it would without the sanitizer. PYTHONMALLOC=malloc puts
# Python objects in the sanitizer's heap, so misuse of them is seen too. The
# module goes into its own directory, ahead of the venv's plain build on the
# path.
python_tests_asan() {  # python_tests_asan INTERPRETER
  local venv; venv=$(scripts/venv.sh "$1" test) || return 1
  local v; v=$("$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  local site=$top/build/asan-py$v/site
  "$venv/bin/python" -m pip install --no-build-isolation -q --upgrade --target "$site" \
      -C cmake.define.CORVANET_SANITIZE=ON -C cmake.build-type=RelWithDebInfo \
      -C "build-dir=build/asan-{wheel_tag}" . || return 1
  local runtime; runtime="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
  (sanitizer_options 0 && export ASAN_OPTIONS=$ASAN_OPTIONS:allocator_may_return_null=1 \
    && export LD_PRELOAD=$runtime PYTHONMALLOC=malloc PYTHONPATH=$site CORVANET_SANITIZED=1 \
    && "$venv/bin/python" -c 'import sys, corvanet_py
if not corvanet_py.__file__.startswith(sys.argv[1]): sys.exit("not the sanitizer build: " + corvanet_py.__file__)' "$site" \
    && cd tests/python && "$venv/bin/python" -m pytest -q -p no:cacheprovider .)
}

# The plain engine suite once more under memcheck: leaks and uninitialised
# reads that the sanitizer build does not look for. Valgrind converts a
# 64-bit integer to binary32 by way of binary64, rounding twice, so the test
# of that rounding cannot pass under it and is left out.
engine_tests_valgrind() {
  [ -x build/engine-tests/engine_tests ] || engine_tests >/dev/null || return 1
  valgrind -q --error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect build/engine-tests/engine_tests --gtest_brief=1 \
    --gtest_filter=-DecodeIntegers.RoundToNearestEvenAgainstIntegerReference
}

# The portable wheel, installed into a fresh environment whose PATH holds no
# compiler (only the venv's own bin), and every module in it called once.
wheel_test() {  # wheel_test INTERPRETER
  local wheel; wheel=$(scripts/wheel.sh "$1") || return 1
  local fresh=$top/build/wheel-smoke
  rm -rf "$fresh" && "$1" -m venv "$fresh" || return 1
  env PATH="$fresh/bin" "$fresh/bin/python" -m pip install -q --no-index --no-deps "$wheel" \
    && (cd "$fresh" && env PATH="$fresh/bin" "$fresh/bin/python" "$top/tests/wheel/smoke.py" "$wheel")
}

pythons=$(scripts/find-python.sh --all) || exit 1
stage "engine tests (C++)" engine_tests
for py in $pythons; do
  v=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  stage "python tests ($v)" python_tests "$py"
done
asan_py=$(for py in $pythons; do
  "$py" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' && echo "$py"
done | head -n 1)
asan_py=${asan_py:-$(echo "$pythons" | head -n 1)}
asan_v=$("$asan_py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
stage "engine tests (ASan/UBSan)" engine_tests_asan
stage "python tests (ASan/UBSan, $asan_v)" python_tests_asan "$asan_py"
if command -v valgrind >/dev/null; then
  stage "engine tests (valgrind)" engine_tests_valgrind
fi
stage "wheel (manylinux, fresh venv)" wheel_test "$(echo "$pythons" | head -n 1)"
stage "fuzz (bounded)" scripts/fuzz.sh 30

echo
if [ $failed -gt 0 ]; then
  echo "failed stages: ${failures[*]}"
fi
echo "stages: $passed passed, $failed failed"
[ $failed -eq 0 ]
