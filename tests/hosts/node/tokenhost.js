'use strict';
// A Node.js host of the jshw family that runs the steps of tokenhost.py
// (which starts the peers and checks what this prints):
//
//   QM_LIBRARY_PATH=<libquelmarksql.so> node tokenhost.js STEP...
//
// "C:<parameters JSON>" connects asynchronously (closing the connection
// before) and prints CONNECTED or ERR <text>. A request without bind values
// goes two ways: "Z:<request>" synchronously, "N:<request>" asynchronously
// (started, then polled); "B:<request>" runs synchronously with one integer
// bind value; "K:<request>" runs asynchronously and is cancelled until its
// outcome arrives. Each prints OK <hex of the first row's first value> or
// ERR <text>. "P:" pings the connection and prints PING <status>. Texts are
// printed on one line. Exit status 0 unless a step could not be run.
const path = require('node:path');
const { spawnSync } = require('node:child_process');

let open;
try {
  ({ open } = require('./jshw'));
} catch (e) {
  // koffi is missing: skipped, or failed under QM_REQUIRE_PEERS=1.
  const r = spawnSync(path.join(__dirname, '..', 'missing_peer.sh'), ['the koffi package (run scripts/setup.sh)'],
    { stdio: 'inherit' });
  process.exit(r.status === null ? 1 : r.status);
}
const js = open(process.env.QM_LIBRARY_PATH);
// One row of one INTEGER 42, then the block's end.
const ONE_INTEGER = Buffer.from([0x49, 0, 0, 0, 42, 0x5a, 0x5a]);

const oneLine = (s) => s.replace(/[\r\n]/g, ' ');

// The first value of the rows' first row, when it is text: tag S or M, an
// 8-byte big-endian length, the bytes.
function firstValue(rows) {
  const f = js.fetch(0, rows, 1);
  if (f.error !== null) return `ERR ${oneLine(f.error)}`;
  if (f.block === null || f.block.length < 9) return 'ERR no row';
  const tag = String.fromCharCode(f.block[0]);
  if (tag !== 'S' && tag !== 'M') return `ERR a value of type ${tag}`;
  const len = Number(f.block.readBigUInt64BE(1));
  return `OK ${f.block.subarray(9, 9 + len).toString('hex')}`;
}

function finish(rows) {
  const line = firstValue(rows);
  const e = js.closeRows(0, rows);
  return e === null ? line : `ERR closing the rows: ${oneLine(e)}`;
}

async function step(conn, s) {
  const kind = s[0], arg = s.slice(2);
  switch (kind) {
    case 'C': {
      if (conn.handle) {
        const e = js.close(0, conn.handle);
        if (e !== null) console.log(`ERR ${oneLine(e)}`);
      }
      conn.handle = 0;
      const c = js.asyncConnect(0, '', arg);
      if (c.error !== null) return `ERR ${oneLine(c.error)}`;
      const p = await js.awaitConnection(0, c.handle, 120000);
      if (p.error !== null) return `ERR ${oneLine(p.error)}`;
      conn.handle = c.handle;
      return 'CONNECTED';
    }
    case 'Z':
    case 'B': {
      const r = js.createRows(0, conn.handle, arg, kind === 'B' ? ONE_INTEGER : null);
      if (r.error !== null) return `ERR ${oneLine(r.error)}`;
      return finish(r.rows);
    }
    case 'N': {
      const started = js.asyncExecute(0, conn.handle, arg, null);
      if (started.error !== null) return `ERR ${oneLine(started.error)}`;
      const p = await js.awaitRows(0, conn.handle, 120000);
      if (p.error !== null) return `ERR ${oneLine(p.error)}`;
      return finish(p.rows);
    }
    case 'K': {
      const started = js.asyncExecute(0, conn.handle, arg, null);
      if (started.error !== null) return `ERR ${oneLine(started.error)}`;
      const p = await js.cancelUntilDone(0, conn.handle, 120000);
      if (p.error !== null) return `ERR ${oneLine(p.error)}`;
      return finish(p.rows);
    }
    case 'P':
      return `PING ${js.ping(0, conn.handle)}`;
    default:
      throw new Error(`unknown step ${s}`);
  }
}

(async () => {
  const conn = { handle: 0 };
  for (const s of process.argv.slice(2)) {
    if (s.length < 2 || s[1] !== ':') throw new Error(`unknown step ${s}`);
    console.log(await step(conn, s));
  }
  if (conn.handle) {
    const e = js.close(0, conn.handle);
    if (e !== null) console.log(`ERR ${oneLine(e)}`);
  }
})().catch((e) => {
  console.error(e);
  process.exit(2);
});
