#!/usr/bin/env bash
# Installs what is missing, builds everything (the probe and the stand-in SDK
# under build/sdk), and runs stallmark end to end on the device model.
set -euo pipefail
cd "$(dirname "$0")/.."

"$(dirname "$0")/install-deps.sh"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Only what the run needs; scripts/test.sh builds the rest.
cmake --build build -j "$(nproc)" --target stallmark vyx-config-image tile_sdk_dir

# The sample configuration image for the model, written from its readable form.
build/bin/vyx-config-image samples/k7m0-model.cfg.txt build/k7m0-model.cfg

# The model is selected explicitly; without VYX_DEVICE the probe opens /dev/vyx0.
# The kernel cache lives in the build tree so that a run leaves nothing behind.
VYX_DEVICE=sim VYX_KERNEL_CACHE="$PWD/build/kernel-cache" \
  build/bin/stallmark build/k7m0-model.cfg build/sdk
