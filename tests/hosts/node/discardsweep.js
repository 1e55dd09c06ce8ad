'use strict';
// By hand (tests/hosts/commit_sweep.sh): what follows a discarded bulk
// load, through the Node.js family's synchronous calls against the
// simulated server, each outcome judged by the tables read from a second
// connection. Auto-commit off, a load of 300 rows from a CSV file waits;
// then the load is discarded: the database rolls the transaction back
// (QUEL mode: any failure; ANSI mode: class 40; alone or in the middle of
// a request of several), a second execution fails once some of its rows
// were sent (a bad record past its first segment of 16383 records: the
// transaction goes on), or the application rolls back; or a failed
// execution is followed by the application's rollback or the database's.
// Then nothing, a plain row, a load of the same table (30 rows, bound) or
// of another; then a commit (ET in QUEL mode, COMMIT, the commit
// directive, the switch directive alone and with text), the commit
// directive once more, and the close. Only the commit of the transaction
// in which an execution failed tells that discard (595, with the rows),
// once, after saying that it committed; every other commit answers
// success; the tables hold what came after the discard.
//   node discardsweep.js <scratch folder> [check|all]
// with QM_LIBRARY_PATH (the library) and the QM_SERVER_* variables of
// with_server.sh. Prints a line per trial and the count line; exit status 1
// when a trial was told otherwise.
const fs = require('node:fs');
const path = require('node:path');
const { open, bindBlock } = require('./jshw');

const js = open(process.env.QM_LIBRARY_PATH);
const scratch = process.argv[2];
const all = process.argv[3] === 'all';
fs.mkdirSync(scratch, { recursive: true });

function params(extra) {
  return JSON.stringify({
    host: process.env.QM_SERVER_HOST,
    dbs_port: String(process.env.QM_SERVER_PORT),
    user: process.env.QM_SERVER_USER,
    password: process.env.QM_SERVER_PASSWORD,
    sslmode: 'DISABLE',
    cop: 'false',
    sessions: '2',
    ...extra,
  });
}

function connect(extra = {}) {
  const c = js.createConnection(0, '', params(extra));
  if (c.error !== null) throw new Error(c.error);
  return c.handle;
}

// Runs a request and closes its rows: its error, else the close's, or null.
function run(h, text, bind = null) {
  const r = js.createRows(0, h, text, bind);
  if (r.error !== null) return r.error;
  return js.closeRows(0, r.rows);
}

function runOk(h, text) {
  const e = run(h, text);
  if (e !== null) throw new Error(`${text}: ${e}`);
}

function count(h, table) {
  const r = js.createRows(0, h, `SELECT COUNT(*) FROM ${table}`, null);
  if (r.error !== null) return -1;
  const f = js.fetch(0, r.rows, -1);
  js.closeRows(0, r.rows);
  return f.error === null && f.block ? f.block.readInt32BE(1) : -1;
}

// One CSV execution of the load into `table`: rows first..first+n-1, the
// record nBad (from 1; 0: none) with a field too many.
function csvExecution(h, table, first, n, nBad) {
  const file = path.join(scratch, `discard_${first}.csv`);
  const lines = ['a,b'];
  for (let k = first; k < first + n; ++k) lines.push(k - first + 1 === nBad ? `${k},v${k},extra` : `${k},v${k}`);
  fs.writeFileSync(file, `${lines.join('\n')}\n`);
  const e = run(h, `{fn quelmark_require_rushfill}{fn quelmark_read_csv(${file})}INSERT INTO ${table} (a, b) VALUES (?, ?)`);
  fs.rmSync(file);
  return e;
}

const ROWS = 300, AFTER_ROWS = 30, SEGMENT = 16383;
const DISCARDS = ['db rollback', 'db rollback in text', 'execution', 'application', 'execution, rollback',
  'execution, db rollback'];
const AFTERS = ['nothing', 'a plain row', 'a load of the table', 'a load of another'];
const COMMITS = ['ET', 'COMMIT', '{fn quelmark_commit}', '{fn quelmark_nativesql}{fn quelmark_autocommit_on}',
  '{fn quelmark_autocommit_on}SELECT 1'];
const NOTE = 'The request succeeded and committed its transaction';

const judge = connect();
let trials = 0, bad = 0, nTable = 0;

function trial(ansi, d, w, commit) {
  ++nTable;
  const t = `jdl_${nTable}`, o = `jdo_${nTable}`, t2 = `jdm_${nTable}`;
  const tables = [t, o, t2];
  for (const x of tables) {
    runOk(judge, x === o ? `CREATE TABLE ${x} (a INTEGER PRIMARY KEY)` : `CREATE TABLE ${x} (a INTEGER, b VARCHAR(20))`);
  }
  const h = connect({ tmode: ansi ? 'ANSI' : 'DEFAULT' });
  runOk(h, '{fn quelmark_nativesql}{fn quelmark_autocommit_off}');
  const first = csvExecution(h, t, 1, ROWS, 0);
  if (first !== null) throw new Error(`the load before the discard: ${first}`);
  const failing = d === 'db rollback in text'
    ? 'SELECT 1; QM_ERROR 3110 The transaction was aborted by the user.; SELECT 2'
    : ansi ? 'QM_ERROR 2631 Transaction ABORTed due to deadlock.' : 'SELECT * FROM missing';
  const load = `"${t}"`, rows = `${ROWS} row(s)`;
  const named = (e) => e !== null && e.includes('[Error 595]') && e.includes(load) && e.includes(rows);
  let why = '';
  const errors = [];
  if (d === 'application') {
    const e = run(h, ansi ? 'ROLLBACK' : 'ABORT');
    if (e !== null) why = 'the rollback was told failed';
    errors.push(e);
  } else {
    const e = d.startsWith('db') ? run(h, failing) : csvExecution(h, t, ROWS + 1, SEGMENT + 100, SEGMENT + 50);
    errors.push(e);
    if (!named(e)) why = 'the discard was told otherwise';
    if (d === 'execution, rollback') {
      const e2 = run(h, ansi ? 'ROLLBACK' : 'ABORT');
      errors.push(e2);
      if (!why && e2 !== null) why = 'the rollback after the failed execution was told failed';
    } else if (d === 'execution, db rollback') {
      const e2 = run(h, failing);
      errors.push(e2);
      if (!why && (e2 === null || e2.includes('[Error 595]'))) why = 'the rollback of the database was told otherwise';
    }
  }
  let eAfter = null;
  if (w === 'a plain row') eAfter = run(h, `INSERT INTO ${o} VALUES (1)`);
  if (w === 'a load of the table' || w === 'a load of another') {
    eAfter = run(h, `{fn quelmark_require_rushfill}INSERT INTO ${w === 'a load of the table' ? t : t2} (a, b) VALUES (?, ?)`,
      bindBlock(1, AFTER_ROWS));
  }
  const eCommit = run(h, commit);
  const nCommit = tables.map((x) => count(judge, x));
  const eNext = run(h, '{fn quelmark_commit}');
  const nNext = tables.map((x) => count(judge, x));
  const eClose = js.close(0, h);
  const nClose = tables.map((x) => count(judge, x));
  errors.push(eAfter, eCommit, eNext, eClose);
  const want = [w === 'a load of the table' ? AFTER_ROWS : 0, w === 'a plain row' ? 1 : 0,
    w === 'a load of another' ? AFTER_ROWS : 0];
  const notice = d === 'execution';
  const toldNotice = eCommit !== null && eCommit.startsWith(NOTE) && named(eCommit);
  if (why) {
    // told already
  } else if (eAfter !== null) {
    why = 'the work after the discard failed';
  } else if (nCommit.join() !== want.join()) {
    why = `after the commit: ${nCommit.join('/')} rows`;
  } else if (notice ? !toldNotice : eCommit !== null) {
    why = notice ? 'the commit did not say it committed, then the discard' : 'the commit that committed told more';
  } else if (eNext !== null) {
    why = 'the next commit was told otherwise';
  } else if (eClose !== null) {
    why = 'the close failed';
  } else if (nNext.join() !== nCommit.join() || nClose.join() !== nCommit.join()) {
    why = 'the tables changed after the commit';
  }
  ++trials;
  if (why) ++bad;
  const told = eCommit === null ? 'ok' : toldNotice ? 'committed+595' : (/\[Error (\d+)\]/.exec(eCommit) || ['', 'uncoded'])[1];
  console.log(`${ansi ? 'ANSI' : 'QUEL'} ${d.padEnd(22)} then ${w.padEnd(19)} then ${commit.slice(0, 27).padEnd(27)} ` +
    `told ${told.padEnd(13)} rows ${nCommit.join('/')}${why ? `  <-- ${why}` : ''}`);
  if (why) {
    for (const e of errors) if (e !== null) console.log(`    ${e.split('\n').filter((l) => !l.startsWith(' at ')).join('\n    ').slice(0, 900)}`);
  }
  for (const x of tables) run(judge, `DROP TABLE ${x}`);
}

// Every combination ("all"), or each discard once, the work after it and
// the commits in turn ("check").
let turn = 0;
for (const ansi of [true, false]) {
  for (const d of DISCARDS) {
    const commits = COMMITS.filter((c) => !ansi || c !== 'ET');
    AFTERS.forEach((w, i) => {
      commits.forEach((c, j) => {
        if (all || (i === turn % AFTERS.length && j === turn % commits.length)) trial(ansi, d, w, c);
      });
    });
    ++turn;
  }
}
js.close(0, judge);
console.log(`node discard ${all ? 'all' : 'check'}: ${trials} trials, ${bad} told otherwise`);
process.exitCode = bad ? 1 : 0;
