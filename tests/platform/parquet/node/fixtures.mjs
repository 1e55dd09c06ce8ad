// Writes the Parquet reader's fixtures with real writers and records what
// DuckDB's read_parquet reads from each file.
//
//   node fixtures.mjs write <dir>   the writers' files: <dir>/<case>.parquet
//   node fixtures.mjs dump <dir>    for every <dir>/*.parquet (also files the
//                                   tests made by hand), <case>.json with
//                                   DuckDB's rows in the canonical form below
//                                   (hyparquet's for flat files DuckDB
//                                   refuses), or {"error": text}
//   node fixtures.mjs all <dir>     both
//   node fixtures.mjs corpus <dir>  small files of the same kinds, the seeds
//                                   of the reader's fuzz target
//
// Canonical values (the C++ test builds the same from the reader's values):
// null; true/false; numbers for FLOAT and DOUBLE ("NaN", "Infinity",
// "-Infinity" as texts); "i:<n>" integers; "d:<digits>" decimals with their
// scale; "s:<text>" strings; "x:<hex>" bytes; "date:<days since 1970>";
// "time:<ns since midnight>"; "ts:<ns since 1970 UTC>"; "uuid:<text>";
// arrays for lists; [{"key":..,"value":..}] for maps; objects for structs.
import fs from 'node:fs'
import path from 'node:path'
import { DuckDBInstance, DuckDBTypeId } from '@duckdb/node-api'
import { parquetMetadata, parquetReadObjects } from 'hyparquet'
import { parquetWriteFile } from 'hyparquet-writer'

const [mode, dir] = process.argv.slice(2)
if (!['write', 'dump', 'all', 'corpus'].includes(mode) || !dir) {
  console.error('usage: node fixtures.mjs write|dump|all|corpus <dir>')
  process.exit(2)
}

const instance = await DuckDBInstance.create(':memory:')
const db = await instance.connect()
const quote = s => `'${s.replaceAll("'", "''")}'`

// ---------------------------------------------------------------------------
// DuckDB's files

// Every type DuckDB writes, with nulls, empty and null lists, null elements.
const TYPES_TABLE = `
CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy');
CREATE TABLE types AS
SELECT
  i::INTEGER AS id,
  CASE WHEN i % 11 = 3 THEN NULL ELSE i % 3 = 0 END AS b,
  CASE WHEN i % 13 = 1 THEN NULL ELSE (i % 256 - 128)::TINYINT END AS i8,
  (i * 7 % 65536 - 32768)::SMALLINT AS i16,
  CASE WHEN i % 5 = 0 THEN NULL ELSE (i * 104729 - 1000000)::INTEGER END AS i32,
  (i::BIGINT * 9007199254740 - 4000000000000000000)::BIGINT AS i64,
  (i % 256)::UTINYINT AS u8,
  (i * 31 % 65536)::USMALLINT AS u16,
  (i::UBIGINT * 2147483 % 4294967296)::UINTEGER AS u32,
  (i::UBIGINT * 7378697629483820 + 13)::UBIGINT AS u64,
  CASE WHEN i % 17 = 2 THEN NULL WHEN i = 4 THEN 'nan'::FLOAT WHEN i = 5 THEN '-inf'::FLOAT ELSE (i / 7.0)::FLOAT END AS f,
  CASE WHEN i = 6 THEN 'inf'::DOUBLE ELSE i * 1.0 / 3 - 100 END AS d,
  CASE WHEN i % 7 = 0 THEN NULL ELSE ((i * 37 % 19999) - 9999) * 0.01 END::DECIMAL(4, 2) AS dec4,
  ((((i * 7919) % 2000000) - 1000000) * 0.001::DECIMAL(9, 3))::DECIMAL(9, 3) AS dec9,
  (((i::BIGINT * 1000003) - 1234567) * 0.0001::DECIMAL(18, 4))::DECIMAL(18, 4) AS dec18,
  ((i::HUGEINT * 10000000000000000000) - 1) * 0.0000000001::DECIMAL(38, 10) AS dec38,
  CASE WHEN i % 9 = 4 THEN NULL ELSE 'text ' || i || repeat('é', i % 5) END AS s,
  ['red', 'green', 'blue', NULL][i % 4 + 1] AS cat,
  CASE WHEN i % 6 = 1 THEN NULL ELSE ('\\x00\\xFF' || (i % 100)::VARCHAR)::BLOB END AS bl,
  (DATE '1970-01-01' + (i * 37 - 40000)::INTEGER) AS dt,
  CASE WHEN i % 10 = 9 THEN NULL ELSE TIME '00:00:00' + INTERVAL (i * 1234567) MICROSECOND END AS t,
  TIMESTAMP '1969-12-31 23:59:59' + INTERVAL (i * 3600123457) MICROSECOND AS ts,
  (TIMESTAMP '2001-02-03 04:05:06' + INTERVAL (i * 1001) SECOND)::TIMESTAMP_MS AS ts_ms,
  (TIMESTAMP '1950-01-01 00:00:00' + INTERVAL (i * 86399) SECOND)::TIMESTAMP_S AS ts_s,
  make_timestamp_ns(9200000000123456789 - i::BIGINT * 1123456789123457) AS ts_ns,
  (TIMESTAMPTZ '2020-06-01 12:00:00+00' + INTERVAL (i) MINUTE) AS tstz,
  CASE WHEN i % 8 = 5 THEN NULL ELSE ('00000000-0000-4000-8000-' || lpad(printf('%x', i * 7777), 12, '0'))::UUID END AS u,
  ('{"k":' || i || '}')::JSON AS j,
  ['sad', 'ok', 'happy'][i % 3 + 1]::mood AS e,
  CASE WHEN i % 10 = 0 THEN NULL WHEN i % 10 = 1 THEN [] WHEN i % 10 = 2 THEN [NULL]
       ELSE [i, NULL, -i, i * 2] END::INTEGER[] AS li,
  CASE WHEN i % 4 = 0 THEN NULL ELSE ['a' || i, 'b,c', NULL] END AS ls,
  CASE WHEN i % 5 = 0 THEN NULL WHEN i % 5 = 1 THEN [[]] WHEN i % 5 = 2 THEN [NULL, [1]]
       ELSE [[i, i + 1], [NULL], [i * 3]] END::INTEGER[][] AS lli,
  CASE WHEN i % 6 = 0 THEN NULL ELSE MAP {'k' || (i % 3): i, 'z': NULL} END AS m,
  CASE WHEN i % 7 = 0 THEN NULL ELSE {'a': i, 'b': CASE WHEN i % 2 = 0 THEN NULL ELSE 'x' || i END} END AS st,
  CASE WHEN i % 3 = 0 THEN NULL ELSE [{'p': i, 'q': [i, i]}] END AS ls_st,
  NULL::INTEGER AS only_nulls
FROM range(2500) r(i);`

const CODECS = ['uncompressed', 'snappy', 'gzip', 'zstd', 'brotli', 'lz4', 'lz4_raw']

async function writeDuckdb() {
  await db.run(TYPES_TABLE)
  for (const version of ['V1', 'V2']) {
    for (const codec of CODECS) {
      const file = path.join(dir, `duckdb_${codec}_${version.toLowerCase()}.parquet`)
      await db.run(`COPY types TO ${quote(file)} (FORMAT parquet, COMPRESSION ${codec}, ROW_GROUP_SIZE 700, PARQUET_VERSION ${version})`)
    }
  }
  // Columns declared NOT NULL.
  await db.run(`CREATE TABLE req (a INTEGER NOT NULL, s VARCHAR NOT NULL, l INTEGER[] NOT NULL, d DOUBLE)`)
  await db.run(`INSERT INTO req SELECT i, 'v' || i, [i, i], CASE WHEN i % 2 = 0 THEN NULL ELSE i END FROM range(300) r(i)`)
  await db.run(`COPY req TO ${quote(path.join(dir, 'duckdb_required.parquet'))} (FORMAT parquet)`)
  // Many rows in few row groups: chunks of several pages, dictionaries that
  // fall back to plain pages.
  await db.run(`COPY (SELECT i AS id, md5(i::VARCHAR) || repeat('x', i % 50) AS s, i % 10 AS small,
                        CASE WHEN i % 3 = 0 THEN NULL ELSE [i, i + 1] END AS l
                      FROM range(120000) r(i))
                TO ${quote(path.join(dir, 'duckdb_pages_v1.parquet'))} (FORMAT parquet, ROW_GROUP_SIZE 100000)`)
  await db.run(`COPY (SELECT i AS id, md5(i::VARCHAR) || repeat('x', i % 50) AS s, i % 10 AS small, i / 3.0 AS d
                      FROM range(120000) r(i))
                TO ${quote(path.join(dir, 'duckdb_pages_v2.parquet'))} (FORMAT parquet, ROW_GROUP_SIZE 100000, PARQUET_VERSION V2, COMPRESSION zstd)`)
  // No rows at all.
  await db.run(`COPY (SELECT * FROM types LIMIT 0) TO ${quote(path.join(dir, 'duckdb_empty.parquet'))} (FORMAT parquet)`)
}

// ---------------------------------------------------------------------------
// hyparquet-writer's files

function writeHyp(name, options) {
  parquetWriteFile({ filename: path.join(dir, `${name}.parquet`), ...options })
}

function writeHyparquet() {
  const n = 300
  const ints = Array.from({ length: n }, (_, i) => i % 9 === 4 ? null : (i * 7919) % 4000 - 2000)
  const bigs = Array.from({ length: n }, (_, i) => i % 8 === 3 ? null : BigInt(i) * 123456789012345n - 9000000000000000n)
  const floats = Array.from({ length: n }, (_, i) => i % 10 === 7 ? null : Math.fround(i / 3 - 40))
  const doubles = Array.from({ length: n }, (_, i) => i % 11 === 2 ? null : i * 1.125 - 77.5)
  const strings = Array.from({ length: n }, (_, i) => i % 12 === 5 ? null : `prefix/shared/${Math.floor(i / 3)}/${'z'.repeat(i % 4)}`)
  const bools = Array.from({ length: n }, (_, i) => i % 13 === 6 ? null : i % 3 === 1)
  const fixed = Array.from({ length: n }, (_, i) => i % 7 === 0 ? null : new Uint8Array([i & 255, (i * 3) & 255, 0xa5]))

  // Every encoding the writer offers, in DATA_PAGE_V2 pages, with and without compression.
  for (const codec of ['UNCOMPRESSED', 'SNAPPY']) {
    writeHyp(`hyparquet_encodings_${codec.toLowerCase()}`, {
      codec,
      rowGroupSize: 120,
      pageSize: 256,
      columnData: [
        { name: 'plain_i32', data: ints, encoding: 'PLAIN' },
        { name: 'delta_i32', data: ints, encoding: 'DELTA_BINARY_PACKED' },
        { name: 'delta_i64', data: bigs, encoding: 'DELTA_BINARY_PACKED' },
        { name: 'dict_i32', data: ints.map(v => v === null ? null : v % 5), encoding: 'RLE_DICTIONARY' },
        { name: 'bss_f32', data: floats, encoding: 'BYTE_STREAM_SPLIT' },
        { name: 'bss_f64', data: doubles, encoding: 'BYTE_STREAM_SPLIT' },
        { name: 'dlba', data: strings, encoding: 'DELTA_LENGTH_BYTE_ARRAY' },
        { name: 'dba', data: strings, encoding: 'DELTA_BYTE_ARRAY' },
        { name: 'rle_bool', data: bools, encoding: 'RLE' },
        { name: 'plain_bool', data: bools.map(b => b === true), encoding: 'PLAIN' },
      ],
      schema: [
        { name: 'root', num_children: 10 },
        { name: 'plain_i32', type: 'INT32', repetition_type: 'OPTIONAL' },
        { name: 'delta_i32', type: 'INT32', repetition_type: 'OPTIONAL' },
        { name: 'delta_i64', type: 'INT64', repetition_type: 'OPTIONAL' },
        { name: 'dict_i32', type: 'INT32', repetition_type: 'OPTIONAL' },
        { name: 'bss_f32', type: 'FLOAT', repetition_type: 'OPTIONAL' },
        { name: 'bss_f64', type: 'DOUBLE', repetition_type: 'OPTIONAL' },
        { name: 'dlba', type: 'BYTE_ARRAY', converted_type: 'UTF8', repetition_type: 'OPTIONAL' },
        { name: 'dba', type: 'BYTE_ARRAY', converted_type: 'UTF8', repetition_type: 'OPTIONAL' },
        { name: 'rle_bool', type: 'BOOLEAN', repetition_type: 'OPTIONAL' },
        { name: 'plain_bool', type: 'BOOLEAN', repetition_type: 'REQUIRED' },
      ],
    })
  }

  // BYTE_STREAM_SPLIT on the types DuckDB does not read it for.
  writeHyp('hyparquet_bss', {
    codec: 'SNAPPY',
    rowGroupSize: 200,
    columnData: [
      { name: 'bss_i32', data: ints, encoding: 'BYTE_STREAM_SPLIT' },
      { name: 'bss_i64', data: bigs, encoding: 'BYTE_STREAM_SPLIT' },
      { name: 'bss_flba', data: fixed, encoding: 'BYTE_STREAM_SPLIT' },
    ],
    schema: [
      { name: 'root', num_children: 3 },
      { name: 'bss_i32', type: 'INT32', repetition_type: 'OPTIONAL' },
      { name: 'bss_i64', type: 'INT64', repetition_type: 'OPTIONAL' },
      { name: 'bss_flba', type: 'FIXED_LEN_BYTE_ARRAY', type_length: 3, repetition_type: 'OPTIONAL' },
    ],
  })
  // An INTEGER(12) annotation, which DuckDB refuses.
  writeHyp('hyparquet_int12', {
    columnData: [
      { name: 'int12', data: ints.map(v => v === null ? null : v % 2048) },
      { name: 'plain', data: ints },
    ],
    schema: [
      { name: 'root', num_children: 2 },
      { name: 'int12', type: 'INT32', logical_type: { type: 'INTEGER', bitWidth: 12, isSigned: true }, repetition_type: 'OPTIONAL' },
      { name: 'plain', type: 'INT32', repetition_type: 'OPTIONAL' },
    ],
  })

  // Legacy converted types and logical types the writer spells itself:
  // decimals on every physical type (3-byte fixed ones among them),
  // unsigned integers, times, UUID.
  const m = 120
  const seq = f => Array.from({ length: m }, (_, i) => f(i))
  writeHyp('hyparquet_types', {
    codec: 'SNAPPY',
    rowGroupSize: 50,
    columnData: [
      { name: 'dec_i32', data: seq(i => i % 6 === 1 ? null : (i * 37 - 2000) / 100) },
      { name: 'dec_i64', data: seq(i => BigInt(i) * 1234567890123n - 70000000000000n) },
      { name: 'dec_flba3', data: seq(i => i % 5 === 2 ? null : (i * 7919 % 160000 - 80000) / 100) },
      { name: 'dec_ba', data: seq(i => BigInt(i) ** 9n * (i % 2 ? -1n : 1n)) },
      { name: 'u8', data: seq(i => (i * 3) % 256) },
      { name: 'u16', data: seq(i => (i * 601) % 65536) },
      { name: 'u32', data: seq(i => (i * 35791394) % 4294967296) },
      { name: 'u64', data: seq(i => BigInt(i) * 153722867280912930n + 7n) },
      { name: 'i8', data: seq(i => i % 256 - 128) },
      { name: 'i16', data: seq(i => i * 541 % 65536 - 32768) },
      { name: 'date', data: seq(i => i * 401 - 20000) },
      { name: 'time_ms', data: seq(i => i * 719111 % 86400000) },
      { name: 'time_us', data: seq(i => BigInt(i) * 719111311n % 86400000000n) },
      { name: 'ts_ms', data: seq(i => i % 4 === 0 ? null : BigInt(i) * 86400123n - 1000000000n) },
      { name: 'ts_us', data: seq(i => BigInt(i) * 86400123456n - 5n) },
      { name: 'ts_ns', data: seq(i => BigInt(i) * 86400123456000n) },
      { name: 'uuid', data: seq(i => i % 3 === 0 ? null : `${(i * 2654435761 >>> 0).toString(16).padStart(8, '0')}-1234-4abc-8def-${i.toString(16).padStart(12, '0')}`) },
      { name: 'json', data: seq(i => ({ n: i, s: 'v' + i })) },
      { name: 'enum', data: seq(i => ['x', 'y', 'z'][i % 3]) },
      { name: 'raw', data: seq(i => new Uint8Array([i, 255 - i, 0])) },
    ],
    schema: [
      { name: 'root', num_children: 20 },
      { name: 'dec_i32', type: 'INT32', converted_type: 'DECIMAL', precision: 6, scale: 2, repetition_type: 'OPTIONAL' },
      { name: 'dec_i64', type: 'INT64', converted_type: 'DECIMAL', precision: 18, scale: 5, repetition_type: 'REQUIRED' },
      { name: 'dec_flba3', type: 'FIXED_LEN_BYTE_ARRAY', type_length: 3, converted_type: 'DECIMAL', precision: 6, scale: 2, repetition_type: 'OPTIONAL' },
      { name: 'dec_ba', type: 'BYTE_ARRAY', converted_type: 'DECIMAL', precision: 30, scale: 3, repetition_type: 'REQUIRED' },
      { name: 'u8', type: 'INT32', converted_type: 'UINT_8', repetition_type: 'REQUIRED' },
      { name: 'u16', type: 'INT32', converted_type: 'UINT_16', repetition_type: 'REQUIRED' },
      { name: 'u32', type: 'INT32', converted_type: 'UINT_32', repetition_type: 'REQUIRED' },
      { name: 'u64', type: 'INT64', converted_type: 'UINT_64', repetition_type: 'REQUIRED' },
      { name: 'i8', type: 'INT32', converted_type: 'INT_8', repetition_type: 'REQUIRED' },
      { name: 'i16', type: 'INT32', converted_type: 'INT_16', repetition_type: 'REQUIRED' },
      { name: 'date', type: 'INT32', converted_type: 'DATE', repetition_type: 'REQUIRED' },
      { name: 'time_ms', type: 'INT32', converted_type: 'TIME_MILLIS', repetition_type: 'REQUIRED' },
      { name: 'time_us', type: 'INT64', converted_type: 'TIME_MICROS', repetition_type: 'REQUIRED' },
      { name: 'ts_ms', type: 'INT64', converted_type: 'TIMESTAMP_MILLIS', repetition_type: 'OPTIONAL' },
      { name: 'ts_us', type: 'INT64', converted_type: 'TIMESTAMP_MICROS', repetition_type: 'REQUIRED' },
      { name: 'ts_ns', type: 'INT64', logical_type: { type: 'TIMESTAMP', isAdjustedToUTC: true, unit: 'NANOS' }, repetition_type: 'REQUIRED' },
      { name: 'uuid', type: 'FIXED_LEN_BYTE_ARRAY', type_length: 16, logical_type: { type: 'UUID' }, repetition_type: 'OPTIONAL' },
      { name: 'json', type: 'BYTE_ARRAY', converted_type: 'JSON', repetition_type: 'REQUIRED' },
      { name: 'enum', type: 'BYTE_ARRAY', converted_type: 'ENUM', repetition_type: 'REQUIRED' },
      { name: 'raw', type: 'FIXED_LEN_BYTE_ARRAY', type_length: 3, repetition_type: 'REQUIRED' },
    ],
  })

  // Lists whose element is named "item", a list of required elements and a
  // nested list.
  const k = 90
  writeHyp('hyparquet_lists', {
    codec: 'UNCOMPRESSED',
    rowGroupSize: 40,
    columnData: [
      { name: 'items', data: Array.from({ length: k }, (_, i) => i % 5 === 0 ? null : i % 5 === 1 ? [] : [i, null, i * 2]) },
      { name: 'req_items', data: Array.from({ length: k }, (_, i) => i % 4 === 0 ? null : i % 4 === 1 ? [] : ['a' + i, 'b']) },
      { name: 'nested', data: Array.from({ length: k }, (_, i) => i % 3 === 0 ? null : [[BigInt(i)], [], [BigInt(i), null]]) },
    ],
    schema: [
      { name: 'root', num_children: 3 },
      { name: 'items', repetition_type: 'OPTIONAL', converted_type: 'LIST', num_children: 1 },
      { name: 'list', repetition_type: 'REPEATED', num_children: 1 },
      { name: 'item', type: 'INT32', repetition_type: 'OPTIONAL' },
      { name: 'req_items', repetition_type: 'OPTIONAL', converted_type: 'LIST', logical_type: { type: 'LIST' }, num_children: 1 },
      { name: 'list', repetition_type: 'REPEATED', num_children: 1 },
      { name: 'element', type: 'BYTE_ARRAY', converted_type: 'UTF8', repetition_type: 'REQUIRED' },
      { name: 'nested', repetition_type: 'OPTIONAL', converted_type: 'LIST', num_children: 1 },
      { name: 'list', repetition_type: 'REPEATED', num_children: 1 },
      { name: 'element', repetition_type: 'OPTIONAL', converted_type: 'LIST', num_children: 1 },
      { name: 'list', repetition_type: 'REPEATED', num_children: 1 },
      { name: 'element', type: 'INT64', repetition_type: 'OPTIONAL' },
    ],
  })
}

// ---------------------------------------------------------------------------
// DuckDB's view of a file, in the canonical form

function hex(bytes) {
  return Buffer.from(bytes).toString('hex')
}

function decimalText(value, scale) {
  const neg = value < 0n
  let digits = (neg ? -value : value).toString()
  if (scale > 0) {
    digits = digits.padStart(scale + 1, '0')
    digits = digits.slice(0, digits.length - scale) + '.' + digits.slice(digits.length - scale)
  }
  return (neg ? '-' : '') + digits
}

function canon(v, type) {
  if (v === null || v === undefined) return null
  switch (type.typeId) {
    case DuckDBTypeId.BOOLEAN: return v
    case DuckDBTypeId.TINYINT: case DuckDBTypeId.SMALLINT: case DuckDBTypeId.INTEGER:
    case DuckDBTypeId.BIGINT: case DuckDBTypeId.UTINYINT: case DuckDBTypeId.USMALLINT:
    case DuckDBTypeId.UINTEGER: case DuckDBTypeId.UBIGINT: case DuckDBTypeId.HUGEINT:
    case DuckDBTypeId.UHUGEINT:
      return 'i:' + v.toString()
    case DuckDBTypeId.FLOAT: case DuckDBTypeId.DOUBLE:
      return Number.isFinite(v) ? v : String(v)
    case DuckDBTypeId.DECIMAL: return 'd:' + decimalText(v.value, v.scale)
    case DuckDBTypeId.VARCHAR: return 's:' + v
    case DuckDBTypeId.ENUM: return 's:' + v
    case DuckDBTypeId.BLOB: return 'x:' + hex(v.bytes)
    case DuckDBTypeId.DATE: return 'date:' + v.days
    case DuckDBTypeId.TIME: return 'time:' + (v.micros * 1000n)
    case DuckDBTypeId.TIME_NS: return 'time:' + v.nanos
    case DuckDBTypeId.TIME_TZ: return 'time:' + (v.micros * 1000n)
    case DuckDBTypeId.TIMESTAMP: case DuckDBTypeId.TIMESTAMP_TZ: return 'ts:' + (v.micros * 1000n)
    case DuckDBTypeId.TIMESTAMP_MS: return 'ts:' + (v.millis * 1000000n)
    case DuckDBTypeId.TIMESTAMP_S: return 'ts:' + (v.seconds * 1000000000n)
    case DuckDBTypeId.TIMESTAMP_NS: return 'ts:' + v.nanos
    case DuckDBTypeId.UUID: return 'uuid:' + v.toString()
    case DuckDBTypeId.LIST: case DuckDBTypeId.ARRAY:
      return v.items.map(x => canon(x, type.valueType))
    case DuckDBTypeId.MAP:
      return v.entries.map(e => ({ key: canon(e.key, type.keyType), value: canon(e.value, type.valueType) }))
    case DuckDBTypeId.STRUCT: {
      const o = {}
      type.entryNames.forEach((name, idx) => { o[name] = canon(v.entries[name], type.entryTypes[idx]) })
      return o
    }
    default:
      // JSON and other aliases of VARCHAR arrive as strings.
      if (typeof v === 'string') return 's:' + v
      throw new Error(`no canonical form for DuckDB type ${type.toString()}`)
  }
}

function canonPlain(v, element) {
  if (v === null || v === undefined) return null
  if (typeof v === 'boolean') return v
  if (typeof v === 'bigint') return 'i:' + v
  if (typeof v === 'number') {
    if (element.type === 'FLOAT' || element.type === 'DOUBLE') return Number.isFinite(v) ? v : String(v)
    return 'i:' + v
  }
  if (typeof v === 'string') return 's:' + v
  if (v instanceof Uint8Array) return 'x:' + hex(v)
  throw new Error(`no canonical form for ${typeof v} of column ${element.name}`)
}

async function readWithHyparquet(file) {
  const bytes = fs.readFileSync(file)
  const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength)
  const meta = parquetMetadata(buffer)
  const fields = meta.schema.slice(1)
  if (fields.some(f => f.num_children)) throw new Error('only flat files are read with hyparquet')
  const rows = await parquetReadObjects({ file: buffer, metadata: meta })
  return {
    reader: 'hyparquet',
    columns: fields.map(f => f.name),
    rows: rows.map(r => fields.map(f => canonPlain(r[f.name], f))),
  }
}

async function dumpAll() {
  for (const name of fs.readdirSync(dir).filter(f => f.endsWith('.parquet')).sort()) {
    const file = path.join(dir, name)
    let out
    try {
      const r = await db.runAndReadAll(`SELECT * FROM read_parquet(${quote(file)})`)
      const types = r.columnTypes()
      out = {
        columns: r.columnNames(),
        types: types.map(t => t.toString()),
        rows: r.getRows().map(row => row.map((v, c) => canon(v, types[c]))),
      }
    } catch (e) {
      // Files DuckDB refuses (an INTEGER(12) annotation, BYTE_STREAM_SPLIT
      // integers) are read with hyparquet instead; only flat columns of
      // integers, floats, strings and bytes are expected there.
      const duckdbError = String(e.message ?? e)
      try {
        out = await readWithHyparquet(file)
        out.duckdbError = duckdbError
      } catch (e2) {
        out = { error: duckdbError, hyparquetError: String(e2.message ?? e2) }
      }
    }
    fs.writeFileSync(file.replace(/\.parquet$/, '.json'), JSON.stringify(out))
  }
}

async function writeCorpus() {
  fs.mkdirSync(dir, { recursive: true })
  await db.run(TYPES_TABLE)
  for (const version of ['V1', 'V2']) {
    for (const codec of CODECS) {
      const file = path.join(dir, `duckdb_${codec}_${version.toLowerCase()}.parquet`)
      await db.run(`COPY (SELECT * FROM types LIMIT 12) TO ${quote(file)} (FORMAT parquet, COMPRESSION ${codec}, PARQUET_VERSION ${version})`)
    }
  }
  const n = 24
  writeHyp('hyparquet_encodings', {
    codec: 'UNCOMPRESSED',
    rowGroupSize: 10,
    columnData: [
      { name: 'delta', data: Array.from({ length: n }, (_, i) => i % 5 === 0 ? null : i * 37 - 400), encoding: 'DELTA_BINARY_PACKED' },
      { name: 'dlba', data: Array.from({ length: n }, (_, i) => 'v' + i), encoding: 'DELTA_LENGTH_BYTE_ARRAY' },
      { name: 'dba', data: Array.from({ length: n }, (_, i) => 'prefix' + (i >> 2)), encoding: 'DELTA_BYTE_ARRAY' },
      { name: 'bss', data: Array.from({ length: n }, (_, i) => i / 4), encoding: 'BYTE_STREAM_SPLIT' },
      { name: 'bool', data: Array.from({ length: n }, (_, i) => i % 3 === 0), encoding: 'RLE' },
      { name: 'list', data: Array.from({ length: n }, (_, i) => i % 4 === 0 ? null : [i, null]) },
    ],
    schema: [
      { name: 'root', num_children: 6 },
      { name: 'delta', type: 'INT32', repetition_type: 'OPTIONAL' },
      { name: 'dlba', type: 'BYTE_ARRAY', converted_type: 'UTF8', repetition_type: 'REQUIRED' },
      { name: 'dba', type: 'BYTE_ARRAY', converted_type: 'UTF8', repetition_type: 'REQUIRED' },
      { name: 'bss', type: 'DOUBLE', repetition_type: 'REQUIRED' },
      { name: 'bool', type: 'BOOLEAN', repetition_type: 'REQUIRED' },
      { name: 'list', repetition_type: 'OPTIONAL', converted_type: 'LIST', num_children: 1 },
      { name: 'list', repetition_type: 'REPEATED', num_children: 1 },
      { name: 'item', type: 'INT32', repetition_type: 'OPTIONAL' },
    ],
  })
}

if (mode === 'corpus') {
  await writeCorpus()
} else if (mode !== 'dump') {
  fs.mkdirSync(dir, { recursive: true })
  await writeDuckdb()
  writeHyparquet()
}
if (mode === 'dump' || mode === 'all') await dumpAll()
