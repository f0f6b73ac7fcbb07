#!/usr/bin/env bash
# Fresh machine: install dependencies, build, and render the demo with the
# command-line host into out/demo.wav.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
cmake --build build -j"$(nproc)"
mkdir -p out
build/tools/tzhost/tzhost --demo --out out/demo.wav
