# Shared helpers for the project's scripts. Source it; do not run it.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# Downloads and builds of the peers are kept here between runs.
CACHE="${ESCHECK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/escheck}"
FERRETDB_VERSION=1.24.2
FERRETDB_BIN="$CACHE/ferretdb-$FERRETDB_VERSION"
SEARCH_NODE_DIR="$CACHE/search-node"
ELASTICSEARCH_NODE_DIR="$CACHE/elasticsearch-node"
SERIALIZERS_DIR="$CACHE/serializers"
NGINX_BIN="${NGINX_BIN:-/usr/sbin/nginx}"

say() { printf '%s %s\n' "[$(date +%H:%M:%S)]" "$*" >&2; }
die() { say "error: $*"; exit 1; }

# free_port prints a TCP port on 127.0.0.1 that nothing listens on now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# free_udp_port prints a UDP port on 127.0.0.1 that nothing has bound now.
free_udp_port() {
  python3 -c 'import socket; s=socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# wait_for SECONDS DESCRIPTION COMMAND...: retries COMMAND once a second.
wait_for() {
  local seconds="$1" what="$2"; shift 2
  local i
  for ((i = 0; i < seconds; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 1
  done
  die "$what did not become ready within ${seconds}s"
}
