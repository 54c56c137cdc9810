#!/usr/bin/env bash
# Builds the service and runs it on the embedded default: the stand-in hub on loopback and the
# service connected to it. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target lighter hubsim

config=${LIGHTER_CONFIG:-examples/config.yml}
hub_listen=${HUBSIM_LISTEN:-127.0.0.1:8080}
hub_data=${HUBSIM_DATA:-${TMPDIR:-/tmp}/lighter-hubsim}
mkdir -p "$hub_data"

hub_log=$(mktemp)
./build/tools/hubsim/hubsim -listen "$hub_listen" -data "$hub_data" 2> >(tee "$hub_log" >&2) &
hub_pid=$!
trap 'kill "$hub_pid" 2>/dev/null || true; wait "$hub_pid" 2>/dev/null || true; rm -f "$hub_log"' EXIT

for _ in $(seq 100); do
  grep -q "hubsim: listening" "$hub_log" && break
  kill -0 "$hub_pid" 2>/dev/null || { echo "run: hubsim did not start" >&2; exit 1; }
  sleep 0.1
done

status=0
./build/src/app/lighter -config "$config" || status=$?
exit "$status"
