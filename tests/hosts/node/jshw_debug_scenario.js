'use strict';
// Child of jshw_host_test.js: a failed asynchronous connect, a good one and
// an asynchronous close, with the log bits of argv[2]; the binding layer's
// lines go to this process's standard output.
//   node jshw_debug_scenario.js <uLog> <connection parameters JSON>
const { open } = require('./jshw');

async function main() {
  const uLog = Number(process.argv[2]);
  const good = process.argv[3];
  const bad = JSON.stringify({ ...JSON.parse(good), password: 'wrong-password' });
  const js = open(process.env.QM_LIBRARY_PATH);

  const failed = js.asyncConnect(uLog, '', bad);
  const p1 = await js.awaitConnection(uLog, failed.handle);
  if (p1.error === null) throw new Error('the connect with a wrong password succeeded');

  const c = js.asyncConnect(uLog, '', good);
  const p2 = await js.awaitConnection(uLog, c.handle);
  if (p2.ready !== 1) throw new Error(`connect failed: ${p2.error}`);
  const e = js.asyncClose(uLog, c.handle);
  if (e !== null) throw new Error(e);
  const p3 = await js.awaitConnection(uLog, c.handle);
  if (p3.ready !== 1) throw new Error(`close failed: ${p3.error}`);
  process.stdout.write('SCENARIO DONE\n');
}

main().catch((e) => {
  process.stderr.write(`${e.stack}\n`);
  process.exit(1);
});
