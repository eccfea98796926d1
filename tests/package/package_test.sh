#!/usr/bin/env bash
# The packages as a user gets them. Builds the Debian package and the portable
# copy from a configured build with scripts/package, then for each:
#   - unpacks it (the package with dpkg-deb -x into a fresh directory, the
#     portable copy into a directory whose name has a space),
#   - hides the source and build trees, then runs the unpacked programs:
#     --version (the tray application's too), and telvoria-send streaming the test pattern to the unpacked
#     telvoria-receiver on 127.0.0.2:9400, which must decode frames.
# And: lintian reports no error, the installed desktop entry validates, the
# manual pages document exactly the options --help lists, the package's
# changelog names its version, the portable programs find their libraries
# through $ORIGIN/../lib.
#   tests/package/package_test.sh SOURCE_DIR BUILD_DIR
#
# The source and build trees are hidden by mounting empty directories over
# them in a private mount namespace (unshare), so nothing on the machine
# changes. Where that is not allowed, the build tree is renamed for the run
# and renamed back on exit; the source tree then stays visible.
set -euo pipefail

fail() { echo "package_test: FAIL: $*" >&2; exit 1; }
note() { echo "package_test: $*"; }

# --- Running programs with the trees hidden --------------------------------
# stream_check LABEL BIN_DIR WORK_DIR VERSION
stream_check() {
  local label="$1" bin="$2" work="$3" version="$4"
  for program in telvoria-send telvoria-receiver telvoria-tv telvoria; do
    local got
    got="$("$bin/$program" --version)" || fail "$label: $program --version exited with $?"
    [ "$got" = "$program $version" ] || fail "$label: $program --version printed \"$got\", not \"$program $version\""
  done

  local log="$work/$label-receiver.log"
  "$bin/telvoria-receiver" --bind 127.0.0.2:9400 --duration 6 > "$log" 2>&1 &
  local receiver=$!
  local waited=0
  until grep -q "receiver: listening on 127.0.0.2:9400" "$log"; do
    kill -0 "$receiver" 2>/dev/null || { cat "$log" >&2; fail "$label: telvoria-receiver exited before listening"; }
    [ $waited -lt 1000 ] || { kill "$receiver"; fail "$label: telvoria-receiver not listening after 10 s"; }
    sleep 0.01; waited=$((waited + 1))
  done
  local status=0
  XDG_CONFIG_HOME="$work/$label-config" timeout 60 "$bin/telvoria-send" --mire --duration 2 127.0.0.2 \
    > "$work/$label-send.log" 2>&1 || status=$?
  local receiver_status=0
  wait "$receiver" || receiver_status=$?
  [ $status -eq 0 ] || { cat "$work/$label-send.log" >&2; fail "$label: telvoria-send exited with $status"; }
  [ $receiver_status -eq 0 ] || { cat "$log" >&2; fail "$label: telvoria-receiver exited with $receiver_status"; }
  local decoded
  decoded="$(sed -n 's/^receiver: decoded \([0-9]*\) frames.*, decode errors \([0-9]*\),.*/\1 \2/p' "$log")"
  [ -n "$decoded" ] || { cat "$log" >&2; fail "$label: no summary line from telvoria-receiver"; }
  read -r frames errors <<< "$decoded"
  [ "$frames" -gt 0 ] && [ "$errors" -eq 0 ] || { cat "$log" >&2; fail "$label: receiver decoded $frames frames with $errors errors"; }
  note "$label: --version right; receiver decoded $frames frames from the test pattern"
}

# Inside the private mount namespace: cover the trees, then run the checks.
if [ "${1:-}" = --hidden ]; then
  shift
  src="$1" build="$2" work="$3" version="$4" deb_bin="$5" portable_bin="$6"
  for dir in "$build" "$src"; do
    [ -d "$dir" ] && mount -t tmpfs -o size=1m telvoria-hidden "$dir"
  done
  [ ! -e "$src/CMakeLists.txt" ] && [ ! -e "$build/CMakeCache.txt" ] || fail "the trees are still visible"
  stream_check deb "$deb_bin" "$work" "$version"
  stream_check portable "$portable_bin" "$work" "$version"
  exit 0
fi

[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR BUILD_DIR" >&2; exit 2; }
src="$(realpath "$1")" build="$(realpath "$2")"
version="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
[ -n "$version" ] || fail "no CPACK_PACKAGE_VERSION in $build/CPackConfig.cmake"
work="$(mktemp -d /tmp/telvoria-package-test-XXXXXX)"
hidden_build=""
cleanup() {
  if [ -n "$hidden_build" ] && [ -d "$hidden_build" ]; then mv "$hidden_build" "$build"; fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- Build the packages -----------------------------------------------------
"$src/scripts/package" all --no-build --build-dir "$build" --out "$work/packages" > "$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log" >&2; fail "scripts/package all failed"; }
debs=("$work"/packages/*.deb) tarballs=("$work"/packages/*.tar.gz)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, got: ${debs[*]}"
[ ${#tarballs[@]} -eq 1 ] && [ -f "${tarballs[0]}" ] || fail "expected one .tar.gz, got: ${tarballs[*]}"
deb="${debs[0]}" tarball="${tarballs[0]}"

# --- The Debian package -----------------------------------------------------
deb_version="$(dpkg-deb -f "$deb" Version)"
[ "${deb_version%-*}" = "$version" ] || fail "package version $deb_version is not the project's $version"
depends="$(dpkg-deb -f "$deb" Depends)"
[[ "$depends" == *libc6* && "$depends" == *libavcodec* ]] || fail "Depends lacks the shared libraries: $depends"
note "$(basename "$deb"), $(du -k "$deb" | cut -f1) KiB; Depends: $depends"

root="$work/root"
dpkg-deb -x "$deb" "$root"
changelog_top="$(zcat "$root/usr/share/doc/telvoria/changelog.Debian.gz" | head -n1)"
[[ "$changelog_top" == "telvoria ($deb_version) "* ]] || fail "changelog.Debian.gz starts \"$changelog_top\", not version $deb_version"
[ -f "$root/usr/share/doc/telvoria/copyright" ] || fail "no copyright file"
for desktop in "$root"/usr/share/applications/*.desktop; do
  desktop-file-validate "$desktop" || fail "$(basename "$desktop") does not validate"
done
[ -f "$root/usr/share/applications/app.telvoria.Telvoria.desktop" ] || fail "no desktop entry"
[ ! -e "$root/usr/share/telvoria/portable-copy" ] || fail "the Debian package carries the portable copy's marker"
[ -f "$root/usr/share/applications/app.telvoria.TelvoriaTv.desktop" ] || fail "no desktop entry for telvoria-tv"
[ -f "$root/usr/lib/systemd/user/telvoria-tv.service" ] || fail "no user unit for telvoria-tv"

# Every option --help lists has its entry in the manual page's OPTIONS, and
# the other way round.
for program in telvoria-send telvoria-receiver telvoria-tv telvoria; do
  help_options="$("$root/usr/bin/$program" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u)"
  man_options="$(zcat "$root/usr/share/man/man1/$program.1.gz" | sed -n '/^\.SH OPTIONS/,/^\.SH [^O]/p' \
    | sed 's/\\-/-/g' | grep -oE -- '--[a-z][a-z-]*' | sort -u)"
  [ "$help_options" = "$man_options" ] || fail "$program: --help and $program.1 differ: $(diff <(echo "$help_options") <(echo "$man_options") | grep '^[<>]' | tr '\n' ' ')"
done

# lintian: no error; the rest is listed.
lintian_status=0
lintian --fail-on error "$deb" > "$work/lintian.log" 2>&1 || lintian_status=$?
grep -E '^[EWIX]:' "$work/lintian.log" | sed 's/^/package_test: lintian: /' || true
[ $lintian_status -eq 0 ] || { cat "$work/lintian.log" >&2; fail "lintian reports errors"; }

# --- The portable copy ------------------------------------------------------
unpacked="$work/Portable Apps"
mkdir -p "$unpacked"
tar -xzf "$tarball" -C "$unpacked"
tops=("$unpacked"/*)
[ ${#tops[@]} -eq 1 ] || fail "the tarball has ${#tops[@]} top-level entries, not one directory"
top="${tops[0]}"
[ -d "$top/bin" ] && [ -d "$top/lib" ] && [ -d "$top/share/icons/hicolor" ] || fail "portable layout lacks bin/, lib/ or share/"
[ "$(cat "$top/share/telvoria/portable-copy")" = "$(printf 'product=telvoria\nversion=%s' "$version")" ] \
  || fail "the portable copy's marker does not name telvoria $version"
for program in "$top"/bin/*; do
  readelf -d "$program" | grep -qF 'Library runpath: [$ORIGIN/../lib]' || fail "$(basename "$program") does not look in \$ORIGIN/../lib"
  ! ldd "$program" | grep -F "not found" || fail "$(basename "$program") has libraries that are not found"
done
note "portable: $(basename "$tarball"), $(du -k "$tarball" | cut -f1) KiB, lib/ holds $(find "$top/lib" -type f | wc -l) libraries"

# --- Run both with the source and build trees hidden ------------------------
if unshare --mount --map-root-user true 2>/dev/null; then
  unshare --mount --map-root-user "$0" --hidden "$src" "$build" "$work" "$version" "$root/usr/bin" "$top/bin"
else
  note "no private mount namespace here: renaming the build tree instead (the source tree stays visible)"
  hidden_build="$build.hidden-by-package-test"
  mv "$build" "$hidden_build"
  stream_check deb "$root/usr/bin" "$work" "$version"
  stream_check portable "$top/bin" "$work" "$version"
  mv "$hidden_build" "$build"
  hidden_build=""
fi
note "all checks passed"
