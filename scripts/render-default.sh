#!/usr/bin/env bash
# Renders the demo house (viewer/house.glb, its default camera) headless to renders/house.png at 1280x720.
# 64 samples per pixel take about a minute on 8 cores (about 35 s on 15).
set -euo pipefail
build_dir="${1:-Quillmere/build}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
program="$build_dir/quillmere"
if [ ! -x "$program" ]; then
    echo "render: $program is missing; run 'make build' first" >&2
    exit 2
fi
out="$root/renders/house.png"
mkdir -p "$root/renders"
"$program" --headless --model "$root/viewer/house.glb" --size 1280x720 --spp "${QM_RENDER_SPP:-64}" --out "$out"
echo "render: the image is at $out"
