#!/usr/bin/env bash
# Builds the sidecar and plays the demo session on the simulated desktop:
# korven_host starts KorvenLockdownMac as the Electron host would and drives it.
#
#   scripts/demo.sh [korven_host options]
#   scripts/demo.sh --node [example host options]   the same exam through the Node SDK and the
#                                                   Electron-style host in examples/electron-host/
set -euo pipefail
cd "$(dirname "$0")/.."

node_host=false
if [[ ${1:-} == --node ]]; then
    node_host=true
    shift
fi

packages=(cmake ninja-build g++ libssl-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev)
if $node_host && ! command -v npm >/dev/null; then
    packages+=(nodejs npm)
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "Installing missing packages: ${missing[*]}"
    sudo_cmd=()
    [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update
    "${sudo_cmd[@]}" apt-get install -y "${missing[@]}"
fi

# The development configuration the tests use too (build/), so both quick-start commands share it.
cmake --preset dev
cmake --build build -j"$(nproc)" --target KorvenLockdownMac korven_host

if $node_host; then
    (cd sdk/node && npm ci --no-audit --no-fund --loglevel=error && npm run --silent build)
    exec node examples/electron-host/main.js --demo --sidecar build/KorvenLockdownMac \
        --scenario examples/scenarios/demo.json "$@"
fi
exec build/korven_host --demo --scenario examples/scenarios/demo.json "$@"
