#!/usr/bin/env bash
# Installs what is missing, builds into build/, and runs the whole suite through ctest.
# OSTRA_TEST_QUICK=1 skips the sanitizer build and the fuzz smoke.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

if [ "${OSTRA_TEST_QUICK:-0}" != 1 ] && [ -x scripts/test-extra.sh ]; then
  scripts/test-extra.sh
fi
