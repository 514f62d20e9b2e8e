#!/usr/bin/env bash
# Whole-program figures of a built tallyfern-tracker (start-up, CPU while tracking, peak memory).
# A measurement, not a test: it is not part of ctest and reports the bars without failing on them.
#
#     bash bench/whole_program/run.sh build/lead-rel/src/shell/tallyfern-tracker [--startup-runs N] [--window-secs S]
#
# Needs what the end-to-end roads need (Xvfb, xdotool, WebKitWebDriver, e2e/node_modules) plus strace.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

program="${1:-${TALLYFERN_TRACKER:-}}"
[ "$#" -gt 0 ] && shift
if [ -z "$program" ] || [ ! -x "$program" ]; then
  echo "whole_program: name the built tallyfern-tracker program (argument or TALLYFERN_TRACKER)" >&2
  exit 1
fi
export TALLYFERN_TRACKER="$(cd "$(dirname "$program")" && pwd)/$(basename "$program")"

for tool in strace Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "whole_program: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
if [ ! -d "$here/e2e/node_modules" ]; then
  (cd "$here/e2e" && npm ci --no-audit --no-fund)
fi

exec node "$here/bench/whole_program/measure.mjs" "$@"
