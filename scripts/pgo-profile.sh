#!/usr/bin/env bash
# The kernel code's profile for profile-guided optimisation (gcc), kept up to date beside a build dir.
#
#   scripts/pgo-profile.sh <build dir> <jobs> [cmake flags]
#
# Builds an instrumented `quillmere` in <build dir>/pgo-train (incrementally), and whenever that program is
# newer than the profile or the demo house has changed, trains it: both house cameras with both path kernels at a small
# size, then a few realtime frames. Prints the CMake flags of the build that uses the profile on stdout
# (`-DQM_PGO=off` when training fails, so the build goes on without one); everything else goes to stderr.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir=${1:?usage: pgo-profile.sh <build dir> <jobs> [cmake flags]}
jobs=${2:?usage: pgo-profile.sh <build dir> <jobs> [cmake flags]}
read -r -a cmake_flags <<<"${3:-}"
cd "$root"
mkdir -p "$build_dir"
build_dir="$(cd "$build_dir" && pwd)"
train="$build_dir/pgo-train"
data="$train/profile"
id_file="$data/id"

fallback() { # reason log
    echo "pgo: $1; building without a profile (see $2)" >&2
    rm -rf "$data"
    echo "-DQM_PGO=off"
    exit 0
}

cmake -S Quillmere -B "$train" -G Ninja "${cmake_flags[@]}" -DQM_PGO=generate -DQM_PGO_DATA="$data" \
    -DQM_BENCHMARKS=OFF >"$build_dir/pgo-train.log" 2>&1 ||
    fallback "configuring the training build failed" "$build_dir/pgo-train.log"
cmake --build "$train" -j "$jobs" --target quillmere demo_house_files >"$train/build.log" 2>&1 ||
    fallback "the training build failed" "$train/build.log"

house="$root/viewer/house.glb"
scene="$root/viewer/scene.json"
# The house by its contents: each build dir's generator rewrites it.
house_sum=$(cat "$house" "$scene" | sha256sum | cut -c1-16)
if [ ! -f "$id_file" ] || [ "$train/quillmere" -nt "$id_file" ] ||
    [ "$(cat "$data/house" 2>/dev/null)" != "$house_sum" ]; then
    echo "pgo: training the kernel code's profile" >&2
    rm -rf "$data"
    mkdir -p "$data"
    log="$train/training.log"
    : >"$log"
    for camera in "Exterior" "Living room"; do
        for kernel in wavefront scalar; do
            QM_PATH_KERNEL=$kernel "$train/quillmere" --headless --model "$house" --scene "$scene" \
                --camera "$camera" --time day --spp 8 --size 320x180 --seed 0 --out "$train/training.png" \
                >>"$log" 2>&1 || fallback "training ($camera, $kernel kernel) failed" "$log"
        done
    done
    # Realtime frames over a coarse probe grid (the bake itself is not trained).
    QM_MAX_PROBES=2000 "$train/quillmere" --headless --model "$house" --scene "$scene" --bench-raster 10 \
        --size 640x360 --out "$train/training.png" >>"$log" 2>&1 || fallback "training (realtime frames) failed" "$log"
    find "$data" -name '*.gcda' | grep -q . || fallback "training wrote no profile" "$log"
    echo "$house_sum" >"$data/house"
    find "$data" -name '*.gcda' -print0 | sort -z | xargs -0 cat | sha256sum | cut -c1-16 >"$id_file"
fi
echo "-DQM_PGO=use -DQM_PGO_DATA=$data -DQM_PGO_ID=$(cat "$id_file")"
