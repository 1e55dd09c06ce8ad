'use strict';
// By hand (tests/hosts/txcancel_sweep.sh, case node): the commit and
// rollback directives and the ABORT text of a transaction (a row inserted,
// auto-commit off, QUEL mode), their answer held by the simulated server
// (step fault hold; QM_SERVER_ARGS "--fault step-faults=MS --events FILE",
// QM_EVENTS naming FILE) and the call ended by jshwCancelRequest once the
// server tells of the hold, or by request_timeout=1; run on koffi's worker
// thread and through the family's own asynchronous request
// (jshwAsyncCreateRows, jshwPollRows). The held answer is that of a commit
// or rollback that ran: judged, the call answers success, the next request
// works, and the row is in after a commit, out after a rollback, as a
// second connection sees.
//   node txcancel.js <library> [trials]
const { open, serverCalls } = require('./jshw');

const api = open(process.argv[2]);
const trials = Number(process.argv[3] || 2);
const { connect, run, count, holds } = serverCalls(api);

function createRowsKoffi(h, text) {
  return new Promise((resolve) => {
    const err = [null], rows = [0], b = Buffer.from('Z');
    api.raw.jshwCreateRows.async(0, h, text, b.length, b, err, rows, () =>
      resolve({ error: api.take(0, err[0]), rows: rows[0] }));
  });
}
async function createRowsFamily(h, text) {
  const s = api.asyncExecute(0, h, text);
  if (s.error) return { error: s.error, rows: 0 };
  return api.awaitRows(0, h);
}
const codes = (e) => (String(e).match(/\[Error \d+\]/g) || []).map((s) => s.slice(7, -1)).join(' ');

async function main() {
  const judge = connect({});
  const e0 = run(judge, 'CREATE TABLE mk (a INTEGER)');
  if (e0) throw new Error(e0);
  const cases = [
    ['commit', '{fn quelmark_commit}', 1], ['rollback', '{fn quelmark_rollback}', 0], ['aborttext', "ABORT 'given up'", 0],
  ];
  let failed = 0, n = 0;
  for (const road of ['koffi', 'async']) {
    for (const [name, text, want] of cases) {
      for (const ender of ['cancel', 'timeout']) {
        for (let k = 0; k < trials; ++k) {
          const t = ++n;
          const h = connect(ender === 'timeout' ? { request_timeout: '1' } : {});
          run(h, '{fn quelmark_nativesql}{fn quelmark_autocommit_off}');
          run(h, `INSERT INTO mk VALUES (${t})`);
          run(judge, 'QM_STEP_FAULT hold 1 *');
          const before = holds();
          let held = false;
          const watch = setInterval(() => {
            if (!held && holds() > before) {
              held = true;
              if (ender === 'cancel') api.cancel(0, h);
            }
          }, 5);
          const r = road === 'koffi' ? await createRowsKoffi(h, text) : await createRowsFamily(h, text);
          clearInterval(watch);
          if (r.rows) api.closeRows(0, r.rows);
          run(judge, 'QM_STEP_FAULT OFF');
          const faults = [];
          if (!held) faults.push('the server never held the answer');
          if (r.error) faults.push(`the ${name}, which ran, answered ${codes(r.error)}`);
          if (count(h, 'SELECT COUNT(*) FROM mk') < 0) faults.push('the next request failed');
          api.close(0, h);
          const got = count(judge, `SELECT COUNT(*) FROM mk WHERE a = ${t}`);
          if (got !== want) faults.push(`the row is ${got ? 'in' : 'not in'}`);
          console.log(`node ${road} ${name}:${ender} #${t}: ${r.error ? codes(r.error) : 'no error'}` +
                      `${faults.length ? ' FAULT: ' + faults.join('; ') : ''}`);
          if (faults.length) ++failed;
        }
      }
    }
  }
  api.close(0, judge);
  console.log(`${n - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(2);
});
