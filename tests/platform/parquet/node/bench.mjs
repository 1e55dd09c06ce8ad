// The Parquet read benchmark's files and DuckDB's read of them (scripts/bench.sh,
// tier B7; bench/parquet_bench.cpp reads the same files with our reader).
//
//   node bench.mjs write <dir> <rows>   bench_<codec>.parquet for the common codecs
//   node bench.mjs time <file> [name]   one JSON line: DuckDB's read_parquet of the
//                                       whole file into a materialized result,
//                                       on one thread, after one unmeasured read
import fs from 'node:fs'
import path from 'node:path'
import { DuckDBInstance } from '@duckdb/node-api'

const [mode, target, arg] = process.argv.slice(2)
const instance = await DuckDBInstance.create(':memory:', { threads: '1' })
const db = await instance.connect()
const quote = s => `'${s.replaceAll("'", "''")}'`

export const CODECS = ['uncompressed', 'snappy', 'zstd', 'gzip', 'lz4_raw']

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
} else if (mode === 'time') {
  const sql = `SELECT * FROM read_parquet(${quote(target)})`
  await db.run(sql)
  const cpu0 = process.cpuUsage()
  const t0 = process.hrtime.bigint()
  const result = await db.run(sql)
  const wall = Number(process.hrtime.bigint() - t0) / 1e9
  const cpu = process.cpuUsage(cpu0)
  console.log(JSON.stringify({
    name: arg ?? 'duckdb',
    rows: Number(result.rowCount),
    bytes: fs.statSync(target).size,
    wall_s: wall,
    cpu_s: (cpu.user + cpu.system) / 1e6,
    rss_kib: process.resourceUsage().maxRSS,
  }))
} else {
  console.error('usage: node bench.mjs write <dir> <rows> | time <file> [name]')
  process.exit(2)
}
