#!/bin/sh
# Runs a test program against a fresh, unlocked gnome-keyring on the private
# session bus that dbus-run-session made. $1: the daemon, $2: the program.
HOME=$(mktemp -d) || exit 1
export HOME XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_RUNTIME_DIR="$HOME/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
echo test-keyring-password | "$1" --unlock --components=secrets >/dev/null || exit 1
ZIRN_TEST_SECRET_SERVICE=1 "$2"
status=$?
rm -rf "$HOME"
exit $status
