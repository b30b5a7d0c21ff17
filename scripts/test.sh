#!/usr/bin/env bash
# test.sh [--quick | --list | STAGE...]: runs the tests, stage by stage (the
# table below; --list prints it). With no argument, every stage; with STAGE
# names, those alone; with --quick, the edit-test loop: the engine suite and
# pytest on one interpreter. The Debian packages the chosen stages need are
# installed first, in one apt-get run without recommended packages, when this
# runs as root (otherwise it says what to install); the Python packages go
# into .venv/ from PyPI. Every build here treats warnings as errors. JOBS
# sets the build parallelism (default: every core).
set -u
cd "$(dirname "$0")/.."
top=$(pwd)

# The stages, in the order of a full run: name, the Debian packages it
# needs ("-": none beyond a compiler and binutils), what it runs.
read -r -d '' stage_table <<'TABLE'
engine         libgtest-dev                  the engine's C++ suite (g++), under CTest
python         python3-torch                 the Python suite (pytest, stubtest, mypy) on each Python 3.12+ found
tokenizers0    -                             the text package's suites once more on tokenizers 0.x
emulated-sse2  qemu-user,libgtest-dev        both suites on an emulated processor with SSE2 only (qemu64)
emulated-avx2  qemu-user,libgtest-dev        both suites on an emulated processor with AVX2 and F16C (Haswell)
asan-engine    libgtest-dev                  the engine suite built with AddressSanitizer and UBSan
asan-python    -                             the Python suite against the sanitized build
valgrind       valgrind,libgtest-dev         the engine suite under memcheck
zig-engine     libgtest-dev,qemu-user        the engine suite built by the wheel's toolchain (zig's clang), natively and emulated
wheel          -                             each portable wheel in a fresh venv without a compiler: tag, symbols, the whole Python suite
sdist          -                             the sdist built, then installed from its archive into a fresh venv
fuzz           clang-19,libclang-rt-19-dev   each libFuzzer target for 30 s
TABLE
stage_names() { echo "$stage_table" | awk '{print $1}'; }
stage_packages() { echo "$stage_table" | awk -v s="$1" '$1 == s && $2 != "-" {gsub(",", " ", $2); print $2}'; }

usage() {
  echo "usage: scripts/test.sh [--quick | --list | STAGE...]"
  echo "stages:"
  echo "$stage_table" | sed 's/^/  /'
}

quick=0
selected=()
case "${1:-}" in
  "") mapfile -t selected < <(stage_names) ;;
  --quick) quick=1; selected=(engine python) ;;
  --list) usage; exit 0 ;;
  -*) usage >&2; exit 2 ;;
  *)
    for name in "$@"; do
      stage_names | grep -qx -- "$name" || { echo "unknown stage: $name" >&2; usage >&2; exit 2; }
    done
    selected=("$@")
    ;;
esac
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
export JOBS=$jobs
# Warnings are errors in every build made here (users' builds leave them
# warnings): CMake runs below take the flag, pip's builds and fuzz.sh read
# CMAKE_ARGS.
werror=-DCORVANET_WERROR=ON
export CMAKE_ARGS="$werror${CMAKE_ARGS:+ $CMAKE_ARGS}"
passed=0
failed=0
failures=()

stage() {  # stage NAME COMMAND...: runs one job of a stage, tallies and times it
  local name=$1; shift
  local start=$SECONDS
  echo "==> $name"
  if "$@"; then
    passed=$((passed + 1))
    echo "==> passed: $name ($((SECONDS - start)) s)"
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "==> FAILED: $name ($((SECONDS - start)) s)"
  fi
}

# The Debian packages of the chosen stages, installed in one apt-get run
# before the first stage. Recommended packages stay out: qemu-user's would
# register the emulator with the kernel for every x86-64 binary (binfmt),
# and the stages call it by name.
install_packages() {  # install_packages PACKAGE...
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null; then
    echo "==> missing Debian packages: ${missing[*]}; the stages that need them will fail"
    echo "    (as root: apt-get install --no-install-recommends ${missing[*]})"
    return 0
  fi
  apt-get update -qq >/dev/null 2>&1
  local size
  size=$(apt-get install --no-install-recommends --assume-no "${missing[@]}" 2>/dev/null | sed -n \
      -e 's/^Need to get \([0-9.,]* [kMG]\{0,1\}B\).* of archives\./\1 to download/p' \
      -e 's/^After this operation, \(.*\) of additional disk space will be used\./\1 on disk/p' | paste -sd, - | sed 's/,/, /')
  echo "==> installing Debian packages for these stages: ${missing[*]}"
  echo "    (with their dependencies, without recommended packages: ${size:-size unknown})"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 \
      "${missing[@]}" >/dev/null \
    || echo "==> apt-get failed; the stages that need ${missing[*]} will fail"
}

# Presence checks: each stage says what it lacks instead of failing obscurely.
have() { command -v "$1" >/dev/null; }
need() {  # need PACKAGE WHAT PRESENT-TEST...
  local package=$1 what=$2; shift 2
  "$@" && return 0
  echo "error: $what is missing; install Debian's $package (as root: apt-get install --no-install-recommends $package)" >&2
  return 1
}
need_gtest() { need libgtest-dev GoogleTest test -f /usr/include/gtest/gtest.h; }
need_qemu() { need qemu-user "the x86-64 user-mode emulator" have qemu-x86_64; }
# Debian's libgtest-dev also ships GoogleTest's source, which a toolchain
# with its own C++ runtime builds itself.
gtest_source=/usr/src/googletest
need_gtest_source() { need libgtest-dev "GoogleTest's source" test -f $gtest_source/CMakeLists.txt; }

engine_tests() {
  need_gtest || return 1
  local py; py=$(scripts/find-python.sh) || return 1
  local venv; venv=$(scripts/venv.sh "$py" build) || return 1
  PATH="$venv/bin:$PATH" cmake -S . -B build/engine-tests -G Ninja "$werror" \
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
# not_emulated (they exercise no processor path), and tells the NaN payload
# tests that qemu's TCG does not keep the first source's NaN when two meet,
# as x86 does, so there they check that both modules agree.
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
  PATH="$venv/bin:$PATH" cmake -S . -B build/engine-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$werror" \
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
  need valgrind valgrind have valgrind || return 1
  [ -x build/engine-tests/engine_tests ] || engine_tests >/dev/null || return 1
  valgrind -q --error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect build/engine-tests/engine_tests --gtest_brief=1 \
    --gtest_filter=-DecodeIntegers.RoundToNearestEvenAgainstIntegerReference
}

# The wheel's compiler is zig's clang with libc++, not g++ with libstdc++:
# the engine suite built by it proves the kernels behind their target
# attributes compile to the same bits and the dispatch picks them (natively,
# with AVX2 and F16C here) or leaves them (on the emulated SSE2 processor).
engine_tests_zig() {
  need_gtest_source && need_qemu || return 1
  local py; py=$(scripts/find-python.sh) || return 1
  local venv; venv=$(scripts/venv.sh "$py" build) || return 1
  local zig; zig=$(scripts/zig.sh "$py") || return 1
  PATH="$venv/bin:$PATH" cmake -S . -B build/engine-zig -G Ninja -DCMAKE_BUILD_TYPE=Release "$werror" \
      -DCMAKE_CXX_COMPILER="$zig/c++" -DCMAKE_AR="$zig/ar" -DCMAKE_RANLIB="$zig/ranlib" \
      -DCORVANET_GTEST_SOURCE=$gtest_source -DCORVANET_BUILD_TESTS=ON -DCORVANET_BUILD_EXTENSION=OFF >/dev/null \
    && PATH="$venv/bin:$PATH" cmake --build build/engine-zig -j "$jobs" \
    && (cd build/engine-zig && PATH="$venv/bin:$PATH" ctest --output-on-failure -j "$jobs") \
    && qemu-x86_64 -cpu "$sse2_cpu" build/engine-zig/engine_tests --gtest_brief=1 \
    && qemu-x86_64 -cpu "$haswell_cpu" build/engine-zig/engine_tests --gtest_brief=1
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

# The portable wheel, installed into a fresh environment holding only the
# test packages, whose PATH has no compiler (the venv's bin, and nm and
# objdump, with which tests read symbol tables). auditwheel must read the
# same tag from the wheel as its name carries; portable.py scans every
# symbol version; then the whole Python suite runs against it.
wheel_test() {  # wheel_test INTERPRETER
  local v; v=$(version_of "$1")
  local wheel; wheel=$(scripts/wheel.sh "$1") || return 1
  local tag=${wheel##*-}; tag=${tag%.whl}
  local build_venv; build_venv=$(scripts/venv.sh "$1" build) || return 1
  local shown; shown=$("$build_venv/bin/auditwheel" show "$wheel" 2>&1) || { echo "$shown"; return 1; }
  if ! echo "$shown" | tr -s ' \n' '  ' | grep -qF "consistent with the following platform tag: \"$tag\""; then
    echo "$shown"; echo "error: auditwheel does not read the tag $tag from $wheel" >&2; return 1
  fi
  local fresh=$top/build/wheel-venv-py$v tools=$top/build/wheel-tools
  rm -rf "$fresh" "$tools" && mkdir -p "$tools" && ln -s "$(command -v nm)" "$(command -v objdump)" "$tools"/ \
    && scripts/venv.sh "$1" test "$fresh" >/dev/null || return 1
  local path=$fresh/bin:$tools
  env PATH="$path" "$fresh/bin/python" -m pip install -q --no-index --no-deps "$wheel" \
    && (cd "$fresh" && env PATH="$path" "$fresh/bin/python" "$top/tests/wheel/portable.py" "$wheel") \
    && (cd tests/python && env PATH="$path" "$fresh/bin/python" -m pytest -q -p no:cacheprovider .)
}

# The source distribution as PEP 517 makes it (scikit-build-core's own
# build_sdist), then installed from the archive alone into a fresh
# environment, build isolation and all, as a user's `pip install` would.
sdist_test() {  # sdist_test INTERPRETER
  local venv; venv=$(scripts/venv.sh "$1" build) || return 1
  local out=$top/build/sdist fresh=$top/build/sdist-venv
  rm -rf "$out" "$fresh" && mkdir -p "$out" || return 1
  local name; name=$("$venv/bin/python" -c 'import sys
from scikit_build_core.build import build_sdist
print(build_sdist(sys.argv[1]))' "$out" | tail -n 1) || return 1
  local stray; stray=$(tar -tzf "$out/$name" | grep -E '^[^/]+/(build|dist|\.venv[^/]*)/' | head -n 3)
  [ -z "$stray" ] || { echo "error: the sdist holds build output: $stray" >&2; return 1; }
  "$1" -m venv "$fresh" && "$fresh/bin/python" -m pip install -q "$out/$name" \
    && (cd "$fresh" && "$fresh/bin/python" "$top/tests/wheel/smoke.py")
}

packages=()
for name in "${selected[@]}"; do
  for p in $(stage_packages "$name"); do
    case " ${packages[*]} " in *" $p "*) ;; *) packages+=("$p") ;; esac
  done
done
install_packages "${packages[@]}"

pythons=$(scripts/find-python.sh --all) || exit 1
main_py=$(pick_python 3.13)
main_v=$(version_of "$main_py")
run_stage() {  # run_stage NAME: every job of one stage
  local py
  case $1 in
    engine) stage "engine: engine tests (C++)" engine_tests ;;
    python)
      if [ $quick = 1 ]; then
        stage "python: python tests ($main_v)" python_tests "$main_py"
      else
        for py in $pythons; do stage "python: python tests ($(version_of "$py"))" python_tests "$py"; done
      fi ;;
    tokenizers0) stage "tokenizers0: text tests on tokenizers 0.x ($main_v)" text_tests_tokenizers0 "$main_py" ;;
    emulated-sse2) stage "emulated-sse2: emulated SSE2 processor (qemu64, $main_v)" \
        emulated_tests "$main_py" "$sse2_cpu" "$sse2_numpy_cpu" no ;;
    emulated-avx2) stage "emulated-avx2: emulated AVX2 processor (Haswell, $main_v)" \
        emulated_tests "$main_py" "$haswell_cpu" "$haswell_cpu" yes ;;
    asan-engine) stage "asan-engine: engine tests (ASan/UBSan)" engine_tests_asan ;;
    asan-python) stage "asan-python: python tests (ASan/UBSan, $main_v)" python_tests_asan "$main_py" ;;
    valgrind) stage "valgrind: engine tests (valgrind)" engine_tests_valgrind ;;
    zig-engine) stage "zig-engine: engine tests (zig c++, glibc 2.28)" engine_tests_zig ;;
    wheel)
      for py in $pythons; do stage "wheel: portable wheel ($(version_of "$py")), fresh venv" wheel_test "$py"; done ;;
    sdist) stage "sdist: sdist installed from its archive ($main_v), fresh venv" sdist_test "$main_py" ;;
    fuzz) stage "fuzz: fuzz (bounded)" scripts/fuzz.sh 30 ;;
  esac
}
for name in "${selected[@]}"; do
  run_stage "$name"
done

echo
if [ $failed -gt 0 ]; then
  echo "failed: ${failures[*]}"
  echo "(scripts/test.sh STAGE runs one stage again)"
fi
echo "time: $((SECONDS / 60)) min $((SECONDS % 60)) s"
echo "stages: $passed passed, $failed failed"
[ $failed -eq 0 ]
