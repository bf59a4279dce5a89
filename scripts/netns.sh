# Sourced by the scripts that start the agent (the demo, the bench scripts): a private network
# namespace that holds only loopback, made for the calling script and gone when it ends, so nothing
# it starts reaches beyond this host, not even a name lookup.
#
#   quarn_netns_enter <who> "$0" "$@"   runs the script again inside a new namespace (as root), or
#                                       says it could not and returns, leaving the script on the
#                                       host's network
#   quarn_netns_entered <who>           true in that second run: brings loopback up and says so

quarn_netns_enter() {  # who script [args...]
  local who=$1
  shift
  if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && unshare --net true 2>/dev/null; then
    exec unshare --net -- env QUARN_NETNS_ENTERED=1 bash "$@"
  fi
  echo "$who: could not isolate itself in a private network namespace (that needs root and unshare);" \
    "running on the host's network" >&2
}

quarn_netns_entered() {  # who
  [ "${QUARN_NETNS_ENTERED:-}" = 1 ] || return 1
  unset QUARN_NETNS_ENTERED
  ip link set lo up
  echo "$1: running in a private network namespace that holds only loopback"
}
