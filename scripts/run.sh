#!/usr/bin/env bash
# Installs every dependency, builds the release program and starts the tracker.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/setup.sh

cmake --preset release
cmake --build --preset release --target tallyfern-tracker
exec ./build/release/src/shell/tallyfern-tracker "$@"
