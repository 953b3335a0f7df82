#!/usr/bin/env bash
# Bit-identity check between two builds: renders the same images with both and compares the raw radiance
# byte for byte with cmp. For changes that must not alter a single bit of the images (speed work).
#
#   Quillmere/Tools/bit-identity.sh <reference build dir> <candidate build dir> [work dir]
#
# Each build dir holds `quillmere` and `fixture-radiance`. Compared: the demo house (viewer/house.glb) from
# Exterior and the Living room, raw and through the a-trous denoiser, and the integrator's test room in
# every light-sampling mode. Exit status 0 when every pair is identical, 1 when any differs.
set -u
ref=${1:?usage: bit-identity.sh <reference build dir> <candidate build dir> [work dir]}
new=${2:?usage: bit-identity.sh <reference build dir> <candidate build dir> [work dir]}
work=${3:-$(mktemp -d)}
root=$(cd "$(dirname "$0")/../.." && pwd)
house="$root/viewer/house.glb"
size=${QM_BITID_SIZE:-320x180}
spp=${QM_BITID_SPP:-8}
mkdir -p "$work"
status=0

compare() { # name file-a file-b
    if [ ! -s "$2" ] || [ ! -s "$3" ]; then
        echo "FAIL  $1: no output (see $work)"
        status=1
    elif cmp -s "$2" "$3"; then
        echo "same  $1 ($(stat -c %s "$2") bytes)"
    else
        echo "DIFF  $1: $(cmp "$2" "$3" | head -1)"
        status=1
    fi
}

render() { # build tag camera denoise
    local denoise=()
    [ "$4" = atrous ] && denoise=(--denoise atrous)
    "$1/quillmere" --headless --model "$house" --camera "$3" --time day --spp "$spp" --batch 2 \
        --size "$size" --seed 0 "${denoise[@]}" --out "$work/$2.png" --dump "$work/$2.bin" \
        >"$work/$2.log" 2>&1
}

for camera in "Exterior" "Living room"; do
    for denoise in off atrous; do
        tag=$(echo "$camera-$denoise" | tr ' A-Z' '-a-z')
        render "$ref" "ref-$tag" "$camera" "$denoise"
        render "$new" "new-$tag" "$camera" "$denoise"
        compare "$camera ($denoise)" "$work/ref-$tag.bin" "$work/new-$tag.bin"
    done
done

"$ref/fixture-radiance" "$work/ref-room.bin" >"$work/ref-room.log" 2>&1
"$new/fixture-radiance" "$work/new-room.bin" >"$work/new-room.log" 2>&1
compare "test room" "$work/ref-room.bin" "$work/new-room.bin"
exit $status
