// Drives the agent binary with the MCP Inspector's command-line client,
// which carries version 2 of the official client library, over both
// transports, on plain HTTP and on HTTPS with a certificate made here.
//
//   node --test inspector_cli.test.mjs
//
// AGENT names the agent binary and PRIVATE_HOST the tool that runs it in a
// private mount namespace, so nothing of the real host's paths is touched.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFile } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { makeCert } from "./cert.mjs";

const AGENT = process.env.AGENT;
const PRIVATE_HOST = process.env.PRIVATE_HOST;
const TOKEN = "tarnwick_e2e.inspector0123456789";
const INSPECTOR = join(
  dirname(fileURLToPath(import.meta.url)),
  "node_modules/@modelcontextprotocol/inspector/clients/launcher/build/index.js",
);

// Agents still running; killed if this process ends early.
const live = new Set();
process.on("exit", () => {
  for (const p of live) p.kill("SIGKILL");
});

// Starts the agent in `dir` with `mcp` settings added to its configuration;
// resolves with { proc, addr } once it listens.
function startAgent(dir, mcp) {
  const config = join(dir, "config.json");
  writeFileSync(config, JSON.stringify({
    hostId: "e2e-host",
    mcp: { listen: "127.0.0.1:0", auditTrail: join(dir, "audit.jsonl"), ...mcp },
  }));
  const root = join(dir, "root");
  return new Promise((resolve, reject) => {
    const proc = spawn(PRIVATE_HOST, [root, "--", AGENT, "-config", config], {
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, TARNWICK_DEV_TOKEN: TOKEN, JAILSIM_DIR: join(dir, "sim") },
    });
    live.add(proc);
    let log = "";
    proc.logText = () => log;
    const timer = setTimeout(() => reject(new Error(`agent did not start:\n${log}`)), 10000);
    const onData = (d) => {
      log += d;
      const m = log.match(/mcp: listening on (\S+) \[/);
      if (m) {
        clearTimeout(timer);
        resolve({ proc, addr: m[1] });
      }
    };
    proc.stdout.on("data", onData);
    proc.stderr.on("data", onData);
    proc.on("exit", (code) => {
      live.delete(proc);
      clearTimeout(timer);
      reject(new Error(`agent exited ${code}:\n${log}`));
    });
  });
}

// Ends the agent; resolves with its exit code (bounded: a hung agent is
// killed after a few seconds).
function stopAgent(agent) {
  return new Promise((resolve) => {
    if (!agent || agent.proc.exitCode !== null) return resolve(agent?.proc.exitCode);
    agent.proc.removeAllListeners("exit");
    const timer = setTimeout(() => agent.proc.kill("SIGKILL"), 5000);
    agent.proc.on("exit", (code) => {
      clearTimeout(timer);
      live.delete(agent.proc);
      if (code !== 0) process.stderr.write(`agent log:\n${agent.proc.logText()}\n`);
      resolve(code);
    });
    agent.proc.kill("SIGTERM");
  });
}

// Runs the Inspector's command-line client once; resolves with its decoded
// JSON output.
function inspect(url, transport, args, env = {}) {
  return new Promise((resolve, reject) => {
    execFile(
      process.execPath,
      [INSPECTOR, "--cli", url, "--transport", transport, "--header", `Authorization: Bearer ${TOKEN}`, ...args],
      { timeout: 20000, env: { ...process.env, ...env } },
      (err, stdout, stderr) => {
        if (err) return reject(new Error(`inspector ${args.join(" ")} over ${transport}: ${err.message}\n${stderr}`));
        try {
          resolve(JSON.parse(stdout));
        } catch (e) {
          reject(new Error(`inspector printed no JSON: ${stdout}\n${stderr}`));
        }
      },
    );
  });
}

// Lists the tools and calls agent.ping and jail.list over both transports.
// A message on the older transport's stream that the client refuses loses
// the answers after it only when it arrives first, so that transport is
// tried a few times.
async function exercise(base, env = {}) {
  for (const [transport, path] of [["http", "/mcp"], ["sse", "/mcp/sse"], ["sse", "/mcp/sse"], ["sse", "/mcp/sse"]]) {
    const url = base + path;
    const listed = await inspect(url, transport, ["--method", "tools/list"], env);
    const names = listed.tools.map((t) => t.name);
    for (const name of ["agent.health", "agent.heartbeat", "agent.identity", "agent.ping", "agent.register", "jail.list"]) {
      assert.ok(names.includes(name), `${transport}: ${name} in ${names}`);
    }
    const called = await inspect(url, transport, ["--method", "tools/call", "--tool-name", "agent.ping"], env);
    assert.equal(called.isError, undefined, `${transport}: ${JSON.stringify(called)}`);
    assert.equal(called.content.length, 1);
    const pong = JSON.parse(called.content[0].text);
    assert.equal(pong.pong, true, transport);
    assert.equal(pong.hostId, "e2e-host", transport);
    // A jail tool too: the simulated host of this agent has no jails.
    const jails = await inspect(url, transport, ["--method", "tools/call", "--tool-name", "jail.list"], env);
    assert.equal(jails.isError, undefined, `${transport}: ${JSON.stringify(jails)}`);
    const jailList = JSON.parse(jails.content[0].text);
    assert.equal(jailList.kind, "jail", transport);
    assert.deepEqual(jailList.items, [], transport);
  }
}

const dirs = [];
function tempDir(name) {
  const dir = mkdtempSync(join(tmpdir(), name));
  dirs.push(dir);
  return dir;
}
after(() => {
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
});

test("the Inspector lists and calls the agent's tools over plain HTTP", async () => {
  assert.ok(AGENT && PRIVATE_HOST, "AGENT and PRIVATE_HOST name the binaries");
  const agent = await startAgent(tempDir("inspector-"), {});
  try {
    await exercise(`http://${agent.addr}`);
  } finally {
    assert.equal(await stopAgent(agent), 0);
  }
});

test("the Inspector lists and calls the agent's tools over HTTPS", async () => {
  const dir = tempDir("inspector-tls-");
  const { cert, key } = makeCert(dir);
  const agent = await startAgent(dir, { tlsCert: cert, tlsKey: key });
  try {
    // The client trusts the certificate made here, and nothing else extra.
    await exercise(`https://${agent.addr}`, { NODE_EXTRA_CA_CERTS: cert });
  } finally {
    assert.equal(await stopAgent(agent), 0);
  }
});
