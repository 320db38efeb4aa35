# Shell functions that start the local demo stack: the service, a virtual X display with a small
# desktop, and the agent's support role. Sourced by scripts/run and by the browser test; every
# process started here is recorded in STACK_PIDS so that stack_stop ends exactly those.
# shellcheck shell=bash

STACK_PIDS=()

stack_stop() {
  local pid
  for ((i = ${#STACK_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${STACK_PIDS[i]}
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${STACK_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  STACK_PIDS=()
}

# stack_wait SECONDS COMMAND...: runs COMMAND until it succeeds, at most SECONDS long.
stack_wait() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# stack_start_service DEVSERVICE STATE_DIR PORT LOG: sets SERVICE_URL, SERVICE_CA, SERVICE_STATE.
# DEVSERVICE_OPTIONS in the environment adds options, e.g. an emulated line for the demo:
# DEVSERVICE_OPTIONS="--link-delay 50 --link-rate 10" scripts/run
stack_start_service() {
  local bin=$1 state=$2 port=$3 log=$4
  local -a extra
  read -r -a extra <<<"${DEVSERVICE_OPTIONS:-}"
  SERVICE_STATE=$state
  : >"$log"
  "$bin" --state "$state" --port "$port" ${extra[@]+"${extra[@]}"} >>"$log" 2>&1 &
  STACK_PIDS+=($!)
  local pid=$!
  _service_ready() { grep -q 'bereit unter ' "$log" || ! kill -0 "$pid" 2>/dev/null; }
  if ! stack_wait 30 _service_ready || ! kill -0 "$pid" 2>/dev/null; then
    echo "Der Dienst ist nicht gestartet:" >&2
    cat "$log" >&2
    return 1
  fi
  SERVICE_URL=$(grep -o 'bereit unter https://[^ ]*' "$log" | head -1 | cut -d' ' -f3)
  SERVICE_CA=$state/ca.pem
}

# stack_start_display [force]: uses $DISPLAY when it answers (unless "force"), otherwise starts
# Xvfb on a free display. Sets DISPLAY and STACK_OWN_DISPLAY (1 when started here).
stack_start_display() {
  STACK_OWN_DISPLAY=0
  if [ "${1:-}" != force ] && [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    return 0
  fi
  local fifo num
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  # -displayfd reports the display number once the server accepts clients.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$fifo" >/dev/null 2>&1 &
  STACK_PIDS+=($!)
  read -r -t 30 num <"$fifo" || { rm -f "$fifo"; echo "Xvfb ist nicht gestartet" >&2; return 1; }
  rm -f "$fifo"
  export DISPLAY=:$num
  STACK_OWN_DISPLAY=1
}

# stack_start_desktop WORKDIR: a German keyboard layout, a window manager (click to focus, title
# bars, the support window placed beside the terminal), a terminal in UTF-8 (top left, 80x30
# cells) and a clock.
stack_start_desktop() {
  local dir=$1 here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  jwm -f "$here/desktop.jwmrc" >/dev/null 2>&1 &
  STACK_PIDS+=($!)
  # Windows mapped before the window manager runs would keep no frame and take no placement.
  _wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
  stack_wait 15 _wm_running || { echo "Der Fenstermanager ist nicht gestartet" >&2; return 1; }
  # After the window manager: a server without clients resets, and with it the layout.
  setxkbmap -layout de || { echo "setxkbmap: das deutsche Tastaturlayout fehlt" >&2; return 1; }
  (cd "$dir" && exec env LANG=C.UTF-8 LC_ALL=C.UTF-8 xterm -u8 -geometry 80x30+0+0 \
    -fa Monospace -fs 11 -bg white -fg black -title Terminal \
    -e env HISTFILE=/dev/null bash --noprofile --norc) >/dev/null 2>&1 &
  STACK_PIDS+=($!)
  if command -v xclock >/dev/null; then
    xclock -geometry 160x160 -update 1 >/dev/null 2>&1 &
  else
    xterm -name xclock -geometry 30x3 -e bash -c 'while :; do printf "\r%s" "$(date +%T)"; sleep 1; done' \
      >/dev/null 2>&1 &
  fi
  STACK_PIDS+=($!)
}

# stack_start_agent VELKOR LOG [HOME]: the support role, pointed at the local service.
stack_start_agent() {
  local bin=$1 log=$2 home=${3:-$HOME}
  HOME=$home QUORVANE_SERVICE_URL=$SERVICE_URL SSL_CERT_FILE=$SERVICE_CA \
    "$bin" </dev/null >>"$log" 2>&1 &
  STACK_PIDS+=($!)
  AGENT_PID=$!
}

# stack_devices: the service's device list (JSON) from its loopback admin endpoint. The admin
# token reaches curl as configuration on standard input, written by a shell builtin: on a command
# line any local user would read it (and with it every device's password) in the process list.
stack_devices() {
  local token
  token=$(<"$SERVICE_STATE/admin-token") || return 1
  printf 'header = "Authorization: Bearer %s"\n' "$token" |
    curl -sf --cacert "$SERVICE_CA" --config - "$SERVICE_URL/api/dev/devices"
}

# stack_wait_device SECONDS: waits until a device is online; sets DEVICE_ID and DEVICE_PASSWORD.
stack_wait_device() {
  _device_online() {
    local line
    line=$(stack_devices | python3 -c '
import json, sys
for d in json.load(sys.stdin):
    if d["online"] and d["password"]:
        print(d["deviceId"], d["password"]); break' 2>/dev/null) || return 1
    [ -n "$line" ] || return 1
    read -r DEVICE_ID DEVICE_PASSWORD <<<"$line"
  }
  stack_wait "$1" _device_online
}
