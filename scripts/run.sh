#!/usr/bin/env bash
# Builds Parloom and starts it on Linux against the stand-ins, with a local knowledge base kept
# as Markdown files under ~/.local/share/parloom-standin-brains.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
root=$(pwd)
export PARLOOM_TOOLS_DIR="$root/stand-ins/bin"
export FERRYDOCK_PYTHON=python3
export FERRYDOCK_SCRIPT="$root/stand-ins/engine/ferry_dock.py"
# The stand-ins' node is on the PATH, so the local GBrain installs with the npm stand-in here.
export PARLOOM_STANDIN_NPM_PREFIX="${PARLOOM_STANDIN_NPM_PREFIX:-$HOME/.local/share/parloom-standin-npm}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run: no display found, starting without windows (QT_QPA_PLATFORM=offscreen)" >&2
  export QT_QPA_PLATFORM=offscreen
fi
# The web engine's sandbox refuses to run as root.
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1
# Downloads (the llama-server release, the models) come from the local download stand-in.
port_file=$(mktemp)
python3 stand-ins/downloads/serve.py --port-file "$port_file" >/dev/null &
serve_pid=$!
trap 'kill "$serve_pid" 2>/dev/null; rm -f "$port_file"' EXIT
for _ in $(seq 200); do [ -s "$port_file" ] && break; sleep 0.05; done
export PARLOOM_DOWNLOAD_HOST="http://127.0.0.1:$(cat "$port_file")"
./build/parloom "$@"
