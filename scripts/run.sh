#!/usr/bin/env bash
# Builds the service and runs it on the embedded default: the stand-in hub and the stand-in
# exchange on loopback and the service connected to both. Ctrl-C (or SIGTERM to this script)
# stops all three.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target lighter hubsim exchangesim

config=${LIGHTER_CONFIG:-examples/config.yml}
hub_listen=${HUBSIM_LISTEN:-127.0.0.1:8080}
hub_data=${HUBSIM_DATA:-${TMPDIR:-/tmp}/lighter-hubsim}
# The hub's routes: positions are published per route of this venue and account.
hub_routes=${HUBSIM_ROUTES:-examples/routes.json}
mkdir -p "$hub_data"

sim_listen=${EXCHANGESIM_LISTEN:-127.0.0.1:8090}
logs=$(mktemp -d)
pids=()
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$logs"
}
trap stop_all EXIT
# A signal only ends the script; the EXIT trap then stops the children.
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts a stand-in in the background and waits for its "listening" line.
start() {
  local name=$1
  shift
  "$@" 2> >(tee "$logs/$name" >&2) &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q "$name: listening" "$logs/$name" 2>/dev/null && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || { echo "run: $name did not start" >&2; exit 1; }
    sleep 0.1
  done
  echo "run: $name did not start" >&2
  exit 1
}

# HUBSIM_PRINT='position.>,account.>' shows those envelopes as the hub receives them.
hub_args=(-listen "$hub_listen" -data "$hub_data" -routes "$hub_routes")
[[ -n "${HUBSIM_PRINT:-}" ]] && hub_args+=(-print "$HUBSIM_PRINT")
start hubsim ./build/tools/hubsim/hubsim "${hub_args[@]}"
start exchangesim ./build/tools/exchangesim/exchangesim -listen "$sim_listen"

# The stand-in exchange registers a public demo API key for its demo account; the service signs
# with it unless a key of your own is given (never use the demo key with real funds).
if [[ -z "${LIGHTER_REST_URL:-}" ]]; then
  export LIGHTER_PRIVATE_KEY=${LIGHTER_PRIVATE_KEY:-0x7721e89163810ef9969f27ba4fa4580322305285af0cbcbabca9fb1d85158b8d1c7a60f3cf089058}
fi

# The service runs in the background so that a signal to this script is handled at once instead
# of after the service has ended on its own.
./build/src/app/lighter -config "$config" &
pids+=($!)
status=0
wait "${pids[-1]}" || status=$?
exit "$status"
