#!/usr/bin/env bash
# Installs the Debian package the way a new user would, into a fresh Debian 12 root that
# holds nothing else of ours, and runs the program there:
#
#   scripts/package-check.sh [BUILD_DIR]          (make package-check)
#   scripts/package-check.sh --prepare-root       only make (or refresh) the cached root
#
# The minimal root (debootstrap --variant=minbase) and the downloaded .debs are cached in
# ${BREVINDO_CACHE:-~/.cache/brevindo}; each run starts from a copy of the pristine root.
# The package mirror is the one this machine's apt already uses. The installation is the
# only step that reaches the network; the program itself runs inside a private network
# namespace. Fails on a crash, a QML module that is not installed, a missing font, or a
# file dialog that does not open. Output and screenshots go to BUILD_DIR/package-check/.
set -euo pipefail

HERE="$(cd "$(dirname "$0")/.." && pwd)"
CACHE="${BREVINDO_CACHE:-$HOME/.cache/brevindo}"
BASE="$CACHE/debian12-minbase"
ARCHIVES="$CACHE/apt-archives"
SUITE=bookworm

die() { echo "package-check: FALHOU: $*" >&2; exit 1; }
say() { echo "package-check: $*"; }

[ "$(id -u)" -eq 0 ] || die "precisa de root (debootstrap, chroot, unshare)"

# The mirror this machine's apt takes the suite from; never written anywhere.
mirror() {
  apt-get indextargets --format '$(RELEASE) $(REPO_URI)' 'Identifier: Packages' 2>/dev/null |
    awk -v s="$SUITE" '$1 == s { print $2; exit }'
}

prepare_root() {
  if [ -x "$BASE/usr/bin/apt-get" ] && [ -f "$BASE/.brevindo-ready" ]; then
    say "raiz Debian 12 em cache: $BASE"
    return
  fi
  local url
  url="$(mirror)"
  [ -n "$url" ] || die "nenhum espelho de $SUITE na configuração do apt desta máquina"
  command -v debootstrap >/dev/null || die "debootstrap ausente (scripts/install-deps.sh --package-check)"
  rm -rf "$BASE.tmp"
  mkdir -p "$CACHE" "$ARCHIVES"
  say "criando raiz mínima de Debian 12 (debootstrap --variant=minbase)"
  debootstrap --variant=minbase "$SUITE" "$BASE.tmp" "$url" >"$CACHE/debootstrap.log" 2>&1 ||
    { tail -20 "$CACHE/debootstrap.log" >&2; die "debootstrap"; }
  # The same sources as the machine (the release and its updates).
  printf 'deb %s %s main\ndeb %s %s-updates main\n' "$url" "$SUITE" "$url" "$SUITE" >"$BASE.tmp/etc/apt/sources.list"
  touch "$BASE.tmp/.brevindo-ready"
  rm -rf "$BASE"
  mv "$BASE.tmp" "$BASE"
}

if [ "${1:-}" = "--prepare-root" ]; then
  prepare_root
  exit 0
fi

BUILD="$(cd "${1:-$HERE/build}" && pwd)"
OUT="$BUILD/package-check"
rm -rf "$OUT"
mkdir -p "$OUT"
DEB="$(ls "$BUILD"/brevindo_*.deb 2>/dev/null | head -1)"
DBG="$(ls "$BUILD"/brevindo-dbgsym_*.*deb 2>/dev/null | head -1)"
[ -n "$DEB" ] || die "nenhum pacote em $BUILD (make package)"
for tool in Xvfb xdotool import curl unshare ip; do
  command -v "$tool" >/dev/null || die "$tool ausente (scripts/install-deps.sh --package-check)"
done

prepare_root
WORK="$(mktemp -d /var/tmp/brevindo-package-check.XXXXXX)"
ROOT="$WORK/root"
cleanup() { rm -rf "$WORK"; }
trap cleanup EXIT
say "copiando a raiz limpa para $ROOT"
cp -a "$BASE" "$ROOT"
mkdir -p "$ROOT/tmp/pkgs"
cp "$DEB" "$ROOT/tmp/pkgs/"
[ -n "$DBG" ] && cp "$DBG" "$ROOT/tmp/pkgs/$(basename "${DBG%.*}").deb"
# No service of the root starts while it is being installed into.
printf '#!/bin/sh\nexit 101\n' > "$ROOT/usr/sbin/policy-rc.d"
chmod +x "$ROOT/usr/sbin/policy-rc.d"
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"

# Installation: the only step with the network (the package mirror), in a mount namespace
# of its own so nothing stays mounted. Recommends are left out: Depends alone must be enough.
say "instalando $(basename "$DEB") com apt (sem Recommends)"
unshare -m bash -euo pipefail -c '
  ROOT="$1" ARCHIVES="$2"
  mount -t proc proc "$ROOT/proc"
  mount --bind /dev "$ROOT/dev"
  mount --bind "$ARCHIVES" "$ROOT/var/cache/apt/archives"
  chroot "$ROOT" apt-get update -qq
  chroot "$ROOT" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /tmp/pkgs/'"$(basename "$DEB")"'
  for dbg in "$ROOT"/tmp/pkgs/brevindo-dbgsym_*.deb; do
    [ -e "$dbg" ] && chroot "$ROOT" dpkg -i "/tmp/pkgs/$(basename "$dbg")"
  done
  true
' _ "$ROOT" "$ARCHIVES" >"$OUT/install.log" 2>&1 || { tail -30 "$OUT/install.log" >&2; die "instalação com apt"; }
tail -3 "$OUT/install.log"
chroot "$ROOT" dpkg-query -W -f='${Package} ${Version} ${Installed-Size} KB\n' brevindo brevindo-dbgsym 2>/dev/null | tee "$OUT/installed.txt"

# The run: a private network namespace (only its own loopback), the program in the root,
# the X server and the tools that drive it outside (they share the namespace, and X's
# abstract socket with it).
# Where the window, moved to the top left corner at 1280 × 800, has the home screen's
# image page button and that page's "Selecionar Imagem".
export IMAGE_BUTTON_XY="${IMAGE_BUTTON_XY:-36 32}"
export SELECT_IMAGE_XY="${SELECT_IMAGE_XY:-282 444}"
# A sanitizer build's package (the tests' build) runs with leak reports off.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}"
say "executando na raiz, sem rede (unshare -n)"
unshare -n -m bash -uo pipefail -c '
  ROOT="$1" OUT="$2"
  fail() { echo "package-check: FALHOU: $*" >&2; exit 1; }
  ip link set lo up
  mount -t proc proc "$ROOT/proc"
  mount --bind /dev "$ROOT/dev"
  mkdir -p "$ROOT/run/user/0" && chmod 700 "$ROOT/run/user/0"
  ENV=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 XDG_RUNTIME_DIR=/run/user/0
       ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS})
  inroot() { chroot "$ROOT" "${ENV[@]}" "$@"; }

  # 1. --version
  version="$(inroot /usr/bin/brevindo --version 2>&1)" || fail "brevindo --version: $version"
  echo "brevindo --version: $version"

  # 2. Fonts the window draws with.
  for family in "Inter" "Material Icons" "Noto Color Emoji"; do
    got="$(inroot fc-match -f "%{family}" "$family" 2>&1)"
    [[ ",$got," == *",$family,"* ]] || fail "fonte ausente: $family (fc-match: $got)"
    echo "fonte: $family -> $got"
  done

  # 3. The headless agent and its /health.
  # Started directly (chroot and env exec the program): $! is the program itself.
  chroot "$ROOT" "${ENV[@]}" APPDATA=/tmp/agent /usr/bin/brevindo --background >"$OUT/agent.log" 2>&1 &
  agent=$!
  health=""
  for _ in $(seq 1 100); do
    health="$(curl -s --max-time 2 http://127.0.0.1:9999/health || true)"
    [ -n "$health" ] && break
    kill -0 $agent 2>/dev/null || break
    sleep 0.3
  done
  [ -n "$health" ] || { tail -20 "$OUT/agent.log" >&2; fail "/health do agente sem resposta"; }
  echo "GET /health: $health"
  kill -TERM $agent
  wait $agent; rc=$?
  [ $rc -eq 0 ] || { tail -20 "$OUT/agent.log" >&2; fail "o agente terminou com $rc"; }

  # 4. The window under Xvfb: home, image page, its file dialog.
  Xvfb :77 -screen 0 1280x800x24 -nolisten tcp >"$OUT/xvfb.log" 2>&1 &
  xvfb=$!
  export DISPLAY=:77
  for _ in $(seq 1 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.2; done
  # Xvfb has no graphics card, and frames drawn through its OpenGL do not reliably reach
  # its screen: the scene is drawn by the software renderer of Qt Quick, same QML and fonts.
  chroot "$ROOT" "${ENV[@]}" DISPLAY=:77 QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software APPDATA=/tmp/window /usr/bin/brevindo \
    >"$OUT/window.log" 2>&1 &
  window=$!
  wid=""
  for _ in $(seq 1 100); do
    wid="$(xdotool search --onlyvisible --name Brevindo 2>/dev/null | head -1)"
    [ -n "$wid" ] && break
    kill -0 $window 2>/dev/null || break
    sleep 0.3
  done
  [ -n "$wid" ] || { tail -30 "$OUT/window.log" >&2; fail "a janela não abriu"; }
  xdotool windowmove "$wid" 0 0 windowsize "$wid" 1280 800
  # A screenshot of the screen once it shows something (a frame may still be on its way).
  shot() {
    for _ in $(seq 1 30); do
      import -window root "$1"
      [ "$(convert "$1" -format "%[fx:standard_deviation > 0.02]" info:)" = 1 ] && return 0
      sleep 0.5
    done
    fail "a tela ficou vazia: $1"
  }
  sleep 3
  shot "$OUT/1-home.png"
  alive() { kill -0 $window 2>/dev/null || { tail -30 "$OUT/window.log" >&2; fail "o programa terminou: $1"; }; }
  alive "início"
  click() { xdotool mousemove "$1" "$2" click 1; sleep "${3:-2}"; }
  click $IMAGE_BUTTON_XY
  shot "$OUT/2-image-page.png"
  alive "página de imagem"
  click $SELECT_IMAGE_XY 3
  shot "$OUT/3-file-dialog.png"
  changed="$(compare -metric AE "$OUT/2-image-page.png" "$OUT/3-file-dialog.png" null: 2>&1 || true)"
  [ "${changed%% *}" != 0 ] || fail "o diálogo de arquivo não abriu (a tela não mudou)"
  alive "diálogo de arquivo"
  if grep -E "is not installed|module .* not found|Segmentation|QQmlApplicationEngine failed|Cannot load library" "$OUT/window.log"; then
    fail "erros de QML ou de bibliotecas na janela"
  fi
  kill -TERM $window; wait $window
  kill $xvfb; wait $xvfb 2>/dev/null
  true
' _ "$ROOT" "$OUT" 2>&1 | tee "$OUT/run.log"
[ "${PIPESTATUS[0]}" -eq 0 ] || die "execução na raiz limpa"
say "ok: instalado numa raiz Debian 12 limpa, executado sem falhas; capturas em $OUT"
