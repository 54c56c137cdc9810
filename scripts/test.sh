#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# Set LIGHTER_SANITIZE=1 to build and test under AddressSanitizer and UBSan instead.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh --tests

# A clone in another folder reuses what this machine's compiler cache already holds: paths under
# the checkout are hashed as relative ones, and the build folder's own path is left out. Objects
# whose text names the checkout (the tests' data folders) differ, and are compiled afresh.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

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
