#!/usr/bin/env bash
# Bounded fuzzing of every parser of outside input, all targets at once.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/fuzz.sh "${ZORV_FUZZ_SECONDS:-45}"
