// The whole login in Debian's Chromium: morvane and the demo provider, each test
// on its own ports.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  clientSecret, freePort, launchBrowser, logInAtProvider, makeClientKey, scratchDir, startMorvane, startPair,
  startProvider, stopAll,
} from './harness.js';

const demoSub = 'demo-user-0001';
const screenshots = process.env.MORVANE_SCREENSHOTS; // a folder, when pictures are wanted
// A case takes a few seconds; one that hangs fails on its own and the rest still run.
const testTimeout = 90_000;

let browser;
let dir;
before(async () => {
  browser = await launchBrowser();
  dir = scratchDir();
});
after(async () => {
  await stopAll();
  await browser?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// Runs fn with a fresh provider and morvane pair and a fresh browser context.
async function withPair(options, fn) {
  const pair = await startPair({ dir, ...options });
  const context = await browser.newContext({ ignoreHTTPSErrors: options.ignoreHTTPSErrors ?? false });
  try {
    await fn(pair, context);
  } catch (err) {
    err.message += `\n--- process output ---\n${pair.provider.output()}\n${pair.morvane.output()}`;
    throw err;
  } finally {
    await context.close();
    await pair.stop();
  }
}

// The code blocks of the token page by their labels (the label's paragraph
// ends where its <pre> begins); claims is null when the answer carried no ID
// token, userInfo the UserInfo answer's claims (its text when it failed);
// tokenType is the paragraph on how the access token is bound, if any.
async function tokenPage(page) {
  const blocks = Object.fromEntries(await page.locator('pre code').evaluateAll((codes) => codes.map(
    (code) => [code.parentElement.previousElementSibling?.textContent.trim(), code.textContent],
  )));
  const idToken = blocks['ID Token:'];
  const claims = blocks['Claims:'];
  const userInfo = blocks['UserInfo:'];
  const none = idToken.startsWith('(none');
  return {
    idToken,
    accessToken: blocks['Access Token:'],
    claims: none ? null : JSON.parse(claims),
    claimsText: claims,
    userInfo: userInfo === undefined || userInfo.startsWith('failed to get userinfo: ') ? userInfo : JSON.parse(userInfo),
    userInfoText: userInfo,
    accessTokenClaims: blocks['Access Token Claims (not verified):'] === undefined
      ? undefined : JSON.parse(blocks['Access Token Claims (not verified):']),
    refreshToken: blocks['Refresh Token:'],
    labels: Object.keys(blocks),
    tokenType: (await page.locator('p').allTextContents()).map((t) => t.trim()).find((t) => t.startsWith('Token type:')),
  };
}

function userInfoRequests(pair) {
  return pair.provider.linesOf('stdout').filter((l) => l.startsWith('GET /vesk/me '));
}

// The demo provider as it ships, and as strict as the strictest certified
// providers (PKCE and a nonce required, refresh answers without an ID token).
const modes = [
  { name: 'default', providerStrict: false },
  { name: 'strict', providerStrict: true },
];

// The token page's issuer checks: the block's summary and lines, and the
// JSON its download link holds.
async function issuerChecks(page) {
  const text = await page.locator('pre code').evaluateAll((codes) => codes
    .find((code) => code.parentElement.previousElementSibling?.textContent.trim() === 'Issuer Checks:')?.textContent);
  const [summary, ...lines] = text.split('\n');
  const link = page.getByRole('link', { name: 'Download the checks (JSON)', exact: true });
  assert.equal(await link.getAttribute('download'), 'issuer-checks.json');
  const href = await link.getAttribute('href');
  const prefix = 'data:application/json;base64,';
  assert.ok(href.startsWith(prefix), href.slice(0, 60));
  return { summary, lines, json: JSON.parse(Buffer.from(href.slice(prefix.length), 'base64').toString('utf8')) };
}

function jwtHeader(token) {
  return JSON.parse(Buffer.from(token.split('.')[0], 'base64url').toString());
}

async function stateCookies(context, base) {
  return (await context.cookies(`${base}/callback`)).filter((c) => c.name === 'morvane_state');
}

// The cookies of a login (the logout's, which the token page sets for "/", are not).
async function loginCookies(context, base) {
  const cookies = await context.cookies(`${base}/callback`);
  return Object.fromEntries(cookies.filter((c) => c.name.startsWith('morvane_') && c.name !== 'morvane_logout')
    .map((c) => [c.name, c]));
}

// Fills the login form (leaving what is not given untouched) and sends it.
async function startLogin(page, base, fields = {}) {
  await page.goto(`${base}/`);
  for (const [name, value] of Object.entries(fields)) await page.fill(`input[name=${name}]`, value);
  await page.click('input[type=submit][value=Login]');
}

function tokenRequests(pair) {
  return pair.provider.linesOf('stdout').filter((l) => l.startsWith('POST /vesk/token '));
}

function keySetFetches(pair) {
  return pair.provider.linesOf('stdout').filter((l) => l.startsWith('GET /vesk/jwks ')).length;
}

// A victim's login that consents, but whose last redirect, to the callback, is
// taken elsewhere: that callback URL and its state.
async function stolenCallback(pair, context) {
  const page = await context.newPage();
  await startLogin(page, pair.base);
  const callbackURL = await logInAtProvider(page, { stopAt: `${pair.base}/callback?` });
  return { callbackURL, state: new URL(callbackURL).searchParams.get('state') };
}

// Waits for the pushed request and for the authorization request that follows
// it, which must name the client and the pushed request alone; its parameters.
async function pushedAuthorization(pair) {
  const pushLine = await pair.provider.waitFor(/^POST \/vesk\/request 201$/);
  const line = await pair.provider.waitFor(/^authorization request: /);
  const stdout = pair.provider.linesOf('stdout');
  assert.ok(stdout.indexOf(pushLine) < stdout.indexOf(line), 'the request was pushed before the browser came');
  const sent = new URLSearchParams(line.slice('authorization request: '.length));
  assert.deepEqual([...sent.keys()].sort(), ['client_id', 'request_uri']);
  assert.equal(sent.get('client_id'), 'morvane');
  assert.match(sent.get('request_uri'), /^urn:ietf:params:oauth:request_uri:./);
  return sent;
}

function pushedRequests(pair) {
  return pair.provider.linesOf('stdout').filter((l) => l.startsWith('POST /vesk/request '));
}

// The POSTs to target that morvane's --debug log shows, in order: each one's
// header lines and form.
function loggedPosts(pair, target) {
  const lines = pair.morvane.linesOf('stderr');
  const posts = [];
  lines.forEach((line, i) => {
    if (!line.endsWith(` POST ${target} HTTP/1.1\r`)) return;
    const end = lines.indexOf('\r', i);
    posts.push({ headers: lines.slice(i + 1, end), form: new URLSearchParams(lines[end + 1]) });
  });
  return posts;
}

// Runs fn with a browser context of the attacker's own, closed afterwards.
async function asAttacker(fn) {
  const attacker = await browser.newContext();
  try {
    await fn(attacker);
  } finally {
    await attacker.close();
  }
}

// Each exchange with the provider that morvane's --debug log shows, in order:
// the request's method, target, header fields (by lower-case name) and body,
// with the status, header fields and body of its answer.
function loggedExchanges(child) {
  const lines = child.linesOf('stderr').map((l) => l.replace(/\r$/, ''));
  const stamped = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /;
  const exchanges = [];
  for (let i = 0; i < lines.length; i += 1) {
    const request = /^\S+ \S+ ([A-Z]+) (\S+) HTTP\/1\.1$/.exec(lines[i]);
    const answer = /^\S+ \S+ HTTP\/1\.1 (\d{3}) /.exec(lines[i]);
    if (!stamped.test(lines[i]) || (!request && !answer)) continue;
    let end = lines.indexOf('', i);
    if (end < 0) end = lines.length;
    const headers = Object.fromEntries(lines.slice(i + 1, end).map((h) => {
      const colon = h.indexOf(': ');
      return [h.slice(0, colon).toLowerCase(), h.slice(colon + 2)];
    }));
    const body = end + 1 < lines.length && !stamped.test(lines[end + 1]) ? lines[end + 1] : '';
    if (request) {
      exchanges.push({ method: request[1], target: request[2], headers, body });
    } else if (exchanges.length > 0 && !exchanges.at(-1).answer) {
      exchanges.at(-1).answer = { status: Number(answer[1]), headers, body };
    }
    i = end;
  }
  return exchanges;
}

// The RFC 7638 thumbprint of an EC key, given as createPublicKey takes it
// (a private key's PEM gives its public half).
function thumbprint(key) {
  const { crv, kty, x, y } = crypto.createPublicKey(key).export({ format: 'jwk' });
  return crypto.createHash('sha256').update(JSON.stringify({ crv, kty, x, y })).digest('base64url');
}

// A DPoP proof as a request carried it: its header and claims once its
// signature is checked against the key it names, and that key's thumbprint.
function readProof(exchange) {
  const proof = exchange.headers.dpop;
  assert.ok(proof, `${exchange.method} ${exchange.target} carried a DPoP proof`);
  const [header, payload, signature] = proof.split('.');
  const decoded = {
    header: JSON.parse(Buffer.from(header, 'base64url')),
    payload: JSON.parse(Buffer.from(payload, 'base64url')),
  };
  assert.equal(decoded.header.typ, 'dpop+jwt');
  assert.equal(decoded.header.alg, 'ES256');
  assert.deepEqual(Object.keys(decoded.header.jwk).sort(), ['crv', 'kty', 'x', 'y'], 'the proof shows the public key alone');
  assert.equal(decoded.header.jwk.crv, 'P-256');
  const key = crypto.createPublicKey({ key: decoded.header.jwk, format: 'jwk' });
  assert.ok(crypto.verify('sha256', Buffer.from(`${header}.${payload}`), { key, dsaEncoding: 'ieee-p1363' },
    Buffer.from(signature, 'base64url')), 'the proof is signed by the key it shows');
  return { ...decoded, jkt: thumbprint({ key: decoded.header.jwk, format: 'jwk' }) };
}

// The nonce the provider last handed out before the exchange at index i.
function lastNonce(exchanges, i) {
  return exchanges.slice(0, i).map((e) => e.answer?.headers['dpop-nonce']).filter(Boolean).at(-1);
}

// Starts a login as startLogin does, with the DPoP box ticked (the page
// leaves it unticked).
async function startDpopLogin(page, base, fields = {}) {
  await page.goto(`${base}/`);
  for (const [name, value] of Object.entries(fields)) await page.fill(`input[name=${name}]`, value);
  const box = page.locator('input[type=checkbox][name=dpop]');
  assert.equal(await box.count(), 1, 'the login page offers DPoP');
  assert.equal(await box.isChecked(), false, 'DPoP is the user\'s choice');
  await box.check();
  await page.click('input[type=submit][value=Login]');
}

function sha256(text) {
  return crypto.createHash('sha256').update(text).digest('base64url');
}

describe('login', () => {
  for (const mode of modes) {
    test(`from "/" with the form untouched to the token page (${mode.name} provider)`, { timeout: testTimeout }, async () => {
      await withPair({ providerStrict: mode.providerStrict }, async (pair, context) => {
        const page = await context.newPage();
        await page.goto(`${pair.base}/`);
        assert.equal(await page.isChecked('input[name=offline_access]'), true);
        if (screenshots && !mode.providerStrict) await page.screenshot({ path: path.join(screenshots, 'login-page.png') });
        await page.click('input[type=submit][value=Login]');

        await page.waitForURL(/\/vesk\/interaction\//);
        const cookies = await loginCookies(context, pair.base);
        assert.deepEqual(Object.keys(cookies).sort(), ['morvane_pkce', 'morvane_state']);
        for (const cookie of Object.values(cookies)) {
          assert.equal(cookie.path, '/callback');
          assert.equal(cookie.httpOnly, true);
          assert.equal(cookie.sameSite, 'Lax');
        }
        const verifier = cookies.morvane_pkce.value;
        assert.match(verifier, /^[A-Za-z0-9_-]{43}$/);
        const query = new URL(page.url()).searchParams;
        assert.equal(query.size, 0, 'the interaction page carries no parameters');

        const line = await pair.provider.waitFor(/^authorization request: /);
        const sent = new URLSearchParams(line.slice('authorization request: '.length));
        assert.equal(sent.get('code_challenge'), crypto.createHash('sha256').update(verifier).digest('base64url'));
        assert.equal(sent.get('code_challenge_method'), 'S256');
        assert.equal(sent.get('prompt'), 'consent', 'offline access is asked with consent');
        assert.ok(!line.includes(verifier), 'the verifier never reaches a URL');

        const scopes = await logInAtProvider(page);
        assert.deepEqual(scopes, ['openid', 'profile', 'email', 'offline_access']);
        await page.waitForURL(`${pair.base}/callback?**`);
        const callbackURL = new URL(page.url());
        assert.equal(callbackURL.searchParams.get('state'), cookies.morvane_state.value);

        const tokens = await tokenPage(page);
        assert.equal(tokens.claims.sub, demoSub);
        assert.equal(tokens.claims.iss, pair.provider.issuer);
        assert.equal(tokens.claims.aud, 'morvane');
        assert.equal(tokens.claims.email, 'demo.user@example.org');
        assert.equal(tokens.claims.nonce, sent.get('nonce'));
        assert.match(tokens.claimsText, /^\{\n {2}"/, 'claims are indented by two spaces');
        assert.equal(tokens.idToken.split('.').length, 3);
        assert.equal(jwtHeader(tokens.idToken).alg, 'RS256');
        assert.ok(tokens.accessToken.length > 0);
        assert.ok(tokens.refreshToken?.length > 0, 'offline access gives a refresh token');
        // The provider's UserInfo answer for the access token, between the claims and the refresh token.
        assert.deepEqual(tokens.labels, ['ID Token:', 'Access Token:', 'Claims:', 'UserInfo:', 'Refresh Token:', 'Issuer Checks:']);
        assert.equal(tokens.userInfo.sub, demoSub);
        assert.equal(tokens.userInfo.name, 'Demo User');
        assert.equal(tokens.userInfo.email, 'demo.user@example.org');
        assert.match(tokens.userInfoText, /^\{\n {2}"sub": /, 'UserInfo is indented as the claims are');
        assert.deepEqual(userInfoRequests(pair).map((l) => l.split(' ')[2]), ['200']);
        assert.deepEqual(await loginCookies(context, pair.base), {}, 'both login cookies are cleared');
        assert.equal(keySetFetches(pair), 1);
        if (screenshots && !mode.providerStrict) await page.screenshot({ path: path.join(screenshots, 'token-page.png'), fullPage: true });

        // The issuer checks: the block, and the same checks in the link's JSON.
        const checks = await issuerChecks(page);
        assert.match(checks.summary, /^checks: \d+ pass, \d+ warn, \d+ fail, \d+ n\/a$/);
        assert.equal(checks.lines.length, 28);
        assert.equal(checks.json.length, 28);
        for (const entry of checks.json) {
          assert.deepEqual(Object.keys(entry).sort(), ['id', 'observed', 'source', 'verdict']);
          assert.ok(checks.lines.includes(`${entry.verdict} ${entry.id}: ${entry.observed} [${entry.source}]`), entry.id);
        }
        const verdicts = Object.fromEntries(checks.json.map((e) => [e.id, e.verdict]));
        // What the demo provider gets right at its defaults, over plain HTTP on a loopback host.
        for (const id of ['discovery-media-type', 'discovery-required', 'discovery-rs256', 'pkce-s256-listed',
          'auth-method-listed', 'iss-parameter', 'keys-structure', 'keys-public-only', 'keys-size',
          'token-no-store', 'token-type', 'token-expires-in', 'id-token-alg-listed', 'id-token-kid',
          'id-token-times', 'id-token-sub-length', 'userinfo-sub', 'userinfo-media-type']) {
          assert.equal(verdicts[id], 'pass', `${id}: ${checks.json.find((e) => e.id === id).observed}`);
        }
        assert.equal(verdicts.https, 'warn', 'http on 127.0.0.1');
        assert.equal(verdicts['tls-version'], 'n/a');
        if (!mode.providerStrict) console.log(`demo provider's checks:\n${checks.lines.join('\n')}`);
      });
    });

    test(`the refresh token redeems twice from the page (${mode.name} provider)`, { timeout: testTimeout }, async () => {
      await withPair({ providerStrict: mode.providerStrict }, async (pair, context) => {
        const page = await context.newPage();
        await startLogin(page, pair.base);
        await logInAtProvider(page);
        await page.waitForURL(`${pair.base}/callback?**`);
        const seen = [await tokenPage(page)];
        for (let i = 0; i < 2; i += 1) {
          await Promise.all([
            page.waitForResponse((r) => r.request().method() === 'POST' && r.url() === `${pair.base}/callback`),
            page.click('input[type=submit][value="Redeem refresh token"]'),
          ]);
          const tokens = await tokenPage(page);
          if (mode.providerStrict) {
            assert.equal(tokens.claims, null, 'the strict provider refreshes without an ID token');
            assert.match(tokens.idToken, /carried no ID token/);
          } else {
            assert.equal(tokens.claims.sub, demoSub);
          }
          assert.ok(tokens.refreshToken?.length > 0);
          // The fresh access token is good for UserInfo, with or without an ID token to compare.
          assert.equal(tokens.userInfo.sub, demoSub);
          for (const earlier of seen) assert.notEqual(tokens.accessToken, earlier.accessToken);
          seen.push(tokens);
          // The refreshed ID token held to the one the page showed before.
          const refreshed = (await issuerChecks(page)).json.find((e) => e.id === 'refresh-id-token');
          assert.equal(refreshed.verdict, mode.providerStrict ? 'n/a' : 'pass', refreshed.observed);
        }
        assert.equal(tokenRequests(pair).length, 3, 'one code exchange and two redemptions');
        assert.equal(userInfoRequests(pair).length, 3, 'one UserInfo request after each grant');
        assert.equal(keySetFetches(pair), 1, 'the cached keys verify the fresh ID tokens');
      });
    });
  }

  test('extra scopes, cross-client audiences and the connector reach the provider', { timeout: testTimeout }, async () => {
    await withPair({}, async (pair, context) => {
      const page = await context.newPage();
      await startLogin(page, pair.base, {
        extra_scopes: 'groups phone', cross_client: 'peer-app other.app', connector_id: 'ldap/corp',
      });
      await page.waitForURL(/\/vesk\/interaction\//);
      const line = await pair.provider.waitFor(/^authorization request: /);
      const params = new URLSearchParams(line.slice('authorization request: '.length));
      assert.deepEqual(params.get('scope').split(' '), [
        'groups', 'phone', 'audience:server:client_id:peer-app', 'audience:server:client_id:other.app',
        'openid', 'profile', 'email', 'offline_access',
      ]);
      assert.equal(params.get('connector_id'), 'ldap/corp');
      assert.equal(params.get('client_id'), 'morvane');
      assert.equal(params.get('response_type'), 'code');
      // The provider grants what it offers and passes over the rest.
      assert.deepEqual(await logInAtProvider(page), ['openid', 'profile', 'email', 'offline_access']);
      await page.waitForURL(`${pair.base}/callback?**`);
      assert.equal((await tokenPage(page)).claims.sub, demoSub);
    });
  });

  test('prompt=login and a resource from the form, the JWT access token read, and a logout at the provider', { timeout: testTimeout }, async () => {
    await withPair({}, async (pair, context) => {
      const page = await context.newPage();
      const resource = 'https://api.example.org/';
      await startLogin(page, pair.base, { extra_scopes: 'api:read', extra_params: `prompt=login&resource=${encodeURIComponent(resource)}` });
      const line = await pair.provider.waitFor(/^authorization request: /);
      const sent = new URLSearchParams(line.slice('authorization request: '.length));
      assert.deepEqual(sent.getAll('prompt'), ['login'], 'the given prompt replaces consent');
      assert.equal(sent.get('resource'), resource);
      await logInAtProvider(page);
      await page.waitForURL(`${pair.base}/callback?**`);
      const first = await tokenPage(page);
      assert.equal(first.claims.sub, demoSub);
      assert.deepEqual(first.accessTokenClaims.aud, resource);
      assert.equal(first.accessTokenClaims.scope, 'api:read');
      assert.equal(first.accessTokenClaims.sub, demoSub);
      assert.match(await page.locator('body').innerText(), /Expires in 3600 seconds, at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\./);
      // A token for the API is not one for UserInfo: the provider says so, and the login stands.
      assert.match(first.userInfoText, /^failed to get userinfo: 401 Unauthorized/);

      // The provider's session lets the next login through without the password
      // (nor a consent, without offline access)...
      await page.goto(`${pair.base}/`);
      await page.uncheck('input[name=offline_access]');
      await page.click('input[type=submit][value=Login]');
      await page.waitForURL(`${pair.base}/callback?**`);
      const second = await tokenPage(page);
      assert.equal(second.accessTokenClaims, undefined, 'an opaque access token has no claims block');
      assert.equal(second.userInfo.sub, demoSub);

      // ...until the user logs out there, and comes back to the login page
      // with the state the logout sent.
      const [logoutState] = (await context.cookies(`${pair.base}/`)).filter((c) => c.name === 'morvane_logout');
      assert.match(logoutState.value, /^[A-Za-z0-9_-]{34}$/);
      assert.equal(logoutState.path, '/');
      await page.click('input[type=submit][value="Log out at the issuer"]');
      await page.click('button[name=logout][value=yes]');
      await page.waitForURL(`${pair.base}/?state=${logoutState.value}`);
      assert.ok(await page.isVisible('input[name=extra_params]'));
      assert.equal((await page.locator('p').first().textContent()).trim(), 'Logged out at the issuer.');
      assert.deepEqual((await context.cookies(`${pair.base}/`)).filter((c) => c.name === 'morvane_logout'), [],
        'the logout cookie is spent');
      assert.ok(pair.provider.linesOf('stdout').some((l) => /^POST \/vesk\/session\/end /.test(l)), 'the logout was a POST');
      await page.uncheck('input[name=offline_access]');
      await page.click('input[type=submit][value=Login]');
      await page.waitForURL(/\/vesk\/interaction\//);
      assert.equal(await page.locator('input[name=password]').count(), 1, 'the provider asks for the password again');
    });
  });

  test('introspection and revocation from the token page, a refused refresh, and a logout with GET', { timeout: testTimeout }, async () => {
    await withPair({}, async (pair, context) => {
      const page = await context.newPage();
      const click = (name) => Promise.all([
        page.waitForResponse((r) => r.request().method() === 'POST' && r.url() === `${pair.base}/callback`),
        page.getByRole('button', { name, exact: true }).click(),
      ]).then(([response]) => response);
      const introspection = async () => JSON.parse(await page.locator('pre code').textContent());
      const verdict = async () => (await page.locator('p').allTextContents()).map((t) => t.trim())
        .find((t) => t.startsWith('The provider'));

      await startLogin(page, pair.base);
      await logInAtProvider(page);
      await page.waitForURL(`${pair.base}/callback?**`);
      const first = await tokenPage(page);
      let response = await click('Introspect access token');
      assert.equal(response.status(), 200);
      let answer = await introspection();
      assert.equal(answer.active, true);
      assert.equal(answer.client_id, 'morvane');
      assert.equal(answer.sub, demoSub);
      assert.match(await verdict(), /^The provider says this token is active\. Expires in \d+ seconds, at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\.$/);
      assert.deepEqual(await page.getByRole('button').allTextContents(), ['Introspect access token', 'Revoke access token']);
      const introspected = pair.provider.linesOf('stdout').filter((l) => l.startsWith('POST /vesk/token/introspection '));
      assert.deepEqual(introspected, ['POST /vesk/token/introspection 200']);

      // A fresh login for the refresh token's part (the provider asks for consent only).
      await page.getByRole('link', { name: 'Back to the login page' }).click();
      await page.waitForURL(`${pair.base}/`);
      await page.click('input[type=submit][value=Login]');
      await page.waitForSelector('#scopes');
      await page.click('button:has-text("Allow")');
      await page.waitForURL(`${pair.base}/callback?**`);
      const second = await tokenPage(page);
      assert.notEqual(second.refreshToken, first.refreshToken);
      response = await click('Revoke refresh token');
      assert.equal(response.status(), 200);
      assert.match(await verdict(), /^The provider accepted the revocation \(200\)\. .*does not prove that the token existed\.$/);
      response = await click('Introspect refresh token');
      assert.equal(response.status(), 200);
      answer = await introspection();
      assert.deepEqual(answer, { active: false });
      assert.equal(await verdict(), 'The provider says this token is not active.');
      response = await click('Redeem refresh token');
      assert.equal(response.status(), 500);
      assert.match(await response.text(), /^failed to get token: oauth2: cannot fetch token: 400 Bad Request\n.*"error":"invalid_grant"/s);
      assert.deepEqual(pair.provider.linesOf('stdout').filter((l) => l.startsWith('POST /vesk/token/revocation ')),
        ['POST /vesk/token/revocation 200']);

      // The revocation ended the grant: the third login asks for consent
      // again, on the provider's session. Its logout goes as a GET.
      await page.goto(`${pair.base}/`);
      await page.uncheck('input[name=offline_access]');
      await page.click('input[type=submit][value=Login]');
      await page.waitForSelector('#scopes');
      await page.click('button:has-text("Allow")');
      await page.waitForURL(`${pair.base}/callback?**`);
      const [logoutState] = (await context.cookies(`${pair.base}/`)).filter((c) => c.name === 'morvane_logout');
      await page.click('input[type=submit][value="Log out with GET"]');
      await page.waitForURL(/\/vesk\/session\/end/);
      const sent = new URL(page.url()).searchParams;
      assert.equal(sent.get('state'), logoutState.value);
      assert.equal(sent.get('client_id'), 'morvane');
      assert.equal(sent.get('post_logout_redirect_uri'), `${pair.base}/`);
      assert.equal(sent.get('id_token_hint').split('.').length, 3);
      await page.click('button[name=logout][value=yes]');
      await page.waitForURL(`${pair.base}/?state=${logoutState.value}`);
      assert.equal((await page.locator('p').first().textContent()).trim(), 'Logged out at the issuer.');
      // Opened again, the same answer finds the cookie spent.
      await page.reload();
      assert.equal((await page.locator('p').first().textContent()).trim(),
        `The issuer's logout answer carried state "${logoutState.value}", which this browser did not send.`);
    });
  });

  test('consent denied gives the issuer\'s error and description', { timeout: testTimeout }, async () => {
    await withPair({}, async (pair, context) => {
      const page = await context.newPage();
      await startLogin(page, pair.base);
      const [response] = await Promise.all([
        page.waitForResponse((r) => r.url().startsWith(`${pair.base}/callback?`)),
        logInAtProvider(page, { consent: 'Deny' }),
      ]);
      assert.equal(response.status(), 400);
      assert.equal(await response.text(), 'access_denied: End-User aborted interaction\n');
      assert.deepEqual(tokenRequests(pair), []);
    });
  });

  test('a callback opened without the state cookie is refused', { timeout: testTimeout }, async () => {
    await withPair({}, async (pair, context) => {
      const { callbackURL, state } = await stolenCallback(pair, context);
      await asAttacker(async (attacker) => {
        const response = await (await attacker.newPage()).goto(callbackURL);
        assert.equal(response.status(), 400);
        assert.equal(await response.text(), `expected state "" got "${state}"\n`);
      });
      assert.deepEqual(tokenRequests(pair), [], 'the code is never redeemed');
    });
  });

  test('another browser that planted the stolen state in its cookie is refused by PKCE', { timeout: testTimeout }, async () => {
    await withPair({}, async (pair, context) => {
      const { callbackURL, state } = await stolenCallback(pair, context);
      // The attacker starts a login of its own (its own verifier cookie), then
      // sets its state cookie to the victim's.
      await asAttacker(async (attacker) => {
        const attackerPage = await attacker.newPage();
        await startLogin(attackerPage, pair.base);
        await attackerPage.waitForURL(/\/vesk\/interaction\//);
        await attacker.addCookies([{
          name: 'morvane_state', value: state, domain: '127.0.0.1', path: '/callback', httpOnly: true, sameSite: 'Lax',
        }]);
        const response = await attackerPage.goto(callbackURL);
        assert.equal(response.status(), 500);
        const body = await response.text();
        assert.match(body, /^failed to get token: oauth2: cannot fetch token: 400 Bad Request\nResponse: /);
        assert.match(body, /"error":"invalid_grant"/);
        // Refused in HTTP Basic too: that first error follows on a line of its own.
        assert.match(body, /\nfirst attempt, with HTTP Basic: oauth2: cannot fetch token: 400 Bad Request\n/);
        assert.ok(!body.includes('<code>'), 'no token is shown');
      });
      // Refused in the first client-authentication style, then in the other.
      assert.equal(tokenRequests(pair).length, 2, 'only the refused exchange');
    });
  });

  test('a provider on HTTPS trusted through --issuer-root-ca', { timeout: testTimeout }, async () => {
    // The browser is not told of the run's CA; morvane is, through the flag.
    await withPair({ providerHttps: true, ignoreHTTPSErrors: true }, async (pair, context) => {
      assert.match(pair.provider.issuer, /^https:/);
      const page = await context.newPage();
      await startLogin(page, pair.base);
      await logInAtProvider(page);
      await page.waitForURL(`${pair.base}/callback?**`);
      const tokens = await tokenPage(page);
      assert.equal(tokens.claims.iss, pair.provider.issuer);
      assert.equal(tokens.claims.sub, demoSub);
    });
  });

  test('morvane serving HTTPS', { timeout: testTimeout }, async () => {
    const certDir = fs.mkdtempSync(path.join(dir, 'tls-'));
    const cert = path.join(certDir, 'cert.pem');
    const key = path.join(certDir, 'key.pem');
    execFileSync('openssl', [
      'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '1',
      '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert,
    ], { stdio: 'ignore' });
    await withPair({
      morvaneScheme: 'https', morvaneFlags: ['--tls-cert', cert, '--tls-key', key], ignoreHTTPSErrors: true,
    }, async (pair, context) => {
      assert.match(pair.base, /^https:/);
      const page = await context.newPage();
      await startLogin(page, pair.base);
      await page.waitForURL(/\/vesk\/interaction\//);
      const [cookie] = await stateCookies(context, pair.base);
      assert.equal(cookie?.secure, true, 'the state cookie is Secure over HTTPS');
      await logInAtProvider(page);
      await page.waitForURL(`${pair.base}/callback?**`);
      assert.equal((await tokenPage(page)).claims.sub, demoSub);
    });
  });

  test('--debug logs the token request with the secret masked', { timeout: testTimeout }, async () => {
    await withPair({ morvaneFlags: ['--debug'] }, async (pair, context) => {
      const page = await context.newPage();
      await startLogin(page, pair.base);
      await logInAtProvider(page);
      await page.waitForURL(`${pair.base}/callback?**`);
      const tokens = await tokenPage(page);
      assert.equal(tokens.claims.sub, demoSub);
      assert.equal(tokens.userInfo.sub, demoSub);
      const log = pair.morvane.linesOf('stderr').join('\n');
      assert.match(log, / POST \/vesk\/token HTTP\/1\.1\r$/m);
      assert.match(log, /^Authorization: \*{8}\r$/m);
      assert.match(log, /grant_type=authorization_code/);
      // The UserInfo request's bearer token is masked as the secret is.
      assert.match(log, / GET \/vesk\/me HTTP\/1\.1\r\nHost: [^\r]+\r\nAccept: [^\r]+\r\nAuthorization: \*{8}\r$/m);
      assert.ok(!log.includes(`Bearer ${tokens.accessToken}`), 'the bearer token is logged');
      const basic = Buffer.from(`morvane:${clientSecret}`).toString('base64');
      for (const secret of [clientSecret, basic]) assert.ok(!log.includes(secret), `${secret} is logged`);
      // The DPoP box was left as the page comes: a plain bearer login.
      assert.doesNotMatch(log, /^DPoP: /im, 'no DPoP proof unless the box is ticked');
      assert.equal(tokens.tokenType, undefined);
    });
  });

  test('a pushed login and a refresh, with no secret but the client key (private_key_jwt, PAR required)', { timeout: testTimeout }, async () => {
    await withPair({ parJwt: true, morvaneFlags: ['--debug'] }, async (pair, context) => {
      const page = await context.newPage();
      await page.goto(`${pair.base}/`);
      // A disabled box is never sent with the form: morvane pushes without it.
      assert.equal(await page.isChecked('input[name=par]'), true);
      assert.equal(await page.isDisabled('input[name=par]'), true);
      assert.match(await page.locator('body').innerText(), /the issuer requires it: every login is pushed/);
      await page.click('input[type=submit][value=Login]');
      await page.waitForURL(/\/vesk\/interaction\//);
      const verifier = (await loginCookies(context, pair.base)).morvane_pkce?.value;
      assert.match(verifier, /^[A-Za-z0-9_-]{43}$/);
      await pushedAuthorization(pair);

      // What the authorization request no longer carries went in the pushed one.
      const [pushed, ...morePushes] = loggedPosts(pair, '/vesk/request');
      assert.deepEqual(morePushes, []);
      assert.equal(pushed.form.get('code_challenge'), crypto.createHash('sha256').update(verifier).digest('base64url'));
      assert.equal(pushed.form.get('code_challenge_method'), 'S256');
      assert.equal(pushed.form.get('redirect_uri'), `${pair.base}/callback`);
      assert.equal(pushed.form.get('state'), (await loginCookies(context, pair.base)).morvane_state.value);
      assert.deepEqual(await logInAtProvider(page), ['openid', 'profile', 'email', 'offline_access']);
      await page.waitForURL(`${pair.base}/callback?**`);
      assert.equal(new URL(page.url()).searchParams.get('iss'), pair.provider.issuer);
      const first = await tokenPage(page);
      const keyChecks = Object.fromEntries((await issuerChecks(page)).json.map((e) => [e.id, e]));
      assert.equal(keyChecks['auth-method-listed'].verdict, 'pass', keyChecks['auth-method-listed'].observed);
      assert.match(keyChecks['auth-method-listed'].observed, /^morvane used private_key_jwt;/);
      assert.equal(keyChecks['par-created'].verdict, 'pass', keyChecks['par-created'].observed);
      assert.equal(first.claims.sub, demoSub);
      assert.equal(first.claims.nonce, pushed.form.get('nonce'));
      assert.equal(first.userInfo.sub, demoSub);
      assert.ok(first.refreshToken?.length > 0, 'the pushed offline_access gives a refresh token');

      await Promise.all([
        page.waitForResponse((r) => r.request().method() === 'POST' && r.url() === `${pair.base}/callback`),
        page.click('input[type=submit][value="Redeem refresh token"]'),
      ]);
      const refreshed = await tokenPage(page);
      assert.equal(refreshed.claims.sub, demoSub);
      assert.equal(refreshed.userInfo.sub, demoSub);
      assert.notEqual(refreshed.accessToken, first.accessToken);
      assert.ok(refreshed.refreshToken?.length > 0);

      // The provider holds no secret for this client, and takes an assertion
      // once only: each request went through at the first try, each with an
      // assertion of its own. The log shows none of them.
      assert.deepEqual(pushedRequests(pair).map((l) => l.split(' ')[2]), ['201'], 'a refresh is not pushed');
      assert.deepEqual(tokenRequests(pair).map((l) => l.split(' ')[2]), ['200', '200']);
      const tokenPosts = loggedPosts(pair, '/vesk/token');
      assert.deepEqual(tokenPosts.map((p) => p.form.get('grant_type')), ['authorization_code', 'refresh_token']);
      for (const { headers, form } of [pushed, ...tokenPosts]) {
        assert.equal(form.get('client_assertion_type'), 'urn:ietf:params:oauth:client-assertion-type:jwt-bearer');
        assert.equal(form.get('client_assertion'), '********');
        assert.equal(form.get('client_id'), 'morvane');
        assert.equal(form.get('client_secret'), null);
        assert.ok(headers.some((h) => h.startsWith('Content-Type: application/x-www-form-urlencoded')), headers.join('\n'));
        assert.deepEqual(headers.filter((h) => /^authorization:/i.test(h)), [], 'no HTTP Basic beside the assertion');
      }
    });
  });

  test('the PAR box ticked pushes that login only (client with a secret)', { timeout: testTimeout }, async () => {
    await withPair({}, async (pair, context) => {
      const page = await context.newPage();
      await page.goto(`${pair.base}/`);
      assert.equal(await page.isChecked('input[name=par]'), false, 'the issuer offers pushing; the user chooses');
      assert.equal(await page.isDisabled('input[name=par]'), false);
      assert.ok(!(await page.locator('body').innerText()).includes('the issuer requires it'));
      await page.check('input[name=par]');
      await page.click('input[type=submit][value=Login]');
      await pushedAuthorization(pair);
      // The scopes and offline access reached the provider only in the pushed request.
      assert.deepEqual(await logInAtProvider(page), ['openid', 'profile', 'email', 'offline_access']);
      await page.waitForURL(`${pair.base}/callback?**`);
      const tokens = await tokenPage(page);
      const pushChecks = Object.fromEntries((await issuerChecks(page)).json.map((e) => [e.id, e]));
      assert.equal(pushChecks['par-created'].verdict, 'pass', pushChecks['par-created'].observed);
      assert.equal(tokens.claims.sub, demoSub);
      assert.ok(tokens.refreshToken?.length > 0);
      assert.deepEqual(tokenRequests(pair).map((l) => l.split(' ')[2]), ['200']);

      // The next login, the box left as the page comes, goes by the browser as before.
      await page.goto(`${pair.base}/`);
      assert.equal(await page.isChecked('input[name=par]'), false);
      await page.uncheck('input[name=offline_access]');
      await page.click('input[type=submit][value=Login]');
      await page.waitForURL(`${pair.base}/callback?**`);
      assert.equal((await tokenPage(page)).claims.sub, demoSub);
      const requests = pair.provider.linesOf('stdout').filter((l) => l.startsWith('authorization request: '));
      assert.equal(requests.length, 2);
      const sent = new URLSearchParams(requests[1].slice('authorization request: '.length));
      assert.equal(sent.get('request_uri'), null);
      assert.equal(sent.get('response_type'), 'code');
      assert.equal(sent.get('code_challenge_method'), 'S256');
      assert.equal(pushedRequests(pair).length, 1);
    });
  });

  test('an authorization response whose "iss" was changed or removed is refused, and its code kept unsent', { timeout: testTimeout }, async () => {
    await withPair({}, async (pair, context) => {
      const page = await context.newPage();
      await startLogin(page, pair.base);
      const callbackURL = await logInAtProvider(page, { stopAt: `${pair.base}/callback?` });
      const { issuer } = pair.provider;
      assert.equal(new URL(callbackURL).searchParams.get('iss'), issuer);
      const altered = (change) => {
        const url = new URL(callbackURL);
        change(url.searchParams);
        return url.href;
      };
      const otherIssuer = (iss) => `the authorization response names another issuer: expected iss "${issuer}" got "${iss}"\n`;
      // Compared byte for byte: a trailing slash is another issuer. An error
      // from another issuer is not taken for this one's.
      const refusals = [
        ...[`${new URL(issuer).origin}/other`, `${issuer}/`, ''].map((iss) => ({
          url: altered((q) => q.set('iss', iss)), text: otherIssuer(iss),
        })),
        {
          url: altered((q) => { q.delete('code'); q.set('error', 'access_denied'); q.set('iss', `${issuer}x`); }),
          text: otherIssuer(`${issuer}x`),
        },
        {
          url: altered((q) => q.delete('iss')),
          text: 'the issuer advertises "authorization_response_iss_parameter_supported", '
            + `but the authorization response carries no "iss"; expected iss "${issuer}"\n`,
        },
      ];
      for (const { url, text } of refusals) {
        const response = await page.goto(url);
        assert.equal(response.status(), 400, url);
        assert.equal(await response.text(), text);
      }
      assert.deepEqual(tokenRequests(pair), [], 'nothing reached the token endpoint');
      assert.deepEqual(Object.keys(await loginCookies(context, pair.base)).sort(), ['morvane_pkce', 'morvane_state'],
        'the login is not spent');

      // The response as the provider sent it still redeems.
      await page.goto(callbackURL);
      assert.equal((await tokenPage(page)).claims.sub, demoSub);
      assert.deepEqual(tokenRequests(pair).map((l) => l.split(' ')[2]), ['200']);
    });
  });

  test('a rotated signing key is picked up by the next login with one key-set fetch', { timeout: testTimeout }, async () => {
    await withPair({}, async (pair, context) => {
      const login = async (ctx) => {
        const page = await ctx.newPage();
        await startLogin(page, pair.base);
        await logInAtProvider(page);
        await page.waitForURL(`${pair.base}/callback?**`);
        return tokenPage(page);
      };
      const first = await login(context);
      assert.equal(keySetFetches(pair), 1);
      pair.provider.proc.kill('SIGUSR2');
      const rotated = await pair.provider.waitFor(/^signing key rotated: kid /);
      const second = await login(await browser.newContext());
      assert.equal(second.claims.sub, demoSub);
      assert.notEqual(jwtHeader(second.idToken).kid, jwtHeader(first.idToken).kid);
      assert.equal(jwtHeader(second.idToken).kid, rotated.split(' ').pop());
      assert.equal(keySetFetches(pair), 2, 'one fetch for the new key');
    });
  });
});

describe('login with DPoP', () => {
  test('the box ticked binds the tokens to morvane\'s key, for UserInfo and a refresh too (default provider)', { timeout: testTimeout }, async () => {
    await withPair({ morvaneFlags: ['--debug'] }, async (pair, context) => {
      const { issuer } = pair.provider;
      const page = await context.newPage();
      await startDpopLogin(page, pair.base);
      await logInAtProvider(page);
      await page.waitForURL(`${pair.base}/callback?**`);
      const first = await tokenPage(page);
      assert.equal((await issuerChecks(page)).json.find((e) => e.id === 'dpop-bound').verdict, 'pass');

      const exchanges = loggedExchanges(pair.morvane);
      const [grant, ...moreGrants] = exchanges.filter((e) => e.method === 'POST' && e.target === '/vesk/token');
      assert.deepEqual(moreGrants, []);
      assert.equal(new URLSearchParams(grant.body).get('grant_type'), 'authorization_code');
      const grantProof = readProof(grant);
      assert.equal(grantProof.payload.htm, 'POST');
      assert.equal(grantProof.payload.htu, `${issuer}/token`);
      assert.equal(grantProof.payload.ath, undefined, 'no access token yet to hash');
      const { jkt } = grantProof;
      assert.equal(first.tokenType, `Token type: DPoP, bound to key ${jkt}`);
      assert.equal(first.claims.sub, demoSub);
      assert.equal(first.userInfo.sub, demoSub);
      assert.ok(first.refreshToken?.length > 0);

      // The bound token goes to UserInfo with a proof of its own that hashes it;
      // the token itself is masked in the log.
      const [userInfo] = exchanges.filter((e) => e.method === 'GET' && e.target === '/vesk/me');
      assert.equal(userInfo.headers.authorization, '********');
      const userInfoProof = readProof(userInfo);
      assert.equal(userInfoProof.jkt, jkt);
      assert.equal(userInfoProof.payload.htm, 'GET');
      assert.equal(userInfoProof.payload.htu, `${issuer}/me`);
      assert.equal(userInfoProof.payload.ath, sha256(first.accessToken));
      assert.notEqual(userInfoProof.payload.jti, grantProof.payload.jti);
      const log = pair.morvane.linesOf('stderr').join('\n');
      for (const scheme of ['DPoP', 'Bearer']) assert.ok(!log.includes(`${scheme} ${first.accessToken}`), `the ${scheme} token is logged`);
      assert.deepEqual(tokenRequests(pair).map((l) => l.split(' ')[2]), ['200']);
      assert.deepEqual(userInfoRequests(pair).map((l) => l.split(' ')[2]), ['200']);

      // The refresh form keeps the choice, and the refreshed token is bound to the same key.
      assert.equal(await page.locator('form:has(input[value="Redeem refresh token"]) input[type=hidden][name=dpop]')
        .getAttribute('value'), 'yes');
      await Promise.all([
        page.waitForResponse((r) => r.request().method() === 'POST' && r.url() === `${pair.base}/callback`),
        page.click('input[type=submit][value="Redeem refresh token"]'),
      ]);
      const refreshed = await tokenPage(page);
      assert.equal(refreshed.tokenType, `Token type: DPoP, bound to key ${jkt}`);
      assert.notEqual(refreshed.accessToken, first.accessToken);
      assert.equal(refreshed.userInfo.sub, demoSub);
      const after = loggedExchanges(pair.morvane);
      const refresh = after.filter((e) => e.method === 'POST' && e.target === '/vesk/token')[1];
      assert.equal(new URLSearchParams(refresh.body).get('grant_type'), 'refresh_token');
      const refreshProof = readProof(refresh);
      assert.equal(refreshProof.jkt, jkt);
      assert.equal(refreshProof.payload.htu, `${issuer}/token`);
      assert.notEqual(refreshProof.payload.jti, grantProof.payload.jti);
      assert.equal(readProof(after.filter((e) => e.target === '/vesk/me')[1]).payload.ath, sha256(refreshed.accessToken));
      assert.deepEqual(tokenRequests(pair).map((l) => l.split(' ')[2]), ['200', '200']);
      assert.deepEqual(userInfoRequests(pair).map((l) => l.split(' ')[2]), ['200', '200']);
    });
  });

  test('DPoP required with nonces (PAR, private_key_jwt): one nonce round at the push, then bound tokens, a JWT one with its key', { timeout: testTimeout }, async () => {
    await withPair({ parJwt: true, requireDpop: true, morvaneFlags: ['--debug'] }, async (pair, context) => {
      const { issuer } = pair.provider;
      const page = await context.newPage();
      await startDpopLogin(page, pair.base);
      await pushedAuthorization(pair);
      await logInAtProvider(page);
      await page.waitForURL(`${pair.base}/callback?**`);
      const tokens = await tokenPage(page);

      // The first push had no nonce to send; the provider's answer gives one,
      // and the same request goes again with a fresh proof that carries it.
      const exchanges = loggedExchanges(pair.morvane);
      const pushes = exchanges.filter((e) => e.method === 'POST' && e.target === '/vesk/request');
      assert.deepEqual(pushes.map((e) => e.answer.status), [400, 201]);
      assert.equal(JSON.parse(pushes[0].answer.body).error, 'use_dpop_nonce');
      const nonce = pushes[0].answer.headers['dpop-nonce'];
      assert.ok(nonce, 'the refusal carries a nonce');
      const [unready, retried] = pushes.map(readProof);
      assert.equal(unready.payload.nonce, undefined);
      assert.equal(retried.payload.nonce, nonce);
      assert.notEqual(retried.payload.jti, unready.payload.jti);
      assert.equal(retried.jkt, unready.jkt);
      for (const proof of [unready, retried]) assert.equal(proof.payload.htu, `${issuer}/request`);
      assert.match(new URLSearchParams(pushes[0].body).get('code_challenge'), /^[A-Za-z0-9_-]{43}$/);
      assert.equal(pushes[1].body, pushes[0].body, 'the same parameters are pushed again');

      // The code exchange and UserInfo carry the nonce at the first try.
      const { jkt } = retried;
      for (const target of ['/vesk/token', '/vesk/me']) {
        const i = exchanges.findIndex((e) => e.target === target);
        const proof = readProof(exchanges[i]);
        assert.equal(proof.jkt, jkt);
        assert.equal(proof.payload.nonce, lastNonce(exchanges, i), target);
      }
      assert.deepEqual(pushedRequests(pair).map((l) => l.split(' ')[2]), ['400', '201']);
      assert.deepEqual(tokenRequests(pair).map((l) => l.split(' ')[2]), ['200']);
      assert.deepEqual(userInfoRequests(pair).map((l) => l.split(' ')[2]), ['200']);
      assert.equal(tokens.tokenType, `Token type: DPoP, bound to key ${jkt}`);
      assert.equal(tokens.accessTokenClaims, undefined, 'an opaque access token has no claims block');
      assert.equal(tokens.claims.sub, demoSub);
      assert.equal(tokens.userInfo.sub, demoSub);

      // A login for the demo API gets a JWT access token, whose claims name the
      // key; the nonce is still good, and the push goes through at once.
      const api = await browser.newContext();
      try {
        const apiPage = await api.newPage();
        const resource = 'https://api.example.org/';
        await startDpopLogin(apiPage, pair.base, {
          extra_scopes: 'api:read', extra_params: `resource=${encodeURIComponent(resource)}`,
        });
        await logInAtProvider(apiPage);
        await apiPage.waitForURL(`${pair.base}/callback?**`);
        const apiTokens = await tokenPage(apiPage);
        assert.equal(apiTokens.tokenType, `Token type: DPoP, bound to key ${jkt}`);
        assert.equal(apiTokens.accessTokenClaims.aud, resource);
        assert.deepEqual(apiTokens.accessTokenClaims.cnf, { jkt });
        // Not a token for UserInfo: refused for that, and no nonce round is taken for it.
        assert.match(apiTokens.userInfoText, /^failed to get userinfo: 401 Unauthorized .*error="invalid_token"/);
        assert.deepEqual(pushedRequests(pair).map((l) => l.split(' ')[2]), ['400', '201', '201']);
        assert.deepEqual(tokenRequests(pair).map((l) => l.split(' ')[2]), ['200', '200']);
        assert.deepEqual(userInfoRequests(pair).map((l) => l.split(' ')[2]), ['200', '401']);
      } finally {
        await api.close();
      }
    });
  });

  test('instances sharing --dpop-key: one pushes the login, another redeems its code; an instance with a key of its own cannot', { timeout: testTimeout }, async () => {
    // The provider binds the code to the key that pushed the request, and
    // takes only proofs with its nonce.
    const keyDir = fs.mkdtempSync(path.join(dir, 'dpop-key-'));
    const sharedKey = path.join(keyDir, 'dpop-key.pem');
    execFileSync('openssl', ['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', sharedKey], {
      stdio: 'ignore',
    });
    const sharedJkt = thumbprint(fs.readFileSync(sharedKey));
    const clientKey = makeClientKey(dir);
    const [providerPort, ...ports] = [await freePort(), await freePort(), await freePort(), await freePort()];
    const [baseA, baseB, baseC] = ports.map((port) => `http://127.0.0.1:${port}`);
    // What the provider knows of the client: one redirect URI, A's, which
    // every instance names as its own, as instances behind one front would.
    const redirectUri = `${baseA}/callback`;
    const provider = await startProvider({
      port: providerPort, redirectUris: [redirectUri], clientJwks: clientKey.jwks, requirePar: true, requireDpop: true,
    });
    const children = [provider];
    try {
      const start = async (base, extra) => {
        const child = await startMorvane([
          '--issuer', provider.issuer, '--listen', base, '--redirect-uri', redirectUri, '--client-key', clientKey.key,
          '--debug', ...extra,
        ]);
        children.push(child);
        return child;
      };
      const a = await start(baseA, ['--dpop-key', sharedKey]);
      const b = await start(baseB, ['--dpop-key', sharedKey]);
      const c = await start(baseC, []);

      // A login started at A whose callback is taken to another instance.
      // Cookies belong to the host, whatever the port, so the browser hands
      // that instance the state and verifier cookies A set.
      const loginElsewhere = async (context, base) => {
        const page = await context.newPage();
        await startDpopLogin(page, baseA);
        const callbackURL = new URL(await logInAtProvider(page, { stopAt: `${redirectUri}?` }));
        const [cookie] = await stateCookies(context, base);
        assert.equal(cookie?.value, callbackURL.searchParams.get('state'), `${base} gets the state cookie`);
        const url = new URL(`${base}${callbackURL.pathname}${callbackURL.search}`);
        return { page, response: await page.goto(url.href) };
      };

      const contextC = await browser.newContext();
      try {
        const { response } = await loginElsewhere(contextC, baseC);
        assert.equal(response.status(), 500);
        const body = await response.text();
        assert.match(body, /^failed to get token: oauth2: cannot fetch token: 400 Bad Request\nResponse: /);
        assert.match(body, /"error":"invalid_grant"/);
        assert.ok(!body.includes('<code>'), 'no token is shown');
        // C proved its own key, at the nonce's second try.
        const grants = loggedExchanges(c).filter((e) => e.target === '/vesk/token');
        assert.deepEqual(grants.map((e) => e.answer.status), [400, 400]);
        assert.equal(JSON.parse(grants[0].answer.body).error, 'use_dpop_nonce');
        assert.equal(readProof(grants[1]).payload.nonce, grants[0].answer.headers['dpop-nonce']);
        assert.notEqual(readProof(grants[1]).jkt, sharedJkt);
      } finally {
        await contextC.close();
      }

      const contextB = await browser.newContext();
      try {
        const { page, response } = await loginElsewhere(contextB, baseB);
        assert.equal(response.status(), 200);
        const tokens = await tokenPage(page);
        assert.equal(tokens.tokenType, `Token type: DPoP, bound to key ${sharedJkt}`);
        assert.equal(tokens.claims.sub, demoSub);
        assert.equal(tokens.userInfo.sub, demoSub);
        assert.deepEqual(await loginCookies(contextB, baseB), {}, 'B cleared the login cookies');
      } finally {
        await contextB.close();
      }

      // A pushed both logins with the shared key, its nonce kept from the first
      // push; B had no nonce yet at its code exchange.
      const pushes = loggedExchanges(a).filter((e) => e.target === '/vesk/request');
      assert.deepEqual(pushes.map((e) => e.answer.status), [400, 201, 201]);
      for (const push of pushes) assert.equal(readProof(push).jkt, sharedJkt);
      const grantsB = loggedExchanges(b).filter((e) => e.target === '/vesk/token');
      assert.deepEqual(grantsB.map((e) => e.answer.status), [400, 200]);
      for (const grant of grantsB) assert.equal(readProof(grant).jkt, sharedJkt);
      assert.deepEqual(loggedExchanges(a).filter((e) => e.target === '/vesk/token'), [], 'A redeemed nothing');
      const logged = (prefix) => provider.linesOf('stdout').filter((l) => l.startsWith(prefix)).map((l) => l.split(' ')[2]);
      assert.deepEqual(logged('POST /vesk/request '), ['400', '201', '201']);
      assert.deepEqual(logged('POST /vesk/token '), ['400', '400', '400', '200']);
      assert.deepEqual(logged('GET /vesk/me '), ['200']);
    } catch (err) {
      err.message += `\n--- process output ---\n${children.map((child) => child.output()).join('\n')}`;
      throw err;
    } finally {
      await Promise.all(children.map((child) => child.stop()));
    }
  });
});
