#!/usr/bin/env bash
# Installs every Debian package the build, the tools and the benchmarks need. Idempotent: packages
# already present are skipped, and apt is not touched when nothing is missing.
#   --tests  also what only the tests use (promtool checks the metrics page, headless Chromium loads
#            the status page)
#   --fuzz   also what the fuzzing build needs (clang and libFuzzer, see scripts/fuzz.sh); the plain
#            build and the tests never need them
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-url1.81-dev libssl-dev openssl ca-certificates
  libsimdjson-dev libyaml-cpp-dev libfmt-dev libspdlog-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format
)
for arg in "$@"; do
  case "$arg" in
    --tests) packages+=(prometheus chromium) ;;
    --fuzz) packages+=(clang libclang-rt-14-dev libfuzzer-14-dev) ;;
    *) echo "install-deps: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
