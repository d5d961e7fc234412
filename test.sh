#!/usr/bin/env bash
# Installs what is missing, builds into build/ (scripts/setup.sh), and runs the whole suite through
# ctest; then the Windows stage: the Windows build (build-win/) and its tests under Wine
# (scripts/windows.sh test). OSTRA_TEST_QUICK=1 skips the sanitizer build and the fuzz smoke,
# OSTRA_TEST_WINDOWS=0 the Windows stage.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
(cd build && ctest --output-on-failure -j "$(nproc)")

if [ "${OSTRA_TEST_WINDOWS:-1}" != 0 ]; then
  scripts/windows.sh test
fi

if [ "${OSTRA_TEST_QUICK:-0}" != 1 ]; then
  scripts/test-extra.sh
fi
