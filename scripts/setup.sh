# Sourced by the demo and test commands: installs what a fresh machine lacks, then builds and
# installs veltrane with its test extras into .venv.

# Debian packages that the build and the platform library need.
VT_APT_PACKAGES=(
  g++ make pkg-config binutils
  zlib1g-dev libdeflate-dev libspng-dev libjpeg62-turbo-dev
  libtiff-dev libgif-dev libimagequant-dev libwebp-dev
  libjpeg-turbo-progs
  clang libclang-rt-14-dev
  libcairo2-dev libpango1.0-dev libfontconfig-dev
  fonts-dejavu-core fonts-noto-core fonts-noto-cjk fonts-noto-color-emoji
)

vt_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

vt_install_debian_packages() {
  local missing=() p
  for p in "${VT_APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "veltrane needs these Debian packages; run this as root, then try again:" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

vt_install_project() {
  local py=${PYTHON:-python3}
  if [ ! -x "$vt_root/.venv/bin/python" ]; then
    "$py" -m venv "$vt_root/.venv"
  fi
  echo "Building and installing veltrane into .venv"
  "$vt_root/.venv/bin/python" -m pip install -q --disable-pip-version-check "$vt_root[test]"
}

set -euo pipefail
vt_install_debian_packages
# Commands that build only from the sources (the fuzz targets) set this before sourcing.
[ "${vt_packages_only:-0}" = 1 ] || vt_install_project
