// The change feed seen from outside: the agent over a simulated host of its
// own, a long-poll on "jail.watch" through the official client, and a jail
// created by jailsim in another process while the call waits. Then a host
// whose kernel has no jail notes, where the tool says so.
//
//   node --test watch.test.mjs   (TARNWICK_AGENT and JAILSIM name the binaries)
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";

const AGENT = process.env.TARNWICK_AGENT;
const JAILSIM = process.env.JAILSIM;
const TOKEN = "tarnwick_e2e.watch0123456789";

const live = new Set();
const dirs = [];
process.on("exit", () => {
  for (const p of live) p.kill("SIGKILL");
});
after(() => {
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
});

function jailsim(sim, ...args) {
  return execFileSync(JAILSIM, args, { env: { ...process.env, JAILSIM_DIR: sim }, encoding: "utf8" });
}

// A fresh directory with a simulated host in sim/ and the agent's
// configuration; `prepare` may change the host before the agent starts.
// With `audited` the agent keeps its audit trail in audit.jsonl there.
function host(prepare, audited = false) {
  const base = process.env.TARNWICK_TEST_TMP || tmpdir();
  mkdirSync(base, { recursive: true });
  const dir = mkdtempSync(join(base, "watch-"));
  dirs.push(dir);
  const sim = join(dir, "sim");
  jailsim(sim, "show");
  if (prepare) prepare(sim);
  writeFileSync(
    join(dir, "config.json"),
    JSON.stringify({
      hostId: "e2e-host",
      mcp: { listen: "127.0.0.1:0", auditTrail: audited ? join(dir, "audit.jsonl") : "off" },
    }),
  );
  return { dir, sim };
}

// Starts the agent; resolves with { proc, addr, log() } once it listens.
function startAgent({ dir, sim }) {
  return new Promise((resolve, reject) => {
    const env = { PATH: process.env.PATH, JAILSIM_DIR: sim, TARNWICK_DEV_TOKEN: TOKEN };
    if (process.env.ASAN_OPTIONS) env.ASAN_OPTIONS = process.env.ASAN_OPTIONS;
    const proc = spawn(AGENT, ["-config", join(dir, "config.json")], { env, stdio: ["ignore", "pipe", "pipe"] });
    live.add(proc);
    let out = "";
    const timer = setTimeout(() => reject(new Error(`agent did not start: ${out}`)), 20000);
    const onData = (d) => {
      out += d;
      const m = out.match(/mcp: listening on (\S+)/);
      if (m) {
        clearTimeout(timer);
        resolve({ proc, addr: m[1], log: () => out });
      }
    };
    proc.stdout.on("data", onData);
    proc.stderr.on("data", onData);
    proc.on("exit", (code) => {
      live.delete(proc);
      clearTimeout(timer);
      reject(new Error(`agent exited ${code}: ${out}`));
    });
  });
}

function stopAgent(agent) {
  return new Promise((resolve) => {
    agent.proc.removeAllListeners("exit");
    agent.proc.on("exit", (code) => {
      live.delete(agent.proc);
      resolve(code);
    });
    agent.proc.kill("SIGTERM");
  });
}

// The official client on the streamable transport, or with `legacy` on the
// older event-stream transport (which reads its answers on the stream only).
async function connect(agent, legacy = false) {
  const requestInit = { headers: { Authorization: `Bearer ${TOKEN}` } };
  const transport = legacy
    ? new SSEClientTransport(new URL(`http://${agent.addr}/mcp/sse`), { requestInit })
    : new StreamableHTTPClientTransport(new URL(`http://${agent.addr}/mcp`), { requestInit });
  const client = new Client({ name: "e2e-watch", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Calls jail.watch; { ok, body } with the answer or the error text.
async function watch(client, args, timeout = 30000) {
  const res = await client.callTool({ name: "jail.watch", arguments: args }, undefined, { timeout });
  const body = JSON.parse(res.content[0].text);
  return res.isError ? { ok: false, error: body.error } : { ok: true, body };
}

// Retries while the watcher is still starting (a few seconds at most).
async function watchOnceStarted(client, args) {
  const deadline = Date.now() + 10000;
  for (;;) {
    const r = await watch(client, args);
    if (r.ok || !/jail watching is starting/.test(r.error) || Date.now() > deadline) return r;
    await sleep(20);
  }
}

// The cursor from `cursor` on once the feed has nothing more to give, so
// that the next call has to wait.
async function quietCursor(client, cursor) {
  for (;;) {
    const r = await watch(client, { cursor, waitMs: 300 });
    assert.ok(r.ok, r.error);
    if (r.body.events.length === 0) return r.body.cursor;
    cursor = r.body.cursor;
  }
}

test("a jail created by jailsim reaches a waiting long-poll", async () => {
  const h = host();
  const agent = await startAgent(h);
  const client = await connect(agent);
  try {
    const first = await watchOnceStarted(client, { waitMs: 25000 });
    assert.ok(first.ok, first.error);
    assert.equal(first.body.resync, true);
    assert.deepEqual(first.body.events, []);
    assert.match(first.body.cursor, /^[0-9a-f]{16}:\d+$/);
    assert.equal(first.body.agent.hostId, "e2e-host");
    assert.deepEqual(Object.keys(first.body), ["agent", "cursor", "events", "resync"]);

    let cursor = first.body.cursor;
    const root = join(h.dir, "roots", "web");
    mkdirSync(root, { recursive: true });
    // The call waits (at most 20 s) while jailsim creates the jail.
    const started = Date.now();
    const waiting = watch(client, { cursor, waitMs: 20000 });
    await sleep(200);
    // jailsim prints the new jail's id.
    const jid = Number(jailsim(h.sim, "create", "web", root).trim());
    assert.ok(jid > 0);

    const seen = [];
    let next = waiting;
    while (!seen.some((e) => e.kind === "created") && Date.now() - started < 15000) {
      const r = await next;
      assert.ok(r.ok, r.error);
      assert.equal(r.body.resync, false);
      seen.push(...r.body.events);
      cursor = r.body.cursor;
      next = watch(client, { cursor, waitMs: 5000 });
    }
    const created = seen.find((e) => e.kind === "created");
    assert.ok(created, `no "created" event in ${JSON.stringify(seen)}`);
    assert.equal(created.jid, jid);
    assert.ok(Date.now() - started < 15000, "the long-poll was answered by the event, not its time-out");
    // Sequence numbers rise by one; "at" is an RFC 3339 time.
    for (let i = 1; i < seen.length; i++) assert.equal(seen[i].seq, seen[i - 1].seq + 1);
    assert.match(created.at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$/);
    // The rescan after a new jail ends in "unsure".
    const r = await next;
    assert.ok(r.ok, r.error);
    const all = seen.concat(r.body.events);
    assert.equal(all[all.length - 1].kind, "unsure");
    assert.equal(all[all.length - 1].jid, undefined);
    // A cursor of another agent's ring resyncs at once.
    const foreign = await watch(client, { cursor: "0123456789abcdef:1", waitMs: 25000 });
    assert.equal(foreign.body.resync, true);
  } finally {
    await client.close();
    assert.equal(await stopAgent(agent), 0);
  }
});

test("a long-poll whose client goes away ends at once", async () => {
  const h = host(undefined, true);
  const trail = join(h.dir, "audit.jsonl");
  const agent = await startAgent(h);
  const client = await connect(agent);
  try {
    const first = await watchOnceStarted(client, {});
    assert.ok(first.ok, first.error);
    // Past the start's own "unsure", so the next call has to wait.
    const cursor = await quietCursor(client, first.body.cursor);
    const calls = () => (existsSync(trail) ? readFileSync(trail, "utf8").match(/"action":"jail\.watch"/g) || [] : []);
    const before = calls().length;
    // A raw call on a connection of its own, dropped while it waits 25 s.
    const aborter = new AbortController();
    const body = JSON.stringify({
      jsonrpc: "2.0", id: 1, method: "tools/call",
      params: { name: "jail.watch", arguments: { cursor, waitMs: 25000 } },
    });
    const call = fetch(`http://${agent.addr}/mcp/message`, {
      method: "POST", body, signal: aborter.signal,
      headers: {
        Authorization: `Bearer ${TOKEN}`,
        "Content-Type": "application/json",
        Accept: "application/json, text/event-stream",
      },
    }).catch((e) => e);
    await sleep(300);
    assert.equal(calls().length, before, "the call is still waiting");
    aborter.abort();
    await call;
    // Its audit entry, written when the handler returns, comes within a few
    // seconds, long before the 25 s wait would end.
    const deadline = Date.now() + 5000;
    while (calls().length === before && Date.now() < deadline) await sleep(20);
    assert.equal(calls().length, before + 1, "the wait did not end with its client");
  } finally {
    await client.close();
    assert.equal(await stopAgent(agent), 0);
  }
});

test("on a host without jail notes the tool says watching is not available", async () => {
  const h = host((sim) => jailsim(sim, "host", "jail-events", "off"));
  const agent = await startAgent(h);
  const client = await connect(agent);
  try {
    const want =
      "jail watching is not available on this host (jail notes (EVFILT_JAIL) are not available on this " +
      "platform: watching this jail's children: invalid argument); poll jail.state instead";
    const r = await watchOnceStarted(client, {});
    assert.equal(r.ok, false);
    assert.equal(r.error, want);
    // For good: later calls say the same at once.
    const again = await watch(client, { waitMs: 25000 });
    assert.equal(again.error, want);
    const stopped = agent.log().match(/tarnwick-jail: jail\.watch stopped: .*/g) || [];
    assert.equal(stopped.length, 1, agent.log());
    assert.match(stopped[0], /jail notes \(EVFILT_JAIL\) are not available on this platform/);
  } finally {
    await client.close();
    assert.equal(await stopAgent(agent), 0);
  }
});

// The older transport's client reads its answers on the event stream only:
// at SIGTERM the stream stays open while its session's calls run, carries
// the answer of a jail.create still running and of a jail.watch that the
// stop ended, and then closes.
test("calls of a legacy session running at SIGTERM are answered on its stream", async () => {
  const h = host();
  const agent = await startAgent(h);
  const client = await connect(agent, true);
  let exited = false;
  const exit = new Promise((resolve) => {
    agent.proc.removeAllListeners("exit");
    agent.proc.on("exit", (code) => {
      exited = true;
      live.delete(agent.proc);
      resolve(code);
    });
  });
  try {
    const first = await watchOnceStarted(client, {});
    assert.ok(first.ok, first.error);
    const root = join(h.dir, "roots", "slow");
    // jexec -l starts the command in root's home.
    mkdirSync(join(root, "root"), { recursive: true });
    const gate = join(h.dir, "gate");
    // Both answers are due within a few seconds of the signal.
    const create = client.callTool(
      {
        name: "jail.create",
        arguments: { name: "slow", root, execStart: ["/bin/sh", "-c", `while [ ! -e '${gate}' ]; do sleep 0.05; done`] },
      },
      undefined,
      { timeout: 15000 },
    );
    const deadline = Date.now() + 10000;
    while (!/ slow\b/.test(jailsim(h.sim, "show")) && Date.now() < deadline) await sleep(20);
    assert.match(jailsim(h.sim, "show"), / slow\b/, "the start command never ran");
    // Past the new jail's events, so the next call has to wait.
    const cursor = await quietCursor(client, first.body.cursor);
    const waiting = watch(client, { cursor, waitMs: 25000 }, 15000);
    await sleep(300);
    agent.proc.kill("SIGTERM");
    await sleep(500);
    assert.equal(exited, false, "the agent left before its calls were answered");
    writeFileSync(gate, "");

    const created = await create;
    assert.equal(created.isError, undefined, created.content[0].text);
    assert.equal(JSON.parse(created.content[0].text).jail.name, "slow");
    const waited = await waiting;
    assert.ok(waited.ok, waited.error);
    assert.equal(waited.body.cursor, cursor);
    assert.deepEqual(waited.body.events, []);
    assert.equal(await exit, 0);
  } finally {
    await client.close().catch(() => {});
    if (!exited) agent.proc.kill("SIGKILL");
  }
});
