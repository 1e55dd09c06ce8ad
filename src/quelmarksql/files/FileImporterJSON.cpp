/*
 * Reads a file holding one JSON array of objects into records of VARCHAR values, one value per
 * named column. open has to succeed before processRecord, which takes one array element at a time
 * and hands its text to recordFromText. There the text is checked for repeated keys, the first
 * record that passes fixes the path to each column, and later records are read along those paths.
 * Values are found through views into the record's text, so that text must stay unchanged until
 * recordFromText returns. An error either condemns a single record or ends the reading, as the
 * flags of RecordStep tell.
 */
#include "quelmarksql/files/FileImporterJSON.h"

#include <map>

#include "platform/Format.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"

namespace quelmarksql {

namespace {

using qm::json::Tokenizer;

qm::Error messageError(const ErrorDescriptor& d) { return qm::Error::New(d.Message()); }

// A byte as M_007 shows it: between single quotes, escaped when it cannot be shown.
std::string quotedByte(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  // Control bytes, DEL and bytes from 0x80 on end up here; a line feed becomes '\x0a'.
  return qm::Sprintf("'\\x%02x'", static_cast<unsigned>(c));
}

// Collects from one record the path of each key that can be reached through objects. A name must
// be unique over the whole record and not just within its object, because a column is later looked
// up by name alone: {"a":1,"b":{"a":2}} is refused with M_015.
struct SchemaWalk {
  std::string_view sFileType;
  std::string_view sFileName;
  std::int64_t nRecordNumber = 0;
  std::map<std::string, jsonFieldPath> leafNameToPath;
  std::unordered_set<std::string> seenNames;

  qm::Error readError(const qm::Error& e) const {
    return messageError(Rep4(M_006, sFileType, nRecordNumber, sFileName, e.Text()));
  }

  // The tokenizer stands after the opening brace of an object.
  qm::Error compileJSONLeafPaths(Tokenizer& dec, std::vector<std::string>& parentKeys, int depth) {
    // The record's own object has depth 1. The check comes before anything is read, so it also
    // bounds the recursion.
    if (depth > MAX_JSON_SCHEMA_DEPTH) return messageError(Rep2(M_016, MAX_JSON_SCHEMA_DEPTH, sFileName));
    std::string scratch;
    for (;;) {
      const int c = dec.PeekByte();
      // The closing brace is left unread. That does no harm, since a nested object is walked with
      // a tokenizer of its own.
      if (c < 0 || c == '}' || c == ']') return {};
      Tokenizer::Token tok;
      auto r = dec.Next(tok);
      if (!r.ok()) return readError(r.error());
      std::string_view key;
      if (!*r || tok.kind != Tokenizer::Kind::String || !qm::json::StringText(tok.text, scratch, key))
        return readError(qm::Error::New(qm::Sprintf("expected an object key, found %v", tok.text)));
      std::string sKey(key);
      if (!seenNames.insert(sKey).second) return messageError(Rep2(M_015, sKey, sFileName));
      auto raw = dec.NextRaw();
      if (!raw.ok()) return readError(raw.error());
      const std::string_view value = qm::json::TrimSpace(*raw);
      jsonFieldPath path;
      path.m_aKeys = parentKeys;
      path.m_sColName = sKey;
      // Keys that hold objects are entered as well as leaves, so a column may name an object and
      // then receives its JSON text. An array is entered as one value; its elements are not
      // searched for names.
      leafNameToPath[sKey] = std::move(path);
      if (!value.empty() && value.front() == '{') {
        // NextRaw has already moved dec past the whole value, so the nested object gets a second
        // tokenizer over its text. The opening brace is taken here because the walk expects to
        // start behind it.
        Tokenizer sub(value);
        Tokenizer::Token open;
        auto o = sub.Next(open);
        if (!o.ok()) return readError(o.error());
        // parentKeys is shared by the whole recursion and holds the way down to the current
        // object. For {"a":1,"b":{"c":2}} the path of c gets the parents [b], while a and b get
        // none. The pop restores it for the members that follow.
        parentKeys.push_back(sKey);
        qm::Error err = compileJSONLeafPaths(sub, parentKeys, depth + 1);
        parentKeys.pop_back();
        if (err) return err;
      }
    }
  }
};

}  // namespace

// For a single check; recordFromText passes a scratch of its own to reuse the storage between
// records.
std::string checkDuplicateKeysAllLevels(std::string_view raw) {
  DuplicateKeyScratch scratch;
  return checkDuplicateKeysAllLevels(raw, scratch);
}

// Returns the first key that occurs twice in the same object, or an empty string. A text the
// tokenizer cannot read also gives an empty string, so that result does not prove the text well
// formed. The same key in two different objects is no duplicate here.
std::string checkDuplicateKeysAllLevels(std::string_view raw, DuplicateKeyScratch& scratch) {
  using Frame = DuplicateKeyScratch::Frame;
  // An object's first keys are compared one by one (records are mostly
  // small objects: no hashing, and the strings keep their storage from one
  // record to the next); past this many, every key goes into a set.
  constexpr std::size_t kComparedKeys = 16;
  // Frames are kept for every level (the text's nesting is bounded by the
  // JSON reader), so keys are compared at any depth.
  std::vector<Frame>& frames = scratch.aFrames;
  // Number of open containers; the innermost is frames[nDepth - 1]. Frames above it are leftovers
  // kept for their storage.
  std::size_t nDepth = 0;
  Tokenizer dec(raw);
  // True when the key was seen in the frame already; else it is added.
  auto seen = [](Frame& f, std::string_view key) {
    if (f.nKeys < kComparedKeys) {
      for (std::size_t i = 0; i < f.nKeys; ++i) {
        if (f.asKeys[i] == key) return true;
      }
      if (f.nKeys == f.asKeys.size()) f.asKeys.emplace_back();
      f.asKeys[f.nKeys++].assign(key);
      // asKeys never grows past kComparedKeys, so at this point all its entries belong to the
      // current object. The 16th key copies them into the set, nKeys stays at 16, and from the
      // 17th key on only the set is asked.
      if (f.nKeys == kComparedKeys) f.setKeys.insert(f.asKeys.begin(), f.asKeys.end());
      return false;
    }
    return !f.setKeys.emplace(key).second;
  };
  for (;;) {
    Tokenizer::Token tok;
    auto r = dec.Next(tok);
    if (!r.ok() || !*r) return {};
    switch (tok.kind) {
      case Tokenizer::Kind::BeginArray:
      case Tokenizer::Kind::BeginObject: {
        if (nDepth == frames.size()) frames.emplace_back();
        // The reference is taken after frames may have grown, since growth would invalidate it.
        // Setting nKeys to 0 is enough to forget the old keys: entries from nKeys on are not
        // compared.
        Frame& f = frames[nDepth++];
        f.nKeys = 0;
        if (!f.setKeys.empty()) f.setKeys.clear();
        f.bObject = tok.kind == Tokenizer::Kind::BeginObject;
        f.bExpectKey = f.bObject;
        break;
      }
      case Tokenizer::Kind::EndArray:
      case Tokenizer::Kind::EndObject:
        if (nDepth > 0) --nDepth;
        if (nDepth > 0 && frames[nDepth - 1].bObject) frames[nDepth - 1].bExpectKey = true;
        break;
      case Tokenizer::Kind::String:
        if (nDepth > 0 && frames[nDepth - 1].bObject) {
          Frame& f = frames[nDepth - 1];
          // Keys and string values are the same kind of token; bExpectKey tells them apart. In
          // {"a":"a"} the first string is compared as a key and the second only makes a key due
          // again.
          if (f.bExpectKey) {
            std::string_view key;
            if (!qm::json::StringText(tok.text, scratch.sUnescaped, key)) return {};
            if (seen(f, key)) return std::string(key);
            f.bExpectKey = false;
          } else {
            f.bExpectKey = true;
          }
        }
        break;
      case Tokenizer::Kind::Literal:
        if (nDepth > 0 && frames[nDepth - 1].bObject) frames[nDepth - 1].bExpectKey = true;
        break;
    }
    // A container that was a member's value: once it closes, a key is due.
  }
}

// Finds the path of each wanted column in one sample record. The result follows the order of
// aParamNames, so position i of a record belongs to parameter i. A name the record lacks is an
// error, while keys that no parameter names are ignored.
qm::Result<std::vector<jsonFieldPath>> compileJSONSchema(std::string_view rawRecord,
                                                         const std::vector<std::string>& aParamNames,
                                                         std::string_view sFileType, std::string_view sFileName,
                                                         std::int64_t nRecordNumber) {
  SchemaWalk w;
  w.sFileType = sFileType;
  w.sFileName = sFileName;
  w.nRecordNumber = nRecordNumber;
  Tokenizer dec(rawRecord);
  Tokenizer::Token open;
  auto r = dec.Next(open);
  if (!r.ok()) return w.readError(r.error());
  if (!*r || open.kind != Tokenizer::Kind::BeginObject)
    return w.readError(qm::Error::New("the record is not an object"));
  std::vector<std::string> parents;
  if (qm::Error err = w.compileJSONLeafPaths(dec, parents, 1)) return err;
  if (w.leafNameToPath.empty()) return messageError(Rep1(M_008, sFileName));
  std::vector<jsonFieldPath> out;
  out.reserve(aParamNames.size());
  for (const std::string& name : aParamNames) {
    auto it = w.leafNameToPath.find(name);
    if (it == w.leafNameToPath.end()) return messageError(Rep2(M_011, name, sFileName));
    // A copy, so that a name listed twice finds its path intact the second time.
    jsonFieldPath p = it->second;
    // Prefix j names the object reached after j + 1 keys: parents [a, b] give "a" and "a\0b". The
    // zero byte keeps the parents [a, b] apart from a single key "ab".
    for (std::size_t j = 0; j < p.m_aKeys.size(); ++j)
      p.m_asParentPathPrefixes.push_back(j == 0 ? p.m_aKeys[0] : p.m_asParentPathPrefixes[j - 1] + '\0' + p.m_aKeys[j]);
    out.push_back(std::move(p));
  }
  return out;
}

// Turns the text of one JSON value into a VARCHAR value and sets nByteCount to the bytes stored, 0
// for a null. Strings lose their quotes; numbers, true, false, objects and arrays keep their text
// as written, so 1.50 stays the four bytes 1.50.
QuelmarkValue jsonRawBytesToQuelmarkValue(std::string_view raw, std::uint64_t& nByteCount) {
  raw = qm::json::TrimSpace(raw);
  nByteCount = 0;
  // Of the JSON values only null starts with an n, so the first byte decides.
  if (raw.empty() || raw.front() == 'n') return newQuelmarkBoundNull(T_VARCHAR, 0, 0, 0, 0);
  auto bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  if (raw.front() == '"') {
    std::string_view inner = raw.size() >= 2 ? raw.substr(1, raw.size() - 2) : std::string_view();
    bool bPlain = true;
    for (char ch : inner) {
      const auto c = static_cast<unsigned char>(ch);
      // Only a string with an escape or a byte outside ASCII goes through the decoder; others are
      // copied straight from the record.
      if (c == '\\' || c >= 0x80) {
        bPlain = false;
        break;
      }
    }
    if (!bPlain) {
      std::string decoded;
      if (qm::json::DecodeString(raw, decoded)) {
        nByteCount = decoded.size();
        std::vector<std::uint8_t> v(decoded.begin(), decoded.end());
        return newQuelmarkValue(T_VARCHAR, std::move(v));
      }
    }
    // Reached by plain strings, and by strings DecodeString refuses, which keep their undecoded
    // bytes.
    nByteCount = inner.size();
    return newQuelmarkValueOfBytes(T_VARCHAR, bytes(inner));
  }
  nByteCount = raw.size();
  return newQuelmarkValueOfBytes(T_VARCHAR, bytes(raw));
}

// ---- the shared part of the two readers

fileImporterJSONBase::fileImporterJSONBase(OpenDataFile& file, std::int32_t nFileType,
                                           const ParameterDataTypes& mapParmDataTypes,
                                           std::vector<std::string> aParamNames)
    : fileImporterBase(file, nFileType, mapParmDataTypes),
      m_reader(m_file, kReadBufferSize),
      m_aParamNames(std::move(aParamNames)) {
  // There is no header record to count, so the first record gets number 1.
  m_nRecordNumber = 0;
}

std::string fileImporterJSONBase::String() const {
  return qm::Sprintf("%v: %v m_nSegmentNumber=%v m_nRecordNumber=%v m_errChain=%v",
                     m_nFileType == FILE_TYPE_JSONL ? "fileImporterJSONL" : "fileImporterJSON", baseString(),
                     m_nSegmentNumber, m_nRecordNumber, errChainText());
}

qm::Error fileImporterJSONBase::endOfFileError(std::size_t nSegmentRecords, bool bRecordsSkipped) {
  // A later segment may well end without records, and a file whose records were all skipped is not
  // an empty one.
  if (m_nSegmentNumber == 1 && nSegmentRecords == 0 && !bRecordsSkipped) return messageError(Rep1(M_013, m_sFileName));
  return {};
}

qm::Error fileImporterJSONBase::parseError(const std::string& sReaderError) const {
  return messageError(Rep4(M_006, fileTypeName(), m_nRecordNumber, m_sFileName, sReaderError));
}

// Compiles the column paths and gives each distinct top-level key one slot, so a record's top
// level is read once for all columns. With columns a, c and d, the last two inside b, a gets slot
// 0 and b slot 1, and m_aTopSlot becomes {0, 1, 1}.
qm::Error fileImporterJSONBase::compileSchema(std::string_view text) {
  auto paths = compileJSONSchema(text, m_aParamNames, fileTypeName(), m_sFileName, m_nRecordNumber);
  if (!paths.ok()) return paths.error();
  m_aCompiledPaths = std::move(*paths);
  m_nFieldsPerRecord = static_cast<std::int64_t>(m_aCompiledPaths.size());
  m_mapTopKeySlot.clear();
  m_aTopSlot.clear();
  for (const jsonFieldPath& p : m_aCompiledPaths) {
    const std::string& top = p.m_aKeys.empty() ? p.m_sColName : p.m_aKeys.front();
    // The size before the insertion is the next free slot; for a key already present, try_emplace
    // leaves its slot alone.
    auto it = m_mapTopKeySlot.try_emplace(top, m_mapTopKeySlot.size()).first;
    m_aTopSlot.push_back(it->second);
  }
  m_aTopValues.assign(m_mapTopKeySlot.size(), {});
  m_abTopPresent.assign(m_mapTopKeySlot.size(), false);
  return {};
}

// Fills aRecord from the text of one object, in column order. A repeated key or a missing column
// sets the third flag, which marks an error of this record alone; the other errors leave it unset.
RecordStep fileImporterJSONBase::recordFromText(std::string_view text, std::vector<QuelmarkValue>& aRecord) {
  m_nRecordByteCount = 0;
  text = qm::json::TrimSpace(text);
  if (text.empty() || text.front() != '{') {
    const unsigned char c = text.empty() ? ' ' : static_cast<unsigned char>(text.front());
    return RecordStep{false, false, false, messageError(Rep3(M_007, m_sFileName, m_nRecordNumber, quotedByte(c)))};
  }
  // This has to precede the member lookups below, which would otherwise settle silently on one of
  // two equal keys.
  const std::string sDuplicate = checkDuplicateKeysAllLevels(text, m_duplicateKeys);
  if (!sDuplicate.empty())
    return RecordStep{false, false, true, messageError(Rep3(M_014, sDuplicate, m_nRecordNumber, m_sFileName))};
  // The schema comes from the first record without repeated keys, which need not be the first in
  // the file. Later records are not checked for new keys.
  if (!m_bSchemaCompiled) {
    if (qm::Error err = compileSchema(text)) return RecordStep{false, false, false, err};
    m_bSchemaCompiled = true;
  }
  // The top-level members the columns need.
  std::fill(m_abTopPresent.begin(), m_abTopPresent.end(), false);
  // The stored views point into text. Values of the previous record may still stand in
  // m_aTopValues, so a slot counts only when its present flag was set in this pass.
  qm::Error err = qm::json::ForEachMember(text, [this](std::string_view key, std::string_view raw) {
    if (m_mapTopKeySlot.empty()) return;
    auto it = m_mapTopKeySlot.find(std::string(key));
    if (it == m_mapTopKeySlot.end()) return;
    m_aTopValues[it->second] = raw;
    m_abTopPresent[it->second] = true;
  });
  if (err) return RecordStep{false, false, false, parseError(err.Text())};

  // The cache holds views into the previous record's text and must be emptied before this record
  // uses it.
  m_mapParentCache.clear();
  aRecord.reserve(m_aCompiledPaths.size());
  for (std::size_t i = 0; i < m_aCompiledPaths.size(); ++i) {
    const jsonFieldPath& p = m_aCompiledPaths[i];
    auto absent = [&]() {
      return RecordStep{false, false, true, messageError(Rep3(M_012, p.m_sColName, m_nRecordNumber, m_sFileName))};
    };
    const std::size_t slot = m_aTopSlot[i];
    if (!m_abTopPresent[slot]) return absent();
    std::string_view raw = m_aTopValues[slot];
    // Down through the objects that hold the column.
    for (std::size_t j = 0; j < p.m_aKeys.size(); ++j) {
      raw = qm::json::TrimSpace(raw);
      // A null where a parent object should be makes the column absent, which is an error; a null
      // as the column's own value is stored as a null.
      if (raw.empty() || raw.front() == 'n') return absent();
      auto cached = m_mapParentCache.find(p.m_asParentPathPrefixes[j]);
      // Columns below the same parent share its parsed members: with c and d inside b, the first
      // column parses b and the second finds it under the prefix "b".
      if (cached == m_mapParentCache.end()) {
        std::unordered_map<std::string, std::string_view> members;
        qm::Error e = qm::json::ForEachMember(
            raw, [&members](std::string_view key, std::string_view v) { members.emplace(std::string(key), v); });
        if (e) return RecordStep{false, false, false, parseError(e.Text())};
        cached = m_mapParentCache.emplace(p.m_asParentPathPrefixes[j], std::move(members)).first;
      }
      const std::string& next = j + 1 < p.m_aKeys.size() ? p.m_aKeys[j + 1] : p.m_sColName;
      auto member = cached->second.find(next);
      if (member == cached->second.end()) return absent();
      raw = member->second;
    }
    if (qm::json::TrimSpace(raw).empty()) return absent();
    std::uint64_t n = 0;
    aRecord.push_back(jsonRawBytesToQuelmarkValue(raw, n));
    m_nRecordByteCount += countedTextBytes(n);
  }
  return RecordStep{true, false, false, {}};
}

// ---- JSON: one array of objects

qm::Result<std::shared_ptr<fileImporter>> newFileImporterJSON(OpenDataFile& file, const ParameterDataTypes& mapParmDataTypes,
                                                              const std::vector<std::string>& aParamNames) {
  auto r = std::make_shared<fileImporterJSON>(file, mapParmDataTypes, aParamNames);
  // Opening is kept out of the constructor because it can fail and has an error to return.
  if (qm::Error err = r->open()) return err;
  return std::shared_ptr<fileImporter>(std::move(r));
}

fileImporterJSON::fileImporterJSON(OpenDataFile& file, const ParameterDataTypes& mapParmDataTypes,
                                   std::vector<std::string> aParamNames)
    : fileImporterJSONBase(file, FILE_TYPE_JSON, mapParmDataTypes, std::move(aParamNames)),
      m_source(m_reader),
      m_decoder(m_source) {}

// Skips leading white space, over several buffers if need be, and requires an opening bracket. A
// file that is empty or all white space gets M_017 with the reason EOF.
qm::Error fileImporterJSON::open() {
  for (;;) {
    const std::span<const std::uint8_t> b = m_reader.peek();
    if (b.empty()) {
      const std::string sWhy = m_reader.err() ? m_reader.err().Text() : std::string("EOF");
      return messageError(Rep2(M_017, m_sFileName, sWhy));
    }
    std::size_t i = 0;
    while (i < b.size() && qm::json::IsSpace(b[i])) ++i;
    if (i < b.size()) {
      // Consumes only the white space: the bracket stays in the reader for m_decoder.Open. As b[i]
      // is still read afterwards, consume must leave the peeked bytes in place.
      m_reader.consume(i);
      if (b[i] != '[') return messageError(Rep1(M_005, m_sFileName));
      break;
    }
    m_reader.consume(b.size());
  }
  if (m_decoder.Open()) return messageError(Rep1(M_005, m_sFileName));
  return {};
}

// Accepts only white space between the closing bracket and the end of the file. A read error met
// on the way is reported and not taken for the end.
qm::Error fileImporterJSON::checkNothingAfterArray() {
  for (;;) {
    const std::span<const std::uint8_t> b = m_reader.peek();
    if (b.empty()) return m_reader.err() ? messageError(Rep2(M_017, m_sFileName, m_reader.err().Text())) : qm::Error();
    std::size_t i = 0;
    while (i < b.size() && qm::json::IsSpace(b[i])) ++i;
    if (i < b.size()) return parseError(qm::Sprintf("invalid character %v after top-level value", quotedByte(b[i])));
    m_reader.consume(b.size());
  }
}

RecordStep fileImporterJSON::processRecord(std::vector<QuelmarkValue>& aRecord) {
  m_nRecordByteCount = 0;
  // A stream that ends (or fails) before the closing bracket has lost its
  // end: nothing of it is taken as complete.
  ++m_nRecordNumber;
  // The number was raised beforehand so that an error names the element being read. When the array
  // turns out to be finished it is taken back: after three elements it goes to 4 and returns to 3.
  auto r = m_decoder.Next(m_sElement);
  if (r.ok() && !*r) {
    --m_nRecordNumber;
    // Done once; a further call after the end reports the end of the file again without touching
    // the reader.
    if (!m_bAfterArrayChecked) {
      m_bAfterArrayChecked = true;
      if (qm::Error err = checkNothingAfterArray()) return RecordStep{false, false, false, err};
    }
    return RecordStep{false, true, false, {}};
  }
  if (!r.ok()) return RecordStep{false, false, false, parseError(r.error().Text())};
  return recordFromText(m_sElement, aRecord);
}

}  // namespace quelmarksql
