#!/usr/bin/env bash
# Builds the library and the zorv tool (nothing else) into build-demo/, then
# lets the tool load the plug-in as the engine does, print what the codec
# reports about the bundled sample and decode it to a WAV file.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "demo: building the library and the zorv tool, then decoding samples/chord.aiff to build-demo/chord.wav"
bash scripts/install-deps.sh
cmake -S . -B build-demo -DZORV_BUILD_TESTS=OFF -DZORV_BUILD_BENCH=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target zorv >/dev/null

sample=samples/chord.aiff
out=build-demo/chord.wav
zorv=./build-demo/bin/zorv
echo
"$zorv" describe
echo
"$zorv" info "$sample"
"$zorv" decode -v "$sample" "$out"
