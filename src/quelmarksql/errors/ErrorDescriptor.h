// One entry of the message catalogue: code, SQLSTATE and the message in
// English and Japanese, with numbered placeholders "$1" to "$6".
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/Error.h"
#include "platform/Format.h"

namespace quelmarksql {

// Set once at start-up from the process locale; selects the Japanese texts.
extern bool G_bJpnLocale;

class ErrorDescriptor {
 public:
  ErrorDescriptor(std::uint16_t uErrorCode, std::string sSQLState, std::string sEngMsg, std::string sJpnMsg)
      : m_uErrorCode(uErrorCode),
        m_sSQLState(std::move(sSQLState)),
        m_sEngMsg(std::move(sEngMsg)),
        m_sJpnMsg(std::move(sJpnMsg)) {}

  std::uint16_t ErrorCode() const { return m_uErrorCode; }
  const std::string& SQLState() const { return m_sSQLState; }
  // The text in the process's language.
  const std::string& Message() const { return G_bJpnLocale ? m_sJpnMsg : m_sEngMsg; }
  // A plain error whose text is exactly Message().
  qm::Error Err() const { return qm::Error::New(Message()); }

  const std::string& EnglishMessage() const { return m_sEngMsg; }
  const std::string& JapaneseMessage() const { return m_sJpnMsg; }

 private:
  std::uint16_t m_uErrorCode;
  std::string m_sSQLState;
  std::string m_sEngMsg;
  std::string m_sJpnMsg;
};

// An entry with N placeholders; only RepN fills it.
template <int N>
struct ErrorFactory {
  ErrorDescriptor desc;
};
using Error1Factory = ErrorFactory<1>;
using Error2Factory = ErrorFactory<2>;
using Error3Factory = ErrorFactory<3>;
using Error4Factory = ErrorFactory<4>;
using Error5Factory = ErrorFactory<5>;
using Error6Factory = ErrorFactory<6>;

// Catalogue construction (start-up only). Each checks the placeholders of
// both texts and stops the process on a malformed template.
const ErrorDescriptor& Error0(std::uint16_t code, const char* sqlState, const char* eng, const char* jpn);
const Error1Factory& Error1(std::uint16_t code, const char* sqlState, const char* eng, const char* jpn);
const Error2Factory& Error2(std::uint16_t code, const char* sqlState, const char* eng, const char* jpn);
const Error3Factory& Error3(std::uint16_t code, const char* sqlState, const char* eng, const char* jpn);
const Error4Factory& Error4(std::uint16_t code, const char* sqlState, const char* eng, const char* jpn);
const Error5Factory& Error5(std::uint16_t code, const char* sqlState, const char* eng, const char* jpn);
const Error6Factory& Error6(std::uint16_t code, const char* sqlState, const char* eng, const char* jpn);

// Every catalogue entry in declaration order, with its arity.
struct CatalogueEntry {
  const ErrorDescriptor* desc;
  int arity;
};
std::span<const CatalogueEntry> AllCatalogueEntries();

// Values are texts or integers of any width; each is written in its default
// text form (a text unchanged, an integer in decimal).
using RepValue = qm::FmtArg;

ErrorDescriptor Rep1(const Error1Factory& fac, const RepValue& p1);
ErrorDescriptor Rep2(const Error2Factory& fac, const RepValue& p1, const RepValue& p2);
ErrorDescriptor Rep3(const Error3Factory& fac, const RepValue& p1, const RepValue& p2, const RepValue& p3);
ErrorDescriptor Rep4(const Error4Factory& fac, const RepValue& p1, const RepValue& p2, const RepValue& p3,
                     const RepValue& p4);
ErrorDescriptor Rep5(const Error5Factory& fac, const RepValue& p1, const RepValue& p2, const RepValue& p3,
                     const RepValue& p4, const RepValue& p5);
ErrorDescriptor Rep6(const Error6Factory& fac, const RepValue& p1, const RepValue& p2, const RepValue& p3,
                     const RepValue& p4, const RepValue& p5, const RepValue& p6);

// Internal: the fill and the start-up check.
std::string replacePlaceholders(int nPlaceholderCount, const std::string& sMessage, std::span<const RepValue> values);
// Stops the process with the fatal text when the templates break the
// placeholder rule: "$1" up to "$n" present in both, "$0", "$n+1" and "$n+2"
// in neither (higher numbers are not examined).
void validatePlaceholders(int nPlaceholderCount, const std::string& sEngMsg, const std::string& sJpnMsg);
// Empty when the templates are well formed, else the fatal text.
std::string placeholderProblem(int nPlaceholderCount, const std::string& sEngMsg, const std::string& sJpnMsg);

}  // namespace quelmarksql
