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
  echo "test tools, then the build in build/dev; little is printed in its first minute. The first build of"
  echo "make test takes about 13 minutes on 15 CPUs and 27 on 2 (README.md gives each step's time), longer on a"
  echo "busy machine."
fi
# Another apt-get or dpkg (a second set-up, the automatic updates of a machine
# just booted) may hold the package manager's lock: wait for it a bounded time
# instead of failing at once. apt-get waits for none of its locks by itself.
lock_wait=${SETUP_LOCK_WAIT:-600}
apt_get() {
  local deadline=$((SECONDS + lock_wait)) errors output="" status waited=""
  local run=($sudo env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get "$@")  # C messages tell a held lock
  errors=$(mktemp)
  while :; do
    status=0
    if [ -z "$output" ]; then
      "${run[@]}" 2>"$errors" || status=$?
    else
      "${run[@]}" 2>"$errors" >"$output" || status=$?
    fi
    if ((status == 0)) || ! grep -qE "Could not get lock|Unable to (acquire|lock)" "$errors"; then
      [ -z "$output" ] || { cat "$output"; rm -f "$output"; }
      cat "$errors" >&2
      rm -f "$errors"
      [ -z "$waited" ] || echo "the package manager's lock was free after $((SECONDS - waited)) s: went on"
      return "$status"
    fi
    if ((SECONDS >= deadline)); then
      cat "$errors" >&2
      rm -f "$errors" ${output:+"$output"}
      echo "the package manager's lock is still held after ${lock_wait} s; let the other apt-get or dpkg" \
        "finish (or set SETUP_LOCK_WAIT to wait longer), then run make again" >&2
      return "$status"
    fi
    if [ -z "$waited" ]; then
      waited=$SECONDS
      # The tries while waiting keep what they print until one gets the lock.
      output=$(mktemp)
      echo "another apt-get or dpkg holds the package manager's lock" \
        "($(grep -m1 -o "held by process [^)]*)" "$errors" || echo "under /var/lib/dpkg or /var/lib/apt")):" \
        "waiting up to ${lock_wait} s for it"
    fi
    sleep 5
  done
}

if ((${#missing[@]})); then
  echo "installing Debian packages: ${missing[*]}"
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  apt_get update -q
  apt_get install -y -q --no-install-recommends "${missing[@]}"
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
