#!/usr/bin/env bash
# Finds a CPython 3.12 or newer: $PYTHON first, then python3.13 and python3.12
# on PATH, then pyenv's installed versions. Prints one interpreter path, or
# with --all one per distinct minor version. Exits 1 with a message when none.
set -u
all=0
[ "${1:-}" = "--all" ] && all=1

ok() {  # usable and new enough?
  "$1" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 12) else 1)' >/dev/null 2>&1
}
minor() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null; }

candidates=()
if [ -n "${PYTHON:-}" ]; then
  if ok "$PYTHON"; then
    candidates+=("$(command -v "$PYTHON" || echo "$PYTHON")")
  else
    echo "error: PYTHON=$PYTHON is not a working Python 3.12 or newer" >&2
    exit 1
  fi
fi
for name in python3.13 python3.12; do
  p=$(command -v "$name" 2>/dev/null) && ok "$p" && candidates+=("$p")
done
root=""
if command -v pyenv >/dev/null 2>&1; then
  root=$(pyenv root 2>/dev/null)
fi
[ -z "$root" ] && [ -d "$HOME/.pyenv" ] && root="$HOME/.pyenv"
if [ -n "$root" ] && [ -d "$root/versions" ]; then
  for d in $(ls -1 "$root/versions" | sort -rV); do
    p="$root/versions/$d/bin/python3"
    [ -x "$p" ] && ok "$p" && candidates+=("$p")
  done
fi

if [ ${#candidates[@]} -eq 0 ]; then
  cat >&2 <<MSG
error: no Python 3.12 or newer found.
  Looked at: \$PYTHON, python3.13 and python3.12 on PATH, and pyenv's versions.
  Install one (for example 'apt-get install python3.13-venv python3.13-dev' on
  Debian 13, or 'pyenv install 3.12') or point PYTHON at it.
MSG
  exit 1
fi

# A venv created from a pyenv shim or symlink works best from the real binary.
seen=" "
for p in "${candidates[@]}"; do
  real=$("$p" -c 'import sys; print(sys.executable)' 2>/dev/null) || continue
  m=$(minor "$real")
  case "$seen" in *" $m "*) continue ;; esac
  seen="$seen$m "
  echo "$real"
  [ $all -eq 0 ] && exit 0
done
exit 0
