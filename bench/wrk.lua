-- wrk script of the HTTP benchmarks.
--
-- With BENCH_SESSION set, every request is the protocol's tools/call of
-- agent.ping on that streamable session, sent with the bearer token in
-- BENCH_TOKEN; without it, wrk's own GET of the URL is sent unchanged (the
-- nginx baseline). Either way the run ends with one machine-readable line:
--   BENCH requests=N duration_us=N rps=N p50_us=N p99_us=N errors=N non2xx=N
-- where errors counts connect, read, write and timeout errors.

local session = os.getenv("BENCH_SESSION")

if session and session ~= "" then
  wrk.method = "POST"
  wrk.body = '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"agent.ping","arguments":{}}}'
  wrk.headers["Authorization"] = "Bearer " .. (os.getenv("BENCH_TOKEN") or "")
  wrk.headers["Content-Type"] = "application/json"
  wrk.headers["Accept"] = "application/json, text/event-stream"
  wrk.headers["Mcp-Session-Id"] = session
  wrk.headers["Mcp-Protocol-Version"] = "2025-06-18"
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "BENCH requests=%d duration_us=%d rps=%.1f p50_us=%d p99_us=%d errors=%d non2xx=%d\n",
    summary.requests, summary.duration, summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.timeout, e.status))
end
