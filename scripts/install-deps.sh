#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need.
# Idempotent: quiet and quick when everything is present; runs apt-get update only when something is missing.
# With --fuzz, also what the fuzz build needs.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libembree-dev libtbb-dev libglm-dev nlohmann-json3-dev libstb-dev
  libpng-dev zlib1g-dev libfreetype-dev fonts-dejavu-core libicu-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev libx264-dev libx265-dev
  qt6-base-dev
  nodejs npm
)

# The fuzz build (make fuzz) also needs clang and its libFuzzer runtime; the normal build stays with g++.
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang libclang-rt-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# npm may come with the machine's Node.js rather than as a Debian package; then it is not missing.
if command -v npm >/dev/null 2>&1; then
  kept=()
  for p in "${missing[@]}"; do [ "$p" = npm ] || kept+=("$p"); done
  missing=("${kept[@]}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The pinned Khronos glTF validator for the demo-house check, into the git-ignored node_modules beside its
# package.json; installed from the lock file only when it is missing or of another version.
validator_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/Quillmere/Tools/validator"
if [ -f "$validator_dir/package-lock.json" ] && command -v npm >/dev/null 2>&1; then
  if ! node -e '
    const want = require(process.argv[1] + "/package.json").dependencies["gltf-validator"];
    const have = require(process.argv[1] + "/node_modules/gltf-validator/package.json").version;
    process.exit(want === have ? 0 : 1);' "$validator_dir" >/dev/null 2>&1; then
    echo "install-deps: installing the glTF validator"
    (cd "$validator_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
fi
