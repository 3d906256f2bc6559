#!/usr/bin/env bash
# Installs what building, running and testing Parloom needs on a Debian machine: the system
# packages (only those still missing) and the page dependencies from ui/package-lock.json.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config python3 xauth xvfb curl unzip procps
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev
  libqt6webenginecore6-bin libqt6svg6 qt6-qpa-plugins libgl-dev libxkbcommon-dev
  # The toolkit's own dialogs (file dialogs, confirmations) in the page's language.
  qt6-translations-l10n
  libxcb1-dev libx11-xcb-dev libxcb-keysyms1-dev xdotool
  # End to end reads the toolkit's own dialogs through a session bus and its accessibility bus.
  dbus-daemon libglib2.0-bin at-spi2-core
  libsodium-dev nlohmann-json3-dev libplist-dev uuid-dev libicu-dev minisign
  libtomlplusplus-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # The pages' emoji (the screenshot marker among them) need a colour emoji font to render.
  fonts-noto-color-emoji
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from another source than Debian (its npm then ships inside nodejs).
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "setup: installing ${missing[*]}"
  log=$(mktemp)
  if ! { "${sudo_cmd[@]}" apt-get update -qq &&
         DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq \
           --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "setup: apt-get failed" >&2
    exit 1
  fi
  rm -f "$log"
fi

# npm ci only when the lock file changed since the last install.
for dir in ui e2e; do
  stamp=$dir/node_modules/.parloom-lock
  if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$dir/package-lock.json" "$stamp"
  fi
done
