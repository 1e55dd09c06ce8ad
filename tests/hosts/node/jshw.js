'use strict';
// The library's Node.js entry points as a Node.js host sees them, through
// koffi. Every text the library hands out is read and then released with
// jshwFreePointer, as a real host does; out-arguments start as null/0 before
// each call.
const koffi = require('koffi');

const SIGNATURES = [
  'void jshwCreateConnection(uint64_t uLog, const char *pcVersionNumber, const char *pcConnectParams, _Inout_ void **ppcError, _Inout_ uint64_t *puConnHandle)',
  'void jshwPingConnection(uint64_t uLog, uint64_t uConnHandle, _Inout_ int32_t *pnStatus)',
  'void jshwCancelRequest(uint64_t uLog, uint64_t uConnHandle, _Inout_ void **ppcError)',
  'void jshwCloseConnection(uint64_t uLog, uint64_t uConnHandle, _Inout_ void **ppcError)',
  'void jshwFetchRow(uint64_t uLog, uint64_t uRowsHandle, _Inout_ void **ppcError, _Inout_ int64_t *pnColumnValuesByteCount, _Inout_ void **ppcColumnValues, int64_t nDesiredRowCount)',
  'void jshwNextResult(uint64_t uLog, uint64_t uRowsHandle, _Inout_ void **ppcError, _Inout_ uint8_t *pcAvail)',
  'void jshwCloseRows(uint64_t uLog, uint64_t uRowsHandle, _Inout_ void **ppcError)',
  'void jshwResultMetaData(uint64_t uLog, uint64_t uRowsHandle, _Inout_ void **ppcError, _Inout_ uint64_t *puActivityCount, _Inout_ int32_t *pnColumnMetaDataByteCount, _Inout_ void **ppcColumnMetaData)',
  'void jshwParseParams(const char *pcConnectParams, _Inout_ void **ppcError, _Inout_ uint64_t *puLog)',
  'void jshwFreePointer(uint64_t uLog, void *p)',
  'void jshwCreateRows(uint64_t uLog, uint64_t uConnHandle, const char *pcRequestText, uint64_t uBindValuesByteCount, const void *pcBindValues, _Inout_ void **ppcError, _Inout_ uint64_t *puRowsHandle)',
  'void jshwAsyncCreateConnection(uint64_t uLog, const char *pcVersionNumber, const char *pcConnectParams, _Inout_ void **ppcError, _Inout_ uint64_t *puConnHandle)',
  'void jshwAsyncCloseConnection(uint64_t uLog, uint64_t uConnHandle, _Inout_ void **ppcError)',
  'void jshwAsyncCreateRows(uint64_t uLog, uint64_t uConnHandle, const char *pcRequestText, uint64_t uBindValuesByteCount, const void *pcBindValues, _Inout_ void **ppcError, _Inout_ uint64_t *puRowsHandle)',
  'void jshwPollConnection(uint64_t uLog, uint64_t uConnHandle, _Inout_ void **ppcError, _Inout_ int8_t *pbReady)',
  'void jshwPollRows(uint64_t uLog, uint64_t uConnHandle, _Inout_ void **ppcError, _Inout_ uint64_t *puRowsHandle)',
];

// The bind-value block of a request without parameters: only the block's end.
const NO_BINDS = Buffer.from('Z');

function open(libraryPath) {
  const lib = koffi.load(libraryPath);
  const f = {};
  for (const sig of SIGNATURES) {
    const name = /void (\w+)\(/.exec(sig)[1];
    f[name] = lib.func(sig); // throws when the library lacks the symbol
  }

  // Reads and releases a text the library handed out; null stays null.
  function take(uLog, p) {
    if (p === null) return null;
    const s = koffi.decode(p, 'char', -1);
    f.jshwFreePointer(uLog, p);
    return s;
  }
  function takeBlock(uLog, p, n) {
    if (p === null) return null;
    const bytes = Buffer.from(koffi.decode(p, koffi.array('uint8_t', Number(n), 'Typed')));
    f.jshwFreePointer(uLog, p);
    return bytes;
  }

  const api = {
    raw: f,
    take,
    parseParams(params) {
      const err = [null], log = [0];
      f.jshwParseParams(params, err, log);
      return { error: take(0, err[0]), log: log[0] };
    },
    createConnection(uLog, version, params) {
      const err = [null], h = [0];
      f.jshwCreateConnection(uLog, version, params, err, h);
      return { error: take(uLog, err[0]), handle: h[0] };
    },
    ping(uLog, h) {
      const st = [-1];
      f.jshwPingConnection(uLog, h, st);
      return st[0];
    },
    cancel(uLog, h) {
      const err = [null];
      f.jshwCancelRequest(uLog, h, err);
      return take(uLog, err[0]);
    },
    close(uLog, h) {
      const err = [null];
      f.jshwCloseConnection(uLog, h, err);
      return take(uLog, err[0]);
    },
    createRows(uLog, h, text, bind) {
      const err = [null], rows = [0];
      const b = bind || NO_BINDS;
      f.jshwCreateRows(uLog, h, text, b.length, b, err, rows);
      return { error: take(uLog, err[0]), rows: rows[0] };
    },
    fetch(uLog, rows, desired) {
      const err = [null], n = [0], block = [null];
      f.jshwFetchRow(uLog, rows, err, n, block, desired);
      return { error: take(uLog, err[0]), block: takeBlock(uLog, block[0], n[0]), count: n[0] };
    },
    nextResult(uLog, rows) {
      const err = [null], avail = [0];
      f.jshwNextResult(uLog, rows, err, avail);
      return { error: take(uLog, err[0]), avail: avail[0] ? String.fromCharCode(avail[0]) : '' };
    },
    closeRows(uLog, rows) {
      const err = [null];
      f.jshwCloseRows(uLog, rows, err);
      return take(uLog, err[0]);
    },
    metaData(uLog, rows) {
      const err = [null], count = [0], n = [0], block = [null];
      f.jshwResultMetaData(uLog, rows, err, count, n, block);
      return { error: take(uLog, err[0]), activityCount: count[0], block: takeBlock(uLog, block[0], n[0]) };
    },
    asyncConnect(uLog, version, params) {
      const err = [null], h = [0];
      f.jshwAsyncCreateConnection(uLog, version, params, err, h);
      return { error: take(uLog, err[0]), handle: h[0] };
    },
    asyncClose(uLog, h) {
      const err = [null];
      f.jshwAsyncCloseConnection(uLog, h, err);
      return take(uLog, err[0]);
    },
    asyncExecute(uLog, h, text, bind) {
      const err = [null], rows = [4242];
      const b = bind || NO_BINDS;
      f.jshwAsyncCreateRows(uLog, h, text, b.length, b, err, rows);
      return { error: take(uLog, err[0]), rowsUntouched: rows[0] === 4242 };
    },
    pollConnection(uLog, h) {
      const err = [null], ready = [-1];
      f.jshwPollConnection(uLog, h, err, ready);
      return { error: take(uLog, err[0]), ready: ready[0] };
    },
    pollRows(uLog, h) {
      const err = [null], rows = [4242];
      f.jshwPollRows(uLog, h, err, rows);
      return { error: take(uLog, err[0]), rows: rows[0] };
    },
  };

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  // Polls without blocking the event loop until the connect or close is
  // ready or failed (bounded).
  api.awaitConnection = async (uLog, h, limitMs = 30000) => {
    const end = Date.now() + limitMs;
    for (;;) {
      const p = api.pollConnection(uLog, h);
      if (p.ready === 1 || p.error !== null) return p;
      if (Date.now() > end) throw new Error(`connection ${h} not ready after ${limitMs} ms`);
      await sleep(2);
    }
  };
  api.awaitRows = async (uLog, h, limitMs = 30000) => {
    const end = Date.now() + limitMs;
    for (;;) {
      const p = api.pollRows(uLog, h);
      if (p.rows !== 0 || p.error !== null) return p;
      if (Date.now() > end) throw new Error(`request on ${h} not done after ${limitMs} ms`);
      await sleep(2);
    }
  };
  // Cancels the request running on the handle until its outcome arrives
  // (bounded).
  api.cancelUntilDone = async (uLog, h, limitMs = 30000) => {
    const end = Date.now() + limitMs;
    for (;;) {
      const e = api.cancel(uLog, h);
      if (e !== null) throw new Error(e);
      await sleep(20);
      const p = api.pollRows(uLog, h);
      if (p.rows !== 0 || p.error !== null) return p;
      if (Date.now() > end) throw new Error(`request on ${h} not interrupted after ${limitMs} ms`);
    }
  };
  api.sleep = sleep;
  return api;
}

// Rows (k, "v<k>") for k = first .. first + n - 1 as a bind block.
function bindBlock(first, n) {
  const parts = [];
  for (let k = first; k < first + n; ++k) {
    const s = Buffer.from(`v${k}`);
    const row = Buffer.alloc(1 + 4 + 1 + 8 + s.length + 1);
    row.write('I', 0);
    row.writeInt32BE(k, 1);
    row.write('S', 5);
    row.writeBigUInt64BE(BigInt(s.length), 6);
    s.copy(row, 14);
    row.write('Z', 14 + s.length);
    parts.push(row);
  }
  parts.push(Buffer.from('Z'));
  return Buffer.concat(parts);
}

// n rows of eight typed columns from k = first: k (I), k (L), k + 0.5 (D),
// "k.25" (M), a date (U), a timestamp (X), "v<k>" (S) and four bytes (B).
function typedBlock(first, n) {
  const parts = [];
  const text = (tag, s) => {
    const b = Buffer.from(s);
    const h = Buffer.alloc(9);
    h.write(tag, 0);
    h.writeBigUInt64BE(BigInt(b.length), 1);
    return Buffer.concat([h, b]);
  };
  for (let k = first; k < first + n; ++k) {
    const fixed = Buffer.alloc(5 + 9 + 9);
    fixed.write('I', 0);
    fixed.writeInt32BE(k, 1);
    fixed.write('L', 5);
    fixed.writeBigInt64BE(BigInt(k), 6);
    fixed.write('D', 14);
    fixed.writeDoubleBE(k + 0.5, 15);
    const bytes = Buffer.alloc(1 + 8 + 4 + 1);
    bytes.write('B', 0);
    bytes.writeBigUInt64BE(4n, 1);
    bytes.writeInt32BE(k, 9);
    bytes.write('Z', 13);
    const two = (x) => String(x).padStart(2, '0');
    parts.push(fixed, text('M', `${k}.25`), text('U', `2024-01-${two((k % 28) + 1)}`),
      text('X', `2024-01-15 10:20:${two(k % 60)}`), text('S', `v${k}`), bytes);
  }
  parts.push(Buffer.from('Z'));
  return Buffer.concat(parts);
}

// What the hosts run against the simulated server of with_server.sh share,
// over the api of open(): connect(extra) (its parameters with the members of
// extra; a failure throws), run(h, text) (the error or null, rows closed),
// count(h, text) (the first value of the first row, -1 on failure) and
// holds() (the answers the server held, from its events file QM_EVENTS).
function serverCalls(api) {
  const env = process.env;
  const fs = require('fs');
  const params = (extra) =>
    JSON.stringify({
      host: env.QM_SERVER_HOST, dbs_port: env.QM_SERVER_PORT, user: env.QM_SERVER_USER,
      password: env.QM_SERVER_PASSWORD, sslmode: 'DISABLE', cop: 'false', ...extra,
    });
  return {
    connect(extra) {
      const c = api.createConnection(0, '', params(extra || {}));
      if (c.error) throw new Error(c.error);
      return c.handle;
    },
    run(h, text) {
      const r = api.createRows(0, h, text);
      if (r.rows) api.closeRows(0, r.rows);
      return r.error;
    },
    count(h, text) {
      const r = api.createRows(0, h, text);
      if (r.error) return -1;
      const f = api.fetch(0, r.rows, 1);
      api.closeRows(0, r.rows);
      if (f.error || !f.block) return -1;
      const b = f.block; // 'I' int32 or 'L' int64, big-endian
      return b[0] === 0x49 ? b.readInt32BE(1) : b[0] === 0x4c ? Number(b.readBigInt64BE(1)) : -1;
    },
    holds: () => fs.readFileSync(env.QM_EVENTS, 'utf8').split('\n').filter((l) => l.startsWith('hold ')).length,
  };
}

module.exports = { open, bindBlock, typedBlock, serverCalls, SIGNATURES };
