# Sourced by the demo and test commands: installs what a fresh machine lacks, then builds and
# installs veltrane with its test extras into .venv (skipped when nothing it is built from has
# changed since the last build).
#
# Before sourcing, a command may set:
#   vt_packages_only=1   install the Debian packages only (the fuzz build needs no .venv)
#   vt_no_project=1      install the Debian packages and what Python needs to build, but do
#                        not build .venv (the wheel is built in a venv of its own)
#   vt_extra_packages    more Debian packages that this command alone needs (clang for fuzzing)
#   vt_functions_only=1  define the functions below and install nothing (the lint picks its own)

# Debian packages that the build and the platform library need.
VT_APT_PACKAGES=(
  g++ make pkg-config binutils
  zlib1g-dev libdeflate-dev libspng-dev libjpeg62-turbo-dev
  libtiff-dev libgif-dev libimagequant-dev libwebp-dev
  libjpeg-turbo-progs
  libcairo2-dev libpango1.0-dev libfontconfig-dev libexpat1-dev
  fonts-dejavu-core fonts-noto-core fonts-noto-cjk fonts-noto-color-emoji
)

vt_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
vt_python=${PYTHON:-python3}

# Debian's own Python keeps venv and its C headers in packages of their own; another Python
# (pyenv, a build from source) carries both.
vt_python_packages() {
  command -v "$vt_python" >/dev/null 2>&1 || { echo python3 python3-venv python3-dev; return; }
  "$vt_python" -c 'import ensurepip, venv' >/dev/null 2>&1 || echo python3-venv
  "$vt_python" -c 'import os, sysconfig, sys
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
    >/dev/null 2>&1 || echo python3-dev
}

vt_install_debian_packages() {
  local missing=() p
  local wanted=("${VT_APT_PACKAGES[@]}" ${vt_extra_packages[@]+"${vt_extra_packages[@]}"})
  [ "${vt_packages_only:-0}" = 1 ] || wanted+=($(vt_python_packages))
  # Packages named as arguments replace that list (the lint builds nothing).
  [ $# -eq 0 ] || wanted=("$@")
  for p in "${wanted[@]}"; do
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

# What the build depends on, as one fingerprint: the sources, the build description and the
# interpreter that builds it.
vt_source_fingerprint() {
  (cd "$vt_root" &&
    find CMakeLists.txt pyproject.toml LICENSE binding imaging platform python -type f \
      ! -name '*.pyc' -print0 | LC_ALL=C sort -z | xargs -0 sha1sum &&
    "$vt_root/.venv/bin/python" -c 'import sys; print(sys.version)') | sha1sum | cut -d' ' -f1
}

vt_install_project() {
  local venv="$vt_root/.venv" stamp="$vt_root/.venv/veltrane-build.sha1"
  # A venv that an interrupted run left half made (no interpreter, or no pip) is made again.
  if [ -e "$venv" ] && ! "$venv/bin/python" -m pip --version >/dev/null 2>&1; then
    echo "Removing the unusable .venv left by an earlier run"
    rm -rf "$venv"
  fi
  if [ ! -e "$venv" ]; then
    if ! "$vt_python" -m venv "$venv"; then
      rm -rf "$venv"
      echo "Could not make a virtual environment with $vt_python" >&2
      exit 1
    fi
  fi
  local fingerprint
  fingerprint=$(vt_source_fingerprint)
  if [ "$(cat "$stamp" 2>/dev/null)" = "$fingerprint" ] &&
    "$venv/bin/python" -c 'import veltrane' >/dev/null 2>&1; then
    echo "veltrane in .venv is up to date"
    return 0
  fi
  rm -f "$stamp"
  echo "Building and installing veltrane into .venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check "$vt_root[test]"
  echo "$fingerprint" > "$stamp"
}

set -euo pipefail
[ "${vt_functions_only:-0}" = 1 ] && return 0
vt_install_debian_packages
[ "${vt_packages_only:-0}" = 1 ] || [ "${vt_no_project:-0}" = 1 ] || vt_install_project
