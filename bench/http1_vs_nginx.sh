#!/usr/bin/env bash
# HTTP/1.1 throughput of the agent's protocol endpoint against nginx serving
# a static answer of the same size, in one run on this machine: wrk with
# keep-alive connections against each, then requests/s, p99 latency, their
# ratio and the agent's peak memory. See bench/README.md.
set -euo pipefail
source "$(dirname "$0")/common.sh"

require_tools cmake ninja wrk nginx curl openssl ss awk
build_agent

BENCH_TOKEN=$(openssl rand -hex 24)
AGENT_PORT=$(free_port)
NGINX_PORT=$(free_port "$AGENT_PORT")

# Auditing off: every audited call waits for an fsync, which would measure
# the disk rather than the server.
start_agent "{\"mcp\":{\"listen\":\"127.0.0.1:$AGENT_PORT\",\"auditTrail\":\"off\"}}"
agent_url=http://127.0.0.1:$AGENT_PORT/mcp
BENCH_SESSION=$(mcp_initialize "$agent_url")
[ -n "$BENCH_SESSION" ] || die "initialize gave no Mcp-Session-Id: $(head -c 300 "$BENCH_TMP/init.body")"
answer_bytes=$(mcp_call_check "$agent_url" "$BENCH_SESSION")
agent_idle_kib=$(proc_kib "$AGENT_PID" VmRSS)

# nginx as the current user under a private prefix, in the foreground of its
# own background job, answering every request with a static body as long as
# the agent's tools/call answer.
mkdir -p "$BENCH_TMP/nginx/logs"
nginx_body=$(head -c "$answer_bytes" /dev/zero | tr '\0' x)
nginx_user=""
# One worker per CPU the server may use (nginx's "auto" ignores the pinning).
nginx_workers=${BENCH_NGINX_WORKERS:-$("${SERVER_PIN[@]}" nproc)}
[ "$(id -u)" = 0 ] && nginx_user="user $(id -un) $(id -gn);"
cat >"$BENCH_TMP/nginx/nginx.conf" <<EOF
$nginx_user
worker_processes $nginx_workers;
daemon off;
pid $BENCH_TMP/nginx/nginx.pid;
error_log $BENCH_TMP/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $BENCH_TMP/nginx/body;
  proxy_temp_path $BENCH_TMP/nginx/proxy;
  fastcgi_temp_path $BENCH_TMP/nginx/fastcgi;
  uwsgi_temp_path $BENCH_TMP/nginx/uwsgi;
  scgi_temp_path $BENCH_TMP/nginx/scgi;
  # The agent never closes a busy keep-alive connection; neither should
  # the baseline (nginx's default closes after 1000 requests).
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    default_type application/json;
    location / { return 200 "$nginx_body"; }
  }
}
EOF
"${SERVER_PIN[@]}" nginx -p "$BENCH_TMP/nginx" -c "$BENCH_TMP/nginx/nginx.conf" -e "$BENCH_TMP/nginx/logs/error.log" \
  >"$BENCH_TMP/nginx/stdout" 2>&1 &
BENCH_PIDS+=($!)
nginx_url=http://127.0.0.1:$NGINX_PORT/
for _ in $(seq 100); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$nginx_url" 2>/dev/null)" = 200 ] && break
  sleep 0.1
done
[ "$(curl -s -o /dev/null -w '%{http_code}' "$nginx_url")" = 200 ] ||
  { cat "$BENCH_TMP/nginx/stdout" "$BENCH_TMP/nginx/logs/error.log" >&2; die "nginx did not start"; }

# bench_field NAME LINE: the value of NAME=VALUE in wrk.lua's BENCH line.
bench_field() {
  [[ " $2 " =~ \ $1=([^ ]*)\  ]] || die "no $1 in: $2"
  echo "${BASH_REMATCH[1]}"
}

# run_wrk NAME URL: a warm-up (not counted) and the measured run; prints
# wrk's report and leaves the BENCH line's fields in the variables rps,
# p99_us, errors and non2xx.
run_wrk() {
  local name=$1 url=$2 line
  if [ "$BENCH_WARMUP" != 0 ]; then
    "${CLIENT_PIN[@]}" wrk -t"$BENCH_THREADS" -c"$BENCH_CONNECTIONS" -d"${BENCH_WARMUP}s" \
      -s "$BENCH_ROOT/bench/wrk.lua" "$url" >/dev/null
  fi
  echo "== $name: wrk -t$BENCH_THREADS -c$BENCH_CONNECTIONS -d${BENCH_DURATION}s --latency $url"
  "${CLIENT_PIN[@]}" wrk -t"$BENCH_THREADS" -c"$BENCH_CONNECTIONS" -d"${BENCH_DURATION}s" --latency \
    -s "$BENCH_ROOT/bench/wrk.lua" "$url" | tee "$BENCH_TMP/wrk-$name.txt"
  line=$(grep '^BENCH ' "$BENCH_TMP/wrk-$name.txt") || die "wrk printed no summary for $name"
  rps=$(bench_field rps "$line")
  p99_us=$(bench_field p99_us "$line")
  errors=$(bench_field errors "$line")
  non2xx=$(bench_field non2xx "$line")
}

export BENCH_TOKEN BENCH_SESSION
run_wrk agent "$agent_url"
agent_rps=$rps agent_p99=$p99_us agent_bad=$((errors + non2xx))
agent_peak_kib=$(proc_kib "$AGENT_PID" VmHWM)
kill -0 "$AGENT_PID" 2>/dev/null || die "the agent died during the run"

unset BENCH_SESSION
run_wrk nginx "$nginx_url"
nginx_rps=$rps nginx_p99=$p99_us nginx_bad=$((errors + non2xx))

agent_ratio=$(ratio "$agent_rps" "$nginx_rps")
peak_mib=$(kib_to_mib "$agent_peak_kib")
echo
echo "== HTTP/1.1, $BENCH_CONNECTIONS keep-alive connections, ${BENCH_DURATION}s, answers of $answer_bytes bytes"
echo "   server CPUs: ${BENCH_SERVER_CPUS:-any}, client CPUs: ${BENCH_CLIENT_CPUS:-any}, wrk threads: $BENCH_THREADS, nginx workers: $nginx_workers"
printf '%-28s %12s %10s %8s\n' "" "requests/s" "p99 ms" "errors"
printf '%-28s %12.0f %10.2f %8d\n' "agent tools/call agent.ping" "$agent_rps" "$(awk -v u="$agent_p99" 'BEGIN{print u/1000}')" "$agent_bad"
printf '%-28s %12.0f %10.2f %8d\n' "nginx static 200" "$nginx_rps" "$(awk -v u="$nginx_p99" 'BEGIN{print u/1000}')" "$nginx_bad"
verdict() { if at_least "$1" "$2"; then echo "met"; else echo "MISSED"; fi; }
echo "agent/nginx requests/s: $agent_ratio (target >= 0.7: $(verdict "$agent_ratio" 0.7))"
agent_p99_ms=$(awk -v u="$agent_p99" 'BEGIN{printf "%.2f", u/1000}')
echo "agent p99: $agent_p99_ms ms (target <= 2 ms: $(if at_least 2 "$agent_p99_ms"; then echo met; else echo MISSED; fi))"
echo "agent RSS: idle $(kib_to_mib "$agent_idle_kib") MiB, peak (VmHWM) $peak_mib MiB (target < 20 MiB: $(if at_least 20 "$peak_mib" && [ "$peak_mib" != 20.0 ]; then echo met; else echo MISSED; fi))"
if ((agent_bad + nginx_bad > 0)); then
  echo "WARNING: errors or non-2xx answers during the run; the figures above are suspect"
fi
smoke_check $((agent_bad + nginx_bad)) "errors or non-2xx answers"
stop_agent
