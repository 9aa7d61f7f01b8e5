#!/usr/bin/env bash
# What idle keep-alive connections cost the agent: BENCH_IDLE (10,000)
# connections each make one request (GET /healthz) and then stay open and
# silent, first over plain HTTP, then over TLS. Prints the agent's threads
# beyond its I/O threads and its resident memory with all of them held.
# See bench/README.md.
set -euo pipefail
source "$(dirname "$0")/common.sh"

require_tools cmake ninja curl openssl ss awk
build_agent
BENCH_IDLE=${BENCH_IDLE:-10000}
BENCH_TOKEN=$(openssl rand -hex 24)
# IDLE_BIN set to an already built client skips its build.
if [ -n "${IDLE_BIN:-}" ]; then
  [ -x "$IDLE_BIN" ] || die "IDLE_BIN=$IDLE_BIN is not an executable"
else
  IDLE_BIN=$BUILD_DIR/bench/idle_conns
  (umask "$BENCH_CALLER_UMASK" && cmake --build "$BUILD_DIR" --target idle_conns) >"$BENCH_TMP/build-idle.log" 2>&1 ||
    { tail -n 40 "$BENCH_TMP/build-idle.log" >&2; die "build of idle_conns failed"; }
fi

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$BENCH_TMP/key.pem" -out "$BENCH_TMP/cert.pem" 2>"$BENCH_TMP/openssl.log" ||
  { cat "$BENCH_TMP/openssl.log" >&2; die "cannot make the certificate"; }

io_threads=$("${SERVER_PIN[@]}" nproc)
threads_of() { ls "/proc/$1/task" | wc -l; }

# measure NAME [tls]: one agent, BENCH_IDLE idle connections, the figures.
measure() {
  local name=$1 mode=${2:-} port threads_idle threads_held rss_idle rss_held ready
  port=$(free_port)
  if [ "$mode" = tls ]; then
    start_agent "{\"mcp\":{\"listen\":\"127.0.0.1:$port\",\"auditTrail\":\"off\"}}" \
      TARNWICK_TLS_CERT="$BENCH_TMP/cert.pem" TARNWICK_TLS_KEY="$BENCH_TMP/key.pem"
  else
    start_agent "{\"mcp\":{\"listen\":\"127.0.0.1:$port\",\"auditTrail\":\"off\"}}"
  fi
  threads_idle=$(threads_of "$AGENT_PID")
  rss_idle=$(proc_kib "$AGENT_PID" VmRSS)
  mkfifo "$BENCH_TMP/hold.$name"
  "${CLIENT_PIN[@]}" "$IDLE_BIN" "127.0.0.1:$port" /healthz "$BENCH_IDLE" $mode \
    <"$BENCH_TMP/hold.$name" >"$BENCH_TMP/idle.$name" 2>&1 &
  local client=$!
  BENCH_PIDS+=("$client")
  exec 9>"$BENCH_TMP/hold.$name"
  for _ in $(seq 1200); do
    grep -q '^ready' "$BENCH_TMP/idle.$name" && break
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
  done
  ready=$(awk '/^ready/ {print $2}' "$BENCH_TMP/idle.$name")
  [ -n "$ready" ] || { cat "$BENCH_TMP/idle.$name" >&2; die "the client did not get its connections up"; }
  sleep 1  # handler threads of the one request each settle
  threads_held=$(threads_of "$AGENT_PID")
  rss_held=$(proc_kib "$AGENT_PID" VmRSS)
  exec 9>&-
  wait "$client" 2>/dev/null || true
  stop_agent
  smoke_check $((BENCH_IDLE - ready)) "of $BENCH_IDLE connections got no answer"
  printf '%-6s %8s %14s %16s %14s %14s\n' "$name" "$ready" "$threads_idle" \
    "$((threads_held - io_threads))" "$((rss_idle / 1024)) MiB" "$((rss_held / 1024)) MiB"
  IDLE_RESULTS+=("$name $ready $((threads_held - io_threads)) $rss_held")
}

IDLE_RESULTS=()
echo "== $BENCH_IDLE idle keep-alive connections (one GET /healthz each), $io_threads I/O threads"
printf '%-6s %8s %14s %16s %14s %14s\n' "" "conns" "threads idle" "threads-I/O held" "RSS idle" "RSS held"
measure plain
measure tls tls
for r in "${IDLE_RESULTS[@]}"; do
  read -r name conns extra rss <<<"$r"
  limit=$((64 * 1024))
  [ "$name" = tls ] && limit=$((200 * 1024))
  verdict=met
  [ "$extra" -le 16 ] && [ "$rss" -lt "$limit" ] || verdict=MISSED
  echo "$name: threads beyond the I/O threads $extra (target <= 16), RSS $((rss / 1024)) MiB (target < $((limit / 1024)) MiB): $verdict"
done
