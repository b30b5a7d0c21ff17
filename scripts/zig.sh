#!/usr/bin/env bash
# zig.sh INTERPRETER: puts zig's C++ toolchain (the ziglang package from
# PyPI) into that interpreter's build environment, once, and writes
# build/zig/bin/{c++,ar,ranlib}: wrappers that compile and link for x86-64
# Linux with glibc 2.28, against zig's own libc++, linked in statically.
# Prints that bin directory. The portable wheel and its engine suite use it.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
# One known release: a newer zig brings a newer clang, whose warnings and
# code may differ; move the pin on purpose, with a full test run.
ziglang=ziglang==0.17.1
target=x86_64-linux-gnu.2.28
venv=$(scripts/venv.sh "$1" build)
if ! "$venv/bin/python" -c 'import ziglang' 2>/dev/null; then
  echo "==> installing zig's C++ toolchain ($ziglang from PyPI: about 100 MB to download, 410 MB in .venv/)" >&2
  "$venv/bin/python" -m pip install -q "$ziglang" >&2
fi
bin=$top/build/zig/bin
mkdir -p "$bin"
# Zig compiles its C++ runtime and the glibc stubs for the target on first
# use (about a minute on two cores), cached under build/zig/cache.
# Jobs side by side call this at once: each writes under a name of its own
# and renames it into place, so none sees a wrapper half written or loses
# its temporary to another.
write() {  # write NAME ZIG-COMMAND [ARGS...]
  local name=$1; shift
  local tmp=$bin/.$name.$$
  printf '#!/bin/sh\nZIG_GLOBAL_CACHE_DIR=%s/build/zig/cache ZIG_LOCAL_CACHE_DIR=%s/build/zig/cache exec %s -m ziglang %s "$@"\n' \
    "$top" "$top" "$venv/bin/python" "$*" >"$tmp"
  chmod +x "$tmp" && mv -f "$tmp" "$bin/$name"
}
write c++ c++ -target "$target"
write ar ar
write ranlib ranlib
echo "$bin"
