#!/usr/bin/env bash
# Builds the sidecar and plays the demo session on the simulated desktop:
# korven_host starts KorvenLockdownMac as the Electron host would and drives it.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ libssl-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev)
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

cmake -S . -B build -G Ninja
cmake --build build -j"$(nproc)" --target KorvenLockdownMac korven_host

exec build/korven_host --demo --scenario examples/scenarios/demo.json "$@"
