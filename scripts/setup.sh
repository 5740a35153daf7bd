#!/usr/bin/env bash
# Installs everything the build and the tests need, idempotently. Each component lists its own
# packages in deps/<component>.apt, .pip and .npm so that components never edit one shared list.
#   bash scripts/setup.sh               Debian packages, then the test tools (.pip, .npm)
#   bash scripts/setup.sh --build-only  the Debian packages only (what scripts/run.sh needs)
set -euo pipefail
BUILD_ONLY=0
if [ "${1:-}" = "--build-only" ]; then BUILD_ONLY=1; fi
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

# Several builds may run set-up at once; apt, pip and npm must not overlap. The lock file is
# shared by every user of the machine: whoever made it first leaves it writable for all, and a
# user who cannot write it (made by another user before) locks it open for reading.
LOCK=/tmp/veltrane-setup.lock
if { exec 9>>"$LOCK"; } 2>/dev/null; then
  chmod 0666 "$LOCK" 2>/dev/null || true
else
  exec 9<"$LOCK"
fi
flock 9

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

strip_list() { sed -e 's/#.*//' -e 's/[[:space:]]*$//' "$@" 2>/dev/null | grep -v '^[[:space:]]*$' | sort -u || true; }

# --- Debian packages ---------------------------------------------------------------
mapfile -t apt_pkgs < <(strip_list deps/*.apt)
missing=()
for p in "${apt_pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

if [ $BUILD_ONLY -eq 1 ]; then
  echo "setup: done (the test tools are installed by scripts/test.sh)"
  exit 0
fi

# --- test virtual environment (from Debian's interpreter, never the pyenv one) -------------
VENV="$ROOT/.venv-test"
if [ ! -x "$VENV/bin/python" ]; then
  /usr/bin/python3.11 -m venv --system-site-packages "$VENV"
fi
mapfile -t pip_pkgs < <(strip_list deps/*.pip)
pip_stamp="$VENV/.deps-stamp"
want=$(printf '%s\n' "${pip_pkgs[@]:-}" | sha256sum | cut -d' ' -f1)
if [ ${#pip_pkgs[@]} -gt 0 ] && [ "$(cat "$pip_stamp" 2>/dev/null)" != "$want" ]; then
  echo "setup: installing Python test packages: ${pip_pkgs[*]}"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check "${pip_pkgs[@]}" </dev/null
  echo "$want" >"$pip_stamp"
fi

# --- npm test tools ------------------------------------------------------------------
mapfile -t npm_pkgs < <(strip_list deps/*.npm)
NPM_DIR="$ROOT/.npm-test"
npm_stamp="$NPM_DIR/.deps-stamp"
want=$(printf '%s\n' "${npm_pkgs[@]:-}" | sha256sum | cut -d' ' -f1)
if [ ${#npm_pkgs[@]} -gt 0 ] && [ "$(cat "$npm_stamp" 2>/dev/null)" != "$want" ]; then
  echo "setup: installing npm test packages: ${npm_pkgs[*]}"
  mkdir -p "$NPM_DIR"
  [ -f "$NPM_DIR/package.json" ] || echo '{"name":"veltrane-test-tools","private":true}' >"$NPM_DIR/package.json"
  (cd "$NPM_DIR" && npm install --no-audit --no-fund --silent "${npm_pkgs[@]}" </dev/null)
  echo "$want" >"$npm_stamp"
fi
echo "setup: done"
