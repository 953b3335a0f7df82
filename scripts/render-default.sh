#!/usr/bin/env bash
# Renders the default house headless. The headless still is not part of this build yet.
set -euo pipefail
build_dir="${1:-Quillmere/build}"
echo "render: the headless still renderer is not built yet; the default model is at viewer/house.glb" >&2
exit 2
