#!/usr/bin/env bash
# Installs the Debian packages the suite needs to build and test, if any are missing.
# Runs 'apt-get update' once, and only when something has to be installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config googletest
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine64 wine fonts-wine xvfb xauth imagemagick mingw-w64-tools
  clang libclang-rt-14-dev clang-format
  openssl libssl-dev
  pcscd libpcsclite-dev vsmartcard-vpcd pcsc-tools
  opensc gnutls-bin softhsm2 python3-pykcs11 openssh-client openjdk-17-jdk-headless
  iproute2 util-linux procps valgrind
)
# Extra packages for later steps can be named in the environment.
if [ -n "${SUITE_EXTRA_PACKAGES:-}" ]; then
  read -r -a extra <<<"$SUITE_EXTRA_PACKAGES"
  packages+=("${extra[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
