'use strict';
// A session given up, through the Node.js family's own asynchronous calls
// against the simulated server (QM_SERVER_ARGS "--fault step-faults=MS"):
// auto-commit off, ANSI mode, a row inserted; the next INSERT meets a line
// gone silent (step fault mute: its Abort is not answered either) and is
// ended by jshwCancelRequest (request_timeout=2 bounds the Abort's answer)
// or by request_timeout=1 alone. The ended request names its ender (530,
// 531); every later call on the connection tells that the session is gone,
// its first SQLSTATE 08S01, never the ender of that request as if only a
// request had ended: jshwCreateRows, jshwAsyncCreateRows collected by
// jshwPollRows, and jshwAsyncCloseConnection collected by
// jshwPollConnection, which could not log the session off; jshwPingConnection
// answers 0. The row is not in the table.
//   node givenup.js <library> [trials]
// Prints a line per trial and "N passed, N failed".
const { open, serverCalls } = require('./jshw');

const api = open(process.argv[2]);
const trials = Number(process.argv[3] || 1);
const { connect, run, count } = serverCalls(api);
const sqlState = (e) => ((String(e).match(/\[SQLState ([^\]]+)\]/) || [])[1] || '');
const codes = (e) => (String(e).match(/\[Error \d+\]/g) || []).map((s) => s.slice(7, -1)).join(' ');

async function trial(judge, n, ender) {
  const faults = [];
  const table = `gu${n}`;
  const e0 = run(judge, `CREATE TABLE ${table} (a INTEGER)`);
  if (e0) throw new Error(e0);
  const h = connect({ tmode: 'ANSI', request_timeout: ender === 'timeout' ? '1' : '2' });
  for (const text of ['{fn quelmark_nativesql}{fn quelmark_autocommit_off}', `INSERT INTO ${table} VALUES (1)`]) {
    const e = run(h, text);
    if (e) throw new Error(`${text}: ${e}`);
  }
  const insert = `INSERT INTO ${table} VALUES (2)`;
  const eArm = run(judge, `QM_STEP_FAULT mute 1 ${insert}`);
  if (eArm) throw new Error(eArm);
  const s = api.asyncExecute(0, h, insert);
  if (s.error) throw new Error(s.error);
  if (ender === 'cancel') {
    await api.sleep(300);
    const e = api.cancel(0, h);
    if (e) throw new Error(e);
  }
  const ended = await api.awaitRows(0, h);
  run(judge, 'QM_STEP_FAULT OFF');
  const want = ender === 'cancel' ? /\[Error 530\]/ : /\[Error (531|317)\]/;
  if (!ended.error || !want.test(ended.error)) faults.push(`the INSERT answered ${ended.error || 'success'}`);
  const later = (what, err) => {
    if (!err) faults.push(`${what} after the session was given up answered success`);
    else if (sqlState(err) !== '08S01') faults.push(`${what} answered [SQLState ${sqlState(err)}] ${err.slice(0, 300)}`);
  };
  later('jshwCreateRows', api.createRows(0, h, 'SELECT 1').error);
  const a = api.asyncExecute(0, h, 'SELECT 1');
  if (a.error) faults.push(`jshwAsyncCreateRows was refused: ${a.error}`);
  else later('jshwAsyncCreateRows', (await api.awaitRows(0, h)).error);
  const ping = api.ping(0, h);
  if (ping !== 0) faults.push(`jshwPingConnection answered ${ping}`);
  const c = api.asyncClose(0, h);
  if (c) faults.push(`jshwAsyncCloseConnection was refused: ${c}`);
  else later('jshwAsyncCloseConnection', (await api.awaitConnection(0, h)).error);
  const nIn = count(judge, `SELECT COUNT(*) FROM ${table}`);
  if (nIn !== 0) faults.push(`${nIn} uncommitted row(s) of the session given up are in the table`);
  console.log(`${ender} ${n}: the INSERT told ${codes(ended.error)}${faults.length ? `: FAIL ${faults.join('; ')}` : ''}`);
  return faults.length === 0;
}

async function main() {
  const judge = connect({});
  let passed = 0, failed = 0, n = 0;
  for (let t = 0; t < trials; ++t) {
    for (const ender of ['cancel', 'timeout']) {
      if (await trial(judge, ++n, ender)) ++passed;
      else ++failed;
    }
  }
  api.close(0, judge);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
