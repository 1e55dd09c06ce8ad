'use strict';
// By hand (tests/hosts/exchange_cancel_sweep.sh, case node): a fetch whose
// Continue answer the simulated server holds (step fault hold on
// "CONTINUE"; QM_SERVER_ARGS "--fault step-faults=MS --fault slice=300
// --events FILE", QM_EVENTS naming FILE), run on koffi's worker thread and
// ended by jshwCancelRequest once the server tells of the hold, with the
// connection's transaction open (a row inserted, auto-commit off). Judged:
// the fetch answers 530 within 2 s of the cancel; the next request works;
// the commit puts the row in, as a second connection sees.
//   node fetchcancel.js <library> [trials]
const { open, serverCalls } = require('./jshw');

const api = open(process.argv[2]);
const trials = Number(process.argv[3] || 3);
const { connect, run, count, holds } = serverCalls(api);

function createRowsAsync(h, text) {
  return new Promise((resolve) => {
    const err = [null], rows = [0], b = Buffer.from('Z');
    api.raw.jshwCreateRows.async(0, h, text, b.length, b, err, rows, () =>
      resolve({ error: api.take(0, err[0]), rows: rows[0] }));
  });
}

function fetchAsync(rows) {
  return new Promise((resolve) => {
    const err = [null], n = [0], block = [null];
    api.raw.jshwFetchRow.async(0, rows, err, n, block, 1, () => {
      if (block[0]) api.raw.jshwFreePointer(0, block[0]);
      resolve({ error: api.take(0, err[0]), end: block[0] === null });
    });
  });
}

async function main() {
  const judge = connect();
  for (const t of ['CREATE TABLE mk (a INTEGER)', 'CREATE TABLE big (a INTEGER, b VARCHAR(200))']) {
    const e = run(judge, t);
    if (e) throw new Error(e);
  }
  for (let k = 1; k <= 40; ++k) run(judge, `INSERT INTO big VALUES (${k}, '${String(k).padStart(150, '0')}')`);
  let failed = 0;
  for (let t = 1; t <= trials; ++t) {
    const h = connect();
    run(h, '{fn quelmark_nativesql}{fn quelmark_autocommit_off}');
    run(h, `INSERT INTO mk VALUES (${t})`);
    run(judge, 'QM_STEP_FAULT hold 1 CONTINUE');
    const before = holds();
    let tCancel = 0;
    const watch = setInterval(() => {
      if (!tCancel && holds() > before) {
        tCancel = Date.now();
        api.cancel(0, h);
      }
    }, 5);
    // The request reads its first answers itself: it runs on the worker too.
    const r = await createRowsAsync(h, 'SELECT a, b FROM big ORDER BY a');
    let out = { error: r.error };
    while (!out.error && r.rows) {
      out = await fetchAsync(r.rows);
      if (out.end) break;
    }
    clearInterval(watch);
    const took = (Date.now() - (tCancel || Date.now())) / 1000;
    if (r.rows) api.closeRows(0, r.rows);
    const faults = [];
    if (!tCancel) faults.push('the server never held the answer');
    if (!out.error || !out.error.includes('[Error 530]')) faults.push(`the fetch answered ${String(out.error).slice(0, 200)}`);
    if (took > 2) faults.push(`the fetch ended ${took} s after the cancel`);
    if (count(h, 'SELECT COUNT(*) FROM big') !== 40) faults.push('the next request failed');
    const e = run(h, '{fn quelmark_commit}');
    if (e) faults.push(`the commit failed: ${e.slice(0, 200)}`);
    api.close(0, h);
    if (count(judge, `SELECT COUNT(*) FROM mk WHERE a = ${t}`) !== 1) faults.push('the committed row is not in');
    console.log(`node fetch:cancel #${t}: ${took.toFixed(3)} s${faults.length ? ' FAULT: ' + faults.join('; ') : ''}`);
    if (faults.length) ++failed;
  }
  api.close(0, judge);
  console.log(`${trials - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(2);
});
