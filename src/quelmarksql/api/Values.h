// The front doors' face of the driver core: typed values, host values, and
// the binary row format of the hosts.
//
// A typed value (QuelmarkValue) is what the driver's rows hand out per
// column when "quelmark_values" is on, and what a front door may bind; a
// host value (HostValue) is one bind value or column value in the kinds the
// hosts exchange. The database-interface layer carries both as its own
// values (ToDbiValue, FromDbiValue).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/dbi/Value.h"
#include "quelmarksql/values/HostValue.h"  // HostValue and its kinds; QuelmarkValue
#include "quelmarksql/values/ValueParsers.h"

namespace quelmarksql::api {

using quelmarksql::ByteSeq;
using quelmarksql::byteSpan;
using quelmarksql::HostBatch;
using quelmarksql::HostBatchRows;
using quelmarksql::HostNull;
using quelmarksql::HostNullFloat64;
using quelmarksql::HostNullInt64;
using quelmarksql::HostNullString;
using quelmarksql::HostOther;
using quelmarksql::HostRawBytes;
using quelmarksql::HostValue;
using quelmarksql::HwValue;
using quelmarksql::makeByteSeq;
using quelmarksql::QuelmarkValue;

// A NUMBER typed value (cooked type 604) of a decimal text; a text that is
// not a decimal number gives a value that carries the parse error in m_err.
QuelmarkValue ParseQuelmarkValueNumber(std::string_view s);
// A null of a cooked type (uCookedDataType, precision, interval digits,
// scale, byte count): sent with that type, its field as wide as the type's.
using quelmarksql::newQuelmarkBoundNull;
// A date, time or timestamp typed value (cooked types 748, 760, 764, 768,
// 772) of its text, carrying the failure in m_err when the text names no
// such value (2023-02-29, 24:00:00).
using quelmarksql::ParseQuelmarkValueTimeText;

// Bind values into the database-interface layer: nulls, integers, doubles,
// texts, bytes, typed values and batches of rows; the kinds the driver
// refuses keep their names so that its refusal can name them.
qm::dbi::Value ToDbiValue(const HostValue& v);
// The same from a value the caller gives up: texts are moved, and a batch
// nobody else holds is taken row by row, each row released once converted.
qm::dbi::Value ToDbiValue(HostValue&& v);
// A batch of rows the caller gives up, handed over whole: the rows are not
// rebuilt in the layer's form and back, so the hand-over costs the same for
// any number of rows. The driver reads it as ToDbiValue's batch.
qm::dbi::Value BatchArgument(HostBatchRows&& rows);
// A column value out of the layer: typed values and the native kinds; any
// other kind becomes a refused kind with its name.
HostValue FromDbiValue(const qm::dbi::Value& v);

// The binary row format of the generic, Node.js and R hosts. Appends one
// row to paby: each value as a tag and payload, then "Z". A typed value is
// written as AsHwType makes it, its cooked type choosing among the text tags
// (M decimal and number, U date, V time, W time with time zone, X timestamp,
// Y timestamp with time zone, S any other text); with log bit 2 a DEBUG
// line per column. Big-endian unless bLittleEndian (R).
void SerializeRow(std::uint64_t uLog, std::vector<std::uint8_t>& paby, std::span<const HostValue> aoColumnValues,
                  bool bLittleEndian);
// Appends tag L and n: 8 bytes big-endian, or in little-endian mode the
// length of n's decimal text (8 bytes) and the text.
void SerializeLong(std::vector<std::uint8_t>& paby, std::int64_t n, bool bLittleEndian);

}  // namespace quelmarksql::api
