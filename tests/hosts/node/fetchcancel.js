'use strict';
// By hand (tests/hosts/exchange_cancel_sweep.sh, case node, and
// answercut_sweep.sh, groups node and node-paced): a request of the
// Node.js family, run on koffi's worker thread, ended while it waits on an
// answer the simulated server holds (QM_SERVER_ARGS "--fault
// step-faults=MS --fault slice=300 --reconnect-window 1 --events FILE",
// QM_EVENTS naming FILE), with the connection's transaction open (a row
// inserted, auto-commit off). Cases <exchange>:<ender>:
//   exchange  fetch       a fetch whose Continue answer is held (step fault
//                         hold on "CONTINUE");
//             body        the same answer sent part way (step fault
//                         hold-body at QM_XC_PART_AT, its header and half
//                         its body by default), the rest QM_XC_PART_MS
//                         (1500) ms later;
//             answerbody  the query's own first answer so;
//             blockbody   a bulk export's first block (a bulk session's
//                         answer) so;
//             elicitbody  the answer to a chunk of a file the server asks
//                         for (QM_ELICIT_FILE) so;
//   ender     cancel (jshwCancelRequest once the server holds, or
//             QM_XC_ENDER_DELAY_MS later), timeout (request_timeout=1),
//             close (jshwCloseConnection, which waits for the call), or
//             cancelclose (a cancel, then a close 0.3 s later).
// Judged after each trial: the call ends within 2 s of its ender (plus the
// rest's delay for an answer sent part way; a close's when the held
// answer comes); a cancel or time-out names itself (530, 531; a bulk
// session's cut 317; an elicit whose last answer came whole may have done
// its work, or tells its outcome unknown, 598, caused by the ender) and
// the next request works, the commit succeeds and a second connection
// sees the row; after a close the row is not in and the call's answer is
// never a misread one. QM_PACED_PORT: the port of a slow line (paced.sh)
// that the trials' connections take. Default case: fetch:cancel. The last
// line is "N passed, N failed".
//   node fetchcancel.js <library> [trials] [case...]
const fs = require('fs');
const os = require('os');
const path = require('path');
const { open, serverCalls } = require('./jshw');

const api = open(process.argv[2]);
const trials = Number(process.argv[3] || 3);
const cases = process.argv.length > 4 ? process.argv.slice(4) : ['fetch:cancel'];
const env = process.env;
const { connect, run, count, holds } = serverCalls(api);
const partMs = Number(env.QM_XC_PART_MS || 1500);
const enderDelay = Number(env.QM_XC_ENDER_DELAY_MS || 0);
const hold = Number(env.QM_XC_HOLD || 10);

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

// A connection of the trials: over the slow line when one is given.
function connectTrial(extra) {
  if (!env.QM_PACED_PORT) return connect(extra);
  const direct = env.QM_SERVER_PORT;
  env.QM_SERVER_PORT = env.QM_PACED_PORT;
  try {
    return connect(extra);
  } finally {
    env.QM_SERVER_PORT = direct;
  }
}

// What each exchange arms and runs.
const EXCHANGES = {
  fetch: { arm: 'hold 1 CONTINUE', text: 'SELECT a, b FROM big ORDER BY a' },
  body: { part: '', prefix: 'CONTINUE', text: 'SELECT a, b FROM big ORDER BY a' },
  answerbody: { part: '', prefix: 'SELECT a, b FROM big', text: 'SELECT a, b FROM big ORDER BY a' },
  blockbody: {
    part: '', prefix: 'RUSHDRAIN BLOCK', bulk: true,
    text: '{fn quelmark_require_rushdrain}SELECT a, b FROM big ORDER BY a /* RUSHDRAIN_BLOCK_ROWS=4 */',
  },
  elicitbody: { part: '', prefix: 'ELICIT', elicit: true },
};

const codesOf = (e) => (e ? (e.match(/\[Error \d+\]/g) || []).map((c) => c.slice(7, -1)).join(' ') : 'no error');

async function trial(judge, n, exchange, ender, file) {
  const x = EXCHANGES[exchange];
  if (!x) throw new Error(`unknown exchange ${exchange}`);
  const close = ender === 'close' || ender === 'cancelclose';
  const extra = {};
  if (ender === 'timeout') extra.request_timeout = '1';
  if (x.bulk) extra.sessions = '2';
  const h = connectTrial(extra);
  run(h, '{fn quelmark_nativesql}{fn quelmark_autocommit_off}');
  const e0 = run(h, `INSERT INTO mk VALUES (${n})`);
  if (e0) throw new Error(e0);
  const at = env.QM_XC_PART_AT !== undefined ? env.QM_XC_PART_AT : x.part;
  run(judge, x.arm ? `QM_STEP_FAULT ${x.arm}` : `QM_STEP_FAULT hold-body:${at}:${partMs} 1 ${x.prefix}`);
  const before = holds();
  let tEnder = 0;
  let watch = null;
  const t0 = Date.now();
  if (ender === 'timeout') {
    tEnder = t0 + 1000;
  } else {
    let tHeld = 0;
    watch = setInterval(() => {
      if (!tHeld && holds() > before) tHeld = Date.now();
      if (!tHeld || tEnder || Date.now() - tHeld < enderDelay) return;
      tEnder = Date.now();
      if (ender === 'close') {
        api.close(0, h);
      } else {
        api.cancel(0, h);
        if (ender === 'cancelclose') setTimeout(() => api.close(0, h), 300);
      }
    }, 5);
  }
  // The request reads its first answers itself: it runs on the worker too.
  const r = await createRowsAsync(h, x.elicit ? `QM_ELICIT_FILE '${file}' INTO ef` : x.text);
  let out = { error: r.error };
  while (!out.error && r.rows && !x.elicit) {
    out = await fetchAsync(r.rows);
    if (out.end) break;
  }
  const tEnd = Date.now();
  if (watch) {
    // (A cancelclose's close comes after the call when the call ended first.)
    while (ender === 'cancelclose' && tEnder && Date.now() - tEnder < 400) await api.sleep(20);
    clearInterval(watch);
  }
  const err = out.error;
  const faults = [];
  if (!tEnder) faults.push('the server never held the answer');
  const took = (tEnd - (tEnder || tEnd)) / 1000;
  const bound = 2 + (x.arm ? 0 : partMs / 1000) + (close && x.arm ? hold : 0);
  if (took > bound) faults.push(`the call ended ${took} s after its ender`);
  if (r.rows && !close) api.closeRows(0, r.rows);
  run(judge, 'QM_STEP_FAULT OFF');
  let committed = false;
  if (close) {
    if (err && /\[Error (332|333|320)\]/.test(err)) faults.push('a close turned into a misread answer');
  } else {
    const named = ender === 'timeout' ? /\[Error (531|317)\]/ : /\[Error 530\]/;
    // An elicit whose last chunk's answer (its own) came whole did its work.
    if (!(x.elicit && !err) && !named.test(err || '')) faults.push(`the call does not name its ${ender}: ${codesOf(err)}`);
    if (count(h, 'SELECT COUNT(*) FROM big') !== 40) faults.push('the session was given up');
    else {
      const e = run(h, '{fn quelmark_commit}');
      if (e) faults.push(`the commit failed: ${e.slice(0, 200)}`);
      else committed = true;
    }
    api.close(0, h);
  }
  if (!committed) await api.sleep(1500);
  const inn = count(judge, `SELECT COUNT(*) FROM mk WHERE a = ${n}`);
  if (inn !== (committed ? 1 : 0)) faults.push(committed ? 'the committed row is not in' : 'a row of a closed transaction is in');
  return { faults, took: (tEnd - t0) / 1000, codes: codesOf(err) };
}

async function main() {
  const judge = connect();
  for (const t of ['CREATE TABLE mk (a INTEGER)', 'CREATE TABLE big (a INTEGER, b VARCHAR(200))',
    'CREATE TABLE ef (b BLOB)']) {
    const e = run(judge, t);
    if (e) throw new Error(e);
  }
  for (let k = 1; k <= 40; ++k) run(judge, `INSERT INTO big VALUES (${k}, '${String(k).padStart(150, '0')}')`);
  const file = path.join(env.TMPDIR || os.tmpdir(), `qm-node-fc-${process.pid}.csv`);
  fs.writeFileSync(file, Array.from({ length: 40000 }, (_, k) => `${k + 1},v${k + 1},extra\n`).join(''));
  let failed = 0, passed = 0, n = 0;
  for (const c of cases) {
    const [exchange, ender] = c.split(':');
    // The first trial of each case warms up, unjudged.
    for (let t = 0; t <= trials; ++t) {
      const v = await trial(judge, ++n, exchange, ender, file);
      const label = `node ${exchange}:${ender} #${n}${t === 0 ? ' (warm-up)' : ''}`;
      const told = t === 0 ? ' unjudged: ' : ' FAULT: ';
      console.log(`${label}: ${v.took.toFixed(3)} s, ${v.codes}${v.faults.length ? told + v.faults.join('; ') : ''}`);
      if (t === 0) continue;
      if (v.faults.length) ++failed;
      else ++passed;
    }
  }
  fs.unlinkSync(file);
  api.close(0, judge);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(2);
});
