// Encrypted password strings: the string's grammar, the properties files,
// the ordered checks of both files, the HMAC test and the AES decryption,
// against fixtures made at test time with the openssl command.
#include "quelmarksql/idp/DecryptPass.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "quelmarksql/CaptureStdout.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/idp/IdpTestSupport.h"
#include "quelmarksql/session/QuelmarkConnection.h"

namespace quelmarksql {
namespace {

using idptest::contains;
using idptest::encryptedString;
using idptest::hasCode;
using idptest::makeEncryptedPassword;
using nettest::readFile;
using nettest::TempDir;
using nettest::writeFile;

// ---------------------------------------------------------------------------
// Decryption of fixtures made by the openssl command

struct RoundTrip {
  // Mode, padding and mac go to the fixture maker as written here, and they have the same spelling
  // that the checks of the key file accept.
  std::string mode, padding, mac;
  // AES takes keys of 16, 24 or 32 bytes, and each size occurs in the table. Another size passes
  // the checks of the files and fails with error 456 when decrypting.
  int keyBytes;
  std::string plain;
  bool crlf;
};

// Each row makes a fresh pair of files with the openssl command and reads it back through
// DecryptPass, so the two implementations must agree on cipher, padding and HMAC. An error shared
// by an encryptor and a decryptor of our own would go unnoticed.
TEST(DecryptPass, DecryptsWhatOpensslEncryptedInEveryModePaddingKeySizeAndMac) {
  // The rows pair the options rather than cover every combination. "exactly16bytes!!" fills one
  // block, so PKCS5 adds 16 more bytes that must all be stripped. "zero-filled" has 11 characters,
  // which CBC without padding can take only after filling to 16.
  const RoundTrip cases[] = {
      {"CBC", "PKCS5Padding", "HmacSHA256", 16, "s3cret!", false},
      {"CBC", "PKCS5Padding", "HmacSHA1", 24, "exactly16bytes!!", true},  // a whole block of padding
      {"CBC", "NoPadding", "HmacSHA256", 32, "zero-filled", false},
      {"CFB", "NoPadding", "HmacSHA1", 16, "any length at all", true},
      {"CFB", "PKCS5Padding", "HmacSHA256", 32, "cfb padded", false},
      {"OFB", "NoPadding", "HmacSHA256", 24, "ofb", false},
      {"OFB", "PKCS5Padding", "HmacSHA1", 16, "p\xc3\xa4ss w\xc3\xb6rd", true},  // UTF-8 and a blank
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.mode + "/" + c.padding + " " + c.mac + " key " + std::to_string(c.keyBytes));
    TempDir d;
    std::vector<std::string> opts = {"--mode", c.mode, "--padding", c.padding, "--mac", c.mac, "--key-bytes",
                                     std::to_string(c.keyBytes)};
    if (c.crlf) opts.push_back("--crlf");
    ASSERT_TRUE(makeEncryptedPassword(d.path(), c.plain, opts));
    // The null connection shows that decryption works without one. The last argument true demands
    // that the whole input be one encrypted password string.
    auto r = DecryptPass(nullptr, encryptedString(d.path()), true);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, c.plain);
  }
}

TEST(DecryptPass, PaddingIsStrippedOnlyWhenNamedAndZeroBytesCutOnlyWithoutPadding) {
  TempDir d;
  // PKCS5Padding: the padding goes, a zero byte inside the password stays.
  const std::string withNul("pa\0ss", 5);
  ASSERT_TRUE(makeEncryptedPassword(d.path(), withNul, {"--padding", "PKCS5Padding"}));
  auto r = DecryptPass(nullptr, encryptedString(d.path()), true);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, withNul);

  // NoPadding: the text ends at its first zero byte.
  ASSERT_TRUE(makeEncryptedPassword(d.path(), std::string("pw\0tail", 7), {"--padding", "NoPadding"}));
  r = DecryptPass(nullptr, encryptedString(d.path()), true);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "pw");

  // NoPadding without any zero byte: the whole plaintext.
  ASSERT_TRUE(makeEncryptedPassword(d.path(), "sixteen-byte-pw!", {"--padding", "NoPadding"}));
  r = DecryptPass(nullptr, encryptedString(d.path()), true);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "sixteen-byte-pw!");
}

// Files whose key file names PKCS5Padding while the clear text was filled
// with zero bytes keep working: valid padding is stripped, otherwise the
// text ends at its first zero byte, in every mode.
TEST(DecryptPass, ZeroFilledTextNamedPKCS5EndsAtItsFirstZeroByte) {
  struct Case {
    // The key file names PKCS5Padding in each case, while apply says what was really appended to
    // the clear text. The two differ on purpose.
    std::string mode, plain, apply;
    std::vector<std::string> more;
    std::string expect;
  };
  // In the cut row, "password1" gets seven bytes of 0x07 and the cut to 15 leaves six. The last
  // byte still asks for seven, which would take in the "1", so the padding is not valid. There is
  // no zero byte either, so all 15 bytes come back.
  const Case cases[] = {
      {"CBC", "password1", "zeros", {}, "password1"},
      {"CFB", "password1", "zeros", {}, "password1"},
      {"OFB", "sixteen-byte-pw!", "zeros", {}, "sixteen-byte-pw!"},  // a whole block, no zero byte
      {"CFB", "seven77", "none", {}, "seven77"},                    // any length in CFB and OFB
      {"OFB", "password1", "pkcs5", {"--cut", "15"}, "password1\x07\x07\x07\x07\x07\x07"},  // cut short
      {"CBC", "password1", "pkcs5", {}, "password1"},                                              // still stripped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.apply);
    TempDir d;
    std::vector<std::string> opts = {"--mode", c.mode, "--padding", "PKCS5Padding", "--apply-padding", c.apply};
    opts.insert(opts.end(), c.more.begin(), c.more.end());
    ASSERT_TRUE(makeEncryptedPassword(d.path(), c.plain, opts));
    auto r = DecryptPass(nullptr, encryptedString(d.path()), true);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, c.expect);
  }
}

// The key files' values (the AES key, the MAC key) do not outlive the
// decryption: every value is wiped in place, whatever the outcome.
TEST(DecryptPass, KeyFileValuesAreWipedAfterUse) {
  // The second pass fails at the hash test, before any decryption, which shows that the wipe does
  // not depend on success.
  for (const bool bIntact : {true, false}) {
    TempDir d;
    ASSERT_TRUE(makeEncryptedPassword(d.path(), "wipe-me"));
    auto key = loadPropertiesFile(nullptr, d / "key.properties");
    auto pass = loadPropertiesFile(nullptr, d / "pass.properties");
    ASSERT_TRUE(key.ok() && pass.ok());
    // The assignment must come before the buffers are collected, because giving a string a new
    // value may move or resize its storage.
    if (!bIntact) (*pass)["hash"] = "00";  // a failing decryption wipes as well
    // The values' own buffers, which the wipe overwrites in place.
    std::vector<std::pair<const char*, std::size_t>> buffers;
    // The loop takes addresses of the strings inside the maps, so they stay good only while the
    // map entries live and keep their storage. A wipe that erased entries or released capacity
    // would leave these pointers dangling.
    for (auto* m : {&*key, &*pass}) {
      for (auto& [k, v] : *m) buffers.emplace_back(v.data(), v.size());
    }
    // This copy has storage of its own, which the wipe does not touch. Checked at the end, it
    // proves that there was a key to wipe.
    std::string sKey = (*key)["key"];
    auto r = decryptAndWipeProperties(nullptr, "K", *key, "P", *pass);
    EXPECT_EQ(r.ok(), bIntact);
    for (auto* m : {&*key, &*pass}) {
      for (const auto& [k, v] : *m) EXPECT_TRUE(v.empty()) << k;
    }
    // An empty string is not enough, since clear() leaves the old characters behind its new end.
    // Reading the former length through the saved pointer shows the overwrite itself. A
    // one-character value such as the version proves little here, because the terminator alone
    // would zero it; the longer values carry the test.
    for (const auto& [p, n] : buffers) {
      EXPECT_EQ(std::string(p, n), std::string(n, '\0'));
    }
    EXPECT_FALSE(sKey.empty());
  }
}

// A wrong hash gives 457 before decryption starts, so reaching 456 means that the HMAC matched.
// The fixture maker must therefore compute the hash over the material as damaged here.
TEST(DecryptPass, UndecryptableMaterialIsError456) {
  struct Case {
    const char* what;
    std::vector<std::string> opts;
    const char* cause;
  };
  // The IVs of 12 and 17 bytes are well-formed octet strings and pass the params check; their
  // length matters first to AES, whose block is 16 bytes. In the last row the 9 characters are
  // filled to 16 and cut to 12, which CBC cannot split into blocks.
  const Case cases[] = {
      {"20-byte key", {"--key-bytes", "20"}, "invalid AES key size 20"},
      {"12-byte IV", {"--params-iv-bytes", "12"}, "initialization vector is 12 bytes"},
      {"17-byte IV", {"--params-iv-bytes", "17"}, "initialization vector is 17 bytes"},
      {"CBC cut mid-block", {"--mode", "CBC", "--padding", "NoPadding", "--cut", "12"}, "not a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    ASSERT_TRUE(makeEncryptedPassword(d.path(), "password1", c.opts));
    auto r = DecryptPass(nullptr, encryptedString(d.path()), true);
    ASSERT_TRUE(hasCode(r.error(), 456));
    EXPECT_TRUE(contains(r.error().Text(), "Unable to decrypt password file " + d.path() + "/pass.properties"));
    EXPECT_TRUE(contains(r.error().Text(), c.cause)) << r.error().Text();
  }
}

// CFB and OFB use the cipher as a key stream, so the cipher text is as long as the clear text.
// Seven bytes go in without filler and must not be refused as a partial block.
TEST(DecryptPass, CFBAndOFBTakeCipherTextsOfAnyLength) {
  for (const char* mode : {"CFB", "OFB"}) {
    TempDir d;
    ASSERT_TRUE(makeEncryptedPassword(d.path(), "seven77", {"--mode", mode, "--padding", "NoPadding"}));
    auto r = DecryptPass(nullptr, encryptedString(d.path()), true);
    ASSERT_TRUE(r.ok()) << mode << ": " << r.error().Text();
    EXPECT_EQ(*r, "seven77");
  }
}

// ---------------------------------------------------------------------------
// The encrypted password string

TEST(DecryptPass, StringGrammarAndWholeValueRule) {
  TempDir d;
  ASSERT_TRUE(makeEncryptedPassword(d.path(), "clear"));
  // The slash binds tighter than the plus, so the path is joined first and "file:" is then put
  // before it.
  const std::string k = "file:" + d / "key.properties";
  const std::string p = "file:" + d / "pass.properties";
  struct Case {
    std::string input;
    // With true, text outside the encrypted string is an error. With false, the string is replaced
    // by its clear text and the text around it is kept.
    bool whole;
    int code;              // 0: success
    std::string expected;  // result, or a part of the error text
  };
  // The prefix and "file:" are matched with their case, so a lower-case prefix makes the input
  // plain text that is returned unchanged. Splitting "()" at the comma yields one empty name,
  // hence the count of 1. "(,)" has two empty names, and the first is reported. The count is
  // tested before the names are looked at, so the single name without a usable path gives 490 and
  // not a file error.
  const Case cases[] = {
      {"plain password", true, 0, "plain password"},
      {"", true, 0, ""},
      {"encrypted_password(" + k + "," + p + ")", true, 0, "encrypted_password(" + k + "," + p + ")"},
      {"ENCRYPTED_PASSWORD(" + k + "," + p, true, 492,
       "Encrypted password string contains prefix ENCRYPTED_PASSWORD( but is missing suffix )"},
      {"xENCRYPTED_PASSWORD(" + k + "," + p + ")", true, 491,
       "it contains 1 leading character(s) and 0 trailing character(s) outside"},
      {"ENCRYPTED_PASSWORD(" + k + "," + p + ")yz", true, 491, "0 leading character(s) and 2 trailing"},
      {"xENCRYPTED_PASSWORD(" + k + "," + p + ")", false, 0, "xclear"},
      {"user=\"u\" pw=ENCRYPTED_PASSWORD(" + k + "," + p + ") tail", false, 0, "user=\"u\" pw=clear tail"},
      {"ENCRYPTED_PASSWORD(file:k.properties)", true, 490,
       "The encrypted password string contains 1 resource name(s), but must contain 2 resource names"},
      {"ENCRYPTED_PASSWORD()", true, 490, "contains 1 resource name(s)"},
      {"ENCRYPTED_PASSWORD(" + k + "," + p + ",x)", true, 490, "contains 3 resource name(s)"},
      {"ENCRYPTED_PASSWORD( " + k + "," + p + ")", true, 489, "first argument"},
      {"ENCRYPTED_PASSWORD(" + k + ", " + p + ")", true, 488, "second argument"},
      {"ENCRYPTED_PASSWORD(" + k + "\t," + p + ")", true, 489, "non-permitted whitespace"},
      {"ENCRYPTED_PASSWORD(," + p + ")", true, 487, "first argument"},
      {"ENCRYPTED_PASSWORD(" + k + ",)", true, 486, "second argument"},
      {"ENCRYPTED_PASSWORD(,)", true, 487, "is missing"},
      {"ENCRYPTED_PASSWORD(FILE:" + d / "key.properties" + "," + p + ")", true, 484,
       "does not start with the required prefix file:"},
      {"ENCRYPTED_PASSWORD(" + k + ",/abs/pass.properties)", true, 485, "required prefix file:"},
      // Only the first ")" closes the string.
      {"ENCRYPTED_PASSWORD(" + k + "," + p + "))", true, 491, "1 trailing character(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = DecryptPass(nullptr, c.input, c.whole);
    if (c.code == 0) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_TRUE(hasCode(r.error(), c.code));
      EXPECT_TRUE(contains(r.error().Text(), c.expected)) << r.error().Text();
      // All these errors carry SQLState 08000, whatever their code.
      EXPECT_TRUE(contains(r.error().Text(), "[SQLState 08000]"));
      EXPECT_FALSE(r.has_value());
    }
  }
}

TEST(DecryptPass, UnreadableFilesAreError455WithTheReasonAsCause) {
  TempDir d;
  ASSERT_TRUE(makeEncryptedPassword(d.path(), "clear"));
  // The password file is good here, so the error can come from the missing key file alone.
  auto r = DecryptPass(nullptr, "ENCRYPTED_PASSWORD(file:" + d / "nokey" + ",file:" + d / "pass.properties" + ")", true);
  ASSERT_TRUE(hasCode(r.error(), 455));
  EXPECT_TRUE(contains(r.error().Text(), "Unable to load properties file " + d / "nokey"));
  EXPECT_TRUE(contains(r.error().Text(), "Caused by open " + d / "nokey" + ": No such file or directory"))
      << r.error().Text();

  // The key file is read first; then the password file.
  r = DecryptPass(nullptr, "ENCRYPTED_PASSWORD(file:" + d / "key.properties" + ",file:" + d.path() + ")", true);
  ASSERT_TRUE(hasCode(r.error(), 455));
  EXPECT_TRUE(contains(r.error().Text(), "is a directory"));

  // A file far larger than any key file is refused, not read whole.
  const std::string big = d / "big.properties";
  // The content is one long comment, one byte over the limit. Had it been parsed, it would give an
  // empty map and error 483 for the missing version, so 455 proves that the size was what stopped
  // it.
  writeFile(big, std::string(kMaxPropertiesFileBytes + 1, '#'));
  r = DecryptPass(nullptr, "ENCRYPTED_PASSWORD(file:" + big + ",file:" + d / "pass.properties" + ")", true);
  ASSERT_TRUE(hasCode(r.error(), 455));
  EXPECT_TRUE(contains(r.error().Text(), "larger than"));
}

// ---------------------------------------------------------------------------
// Properties files

TEST(Properties, LinesKeysValuesCommentsAndLineEnds) {
  // A line is split at its first "=", so later ones belong to the value, and blanks and tabs
  // around key and value go. Thus "  key = value with = sign  " gives key "key" and value "value
  // with = sign". A line without "=" is a key with an empty value, the last of two equal keys
  // wins, and keys keep their case, so "key" and "Key" are two entries.
  const PropertiesMap m = parseProperties(
      "# comment\n"
      "  key = value with = sign  \r\n"
      "\n"
      "   # indented comment\r\n"
      "bare\n"
      "Key=upper\n"
      "dup=1\n"
      "dup=2\n"
      "=no key\n"
      "tab\t=\tvalue\t\r\n"
      "last=no line end");
  const PropertiesMap expected = {{"key", "value with = sign"}, {"bare", ""},           {"Key", "upper"},
                                  {"dup", "2"},                 {"", "no key"},         {"tab", "value"},
                                  {"last", "no line end"}};
  EXPECT_EQ(m, expected);
  EXPECT_TRUE(parseProperties("").empty());
  EXPECT_TRUE(parseProperties("\r\n\r\n#x\n").empty());
}

TEST(Properties, CRLFFilesReadLikeLFFiles) {
  TempDir d;
  ASSERT_TRUE(makeEncryptedPassword(d.path() + "/lf", "same"));
  ASSERT_TRUE(makeEncryptedPassword(d.path() + "/crlf", "same", {"--crlf"}));
  // Without this guard the test would pass for nothing if the option stopped writing CRLF.
  ASSERT_TRUE(contains(readFile(d / "crlf/key.properties"), "\r\n"));
  auto lf = loadPropertiesFile(nullptr, d / "lf/key.properties");
  auto crlf = loadPropertiesFile(nullptr, d / "crlf/key.properties");
  ASSERT_TRUE(lf.ok() && crlf.ok());
  // The two pairs of files come from separate runs, so the number of entries is compared and not
  // the values.
  EXPECT_EQ(lf->size(), crlf->size());
  for (const auto& [k, v] : *crlf) {
    // A leftover carriage return would turn version "1" into a different text, and the exact
    // comparisons of the checks would fail.
    EXPECT_EQ(v.find('\r'), std::string::npos) << k;
  }
  // This also fixes the fixture maker's defaults, CBC with PKCS5Padding, on which tests that give
  // no options rely.
  EXPECT_EQ(crlf->at("transformation"), "AES/CBC/PKCS5Padding");
}

// ---------------------------------------------------------------------------
// The ordered checks of the two files

TEST(DecryptPass, ChecksBothFilesInOrderEachEntryNamingItsFile) {
  // Starting from two empty files, each step mends the fault the previous
  // step reported (or plants the next one); every entry must come exactly
  // when all the checks before it pass.
  const std::string K = "/keys/k.properties";
  const std::string P = "/keys/p.properties";
  PropertiesMap key;
  PropertiesMap pass;
  // These 32 digits are 16 bytes, one AES block, which is 0x10 in the length byte of the params
  // below.
  const std::string sIV = "000102030405060708090a0b0c0d0e0f";
  struct Step {
    // Each change works on the maps captured by reference, so the state builds up from step to
    // step. A step moved or removed alters what all later steps see.
    std::function<void()> change;
    int code;
    std::string text;
  };
  // The codes run down from 483 to 457, and a code that occurs twice or more tries several faults
  // of one check. The params are an ASN.1 octet string: 04 is the tag and 10 the length 16. 3010
  // has the wrong tag, 0411 claims 17 bytes where 16 follow, and 048110 writes in the long form a
  // length that fits the short one. Upper-case key digits are accepted, while names such as "aes"
  // and "cbc" are not.
  const std::vector<Step> steps = {
      {[] {}, 483, "Password encryption key file " + K + " is missing a version value"},
      {[&] { key["version"] = "2"; }, 482, "Encrypted password file " + P + " is missing a version value"},
      {[&] { pass["version"] = "01"; }, 481, "Password encryption key file " + K + " contains unexpected version 2"},
      {[&] { key["version"] = "1"; }, 480, "Encrypted password file " + P + " contains unexpected version 01"},
      {[&] { pass["version"] = "1"; }, 479, "Password encryption key file " + K + " is missing a match value"},
      {[&] { key["match"] = "m1"; }, 478, "Encrypted password file " + P + " is missing a match value"},
      {[&] { pass["match"] = "M1"; }, 477,
       "Password encryption key file " + K + " match value m1 differs from encrypted password file " + P +
           " match value M1"},
      {[&] { pass["match"] = "m1"; }, 476, "Password encryption key file " + K + " is missing an algorithm"},
      {[&] { key["algorithm"] = "aes"; }, 475, "Password encryption key file " + K + " contains invalid algorithm aes"},
      {[&] { key["algorithm"] = "AES"; }, 474, "Password encryption key file " + K + " is missing a transformation"},
      {[&] { key["transformation"] = "AES/CBC"; }, 473,
       "Password encryption key file " + K + " contains invalid transformation AES/CBC"},
      {[&] { key["transformation"] = "AES/CBC/NoPadding/x"; }, 473, "invalid transformation AES/CBC/NoPadding/x"},
      {[&] { key["transformation"] = "DES/CBC/NoPadding"; }, 472,
       "Password encryption key file " + K + " algorithm AES differs from transformation algorithm DES"},
      {[&] { key["transformation"] = "AES/ECB/NoPadding"; }, 471,
       "Password encryption key file " + K + " contains invalid mode ECB"},
      {[&] { key["transformation"] = "AES/cbc/NoPadding"; }, 471, "invalid mode cbc"},
      {[&] { key["transformation"] = "AES/CBC/PKCS7Padding"; }, 470,
       "Password encryption key file " + K + " contains invalid padding PKCS7Padding"},
      {[&] { key["transformation"] = "AES/CBC/NoPadding"; }, 469,
       "Password encryption key file " + K + " is missing a key"},
      {[&] { key["key"] = "00112233445566778899aabbccddeeXX"; }, 468,
       "Password encryption key file " + K + " contains an invalid key: invalid hexadecimal character 'X' at offset 30"},
      {[&] { key["key"] = "00112233445566778899AABBCCDDEEFF"; }, 467,
       "Password encryption key file " + K + " is missing a mackey"},
      {[&] { key["mackey"] = "abc"; }, 466,
       "Password encryption key file " + K + " contains an invalid mackey: odd length hexadecimal text"},
      {[&] { key["mackey"] = "0f0e0d0c0b0a09080706050403020100"; }, 465,
       "Password encryption key file " + K + " is missing a mac"},
      {[&] { key["mac"] = "HmacSHA512"; }, 464, "Password encryption key file " + K + " contains invalid mac HmacSHA512"},
      {[&] { key["mac"] = "HmacSHA256"; }, 463, "Encrypted password file " + P + " is missing a password"},
      {[&] { pass["password"] = "not hex"; }, 462,
       "Encrypted password file " + P + " contains an invalid password: invalid hexadecimal character 'n' at offset 0"},
      {[&] { pass["password"] = "8f34ddd83dc64d78d1b3719088778d3f"; }, 461,
       "Encrypted password file " + P + " is missing params"},
      {[&] { pass["params"] = "04g0"; }, 460, "Encrypted password file " + P + " contains invalid hex-encoded params"},
      {[&] { pass["params"] = "3010" + sIV; }, 459,
       "Encrypted password file " + P + " contains invalid ASN1-encoded params: asn1: tag 0x30"},
      {[&] { pass["params"] = "0411" + sIV; }, 459, "only 16 bytes follow"},
      {[&] { pass["params"] = "048110" + sIV; }, 459, "not minimally encoded"},
      // Bytes after the encoded value are ignored.
      {[&] { pass["params"] = "0410" + sIV + "ffff"; }, 458, "Encrypted password file " + P + " is missing hash"},
      {[&] { pass["hash"] = "00"; }, 457,
       "Hash mismatch indicates possible tampering with file " + K + " and/or file " + P},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + steps[i].text);
    steps[i].change();
    // This call must leave the maps as they are, because the next step builds on their values. The
    // wiping variant would empty them after the first step.
    auto r = decryptWithProperties(nullptr, K, key, P, pass);
    ASSERT_TRUE(hasCode(r.error(), steps[i].code));
    EXPECT_TRUE(contains(r.error().Text(), steps[i].text)) << r.error().Text();
  }
}

// The bad digit stands at offset 1 of "0g". The password file has no password here, but the key is
// checked earlier, so 468 is reported and not 463.
TEST(DecryptPass, DecoderAndParserErrorsAreAlsoTheCause) {
  PropertiesMap key = {{"version", "1"}, {"match", "m"}, {"algorithm", "AES"}, {"transformation", "AES/CBC/NoPadding"},
                       {"key", "0g"}};
  auto r = decryptWithProperties(nullptr, "K", key, "P", {{"version", "1"}, {"match", "m"}});
  ASSERT_TRUE(hasCode(r.error(), 468));
  EXPECT_TRUE(contains(r.error().Text(), "\nCaused by invalid hexadecimal character 'g' at offset 1"));
}

// Rewrites one line of a properties file.
void replaceLine(const std::string& path, const std::string& key, const std::string& line) {
  std::string text = readFile(path);
  // The leading line end keeps "key" from matching inside "mackey=". It also means that the first
  // line of a file cannot be found.
  const std::size_t at = text.find("\n" + key + "=");
  // A failed assertion returns from this helper alone. The file is then unchanged and the calling
  // test runs on, already marked as failed.
  ASSERT_NE(at, std::string::npos) << key;
  const std::size_t end = text.find('\n', at + 1);
  // The span starts after the line end found and stops before the next one, so both stay. On a
  // last line without a line end, end is npos and replace() clamps the length to the rest of the
  // text.
  text.replace(at + 1, end - at - 1, line);
  writeFile(path, text);
}

TEST(DecryptPass, TamperingWithEitherFileIsError457) {
  struct Case {
    const char* what;
    std::string file;
    std::string key;
    std::function<std::string(const std::string&)> line;  // from the old value
  };
  // The result differs from the input and is still valid hex: "3f" becomes "30" and "30" becomes
  // "31". Otherwise an earlier check would report the value and the HMAC would not be tested.
  auto flipLastDigit = [](const std::string& v) {
    std::string s = v;
    s.back() = s.back() == '0' ? '1' : '0';
    return s;
  };
  // Every changed value passes the check of its own entry, so the hash test alone can catch it.
  // The extra params byte is ignored when the IV is decoded, yet it counts in the hash. The hash
  // in upper case fails because its digits are compared as text, not as bytes.
  const Case cases[] = {
      {"cipher text", "pass.properties", "password", [&](const std::string& v) { return "password=" + flipLastDigit(v); }},
      {"params", "pass.properties", "params", [&](const std::string& v) { return "params=" + flipLastDigit(v); }},
      {"extra params byte", "pass.properties", "params", [](const std::string& v) { return "params=" + v + "00"; }},
      {"transformation text", "key.properties", "transformation",
       [](const std::string&) { return "transformation=AES/CBC/NoPadding"; }},
      {"hash in upper case", "pass.properties", "hash",
       [](const std::string& v) {
         std::string s = v;
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return "hash=" + s;
       }},
      {"hash of another length", "pass.properties", "hash", [](const std::string& v) { return "hash=" + v + "00"; }},
      {"mac algorithm", "key.properties", "mac", [](const std::string&) { return "mac=HmacSHA1"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    ASSERT_TRUE(makeEncryptedPassword(d.path(), "secret-value"));
    const std::string path = d / c.file;
    // The file is loaded first because most rows derive the new line from the old value.
    auto props = loadPropertiesFile(nullptr, path);
    ASSERT_TRUE(props.ok());
    replaceLine(path, c.key, c.line(props->at(c.key)));
    auto r = DecryptPass(nullptr, encryptedString(d.path()), true);
    ASSERT_TRUE(hasCode(r.error(), 457));
    EXPECT_TRUE(contains(r.error().Text(), "with file " + d / "key.properties" + " and/or file " + d / "pass.properties"));
  }
}

TEST(DecryptPass, KeyFileLinesWithoutValueCountAsMissing) {
  struct Case {
    std::string key, line;
    int code;
  };
  // An empty value and a commented line end in the same error as an absent entry. The version row
  // is different: it has a value, but one other than 1, and gives 481.
  const Case cases[] = {
      {"mac", "mac", 465}, {"mac", "mac=", 465}, {"mackey", "mackey", 467}, {"mackey", "#mackey=00", 467},
      {"key", "key = ", 469}, {"version", "version=2", 481},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir d;
    ASSERT_TRUE(makeEncryptedPassword(d.path(), "secret"));
    replaceLine(d / "key.properties", c.key, c.line);
    const auto r = DecryptPass(nullptr, encryptedString(d.path()), true);
    EXPECT_TRUE(hasCode(r.error(), c.code));
  }
}

// ---------------------------------------------------------------------------
// Log lines

TEST(DecryptPass, LogLinesNameFilesAndSizesButNoSecret) {
  TempDir d;
  // The text has 15 characters. OFB adds no filler, so the log must show len(abyCipherText)=15
  // further down.
  const std::string sClear = "Zq7-unlogged-Pw";
  ASSERT_TRUE(makeEncryptedPassword(d.path(), sClear, {"--mode", "OFB", "--padding", "NoPadding"}));
  auto key = loadPropertiesFile(nullptr, d / "key.properties");
  auto pass = loadPropertiesFile(nullptr, d / "pass.properties");
  ASSERT_TRUE(key.ok() && pass.ok());

  QuelmarkConnection con{ConParams{}};
  // All these log classes are on together so that the search for secrets covers as much output as
  // possible.
  con.m_params.M_uLog = LOG_TRACE | LOG_DEBUG | LOG_DUMP | LOG_TIMING;
  const std::string sInput = "lead " + encryptedString(d.path()) + " trail";
  quelmarksql_test::CaptureStdout capture;
  auto r = DecryptPass(&con, sInput, false);
  // Somebody may put the clear password itself between the parentheses. The call fails with 490,
  // and neither that error's path nor the entry line may log the argument.
  auto bad = DecryptPass(&con, "ENCRYPTED_PASSWORD(" + sClear + ")", true);  // a mistaken clear value
  // The capture ends before the first check, so that failure messages of the test framework, which
  // go to stdout too, are shown and do not mix with the log under test.
  const std::string log = capture.Finish();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "lead " + sClear + " trail");
  EXPECT_TRUE(hasCode(bad.error(), 490));

  EXPECT_TRUE(contains(log, "> enter DecryptPass bMatchEntireString=false len(sInput)=" + std::to_string(sInput.size())));
  EXPECT_TRUE(contains(log, "DecryptPass: sPasswordEncryptionKeyFileName=" + d / "key.properties" +
                                " sEncryptedPasswordFileName=" + d / "pass.properties"));
  EXPECT_TRUE(contains(log, "DecryptPass: sPasswordEncryptionKeyResourceName=file:" + d / "key.properties"));
  // Keys, cipher text, IV and hash appear by their length alone. The 64 is the count of hex digits
  // of a 32-byte HmacSHA256 result.
  EXPECT_TRUE(contains(log, "DecryptPass: sPassKey_Transformation=AES/OFB/NoPadding sPassKey_Algorithm=AES "
                            "len(abyKey)=16 sPassKey_Mac=HmacSHA256 len(abyMacKey)=32 len(abyCipherText)=15 "
                            "len(abyIV)=16 len(sEncPass_HashHexDigits)=64"));
  EXPECT_TRUE(contains(log, "< leave DecryptPass bMatchEntireString=false len(sOutput)=" +
                                std::to_string(r->size())));
  // The values come from the files loaded above, before the call, so the search uses the same hex
  // text that DecryptPass read.
  for (const std::string& secret :
       {sClear, key->at("key"), key->at("mackey"), pass->at("password"), pass->at("hash")}) {
    EXPECT_FALSE(contains(log, secret)) << "logged: " << secret;
  }
}

// The input looks like a resource name but lacks the prefix, so it is an ordinary password and
// comes back unchanged. An attempt to open the path would have ended in error 455.
TEST(DecryptPass, NoPrefixReadsNoFileAndSaysSo) {
  QuelmarkConnection con{ConParams{}};
  con.m_params.M_uLog = LOG_DEBUG;
  quelmarksql_test::CaptureStdout capture;
  auto r = DecryptPass(&con, "file:/nonexistent", true);
  const std::string log = capture.Finish();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "file:/nonexistent");
  EXPECT_TRUE(contains(log, "DecryptPass: input string does not contain encrypted password prefix ENCRYPTED_PASSWORD("));
}

}  // namespace
}  // namespace quelmarksql
