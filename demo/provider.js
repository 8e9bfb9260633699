// A local OpenID provider to try morvane against: one confidential client, one
// demo user with a log-in and a consent page, RS256 ID tokens and refresh
// tokens. Everything lives in memory and is gone when the process ends.
//
//   node provider.js [options]
//
//   --issuer URL          issuer URL; its host and port are where this listens
//                         (default http://127.0.0.1:5556/vesk, or https:// with --https)
//   --client-id ID        the client's ID (default "morvane")
//   --client-secret S     the client's secret (default: morvane's default secret)
//   --redirect-uri URL    a redirect URI of the client; repeat for more
//                         (default http://127.0.0.1:5555/callback)
//   --user NAME           the demo user's log-in name (default "demo")
//   --password P          the demo user's password (default "demo")
//   --https               serve HTTPS with a certificate from a CA made for this run
//   --ca-out FILE         where --https writes that CA's certificate (PEM)
//                         (default run/ca.pem beside this file)
//   --strict              behave like the strictest certified providers: every
//                         authorization request must carry PKCE (S256) and a
//                         nonce, and refresh answers carry no ID token
//   --client-jwks FILE    register the client for private_key_jwt only, with the
//                         public keys of this JSON Web Key Set (no secret)
//   --require-par         every authorization request must be pushed first
//                         (RFC 9126); discovery says so
//   --require-dpop        the client's tokens must be bound to its key (DPoP,
//                         RFC 9449), and every proof must carry a nonce the
//                         provider gave
//
// Authorization responses always carry "iss" (RFC 9207), and discovery says so.
//
// UserInfo is served at <issuer>/me (discovery's "userinfo_endpoint") with the
// claims of the scopes granted.
//
// Logout (RP-initiated, discovery's "end_session_endpoint") asks the user to
// confirm, then sends the browser to the client's login page: the origin of
// each redirect URI with "/" is registered as a post-logout redirect URI.
//
// Token introspection (RFC 7662) and revocation (RFC 7009) are on, for the
// client's own tokens; revoking a refresh token ends its access tokens too.
//
// A login that asks for the resource https://api.example.org/ (the
// "resource" parameter, RFC 8707) and its scope "api:read" gets a JWT access
// token for that API; other logins get opaque access tokens, good for UserInfo.
//
// SIGUSR2 rotates the signing key: a new RSA key signs from then on, and the key
// set publishes it first with the earlier keys still listed.
//
// Each request is logged on standard output as one line, "METHOD PATH STATUS";
// an authorization request is logged with its whole query first.

import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

import Provider, { errors } from 'oidc-provider';

const here = path.dirname(new URL(import.meta.url).pathname);

const { values: opts } = parseArgs({
  options: {
    issuer: { type: 'string' },
    'client-id': { type: 'string', default: 'morvane' },
    'client-secret': { type: 'string', default: 'cXVpbGxldC1kZW1vLWtleTEy' },
    'redirect-uri': { type: 'string', multiple: true, default: ['http://127.0.0.1:5555/callback'] },
    user: { type: 'string', default: 'demo' },
    password: { type: 'string', default: 'demo' },
    https: { type: 'boolean', default: false },
    'ca-out': { type: 'string', default: path.join(here, 'run', 'ca.pem') },
    strict: { type: 'boolean', default: false },
    'client-jwks': { type: 'string' },
    'require-par': { type: 'boolean', default: false },
    'require-dpop': { type: 'boolean', default: false },
  },
  strict: true,
});

const issuer = new URL(opts.issuer ?? `${opts.https ? 'https' : 'http'}://127.0.0.1:5556/vesk`);
if ((issuer.protocol === 'https:') !== opts.https) {
  console.error(`provider: --issuer ${issuer.href} needs ${opts.https ? 'https' : 'no --https'}`);
  process.exit(2);
}
const mountPath = issuer.pathname.replace(/\/$/, '');

// The client's public keys, when it proves itself with them instead of a secret.
const clientJwks = opts['client-jwks'] ? JSON.parse(fs.readFileSync(opts['client-jwks'], 'utf8')) : undefined;
const clientAuth = clientJwks
  ? { token_endpoint_auth_method: 'private_key_jwt', jwks: clientJwks }
  : { client_secret: opts['client-secret'], token_endpoint_auth_method: 'client_secret_basic' };

// The demo user. "sub" is what the token page shows.
const account = {
  sub: 'demo-user-0001',
  name: 'Demo User',
  given_name: 'Demo',
  family_name: 'User',
  preferred_username: opts.user,
  email: 'demo.user@example.org',
  email_verified: true,
};

function newSigningKey() {
  const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  const jwk = privateKey.export({ format: 'jwk' });
  return { ...jwk, kid: crypto.randomBytes(8).toString('hex'), alg: 'RS256', use: 'sig' };
}

const signingKeys = [newSigningKey()];

// The one resource server the demo knows, and its scope.
const demoResource = 'https://api.example.org/';
const demoResourceScope = 'api:read';
const cookieKeys = [crypto.randomBytes(32).toString('base64url')];
const dpopNonceSecret = crypto.randomBytes(32);

function escapeHTML(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function page(title, body) {
  return `<!DOCTYPE html>
<html>
  <head>
    <meta charset="utf-8">
    <title>${escapeHTML(title)}</title>
    <style>
      body { font-family: sans-serif; max-width: 28em; margin: 3em auto; }
      label, input, button { display: block; margin: 0.4em 0; }
      .buttons { display: flex; gap: 1em; }
      .error { color: #b00020; }
    </style>
  </head>
  <body>
    <h1>${escapeHTML(title)}</h1>
${body}
  </body>
</html>
`;
}

function loginPage(uid, error) {
  return page('Demo provider: log in', `    ${error ? `<p class="error">${escapeHTML(error)}</p>` : ''}
    <form method="post" action="${mountPath}/interaction/${escapeHTML(uid)}/login">
      <label>User <input name="login" autocomplete="username" autofocus></label>
      <label>Password <input name="password" type="password" autocomplete="current-password"></label>
      <button type="submit">Log in</button>
    </form>
    <p>The demo user is "${escapeHTML(opts.user)}", password "${escapeHTML(opts.password)}".</p>`);
}

function consentPage(uid, clientId, scopes) {
  const items = scopes.map((s) => `      <li>${escapeHTML(s)}</li>`).join('\n');
  return page('Demo provider: consent', `    <p>The client <b>${escapeHTML(clientId)}</b> asks for:</p>
    <ul id="scopes">
${items}
    </ul>
    <div class="buttons">
      <form method="post" action="${mountPath}/interaction/${escapeHTML(uid)}/confirm">
        <button type="submit">Allow</button>
      </form>
      <form method="post" action="${mountPath}/interaction/${escapeHTML(uid)}/abort">
        <button type="submit">Deny</button>
      </form>
    </div>`);
}

function newProvider() {
  const provider = new Provider(issuer.href, {
    clients: [{
      client_id: opts['client-id'],
      ...clientAuth,
      redirect_uris: opts['redirect-uri'],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      id_token_signed_response_alg: 'RS256',
      dpop_bound_access_tokens: opts['require-dpop'],
      post_logout_redirect_uris: [...new Set(opts['redirect-uri'].map((uri) => `${new URL(uri).origin}/`))],
    }],
    jwks: { keys: signingKeys },
    cookies: { keys: cookieKeys },
    scopes: ['openid', 'profile', 'email', 'offline_access'],
    claims: {
      openid: ['sub'],
      profile: ['name', 'given_name', 'family_name', 'preferred_username'],
      email: ['email', 'email_verified'],
    },
    // Put the scopes' claims in the ID token too, so that the token page shows them.
    conformIdTokenClaims: false,
    features: {
      devInteractions: { enabled: false },
      pushedAuthorizationRequests: { enabled: true, requirePushedAuthorizationRequests: opts['require-par'] },
      // Offered to every client; with --require-dpop, every proof needs a nonce.
      dPoP: {
        enabled: true,
        nonceSecret: dpopNonceSecret,
        requireNonce: () => opts['require-dpop'],
      },
      // A client may ask about and revoke the tokens issued to it, and no others.
      introspection: {
        enabled: true,
        allowedPolicy: (ctx, client, token) => token.clientId === client.clientId,
      },
      revocation: {
        enabled: true,
        allowedPolicy: (ctx, client, token) => {
          if (token.clientId !== client.clientId) throw new errors.InvalidRequest('client is not authorized to revoke the presented token');
          return true;
        },
      },
      rpInitiatedLogout: {
        enabled: true,
        logoutSource: (ctx, form) => {
          ctx.body = page('Demo provider: log out', `    <p>Log out of the demo provider?</p>
    ${form}
    <div class="buttons">
      <button type="submit" form="op.logoutForm" name="logout" value="yes">Log out</button>
      <button type="submit" form="op.logoutForm">Stay logged in</button>
    </div>`);
        },
        postLogoutSuccessSource: (ctx) => {
          ctx.body = page('Demo provider: logged out', '    <p>You are logged out.</p>');
        },
      },
      resourceIndicators: {
        enabled: true,
        // The resource asked for at the authorization endpoint holds for the
        // code exchange too.
        useGrantedResource: () => true,
        getResourceServerInfo: (ctx, indicator) => {
          if (indicator !== demoResource) throw new errors.InvalidTarget();
          return {
            scope: demoResourceScope,
            audience: demoResource,
            accessTokenFormat: 'jwt',
            accessTokenTTL: 3600,
            jwt: { sign: { alg: 'RS256' } },
          };
        },
      },
    },
    // PKCE is always checked when a challenge was sent; strict mode demands one.
    pkce: { required: () => opts.strict },
    interactions: { url: (ctx, interaction) => `${mountPath}/interaction/${interaction.uid}` },
    findAccount: (ctx, sub) => (sub === account.sub
      ? { accountId: sub, claims: () => account }
      : undefined),
    issueRefreshToken: (ctx, client, code) => client.grantTypeAllowed('refresh_token')
      && code.scopes.has('offline_access'),
    ttl: { AccessToken: 3600, AuthorizationCode: 60, IdToken: 3600, RefreshToken: 86400, Interaction: 600, Session: 3600, Grant: 86400 },
    renderError: (ctx, out) => {
      ctx.type = 'html';
      ctx.body = page('Demo provider: error', `    <p class="error">${escapeHTML(out.error)}: ${escapeHTML(out.error_description ?? '')}</p>`);
    },
  });
  provider.on('server_error', (ctx, err) => console.error('provider: server error:', err));
  if (opts.strict) {
    // OpenID Connect Core section 12.2 lets a refresh answer leave the ID token out.
    provider.use(async (ctx, next) => {
      await next();
      if (ctx.oidc?.route === 'token' && ctx.oidc.params?.grant_type === 'refresh_token'
        && ctx.body && typeof ctx.body === 'object') {
        delete ctx.body.id_token;
      }
      // A pushed request must carry its nonce as a plain one does.
      if (ctx.oidc?.route === 'pushed_authorization_request' && ctx.status === 201
        && !ctx.oidc.params?.nonce) {
        ctx.status = 400;
        ctx.body = { error: 'invalid_request', error_description: 'nonce required' };
      }
    });
  }
  return provider;
}

let provider = newProvider();
let handler = provider.callback();

function rotateKey() {
  signingKeys.unshift(newSigningKey());
  provider = newProvider();
  handler = provider.callback();
  console.log(`signing key rotated: kid ${signingKeys[0].kid}`);
}

async function readForm(req) {
  let body = '';
  for await (const chunk of req) {
    body += chunk;
    if (body.length > 64 * 1024) throw new Error('form too large');
  }
  return new URLSearchParams(body);
}

function send(res, status, html) {
  res.writeHead(status, {
    'Content-Type': 'text/html; charset=utf-8',
    'Cache-Control': 'no-store',
    'X-Frame-Options': 'DENY',
  });
  res.end(html);
}

// The log-in and consent steps that the provider hands over to us.
async function interaction(req, res, uid, action) {
  const details = await provider.interactionDetails(req, res);
  if (details.uid !== uid) {
    send(res, 400, page('Demo provider: error', '    <p class="error">This log-in has ended; start again.</p>'));
    return;
  }
  const { prompt, params } = details;
  if (req.method === 'GET' && action === '') {
    if (prompt.name === 'login') {
      send(res, 200, loginPage(uid));
    } else {
      send(res, 200, consentPage(uid, params.client_id, String(params.scope ?? '').split(' ').filter(Boolean)));
    }
    return;
  }
  if (req.method !== 'POST') {
    send(res, 405, page('Demo provider: error', '    <p class="error">Method not allowed.</p>'));
    return;
  }
  const form = await readForm(req);
  if (action === 'login') {
    if (form.get('login') !== opts.user || form.get('password') !== opts.password) {
      send(res, 200, loginPage(uid, 'Wrong user or password.'));
      return;
    }
    await provider.interactionFinished(req, res, { login: { accountId: account.sub } }, { mergeWithLastSubmission: false });
  } else if (action === 'confirm') {
    const grant = details.grantId
      ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId: details.session.accountId, clientId: params.client_id });
    const missing = prompt.details.missingOIDCScope;
    if (missing) grant.addOIDCScope(missing.join(' '));
    for (const [indicator, scopes] of Object.entries(prompt.details.missingResourceScopes ?? {})) {
      grant.addResourceScope(indicator, scopes.join(' '));
    }
    const grantId = await grant.save();
    await provider.interactionFinished(req, res, { consent: { grantId } }, { mergeWithLastSubmission: true });
  } else if (action === 'abort') {
    await provider.interactionFinished(req, res, {
      error: 'access_denied',
      error_description: 'End-User aborted interaction',
    }, { mergeWithLastSubmission: false });
  } else {
    send(res, 404, page('Demo provider: error', '    <p class="error">Not found.</p>'));
  }
}

async function route(req, res) {
  const url = new URL(req.url, issuer);
  if (url.pathname !== mountPath && !url.pathname.startsWith(`${mountPath}/`)) {
    send(res, 404, page('Demo provider: error', '    <p class="error">Not found.</p>'));
    return;
  }
  const rest = url.pathname.slice(mountPath.length);
  if (rest === '/auth') {
    console.log(`authorization request: ${url.search.slice(1)}`);
    // A pushed request's nonce was checked when it was pushed.
    if (opts.strict && !url.searchParams.get('nonce') && !url.searchParams.get('request_uri')) {
      send(res, 400, page('Demo provider: error', '    <p class="error">invalid_request: nonce required</p>'));
      return;
    }
  }
  // RP-Initiated Logout has OPs take a POST too, which keeps the ID token out
  // of URLs; the provider takes it only with cross-site cookies, so the demo
  // hands a posted logout to the GET route itself.
  if (rest === '/session/end' && req.method === 'POST') {
    const form = await readForm(req);
    req.method = 'GET';
    delete req.headers['content-type'];
    delete req.headers['content-length'];
    req.url = `${url.pathname}?${form}`;
  }
  const m = /^\/interaction\/([\w-]+)(?:\/(login|confirm|abort))?$/.exec(rest);
  if (m) {
    await interaction(req, res, m[1], m[2] ?? '');
    return;
  }
  // The provider sees the path below the issuer's, and finds its mount point
  // from originalUrl.
  req.originalUrl = req.url;
  req.url = req.url.slice(mountPath.length) || '/';
  await handler(req, res);
}

function onRequest(req, res) {
  // As it came: a posted logout is handed on as a GET with its form in the query.
  const { method, url } = req;
  res.on('finish', () => console.log(`${method} ${url} ${res.statusCode}`));
  route(req, res).catch((err) => {
    console.error('provider:', err);
    if (!res.headersSent) send(res, 500, page('Demo provider: error', `    <p class="error">${escapeHTML(err.message)}</p>`));
    else res.destroy();
  });
}

// A CA and a server certificate for 127.0.0.1 and localhost, made for this run.
function makeCertificates() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-provider-'));
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  try {
    run('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
      '-subj', '/CN=morvane demo CA', '-keyout', 'ca.key', '-out', 'ca.pem',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
    run('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-subj', '/CN=127.0.0.1', '-keyout', 'server.key', '-out', 'server.csr');
    fs.writeFileSync(path.join(dir, 'ext.cnf'),
      'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n');
    run('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
      '-days', '2', '-extfile', 'ext.cnf', '-out', 'server.pem');
    const read = (name) => fs.readFileSync(path.join(dir, name));
    return { ca: read('ca.pem'), cert: read('server.pem'), key: read('server.key') };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

let server;
if (opts.https) {
  const { ca, cert, key } = makeCertificates();
  fs.mkdirSync(path.dirname(opts['ca-out']), { recursive: true });
  fs.writeFileSync(opts['ca-out'], ca);
  console.log(`CA certificate written to ${opts['ca-out']}`);
  server = https.createServer({ cert, key }, onRequest);
} else {
  server = http.createServer(onRequest);
}

process.on('SIGUSR2', rotateKey);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    server.close();
    server.closeAllConnections();
    process.exit(0);
  });
}

server.on('error', (err) => {
  console.error(`provider: cannot listen at ${issuer.host}: ${err.message}`);
  process.exit(1);
});
server.listen(Number(issuer.port || (opts.https ? 443 : 80)), issuer.hostname, () => {
  const profile = [opts.strict && 'strict', clientJwks && 'private_key_jwt', opts['require-par'] && 'PAR required',
    opts['require-dpop'] && 'DPoP required']
    .filter(Boolean).join(', ');
  console.log(`provider listening at ${issuer.href}${profile ? ` (${profile})` : ''} (demo user "${opts.user}", password "${opts.password}")`);
});
