#!/usr/bin/env bash
# The two ends of the slow link and the link between them, as network namespaces:
#   kvnear (10.77.0.1, the user's machine) -- kvlink (linkemu.py) -- kvfar (10.77.0.2, the internet)
#   netns.sh up RATE DELAY_MS QUEUE_BYTES STATS_FILE     netns.sh down
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
NEAR=kvnear FAR=kvfar LINK=kvlink
case ${1:-} in
  up)
    rate=$2 delay=$3 queue=$4 stats=$5
    "$0" down 2>/dev/null || true
    for ns in $NEAR $FAR $LINK; do ip netns add $ns; ip -n $ns link set lo up; done
    ip link add n0 netns $NEAR type veth peer name n1 netns $LINK
    ip link add f0 netns $FAR type veth peer name f1 netns $LINK
    ip -n $NEAR addr add 10.77.0.1/24 dev n0
    ip -n $FAR addr add 10.77.0.2/24 dev f0
    for pair in "$NEAR n0" "$LINK n1" "$LINK f1" "$FAR f0"; do
      set -- $pair
      # frames no larger than the MTU, so that each crosses the line whole
      ip netns exec "$1" ethtool -K "$2" tso off gso off gro off tx off rx off >/dev/null 2>&1 || true
      ip -n "$1" link set "$2" up
    done
    ip -n $LINK link set n1 promisc on
    ip -n $LINK link set f1 promisc on
    ip netns exec $LINK /usr/bin/python3 "$here/linkemu.py" n1 f1 --rate "$rate" --delay "$delay" \
      --queue "$queue" --stats "$stats" </dev/null >/dev/null 2>&1 &
    echo $! >"$stats.pid"
    for _ in $(seq 50); do [ -s "$stats" ] && break; sleep 0.1; done
    ;;
  down)
    for f in /tmp/kvslowlink-*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; rm -f "$f"; done
    for ns in $NEAR $FAR $LINK; do ip netns del $ns 2>/dev/null || true; done
    ;;
  *) echo "usage: netns.sh up RATE DELAY_MS QUEUE_BYTES STATS_FILE | down" >&2; exit 2 ;;
esac
