#!/usr/bin/env bash
# The benchmark; see bench/bench.sh.
exec "$(dirname "$0")/bench/bench.sh" "$@"
