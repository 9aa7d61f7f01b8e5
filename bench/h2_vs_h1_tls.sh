#!/usr/bin/env bash
# The agent's protocol endpoint over TLS: HTTP/2 with several streams per
# connection against HTTP/1.1 with one request at a time per connection, in
# one run with the same client (h2load) and the same tools/call. See
# bench/README.md.
set -euo pipefail
source "$(dirname "$0")/common.sh"

BENCH_STREAMS=${BENCH_STREAMS:-10}   # concurrent streams per HTTP/2 connection

require_tools cmake ninja h2load curl openssl ss awk
build_agent

# A throw-away self-signed certificate for the loopback address.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$BENCH_TMP/key.pem" -out "$BENCH_TMP/cert.pem" 2>"$BENCH_TMP/openssl.log" ||
  { cat "$BENCH_TMP/openssl.log" >&2; die "cannot make the certificate"; }

BENCH_TOKEN=$(openssl rand -hex 24)
AGENT_PORT=$(free_port)
# Auditing off: every audited call waits for an fsync, which would measure
# the disk rather than the server.
start_agent "{\"mcp\":{\"listen\":\"127.0.0.1:$AGENT_PORT\",\"auditTrail\":\"off\"}}" \
  TARNWICK_TLS_CERT="$BENCH_TMP/cert.pem" TARNWICK_TLS_KEY="$BENCH_TMP/key.pem"
url=https://127.0.0.1:$AGENT_PORT/mcp
BENCH_SESSION=$(mcp_initialize "$url" --cacert "$BENCH_TMP/cert.pem")
[ -n "$BENCH_SESSION" ] || die "initialize gave no Mcp-Session-Id: $(head -c 300 "$BENCH_TMP/init.body")"
answer_bytes=$(mcp_call_check "$url" "$BENCH_SESSION" --cacert "$BENCH_TMP/cert.pem")

# Does the agent negotiate HTTP/2 at all? curl offers h2 and http/1.1 by ALPN.
negotiated=$(curl -sS --cacert "$BENCH_TMP/cert.pem" --http2 -o /dev/null -w '%{http_version}' -X POST "$url" \
  -H "Authorization: Bearer $BENCH_TOKEN" -H 'Content-Type: application/json' \
  -H 'Accept: application/json, text/event-stream' -H "Mcp-Session-Id: $BENCH_SESSION" \
  -H "Mcp-Protocol-Version: $MCP_PROTOCOL" --data-binary "$CALL_BODY") || die "HTTP/2 probe request failed"
h2_available=false
[ "$negotiated" = 2 ] && h2_available=true

printf '%s' "$CALL_BODY" >"$BENCH_TMP/call.json"
h2load_args=(
  -t"$BENCH_THREADS" -c"$BENCH_CONNECTIONS" -D "$BENCH_DURATION"
  -H "authorization: Bearer $BENCH_TOKEN"
  -H 'content-type: application/json'
  -H 'accept: application/json, text/event-stream'
  -H "mcp-session-id: $BENCH_SESSION"
  -H "mcp-protocol-version: $MCP_PROTOCOL"
  -d "$BENCH_TMP/call.json"
)
if [ "$BENCH_WARMUP" != 0 ]; then h2load_args+=(--warm-up-time="$BENCH_WARMUP"); fi

# run_h2load NAME [OPTIONS...]: one measured run; prints h2load's report and
# sets rps, mean_ms and bad (sent requests that failed, and non-2xx answers).
run_h2load() {
  local name=$1 out=$BENCH_TMP/h2load-$1.txt
  shift
  echo "== $name: h2load $* -t$BENCH_THREADS -c$BENCH_CONNECTIONS -D $BENCH_DURATION $url"
  "${CLIENT_PIN[@]}" h2load "${h2load_args[@]}" "$@" "$url" >"$out" 2>&1 || true
  grep -E '^(finished in|requests:|status codes:|traffic:|time for request:|time to 1st byte:|req/s)|^ +[0-9]' "$out" || true
  rps=$(awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($(i + 1) == "req/s,") print $i }' "$out")
  [ -n "$rps" ] || { cat "$out" >&2; die "h2load gave no result for $name"; }
  mean_ms=$(awk '/^time for request:/ { v = $6; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 }
                else if (v ~ /ms$/) sub(/ms$/, "", v); else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 }
                printf "%.2f", v }' "$out")
  # Requests done that did not succeed: h2load counts a non-2xx answer, an
  # error and a timeout as done and failed. With -D it stops at the deadline
  # with requests still in flight (started, not done), which say nothing of
  # the server.
  bad=$(awk '/^requests:/ { print $6 - $8 }' "$out")
}

h1_conc=1
run_h2load http1.1 --h1 -m"$h1_conc"
h1_rps=$rps h1_mean=$mean_ms h1_bad=$bad

if $h2_available; then
  run_h2load h2 -m"$BENCH_STREAMS"
  h2_rps=$rps h2_mean=$mean_ms h2_bad=$bad
fi
agent_peak_kib=$(proc_kib "$AGENT_PID" VmHWM)
kill -0 "$AGENT_PID" 2>/dev/null || die "the agent died during the run"

echo
echo "== TLS, $BENCH_CONNECTIONS connections, ${BENCH_DURATION}s, tools/call agent.ping (answers of $answer_bytes bytes)"
printf '%-36s %12s %14s %8s\n' "" "requests/s" "mean ms/req" "errors"
printf '%-36s %12.0f %14s %8d\n' "HTTP/1.1 ($h1_conc request/connection)" "$h1_rps" "$h1_mean" "$h1_bad"
if $h2_available; then
  printf '%-36s %12.0f %14s %8d\n' "HTTP/2 ($BENCH_STREAMS streams/connection)" "$h2_rps" "$h2_mean" "$h2_bad"
  echo "HTTP/2 / HTTP/1.1 requests/s: $(ratio "$h2_rps" "$h1_rps") (HTTP/2 >= HTTP/1.1: $(if at_least "$h2_rps" "$h1_rps"; then echo yes; else echo NO; fi))"
fi
echo "agent RSS: peak (VmHWM) $(kib_to_mib "$agent_peak_kib") MiB"
if ((h1_bad + ${h2_bad:-0} > 0)); then
  echo "WARNING: failed or non-2xx requests during the run; the figures above are suspect"
fi
smoke_check $((h1_bad + ${h2_bad:-0})) "failed or non-2xx requests"
stop_agent
if ! $h2_available; then
  echo "HTTP/2 NOT MEASURED: the agent did not negotiate h2 over TLS (curl --http2 got HTTP/$negotiated); only the HTTP/1.1 figure above is real"
  exit 2
fi
