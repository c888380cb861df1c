#!/usr/bin/env bash
# Installs the Debian packages the build needs that this machine lacks.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libelf-dev libzstd-dev zlib1g-dev libssl-dev libfmt-dev libedit-dev
          libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev scdoc groff-base
          dpkg-dev python3-jsonschema python3-prometheus-client librsvg2-bin
          systemd bubblewrap strace lintian man-db ccache)
# The Python module, for Debian's own interpreter (/usr/bin/python3).
packages+=(python3-dev pybind11-dev python3-pytest)
# The fleet tests run the real Prometheus (with promtool) and node_exporter.
packages+=(prometheus prometheus-node-exporter)
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
echo "installing: ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
