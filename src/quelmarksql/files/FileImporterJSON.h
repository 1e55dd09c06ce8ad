// The JSON readers: a file holding one array of objects (file type 3) and a
// file holding one object per line (JSON lines, file type 4). Each object
// becomes a record of VARCHAR values, one per destination column of the
// INSERT, matched by name.
//
// The schema comes from the first record that has no duplicate key: every
// key of it, at any depth, is a column candidate under its bare name (an
// object's key as well as the keys inside it); names must be unique across
// the record and objects may nest 50 levels deep. Each destination column
// must name one of them exactly. Later records are read against that schema:
// a column (or an object on its way) that is missing skips the record.
//
// Values: a string gives its text (escapes resolved), null gives a null,
// anything else (numbers, true, false, objects, arrays) its JSON text as
// written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/json/JsonText.h"
#include "quelmarksql/files/BufferedFile.h"
#include "quelmarksql/files/FileImporterBase.h"

namespace quelmarksql {

// Where a destination column sits in a record.
struct jsonFieldPath {
  std::vector<std::string> m_aKeys;  // the objects from the top down to the one holding the column
  std::string m_sColName;            // the column's key (the destination column name)
  std::vector<std::string> m_asParentPathPrefixes;  // keys 0..j joined by a zero byte, per depth j
  bool operator==(const jsonFieldPath&) const = default;
};

// The deepest nesting of objects in a first record, the top object included.
inline constexpr int MAX_JSON_SCHEMA_DEPTH = 50;

// The first key that occurs twice in one object of the text, at any depth,
// or the empty string (also for a text that does not read as JSON).
std::string checkDuplicateKeysAllLevels(std::string_view raw);
// The storage of the check, kept by a reader from one record to the next.
struct DuplicateKeyScratch {
  struct Frame {
    std::vector<std::string> asKeys;  // the first keys of the object, compared one by one
    std::size_t nKeys = 0;
    std::unordered_set<std::string> setKeys;  // every key, once the object has many
    bool bObject = false;
    bool bExpectKey = false;
  };
  std::vector<Frame> aFrames;
  std::string sUnescaped;
};
std::string checkDuplicateKeysAllLevels(std::string_view raw, DuplicateKeyScratch& scratch);
// The paths of the destination columns in the first record (errors: the
// M_006, M_008, M_011, M_015 and M_016 texts).
qm::Result<std::vector<jsonFieldPath>> compileJSONSchema(std::string_view rawRecord,
                                                         const std::vector<std::string>& aParamNames,
                                                         std::string_view sFileType, std::string_view sFileName,
                                                         std::int64_t nRecordNumber);
// The value of one member's raw text and its byte count.
QuelmarkValue jsonRawBytesToQuelmarkValue(std::string_view raw, std::uint64_t& nByteCount);

// What the two JSON readers share: the schema, the values, the errors.
class fileImporterJSONBase : public fileImporterBase {
 public:
  void setParamNames(std::vector<std::string> aParamNames) override { m_aParamNames = std::move(aParamNames); }
  std::string String() const override;

  static constexpr std::size_t kReadBufferSize = 262144;

 protected:
  fileImporterJSONBase(OpenDataFile& file, std::int32_t nFileType, const ParameterDataTypes& mapParmDataTypes,
                       std::vector<std::string> aParamNames);

  bool atRecordLimit(std::size_t nSegmentRecords) const override {
    return static_cast<std::int64_t>(nSegmentRecords) >= MAX_SEGMENT_RECORDS;
  }
  qm::Error endOfFileError(std::size_t nSegmentRecords, bool bRecordsSkipped) override;

  // "JSON" or "JSONL".
  std::string_view fileTypeName() const { return m_nFileType == FILE_TYPE_JSONL ? "JSONL" : "JSON"; }
  // M_006 for the current record.
  qm::Error parseError(const std::string& sReaderError) const;
  // The record of one object's text (the text must stay put meanwhile).
  RecordStep recordFromText(std::string_view text, std::vector<QuelmarkValue>& aRecord);

  DataFileReader m_reader;

 private:
  qm::Error compileSchema(std::string_view text);

  std::vector<std::string> m_aParamNames;
  std::vector<jsonFieldPath> m_aCompiledPaths;
  bool m_bSchemaCompiled = false;
  std::vector<std::size_t> m_aTopSlot;  // per path: its slot among the top-level keys it needs
  std::unordered_map<std::string, std::size_t> m_mapTopKeySlot;  // top-level key -> slot
  std::vector<std::string_view> m_aTopValues;  // per slot: the member's raw text this record
  std::vector<bool> m_abTopPresent;
  std::unordered_map<std::string, std::unordered_map<std::string, std::string_view>> m_mapParentCache;
  DuplicateKeyScratch m_duplicateKeys;
};

class fileImporterJSON final : public fileImporterJSONBase {
 public:
  fileImporterJSON(OpenDataFile& file, const ParameterDataTypes& mapParmDataTypes, std::vector<std::string> aParamNames);
  // The opening checks: white space, then the array's opening bracket.
  qm::Error open();

 protected:
  RecordStep processRecord(std::vector<QuelmarkValue>& aRecord) override;

 private:
  class Source : public qm::json::ByteSource {
   public:
    explicit Source(DataFileReader& r) : m_r(r) {}
    std::span<const std::uint8_t> Peek() override { return m_r.peek(); }
    void Consume(std::size_t n) override { m_r.consume(n); }
    qm::Error Err() const override { return m_r.err(); }

   private:
    DataFileReader& m_r;
  };
  // After the array's closing bracket only white space may follow: other
  // bytes mean the file is not the one array it should be.
  qm::Error checkNothingAfterArray();

  Source m_source;
  qm::json::ArrayStream m_decoder;
  std::string m_sElement;
  bool m_bAfterArrayChecked = false;
};

class fileImporterJSONL final : public fileImporterJSONBase {
 public:
  fileImporterJSONL(OpenDataFile& file, const ParameterDataTypes& mapParmDataTypes,
                    std::vector<std::string> aParamNames);
  // The opening checks: the first byte that is not white space.
  qm::Error open();

 protected:
  RecordStep processRecord(std::vector<QuelmarkValue>& aRecord) override;

 private:
  // The next line with content, without its line end; false at the end.
  qm::Result<bool> readNextLine();
  std::string m_sLine;
};

}  // namespace quelmarksql
