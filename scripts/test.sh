#!/usr/bin/env bash
# Installs every dependency, builds everything in the sanitizer build and runs every test.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/setup.sh

cmake --preset debug
cmake --build --preset debug
# Sanitizer reports fail the run; leaks in GTK/WebKit's own lifetime-of-process caches are not ours.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --preset debug --parallel "$(nproc)"

bash scripts/test-web.sh
# The real program in its window under Xvfb, driven through WebKitWebDriver, against a
# loopback fake of the service.
bash scripts/test-e2e.sh build/debug/src/shell/tallyfern-tracker
# Short bounded runs of the fuzz targets over their committed seed corpus.
bash scripts/fuzz-smoke.sh
