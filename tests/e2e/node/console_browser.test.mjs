// The web console in a real browser: headless Chromium loads a small page
// that opens ws://127.0.0.1:PORT/console/TICKET from the console testserver,
// types a command into the jail's shell and shows what the terminal sends;
// the test reads the page over the DevTools protocol.
//
//   node --test console_browser.test.mjs   (testserver binary in CONSOLE_SERVER)
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { createInterface } from "node:readline";

import CDP from "chrome-remote-interface";

const SERVER = process.env.CONSOLE_SERVER;
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const PAGE = join(import.meta.dirname, "console_page.html");

const live = new Set();
process.on("exit", () => {
  for (const p of live) p.kill("SIGKILL");
});
const dirs = [];
after(async () => {
  await Promise.all([...live].map((p) => stop(p)));
  for (const d of dirs) rmSync(d, { recursive: true, force: true, maxRetries: 5 });
});

// Kills `proc` and waits (at most a few seconds) until it has gone, so its
// files can be removed after it.
function stop(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, 5000);
    proc.once("exit", () => {
      clearTimeout(timer);
      resolve();
    });
    proc.kill("SIGKILL");
  });
}

function tempDir(prefix) {
  // Under /tmp: the console's socket path must stay short.
  const d = mkdtempSync(join("/tmp", prefix));
  dirs.push(d);
  return d;
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Polls `fn` until it returns a true value or `ms` pass.
async function until(fn, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// Starts the testserver; resolves with its process and first console URL.
function startServer() {
  return new Promise((resolve, reject) => {
    const proc = spawn(SERVER, [tempDir("cbt-")], { stdio: ["pipe", "pipe", "pipe"] });
    live.add(proc);
    proc.on("exit", () => live.delete(proc));
    let err = "";
    proc.stderr.on("data", (d) => (err += d));
    const timer = setTimeout(() => reject(new Error("testserver did not start: " + err)), 10000);
    createInterface({ input: proc.stdout }).once("line", (line) => {
      clearTimeout(timer);
      resolve({ proc, url: line.trim() });
    });
    proc.on("exit", (code) => reject(new Error(`testserver exited ${code}: ${err}`)));
  });
}

// Starts headless Chromium with its DevTools port chosen by itself; resolves
// with the process and that port.
async function startChromium() {
  assert.ok(existsSync(CHROMIUM), `${CHROMIUM} is missing (scripts/setup installs chromium)`);
  const profile = tempDir("cbt-profile-");
  const proc = spawn(
    CHROMIUM,
    [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      `--user-data-dir=${profile}`,
      "--remote-debugging-port=0",
      "about:blank",
    ],
    { stdio: ["ignore", "ignore", "pipe"] },
  );
  live.add(proc);
  proc.on("exit", () => live.delete(proc));
  let err = "";
  proc.stderr.on("data", (d) => (err += d));
  const portFile = join(profile, "DevToolsActivePort");
  const port = await until(
    () => (existsSync(portFile) ? Number(readFileSync(portFile, "utf8").split("\n")[0]) : 0),
    20000,
    "Chromium's DevTools port: " + err,
  );
  return { proc, port };
}

test("a browser page runs a command in the jail's shell over the console WebSocket", async () => {
  const server = await startServer();
  assert.match(server.url, /^ws:\/\/127\.0\.0\.1:\d+\/console\/[A-Za-z0-9_-]{43}$/);
  const chromium = await startChromium();
  const client = await CDP({ port: chromium.port });
  try {
    const { Page, Runtime } = client;
    await Page.enable();
    const page = pathToFileURL(PAGE);
    page.searchParams.set("ws", server.url);
    await Page.navigate({ url: page.href });
    const read = async (expr) => (await Runtime.evaluate({ expression: expr, returnByValue: true })).result.value;
    const output = await until(
      async () => {
        const out = await read("window.consoleOutput");
        return typeof out === "string" && /BROWSER42 in \/tmp\/cbt-[^\r\n]*\/root/.test(out) ? out : "";
      },
      15000,
      "the command's output in the page",
    );
    assert.match(output, /BROWSER42/);
    assert.equal(await read("window.consoleState"), "open");

    // The ticket is spent: a second page with the same link is refused.
    await Page.navigate({ url: page.href });
    const state = await until(
      async () => {
        const s = await read("window.consoleState");
        return typeof s === "string" && s !== "connecting" && s !== "open" ? s : "";
      },
      10000,
      "the reused ticket's refusal",
    );
    assert.match(state, /^(error|closed)/);
  } finally {
    await client.close();
    await stop(chromium.proc);
    server.proc.stdin.end();
  }
});
