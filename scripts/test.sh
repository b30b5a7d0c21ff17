#!/usr/bin/env bash
# test.sh [--quick | --list | STAGE...]: runs the tests, stage by stage (the
# table below; --list prints it). With no argument, every default stage; with
# STAGE names, those alone; with --quick, the edit-test loop: the engine suite
# and pytest on one interpreter. The Debian packages the chosen stages need
# are installed first, in one apt-get run without recommended packages, when
# this runs as root (otherwise it says what to install); the Python packages
# go into .venv/ from PyPI, pinned by lock/ (scripts/lock.sh moves the lock;
# the stage "latest" runs the suite on the newest releases instead).
#
# Stages that share nothing run side by side: after one preparation step (the
# environments, the module's wheel per interpreter, the engine build), each
# job runs in a process of its own with its output in build/logs/JOB.log; the
# logs are printed in the table's order as the jobs end, then a table of job
# times. JOBS caps the parallelism (default: every core): pytest spreads test
# files over up to JOBS/2 workers (at most 4) in each job, jobs run side by
# side while their workers (one for a job without pytest) fit in JOBS, and
# builds take -j JOBS. Every build here treats warnings as errors.
# STAGE_TIMEOUT (seconds, default 2700) ends a job that runs longer.
set -u
cd "$(dirname "$0")/.."
top=$(pwd)

# The stages, in the order of a full run: name, the Debian packages it
# needs ("-": none beyond a compiler and binutils), what it runs. "latest"
# runs only when named.
read -r -d '' stage_table <<'TABLE'
engine            libgtest-dev                  the engine's C++ suite (g++), under CTest
python            python3-torch                 the Python suite (pytest, stubtest, mypy) on each Python 3.12+ found
tokenizers0       -                             the text package's suites once more on tokenizers 0.x
docs              python3-torch                 the documentation: mkdocs build --strict, and every code block of README.md and docs/ run
demo              -                             the README's main job end to end, as a reader runs it: scripts/demo.sh
emulated-sse2     qemu-user,libgtest-dev        the engine suite and the extension modules' suites on an SSE2-only processor (qemu64)
emulated-nehalem  qemu-user                     the whole Python suite on an emulated processor without AVX (Nehalem, x86-64-v2)
emulated-avx2     qemu-user,libgtest-dev        both suites on an emulated processor with AVX2 and F16C (Haswell)
asan-engine       libgtest-dev                  the engine suite built with AddressSanitizer and UBSan
asan-python       -                             the suites of native code (the Python suite but the pure-Python package's) against the sanitized build
valgrind          valgrind,libgtest-dev         the engine suite under memcheck
zig-engine        libgtest-dev,qemu-user        the engine suite built by the wheel's toolchain (zig's clang), natively and emulated
wheel             -                             each portable wheel in a fresh venv without a compiler: tag, symbols, its files, the suites of native code
sdist             -                             the sdist built, then installed from its archive into a fresh venv
fuzz              clang-19,libclang-rt-19-dev   each libFuzzer target for 30 s
latest            python3-torch                 the Python suite on the newest releases of every package, not the lock (only when named)
TABLE
stage_names() { echo "$stage_table" | awk '{print $1}'; }
default_stages() { stage_names | grep -vx latest; }
stage_packages() { echo "$stage_table" | awk -v s="$1" '$1 == s && $2 != "-" {gsub(",", " ", $2); print $2}'; }

usage() {
  echo "usage: scripts/test.sh [--quick | --list | STAGE...]"
  echo "stages:"
  echo "$stage_table" | sed 's/^/  /'
}

quick=0
job_mode=""
selected=()
case "${1:-}" in
  "") mapfile -t selected < <(default_stages) ;;
  --quick) quick=1; selected=(engine python) ;;
  --list) usage; exit 0 ;;
  --job) job_mode=$2 ;;  # internal: runs one job (see run_jobs)
  -*) usage >&2; exit 2 ;;
  *)
    for name in "$@"; do
      stage_names | grep -qx -- "$name" || { echo "unknown stage: $name" >&2; usage >&2; exit 2; }
    done
    selected=("$@")
    ;;
esac
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1
export JOBS=$jobs
workers=$((jobs / 2)); [ $workers -lt 1 ] && workers=1; [ $workers -gt 4 ] && workers=4
# Jobs run side by side while the cores they keep busy (job_width) fit in
# JOBS, so that the tests bounded in time or memory keep their room.
# Warnings are errors in every build made here (users' builds leave them
# warnings): CMake runs below take the flag, pip's builds and fuzz.sh read
# CMAKE_ARGS.
werror=-DCORVANET_WERROR=ON
[ -n "$job_mode" ] || export CMAKE_ARGS="$werror${CMAKE_ARGS:+ $CMAKE_ARGS}"
# The tests' own copy of the hub's models (tests/python/hub_models.py), so
# a run never depends on (nor fills) the user's cache; the HF_HUB_* settings
# of the environment pass on as they are.
export CORVANET_HF_HOME=${CORVANET_HF_HOME:-$top/build/hf-cache}
export HF_HOME=$CORVANET_HF_HOME
# A test that needs the hub fails, not skips, when it cannot reach it in CI.
export CI=${CI:-}

# ---- presence checks: each job says what it lacks instead of failing obscurely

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

# ---- interpreters and environments

pythons=$(scripts/find-python.sh --all) || exit 1
# The interpreter of that version if there is one, else the first.
pick_python() {  # pick_python MAJOR.MINOR
  local py
  for py in $pythons; do
    "$py" -c 'import sys; sys.exit("%d.%d" % sys.version_info[:2] != sys.argv[1])' "$1" && { echo "$py"; return; }
  done
  echo "$pythons" | head -n 1
}
version_of() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }
main_py=$(pick_python 3.13)
main_v=$(version_of "$main_py")

# The module's wheel for one interpreter, built once by g++ in the prepare
# step and installed into every environment that tests the plain build.
package_wheel() {  # package_wheel VERSION
  ls "$top/build/package/py$1"/*.whl 2>/dev/null | head -n 1
}
build_package() {  # build_package INTERPRETER
  local v; v=$(version_of "$1")
  local venv; venv=$(scripts/venv.sh "$1" build) || return 1
  rm -rf "build/package/py$v" && mkdir -p "build/package/py$v" \
    && PATH="$venv/bin:$PATH" "$venv/bin/python" -m pip wheel --no-build-isolation --no-deps -q \
        -w "build/package/py$v" .
}
# install_module INTERPRETER SET: the module's wheel into the set's
# environment (the prepare step, before any job uses it).
install_module() {
  local v; v=$(version_of "$1")
  local venv; venv=$(scripts/venv.sh "$1" "$2") || return 1
  local wheel; wheel=$(package_wheel "$v")
  [ -n "$wheel" ] || { echo "error: no wheel of the module for Python $v in build/package" >&2; return 1; }
  "$venv/bin/python" -m pip install -q --no-deps --force-reinstall "$wheel" >"$venv/.module.log" 2>&1 \
    || { cat "$venv/.module.log" >&2; return 1; }
}
# test_env INTERPRETER SET: the set's environment, the module installed in it.
test_env() {
  local venv; venv=$(scripts/venv.sh "$1" "$2") || return 1
  "$venv/bin/python" -c 'import corvanet_py' 2>/dev/null \
    || { echo "error: the module is not installed in $venv (scripts/test.sh installs it before the jobs)" >&2; return 1; }
  echo "$venv"
}

# job_uses CORES: tells the scheduler that this job now keeps that many
# cores busy (pytest_suite's serial half one), so another job can take the
# rest.
job_uses() {
  [ -n "${CORVANET_JOB_WIDTH_FILE:-}" ] && echo "$1" >"$CORVANET_JOB_WIDTH_FILE"
  return 0
}

# pytest_suite PYTHON [ARGS...]: the suite of the current folder, its
# independent files spread over the workers, then the tests marked serial
# (they measure memory under a cgroup, time or processes) alone. Exit code 5
# (nothing selected) is no failure for the serial half alone.
pytest_suite() {
  local python=$1; shift
  local status=0
  "$python" -m pytest -q -p no:cacheprovider -n "$workers" --dist loadfile -m "not serial" "$@" || status=$?
  job_uses 1
  local serial=0
  "$python" -m pytest -q -p no:cacheprovider -p no:xdist -m serial "$@" || serial=$?
  [ $serial -eq 5 ] && serial=0
  [ $status -eq 0 ] && [ $serial -eq 0 ]
}

# ---- the jobs

engine_build() {
  need_gtest || return 1
  local venv; venv=$(scripts/venv.sh "$main_py" build) || return 1
  PATH="$venv/bin:$PATH" cmake -S . -B build/engine-tests -G Ninja "$werror" \
      -DCMAKE_BUILD_TYPE=Release -DCORVANET_BUILD_TESTS=ON -DCORVANET_BUILD_EXTENSION=OFF >/dev/null \
    && PATH="$venv/bin:$PATH" cmake --build build/engine-tests -j "$jobs"
}

engine_tests() {
  local venv; venv=$(scripts/venv.sh "$main_py" build) || return 1
  [ -x build/engine-tests/engine_tests ] || engine_build || return 1
  (cd build/engine-tests && PATH="$venv/bin:$PATH" ctest --output-on-failure -j "$jobs")
}

python_tests() {  # python_tests INTERPRETER
  local venv; venv=$(test_env "$1" test) || return 1
  (cd tests/python && pytest_suite "$venv/bin/python" .)
}

# The suite on the newest releases, in an environment of its own, so drift
# is found on purpose.
latest_tests() {  # latest_tests INTERPRETER
  local venv; venv=$(CORVANET_UNLOCKED=1 scripts/venv.sh "$1" test) || return 1
  "$venv/bin/python" -m pip list --format=freeze 2>/dev/null | grep -iE '^(numpy|mypy|tokenizers|dask|pyarrow)=='
  "$venv/bin/python" -m pip install -q --no-deps --force-reinstall "$(package_wheel "$(version_of "$1")")" || return 1
  (cd tests/python && pytest_suite "$venv/bin/python" .)
}

# The text suite once more on the tokenizers 0.x line, in an environment of
# its own (the test set holds 1.x).
text_tests_tokenizers0() {  # text_tests_tokenizers0 INTERPRETER
  local venv; venv=$(test_env "$1" test-tokenizers0) || return 1
  (cd tests/python && pytest_suite "$venv/bin/python" test_text_*.py) || return 1
  # The pages whose blocks go from texts to token IDs, on this tokenizers too.
  "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/docs -k "README or bulk or corvanet_py"
}

# The documentation site, built as it is published (a warning fails it), and
# every code block of README.md and docs/*.md run by tests/docs/run_blocks.py,
# once per run: the blocks exercise no processor path of their own. The site
# goes to build/site. A block that needs torch runs under the system Python,
# where Debian's python3-torch installs.
docs_tests() {  # docs_tests INTERPRETER
  local venv; venv=$(test_env "$1" docs) || return 1
  NO_MKDOCS_2_WARNING=1 "$venv/bin/mkdocs" build --strict --quiet --site-dir "$top/build/site" || return 1
  # The pages whose blocks install the clone into this environment run
  # first and alone; the others then side by side. Their distillations share
  # one cache, fresh for each run (tests/docs/run_blocks.py says how).
  local status=0
  export CORVANET_DOCS_DISTILL_CACHE=$top/build/docs-distill-cache
  rm -rf "$CORVANET_DOCS_DISTILL_CACHE"
  "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/docs -k "README or install" || status=1
  "$venv/bin/python" -m pytest -q -p no:cacheprovider -n "$workers" tests/docs -k "not README and not install" \
    || status=1
  return $status
}

# The suites once more on emulated processors, so the kernels and the
# dispatch of a processor other than this one are tested on every run, and an
# instruction that slipped past its feature check ends in SIGILL. A wrapper
# named as the interpreter (qemu's -0) makes the tests' child processes
# emulated too. CORVANET_EMULATED=1 leaves out the tests marked not_emulated
# (they exercise no processor path), and tells the NaN payload tests that
# qemu's TCG does not keep the first source's NaN when two meet, as x86 does,
# so there they check that both modules agree.
# - qemu64 is SSE2 alone. numpy 2.4 and newer need x86-64-v2 (SSSE3, SSE4.1,
#   SSE4.2, POPCNT), so that processor gets the environment test-sse2, whose
#   lock holds the last numpy that runs on it, and the suites of the
#   extension modules, which need numpy, safetensors and hypothesis alone.
# - Nehalem is x86-64-v2 without AVX: the whole suite, on the locked numpy.
# - Haswell has AVX2, F16C and FMA; its model leaves out what TCG cannot
#   emulate (TSX and a few system features), which it would warn about on
#   every start.
sse2_cpu=qemu64
nehalem_cpu=Nehalem
haswell_cpu=Haswell-noTSX,-pcid,-x2apic,-tsc-deadline,-invpcid
extension_suites=(test_module.py test_construct.py test_embed_tokens.py test_keyword_binding.py
  test_hostile_files.py test_nan_payloads.py test_sequence_lengths.py test_weights_file_limits.py
  test_batch.py test_batch_threads.py test_stress.py)
emulated_tests() {  # emulated_tests INTERPRETER CPU SET HAS-AVX2-AND-F16C(yes/no) [TEST-FILE...]
  need_qemu || return 1
  local py=$1 cpu=$2 set_name=$3 expect=$4; shift 4
  if [ -x build/engine-tests/engine_tests ] && [ "$cpu" != "$nehalem_cpu" ]; then
    qemu-x86_64 -cpu "$cpu" build/engine-tests/engine_tests --gtest_brief=1 || return 1
  fi
  local venv; venv=$(test_env "$py" "$set_name") || return 1
  local wrapper=$venv/bin/python-emulated-${cpu%%[-,]*}
  printf '#!/bin/sh\nexec qemu-x86_64 -cpu %s -0 "$0" "%s" "$@"\n' "$cpu" "$venv/bin/python" >"$wrapper"
  chmod +x "$wrapper"
  # numpy reads CPUID itself: the emulated processor must offer AVX2 and
  # F16C exactly when the model should (the engine suite has just checked
  # that the engine's answers agree with CPUID).
  "$wrapper" -c 'import sys
from numpy._core._multiarray_umath import __cpu_features__ as f
got = (f["AVX2"], f["F16C"])
if got != (sys.argv[1] == "yes",) * 2: sys.exit("emulated processor offers AVX2, F16C = %s, %s" % got)' "$expect" \
    || return 1
  local files=("$@"); [ ${#files[@]} -gt 0 ] || files=(.)
  (cd tests/python && CORVANET_EMULATED=1 pytest_suite "$wrapper" "${files[@]}")
}

# Sanitizer reports end the run (halt_on_error, no recovery compiled in).
sanitizer_options() {
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  export ASAN_OPTIONS=detect_leaks=$1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1
}

engine_tests_asan() {
  need_gtest || return 1
  local venv; venv=$(scripts/venv.sh "$main_py" build) || return 1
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
# module goes into its own directory, ahead of the environment's plain build
# on the path.
#
# The suites of the pure-Python package stay out of it (and out of the
# portable wheel's stage): the corpus command, the distillation, search, the
# hub and the type stub reach native code only through TextModel,
# check_texts and the memory judgement, on ordinary inputs, and under a
# coverage build they run no line of it that the suites of the extension
# modules and TextModel (which do run here) leave out; here they would only
# repeat those lines for many minutes.
pure_python_ignored=(--ignore-glob='test_corpus_*.py' --ignore-glob='test_distill_*.py'
  --ignore-glob='test_search.py' --ignore-glob='test_hub.py' --ignore-glob='test_examples.py'
  --ignore-glob='test_stub.py')
python_tests_asan() {  # python_tests_asan INTERPRETER
  local venv; venv=$(test_env "$1" test) || return 1
  local build_venv; build_venv=$(scripts/venv.sh "$1" build) || return 1
  local v; v=$(version_of "$1")
  local site=$top/build/asan-py$v/site
  # A fresh folder: compiled files of an earlier build could be taken for the new sources.
  rm -rf "$site"
  PATH="$build_venv/bin:$PATH" "$build_venv/bin/python" -m pip install --no-build-isolation --no-deps -q --upgrade \
      --target "$site" -C cmake.define.CORVANET_SANITIZE=ON -C cmake.build-type=RelWithDebInfo \
      -C "build-dir=build/asan-{wheel_tag}" . || return 1
  local runtime; runtime="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
  (sanitizer_options 0 && export ASAN_OPTIONS=$ASAN_OPTIONS:allocator_may_return_null=1 \
    && export LD_PRELOAD=$runtime PYTHONMALLOC=malloc PYTHONPATH=$site CORVANET_SANITIZED=1 \
    && "$venv/bin/python" -c 'import sys, corvanet_py
if not corvanet_py.__file__.startswith(sys.argv[1]): sys.exit("not the sanitizer build: " + corvanet_py.__file__)' "$site" \
    && cd tests/python && pytest_suite "$venv/bin/python" . "${pure_python_ignored[@]}")
}

# The plain engine suite once more under memcheck: leaks and uninitialised
# reads that the sanitizer build does not look for. Valgrind converts a
# 64-bit integer to binary32 by way of binary64, rounding twice, so the test
# of that rounding cannot pass under it and is left out.
engine_tests_valgrind() {
  need valgrind valgrind have valgrind || return 1
  [ -x build/engine-tests/engine_tests ] || engine_build >/dev/null || return 1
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
  local venv; venv=$(scripts/venv.sh "$main_py" build) || return 1
  local zig; zig=$(scripts/zig.sh "$main_py") || return 1
  PATH="$venv/bin:$PATH" cmake -S . -B build/engine-zig -G Ninja -DCMAKE_BUILD_TYPE=Release "$werror" \
      -DCMAKE_CXX_COMPILER="$zig/c++" -DCMAKE_AR="$zig/ar" -DCMAKE_RANLIB="$zig/ranlib" \
      -DCORVANET_GTEST_SOURCE=$gtest_source -DCORVANET_BUILD_TESTS=ON -DCORVANET_BUILD_EXTENSION=OFF >/dev/null \
    && PATH="$venv/bin:$PATH" cmake --build build/engine-zig -j "$jobs" \
    && (cd build/engine-zig && PATH="$venv/bin:$PATH" ctest --output-on-failure -j "$jobs") \
    && qemu-x86_64 -cpu "$sse2_cpu" build/engine-zig/engine_tests --gtest_brief=1 \
    && qemu-x86_64 -cpu "$haswell_cpu" build/engine-zig/engine_tests --gtest_brief=1
}

# The portable wheel, installed into a fresh environment holding only the
# test packages, whose PATH has no compiler (the environment's bin, and nm
# and objdump, with which tests read symbol tables). auditwheel must read the
# same tag from the wheel as its name carries; portable.py scans every
# symbol version; same_files.py proves that the wheel's files other than
# its shared objects are those of the plain build's wheel, whose pure-Python
# suites the python stage runs; then the rest of the Python suite runs
# against it.
wheel_test() {  # wheel_test INTERPRETER
  local v; v=$(version_of "$1")
  local wheel; wheel=$(scripts/wheel.sh "$1") || return 1
  local tag=${wheel##*-}; tag=${tag%.whl}
  local build_venv; build_venv=$(scripts/venv.sh "$1" build) || return 1
  local shown; shown=$("$build_venv/bin/auditwheel" show "$wheel" 2>&1) || { echo "$shown"; return 1; }
  if ! echo "$shown" | tr -s ' \n' '  ' | grep -qF "consistent with the following platform tag: \"$tag\""; then
    echo "$shown"; echo "error: auditwheel does not read the tag $tag from $wheel" >&2; return 1
  fi
  local fresh=$top/build/wheel-venv-py$v tools=$top/build/wheel-tools-py$v
  rm -rf "$fresh" "$tools" && mkdir -p "$tools" && ln -s "$(command -v nm)" "$(command -v objdump)" "$tools"/ \
    && scripts/venv.sh "$1" test "$fresh" >/dev/null || return 1
  local path=$fresh/bin:$tools
  env PATH="$path" "$fresh/bin/python" -m pip install -q --no-index --no-deps "$wheel" \
    && (cd "$fresh" && env PATH="$path" "$fresh/bin/python" "$top/tests/wheel/portable.py" "$wheel") \
    && "$fresh/bin/python" tests/wheel/same_files.py "$wheel" "$(package_wheel "$v")" \
    && (cd tests/python && PATH="$path" pytest_suite "$fresh/bin/python" . "${pure_python_ignored[@]}")
}

# The source distribution as PEP 517 makes it (scikit-build-core's own
# build_sdist), then installed from the archive alone into a fresh
# environment, build isolation and all, as a user's `pip install` would; the
# lock constrains the isolated build's tools too.
sdist_test() {  # sdist_test INTERPRETER
  local venv; venv=$(scripts/venv.sh "$1" build) || return 1
  local v; v=$(version_of "$1")
  local out=$top/build/sdist fresh=$top/build/sdist-venv
  rm -rf "$out" "$fresh" && mkdir -p "$out" || return 1
  local name; name=$("$venv/bin/python" -c 'import sys
from scikit_build_core.build import build_sdist
print(build_sdist(sys.argv[1]))' "$out" | tail -n 1) || return 1
  local stray; stray=$(tar -tzf "$out/$name" | grep -E '^[^/]+/(build|dist|\.venv[^/]*)/' | head -n 3)
  [ -z "$stray" ] || { echo "error: the sdist holds build output: $stray" >&2; return 1; }
  "$1" -m venv "$fresh" && PIP_CONSTRAINT=$top/lock/py$v.txt "$fresh/bin/python" -m pip install -q "$out/$name" \
    && (cd "$fresh" && "$fresh/bin/python" "$top/tests/wheel/smoke.py")
}

# ---- jobs of the chosen stages, run side by side

# job_list: one line per job, "ID TITLE", in the table's order.
job_list() {
  local name py
  for name in "${selected[@]}"; do
    case $name in
      python)
        if [ $quick = 1 ]; then echo "python-$main_v python tests ($main_v)"
        else for py in $pythons; do echo "python-$(version_of "$py") python tests ($(version_of "$py"))"; done; fi ;;
      wheel) for py in $pythons; do echo "wheel-$(version_of "$py") portable wheel ($(version_of "$py")), fresh venv"; done ;;
      engine) echo "engine engine tests (C++)" ;;
      tokenizers0) echo "tokenizers0 text tests on tokenizers 0.x ($main_v)" ;;
      docs) echo "docs documentation site and every README and docs block ($main_v)" ;;
      demo) echo "demo scripts/demo.sh, the README's main job" ;;
      emulated-sse2) echo "emulated-sse2 emulated SSE2 processor (qemu64, $main_v)" ;;
      emulated-nehalem) echo "emulated-nehalem emulated processor without AVX (Nehalem, $main_v)" ;;
      emulated-avx2) echo "emulated-avx2 emulated AVX2 processor (Haswell, $main_v)" ;;
      asan-engine) echo "asan-engine engine tests (ASan/UBSan)" ;;
      asan-python) echo "asan-python python tests (ASan/UBSan, $main_v)" ;;
      valgrind) echo "valgrind engine tests (valgrind)" ;;
      zig-engine) echo "zig-engine engine tests (zig c++, glibc 2.28)" ;;
      sdist) echo "sdist sdist installed from its archive ($main_v), fresh venv" ;;
      fuzz) echo "fuzz fuzz (bounded)" ;;
      latest) echo "latest python tests on the newest releases ($main_v)" ;;
    esac
  done
}

run_job() {  # run_job ID: the body of one job
  local py
  case $1 in
    engine) engine_tests ;;
    python-*) python_tests "$(pick_python "${1#python-}")" ;;
    wheel-*) wheel_test "$(pick_python "${1#wheel-}")" ;;
    tokenizers0) text_tests_tokenizers0 "$main_py" ;;
    docs) docs_tests "$main_py" ;;
    demo) bash scripts/demo.sh ;;
    emulated-sse2) emulated_tests "$main_py" "$sse2_cpu" test-sse2 no "${extension_suites[@]}" ;;
    emulated-nehalem) emulated_tests "$main_py" "$nehalem_cpu" test no ;;
    emulated-avx2) emulated_tests "$main_py" "$haswell_cpu" test yes ;;
    asan-engine) engine_tests_asan ;;
    asan-python) python_tests_asan "$main_py" ;;
    valgrind) engine_tests_valgrind ;;
    zig-engine) engine_tests_zig ;;
    sdist) sdist_test "$main_py" ;;
    fuzz) scripts/fuzz.sh 30 ;;
    latest) latest_tests "$main_py" ;;
    *) echo "unknown job: $1" >&2; return 2 ;;
  esac
}

# cpu_seconds FILE: the whole seconds of the output of times in FILE (a
# shell's user and system time, and its children's).
cpu_seconds() {
  awk '{ for (i = 1; i <= NF; i++) { split($i, t, "m"); sub("s", "", t[2]); s += t[1] * 60 + t[2] } }
    END { printf "%d\n", s + 0.5 }' "$1"
}

# A job runs in a process of its own (see start_job). Started in the
# background, it has SIGINT ignored, as its children do: tests that send
# signals set their children's dispositions themselves.
if [ -n "$job_mode" ]; then
  run_job "$job_mode"
  status=$?
  # The job's processor seconds (user and system, its own and those of the
  # processes it waited for), beside its log for the table of job times.
  # times runs in this shell (in a pipe it would count a subshell's).
  times >"$top/build/logs/$job_mode.times"
  cpu_seconds "$top/build/logs/$job_mode.times" >"$top/build/logs/$job_mode.cpu"
  exit $status
fi

# What the jobs share is made once, before any starts, so no two jobs
# write the same environment or build tree: the environments (side by side),
# the module's wheel per interpreter, zig, and the engine build.
prepare() {
  local want_build=0 want_engine=0 want_zig=0 name py
  local sets=()  # "INTERPRETER SET"
  for name in "${selected[@]}"; do
    case $name in
      python) if [ $quick = 1 ]; then sets+=("$main_py test"); else for py in $pythons; do sets+=("$py test"); done; fi ;;
      asan-python|emulated-nehalem|emulated-avx2|latest) sets+=("$main_py test") ;;
      emulated-sse2) sets+=("$main_py test-sse2"); want_engine=1 ;;
      tokenizers0) sets+=("$main_py test-tokenizers0") ;;
      docs) sets+=("$main_py docs") ;;
      demo) sets+=("$main_py examples") ;;
      wheel) want_zig=1; for py in $pythons; do sets+=("$py test"); done ;;
      zig-engine) want_zig=1 ;;
      engine|valgrind) want_engine=1 ;;
    esac
  done
  case " ${selected[*]} " in *" emulated-avx2 "*) want_engine=1 ;; esac
  local interpreters=("$main_py") line
  for line in "${sets[@]}"; do
    py=${line% *}
    case " ${interpreters[*]} " in *" $py "*) ;; *) interpreters+=("$py") ;; esac
  done
  echo "==> preparing: environments (${#sets[@]} sets), the module's wheel per interpreter$([ $want_engine = 1 ] && echo ", the engine build")"
  local pids=() failed_prep=0 pid
  for py in "${interpreters[@]}"; do scripts/venv.sh "$py" build >/dev/null & pids+=($!); done
  for pid in "${pids[@]}"; do wait "$pid" || failed_prep=1; done
  [ $failed_prep = 0 ] || return 1
  pids=()
  for line in $(printf '%s\n' "${sets[@]}" | sort -u | tr ' ' '|'); do
    scripts/venv.sh "${line%|*}" "${line#*|}" >/dev/null & pids+=($!)
  done
  for py in "${interpreters[@]}"; do
    case " ${sets[*]} " in *"$py "*) build_package "$py" & pids+=($!) ;; esac
  done
  if [ $want_zig = 1 ]; then scripts/zig.sh "$main_py" >/dev/null & pids+=($!); fi
  if [ $want_engine = 1 ] && ! engine_build >build/engine-build.log 2>&1; then
    cat build/engine-build.log; failed_prep=1
  fi
  for pid in "${pids[@]}"; do wait "$pid" || failed_prep=1; done
  [ $failed_prep = 0 ] || return 1
  pids=()
  for line in $(printf '%s\n' "${sets[@]}" | sort -u | tr ' ' '|'); do
    install_module "${line%|*}" "${line#*|}" & pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed_prep=1; done
  [ $failed_prep = 0 ]
}

packages=()
for name in "${selected[@]}"; do
  for p in $(stage_packages "$name"); do
    case " ${packages[*]} " in *" $p "*) ;; *) packages+=("$p") ;; esac
  done
done
install_packages "${packages[@]}"
mkdir -p build/logs

mapfile -t job_lines < <(job_list)
ids=() titles=()
for line in "${job_lines[@]}"; do ids+=("${line%% *}"); titles+=("${line#* }"); done

# Stopped while preparing (Ctrl-C, or a TERM from a time limit), the
# environments and builds started in the background are stopped with it,
# each with the processes it started, instead of running on as orphans.
children_of() {  # read from /proc: no procps on a bare machine
  grep -l "^PPid:[[:space:]]*$1\$" /proc/[0-9]*/status 2>/dev/null | cut -d/ -f3
}
stop_tree() {  # stop_tree PID: PID and every process below it, the deepest first
  local child
  for child in $(children_of "$1"); do stop_tree "$child"; done
  kill -TERM "$1" 2>/dev/null
}
stop_prepare() {
  local child
  trap - INT TERM
  for child in $(children_of $$); do stop_tree "$child"; done
  echo; echo "interrupted while preparing: the environments and builds under way were stopped"
  exit 130
}
trap stop_prepare INT TERM
prep_start=$SECONDS
if ! prepare; then
  echo "==> FAILED: preparing the environments and builds ($((SECONDS - prep_start)) s)"
  echo "stages: 0 passed, ${#ids[@]} failed"
  exit 1
fi
prep_time=$((SECONDS - prep_start))
times >build/logs/prepare.times
prep_cpu=$(cpu_seconds build/logs/prepare.times)
echo "==> prepared ($prep_time s); running ${#ids[@]} jobs side by side on $jobs cores, pytest on $workers workers each"

declare -A pid_of=() start_of=() time_of=() status_of=()
timeout_s=${STAGE_TIMEOUT:-2700}
stop_all() {
  local id
  for id in "${!pid_of[@]}"; do kill -TERM -- "-${pid_of[$id]}" 2>/dev/null; done
  echo; echo "interrupted: the jobs were stopped (their logs are in build/logs/)"
  exit 130
}
trap stop_all INT TERM
start_job() {  # start_job INDEX: the job in a process group of its own
  local id=${ids[$1]}
  start_of[$id]=$SECONDS
  rm -f "build/logs/$id.cpu" "build/logs/$id.width"
  CORVANET_JOB_WIDTH_FILE=$top/build/logs/$id.width \
    setsid timeout --kill-after=60 "$timeout_s" bash scripts/test.sh --job "$id" </dev/null >"build/logs/$id.log" 2>&1 &
  pid_of[$id]=$!
}
finish_job() {  # finish_job ID STATUS
  time_of[$1]=$((SECONDS - ${start_of[$1]}))
  status_of[$1]=$2
  [ "$2" = 124 ] && echo "(ended after $timeout_s s: STAGE_TIMEOUT)" >>"build/logs/$1.log"
  unset "pid_of[$1]"
}

# The cores a job keeps busy: its pytest workers, or one for the jobs that
# run one process at a time for most of their time (builds aside, whose
# bursts of -j JOBS are short).
job_width() {  # job_width ID
  case $1 in
    python-*|wheel-*|asan-python|docs|tokenizers0|emulated-*|latest) echo "$workers" ;;
    *) echo 1 ;;
  esac
}

# The longest jobs start first (the logs still print in the table's order);
# the first waiting job takes the cores that are free, and later jobs that
# fit in what is left go ahead of the others, so no core waits while there
# is work for it.
longest_first="python-3.13 python-3.12 python-3.14 asan-python emulated-avx2 emulated-nehalem wheel-3.13 wheel-3.12
  wheel-3.14 docs latest tokenizers0 emulated-sse2 demo zig-engine asan-engine fuzz sdist valgrind engine"
order=()
for id in $longest_first; do
  for i in "${!ids[@]}"; do [ "${ids[$i]}" = "$id" ] && order+=("$i"); done
done
for i in "${!ids[@]}"; do
  case " ${order[*]} " in *" $i "*) ;; *) order+=("$i") ;; esac
done
declare -A width_of=()
used=0 printed=0 passed=0 failed=0 failures=() waiting=("${order[@]}")
while [ $printed -lt ${#ids[@]} ]; do
  left=()
  for i in "${waiting[@]}"; do
    width=$(job_width "${ids[$i]}")
    # The first in line starts on any free core (else a stream of narrow jobs
    # could keep it waiting); the others where they fit.
    if [ $used -lt "$jobs" ] && { [ ${#left[@]} -eq 0 ] || [ $((used + width)) -le "$jobs" ]; }; then
      start_job "$i"; width_of[${ids[$i]}]=$width; used=$((used + width))
    else
      left+=("$i")
    fi
  done
  waiting=("${left[@]}")
  # Wait for any job, or a few seconds (a job may have said it needs fewer
  # cores now), then reap every job that has ended.
  sleep 5 & sleeper=$!
  wait -n 2>/dev/null
  kill "$sleeper" 2>/dev/null; wait "$sleeper" 2>/dev/null
  used=0
  for id in "${!pid_of[@]}"; do
    if ! kill -0 "${pid_of[$id]}" 2>/dev/null; then
      wait "${pid_of[$id]}"; finish_job "$id" $?
    else
      now=$(cat "build/logs/$id.width" 2>/dev/null) && [[ $now =~ ^[0-9]+$ ]] && [ "$now" -lt "${width_of[$id]}" ] \
        && width_of[$id]=$now
      used=$((used + ${width_of[$id]}))
    fi
  done
  # Print the logs of the jobs that have ended, in order.
  while [ $printed -lt ${#ids[@]} ] && [ -n "${status_of[${ids[$printed]}]:-}" ]; do
    id=${ids[$printed]}
    echo "==> $id: ${titles[$printed]}"
    cat "build/logs/$id.log"
    if [ "${status_of[$id]}" = 0 ]; then
      passed=$((passed + 1)); echo "==> passed: $id (${time_of[$id]} s)"
    else
      failed=$((failed + 1)); failures+=("$id"); echo "==> FAILED: $id (${time_of[$id]} s)"
    fi
    printed=$((printed + 1))
  done
done

echo
echo "job times (seconds of wall clock and of processor; jobs ran side by side on $jobs cores):"
printf '  %-18s %6s %6s  %s\n' job wall cpu result
printf '  %-18s %6s %6s  %s\n' prepare "$prep_time" "$prep_cpu" passed
cpu_sum=$prep_cpu
for i in "${!ids[@]}"; do
  id=${ids[$i]}
  cpu=$(cat "build/logs/$id.cpu" 2>/dev/null) || cpu="?"
  [[ $cpu =~ ^[0-9]+$ ]] && cpu_sum=$((cpu_sum + cpu))
  printf '  %-18s %6s %6s  %s\n' "$id" "${time_of[$id]}" "$cpu" "$([ "${status_of[$id]}" = 0 ] && echo passed || echo FAILED)"
done
printf '  %-18s %6s %6s\n' total "$SECONDS" "$cpu_sum"
if [ $failed -gt 0 ]; then
  echo "failed: ${failures[*]}"
  echo "(scripts/test.sh STAGE runs one stage again)"
fi
echo "time: $((SECONDS / 60)) min $((SECONDS % 60)) s on $(nproc 2>/dev/null || echo '?') cores (JOBS=$jobs;" \
  "the machine's load average at the end: $(cut -d ' ' -f 1-3 /proc/loadavg 2>/dev/null || echo unknown))"
echo "stages: $passed passed, $failed failed"
[ $failed -eq 0 ]
