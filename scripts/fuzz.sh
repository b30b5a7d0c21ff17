#!/usr/bin/env bash
# fuzz.sh [SECONDS [LIBFUZZER-ARGS...]]: builds the libFuzzer targets in fuzz/
# with clang (engine sources compiled in directly) into build/fuzz and runs
# each for SECONDS (default 30) on a scratch copy of its seed corpus in
# tests/fuzz/, so the committed corpus does not grow. Extra arguments go to
# libFuzzer (for a long campaign, say -workers=6 -jobs=6). Crash inputs land
# in build/fuzz/artifacts/. Exits non-zero when a target fails.
set -u
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift $(( $# > 0 ? 1 : 0 ))
out=build/fuzz

# The engine needs clang 19 or newer: older ones hide libstdc++'s
# std::expected (they report a pre-C++20 concepts level) or lack the F16C
# name for __builtin_cpu_supports. Debian 12 ships clang 19 beside its
# default 14.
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
  echo "==> installing clang 19 and its fuzzer runtime (clang-19, libclang-rt-19-dev)"
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-19 libclang-rt-19-dev) >/dev/null
  cxx=$(find_clang)
fi
if [ -z "$cxx" ]; then
  echo "error: no clang 19 or newer with libFuzzer; install Debian's clang-19 and libclang-rt-19-dev" >&2
  exit 1
fi

flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -ffp-contract=off -fno-fast-math
       -Wall -Wextra -Wpedantic -Werror
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -Iengine)
mkdir -p "$out/obj" "$out/artifacts"
# Objects built with another compiler or other flags are rebuilt.
if [ "$(cat "$out/obj/flags" 2>/dev/null)" != "$cxx ${flags[*]}" ]; then
  rm -f "$out"/obj/*.o
  echo "$cxx ${flags[*]}" >"$out/obj/flags"
fi
objs=()
for src in engine/*.cpp; do
  obj="$out/obj/$(basename "${src%.cpp}").o"
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find engine -name '*.hpp' -newer "$obj")" ]; then
    # The fuzzer's own coverage goes into the engine, but its main() does not.
    "$cxx" "${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}" -c "$src" -o "$obj" || exit 1
  fi
  objs+=("$obj")
done

status=0
for target in json load; do
  "$cxx" "${flags[@]}" "fuzz/${target}_fuzz.cpp" "${objs[@]}" -o "$out/${target}_fuzz" || exit 1
done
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
