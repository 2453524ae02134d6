# Shared by the project's scripts: build trees, Wine and a private X server.
# shellcheck shell=bash
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The same environment whatever the caller's: a bare chroot, a build agent
# or a cron job may start with nothing set. Wine turns Windows file names
# into Unix ones in the locale's character set, so names outside ASCII need
# a UTF-8 locale; C.UTF-8 is part of every Debian system.
export LC_ALL=C.UTF-8 LANG=C.UTF-8
unset LANGUAGE
umask 022
if [ -z "${HOME:-}" ] || [ ! -d "$HOME" ]; then
  HOME=$(getent passwd "$(id -u)" | cut -d: -f6)
  [ -n "$HOME" ] && [ -d "$HOME" ] || HOME=/tmp
  export HOME
fi
export USER="${USER:-$(id -un)}"
if [ -n "${TMPDIR:-}" ] && { [ ! -d "$TMPDIR" ] || [ ! -w "$TMPDIR" ]; }; then
  export TMPDIR=/tmp
fi
BUILD="${BUILD:-$ROOT/build}"
# The shipped programs: dist/ of the checkout for its own build folder,
# dist/ of the build folder for any other (CMakeLists.txt does the same), so
# that a build elsewhere never overwrites what the checkout's own put there.
if [ "$BUILD" = "$ROOT/build" ]; then
  DIST="$ROOT/dist"
else
  DIST="$BUILD/dist"
fi
export WINEPREFIX="${WINEPREFIX:-$BUILD/wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
JOBS="${JOBS:-$(nproc)}"

log() { printf '[%s] %s\n' "$(basename "$0")" "$*" >&2; }

# The project's one version, from the top-level CMakeLists.txt.
project_version() {
  local v
  v=$(sed -n 's/^project(DrvTest VERSION \([0-9][0-9.]*\)[ )].*/\1/p' "$ROOT/CMakeLists.txt")
  [ -n "$v" ] || { log "no version in $ROOT/CMakeLists.txt"; return 1; }
  printf '%s\n' "$v"
}

# configure_and_build <name> <cmake args...>
configure_and_build() {
  local name=$1
  shift
  cmake -S "$ROOT" -B "$BUILD/$name" -G Ninja "$@" >/dev/null
  cmake --build "$BUILD/$name" -j "$JOBS"
}

build_windows() { # <win64|win32> [targets...]
  local arch=$1
  shift
  local tc=mingw64
  [ "$arch" = win32 ] && tc=mingw32
  local targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  cmake -S "$ROOT" -B "$BUILD/$arch" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-$tc.cmake" >/dev/null
  cmake --build "$BUILD/$arch" -j "$JOBS" "${targets[@]}"
}

wine_prefix() {
  [ -f "$WINEPREFIX/.drvtest-ready" ] || log "creating the Wine prefix $WINEPREFIX"
  "$ROOT/scripts/wine-run" --prepare
}

XVFB_PID=""
# Starts Xvfb on the first free display from XVFB_FIRST (90) on and exports
# DISPLAY. A display is taken when its lock or socket is here, or when a
# server answers on it: one started in another root (a chroot, a container on
# the same network) holds the display's abstract socket, which no file test
# here can see, and our clients would reach that server instead of ours.
start_xvfb() {
  local n=${XVFB_FIRST:-90} attempt
  for attempt in 1 2 3 4 5; do
    while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] ||
      xdpyinfo -display ":$n" >/dev/null 2>&1; do
      n=$((n + 1))
    done
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 1 100); do
      # Gone: another server took the display meanwhile; try the next one.
      kill -0 "$XVFB_PID" 2>/dev/null || break
      if xdpyinfo -display ":$n" >/dev/null 2>&1; then
        export DISPLAY=":$n"
        return 0
      fi
      sleep 0.1
    done
    stop_xvfb
    n=$((n + 1))
  done
  log "Xvfb did not start (tried up to display :$n)"
  return 1
}

stop_xvfb() {
  if [ -n "$XVFB_PID" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=""
  fi
}

stop_wine() { wineserver -k >/dev/null 2>&1 || true; }

# --- Authenticode signing ---------------------------------------------------
# The certificate is a PFX file named by DRVTEST_SIGN_PFX, its password in the
# file named by DRVTEST_SIGN_PASSWORD_FILE: osslsigncode reads it from there,
# so it is never on a command line (where every process sees it) nor in a
# log. DRVTEST_SIGN_TIMESTAMP_URL names an RFC 3161 time-stamp server, and
# is required: a signature without a time stamp stops being valid the day
# the certificate expires, and every shop's copy with it. Only a test that
# signs with a throwaway certificate opts out, with DRVTEST_SIGN_UNSTAMPED=1
# (it stays off the network).

# signing_configured: 0 when a certificate is configured, 1 when none is;
# ends the script when only half of it is, or when either file is part of
# the repository.
signing_configured() {
  local pfx=${DRVTEST_SIGN_PFX:-} pass=${DRVTEST_SIGN_PASSWORD_FILE:-} f
  if [ -z "$pfx" ] && [ -z "$pass" ]; then
    return 1
  fi
  if [ -z "$pfx" ] || [ -z "$pass" ]; then
    log "set both DRVTEST_SIGN_PFX and DRVTEST_SIGN_PASSWORD_FILE, or neither"
    exit 1
  fi
  for f in "$pfx" "$pass"; do
    [ -r "$f" ] && [ -f "$f" ] || {
      log "$f cannot be read"
      exit 1
    }
    if command -v git >/dev/null 2>&1 &&
      git -C "$ROOT" ls-files --error-unmatch -- "$(realpath "$f")" >/dev/null 2>&1; then
      log "$f is in the repository: a signing secret must stay out of it"
      exit 1
    fi
  done
}

# signing_timestamp_given: 0 when signing may go ahead, as to its time
# stamp; otherwise says what is missing and returns 1.
signing_timestamp_given() {
  if [ -n "${DRVTEST_SIGN_TIMESTAMP_URL:-}" ] || [ "${DRVTEST_SIGN_UNSTAMPED:-}" = 1 ]; then
    return 0
  fi
  log "DRVTEST_SIGN_TIMESTAMP_URL is not set: a release is signed with a time stamp (an RFC 3161 server, such as the certificate authority's), or its signatures stop being valid when the certificate expires"
  return 1
}

# sign_file <file>: signs it in place (SHA-256, time-stamped unless
# DRVTEST_SIGN_UNSTAMPED=1).
sign_file() {
  local file=$1 stamp=()
  signing_timestamp_given || return 1
  [ -n "${DRVTEST_SIGN_TIMESTAMP_URL:-}" ] && stamp=(-ts "$DRVTEST_SIGN_TIMESTAMP_URL")
  rm -f "$file.signed"
  if ! osslsigncode sign -pkcs12 "$DRVTEST_SIGN_PFX" -readpass "$DRVTEST_SIGN_PASSWORD_FILE" \
    -h sha256 -n "DrvTest" "${stamp[@]}" -in "$file" -out "$file.signed" >/dev/null; then
    rm -f "$file.signed"
    log "signing $file failed"
    return 1
  fi
  mv "$file.signed" "$file"
}
