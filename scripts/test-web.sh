#!/usr/bin/env bash
# Builds the page from its lock file and runs its tests once.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../web"
npm ci --no-audit --no-fund
npm run build
npm test
# The built page in a real browser, under the same content policy the shell sends.
npm run test:browser
