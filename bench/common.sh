# shellcheck shell=bash disable=SC2034
# Shared by the HTTP benchmark scripts (sourced, not run): building the
# release agent, picking loopback ports, starting the agent and opening a
# protocol session, reading its peak memory, and cleaning up on exit.
# Everything a script starts is recorded here and stopped by the exit trap.

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$BENCH_ROOT/build-release}
# BENCH_SMOKE=1: a moment of light load instead of a measurement, to show
# that the script, its tools and the agent still work together (CTest runs
# the scripts so). Then any failed request or an agent that does not exit
# cleanly fails the script instead of being reported.
BENCH_SMOKE=${BENCH_SMOKE:-}
if [ "$BENCH_SMOKE" = 1 ]; then
  BENCH_DURATION=${BENCH_DURATION:-1}
  BENCH_WARMUP=${BENCH_WARMUP:-0}
  BENCH_CONNECTIONS=${BENCH_CONNECTIONS:-4}
  BENCH_THREADS=${BENCH_THREADS:-2}
  BENCH_NGINX_WORKERS=${BENCH_NGINX_WORKERS:-1}
  BENCH_IDLE=${BENCH_IDLE:-50}
fi
BENCH_DURATION=${BENCH_DURATION:-10}    # seconds of each measured run
BENCH_WARMUP=${BENCH_WARMUP:-2}         # seconds of load before measuring
BENCH_CONNECTIONS=${BENCH_CONNECTIONS:-64}
BENCH_THREADS=${BENCH_THREADS:-8}
# Optional CPU lists (taskset syntax, e.g. 0-3 and 4-7) that keep the server
# and the load generator off each other's cores; unset runs both anywhere.
BENCH_SERVER_CPUS=${BENCH_SERVER_CPUS:-}
BENCH_CLIENT_CPUS=${BENCH_CLIENT_CPUS:-}

MCP_PROTOCOL=2025-06-18
INIT_BODY='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}'
CALL_BODY='{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"agent.ping","arguments":{}}}'

die() { echo "bench: $*" >&2; exit 1; }

# Everything lives under one private temp dir, removed on exit with every
# process that was started.
BENCH_CALLER_UMASK=$(umask)
umask 077
BENCH_TMP=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-bench.XXXXXX")
BENCH_PIDS=()
bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${BENCH_PIDS[@]}"; do
    # Give each a few seconds to go, then insist.
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$BENCH_TMP"
}
trap bench_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

require_tools() {
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null 2>&1 || die "$t not found; run scripts/setup"
  done
}

# Command prefixes that pin a command to the server's or the client's CPU
# list when one is set (empty otherwise). A prefix, not a function, so that a
# background job's pid is the pinned program's own.
SERVER_PIN=()
CLIENT_PIN=()
if [ -n "$BENCH_SERVER_CPUS" ]; then SERVER_PIN=(taskset -c "$BENCH_SERVER_CPUS"); fi
if [ -n "$BENCH_CLIENT_CPUS" ]; then CLIENT_PIN=(taskset -c "$BENCH_CLIENT_CPUS"); fi

# Builds the release agent (AGENT_BIN set to a binary skips the build).
build_agent() {
  if [ -n "${AGENT_BIN:-}" ]; then
    [ -x "$AGENT_BIN" ] || die "AGENT_BIN=$AGENT_BIN is not an executable"
    # The agent runs from the temp dir: the path must not be relative.
    AGENT_BIN=$(realpath "$AGENT_BIN")
    return
  fi
  echo "== building tarnwick-jail (Release) in $BUILD_DIR"
  # The build tree is shared with other uses: build under the caller's umask.
  (umask "$BENCH_CALLER_UMASK" &&
    cmake -S "$BENCH_ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF >/dev/null) ||
    die "cmake configure failed"
  (umask "$BENCH_CALLER_UMASK" && cmake --build "$BUILD_DIR" --target tarnwick-jail) >"$BENCH_TMP/build.log" 2>&1 ||
    { tail -n 40 "$BENCH_TMP/build.log" >&2; die "build failed"; }
  AGENT_BIN=$(realpath "$BUILD_DIR/src/main/tarnwick-jail")
}

# smoke_check COUNT WHAT: in a smoke run, fails when COUNT (failed requests)
# is not 0.
smoke_check() {
  if [ "$BENCH_SMOKE" = 1 ] && [ "$1" != 0 ]; then die "smoke run: $1 $2"; fi
}

# Prints a TCP port that no socket uses, not among those given as arguments
# (already handed out by this script). It is taken below the kernel's range
# of ephemeral ports when there is room, so that the client side of some
# other connection cannot take it before the agent binds it.
free_port() {
  local port taken low=60000 span
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  span=$((low - 20000))
  ((span >= 1000)) || span=40000
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % span))
    for taken in "$@"; do [ "$port" = "$taken" ] && continue 2; done
    if [ -z "$(ss -Htan "sport = :$port" 2>/dev/null)" ]; then
      echo "$port"
      return 0
    fi
  done
  die "no free loopback port found"
}

# start_agent CONFIG_JSON [VAR=VALUE...]: starts the agent with that
# configuration and the development token BENCH_TOKEN, waits for its
# listening line and sets AGENT_PID. Extra environment assignments (the TLS
# files) are passed on.
start_agent() {
  local config=$1
  shift
  printf '%s\n' "$config" >"$BENCH_TMP/agent.json"
  # Start from a clean slate of the agent's own variables, so a token or TLS
  # file set in the caller's shell does not change what is measured, and
  # give it a simulated host of its own in the temp dir (never the
  # machine's shared one).
  # Each step execs the next, so the background job's pid is the agent's.
  (cd "$BENCH_TMP" && exec env -u TARNWICK_AGENT_TOKEN -u TARNWICK_TLS_CERT -u TARNWICK_TLS_KEY \
    JAILSIM_DIR="$BENCH_TMP/sim" TARNWICK_DEV_TOKEN="$BENCH_TOKEN" "$@" "${SERVER_PIN[@]}" "$AGENT_BIN" \
    -config "$BENCH_TMP/agent.json") \
    >"$BENCH_TMP/agent.out" 2>"$BENCH_TMP/agent.err" &
  AGENT_PID=$!
  BENCH_PIDS+=("$AGENT_PID")
  # Tenths of a second to wait for the listening line (a run under valgrind
  # needs more).
  for _ in $(seq "${BENCH_START_TENTHS:-100}"); do
    grep -q 'mcp: listening on ' "$BENCH_TMP/agent.err" 2>/dev/null && return 0
    kill -0 "$AGENT_PID" 2>/dev/null || break
    sleep 0.1
  done
  cat "$BENCH_TMP/agent.err" >&2
  die "the agent did not start listening"
}

# stop_agent: ends the agent started last with SIGTERM, waits for it (at
# most 20 s) and fails unless it exited with status 0: a fault at shutdown,
# or a leak or fault a sanitizer reports at exit, ends a run loudly.
stop_agent() {
  local status=0
  kill -TERM "$AGENT_PID" 2>/dev/null || true
  for _ in $(seq 200); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$AGENT_PID" 2>/dev/null; then die "the agent did not exit within 20 s of SIGTERM"; fi
  wait "$AGENT_PID" || status=$?
  if [ "$status" != 0 ]; then
    tail -n 40 "$BENCH_TMP/agent.err" >&2
    die "the agent exited with status $status"
  fi
}

# mcp_initialize URL [CURL OPTIONS...]: opens a streamable session and prints
# its Mcp-Session-Id.
mcp_initialize() {
  local url=$1
  shift
  curl -sS "$@" -o "$BENCH_TMP/init.body" -D "$BENCH_TMP/init.headers" -X POST "$url" \
    -H "Authorization: Bearer $BENCH_TOKEN" -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' --data-binary "$INIT_BODY" ||
    die "initialize request to $url failed"
  tr -d '\r' <"$BENCH_TMP/init.headers" | awk -F': ' 'tolower($1) == "mcp-session-id" { print $2 }'
}

# mcp_call_check URL SESSION [CURL OPTIONS...]: makes one tools/call of
# agent.ping and fails unless it is answered 200 with a result (not a
# JSON-RPC error), so the load run measures real calls. Prints the answer's
# size in bytes.
mcp_call_check() {
  local url=$1 session=$2 status
  shift 2
  status=$(curl -sS "$@" -o "$BENCH_TMP/call.body" -w '%{http_code}' -X POST "$url" \
    -H "Authorization: Bearer $BENCH_TOKEN" -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' -H "Mcp-Session-Id: $session" \
    -H "Mcp-Protocol-Version: $MCP_PROTOCOL" --data-binary "$CALL_BODY") ||
    die "tools/call request to $url failed"
  [ "$status" = 200 ] || die "tools/call answered $status: $(head -c 300 "$BENCH_TMP/call.body")"
  if ! grep -q '"result"' "$BENCH_TMP/call.body" || ! grep -q 'pong' "$BENCH_TMP/call.body" ||
    grep -q '"isError":true' "$BENCH_TMP/call.body"; then
    die "tools/call of agent.ping did not succeed: $(head -c 300 "$BENCH_TMP/call.body")"
  fi
  wc -c <"$BENCH_TMP/call.body" | tr -d ' '
}

# proc_kib PID FIELD: a memory figure (VmHWM, VmRSS) of a process in KiB.
proc_kib() {
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status" 2>/dev/null
}

# kib_to_mib KIB: MiB with one decimal.
kib_to_mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# ratio A B: A/B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# at_least A B: success when A >= B (decimal numbers).
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }
