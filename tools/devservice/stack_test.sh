#!/usr/bin/env bash
# Checks that stack_devices keeps the admin token off every command line: a stand-in curl records
# its arguments and its standard input.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin" "$work/state"
cat >"$work/bin/curl" <<'SHIM'
#!/usr/bin/env bash
printf '%s\n' "$@" >"$CURL_ARGS"
cat >"$CURL_STDIN"
echo '[]'
SHIM
chmod +x "$work/bin/curl"
token=admin-token-0123456789abcdef0123456789
echo "$token" >"$work/state/admin-token"

# shellcheck source=stack.sh
source "$here/stack.sh"
SERVICE_STATE=$work/state SERVICE_CA=$work/ca.pem SERVICE_URL=https://127.0.0.1:9
export CURL_ARGS=$work/args CURL_STDIN=$work/stdin
out=$(PATH="$work/bin:$PATH" stack_devices)

fail=0
[ "$out" = "[]" ] || { echo "unexpected output: $out"; fail=1; }
if grep -q "$token" "$work/args"; then
  echo "the admin token is on curl's command line:"; cat "$work/args"; fail=1
fi
grep -qx "header = \"Authorization: Bearer $token\"" "$work/stdin" ||
  { echo "curl did not get the token on standard input:"; cat "$work/stdin"; fail=1; }
grep -qx "https://127.0.0.1:9/api/dev/devices" "$work/args" ||
  { echo "wrong address:"; cat "$work/args"; fail=1; }
exit $fail
