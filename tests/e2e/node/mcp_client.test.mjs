// Drives a protocol server binary with the official client over both
// transports, and over HTTPS (HTTP/1.1 and HTTP/2) with a certificate made
// here.
//
//   node --test mcp_client.test.mjs            (server binary in MCP_SERVER)
//
// The binary takes "ADDR TOKEN [CERT KEY]" and prints "listening on
// HOST:PORT" once it accepts connections.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import https from "node:https";
import http2 from "node:http2";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";

import { makeCert } from "./cert.mjs";

const SERVER = process.env.MCP_SERVER;
const TOKEN = "tarnwick_e2e.0123456789abcdef";
const auth = { headers: { Authorization: `Bearer ${TOKEN}` } };

// Servers still running; killed if this process ends early.
const live = new Set();
process.on("exit", () => {
  for (const p of live) p.kill("SIGKILL");
});

// Starts the server; resolves with { proc, addr } once it listens.
function startServer(args) {
  return new Promise((resolve, reject) => {
    const proc = spawn(SERVER, args, { stdio: ["ignore", "pipe", "pipe"] });
    live.add(proc);
    proc.on("exit", () => live.delete(proc));
    let out = "";
    let err = "";
    proc.stderrText = () => err;
    const timer = setTimeout(() => reject(new Error(`server did not start: ${err}`)), 10000);
    proc.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/listening on (\S+)\n/);
      if (m) {
        clearTimeout(timer);
        resolve({ proc, addr: m[1] });
      }
    });
    proc.stderr.on("data", (d) => (err += d));
    proc.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited ${code}: ${err}`));
    });
  });
}

function stopServer(s) {
  return new Promise((resolve) => {
    if (!s || s.proc.exitCode !== null) return resolve(s?.proc.exitCode);
    s.proc.removeAllListeners("exit");
    s.proc.on("exit", (code) => {
      // A failed stop shows why in the assertion's message.
      if (code !== 0) process.stderr.write(`server stderr:\n${s.proc.stderrText()}\n`);
      resolve(code);
    });
    s.proc.kill("SIGTERM");
  });
}

let plain;
before(async () => {
  assert.ok(SERVER, "MCP_SERVER names the server binary");
  plain = await startServer(["127.0.0.1:0", TOKEN]);
});
after(async () => {
  assert.equal(await stopServer(plain), 0);
});

async function exercise(client) {
  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    ["echo", "fail"],
  );
  assert.deepEqual(tools[0].inputSchema, { type: "object", properties: {} });
  const res = await client.callTool({ name: "echo", arguments: { word: "hi <there>", n: 2 } });
  assert.equal(res.isError, undefined);
  assert.deepEqual(res.content, [{ type: "text", text: '{"n":2,"word":"hi \\u003cthere\\u003e"}' }]);
  const bad = await client.callTool({ name: "fail", arguments: {} });
  assert.equal(bad.isError, true);
  assert.deepEqual(bad.content, [{ type: "text", text: '{"error":"it failed"}' }]);
  await assert.rejects(client.callTool({ name: "missing" }), /Unknown tool: missing/);
}

test("streamable HTTP transport with the official client", async () => {
  const transport = new StreamableHTTPClientTransport(new URL(`http://${plain.addr}/mcp`), { requestInit: auth });
  const client = new Client({ name: "e2e", version: "1.0.0" });
  await client.connect(transport);
  assert.equal(client.getServerVersion().name, "mcp-testserver");
  assert.equal(client.getInstructions(), "Call echo.");
  assert.match(transport.sessionId, /^sess-[A-Za-z0-9_-]{32}$/);
  await exercise(client);
  await transport.terminateSession();
  assert.equal(transport.sessionId, undefined);
  await client.close();
});

test("legacy event-stream transport with the official client", async () => {
  const transport = new SSEClientTransport(new URL(`http://${plain.addr}/mcp/sse`), { requestInit: auth });
  const client = new Client({ name: "e2e-legacy", version: "1.0.0" });
  await client.connect(transport);
  assert.equal(client.getServerVersion().name, "mcp-testserver");
  await exercise(client);
  await client.close();
});

test("a client without the token is refused", async () => {
  const transport = new StreamableHTTPClientTransport(new URL(`http://${plain.addr}/mcp`));
  const client = new Client({ name: "e2e", version: "1.0.0" });
  await assert.rejects(client.connect(transport), /401|unauthorized/i);
  const res = await fetch(`http://${plain.addr}/healthz`);
  assert.equal(res.status, 200);
  assert.equal(await res.text(), '{"status":"ok"}');
});

// Initializes over HTTPS/1.1 and returns the session id.
async function initializeHTTPS(addr, ca) {
  const body = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "2025-03-26" } });
  const res = await new Promise((resolve, reject) => {
    const req = https.request(`https://${addr}/mcp`, {
      method: "POST", ca,
      headers: { ...auth.headers, "Content-Type": "application/json", Accept: "application/json" },
    }, (r) => {
      let data = "";
      r.on("data", (d) => (data += d));
      r.on("end", () => resolve({ status: r.statusCode, headers: r.headers, data }));
    });
    req.on("error", reject);
    req.end(body);
  });
  assert.equal(res.status, 200);
  assert.equal(res.headers["mcp-protocol-version"], "2025-03-26");
  assert.equal(JSON.parse(res.data).result.protocolVersion, "2025-03-26");
  const sid = res.headers["mcp-session-id"];
  assert.match(sid, /^sess-/);
  return sid;
}

test("HTTPS with a self-signed certificate", async () => {
  const dir = mkdtempSync(join(tmpdir(), "mcp-tls-"));
  let tls;
  try {
    const { cert, key } = makeCert(dir);
    tls = await startServer(["127.0.0.1:0", TOKEN, cert, key]);
    await initializeHTTPS(tls.addr, readFileSync(cert));
  } finally {
    assert.equal(await stopServer(tls), 0);
    rmSync(dir, { recursive: true, force: true });
  }
});

test("HTTP/2 over TLS, negotiated by ALPN", async () => {
  const dir = mkdtempSync(join(tmpdir(), "mcp-h2-"));
  let tls;
  try {
    const { cert, key } = makeCert(dir);
    tls = await startServer(["127.0.0.1:0", TOKEN, cert, key]);
    const ca = readFileSync(cert);
    const sid = await initializeHTTPS(tls.addr, ca);
    const h2 = await new Promise((resolve, reject) => {
      const session = http2.connect(`https://${tls.addr}`, { ca });
      session.on("error", reject);
      const req = session.request({
        ":method": "POST", ":path": "/mcp", authorization: `Bearer ${TOKEN}`,
        "content-type": "application/json", "mcp-session-id": sid,
      });
      let data = "";
      let headers;
      req.on("response", (h) => (headers = h));
      req.on("data", (d) => (data += d));
      req.on("end", () => {
        session.close();
        resolve({ headers, data, alpn: session.alpnProtocol });
      });
      req.on("error", reject);
      req.end(JSON.stringify({ jsonrpc: "2.0", id: 2, method: "tools/call", params: { name: "echo", arguments: { a: 1 } } }));
    });
    assert.equal(h2.alpn, "h2");
    assert.equal(h2.headers[":status"], 200);
    assert.equal(h2.data, '{"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\\"a\\":1}"}]}}\n');
  } finally {
    assert.equal(await stopServer(tls), 0);
    rmSync(dir, { recursive: true, force: true });
  }
});

test("plain HTTP off loopback is refused before listening", async () => {
  const proc = spawn(SERVER, ["0.0.0.0:0", TOKEN], { stdio: ["ignore", "pipe", "pipe"] });
  let err = "";
  proc.stderr.on("data", (d) => (err += d));
  const code = await new Promise((resolve) => proc.on("exit", resolve));
  assert.equal(code, 1);
  const msg = err.trimEnd();
  assert.ok(msg.startsWith("mcp: refusing to listen on 0.0.0.0:0 without TLS.\n"), msg);
  assert.equal(msg.length, 417 - 2 + "0.0.0.0:0".length);
});
