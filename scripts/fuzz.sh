#!/usr/bin/env bash
# fuzz.sh [SECONDS [LIBFUZZER-ARGS...]]: builds the libFuzzer targets in fuzz/
# with clang through CMake (CORVANET_BUILD_FUZZERS) into build/fuzz and runs
# each for SECONDS (default 30) on a scratch copy of its seed corpus in
# tests/fuzz/, so the committed corpus does not grow. Extra arguments go to
# libFuzzer (for a long campaign, say -workers=6 -jobs=6). Crash inputs land
# in build/fuzz/artifacts/. Exits non-zero when a target fails. Extra CMake
# arguments come from CMAKE_ARGS, as pip's builds take them (the test command
# sets -DCORVANET_WERROR=ON there).
set -u
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift $(( $# > 0 ? 1 : 0 ))
out=build/fuzz

# Clang 19 or newer with its fuzzer runtime (CMakeLists.txt says why);
# Debian 12 ships clang 19 beside its default 14.
find_clang() {
  local c
  for c in clang++-21 clang++-20 clang++-19; do
    command -v "$c" >/dev/null \
      && [ -n "$(ls /usr/lib/llvm-"${c#clang++-}"/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null)" ] \
      && { echo "$c"; return 0; }
  done
  return 1
}
cxx=$(find_clang)
if [ -z "$cxx" ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  echo "==> installing clang 19 and its fuzzer runtime (clang-19, libclang-rt-19-dev: about 320 MB on disk)"
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      -o DPkg::Lock::Timeout=600 clang-19 libclang-rt-19-dev) >/dev/null
  cxx=$(find_clang)
fi
if [ -z "$cxx" ]; then
  echo "error: no clang 19 or newer with libFuzzer; install Debian's clang-19 and libclang-rt-19-dev" >&2
  exit 1
fi

# The build is CMake's fuzzer configuration; CMake and Ninja come from the
# build environment the other builds use.
py=$(scripts/find-python.sh) || exit 1
venv=$(scripts/venv.sh "$py" build) || exit 1
mkdir -p "$out/artifacts"
if ! PATH="$venv/bin:$PATH" cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER="$(command -v "$cxx")" -DCORVANET_BUILD_FUZZERS=ON \
      -DCORVANET_BUILD_EXTENSION=OFF ${CMAKE_ARGS:-} >"$out/build.log" 2>&1 \
    || ! PATH="$venv/bin:$PATH" cmake --build "$out" -j "${JOBS:-$(nproc)}" --target json_fuzz load_fuzz \
      >>"$out/build.log" 2>&1; then
  tail -n 40 "$out/build.log" >&2
  echo "fuzz: the build failed (log: $out/build.log)" >&2
  exit 1
fi

status=0
for target in json load; do
  case $target in
    json) max_len=65536 ;;
    load) max_len=262144 ;;
  esac
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  cp -n tests/fuzz/"$target"/* "$corpus"/ 2>/dev/null
  echo "==> fuzzing $target for ${seconds}s"
  # A single allocation beyond 64 MiB from an input of at most 256 KiB is a
  # size taken on trust from the input: the malloc limit reports it.
  if ! "$out/${target}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=64 \
      -timeout=10 -max_len=$max_len -print_final_stats=1 -artifact_prefix="$out/artifacts/$target-" \
      "$@" "$corpus" 2>"$out/$target.log"; then
    tail -n 60 "$out/$target.log" >&2
    echo "fuzz: $target failed; the input is in $out/artifacts/ (log: $out/$target.log)" >&2
    status=1
  else
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$out/$target.log"
  fi
done
exit $status
