#!/usr/bin/env bash
# Runs a command with a real Secret Service of its own: a private session bus
# and an unlocked keyring in a throw-away HOME, so tests never touch the
# user's keyring.  usage: tools/with-keyring.sh COMMAND [ARGS...]
set -euo pipefail
if [ -z "${TOMEL_KEYRING_INNER:-}" ]; then
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  mkdir -p "$home/.local/share/keyrings" "$home/runtime"
  chmod 700 "$home/runtime"
  # The real HOME stays reachable for tools that need their caches.
  HOME="$home" XDG_RUNTIME_DIR="$home/runtime" XDG_DATA_HOME="$home/.local/share" \
    TOMEL_KEYRING_INNER=1 TOMEL_REAL_HOME="$HOME" dbus-run-session -- "$0" "$@"
  exit $?
fi
printf 'tomel-test\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
exec "$@"
