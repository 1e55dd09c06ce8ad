'use strict';
// A Node.js host driving the library's jshw entry points against the
// simulated server: synchronous calls, asynchronous connect, close and
// request collected by polling, the guards and their texts, cancel, the
// diagnostic log lines and a concurrent load.
//
//   QM_LIBRARY_PATH=<libquelmarksql.so> tests/server/with_server.sh node --test tests/hosts/node/jshw_host_test.js
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { open, bindBlock, typedBlock } = require('./jshw');

const LIB = process.env.QM_LIBRARY_PATH;
if (!LIB) throw new Error('QM_LIBRARY_PATH is not set');
const js = open(LIB);

const server = {
  host: process.env.QM_SERVER_HOST,
  port: process.env.QM_SERVER_PORT,
  user: process.env.QM_SERVER_USER,
  password: process.env.QM_SERVER_PASSWORD,
};
if (!server.host || !server.port) throw new Error('QM_SERVER_HOST and QM_SERVER_PORT are not set (run under with_server.sh)');
function params(extra = {}) {
  return JSON.stringify({
    host: server.host,
    dbs_port: String(server.port),
    user: server.user,
    password: server.password,
    sslmode: 'DISABLE',
    cop: 'false',
    ...extra,
  });
}

const VERSION_RE = '\\[Version [^\\]]+\\] \\[Quelmark Node\\.js Driver\\]';
const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
function frame(code, message) {
  return new RegExp(`^${VERSION_RE} \\[Error ${code}\\] ${esc(message)}$`);
}
function blocked(op) {
  return new RegExp(
    `^${VERSION_RE} \\[Error 765\\] Cannot perform operation while ${esc(op)} is in progress ` +
      `\\(running for \\d+ ms on hwroutine (hwroutine \\d+|unknown)\\)\\. Wait for ${esc(op)} to complete ` +
      'or use a different connection\\.$',
  );
}

async function connectAsync(extra) {
  const c = js.asyncConnect(0, '', params(extra));
  assert.equal(c.error, null);
  const p = await js.awaitConnection(0, c.handle);
  assert.equal(p.error, null);
  assert.equal(p.ready, 1);
  return c.handle;
}

test('every jshw entry point binds with its signature', () => {
  for (const name of [
    'jshwCreateConnection', 'jshwPingConnection', 'jshwCancelRequest', 'jshwCloseConnection', 'jshwFetchRow',
    'jshwNextResult', 'jshwCloseRows', 'jshwResultMetaData', 'jshwParseParams', 'jshwFreePointer', 'jshwCreateRows',
    'jshwAsyncCreateConnection', 'jshwAsyncCloseConnection', 'jshwAsyncCreateRows', 'jshwPollConnection',
    'jshwPollRows',
  ]) {
    assert.equal(typeof js.raw[name], 'function', name);
  }
  js.raw.jshwFreePointer(0, null); // a null pointer is allowed
  assert.deepEqual(js.parseParams('{"host":"db.example","log":"3"}'), { error: null, log: 3 });
  const bad = js.parseParams('{"no_such_key":"1"}');
  assert.match(bad.error, /Unable to parse JSON connection parameters/);
});

test('unknown handles and handle 0', () => {
  assert.match(js.pollConnection(0, 0).error, frame(761, 'Unknown async connection error for handle 0'));
  assert.equal(js.pollConnection(0, 0).ready, 0);
  const h = 987654321;
  assert.match(
    js.pollConnection(0, h).error,
    frame(761, `Connection handle ${h} is not valid or not associated with any active async operation`),
  );
  assert.equal(js.asyncClose(0, h), `${h} is not a valid connection handle`);
  assert.equal(js.asyncExecute(0, h, 'select 1').error, `${h} is not a valid connection pool handle`);
  assert.deepEqual(js.pollRows(0, h), { error: `${h} is not a valid connection pool handle`, rows: 0 });
  assert.equal(js.cancel(0, h), `${h} is not a valid connection pool handle`);
  assert.equal(js.ping(0, h), 0);
  assert.equal(js.fetch(0, h, 5).error, `${h} is not a valid rows handle`);
  assert.equal(js.closeRows(0, h), `${h} is not a valid rows handle`);
});

test('asynchronous connect: handle at once, not ready, collected once', async () => {
  const c = js.asyncConnect(0, '', params());
  assert.equal(c.error, null);
  assert.ok(c.handle > 0);
  assert.deepEqual(js.pollConnection(0, c.handle), { error: null, ready: 0 });
  // The running connect blocks the other calls on its handle.
  assert.match(
    js.close(0, c.handle),
    frame(763, 'Cannot close synchronous connection while an asynchronous operation is in progress on this ' +
      'connection. Please wait for the async operation to complete or use async connection close.'),
  );
  assert.equal(js.ping(0, c.handle), 763);
  assert.match(js.createRows(0, c.handle, 'select 1', null).error, blocked('connectAsync'));
  assert.match(js.pollRows(0, c.handle).error, blocked('connectAsync'));
  assert.match(js.asyncClose(0, c.handle), blocked('connectAsync'));
  assert.equal(js.asyncExecute(0, c.handle, 'select 1').error, `${c.handle} is not a valid connection pool handle`);

  const p = await js.awaitConnection(0, c.handle);
  assert.deepEqual(p, { error: null, ready: 1 });
  assert.match(
    js.pollConnection(0, c.handle).error,
    frame(761, `Connection handle ${c.handle} is not valid or not associated with any active async operation`),
  );
  assert.equal(js.ping(0, c.handle), 1);

  // Each asynchronous connect draws two handle numbers.
  const c2 = js.asyncConnect(0, '', params());
  assert.equal(c2.handle, c.handle + 2);
  assert.equal((await js.awaitConnection(0, c2.handle)).ready, 1);

  // Asynchronous close, then the handle is gone.
  assert.equal(js.asyncClose(0, c.handle), null);
  assert.deepEqual(await js.awaitConnection(0, c.handle), { error: null, ready: 1 });
  assert.equal(js.ping(0, c.handle), 0);
  assert.equal(js.asyncClose(0, c.handle), `${c.handle} is not a valid connection handle`);
  assert.equal(js.close(0, c2.handle), null);
});

test('asynchronous calls without a place for their answer start and collect nothing', async () => {
  const err = [null];
  js.raw.jshwAsyncCreateConnection(0, '', params(), err, null);
  assert.equal(js.take(0, err[0]), 'connection handle pointer is a null pointer');
  // A poll that could not say "ready" leaves the outcome for the next one.
  const c = js.asyncConnect(0, '', params());
  await js.sleep(200);
  js.raw.jshwPollConnection(0, c.handle, err, null);
  assert.equal(js.take(0, err[0]), 'ready flag pointer is a null pointer');
  assert.deepEqual(await js.awaitConnection(0, c.handle), { error: null, ready: 1 });
  assert.equal(js.close(0, c.handle), null);
});

test('a failed asynchronous connect polls as "[ERR-<handle>-<ns>] <driver error>"', async () => {
  const c = js.asyncConnect(0, '', params({ password: 'wrong-password' }));
  assert.equal(c.error, null);
  const p = await js.awaitConnection(0, c.handle);
  assert.equal(p.ready, 0);
  const m = /^\[ERR-(\d+)-(\d{18,})\] (\[Version [\s\S]+)$/.exec(p.error);
  assert.ok(m, p.error);
  assert.equal(Number(m[1]), c.handle);
  assert.match(m[3], /8017|UserId, Password or Account/);
  assert.match(js.pollConnection(0, c.handle).error, /\[Error 761\] Connection handle/);
  assert.equal(js.ping(0, c.handle), 0);
});

test('synchronous calls and rows of the family', async () => {
  const c = js.createConnection(0, '', params());
  assert.equal(c.error, null);
  assert.equal(js.ping(0, c.handle), 1);
  const r = js.createRows(0, c.handle, 'select 1 as a, \'x\' as b', null);
  assert.equal(r.error, null);
  const md = js.metaData(0, r.rows);
  assert.equal(md.error, null);
  assert.ok(md.block.length > 0);
  assert.deepEqual(js.fetch(0, r.rows, 0), { error: null, block: null, count: 0 }); // nothing written
  // A count other than -1 (all) and 0 or more is refused and takes no row.
  for (const bad of [-2, -(2n ** 63n)]) {
    const b = js.fetch(0, r.rows, bad);
    assert.match(b.error, new RegExp(`^desired row count ${bad} is invalid`));
    assert.equal(b.block, null);
  }
  // Without a place for the rows the fetch is refused and reads nothing.
  const noBlock = [null];
  js.raw.jshwFetchRow(0, r.rows, noBlock, [0], null, -1);
  assert.equal(js.take(0, noBlock[0]), 'column values pointer is a null pointer');
  // An asynchronous request without a text is refused as the synchronous one is.
  assert.deepEqual(js.asyncExecute(0, c.handle, null), { error: 'request text is a null pointer', rowsUntouched: true });
  assert.deepEqual(js.pollRows(0, c.handle), { error: null, rows: 0 }); // nothing ran
  const f = js.fetch(0, r.rows, -1);
  assert.equal(f.error, null);
  assert.ok(f.block.length > 0);
  assert.equal(f.count, f.block.length);
  assert.equal(f.block[f.block.length - 1], 'Z'.charCodeAt(0));
  assert.equal(js.fetch(0, r.rows, 5).block, null);
  assert.deepEqual(js.nextResult(0, r.rows), { error: null, avail: 'N' });
  assert.equal(js.closeRows(0, r.rows), null);
  assert.equal(js.closeRows(0, r.rows), `${r.rows} is not a valid rows handle`);
  assert.equal(js.close(0, c.handle), null);
});

// A block of bind values with bytes after its end mark (a second row, or
// anything else) is refused and nothing runs; so is a request text with
// nothing to run, and a next result whose availability could not be told.
test('blocks, texts and flags the family refuses before anything runs', async () => {
  const c = js.createConnection(0, '', params());
  assert.equal(c.error, null);
  const judge = js.createConnection(0, '', params()); // reads what the table holds
  assert.equal(judge.error, null);
  const count = () => {
    const r = js.createRows(0, judge.handle, 'SELECT COUNT(*) FROM js_v', null);
    assert.equal(r.error, null);
    const f = js.fetch(0, r.rows, -1);
    js.closeRows(0, r.rows);
    return f.block.readInt32BE(1); // I, then the count
  };
  assert.equal(js.createRows(0, c.handle, 'CREATE TABLE js_v (i INTEGER)', null).error, null);
  const row = (n) => Buffer.concat([Buffer.from('I'), Buffer.from([0, 0, 0, n]), Buffer.from('Z')]);
  const one = Buffer.concat([row(1), Buffer.from('Z')]);
  for (const block of [Buffer.concat([one, row(2), Buffer.from('Z')]), Buffer.concat([one, Buffer.from('trailing')])]) {
    const sync = js.createRows(0, c.handle, 'INSERT INTO js_v VALUES (?)', block);
    assert.match(sync.error, new RegExp(`holds ${block.length} bytes`));
    assert.equal(sync.rows, 0);
    assert.equal(js.asyncExecute(0, c.handle, 'INSERT INTO js_v VALUES (?)', block).error, null);
    const p = await js.awaitRows(0, c.handle);
    assert.match(p.error, new RegExp(`holds ${block.length} bytes`));
    assert.equal(p.rows, 0);
  }
  assert.equal(count(), 0);
  for (const text of ['', '  \n']) assert.equal(js.createRows(0, c.handle, text, null).error, 'request text is empty');
  const r = js.createRows(0, c.handle, 'SELECT 1 AS a; SELECT 2 AS b', null);
  assert.equal(r.error, null);
  const err = [null];
  js.raw.jshwNextResult(0, r.rows, err, null);
  assert.equal(js.take(0, err[0]), 'availability flag pointer is a null pointer');
  assert.equal(js.fetch(0, r.rows, -1).block.readInt32BE(1), 1); // still the first result
  assert.equal(js.closeRows(0, r.rows), null);
  assert.equal(js.createRows(0, c.handle, 'DROP TABLE js_v', null).error, null);
  assert.equal(js.close(0, judge.handle), null);
  assert.equal(js.close(0, c.handle), null);
});

test('asynchronous request: 750 while it runs, cancel interrupts it, outcome once', async () => {
  const h = await connectAsync();
  assert.deepEqual(js.pollRows(0, h), { error: null, rows: 0 }); // nothing started
  const older = js.createRows(0, h, 'select 1', null);
  assert.equal(older.error, null);

  const s = js.asyncExecute(0, h, 'SLEEP 20');
  assert.deepEqual(s, { error: null, rowsUntouched: true });
  assert.deepEqual(js.pollRows(0, h), { error: null, rows: 0 });
  assert.deepEqual(js.pollConnection(0, h), { error: null, ready: 0 });
  // The worker marks the request executing at once; a second start is 750
  // (or 765 in the instant before the worker has started).
  await js.sleep(50);
  assert.match(
    js.asyncExecute(0, h, 'select 1').error,
    frame(750, 'A SQL request is still executing. Please submit the request later.'),
  );
  assert.match(js.fetch(0, older.rows, 1).error, blocked('executeAsync/executemanyAsync'));
  assert.match(js.metaData(0, older.rows).error, blocked('executeAsync/executemanyAsync'));
  assert.match(js.nextResult(0, older.rows).error, blocked('executeAsync/executemanyAsync'));
  assert.match(js.closeRows(0, older.rows), blocked('executeAsync/executemanyAsync'));
  assert.equal(js.ping(0, h), 763);

  const t0 = Date.now();
  const p = await js.cancelUntilDone(0, h);
  assert.ok(Date.now() - t0 < 15000, 'the cancel ended the request early');
  assert.equal(p.rows, 0);
  assert.match(p.error, /^\[Version [^\]]+\] \[Session \d+\] \[Quelmark SQL Driver\] \[Error 530\] .*canceled/);
  assert.deepEqual(js.pollRows(0, h), { error: null, rows: 0 }); // handed over once

  // The host frees (here: overwrites) its text and bind block right after the start.
  const bind = Buffer.from([0x49, 0, 0, 0, 42, 0x5a, 0x5a]); // I 42, end of row, end of block
  const text = 'select ? as v';
  const started = js.asyncExecute(0, h, text, bind);
  assert.equal(started.error, null);
  bind.fill(0xee);
  // A poll without a place for the rows handle is refused and collects nothing.
  await js.sleep(200);
  const pollErr = [null];
  js.raw.jshwPollRows(0, h, pollErr, null);
  assert.equal(js.take(0, pollErr[0]), 'rows handle pointer is a null pointer');
  const done = await js.awaitRows(0, h);
  assert.equal(done.error, null);
  assert.ok(done.rows > 0);
  const f = js.fetch(0, done.rows, -1);
  assert.equal(f.error, null);
  assert.ok(f.block.includes(42), 'the copied bind value came back');
  assert.equal(js.closeRows(0, done.rows), null);
  assert.equal(js.closeRows(0, older.rows), null);
  assert.equal(js.close(0, h), null);
});

// A cancel made as soon as an asynchronous batch has been started ends it,
// however long its worker still takes to read the block: the request runs
// under the context its connection had when the call began, so it never
// starts, and no row reaches the table.
test('a cancel right after an asynchronous batch started ends it before any row is sent', async () => {
  const h = await connectAsync();
  const made = js.createRows(0, h, 'CREATE TABLE node_prep (a INTEGER, b VARCHAR(20))', null);
  assert.equal(made.error, null);
  assert.equal(js.closeRows(0, made.rows), null);
  const s = js.asyncExecute(0, h, 'INSERT INTO node_prep (a, b) VALUES (?, ?)', bindBlock(1, 20000));
  assert.equal(s.error, null);
  assert.equal(js.cancel(0, h), null);
  const p = await js.awaitRows(0, h);
  assert.equal(p.rows, 0);
  assert.match(p.error, /^\[Version [^\]]+\] \[Session \d+\] \[Quelmark SQL Driver\] \[Error 530\] /);
  assert.doesNotMatch(p.error, /\[Error 528\]/); // no batch ran
  const r = js.createRows(0, h, "select case when count(*) = 0 then 'none' else 'some' end from node_prep", null);
  assert.equal(r.error, null);
  const f = js.fetch(0, r.rows, -1);
  assert.equal(f.error, null);
  assert.ok(f.block.includes(Buffer.from('none')), 'no row is in the table');
  assert.equal(js.closeRows(0, r.rows), null);
  assert.equal(js.close(0, h), null);
});

// A large batch of typed rows ended while the call still reads or converts
// its values (the work before anything is sent) returns soon after its
// cancel, through the asynchronous call and the synchronous one (run on a
// worker thread of the host); nothing of it is in the table, and the
// session and its open transaction live on: the next request runs and the
// commit puts the transaction's row in, as a second connection sees.
test('a large batch of typed rows cancelled before it is sent ends soon; its transaction commits', async () => {
  const N = 200000;
  const block = typedBlock(1, N);
  const h = await connectAsync();
  const judge = await connectAsync();
  const run = (c, text) => {
    const r = js.createRows(0, c, text, null);
    if (r.rows) assert.equal(js.closeRows(0, r.rows), null);
    return r.error;
  };
  const count = (c, text) => {
    const r = js.createRows(0, c, text, null);
    assert.equal(r.error, null);
    const f = js.fetch(0, r.rows, 1);
    assert.equal(js.closeRows(0, r.rows), null);
    return f.block[0] === 0x49 ? f.block.readInt32BE(1) : Number(f.block.readBigInt64BE(1));
  };
  assert.equal(run(judge, 'CREATE TABLE node_big (a INTEGER, b BIGINT, c FLOAT, d DECIMAL(10,2), e DATE, ' +
    'f TIMESTAMP(0), g VARCHAR(20), h VARBYTE(8))'), null);
  assert.equal(run(judge, 'CREATE TABLE node_tx (a INTEGER)'), null);
  assert.equal(run(h, '{fn quelmark_nativesql}{fn quelmark_autocommit_off}'), null);
  const insert = 'INSERT INTO node_big (a, b, c, d, e, f, g, h) VALUES (?, ?, ?, ?, ?, ?, ?, ?)';
  const syncOnWorker = () => new Promise((resolve) => {
    const err = [null], rows = [0];
    js.raw.jshwCreateRows.async(0, h, insert, block.length, block, err, rows, () =>
      resolve({ error: js.take(0, err[0]), rows: rows[0] }));
  });
  const cases = [
    { form: 'asynchronous', delayMs: 0 },
    { form: 'asynchronous', delayMs: 150 },
    { form: 'synchronous', delayMs: 100 },
    { form: 'synchronous', delayMs: 400 },
  ];
  for (const [i, c] of cases.entries()) {
    const what = `${c.form}, cancelled ${c.delayMs} ms in`;
    assert.equal(run(h, `INSERT INTO node_tx VALUES (${i + 1})`), null, what);
    let tCancel = 0;
    const cancelLater = js.sleep(c.delayMs).then(() => {
      assert.equal(js.cancel(0, h), null, what);
      tCancel = Date.now();
    });
    let p;
    if (c.form === 'asynchronous') {
      assert.equal(js.asyncExecute(0, h, insert, block).error, null, what);
      await cancelLater;
      p = await js.awaitRows(0, h);
    } else {
      p = await syncOnWorker();
      await cancelLater;
    }
    const past = (Date.now() - tCancel) / 1000;
    assert.ok(past < 2, `${what}: returned ${past} s after the cancel`);
    assert.equal(p.rows, 0, what);
    assert.match(p.error, /\[Error 530\]/, what);
    assert.doesNotMatch(p.error, /\[Error 598\]/, what); // nothing went out
    assert.equal(count(judge, 'SELECT COUNT(*) FROM node_big'), 0, what);
    assert.equal(count(h, 'SELECT COUNT(*) FROM node_big'), 0, `${what}: the next request`);
  }
  assert.equal(run(h, '{fn quelmark_commit}'), null);
  assert.equal(count(judge, 'SELECT COUNT(*) FROM node_tx'), cases.length);
  assert.equal(js.close(0, h), null);
  assert.equal(js.close(0, judge), null);
});

// The diagnostic lines come only with debug logging (log bit 2) and carry
// the binding layer's prefixes; a child process writes them to its stdout.
test('diagnostic trackers write DEBUG and TRACE lines only when asked', () => {
  const run = (uLog) =>
    spawnSync(process.execPath, [path.join(__dirname, 'jshw_debug_scenario.js'), String(uLog), params()], {
      env: process.env,
      encoding: 'utf8',
      timeout: 60000,
    });
  const quiet = run(0);
  assert.equal(quiet.status, 0, quiet.stderr);
  assert.equal(quiet.stdout, 'SCENARIO DONE\n');

  const loud = run(3);
  assert.equal(loud.status, 0, loud.stderr);
  const out = loud.stdout;
  for (const want of [
    /HUBWIRE-TRACE \S+ jshwAsyncCreateConnection: enter/,
    /HUBWIRE-TRACE \S+ jshwAsyncCreateConnection: exit - total duration: /,
    /HUBWIRE-DEBUG \S+ jshwAsyncCreateConnection: state transition handle=\d+: NONE -> CREATING/,
    /HUBWIRE-DEBUG \S+ ASYNC_ENFORCEMENT_CHECK: handle=\d+, operation=ASYNC_CREATE, decision=ALLOWED, reason=no_concurrent_operations, has_async_op=true, async_state=1, exec_state=0/,
    /HUBWIRE-DEBUG \S+ jshwAsyncCreateConnection: worker started for handle=\d+ at \d+ \(hwroutine: hwroutine \d+\)/,
    /HUBWIRE-DEBUG \S+ OPERATION_STATE_CHANGE: op_id=ASYNC_CREATE-\d+, state_transition=STARTING->IN_PROGRESS/,
    /HUBWIRE-DEBUG \S+ jshwAsyncCreateConnection: error_created error_id=ERR-\d+-\d+, handle=\d+, message_len=\d+, will_transfer_to_javascript=true/,
    /HUBWIRE-DEBUG \S+ jshwAsyncCreateConnection: state transition handle=\d+: CREATING -> ERROR in /,
    /HUBWIRE-DEBUG \S+ jshwValidation: handle=\d+ failed checks: \[connection_creation\]/,
    /HUBWIRE-DEBUG \S+ jshwPollConnection: handle=\d+ poll status \(ready: false, state: CREATING, error_set: false\)/,
    /HUBWIRE-DEBUG \S+ jshwPollConnection: handle=\d+ transferring_error error_id=ERR-\d+-\d+, operation_duration=\S+, memory_handoff=C_TO_JAVASCRIPT/,
    /HUBWIRE-DEBUG \S+ jshwPollConnection: error_correlation error_id=ERR-\d+-\d+, source=HW_WORKER, created=\S+ ago, operation=ASYNC_CREATE/,
    /HUBWIRE-DEBUG \S+ OPERATION_FINISHED: op_id=ASYNC_CREATE-\d+, correlation_id=ASYNC_CREATE-\d+-\d+-\d+/,
    /HUBWIRE-TRACE \S+ jshwPollConnection: exit ready=false - poll duration: /,
    /HUBWIRE-TRACE \S+ jshwAsyncCloseConnection: state transition handle=\d+: CLOSING -> CLOSED/,
    /HUBWIRE-DEBUG \S+ jshwAsyncCloseConnection: state transition handle=\d+: NONE -> CLOSING/,
    /HUBWIRE-TRACE \S+ jshwAsyncCloseConnection: worker succeeded - handle=\d+/,
  ]) {
    assert.match(out, want);
  }
  assert.doesNotMatch(out, /wrong-password/, 'no secret in the log');
  assert.match(out, /SCENARIO DONE\n$/);
});

test('many concurrent asynchronous operations and cancels', async () => {
  const N = 12;
  const handles = await Promise.all(Array.from({ length: N }, () => connectAsync()));
  assert.equal(new Set(handles).size, N);
  let rows = 0, interrupted = 0;
  await Promise.all(handles.map(async (h, i) => {
    for (let k = 0; k < 4; k++) {
      const cancelIt = (i + k) % 3 === 0;
      assert.equal(js.asyncExecute(0, h, cancelIt ? 'SLEEP 20' : `select ${k} as k`).error, null);
      const p = cancelIt ? await js.cancelUntilDone(0, h) : await js.awaitRows(0, h);
      if (p.rows) {
        rows++;
        assert.equal(js.closeRows(0, p.rows), null);
      } else {
        interrupted++;
      }
    }
  }));
  assert.ok(rows > 0 && interrupted > 0, `rows ${rows}, interrupted ${interrupted}`);
  for (const h of handles) assert.equal(js.asyncClose(0, h), null);
  const closed = await Promise.all(handles.map((h) => js.awaitConnection(0, h)));
  for (const p of closed) assert.deepEqual(p, { error: null, ready: 1 });
});
