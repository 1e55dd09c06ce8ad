// A real OpenID Connect provider (the npm package oidc-provider) on
// 127.0.0.1 for the identity-provider logon tests, over HTTPS with the test
// certificate given on the command line:
//
//   node provider.js --cert CERT --key KEY --config CONFIG.json
//
// The configuration names the clients (client metadata as the package takes
// it), the password-grant accounts ({"name": {"password", "email"}}), the
// access-token lifetime per client ("ttl": {"client": seconds}) and the scopes
// of the one resource server ("scopes"). Access tokens are JWTs signed with
// RS256 by a key made at start and published at /jwks; accounts' tokens carry
// their "email". Grants: client_credentials, refresh_token, and the password
// grant through the package's extension point; with "interactive": true also
// the authorization code (with PKCE) and the device authorization grant,
// whose user pages a test program fills in.
//
// Prints "LISTENING port=N issuer=URL" once ready, then one line per request:
// "REQUEST <json>" with the method, path, Authorization header, Content-Type
// and the body in Base64 (so tests can check it byte for byte), and
// "RESPONSE <json>" with the path and status. Ends on SIGTERM.
//
// A refresh request names no client. The package refuses that (400,
// "invalid_request"), as providers that require client authentication do;
// with "publicRefresh": true in the configuration the client of the refresh
// token is named for the request when that client is a public one (token
// endpoint authentication "none"), as providers that accept unauthenticated
// refresh of public clients' tokens do.
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';

import Provider, { errors } from 'oidc-provider';

const RESOURCE = 'urn:quelmark:database';

function args() {
  const out = {};
  const a = process.argv.slice(2);
  for (let i = 0; i + 1 < a.length; i += 2) out[a[i].replace(/^--/, '')] = a[i + 1];
  for (const k of ['cert', 'key', 'config']) {
    if (!out[k]) {
      console.error(`missing --${k}`);
      process.exit(2);
    }
  }
  return out;
}

const opts = args();
const cfg = JSON.parse(fs.readFileSync(opts.config, 'utf8'));
const accounts = cfg.accounts || {};
const ttlByClient = cfg.ttl || {};
const scopes = cfg.scopes || 'openid sql.read sql.write';

function resourceServerInfo(client) {
  const info = { scope: scopes, accessTokenFormat: 'jwt', jwt: { sign: { alg: 'RS256' } } };
  const ttl = client && ttlByClient[client.clientId];
  if (ttl) info.accessTokenTTL = ttl;
  return info;
}

// The resource-owner password grant: the account's password is checked, then
// an access token (and, for clients allowed the refresh_token grant, a
// refresh token) is issued for the resource server.
async function passwordGrant(ctx) {
  const { provider, client, params } = ctx.oidc;
  const account = accounts[params.username];
  if (!account || account.password !== params.password) {
    throw new errors.InvalidGrant('invalid resource owner credentials');
  }
  const requested = (params.scope || '').split(' ').filter(Boolean);
  const known = new Set(['openid', 'offline_access', ...scopes.split(' ')]);
  const unknown = requested.filter((s) => !known.has(s));
  if (unknown.length) throw new errors.InvalidScope('requested scope is not known', unknown.join(' '));
  const grant = new provider.Grant({ accountId: params.username, clientId: client.clientId });
  grant.addOIDCScope(requested.filter((s) => s === 'openid' || s === 'offline_access').join(' '));
  grant.addResourceScope(RESOURCE, requested.join(' '));
  const grantId = await grant.save();

  const at = new provider.AccessToken({ accountId: params.username, client, grantId, gty: 'password' });
  at.resourceServer = new provider.ResourceServer(RESOURCE, resourceServerInfo(client));
  at.scope = requested.filter((s) => scopes.split(' ').includes(s)).join(' ') || undefined;
  const body = {
    access_token: await at.save(),
    token_type: 'Bearer',
    expires_in: at.expiration,
    scope: at.scope,
  };
  if (client.grantTypeAllowed('refresh_token')) {
    const rt = new provider.RefreshToken({
      accountId: params.username,
      client,
      grantId,
      gty: 'password',
      resource: RESOURCE,
      scope: requested.join(' '),
    });
    body.refresh_token = await rt.save();
  }
  ctx.body = body;
}

async function withRefreshClient(provider, body) {
  const form = new URLSearchParams(body);
  if (form.get('grant_type') !== 'refresh_token' || form.has('client_id')) return body;
  const token = await provider.RefreshToken.find(form.get('refresh_token') || '', { ignoreExpiration: true });
  const client = token && (cfg.clients || []).find((c) => c.client_id === token.clientId);
  if (!client || client.token_endpoint_auth_method !== 'none') return body;
  return `${body}&client_id=${encodeURIComponent(client.client_id)}`;
}

const server = https.createServer({ cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) });
server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  const issuer = `https://localhost:${port}`;
  const signing = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey.export({ format: 'jwk' });
  Object.assign(signing, { kid: 'qm-signing-key', use: 'sig', alg: 'RS256' });

  const provider = new Provider(issuer, {
    clients: cfg.clients || [],
    jwks: { keys: [signing] },
    findAccount: async (_ctx, id) => (accounts[id]
      ? { accountId: id, claims: async () => ({ sub: id, email: accounts[id].email }) }
      : undefined),
    scopes: ['openid', 'offline_access', ...scopes.split(' ')],
    features: {
      // "interactive": true gives the sign-in and consent pages (any login
      // of a configured account, any password) that the authorization-code
      // and device flows need, and the device flow itself.
      devInteractions: { enabled: !!cfg.interactive },
      deviceFlow: { enabled: !!cfg.interactive },
      clientCredentials: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => RESOURCE,
        useGrantedResource: () => true,
        getResourceServerInfo: (_ctx, _resource, client) => resourceServerInfo(client),
      },
    },
    enabledJWA: {
      clientAuthSigningAlgValues: ['RS256', 'RS384', 'RS512', 'PS256', 'ES256'],
    },
    extraTokenClaims: async (_ctx, token) => {
      const account = token.accountId && accounts[token.accountId];
      return account && account.email ? { email: account.email } : undefined;
    },
    rotateRefreshToken: false,
  });
  provider.registerGrantType('password', passwordGrant, ['username', 'password', 'scope']);

  // Every request's raw body is read here, logged, and handed on as the
  // already-read body that the package takes instead of its stream.
  provider.use(async (ctx, next) => {
    const chunks = [];
    for await (const c of ctx.req) chunks.push(c);
    const raw = Buffer.concat(chunks);
    let body = raw.toString('utf8');
    if (ctx.method === 'POST' && cfg.publicRefresh) body = await withRefreshClient(provider, body);
    if (ctx.method === 'POST') ctx.req.body = body;
    console.log(`REQUEST ${JSON.stringify({
      method: ctx.method,
      path: ctx.path,
      authorization: ctx.get('authorization') || null,
      contentType: ctx.get('content-type') || null,
      body: raw.toString('base64'),
    })}`);
    await next();
    console.log(`RESPONSE ${JSON.stringify({ path: ctx.path, status: ctx.status })}`);
  });
  server.on('request', provider.callback());
  console.log(`LISTENING port=${port} issuer=${issuer}`);
});

process.on('SIGTERM', () => server.close(() => process.exit(0)));
