#!/usr/bin/env bash
# Builds the dashboard's UI tree (<build>/uiembed/, from ui/src/ by ui/build.mjs)
# and the program that carries it: a thin wrapper over the CMake targets
# `uiembed` and `zorvane`. BUILD names the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake -S . -B "$BUILD" -DZV_UI=ON >/dev/null
cmake --build "$BUILD" --target uiembed
cmake --build "$BUILD" --target zorvane
