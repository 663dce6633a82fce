#!/usr/bin/env bash
# Builds everything and runs the main job on the bundled sample: the zorv tool
# loads the plug-in like the engine does, decodes samples/chord.aiff to a WAV
# file and prints what the codec reports about the sample.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

sample=samples/chord.aiff
out=build/demo/chord.wav
mkdir -p "$(dirname "$out")"
./build/bin/zorv describe
echo
./build/bin/zorv info "$sample"
./build/bin/zorv decode "$sample" "$out"
echo
echo "decoded $sample to $out ($(stat -c %s "$out") bytes)"
