#!/usr/bin/env bash
# Installs what is missing, builds into build/ (scripts/setup.sh), and runs the whole suite through
# ctest. OSTRA_TEST_QUICK=1 skips the sanitizer build and the fuzz smoke.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
(cd build && ctest --output-on-failure -j "$(nproc)")

if [ "${OSTRA_TEST_QUICK:-0}" != 1 ]; then
  scripts/test-extra.sh
fi
