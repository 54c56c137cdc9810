#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# Set LIGHTER_SANITIZE=1 to build and test under AddressSanitizer and UBSan instead.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh --tests

build_dir=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${LIGHTER_SANITIZE:-0}" = 1 ]; then
  build_dir=build-asan
  flags=(-DCMAKE_BUILD_TYPE=Debug -DLIGHTER_SANITIZE=ON)
fi

cmake -S . -B "$build_dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)" --timeout 300
