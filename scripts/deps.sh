#!/usr/bin/env bash
# Installs the Debian packages the build needs (no-op when all are present).
set -euo pipefail
pkgs=(g++ cmake make pkg-config ccache libgtest-dev libgmock-dev libbenchmark-dev
      libpoco-dev libssl-dev libboost-dev libboost-filesystem-dev libboost-system-dev
      libsndfile1 libsndfile1-dev libresample1-dev libfftw3-dev libzita-convolver-dev libfluidsynth-dev
      libsmf-dev libebur128-dev libcli11-dev python3 faust)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q "${missing[@]}"
fi
