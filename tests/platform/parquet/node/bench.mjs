// The Parquet read benchmark's files and DuckDB's read of them (scripts/bench.sh,
// tier B7; bench/parquet_bench.cpp reads the same files with our reader).
//
//   node bench.mjs write <dir> <rows>   bench_<codec>.parquet for the common codecs
//                                       (DuckDB's writer) and bench_hyp_<codec>.parquet
//                                       (hyparquet-writer: its own page and row-group
//                                       layout) for the codecs it can write here, and
//                                       bench_rs_<codec>.parquet (parquet-wasm, the Rust
//                                       parquet crate's writer: dictionary pages where
//                                       they pay, 128Ki-row groups) for every codec
//   node bench.mjs time <file> [name]   one JSON line: DuckDB on one thread running an
//                                       aggregate that decodes every value of every
//                                       column and materialises nothing (sums, string
//                                       lengths, timestamps as microseconds, dates as
//                                       days), after one unmeasured run
//   node bench.mjs import <file> <name> <csv|json|jsonl|parquet>
//                                       the same for the import benchmark's files
//                                       (bench/file_import.cpp): sums of the numbers,
//                                       lengths of the texts, the count of non-nulls
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import zlib from 'node:zlib'
import { DuckDBInstance } from '@duckdb/node-api'
import { parquetWriteFile } from 'hyparquet-writer'
import * as arrow from 'apache-arrow'
import * as pw from 'parquet-wasm'

const [mode, target, arg] = process.argv.slice(2)
const instance = await DuckDBInstance.create(':memory:', { threads: '1' })
const db = await instance.connect()
const quote = s => `'${s.replaceAll("'", "''")}'`

export const CODECS = ['uncompressed', 'snappy', 'zstd', 'gzip', 'lz4_raw']
// The second writer's codecs: snappy is built in, gzip comes from node:zlib.
export const HYP_CODECS = { uncompressed: 'UNCOMPRESSED', snappy: 'SNAPPY', gzip: 'GZIP' }

// The same rows as DuckDB's table below, written by hyparquet-writer.
function writeHyparquet(dir, rows) {
  const big = new BigInt64Array(rows), n = new Int32Array(rows), f = new Float64Array(rows)
  const dec = new BigInt64Array(rows), ts = new BigInt64Array(rows), d = new Int32Array(rows)
  const b = new Int32Array(rows), s16 = new Array(rows), s64 = new Array(rows), nul = new Array(rows)
  const epochUs = 946684800000000n  // 2000-01-01
  for (let i = 0; i < rows; ++i) {
    big[i] = BigInt(i) * 7919n
    n[i] = (i * 31) % 100000
    f[i] = i / 7
    dec[i] = (BigInt(i) * 1000003n) % 100000000000n
    ts[i] = epochUs + BigInt(i) * 1000003n
    d[i] = 10957 + (i % 10000)
    s16[i] = String(i).padStart(16, 'x')
    const h = crypto.createHash('md5').update(String(i)).digest('hex')
    s64[i] = h + h
    b[i] = i % 100
    nul[i] = i % 10 === 0 ? null : i
  }
  const schema = [
    { name: 'root', num_children: 10 },
    { name: 'big', type: 'INT64', repetition_type: 'REQUIRED' },
    { name: 'n', type: 'INT32', repetition_type: 'REQUIRED' },
    { name: 'f', type: 'DOUBLE', repetition_type: 'REQUIRED' },
    { name: 'dec', type: 'INT64', repetition_type: 'REQUIRED', converted_type: 'DECIMAL', scale: 4, precision: 18 },
    { name: 'ts', type: 'INT64', repetition_type: 'REQUIRED', converted_type: 'TIMESTAMP_MICROS' },
    { name: 'd', type: 'INT32', repetition_type: 'REQUIRED', converted_type: 'DATE' },
    { name: 's16', type: 'BYTE_ARRAY', repetition_type: 'REQUIRED', converted_type: 'UTF8' },
    { name: 's64', type: 'BYTE_ARRAY', repetition_type: 'REQUIRED', converted_type: 'UTF8' },
    { name: 'b', type: 'INT32', repetition_type: 'REQUIRED', converted_type: 'INT_8' },
    { name: 'nul', type: 'INT32', repetition_type: 'OPTIONAL' },
  ]
  const columnData = [
    { name: 'big', data: big }, { name: 'n', data: n }, { name: 'f', data: f }, { name: 'dec', data: dec },
    { name: 'ts', data: ts }, { name: 'd', data: d }, { name: 's16', data: s16 }, { name: 's64', data: s64 },
    { name: 'b', data: b }, { name: 'nul', data: nul },
  ]
  for (const [name, codec] of Object.entries(HYP_CODECS)) {
    parquetWriteFile({
      filename: path.join(dir, `bench_hyp_${name}.parquet`),
      columnData, schema, codec,
      compressors: { GZIP: bytes => zlib.gzipSync(bytes) },
    })
  }
}

// The third writer's codecs (the Rust parquet crate, through parquet-wasm).
export const RS_CODECS = {
  uncompressed: 'UNCOMPRESSED', snappy: 'SNAPPY', zstd: 'ZSTD', gzip: 'GZIP', lz4_raw: 'LZ4_RAW',
}

// The same rows again, as an Arrow table handed to the Rust writer.
function writeRust(dir, rows) {
  const big = new BigInt64Array(rows), n = new Int32Array(rows), f = new Float64Array(rows)
  const dec = new Uint32Array(rows * 4), ts = new BigInt64Array(rows), d = new Int32Array(rows)
  const b = new Int8Array(rows), s16 = new Array(rows), s64 = new Array(rows), nul = new Array(rows)
  const epochUs = 946684800000000n  // 2000-01-01
  for (let i = 0; i < rows; ++i) {
    big[i] = BigInt(i) * 7919n
    n[i] = (i * 31) % 100000
    f[i] = i / 7
    const v = (BigInt(i) * 1000003n) % 100000000000n  // below 2^64: two words of the 128-bit decimal
    dec[4 * i] = Number(v & 0xffffffffn)
    dec[4 * i + 1] = Number(v >> 32n)
    ts[i] = epochUs + BigInt(i) * 1000003n
    d[i] = 10957 + (i % 10000)
    s16[i] = String(i).padStart(16, 'x')
    const h = crypto.createHash('md5').update(String(i)).digest('hex')
    s64[i] = h + h
    b[i] = i % 100
    nul[i] = i % 10 === 0 ? null : i
  }
  const table = new arrow.Table({
    big: arrow.makeVector(big),
    n: arrow.makeVector(n),
    f: arrow.makeVector(f),
    dec: arrow.makeVector(arrow.makeData({ type: new arrow.Decimal(4, 18, 128), length: rows, data: dec })),
    ts: arrow.makeVector(arrow.makeData({ type: new arrow.TimestampMicrosecond(), length: rows, data: ts })),
    d: arrow.makeVector(arrow.makeData({ type: new arrow.DateDay(), length: rows, data: d })),
    s16: arrow.vectorFromArray(s16, new arrow.Utf8()),
    s64: arrow.vectorFromArray(s64, new arrow.Utf8()),
    b: arrow.makeVector(b),
    nul: arrow.vectorFromArray(nul, new arrow.Int32()),
  })
  const ipc = arrow.tableToIPC(table, 'stream')
  for (const [name, codec] of Object.entries(RS_CODECS)) {
    const props = new pw.WriterPropertiesBuilder()
      .setCompression(pw.Compression[codec])
      .setMaxRowGroupSize(128 * 1024)
      .build()
    // writeParquet takes the table it is given: each file gets its own.
    fs.writeFileSync(path.join(dir, `bench_rs_${name}.parquet`), pw.writeParquet(pw.Table.fromIPCStream(ipc), props))
  }
}

if (mode === 'write') {
  const rows = Number(arg)
  fs.mkdirSync(target, { recursive: true })
  // The columns of the other tiers' schema (bench/BenchSchema.h), in Parquet.
  await db.run(`CREATE TABLE bench AS SELECT
      i::BIGINT * 7919 AS big, (i * 31 % 100000)::INTEGER AS n, i / 7.0 AS f,
      ((i * 1000003) % 100000000000)::DECIMAL(18, 4) / 10000 AS dec,
      TIMESTAMP '2000-01-01' + INTERVAL (i * 1000003) MICROSECOND AS ts,
      DATE '2000-01-01' + (i % 10000)::INTEGER AS d,
      lpad(i::VARCHAR, 16, 'x') AS s16, repeat(md5(i::VARCHAR), 2) AS s64,
      (i % 100)::TINYINT AS b, CASE WHEN i % 10 = 0 THEN NULL ELSE i::INTEGER END AS nul
    FROM range(${rows}) r(i)`)
  for (const codec of CODECS) {
    await db.run(`COPY bench TO ${quote(path.join(target, `bench_${codec}.parquet`))} (FORMAT parquet, COMPRESSION ${codec})`)
  }
  writeHyparquet(target, rows)
  writeRust(target, rows)
} else if (mode === 'time' || mode === 'import') {
  // Every value of every column is decoded and folded; nothing is kept.
  let sql
  if (mode === 'time') {
    sql = `SELECT count(*)::BIGINT AS rows, sum(big)::DOUBLE, sum(n)::DOUBLE, sum(f), sum(dec)::DOUBLE,
        sum(epoch_us(ts))::DOUBLE, sum(d - DATE '1970-01-01')::DOUBLE, sum(strlen(s16))::DOUBLE,
        sum(strlen(s64))::DOUBLE, sum(b)::DOUBLE, count(nul)::DOUBLE, sum(nul)::DOUBLE
      FROM read_parquet(${quote(target)})`
  } else {
    // The import benchmark's files (bench/file_import.cpp): id, big, f, s, n.
    const format = process.argv[5]
    const cols = `id INTEGER, big BIGINT, f DOUBLE, s VARCHAR, n INTEGER`
    const from = {
      csv: `read_csv(${quote(target)}, header = true, delim = ',', quote = '"',
              columns = {'id': 'INTEGER', 'big': 'BIGINT', 'f': 'DOUBLE', 's': 'VARCHAR', 'n': 'INTEGER'})`,
      json: `read_json(${quote(target)}, format = 'array',
               columns = {'id': 'INTEGER', 'big': 'BIGINT', 'f': 'DOUBLE', 's': 'VARCHAR', 'n': 'INTEGER'})`,
      jsonl: `read_json(${quote(target)}, format = 'newline_delimited',
                columns = {'id': 'INTEGER', 'big': 'BIGINT', 'f': 'DOUBLE', 's': 'VARCHAR', 'n': 'INTEGER'})`,
      parquet: `read_parquet(${quote(target)})`,
    }[format]
    if (!from) {
      console.error(`bench.mjs: no import format ${format} (${cols})`)
      process.exit(2)
    }
    sql = `SELECT count(*)::BIGINT AS rows, sum(id)::DOUBLE, sum(big)::DOUBLE, sum(f), sum(strlen(s))::DOUBLE,
        count(n)::DOUBLE, sum(n)::DOUBLE FROM ${from}`
  }
  await db.run('SET threads = 1')
  await db.runAndReadAll(sql)
  const cpu0 = process.cpuUsage()
  const t0 = process.hrtime.bigint()
  const reader = await db.runAndReadAll(sql)
  const wall = Number(process.hrtime.bigint() - t0) / 1e9
  const cpu = process.cpuUsage(cpu0)
  console.log(JSON.stringify({
    name: arg ?? 'duckdb',
    rows: Number(reader.getRows()[0][0]),
    bytes: fs.statSync(target).size,
    wall_s: wall,
    cpu_s: (cpu.user + cpu.system) / 1e6,
    rss_kib: process.resourceUsage().maxRSS,
  }))
} else {
  console.error('usage: node bench.mjs write <dir> <rows> | time <file> [name] | import <file> <name> <format>')
  process.exit(2)
}
