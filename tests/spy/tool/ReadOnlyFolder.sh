#!/usr/bin/env bash
# DrvSpy install and remove in a folder the account may not write, as a POS
# folder under Program Files is for a standard account: refused with one
# line on stderr, exit code 2, and nothing in the folder changes. Wine run by
# root writes everywhere, so as root the tool runs here as nobody, with a
# Wine prefix of its own, from a copy under /tmp that nobody can reach.
# ReadOnlyFolder.sh DRVSPY_EXE VENDOR_DLL
set -euo pipefail
drvspy=$1
vendor=$2

tmp=$(mktemp -d /tmp/drvspy-readonly.XXXXXX)
chmod 755 "$tmp"
mkdir -p "$tmp/tool/spy" "$tmp/pos" "$tmp/home" "$tmp/prefix"
cp "$drvspy" "$tmp/tool/DrvSpy.exe"
cp "$(dirname "$drvspy")/spy/MurroTolvane.dll" "$tmp/tool/spy/"
cp "$vendor" "$tmp/pos/MurroTolvane.dll"

if [ "$(id -u)" -eq 0 ]; then
  account() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
  # A root directory closed to other accounts (a chroot made in a private
  # temporary folder) lets no other account start a program at all.
  if ! account wine --version >/dev/null 2>&1; then
    echo "skipped: no account but root can run programs on this machine"
    rm -rf "$tmp"
    exit 77
  fi
  chown -R 65534:65534 "$tmp/pos" "$tmp/home" "$tmp/prefix"
else
  account() { "$@"; }
fi
tool() {
  account env -u DISPLAY WINEDEBUG=-all WINEPREFIX="$tmp/prefix" HOME="$tmp/home" \
    wine "$tmp/tool/DrvSpy.exe" "$@"
}
cleanup() {
  account env WINEPREFIX="$tmp/prefix" wineserver -k >/dev/null 2>&1 || true
  chmod -R u+w "$tmp" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo "failed: $BASH_COMMAND (line $LINENO)"' ERR
account env -u DISPLAY WINEDEBUG=-all WINEPREFIX="$tmp/prefix" HOME="$tmp/home" \
  wineboot -i >"$tmp/wineboot.log" 2>&1 || {
  cat "$tmp/wineboot.log"
  exit 1
}
account env WINEPREFIX="$tmp/prefix" wineserver -w

pos="Z:${tmp//\//\\}\\pos"
contents() { (cd "$tmp/pos" && find . -printf '%p %s %m\n' | sort && sha256sum ./*); }
failures=0
# expect_refusal NAME COMMAND: exit 2, the one line, the folder as before.
expect_refusal() {
  local name=$1 before rc=0
  shift
  before=$(contents)
  tool "$@" "$pos" >"$tmp/out" 2>"$tmp/err" || rc=$?
  local err
  err=$(tr -d '\r' <"$tmp/err")
  local want="DrvSpy: $pos: this account may not change files in the folder; nothing changed"
  if [ "$rc" -ne 2 ]; then
    echo "$name: exit code $rc, not 2 (stdout: $(cat "$tmp/out"); stderr: $err)"
    failures=$((failures + 1))
  elif [ "$(wc -l <<<"$err")" -ne 1 ] || [[ "$err" != "$want"* ]]; then
    echo "$name: stderr is not the one line '$want ...': $err"
    failures=$((failures + 1))
  fi
  if [ "$(contents)" != "$before" ]; then
    echo "$name: the folder changed"
    diff <(echo "$before") <(contents) || true
    failures=$((failures + 1))
  fi
}

# A traces folder this account may not write in: refused before the POS
# folder changes, saying that the POS program's account may differ.
mkdir -p "$tmp/locked"
chmod 555 "$tmp/locked"
before=$(contents)
rc=0
tool install "$pos" --traces "Z:${tmp//\//\\}\\locked" >"$tmp/out" 2>"$tmp/err" || rc=$?
err=$(tr -d '\r' <"$tmp/err")
if [ "$rc" -ne 2 ] || [[ "$err" != *"locked: this account cannot write in the traces folder"*"may run as another account"* ]]; then
  echo "install with a read-only traces folder: exit code $rc, stderr: $err"
  failures=$((failures + 1))
fi
if [ "$(contents)" != "$before" ]; then
  echo "install with a read-only traces folder: the POS folder changed"
  failures=$((failures + 1))
fi

chmod 555 "$tmp/pos"
expect_refusal "install in a read-only folder" install
chmod 755 "$tmp/pos"
tool install "$pos" >/dev/null || {
  echo "install in the writable folder failed"
  exit 1
}
chmod 555 "$tmp/pos"
expect_refusal "remove from a read-only folder" remove
[ "$failures" -eq 0 ] && echo "every refusal lost nothing"
exit "$failures"
