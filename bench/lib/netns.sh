# Sourced by the benchmark scripts after they set BIN: the check that the tools and programs
# they need are there, and the step into a private network namespace with only the loopback
# up, in which the script runs again from the start.
#
#   bench_require NAME "tool ..." "program ..."    (programs looked for in $BIN)
#   bench_enter_netns "$0" "$@"                    (goes on only inside the namespace)

bench_inside_netns() {
  [ "${BREVINDO_IN_NETNS:-0}" = 1 ]
}

bench_require() {
  local name="$1" tools="$2" programs="$3" tool prog
  bench_inside_netns && return 0
  for tool in $tools; do
    command -v "$tool" > /dev/null || { echo "$name: $tool não encontrado (scripts/install-deps.sh --bench)"; exit 1; }
  done
  for prog in $programs; do
    [ -x "$BIN/$prog" ] || { echo "$name: $BIN/$prog não existe; compile antes"; exit 1; }
  done
}

bench_enter_netns() {
  if bench_inside_netns; then
    ip link set lo up
    return 0
  fi
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo -E"; fi
  exec $sudo env BREVINDO_IN_NETNS=1 unshare -n bash "$@"
}
