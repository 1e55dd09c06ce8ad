// Runs SQL on an in-memory DuckDB: the Parquet files that tests of other
// folders need (the data-file importer's tests and the import benchmark)
// are written with COPY ... TO '<path>' (FORMAT parquet).
//
//   node sql.mjs <file.sql>    every statement of the file, in order
//   node sql.mjs -e '<sql>'    the statements given
import fs from 'node:fs'
import { DuckDBInstance } from '@duckdb/node-api'

const args = process.argv.slice(2)
let sql
if (args.length === 2 && args[0] === '-e') {
  sql = args[1]
} else if (args.length === 1) {
  sql = fs.readFileSync(args[0], 'utf8')
} else {
  console.error("usage: node sql.mjs <file.sql> | -e '<sql>'")
  process.exit(2)
}
const instance = await DuckDBInstance.create(':memory:', { threads: '1' })
const db = await instance.connect()
await db.run(sql)
