#!/usr/bin/env bash
# Runs korvane-selftest.exe under Wine against a korvane.exe, as a vendor
# runs it on Windows: both in a folder of their own, the self-test beside
# korvane.exe. Checks that every scenario of its table reports what Wine
# lets it show: the scenarios Wine can express pass, those it cannot
# (junctions, symbolic links, named streams, kept DACLs and creation times,
# case-sensitive folders, the rename with POSIX semantics) skip, each with
# its reason, and the last line counts them. The self-test's own desktop
# is an Xvfb of the script's, where dll-planting-visible's notice and
# Notepad show; without Xvfb that scenario must skip. The timing of a durable move
# must give its times, its ratio and the per-file route Wine leaves.
#
#   scripts/selftest-wine.sh BITS SELFTEST.exe KORVANE.exe [TIMEOUT_S]
#
# BITS is 64 (the x86_64 build under /usr/lib/wine/wine64) or 32 (the i686
# release under /usr/lib/wine/wine, emulated: scripts/setup-wine32.sh).
# TIMEOUT_S bounds each run of korvane.exe (default 120). Uses the Wine
# prefix of the Wine suite in $KORVANE_WINE_STATE (default
# /var/cache/korvane/wine) where it is ready, under the suite's lock, and
# else a prefix of its own beside it.
set -euo pipefail
if [ $# -lt 3 ]; then
  echo "usage: $0 BITS SELFTEST.exe KORVANE.exe [TIMEOUT_S]" >&2
  exit 2
fi
bits=$1
selftest=$2
korvane=$3
run_timeout=${4:-120}
state=${KORVANE_WINE_STATE:-/var/cache/korvane/wine}

# What each scenario reports under Wine, by name. Every other scenario of
# the table must skip.
expected_pass=(typical-road path-past-260 path-past-32767 hostile-names running-exe loaded-dll
  update-hard-link update-inside-working-folder target-held working-held-second-name
  working-held-locked working-held-mapped working-aside-second-name
  dll-planting
  registry-view durable-move-timing)
# Scenarios that korvane.exe does not yet pass; none now.
expected_fail=()

case $bits in
  64) loader=/usr/lib/wine/wine64 ;;
  32)
    loader=/usr/lib/wine/wine
    export QEMU_RESERVED_VA=0xffff0000
    ;;
  *)
    echo "BITS must be 32 or 64" >&2
    exit 2
    ;;
esac
for file in "$selftest" "$korvane" "$loader" /usr/lib/wine/wine64 \
  /usr/lib/wine/wineserver; do
  [ -e "$file" ] || {
    echo "$file is missing" >&2
    exit 1
  }
done

mkdir -p "$state"
exec 9>"$state/lock"
if ! flock -n 9; then
  echo "waiting for another test program that uses $state"
  flock 9
fi

export WINEDEBUG=-all LC_ALL=C.UTF-8 TZ=UTC
unset DISPLAY WAYLAND_DISPLAY
prefix=$state/prefix
if [ ! -f "$prefix/.korvane-ready" ] ||
  { [ "$bits" = 32 ] && [ ! -e "$prefix/drive_c/windows/syswow64/notepad.exe" ]; }; then
  prefix=$state/selftest-prefix
  if [ ! -f "$prefix/.selftest-ready" ] ||
    { [ "$bits" = 32 ] && [ ! -e "$prefix/drive_c/windows/syswow64/notepad.exe" ]; }; then
    echo "Making the Wine prefix $prefix"
    rm -rf "$prefix"
    WINEPREFIX=$prefix WINEDLLOVERRIDES="mscoree,mshtml=" \
      /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
    WINEPREFIX=$prefix /usr/lib/wine/wineserver -w
    touch "$prefix/.selftest-ready"
  fi
fi
export WINEPREFIX=$prefix

work=$(mktemp -d)
xvfb_pid=
# The self-test's folders in %TEMP%, which it must remove itself.
own_folders() {
  find "$prefix/drive_c/users" -maxdepth 4 -name 'korvane-selftest-*' \
    2>/dev/null | sort
}
folders_before=$(own_folders)
cleanup() {
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  # Where the self-test failed to.
  own_folders | xargs -r rm -rf
  rm -rf "$work"
}
trap cleanup EXIT
if [ -x /usr/bin/Xvfb ]; then
  /usr/bin/Xvfb -displayfd 7 -screen 0 1280x1024x24 -nolisten tcp \
    7>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
  done
  if [ -s "$work/display" ]; then
    DISPLAY=:$(head -n 1 "$work/display")
    export DISPLAY
    expected_pass+=(dll-planting-visible)
  else
    echo "Xvfb did not start: $(cat "$work/xvfb.log")" >&2
    exit 1
  fi
fi
cp "$selftest" "$work/korvane-selftest.exe"
cp "$korvane" "$work/korvane.exe"
cd "$work"

scenarios=$("$loader" korvane-selftest.exe --list | tr -d '\r' | cut -d: -f1)
planted=$("$loader" korvane-selftest.exe --planted-names | tr -d '\r')
[ -n "$scenarios" ] && [ -n "$planted" ] || {
  echo "korvane-selftest.exe did not list its scenarios" >&2
  exit 1
}
# Wine prefers its own DLLs to a DLL in a program's folder unless told.
start=$(date +%s)
status=0
WINEDLLOVERRIDES="$planted=n,b;mscoree,mshtml=" "$loader" \
  korvane-selftest.exe --timeout="$run_timeout" >report.txt 2>&1 || status=$?
tr -d '\r' <report.txt >report.lf
cat report.lf
echo "(korvane-selftest.exe: exit status $status, $(($(date +%s) - start)) s)"

problems=()
expect() {
  local name=$1 want=$2 got
  got=$(grep -E "^(PASS|FAIL|SKIP) $name: " report.lf | cut -d' ' -f1 || true)
  if [ "$(grep -cE "^(PASS|FAIL|SKIP) $name: " report.lf)" != 1 ]; then
    problems+=("$name: not reported once")
  elif [ "$got" != "$want" ]; then
    problems+=("$name: $got, expected $want")
  fi
}
passes=0 fails=0 skips=0
for name in $scenarios; do
  want=SKIP
  for p in "${expected_pass[@]}"; do [ "$p" = "$name" ] && want=PASS; done
  for f in "${expected_fail[@]}"; do [ "$f" = "$name" ] && want=FAIL; done
  case $want in PASS) passes=$((passes + 1)) ;; FAIL) fails=$((fails + 1)) ;;
  SKIP) skips=$((skips + 1)) ;; esac
  expect "$name" "$want"
done
for name in "${expected_pass[@]}" "${expected_fail[@]}"; do
  grep -qx "$name" <<<"$scenarios" || problems+=("$name: no such scenario")
done
# The timing gives its figures, and names the route Wine leaves korvane:
# Wine has no NtFlushBuffersFileEx, so each copy is flushed on its own.
timing=$(grep -E '^PASS durable-move-timing: ' report.lf || true)
if [ -n "$timing" ]; then
  grep -qE 'moved whole by korvane\.exe in [0-9]+\.[0-9]{2} s, each copy flushed on its own \(ntdll has no NtFlushBuffersFileEx\); a plain copy and delete of the same tree took [0-9]+\.[0-9]{2} s.*: ratio [0-9]+\.[0-9]$' <<<"$timing" ||
    problems+=("durable-move-timing: no route, times and ratio in \"$timing\"")
fi
/usr/lib/wine/wineserver -w
left=$(comm -13 <(echo "$folders_before") <(own_folders))
[ -z "$left" ] || problems+=("left in %TEMP%: $left")
! grep -q '^Note: not removed' report.lf ||
  problems+=("$(grep '^Note: not removed' report.lf)")
last="$passes passed, $fails failed, $skips skipped"
[ "$(tail -n 1 report.lf)" = "$last" ] ||
  problems+=("last line \"$(tail -n 1 report.lf)\", expected \"$last\"")
want_status=0
[ "$fails" = 0 ] || want_status=1
[ "$status" = "$want_status" ] ||
  problems+=("exit status $status, expected $want_status")
if [ ${#problems[@]} -gt 0 ]; then
  printf 'FAILED: %s\n' "${problems[@]}" >&2
  exit 1
fi
echo "Self-test under the ${bits}-bit Wine: $last, as expected"
