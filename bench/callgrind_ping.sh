#!/usr/bin/env bash
# Instructions the agent spends on one tools/call of agent.ping over
# HTTP/1.1 (one keep-alive connection, audit off), counted by callgrind over
# every thread of the process: the agent runs twice under valgrind, answering
# CALLGRIND_LOW and then CALLGRIND_HIGH calls after the same start-up, and
# the difference of the two totals divided by the difference of the counts
# is the cost of one call, with start-up and shutdown cancelled out. See
# bench/README.md.
set -euo pipefail
source "$(dirname "$0")/common.sh"

CALLGRIND_LOW=${CALLGRIND_LOW:-200}
CALLGRIND_HIGH=${CALLGRIND_HIGH:-1200}
require_tools cmake ninja valgrind curl openssl ss awk python3
build_agent
BENCH_TOKEN=$(openssl rand -hex 24)

# calls N: total instructions of an agent run that answers N calls.
calls() {
  local n=$1 port out total
  port=$(free_port)
  out=$BENCH_TMP/callgrind.$n
  SERVER_PIN=(valgrind --tool=callgrind --callgrind-out-file="$out" --dump-instr=no)
  BENCH_START_TENTHS=1200 start_agent "{\"mcp\":{\"listen\":\"127.0.0.1:$port\",\"auditTrail\":\"off\"}}"
  local url=http://127.0.0.1:$port/mcp session
  session=$(mcp_initialize "$url")
  [ -n "$session" ] || die "initialize gave no Mcp-Session-Id"
  python3 - "$port" "$session" "$n" <<'PY' || die "the calls failed"
import http.client, os, sys
port, session, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
body = os.environ["CALL_BODY"].encode()
headers = {"Authorization": "Bearer " + os.environ["BENCH_TOKEN"], "Content-Type": "application/json",
           "Accept": "application/json, text/event-stream", "Mcp-Session-Id": session,
           "Mcp-Protocol-Version": os.environ["MCP_PROTOCOL"]}
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
for _ in range(n):
    conn.request("POST", "/mcp", body, headers)
    r = conn.getresponse()
    data = r.read()
    if r.status != 200 or b'pong' not in data or b'"isError"' in data:
        sys.exit("bad answer: %d %r" % (r.status, data[:200]))
conn.close()
PY
  kill -TERM "$AGENT_PID"
  for _ in $(seq 300); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
  # CALLGRIND_KEEP=DIR keeps each run's profile for callgrind_annotate.
  if [ -n "${CALLGRIND_KEEP:-}" ]; then cp "$out" "$CALLGRIND_KEEP/"; fi
  total=$(awk '/^(summary|totals):/ { print $2; exit }' "$out")
  [ -n "$total" ] || die "no total in $out"
  echo "$total"
}

export BENCH_TOKEN CALL_BODY MCP_PROTOCOL
low=$(calls "$CALLGRIND_LOW")
high=$(calls "$CALLGRIND_HIGH")
echo "== callgrind, tools/call agent.ping, HTTP/1.1, one keep-alive connection, audit off"
echo "instructions: $low for $CALLGRIND_LOW calls, $high for $CALLGRIND_HIGH calls"
awk -v l="$low" -v h="$high" -v nl="$CALLGRIND_LOW" -v nh="$CALLGRIND_HIGH" \
  'BEGIN { printf "instructions per call: %.0f\n", (h - l) / (nh - nl) }'
