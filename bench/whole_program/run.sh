#!/usr/bin/env bash
# Whole-program figures of a built tallyfern-tracker against the engine floor of the same build
# (start-up to the first command, CPU and peak memory while tracking, with uploads succeeding and
# with six screenshots waiting). A measurement, not a test: it is not part of ctest and reports the
# bars without failing on them.
#
#     bash bench/whole_program/run.sh build/release/src/shell/tallyfern-tracker \
#         [--startup-runs N] [--window-secs S] [--only floor,tracking,waiting,startup]
#
# The floor is build/<preset>/bench/whole_program/engine_floor next to the program's build (or
# TALLYFERN_FLOOR, or --floor PATH). Needs what the end-to-end roads need (Xvfb, xdotool,
# WebKitWebDriver, e2e/node_modules) plus strace, ImageMagick and sqlite3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

program="${1:-${TALLYFERN_TRACKER:-}}"
[ "$#" -gt 0 ] && shift
if [ -z "$program" ] || [ ! -x "$program" ]; then
  echo "whole_program: name the built tallyfern-tracker program (argument or TALLYFERN_TRACKER)" >&2
  exit 1
fi
export TALLYFERN_TRACKER="$(cd "$(dirname "$program")" && pwd)/$(basename "$program")"

if [ -z "${TALLYFERN_FLOOR:-}" ]; then
  build_dir="$(cd "$(dirname "$TALLYFERN_TRACKER")/../.." && pwd)"
  floor="$build_dir/bench/whole_program/engine_floor"
  if [ -x "$floor" ]; then
    export TALLYFERN_FLOOR="$floor"
  elif [[ " $* " != *" --floor "* ]]; then
    echo "whole_program: no engine floor at $floor (cmake --build --preset release --target engine_floor)" >&2
  fi
fi

for tool in strace Xvfb xdotool convert import display sqlite3; do
  command -v "$tool" >/dev/null || { echo "whole_program: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
if [ ! -d "$here/e2e/node_modules" ]; then
  (cd "$here/e2e" && npm ci --no-audit --no-fund)
fi

exec node "$here/bench/whole_program/measure.mjs" "$@"
