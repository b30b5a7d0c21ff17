#!/usr/bin/env bash
# test.sh [--quick]: runs every test: the engine's C++ suite under CTest,
# then, for each Python 3.12+ found, the module built and installed into a
# virtual environment and tested with pytest, stubtest and mypy; then both
# suites again on emulated processors (SSE2 only, and AVX2 with F16C), the
# engine suite and the Python suite against an AddressSanitizer/
# UndefinedBehaviorSanitizer build, the engine suite under valgrind, the
# portable wheel in a fresh venv, and a bounded run of each fuzz target. With --quick, only the engine suite and
# pytest on one interpreter, for the edit-test loop. Installs what it needs.
# JOBS sets the build parallelism (default: every core).
set -u
cd "$(dirname "$0")/.."
top=$(pwd)
quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
export JOBS=$jobs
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

# need_debian_package PACKAGE WHAT PRESENT-TEST...: installs PACKAGE with
# apt-get when the test fails and this runs as root.
need_debian_package() {
  local package=$1 what=$2; shift 2
  "$@" && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "==> installing $what ($package)"
    (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$package") >/dev/null \
      && "$@" && return 0
  fi
  echo "error: $what is missing; install Debian's $package (as root: apt-get install $package)" >&2
  return 1
}
need_gtest() { need_debian_package libgtest-dev GoogleTest test -f /usr/include/gtest/gtest.h; }
have() { command -v "$1" >/dev/null; }
need_qemu() { need_debian_package qemu-user "the x86-64 user-mode emulator" have qemu-x86_64; }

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

# The text suite once more on the tokenizers 0.x line, in an environment of
# its own (the test set holds 1.x).
text_tests_tokenizers0() {  # text_tests_tokenizers0 INTERPRETER
  local venv; venv=$(scripts/venv.sh "$1" test-tokenizers0) || return 1
  "$venv/bin/python" -m pip install --no-build-isolation -q . || return 1
  (cd tests/python && "$venv/bin/python" -m pytest -q -p no:cacheprovider test_text_*.py)
}

# Both suites once more on an emulated processor, so the kernels and the
# dispatch of a processor other than this one are tested on every run, and an
# instruction that slipped past its feature check ends in SIGILL. The engine
# suite runs on the bare model; numpy's wheels need x86-64-v2, so the Python
# suite gets exactly those additions and never AVX, AVX2, F16C or FMA. A
# wrapper named as the interpreter (qemu's -0) makes the tests' child
# processes emulated too. CORVANET_EMULATED=1 leaves out the tests marked
# not_emulated (the emulator picks which NaN payload survives an addition of
# two NaNs; type checks exercise no processor path).
# The Haswell model leaves out what TCG cannot emulate (TSX and a few system
# features), which it would warn about on every start.
sse2_cpu=qemu64
sse2_numpy_cpu=qemu64,+ssse3,+sse4.1,+sse4.2,+popcnt
haswell_cpu=Haswell-noTSX,-pcid,-x2apic,-tsc-deadline,-invpcid
emulated_tests() {  # emulated_tests INTERPRETER ENGINE-CPU PYTHON-CPU HAS-AVX2-AND-F16C(yes/no)
  need_qemu || return 1
  local engine_cpu=$2 py_cpu=$3 expect=$4
  [ -x build/engine-tests/engine_tests ] || engine_tests >/dev/null || return 1
  qemu-x86_64 -cpu "$engine_cpu" build/engine-tests/engine_tests --gtest_brief=1 || return 1
  local venv; venv=$(scripts/venv.sh "$1" test) || return 1
  "$venv/bin/python" -m pip install --no-build-isolation -q . || return 1
  local wrapper=$venv/bin/python-emulated-${py_cpu%%[-,]*}
  printf '#!/bin/sh\nexec qemu-x86_64 -cpu %s -0 "$0" "%s" "$@"\n' "$py_cpu" "$venv/bin/python" >"$wrapper"
  chmod +x "$wrapper"
  # numpy reads CPUID itself: the emulated processor must offer AVX2 and
  # F16C exactly when the model should (the engine suite has just checked
  # that the engine's answers agree with CPUID).
  "$wrapper" -c 'import sys
from numpy._core._multiarray_umath import __cpu_features__ as f
got = (f["AVX2"], f["F16C"])
if got != (sys.argv[1] == "yes",) * 2: sys.exit("emulated processor offers AVX2, F16C = %s, %s" % got)' "$expect" \
    || return 1
  (cd tests/python && CORVANET_EMULATED=1 "$wrapper" -m pytest -q -p no:cacheprovider .)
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

# The interpreter of that version if there is one, else the first.
pick_python() {  # pick_python MAJOR.MINOR
  local py
  for py in $pythons; do
    "$py" -c 'import sys; sys.exit("%d.%d" % sys.version_info[:2] != sys.argv[1])' "$1" && { echo "$py"; return; }
  done
  echo "$pythons" | head -n 1
}
version_of() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }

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
main_py=$(pick_python 3.13)
main_v=$(version_of "$main_py")
stage "engine tests (C++)" engine_tests
if [ $quick = 1 ]; then
  stage "python tests ($main_v)" python_tests "$main_py"
else
  for py in $pythons; do
    stage "python tests ($(version_of "$py"))" python_tests "$py"
  done
  stage "text tests on tokenizers 0.x ($main_v)" text_tests_tokenizers0 "$main_py"
  stage "emulated SSE2 processor (qemu64, $main_v)" emulated_tests "$main_py" "$sse2_cpu" "$sse2_numpy_cpu" no
  stage "emulated AVX2 processor (Haswell, $main_v)" emulated_tests "$main_py" "$haswell_cpu" "$haswell_cpu" yes
  stage "engine tests (ASan/UBSan)" engine_tests_asan
  stage "python tests (ASan/UBSan, $main_v)" python_tests_asan "$main_py"
  if command -v valgrind >/dev/null; then
    stage "engine tests (valgrind)" engine_tests_valgrind
  fi
  stage "wheel (manylinux, fresh venv)" wheel_test "$main_py"
  stage "fuzz (bounded)" scripts/fuzz.sh 30
fi

echo
if [ $failed -gt 0 ]; then
  echo "failed stages: ${failures[*]}"
fi
echo "stages: $passed passed, $failed failed"
[ $failed -eq 0 ]
