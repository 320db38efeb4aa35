#!/usr/bin/env bash
# Browser test: a complete remote session between the agent and the viewer in Chromium, through
# the local service, on a virtual X display of its own.
#   tools/devservice/e2e/run.sh [BUILD_DIR] [agent|viewer|latency]
# "agent" (the default) runs a real session with the agent; "viewer" checks the viewer page
# against a device simulated by the test itself, without X display or agent; "latency" measures
# the interactive latency of a real session and prints the figures (E2E_LATENCY_SAMPLES changes
# the number of samples, E2E_LATENCY_OUT names a file that receives the table too; E2E_LINK_DELAY
# and E2E_LINK_RATE, in ms and Mbit/s, lay an emulated line under the relay).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${1:-$root/build/default}
mode=${2:-agent}
# shellcheck source=../stack.sh
source "$root/tools/devservice/stack.sh"

for tool in chromium Xvfb xterm xclip xinput jwm setxkbmap node npm curl python3; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool fehlt (scripts/setup installiert es)" >&2; exit 1; }
done
"$here/install"

work=$(mktemp -d /tmp/quorvane-e2e-XXXXXX)
cleanup() {
  stack_stop
  [ -n "${KEEP_E2E:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$work/home" "$work/files" "$work/browser"

if [ "$mode" = latency ]; then
  [ -x "$build/tools/devservice/xprobe" ] || { echo "e2e: $build/tools/devservice/xprobe fehlt" >&2; exit 1; }
  # The agent's host process and the service write a timing line per frame.
  export QUORVANE_FRAME_TIMING=1 E2E_XPROBE=$build/tools/devservice/xprobe
fi

if [ -n "${E2E_LINK_DELAY:-}${E2E_LINK_RATE:-}" ]; then
  DEVSERVICE_OPTIONS="--link-delay ${E2E_LINK_DELAY:-0} --link-rate ${E2E_LINK_RATE:-0}"
  export E2E_LINK="${E2E_LINK_DELAY:-0} ms one-way, ${E2E_LINK_RATE:-unlimited} Mbit/s"
fi
stack_start_service "$build/tools/devservice/devservice" "$work/state" 0 "$work/service.log"
spki=$(openssl x509 -in "$work/state/server.pem" -pubkey -noout |
  openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64)
export E2E_URL=$SERVICE_URL E2E_WORK=$work E2E_SPKI=$spki E2E_CA=$SERVICE_CA
export E2E_ADMIN_TOKEN_FILE=$work/state/admin-token

if [ "$mode" = viewer ]; then
  status=0
  (cd "$here" && node --test --test-reporter=spec viewer-fake.test.mjs) || status=$?
  [ "$status" -eq 0 ] || { echo "--- Dienst"; tail -30 "$work/service.log"; }
  exit "$status"
fi

stack_start_display force
stack_start_desktop "$work/files"
stack_start_agent "$build/agent/cmd/velkor/velkor" "$work/agent.log" "$work/home"

if ! stack_wait_device 30; then
  echo "FEHLER: der Agent meldet sich nicht beim Dienst an"
  tail -20 "$work/agent.log" || true
  exit 1
fi

export E2E_DEVICE_ID=$DEVICE_ID E2E_PASSWORD=$DEVICE_PASSWORD E2E_AGENT_PID=$AGENT_PID
export E2E_FILES=$work/files E2E_DISPLAY=$DISPLAY
export E2E_AGENT_LOG=$work/home/Library/Logs/Quorvane/handreach.log E2E_SERVICE_LOG=$work/service.log
status=0
if [ "$mode" = latency ]; then
  (cd "$here" && node --test --test-reporter=spec latency.test.mjs) || status=$?
else
  (cd "$here" && node --test --test-reporter=spec viewer.test.mjs) || status=$?
  # A session of its own, after the first one ended: it logs in with the device's new password.
  (cd "$here" && node --test --test-reporter=spec keyboard.test.mjs) || status=$?
fi
if [ "$status" -ne 0 ]; then
  echo "--- Dienst"; tail -30 "$work/service.log"
  echo "--- Agent"; tail -60 "$work/agent.log"
  echo "--- Sitzungen des Agenten"; tail -60 "$E2E_AGENT_LOG" 2>/dev/null || true
fi
exit "$status"
