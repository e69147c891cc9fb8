#!/usr/bin/env bash
# The Debian package: built with CPack from this build, its contents and control data
# (every QML module the window loads has its package in Depends; programs stripped, their
# debug information in brevindo-dbgsym), installed into a scratch root with dpkg
# (maintainer scripts included), the program run from there, the desktop entry and the
# user unit checked, then purged without a trace.
set -euo pipefail
BUILD="$(cd "$1" && pwd)"
SRC="$(cd "$(dirname "$0")/../../.." && pwd)"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$WORK/out" >"$WORK/cpack.log" 2>&1 || { cat "$WORK/cpack.log"; fail "cpack"; }
DEB="$(ls "$WORK"/out/brevindo_*.deb)"
echo "package: $(basename "$DEB") ($(stat -c %s "$DEB") bytes)"

dpkg-deb -c "$DEB" > "$WORK/listing"
awk '{print $6}' "$WORK/listing" | sed 's|^\./|/|' > "$WORK/contents"
expected=(/usr/lib/brevindo/brevindo /usr/bin/brevindo /usr/share/applications/brevindo.desktop
          /usr/share/icons/hicolor/scalable/apps/brevindo.svg /usr/share/icons/hicolor/256x256/apps/brevindo.png
          /usr/lib/systemd/user/brevindo.service /usr/share/doc/brevindo/README.md
          /usr/lib/brevindo/libhotplex.so /usr/lib/brevindo/brevindo-install-update
          /usr/share/polkit-1/actions/br.com.brevindo.install-update.policy)
[ -e "$BUILD/bin/libhotplex.so" ] || fail "the USB plug-in was not built ($BUILD/bin/libhotplex.so)"
# Every plug-in the build made travels beside the program.
for plugin in "$BUILD"/bin/lib*.so; do
  [ -e "$plugin" ] && expected+=("/usr/lib/brevindo/$(basename "$plugin")")
done
for f in "${expected[@]}"; do
  grep -qx "$f" "$WORK/contents" || fail "missing from the package: $f"
done
grep -q ' ./usr/bin/brevindo -> ../lib/brevindo/brevindo$' "$WORK/listing" || fail "/usr/bin/brevindo is not a link to the program"

dpkg-deb -f "$DEB" Package | grep -qx brevindo || fail "package name"
[ "$(dpkg-deb -f "$DEB" Version)" = "$("$BUILD/bin/brevindo" --version | awk '{print $2}' | cut -d+ -f1)" ] || fail "package version differs from the program's"
DEPENDS="$(dpkg-deb -f "$DEB" Depends)"
[[ "$DEPENDS" == *libqt6core6* ]] || fail "no Qt dependency computed: $DEPENDS"
[[ "$DEPENDS" == *qml6-module-qtquick-controls* ]] || fail "QML modules missing from Depends: $DEPENDS"
echo "Depends: $DEPENDS"

# Every QML module our views import, and those Qt's own file dialog imports (followed
# through the modules' own imports by the scanner), comes from a package in Depends.
QT_QML="$(dirname "$(dpkg-query -L qml6-module-qtquick | grep -m1 '/qml/QtQuick/qmldir$')")/.."
SCANNER=/usr/lib/qt6/libexec/qmlimportscanner
"$SCANNER" -rootPath "$SRC/src/ui/qml" -rootPath "$QT_QML/QtQuick/Dialogs/quickimpl/qml" -importPath "$QT_QML" > "$WORK/imports.json"
python3 -c '
import json, sys
for m in json.load(open(sys.argv[1])):
    if m.get("type") == "module" and m.get("name") != "Brevindo":
        print(m["name"], m.get("path", "-"))
' "$WORK/imports.json" > "$WORK/modules"
grep -q '^Qt.labs.folderlistmodel ' "$WORK/modules" || fail "the scan did not reach the file dialog's own imports"
checked=0
while read -r module path; do
  [ "$path" = "-" ] && continue # not installed here, so nothing we run loads it
  pkg="$(dpkg-query -S "$path/qmldir" 2>/dev/null | cut -d: -f1)"
  [ -n "$pkg" ] || fail "QML module $module ($path) belongs to no package"
  [[ ", $DEPENDS," =~ ,\ $pkg[\ ,] ]] || fail "QML module $module comes from $pkg, which is not in Depends"
  checked=$((checked + 1))
done < "$WORK/modules"
echo "QML modules with their package in Depends: $checked"
for pkg in fonts-inter fonts-material-design-icons-iconfont fonts-noto-color-emoji qt6-image-formats-plugins; do
  [[ ", $DEPENDS," =~ ,\ $pkg[\ ,] ]] || fail "$pkg (opened at run time) missing from Depends"
done

# The programs are stripped; their debug information is in brevindo-dbgsym, by build id.
DBG="$(ls "$WORK"/out/brevindo-dbgsym_*.ddeb 2>/dev/null || true)"
[ -n "$DBG" ] || fail "no brevindo-dbgsym package: $(ls "$WORK/out")"
mkdir -p "$WORK/x" "$WORK/xdbg"
dpkg-deb -x "$DEB" "$WORK/x"
dpkg-deb -x "$DBG" "$WORK/xdbg"
for prog in brevindo brevindo-pdf-worker brevindo-install-update; do
  ! readelf -S "$WORK/x/usr/lib/brevindo/$prog" | grep -q '\.debug_info' || fail "$prog is not stripped"
  id="$(readelf -n "$WORK/x/usr/lib/brevindo/$prog" | awk '/Build ID/ {print $3}')"
  [ -f "$WORK/xdbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] || fail "no debug information for $prog (build id $id)"
done
echo "stripped programs, debug information in $(basename "$DBG")"

if command -v desktop-file-validate >/dev/null; then
  dpkg-deb --fsys-tarfile "$DEB" | tar -xO ./usr/share/applications/brevindo.desktop > "$WORK/brevindo.desktop"
  desktop-file-validate "$WORK/brevindo.desktop" || fail "desktop entry"
else
  echo "desktop-file-validate not installed: desktop entry not validated"
fi

# A scratch root with an empty dpkg database; maintainer scripts run outside a chroot with
# DPKG_ROOT pointing at it.
ROOT="$WORK/root"
mkdir -p "$ROOT/var/lib/dpkg/info" "$ROOT/var/lib/dpkg/updates" "$ROOT/var/lib/dpkg/triggers"
touch "$ROOT/var/lib/dpkg/status" "$ROOT/var/lib/dpkg/available"
DPKG=(dpkg --root="$ROOT" --force-script-chrootless --force-depends --log=/dev/null)
"${DPKG[@]}" -i "$DEB" || fail "dpkg -i"
for f in "${expected[@]}"; do
  [ -e "$ROOT$f" ] || fail "not installed: $f"
done
out="$("$ROOT/usr/bin/brevindo" --version)"
[[ "$out" == "brevindo "* ]] || fail "installed program: --version printed '$out'"
echo "installed program: $out"
# The installed program finds its USB plug-in in its own folder, reached through the
# /usr/bin link. Its settings and logs go to a folder of the test's own.
mkdir -p "$WORK/home"
usb="$(HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home" XDG_DATA_HOME="$WORK/home" APPDATA="$WORK/home" \
       "$ROOT/usr/bin/brevindo" printers discover --usb 2>&1)" || fail "installed program: printers discover --usb failed: $usb"
grep -qF "Plug-in hotplex carregado de $ROOT/usr/lib/brevindo/libhotplex.so" <<<"$usb" \
  || fail "installed program did not load its USB plug-in: $usb"
echo "installed program loads $ROOT/usr/lib/brevindo/libhotplex.so"

UNIT="$ROOT/usr/lib/systemd/user/brevindo.service"
grep -qx 'ExecStart=/usr/bin/brevindo --background' "$UNIT" || fail "unit does not run the windowless agent"
if command -v systemctl >/dev/null; then
  WANTS="$ROOT/etc/systemd/user/default.target.wants/brevindo.service"
  [ -L "$WANTS" ] || fail "unit not enabled for users ($WANTS)"
fi
if command -v systemd-analyze >/dev/null; then
  # The unit names /usr/bin/brevindo; verified with that path pointing into the scratch root.
  sed "s|^ExecStart=/usr/bin/brevindo|ExecStart=$ROOT/usr/bin/brevindo|" "$UNIT" > "$WORK/brevindo.service"
  mkdir -m 700 "$WORK/run"
  XDG_RUNTIME_DIR="$WORK/run" SYSTEMD_LOG_LEVEL=warning systemd-analyze --user verify "$WORK/brevindo.service" 2>&1 | tee "$WORK/verify.log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || fail "systemd-analyze verify"
  ! grep -i 'brevindo.service' "$WORK/verify.log" || fail "systemd-analyze reported problems with the unit"
else
  echo "systemd-analyze not installed: unit not verified"
fi

"${DPKG[@]}" -P brevindo || fail "dpkg -P"
left="$(find "$ROOT" -mindepth 1 \( -path "$ROOT/var/lib/dpkg" -prune \) -o \( -type f -o -type l \) -print)"
[ -z "$left" ] || fail "left behind after purge: $left"
echo "package installs, runs and purges cleanly"
