// Processes for the end-to-end tests: the demo provider, morvane and Debian's
// Chromium, each on free loopback ports, each stopped by the test that started it.

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { chromium } from 'playwright-core';

const here = path.dirname(new URL(import.meta.url).pathname);
export const root = path.resolve(here, '../..');
export const morvaneBinary = process.env.MORVANE_BINARY ?? path.join(root, 'build/release/src/morvane');
export const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
export const clientSecret = 'cXVpbGxldC1kZW1vLWtleTEy';

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function scratchDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'morvane-e2e-'));
}

// Every child still running, so that a test that failed half-way (or timed
// out) cannot leave one behind to keep the test process alive.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.proc.kill('SIGKILL');
});

// Stops every child still running.
export async function stopAll() {
  await Promise.all([...running].map((child) => child.stop()));
}

// What the kernel says about a process that is slow to answer: its state, the
// CPU time it has used and what it waits in; so that a stall shows whether the
// child was busy or blocked.
function processState(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const ticks = 100; // USER_HZ on Linux
    const wchan = fs.readFileSync(`/proc/${pid}/wchan`, 'utf8');
    // Where each thread waits, by count: "futex_do_wait x9, do_epoll_wait x1".
    const waits = new Map();
    for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
      let where = '?';
      try { where = fs.readFileSync(`/proc/${pid}/task/${task}/wchan`, 'utf8') || '-'; } catch { /* gone */ }
      waits.set(where, (waits.get(where) ?? 0) + 1);
    }
    const threads = [...waits].map(([where, n]) => `${where} x${n}`).join(', ');
    return `state ${fields[0]}, user ${Number(fields[11]) / ticks}s, system ${Number(fields[12]) / ticks}s, `
      + `threads ${fields[17]} (${threads}), waiting in ${wchan || '-'}`;
  } catch (err) {
    return `no process state (${err.code ?? err.message})`;
  }
}

// A child process whose output lines are kept and can be waited for.
class Child {
  constructor(name, command, args, stream) {
    this.name = name;
    this.lines = [];
    this.waiters = [];
    this.started = Date.now();
    this.proc = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    running.add(this);
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => {
      running.delete(this);
      resolve({ code, signal });
    }));
    const onData = (which) => {
      let partial = '';
      return (chunk) => {
        partial += chunk;
        const parts = partial.split('\n');
        partial = parts.pop();
        for (const line of parts) this.addLine(which, line);
      };
    };
    this.proc.stdout.setEncoding('utf8').on('data', onData('stdout'));
    this.proc.stderr.setEncoding('utf8').on('data', onData('stderr'));
    this.stream = stream;
    this.exited.then(({ code, signal }) => {
      for (const w of this.waiters) w.reject(new Error(`${name} exited (${code ?? signal}) while waiting for ${w.pattern}:\n${this.output()}`));
      this.waiters = [];
    });
  }

  addLine(which, line) {
    this.lines.push({ which, line });
    this.waiters = this.waiters.filter((w) => {
      if (w.which === which && w.pattern.test(line)) {
        w.resolve(line);
        return false;
      }
      return true;
    });
  }

  output() {
    return this.lines.map((l) => `[${this.name} ${l.which}] ${l.line}`).join('\n');
  }

  linesOf(which) {
    return this.lines.filter((l) => l.which === which).map((l) => l.line);
  }

  // Resolves with the first line of the stream (seen so far or later) that matches.
  waitFor(pattern, which = this.stream, ms = 15000) {
    const seen = this.lines.find((l) => l.which === which && pattern.test(l.line));
    if (seen) return Promise.resolve(seen.line);
    return new Promise((resolve, reject) => {
      const waiter = { which, pattern, resolve, reject };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`${this.name}: no line matching ${pattern} within ${ms} ms `
          + `(pid ${this.proc.pid}, ${processState(this.proc.pid)}):\n${this.output()}`));
      }, ms);
      waiter.resolve = (line) => { clearTimeout(timer); resolve(line); };
      waiter.reject = (err) => { clearTimeout(timer); reject(err); };
      this.waiters.push(waiter);
    });
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.stopped = true;
      this.proc.kill('SIGTERM');
      const killer = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
      await this.exited;
      clearTimeout(killer);
    }
  }
}

// Starts the demo provider; options: port, https, caOut, redirectUris, strict,
// clientJwks (a key set file: the client then proves itself with a key of it,
// private_key_jwt, and has no secret), requirePar and requireDpop (the client's
// tokens must be DPoP-bound, and each proof must carry the provider's nonce).
export async function startProvider({
  port, https = false, caOut, redirectUris, strict = false, clientJwks, requirePar = false, requireDpop = false,
}) {
  const scheme = https ? 'https' : 'http';
  const issuer = `${scheme}://127.0.0.1:${port}/vesk`;
  const args = [path.join(root, 'demo/provider.js'), '--issuer', issuer];
  for (const uri of redirectUris) args.push('--redirect-uri', uri);
  if (https) args.push('--https', '--ca-out', caOut);
  if (strict) args.push('--strict');
  if (clientJwks) args.push('--client-jwks', clientJwks);
  if (requirePar) args.push('--require-par');
  if (requireDpop) args.push('--require-dpop');
  // Loading oidc-provider and making an RSA key take about a second here,
  // three on a busy machine. On a busy CI machine one start stalled for good
  // (its main thread blocked in a futex after its start-up work) where 80
  // starts under load here did not: a provider that has not started in 20 s
  // is stopped, reported on standard error with where its threads waited,
  // and started once more.
  for (let attempt = 1; ; attempt++) {
    const child = new Child('provider', process.execPath, args, 'stdout');
    child.issuer = issuer;
    try {
      await started(child, /^provider listening at /, 20000);
      return child;
    } catch (err) {
      if (attempt === 2 || !child.stopped) throw err;
      console.error(`provider stalled at start-up, starting it again: ${err.message}`);
    }
  }
}

// Starts morvane with the given flags and waits for "listening on".
export async function startMorvane(flags) {
  const child = new Child('morvane', morvaneBinary, flags, 'stderr');
  await started(child, /listening on /, 15000);
  return child;
}

// Waits for the line that says the child is ready; a child that does not get
// there is stopped.
async function started(child, pattern, ms) {
  try {
    await child.waitFor(pattern, child.stream, ms);
  } catch (err) {
    await child.stop();
    throw err;
  }
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath,
    // Chromium must not try to reach anything but the test's servers.
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// A client key in a folder of its own under dir, made the way scripts/demo
// makes one: an EC P-256 key from openssl, and the key set to register for it
// from scripts/client-jwks.
export function makeClientKey(dir) {
  const keyDir = fs.mkdtempSync(path.join(dir, 'client-key-'));
  const key = path.join(keyDir, 'client-key.pem');
  const jwks = path.join(keyDir, 'client-jwks.json');
  execFileSync('openssl', ['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', key], {
    stdio: 'ignore',
  });
  fs.writeFileSync(jwks, execFileSync(path.join(root, 'scripts/client-jwks'), [key]));
  return { key, jwks };
}

// One provider and one morvane on fresh ports, with extra morvane flags. With
// parJwt, the provider requires pushed authorization requests and knows the
// client only by a key made in dir, which morvane signs its assertions with;
// with requireDpop, it takes only DPoP-bound tokens and proofs with its nonce.
export async function startPair({
  providerHttps = false, providerStrict = false, parJwt = false, requireDpop = false, morvaneFlags = [],
  morvaneScheme = 'http', dir,
} = {}) {
  const [providerPort, morvanePort] = [await freePort(), await freePort()];
  const base = `${morvaneScheme}://127.0.0.1:${morvanePort}`;
  const caOut = dir ? path.join(dir, 'provider-ca.pem') : undefined;
  if (parJwt && !dir) throw new Error('startPair: parJwt makes its key in dir, and none was given');
  const clientKey = parJwt ? makeClientKey(dir) : undefined;
  const provider = await startProvider({
    port: providerPort,
    https: providerHttps,
    caOut,
    redirectUris: [`${base}/callback`],
    strict: providerStrict,
    clientJwks: clientKey?.jwks,
    requirePar: parJwt,
    requireDpop,
  });
  let morvane;
  try {
    const flags = ['--issuer', provider.issuer, '--listen', base, '--redirect-uri', `${base}/callback`];
    if (providerHttps) flags.push('--issuer-root-ca', caOut);
    if (clientKey) flags.push('--client-key', clientKey.key);
    morvane = await startMorvane([...flags, ...morvaneFlags]);
  } catch (err) {
    await provider.stop();
    throw err;
  }
  return {
    provider,
    morvane,
    base,
    clientKey,
    async stop() {
      await Promise.all([morvane.stop(), provider.stop()]);
    },
  };
}

// Logs the demo user in at the provider and answers its consent page. With
// stopAt, the consent is sent from the page's request context and its redirects
// are followed by hand up to the first URL that starts with stopAt, which is
// returned unvisited; otherwise the page's scope list is returned.
export async function logInAtProvider(page, { consent = 'Allow', stopAt } = {}) {
  await page.waitForURL(/\/vesk\/interaction\//);
  await page.fill('input[name=login]', 'demo');
  await page.fill('input[name=password]', 'demo');
  await page.click('button:has-text("Log in")');
  await page.waitForSelector('#scopes');
  const scopes = await page.locator('#scopes li').allTextContents();
  if (!stopAt) {
    await page.click(`button:has-text("${consent}")`);
    return scopes;
  }
  const action = await page.locator(`form:has(button:has-text("${consent}"))`).getAttribute('action');
  let url = new URL(action, page.url()).href;
  let response = await page.request.post(url, { maxRedirects: 0 });
  for (let hops = 0; hops < 10; hops += 1) {
    const location = response.headers().location;
    if (!location) break;
    url = new URL(location, url).href;
    if (url.startsWith(stopAt)) return url;
    response = await page.request.get(url, { maxRedirects: 0 });
  }
  throw new Error(`no redirect to ${stopAt}; last ${url}: ${response.status()}`);
}
