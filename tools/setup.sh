#!/usr/bin/env bash
# Installs what a fresh Debian 12/13 machine lacks, then the checkout's venv.
# Idempotent: a second run installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(g++ make pkg-config ccache libre2-dev libtbb-dev libutf8proc-dev libabsl-dev libgtest-dev libicu-dev)

python=${PYTHON:-python3}
if ! "$python" -c 'import sys; sys.exit(sys.version_info < (3, 11))' 2>/dev/null; then
  apt_packages+=(python3 python3-dev python3-venv)
  python=/usr/bin/python3
elif ! "$python" -c 'import os, sysconfig; os.stat(os.path.join(sysconfig.get_paths()["include"], "Python.h"))' 2>/dev/null; then
  apt_packages+=(python3-dev python3-venv)
fi

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
# The first run is silent for a while (package lists, pip): say what comes.
if ((${#missing[@]})) || [ ! -x .venv/bin/python ]; then
  echo "First set-up: the Debian packages the build needs, a virtual environment in .venv with the build and"
  echo "test tools, then the build in build/dev; little is printed in its first minute. A first make demo takes"
  echo "about 4 minutes on a quiet 8-core machine (a first make test longer), several times that on a busy one."
fi
if ((${#missing[@]})); then
  echo "installing Debian packages: ${missing[*]}"
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ ! -x .venv/bin/python ]; then
  "$python" -m venv .venv
fi
stamp=.venv/.requirements-stamp
want=$(cat requirements-dev.txt | sha256sum | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "installing the build and test tools into .venv (requirements-dev.txt)"
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  echo "$want" > "$stamp"
fi
