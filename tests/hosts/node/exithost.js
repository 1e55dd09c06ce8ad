'use strict';
// By hand, for tests/hosts/exit_sweep.sh: a Node.js host of the jshw family
// that exits with process.exit(0) while the library's workers run.
//
//   QM_LIBRARY_PATH=<libquelmarksql.so> node exithost.js KIND MS
//
// Four handles each go round: an asynchronous connect (QM2 over TCP to the
// simulated server of with_server.sh), polled; for KIND request, an
// asynchronous request whose rows are read; an asynchronous close, polled.
// MS milliseconds after the start the host exits, whatever runs. Status 0
// when the process ended cleanly.
const { open } = require('./jshw');

const js = open(process.env.QM_LIBRARY_PATH);
const [kind, ms] = [process.argv[2], Number(process.argv[3])];
const params = JSON.stringify({
  host: process.env.QM_SERVER_HOST, dbs_port: process.env.QM_SERVER_PORT, user: process.env.QM_SERVER_USER,
  password: process.env.QM_SERVER_PASSWORD, sslmode: 'DISABLE', cop: 'false',
});

async function rounds() {
  for (;;) {
    const c = js.asyncConnect(0, '', params);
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
setTimeout(() => process.exit(0), ms);
