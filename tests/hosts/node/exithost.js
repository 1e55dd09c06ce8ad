'use strict';
// By hand, for tests/hosts/exit_sweep.sh: a Node.js host of the jshw family
// that ends while the library's workers run.
//
//   QM_LIBRARY_PATH=<libquelmarksql.so> node exithost.js KIND MS
//
// Four handles each go round: an asynchronous connect (QM2 over TCP to the
// simulated server of with_server.sh), polled; for KIND request, an
// asynchronous request whose rows are read; an asynchronous close, polled.
// MS milliseconds after the start the host exits with process.exit(0),
// whatever runs. For KIND end, the host does not exit: at MS each handle
// starts one more asynchronous connect and no longer polls, so the event
// loop runs dry and Node.js ends on its own while the workers connect.
// Status 0 when the process ended cleanly.
const { open } = require('./jshw');

const js = open(process.env.QM_LIBRARY_PATH);
const [kind, ms] = [process.argv[2], Number(process.argv[3])];
const params = JSON.stringify({
  host: process.env.QM_SERVER_HOST, dbs_port: process.env.QM_SERVER_PORT, user: process.env.QM_SERVER_USER,
  password: process.env.QM_SERVER_PASSWORD, sslmode: 'DISABLE', cop: 'false',
});
let ending = false;

async function rounds() {
  for (;;) {
    const c = js.asyncConnect(0, '', params);
    if (ending) return; // the connect runs on; nothing waits for it
    if (c.error !== null || (await js.awaitConnection(0, c.handle)).error !== null) continue;
    if (kind === 'request' && js.asyncExecute(0, c.handle, 'SELECT 1', null).error === null) {
      const p = await js.awaitRows(0, c.handle);
      if (p.error === null) {
        js.fetch(0, p.rows, -1);
        js.closeRows(0, p.rows);
      }
    }
    if (js.asyncClose(0, c.handle) === null) await js.awaitConnection(0, c.handle);
  }
}

for (let i = 0; i < 4; i++) rounds();
if (kind === 'end') setTimeout(() => { ending = true; }, ms);
else setTimeout(() => process.exit(0), ms);
