#!/usr/bin/env bash
# Builds the service and runs it on the embedded default: the stand-in hub on loopback and the
# service connected to it. Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target lighter

config=${LIGHTER_CONFIG:-examples/config.yml}
exec ./build/src/app/lighter -config "$config"
