#!/usr/bin/env bash
# Runs the end-to-end roads: the real tracker under Xvfb, driven through WebKitWebDriver,
# against a loopback fake of the service. The program to test is TALLYFERN_TRACKER, or the
# first argument, or the one the debug build made.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

program="${1:-${TALLYFERN_TRACKER:-}}"
if [ -z "$program" ]; then
  for candidate in "$here/build/debug/src/shell/tallyfern-tracker" "$here/build/debug/tallyfern-tracker"; do
    if [ -x "$candidate" ]; then program="$candidate"; break; fi
  done
fi
if [ -z "$program" ] || [ ! -x "$program" ]; then
  echo "test-e2e: no tallyfern-tracker program found (set TALLYFERN_TRACKER or build it first)" >&2
  exit 1
fi
export TALLYFERN_TRACKER="$(cd "$(dirname "$program")" && pwd)/$(basename "$program")"

# The test displays run no window manager; a helper of the test build closes the window as one
# would. Looked for beside the program's build, then in the debug build.
if [ -z "${TALLYFERN_CLOSE_WINDOW:-}" ]; then
  for candidate in "$(dirname "$TALLYFERN_TRACKER")/../../tests/shell/tallyfern-close-window" \
                   "$here/build/debug/tests/shell/tallyfern-close-window"; do
    if [ -x "$candidate" ]; then TALLYFERN_CLOSE_WINDOW="$candidate"; break; fi
  done
fi
export TALLYFERN_CLOSE_WINDOW="${TALLYFERN_CLOSE_WINDOW:-}"

# Sanitizer builds: a report fails the road; the web engine's own caches are not ours to leak.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Each road runs its own X server, program and fake service, so roads run side by side.
cores="$(nproc)"
jobs="${TALLYFERN_E2E_JOBS:-$(( cores <= 4 ? 2 : (cores >= 12 ? 6 : cores / 2) ))}"

cd "$here/e2e"
npm ci --no-audit --no-fund
exec node --test --test-concurrency="$jobs" --test-timeout=600000 tests/
