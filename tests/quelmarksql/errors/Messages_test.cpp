#include "quelmarksql/errors/Messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quelmarksql {
namespace {

// The placeholder numbers of a template in the order they stand.
std::vector<int> PlaceholderOrder(const std::string& text) {
  std::vector<int> order;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '$' && text[i + 1] >= '0' && text[i + 1] <= '9') order.push_back(text[i + 1] - '0');
  }
  return order;
}

std::string Name(const ErrorDescriptor& d) {
  return d.ErrorCode() != 0 ? "E_" + std::to_string(d.ErrorCode()) : "M_ " + d.EnglishMessage();
}

TEST(Messages, CatalogueHoldsEveryEntryOnceInDeclarationOrder) {
  const auto entries = AllCatalogueEntries();
  ASSERT_EQ(entries.size(), 375u);
  const std::set<int> unassigned = {262, 263, 265, 268, 272, 274, 276, 278, 293,
                                    343, 400, 401, 402, 403, 404, 451, 551, 557};
  std::vector<int> wantCodes;
  for (int code = 225; code <= 579; ++code) {
    if (!unassigned.count(code)) wantCodes.push_back(code);
  }
  // Entries added after the first catalogue: the device-code message file,
  // the web-service result and token mode without a database (576 to 579, in
  // the loop above); bulk loads into a table that holds rows and a bulk
  // export run again while its rows are open (590 to 592); a bulk load whose
  // END LOADING went unanswered, and bulk loads discarded (593 to 595); rows
  // closed with their connection (596); an export file that could not be
  // written (597); rows of a batch and a request whose answer did not arrive
  // (598, 599); a transaction the database rolled back across a reconnect
  // and a bulk load left uncommitted at the close (580 to 582); a rollback
  // whose answer did not arrive, and a transaction opened after a request's
  // commit rolled back across a reconnect (583, 584).
  for (int code : {580, 581, 582, 583, 584, 590, 591, 592, 593, 594, 595, 596, 597, 598, 599})
    wantCodes.push_back(code);
  ASSERT_EQ(wantCodes.size(), 352u);
  std::vector<int> codes;
  int uncoded = 0;
  for (const CatalogueEntry& e : entries) {
    if (e.desc->ErrorCode() == 0) {
      ++uncoded;
      EXPECT_EQ(e.desc->SQLState(), "HY000");
    } else {
      EXPECT_EQ(uncoded, 0) << "coded entries come first";
      codes.push_back(e.desc->ErrorCode());
    }
  }
  EXPECT_EQ(codes, wantCodes);
  EXPECT_EQ(uncoded, 23);
}

TEST(Messages, AritiesAndSQLStatesHaveTheCataloguesCounts) {
  std::map<int, int> arities;
  std::map<std::string, int> states;
  for (const CatalogueEntry& e : AllCatalogueEntries()) {
    ++arities[e.arity];
    ++states[e.desc->SQLState()];
    if (e.desc->ErrorCode() >= 225 && e.desc->ErrorCode() <= 299) {
      EXPECT_GE(e.arity, 1) << Name(*e.desc);
    }
    if (e.desc->ErrorCode() >= 300) {
      const std::string& s = e.desc->SQLState();
      // 583, 593 and 598: the statement's completion is unknown; 599: the
      // connection failed during the transaction's commit; 580 and 584:
      // the transaction was rolled back.
      const int c = e.desc->ErrorCode();
      EXPECT_TRUE(s == "HY000" || s == "08000" || s == "08S01" || s == "08001" ||
                  (s == "40003" && (c == 583 || c == 593 || c == 598)) || (s == "08007" && c == 599) ||
                  (s == "40001" && (c == 580 || c == 584)))
          << Name(*e.desc);
    }
  }
  EXPECT_EQ(arities, (std::map<int, int>{{0, 96}, {1, 117}, {2, 83}, {3, 44}, {4, 20}, {5, 12}, {6, 3}}));
  EXPECT_EQ(states, (std::map<std::string, int>{{"HY000", 232}, {"08000", 98}, {"08S01", 10}, {"01004", 6},
                                                {"07009", 3},   {"HY090", 3},  {"08001", 3},  {"HY091", 2},
                                                {"HY092", 2},   {"HY009", 1},  {"HYC00", 1},  {"HY003", 1},
                                                {"HY105", 1},   {"22007", 1},  {"HY024", 1},  {"22018", 1},
                                                {"08003", 1},   {"24000", 1},  {"HY106", 1},  {"40003", 3},
                                                {"08007", 1},   {"40001", 2}}));
}

TEST(Messages, EveryTemplateHoldsEachPlaceholderExactlyOnceAndNoOtherDollar) {
  for (const CatalogueEntry& e : AllCatalogueEntries()) {
    for (const std::string* text : {&e.desc->EnglishMessage(), &e.desc->JapaneseMessage()}) {
      std::vector<int> order = PlaceholderOrder(*text);
      std::sort(order.begin(), order.end());
      std::vector<int> want;
      for (int j = 1; j <= e.arity; ++j) want.push_back(j);
      EXPECT_EQ(order, want) << Name(*e.desc) << ": " << *text;
      EXPECT_EQ(std::count(text->begin(), text->end(), '$'), e.arity) << Name(*e.desc) << ": " << *text;
    }
  }
}

TEST(Messages, JapaneseReordersPlaceholdersExactlyInTheListedEntries) {
  const std::set<int> reorderedCodes = {240, 254, 255, 256, 259, 280, 289, 290, 291, 292, 302, 304,
                                        387, 446, 510, 517, 518, 519, 526, 529, 533, 535, 546, 549,
                                        558, 568, 569, 571, 572};
  const std::set<const ErrorDescriptor*> reorderedTemplates = {&M_000.desc, &M_001.desc, &M_002.desc, &M_006.desc,
                                                               &M_012.desc, &M_014.desc, &M_016.desc};
  int reordered = 0;
  for (const CatalogueEntry& e : AllCatalogueEntries()) {
    const ErrorDescriptor& d = *e.desc;
    const bool listed = d.ErrorCode() != 0 ? reorderedCodes.count(d.ErrorCode()) > 0 : reorderedTemplates.count(&d) > 0;
    const bool differs = PlaceholderOrder(d.EnglishMessage()) != PlaceholderOrder(d.JapaneseMessage());
    EXPECT_EQ(differs, listed) << Name(d) << ": " << d.JapaneseMessage();
    reordered += differs;
  }
  EXPECT_EQ(reordered, 36);
}

TEST(Messages, EveryJapaneseTemplateIsWrittenInJapanese) {
  // Kana and kanji are three-byte UTF-8 sequences starting 0xE3 to 0xE9.
  for (const CatalogueEntry& e : AllCatalogueEntries()) {
    const std::string& jpn = e.desc->JapaneseMessage();
    EXPECT_NE(jpn, e.desc->EnglishMessage()) << Name(*e.desc);
    const bool hasJapanese = std::any_of(jpn.begin(), jpn.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b >= 0xE3 && b <= 0xE9;
    });
    EXPECT_TRUE(hasJapanese) << Name(*e.desc) << ": " << jpn;
  }
}

TEST(Messages, GivenTextsAndSharedTexts) {
  EXPECT_EQ(E_225.desc.JapaneseMessage(), "$1 ディスクリプター ハンドル $2 は、読み取り専用フィールド $3 を変更できません");
  EXPECT_EQ(E_301.JapaneseMessage(), "Quelmark Databaseへの接続が失われました");
  EXPECT_EQ(E_446.desc.JapaneseMessage(),
            "$2 への $1 接続を $3 ミリ秒のタイムアウトで試行しましたが、$4 かかり、最終的に接続に失敗しました。");
  EXPECT_EQ(E_529.desc.JapaneseMessage(),
            "バッチリクエストの $2 件のステートメントのうち $1 件の実行に失敗しました。バッチ化されたステートメント $3 "
            "は、Quelmark SQLドライバ エラー $4、$5 により失敗しました");
  EXPECT_EQ(M_004.desc.EnglishMessage(),
            "An failure occurred while executing a batch request. The statement $1 was not executed.");
  // Same text, distinct codes.
  EXPECT_EQ(E_396.Message(), "Failure receiving WebSocket frame");
  EXPECT_EQ(E_397.Message(), E_396.Message());
  EXPECT_NE(E_396.ErrorCode(), E_397.ErrorCode());
  EXPECT_EQ(E_504.Message(), E_520.Message());
  // The database-interface layer's operation names.
  EXPECT_EQ(E_318.EnglishMessage(), "Deprecated method qm::dbi::Statement::Query");
  EXPECT_EQ(E_319.EnglishMessage(), "Deprecated method qm::dbi::Statement::Exec");
  EXPECT_EQ(E_361.EnglishMessage(), "Method qm::dbi::Result::LastInsertId is not implemented yet");
  EXPECT_EQ(E_362.EnglishMessage(), "Deprecated method qm::dbi::Connection::Query");
  EXPECT_EQ(E_363.EnglishMessage(), "Deprecated method qm::dbi::Connection::Exec");
  EXPECT_EQ(E_372.EnglishMessage(), "Deprecated method qm::dbi::Connection::Begin");
}

}  // namespace
}  // namespace quelmarksql
