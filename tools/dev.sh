#!/usr/bin/env bash
# One entry point for people and CI:
#   tools/dev.sh run [FILES...]   install what is missing, build, start Tomel
#   tools/dev.sh test             install what is missing, build, run every test
#   tools/dev.sh build            install what is missing, build
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TOMEL_BUILD_DIR:-$here/build}
cmd=${1:-run}
[ $# -gt 0 ] && shift

# Debian packages the build, the application and the tests need.
packages=(
  cmake ninja-build g++ pkg-config patch
  libgtk-3-dev libwebkit2gtk-4.1-dev libssl-dev libbrotli-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libsecret-1-dev libqpdf-dev libxml2-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev libicu-dev
  qpdf poppler-utils mupdf-tools fonts-dejavu-core libbenchmark-dev clang libclang-rt-dev
  gnome-keyring dbus-daemon
  libnss3-tools libargon2-dev
  libcurl4-openssl-dev libcpp-httplib-dev
  nodejs npm
  webkit2gtk-driver xvfb xauth xdotool openbox x11-utils imagemagick
  xdg-utils xclip
  fonts-wqy-microhei fonts-cantarell
  cmark-gfm
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # A machine may bring its own node and npm; only install them when absent.
  if command -v node >/dev/null && command -v npm >/dev/null; then
    local keep=()
    for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || keep+=("$p"); done
    missing=("${keep[@]}")
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
  # What is installed is compared with the lock file, not by file times: a fresh
  # clone's lock file is always newer. A linked node_modules belongs to another
  # checkout, and npm ci would empty it through the link.
  if ! (cd "$here" && npm ls --all >/dev/null 2>&1); then
    if [ -L "$here/node_modules" ]; then
      echo "node_modules -> $(readlink "$here/node_modules") does not match package-lock.json; run npm ci there" >&2
      exit 1
    fi
    (cd "$here" && npm ci --no-audit --no-fund)
  fi
}

build_all() {
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$build"
}

run_tests() {
  local status=0
  echo "== native tests"
  "$here/tools/with-keyring.sh" ctest --test-dir "$build" --output-on-failure -j"$(nproc)" || status=1
  echo "== fuzzing the document recogniser briefly"
  if CC=clang CXX=clang++ cmake -S "$here" -B "$build-fuzz" -G Ninja -DTOMEL_FUZZ=ON >/dev/null &&
     ninja -C "$build-fuzz" kinds_fuzz >/dev/null; then
    mkdir -p "$build-fuzz/corpus"
    "$build-fuzz/kinds_fuzz" -dict="$here/fuzz/kinds.dict" -max_len=70000 -timeout=5 -max_total_time=30 \
      "$build-fuzz/corpus" 2>"$build-fuzz/fuzz.log" && echo "no crash or hang in 30 s" ||
      { tail -40 "$build-fuzz/fuzz.log"; status=1; }
  else
    echo "the fuzz target did not build"; status=1
  fi
  echo "== fuzzing the signature readers briefly"
  if ninja -C "$build-fuzz" der_fuzz fields_fuzz >/dev/null; then
    mkdir -p "$build-fuzz/corpus-der" "$build-fuzz/corpus-fields"
    cp "$here/fuzz/seeds/form.pdf" "$build-fuzz/corpus-fields/"
    # Real signatures (DER and streamed BER) to start the DER target from, made fresh each run.
    seed=$(mktemp -d)
    (cd "$seed" && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem -out c.pem \
       -subj /CN=Seed -days 1 && printf seed >m &&
     openssl cms -sign -binary -in m -signer c.pem -inkey k.pem -outform DER -out "$build-fuzz/corpus-der/seed.der" &&
     openssl cms -sign -binary -stream -in m -signer c.pem -inkey k.pem -outform DER -out "$build-fuzz/corpus-der/ber.der") \
      >/dev/null 2>&1 || true
    rm -rf "$seed"
    "$build-fuzz/der_fuzz" -max_len=4096 -timeout=5 -max_total_time=20 "$build-fuzz/corpus-der" \
      2>"$build-fuzz/der-fuzz.log" && echo "DER: no crash or hang in 20 s" ||
      { tail -40 "$build-fuzz/der-fuzz.log"; status=1; }
    "$build-fuzz/fields_fuzz" -dict="$here/fuzz/fields.dict" -max_len=8192 -timeout=5 -max_total_time=20 \
      "$build-fuzz/corpus-fields" 2>"$build-fuzz/fields-fuzz.log" && echo "fields: no crash or hang in 20 s" ||
      { tail -40 "$build-fuzz/fields-fuzz.log"; status=1; }
  else
    echo "the signature fuzz targets did not build"; status=1
  fi
  echo "== fuzzing the vault's readers briefly"
  if ninja -C "$build-fuzz" vault_fuzz >/dev/null; then
    mkdir -p "$build-fuzz/vault-corpus"
    "$build-fuzz/components/zirn-vault/vault_fuzz" -dict="$here/fuzz/vault.dict" -max_len=8192 -timeout=5 \
      -max_total_time=10 "$build-fuzz/vault-corpus" "$here/fuzz/vault_seeds" 2>"$build-fuzz/vault-fuzz.log" &&
      echo "no crash or hang in 10 s" || { tail -40 "$build-fuzz/vault-fuzz.log"; status=1; }
  else
    echo "the vault fuzz target did not build"; status=1
  fi
  if [ -d "$here/tests/page" ]; then
    echo "== page logic tests"
    (cd "$here" && node --test tests/page/) || status=1
  fi
  echo "== end-to-end tests"
  (cd "$here" && TOMEL_BUILD_DIR="$build" xvfb-run -a -s "-screen 0 1920x1080x24" \
     node --test --test-concurrency=1 tests/e2e/) || status=1
  return $status
}

case "$cmd" in
  run)
    install_missing
    build_all
    exec "$build/tomel" "$@"
    ;;
  build)
    install_missing
    build_all
    ;;
  test)
    install_missing
    build_all
    run_tests
    ;;
  *)
    echo "usage: tools/dev.sh run [FILES...] | test | build" >&2
    exit 2
    ;;
esac
