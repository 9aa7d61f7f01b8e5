// Drives the real agent's jail tools with the official client over both
// transports, on a private simulated host and definition store.
//
//   node --test jail_tools.test.mjs   (agent binary in TARNWICK_AGENT)
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, existsSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";

const AGENT = process.env.TARNWICK_AGENT;
const TOKEN = "tarnwick_e2e_jail.0123456789abcdef";
const auth = { headers: { Authorization: `Bearer ${TOKEN}` } };

let dir;
let agent;
let addr;

before(async () => {
  assert.ok(AGENT, "TARNWICK_AGENT names the agent binary");
  dir = mkdtempSync(join(tmpdir(), "jail-node-"));
  writeFileSync(join(dir, "config.json"), JSON.stringify({
    hostId: "node-host",
    mcp: { listen: "127.0.0.1:0", auditTrail: join(dir, "audit.jsonl") },
  }));
  agent = spawn(AGENT, ["-config", join(dir, "config.json")], {
    stdio: ["ignore", "pipe", "pipe"],
    env: {
      PATH: "/usr/sbin:/usr/bin:/sbin:/bin",
      TARNWICK_DEV_TOKEN: TOKEN,
      JAILSIM_DIR: join(dir, "sim"),
      TARNWICK_JAIL_DATA: join(dir, "defs"),
      ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS } : {}),
    },
  });
  let log = "";
  addr = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`agent did not start: ${log}`)), 20000);
    agent.stderr.on("data", (d) => {
      log += d;
      const m = log.match(/mcp: listening on (\S+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    agent.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`agent exited ${code}: ${log}`));
    });
  });
});

after(async () => {
  if (agent && agent.exitCode === null) {
    agent.removeAllListeners("exit");
    const code = await new Promise((resolve) => {
      agent.on("exit", resolve);
      agent.kill("SIGTERM");
    });
    assert.equal(code, 0);
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const parse = (res) => JSON.parse(res.content[0].text);

async function lifecycle(client, name) {
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  for (const t of ["jail.list", "jail.get", "jail.create", "jail.start", "jail.stop", "jail.delete",
    "jail.definition", "jail.update"]) {
    assert.ok(names.includes(t), t);
  }
  const root = join(dir, "roots", name);
  mkdirSync(root, { recursive: true });
  const created = await client.callTool({ name: "jail.create", arguments: { name, root, ip4: ["em0|192.0.2.20"] } });
  assert.equal(created.isError, undefined, created.content[0].text);
  const jail = parse(created).jail;
  assert.equal(jail.name, name);
  assert.equal(jail.hostId, "node-host");
  assert.ok(existsSync(join(dir, "defs", `${name}.json`)));

  const listed = parse(await client.callTool({ name: "jail.list", arguments: {} }));
  assert.equal(listed.kind, "jail");
  assert.ok(listed.items.some((j) => j.name === name));
  const got = parse(await client.callTool({ name: "jail.get", arguments: { id: String(jail.jailId) } }));
  assert.equal(got.items.name, name);

  const stopped = await client.callTool({ name: "jail.stop", arguments: { id: name } });
  assert.equal(stopped.isError, undefined);
  assert.equal(parse(stopped).task.action, "jail.stop");
  const def = parse(await client.callTool({ name: "jail.definition", arguments: { id: name } }));
  assert.deepEqual(def.definition, { name, root, persist: true, ip4: ["em0|192.0.2.20"] });
  const deleted = await client.callTool({ name: "jail.delete", arguments: { id: name } });
  assert.equal(deleted.isError, undefined);
  assert.ok(!existsSync(join(dir, "defs", `${name}.json`)));

  const again = await client.callTool({ name: "jail.delete", arguments: { id: name } });
  assert.equal(again.isError, true);
  assert.deepEqual(parse(again), {
    error: `jail "${name}": not running and not defined here, so there is nothing to delete`,
  });
}

test("jail tools over the streamable HTTP transport", async () => {
  const transport = new StreamableHTTPClientTransport(new URL(`http://${addr}/mcp`), { requestInit: auth });
  const client = new Client({ name: "e2e-jail", version: "1.0.0" });
  await client.connect(transport);
  await lifecycle(client, "streamed");
  await client.close();
});

test("jail tools over the legacy event-stream transport", async () => {
  const transport = new SSEClientTransport(new URL(`http://${addr}/mcp/sse`), { requestInit: auth });
  const client = new Client({ name: "e2e-jail-legacy", version: "1.0.0" });
  await client.connect(transport);
  await lifecycle(client, "legacy");
  await client.close();
  assert.match(readFileSync(join(dir, "audit.jsonl"), "utf8"), /"action":"jail.delete"/);
});
