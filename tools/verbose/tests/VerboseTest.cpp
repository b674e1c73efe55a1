// Texts of the API's enumerations: every table swept over its values, the
// rule its cause texts follow, the edge rows, and the command and event
// formatters, with parameter areas read only as far as they go.
#include <ctype.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Format.h"
#include "Q9RAPI.h"
#include "Verbose.h"
#include "q9r.h"
#include "q9rcodes.h"

namespace {

using namespace std::string_literals;
using P = Verbose::Presentation;
// The two named presentations. The table sweep takes kExact as the reference text and compares the
// other presentations with it.
const P kHuman = Verbose::HUMAN, kExact = Verbose::EXACT;
// Values without an enumerator. The sweep expects them to read as kExact does, so a formatter has
// to test for HUMAN and treat any other value as exact, not switch over the two names and fall
// through.
const P kOther = static_cast<P>(2), kMinus = static_cast<P>(-1);
// The country for the tests that need just one. Line conditions depend on it: code 2 reads "Busy"
// here and "Number Changed" for R2_COUNTRY_AR.
const Verbose::R2CountryType BR = Verbose::R2_COUNTRY_BR;

// An outside text filled with the value (some carry none).
std::string Fill(const char* format, int value) {
  // A text without a percent sign, such as "Unknown" for echoLocation, has no place for the value
  // and is returned as it stands. With one, "Unknown signaling (%d)" and 20 give "Unknown
  // signaling (20)".
  return strchr(format, '%') ? (Format(format) % value).str() : format;
}

// One table function over a value and a presentation, with its texts for a
// value outside it.
struct Table {
  // Goes into the failure trace, since the sweep's own messages show only the value.
  const char* name;
  // Holds either a plain function or a lambda that has bound a signalling or a country, so the
  // sweep can call them alike.
  std::function<std::string(int32_t, P)> text;
  const char* human;  // outside, presentation 0
  const char* exact;  // outside, any other presentation
  // Counted over the sweep from -3 to last + 3. It catches a row that was added or dropped, but
  // not one that moved to another value; gaps covers that for chosen values.
  int count;          // listed values
  // Bounds the sweep, and last + 1 has to read as outside. Keep it at the highest value with a
  // row: a row more than three above it would go unnoticed.
  int last;           // the highest listed value
  // Values that must have no row. This is a sample and need not be complete: h100configIndex lists
  // 16 of the 24 values from 0 to 23, yet names three of its eight gaps.
  std::vector<int> gaps;
  // When true, the human text of a listed value must equal the exact one. When false nothing is
  // compared, so a table may still have rows whose two texts agree.
  bool samePresentations = false;  // one text per value
};

// Turns a loop index into a country, including 0 and 7, for which the signal group tables list
// nothing.
Verbose::R2CountryType Country(int c) { return static_cast<Verbose::R2CountryType>(c); }

// Builds one entry per table function, then adds those that need a bound argument: channel states
// by signalling and signal groups by country. eventName and commandName take no presentation, so
// their lambdas drop it and their entries set samePresentations.
std::vector<Table> Tables() {
  std::vector<Table> t = {
      {"status", Verbose::status, "Unknown library status (%d)", "[ZLibraryStatus='%d']", 13, 12, {}},
      {"signaling", Verbose::signaling, "Unknown signaling (%d)", "[ZSignaling='%d']", 20, 19, {}},
      {"callStatus", Verbose::callStatus, "Unknown call status (%d)", "[ZCallStatus='%d']", 4, 4, {3}},
      {"deviceType", Verbose::deviceType, "Unknown device type (%d)", "[type='%d']", 18, 17, {}, true},
      {"q931ProgressIndication", Verbose::q931ProgressIndication, "Unknown Q931 progress indication (%d)",
       "[ZQ931ProgressIndication='%d']", 5, 8, {0, 5, 6, 7}},
      {"isdnCause", Verbose::isdnCause, "[ZQ931Cause='%d']", "[ZQ931Cause='%d']", 77, 133, {10, 45, 134}, true},
      {"gsmSmsCause", Verbose::gsmSmsCause, "Unknown GSM SMS cause (%d)", "[ZGsmSmsCause='%d']", 73, 517, {2}},
      {"gsmMobileCause", Verbose::gsmMobileCause, "Unknown GSM mobile cause (%d)", "[ZGsmMobileCause='%d']", 76,
       32767, {32766}},
      {"gsmCallCause", Verbose::gsmCallCause, "Unknown GSM call cause (%d)", "[ZGsmCallCause='%d']", 48, 127, {25}},
      {"sipFailures", Verbose::sipFailures, "Unknown SIP failure (%d)", "[ZSIP_Failures='%d']", 45, 606,
       {180, 409}},
      {"echoCancellerConfig", Verbose::echoCancellerConfig, "Unknown", "<unknown>", 6, 5, {}},
      {"echoLocation", Verbose::echoLocation, "Unknown", "<unknown>", 2, 1, {}},
      {"faxFileErrorCause", Verbose::faxFileErrorCause, "Unknown fax file error cause (%d)",
       "[ZFaxFileErrorCause='%d']", 11, 10, {}},
      {"faxResult", Verbose::faxResult, "Unknown fax result (%d)", "[ZFaxResult='%d']", 10, 9, {}},
      {"callStartInfo", Verbose::callStartInfo, "Unknown call answer info (%d)", "[ZCallStartInfo='%d']", 5, 4, {}},
      {"h100configIndex", Verbose::h100configIndex, "Unknown H.100 config index (%d)", "[ZH100ConfigIndex='%d']",
       16, 23, {2, 5, 15}},
      {"internalFail", Verbose::internalFail, "Unknown internal failure (%d)", "[ZInternalFail='%d']", 8, 8, {0}},
      {"seizeFail", Verbose::seizeFail, "Unknown seize fail (%d)", "[ZSeizeFail='%d']", 6, 7, {0, 5}},
      {"mixerSource", Verbose::mixerSource, "Unknonwn source (%d)", "[ZMixerSource='%d']", 5, 4, {}},
      {"mixerTone", Verbose::mixerTone, "Unknonwn tone (%d)", "[ZMixerTone='%d']", 8, 7, {}},
      {"systemObject", Verbose::systemObject, "Unknown object (%d)", "[ZSystemObject='%d']", 8, 8192, {4097}},
      {"linkErrorCounter", Verbose::linkErrorCounter, "Unknown link error counter (%d)",
       "[ZLinkErrorCounter='%d']", 16, 15, {}},
      {"eventName", [](int32_t v, P) { return Verbose::eventName(v); }, "[event='%d']", "[event='%d']", 54, 240,
       {0, 2, 19, 42, 86, 241}, true},
      {"commandName", [](int32_t v, P) { return Verbose::commandName(v); }, "[command='%d']", "[command='%d']", 104,
       242, {0, 23, 63, 146, 243}, true},
  };
  // The line states of the signallings with rows of their own, and the E1
  // channel failure codes.
  const auto status = [](int signaling) {
    // The signalling is captured by value because the returned lambda is stored in the table and
    // called long after this one has returned; a reference would dangle.
    return [signaling](int32_t v, P p) { return Verbose::channelStatus(signaling, v, p); };
  };
  // Two states, 0 and 1. Any other value falls to the outside texts, which carry the signalling's
  // human name in both presentations.
  t.push_back({"channelStatus FXO", status(zsigAnalog), "Unknown channel status for 'FXO (analog)' (%d)",
               "[FXO (analog), channelStatus='%d']", 2, 1, {}});
  // Four states, 0 to 3, so 4 is the first value that must read as outside.
  t.push_back({"channelStatus FXS", status(zsigAnalogTerminal), "Unknown channel status for 'FXS (analog)' (%d)",
               "[FXS (analog), channelStatus='%d']", 4, 3, {}});
  // Seven states, 0 to 6, with no gap: count is last + 1.
  t.push_back({"channelStatus GSM", status(zsigGSM), "Unknown channel status for 'GSM' (%d)",
               "[GSM, channelStatus='%d']", 7, 6, {}});
  // Codes 1 to 5 have rows and 0 has none. Unlike the channel states above, the exact outside text
  // names the signalling by its identifier, zsigR2Digital, and the human one by "R2/MFC".
  t.push_back({"channelFail E1", [](int32_t v, P p) { return Verbose::channelFail(zsigR2Digital, v, p); },
               "Unknown channel fail code for 'R2/MFC' (%d)", "[zsigR2Digital, channelFail='%d']", 5, 5, {0}});
  // The signal groups by country: group II, group B; 0 and 7 list nothing.
  const int groupII[8] = {0, 11, 10, 6, 3, 7, 7, 0}, lastII[8] = {0, 15, 11, 11, 6, 7, 7, 0};
  // Indexed by country like the two arrays above. No array of last values is needed, because each
  // country that lists group B at all ends at 255.
  const int groupB[8] = {0, 8, 9, 8, 4, 8, 11, 0};
  // Both lambdas below capture c by value, as they run after this loop has ended. Each country
  // therefore gets two entries of its own, all under the same two names, so a failure trace does
  // not tell the country.
  for (int c = 0; c < 8; ++c) {
    // Value 10 has to be missing in each country, also where the list goes on past it: country 1
    // ends at 15, countries 2 and 3 at 11.
    t.push_back({"signGroupII", [c](int32_t v, P p) { return Verbose::signGroupII(v, Country(c), p); },
                 "Unknown group II (%d)", "[ZSignGroupII='%d']", groupII[c], lastII[c], {10}});
    // A country with rows is swept up to 258 to reach 255, and 254 checks that the row at 255
    // stands apart. An empty country gets last 0, so its sweep stays at -3 to 3 and must find
    // nothing.
    t.push_back({"signGroupB", [c](int32_t v, P p) { return Verbose::signGroupB(v, Country(c), p); },
                 "Unknown group B (%d)", "[ZSignGroupB='%d']", groupB[c], groupB[c] ? 255 : 0, {0, 11, 254}});
  }
  return t;
}

// Every table from below -1 to past its end: presentations 2 and -1 give
// what 1 gives, the listed values count as the table has them, and the
// value right past the end, -1 and the gaps give the outside texts.
TEST(VerboseTables, PresentationsCountsAndOutsideTexts) {
  // The tables are built once for this loop; the range-for keeps the returned vector alive until
  // the loop ends.
  for (const Table& t : Tables()) {
    SCOPED_TRACE(t.name);
    int listed = 0;
    // Starts below zero so that negative values are covered, and runs three past the end. For
    // gsmMobileCause that means -3 to 32770.
    for (int v = -3; v <= t.last + 3; ++v) {
      // The reference text for this value: the two checks below and the test for a listed value
      // all compare with it.
      const std::string exact = t.text(v, kExact);
      EXPECT_EQ(exact, t.text(v, kOther)) << v;
      EXPECT_EQ(exact, t.text(v, kMinus)) << v;
      // A value counts as outside when its exact text is the filled outside text. A row with an
      // empty text, such as h100configIndex 23, differs from that and so still counts as listed.
      const bool outside = exact == Fill(t.exact, v);
      if (!outside) {
        ++listed;
        if (t.samePresentations) {
          EXPECT_EQ(exact, t.text(v, kHuman)) << v;
        }
      } else {
        // Both outside texts have to appear together. A value that is outside in the exact
        // presentation but has a human row fails here.
        EXPECT_EQ(Fill(t.human, v), t.text(v, kHuman)) << v;
      }
    }
    // Compared after the whole sweep, so that a wrong count is reported once for each table and
    // not for each value.
    EXPECT_EQ(t.count, listed);
    // The sweep accepts a value as either listed or outside, whichever its text says. The values
    // gathered here have to be outside, which pins where the rows are and not just how many there
    // are.
    std::vector<int> outside = t.gaps;
    outside.push_back(-1);
    // Skipped for an empty table, where last is merely a placeholder 0 and does not stand for a
    // listed value.
    if (t.count) outside.push_back(t.last + 1);
    for (int v : outside) {
      EXPECT_EQ(Fill(t.human, v), t.text(v, kHuman)) << v;
      EXPECT_EQ(Fill(t.exact, v), t.text(v, kExact)) << v;
    }
  }
  // The value is printed signed, without going through an unsigned type; the same holds for the
  // fax result below.
  EXPECT_EQ("[event='-1']", Verbose::eventName(-1));
  EXPECT_EQ("Unknown fax result (-1)", Verbose::faxResult(-1, kHuman));
}

// The internal tables throw for a value they lack and give the same texts
// as their wrappers for one they list.
TEST(VerboseTables, InternalTablesThrowForValuesTheyLack) {
  // The wrapper isdnCause turns this same missing value into "[ZQ931Cause='45']". The internal
  // form throws, so a caller can tell a missing row from a listed one without comparing texts.
  EXPECT_THROW(Verbose::internal_isdnCause(45, kHuman), Verbose::internal_not_found);
  // The internal form honours the presentation and gives the identifier here, while isdnCause(17,
  // kExact) gives "User busy". Code that needs the identifier has to use this one.
  EXPECT_EQ("zq931cUserBusy", Verbose::internal_isdnCause(17, kExact));
  EXPECT_THROW(Verbose::internal_sipFailures(409, kExact), Verbose::internal_not_found);
  // Value 2 is listed for R2_COUNTRY_AR but country 7 lists nothing, so the lookup depends on the
  // country as well as on the value.
  EXPECT_THROW(Verbose::internal_signGroupB(2, Country(7), kExact), Verbose::internal_not_found);
  EXPECT_THROW(Verbose::internal_gsmSmsCause(2, kHuman), Verbose::internal_not_found);
  EXPECT_THROW(Verbose::internal_gsmMobileCause(32766, kHuman), Verbose::internal_not_found);
  EXPECT_THROW(Verbose::internal_gsmCallCause(25, kHuman), Verbose::internal_not_found);
  EXPECT_THROW(Verbose::internal_q931ProgressIndication(0, kHuman), Verbose::internal_not_found);
  // The device types run from 0 to 17, so 18 is the first value past them. This form and
  // internal_deviceModel take no presentation.
  EXPECT_THROW(Verbose::internal_deviceType(18), Verbose::internal_not_found);
  EXPECT_THROW(Verbose::internal_deviceModel(14, 1), Verbose::internal_not_found);
  EXPECT_EQ("475EX", Verbose::internal_deviceModel(zdtE1, 2));
}

// ---------------------------------------------------------------- the rule of the cause texts

// The identifier's words: a word starts before each capital, a run of
// capitals is one word whose last capital starts the next word when a
// lower-case letter follows, digits stay with the word before them, "_"
// separates.
std::vector<std::string> Words(const std::string& s) {
  // Walks the characters once, gathering the current word in word and moving it to words at each
  // boundary. An empty identifier gives an empty list.
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The underscore itself belongs to no word. The check for an empty word keeps a leading or
    // doubled underscore from adding empty entries, which matters because Join reads the first
    // character of the first word.
    if (c == '_') {
      if (!word.empty()) words.push_back(word);
      word.clear();
      continue;
    }
    // The first character of a word never splits, so a leading capital does not push an empty
    // word.
    if (isupper(static_cast<unsigned char>(c)) && !word.empty()) {
      // Looks at the last character gathered. A digit is not a capital, so a capital after a digit
      // starts a new word: "PIN2Required" gives "PIN2" and "Required".
      const bool inCapitals = isupper(static_cast<unsigned char>(word.back()));
      const bool lowerNext = i + 1 < s.size() && islower(static_cast<unsigned char>(s[i + 1]));
      // In "GPRSActive" the P, R and S follow a capital and are not followed by a lower-case
      // letter, so they stay with the G. The A follows a capital too, but "c" comes next, so it
      // splits: "GPRS", "Active". Without the look ahead the result would be the single word
      // "GPRSActive".
      if (!inCapitals || lowerNext) {
        words.push_back(word);
        word.clear();
      }
    }
    word += c;
  }
  // No boundary follows the last word, so it is added here.
  if (!word.empty()) words.push_back(word);
  return words;
}

// Digits and signs are passed over, so "PIN2" counts as capitals. At least one letter is needed:
// "12" gives false, and so does the empty string.
bool Capitals(const std::string& w) {
  bool letter = false;
  for (char c : w)
    if (isalpha(static_cast<unsigned char>(c))) {
      letter = true;
      if (!isupper(static_cast<unsigned char>(c))) return false;
    }
  return letter;
}

// Works on its own copy of the word. The cast to unsigned char is needed because tolower is
// undefined for a negative char.
std::string Lower(std::string w) {
  for (char& c : w) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return w;
}

// Puts single spaces between the words and raises the first letter of the first one only: "user"
// and "busy" give "User busy". Capitals elsewhere are left alone, so "SIM" survives. The list must
// hold at least one word, since words[0] is read without a check.
std::string Join(std::vector<std::string> words) {
  words[0][0] = static_cast<char>(toupper(static_cast<unsigned char>(words[0][0])));
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

using Shorts = std::vector<std::pair<std::string, std::string>>;

// Looks for an exact match, capitals included, and the first entry wins. An empty result means
// there is no entry, so a replacement text must never be empty.
std::string Short(const Shorts& shorts, const std::string& w) {
  for (const auto& s : shorts)
    if (s.first == w) return s.second;
  return std::string();
}

// Abbreviations shared by the ISDN and the GSM call causes. The keys are spelled as Words yields
// them, with one leading capital; the replacements are in lower case because Join raises the first
// letter when the word opens the text.
const Shorts kCallShorts = {
    {"Dest", "destination"}, {"Info", "information"}, {"Net", "network"}, {"Sel", "selected"},
    {"Avail", "available"}, {"Unav", "unavailable"}, {"Subsc", "subscribed"}, {"Implem", "implemented"},
    {"Ie", "information element"}, {"Bc", "bearer capability"}, {"Capab", "capability"},
    {"Author", "authorized"}, {"Crv", "call reference value"}, {"Msg", "message"}, {"Incompat", "incompatible"},
    {"Resp", "response"}, {"Req", "request"}};

// ISDN and call causes: first word capitalised, the rest in lower case.
std::string CauseRule(const std::string& body, bool isdn) {
  // A copy, because the ISDN entries are added to it and the shared table must stay as it is for
  // the GSM call causes.
  Shorts shorts = kCallShorts;
  // "Param" becomes the plural "parameters" here, while GsmRule has the singular "parameter" for
  // mobile causes. The two lists therefore cannot be merged.
  if (isdn) shorts.insert(shorts.end(), {{"Conn", "connection"}, {"Id", "identification"}, {"Param", "parameters"}});
  std::vector<std::string> out;
  for (const std::string& w : Words(body)) {
    const std::string s = Short(shorts, w);
    // The two special words are tested first: both would otherwise be lower-cased, "Qos" to "qos"
    // and "CUG" to "cug". Then an abbreviation wins over the plain lower-case word. For ISDN,
    // "MsgWithUnrecognizedParam" gives "Message with unrecognized parameters".
    out.push_back(w == "Qos" ? "QoS" : w == "CUG" ? "UG" : !s.empty() ? s : Lower(w));
  }
  return Join(out);
}

// SMS and mobile causes: words in capitals stay.
std::string GsmRule(std::string body, bool mobile) {
  // SMS causes use this one abbreviation alone. The prefix, the number suffix and the SIM
  // splitting below apply to mobile causes only.
  Shorts shorts = {{"Ref", "reference"}};
  std::vector<std::string> out;
  std::string suffix;
  if (mobile) {
    // "Tmr" maps to capitals on purpose: the lookup comes before the lower-casing, and so "TMR"
    // reaches the text, as in "GPRS disconnection TMR active".
    shorts.insert(shorts.end(), {{"Char", "character"}, {"Num", "number"}, {"Param", "parameter"},
                                 {"Opt", "option"}, {"Serv", "service"}, {"Temp", "temporary"}, {"Tmr", "TMR"}});
    // "Phone" has to be the first word added, so that Join raises its letter. The prefix is cut
    // off because "PH", being all capitals, would otherwise stay in the text as a word.
    if (body.compare(0, 3, "PH_") == 0) {
      out.push_back("Phone");
      body = body.substr(3);
    }
    // A final "_N" or "_No" and number.
    const size_t digits = body.find_last_not_of("0123456789") + 1;
    // digits is the position where the trailing digits begin, and equals the size when there are
    // none. If the body is digits throughout, the search returns npos and adding 1 wraps it to 0.
    if (digits < body.size()) {
      for (const char* tail : {"_No", "_N"}) {
        // The min keeps the unsigned subtraction from wrapping when fewer characters than the tail
        // stand before the digits; at is then 0 and the comparison simply fails.
        const size_t at = digits - std::min(digits, strlen(tail));
        // For "Foo_No12" digits is 6 and at is 3, where "_No" matches: the suffix becomes " #12"
        // and the body "Foo". In "SIMPIN2" neither tail stands before the digit, so the 2 stays in
        // the body and with its word.
        if (body.compare(at, digits - at, tail) == 0) {
          suffix = " #" + body.substr(digits);
          body = body.substr(0, at);
          break;
        }
      }
    }
  }
  // Runs on the body without its prefix and its numbered tail, so neither of them is split or
  // lower-cased.
  for (const std::string& w : Words(body)) {
    // "SIMPIN2" is "SIM" and "PIN2", "FSIMPUK" is "FSIM" and "PUK".
    const size_t sim = w.compare(0, 4, "FSIM") == 0 ? 4 : w.compare(0, 3, "SIM") == 0 ? 3 : 0;
    // What follows the SIM part. It is empty when the word does not begin with one, or when
    // nothing comes after it.
    const std::string rest = sim ? w.substr(sim) : "";
    // Needed because Words keeps a run of capitals whole: "SIMPINRequired" arrives as "SIMPIN" and
    // "Required". Only digits may follow PIN or PUK, so that a longer word starting the same way
    // is not cut in two.
    if (mobile && sim && (rest.compare(0, 3, "PIN") == 0 || rest.compare(0, 3, "PUK") == 0) &&
        rest.find_first_not_of("0123456789", 3) == std::string::npos) {
      // Both parts go in unchanged and the lookup is skipped, so their capitals stay. With the
      // prefix, "PH_SIMPINRequired" ends up as "Phone SIM PIN required".
      out.push_back(w.substr(0, sim));
      out.push_back(rest);
      continue;
    }
    const std::string s = Short(shorts, w);
    // An abbreviation is tried first, then a word in capitals is kept, and the rest is
    // lower-cased. That is how "TP" survives in "Unspecified TP command error".
    out.push_back(!s.empty() ? s : Capitals(w) ? w : Lower(w));
  }
  // The suffix is added after joining because it brings its own leading space.
  return Join(out) + suffix;
}

// SIP: the code and the words with their capitals.
std::string SipRule(const std::string& identifier) {
  // "zve", the class word, "_NNN_", the words.
  const size_t code = identifier.find('_'), words = identifier.find('_', code + 1);
  // words has to be code + 4, which leaves exactly three characters between the underscores. A
  // missing first underscore is tested before that sum is used. The returned marker lets a
  // malformed identifier show as a text mismatch.
  if (identifier.compare(0, 3, "zve") != 0 || code == std::string::npos || words != code + 4) return "(no match)";
  // Traced on "zveX_486_BusyHere": code is 4, words is 8, the three characters are "486", and the
  // remaining words make it "486 Busy Here".
  std::string out = identifier.substr(code + 1, 3);
  if (out.find_first_not_of("0123456789") != std::string::npos) return "(no match)";
  // Neither Lower nor Join is used, so each word keeps its capitals, as "URI" does in "414 Request
  // URI Too Long".
  for (const std::string& w : Words(identifier.substr(words + 1))) out += " " + w;
  return out;
}

// Each identifier of the cause and SIP tables, read by the rule, gives the
// table's human text; the listed exceptions read otherwise.
TEST(VerboseCauses, HumanTextsFollowTheRuleBarTheListedExceptions) {
  // One table with the rule that derives its human texts from its identifiers.
  struct Case {
    const char* name;
    // The throwing form, because it yields real identifiers and tells a value without a row by its
    // exception.
    std::string (*internal)(int32_t, P);
    // Checked and then cut off before the rule sees the identifier. It is empty for SIP, whose
    // rule needs the whole identifier and checks the "zve" itself.
    const char* prefix;
    std::function<std::string(const std::string&)> rule;
    int last;
    // Values whose human text must differ from the ruled one. The list is checked in both
    // directions: a value that follows the rule may not be in it, and a value in it must have a
    // row.
    std::set<int> exceptions;
  };
  const Case cases[] = {
      {"ISDN", Verbose::internal_isdnCause, "zq931c", [](const std::string& b) { return CauseRule(b, true); }, 133,
       {2, 14, 31, 47, 87, 101, 129, 131}},
      {"SMS", Verbose::internal_gsmSmsCause, "zgsc", [](const std::string& b) { return GsmRule(b, false); }, 517,
       {1, 98, 99, 128, 208, 210, 211, 301, 311, 312, 516}},
      {"mobile", Verbose::internal_gsmMobileCause, "zgmc", [](const std::string& b) { return GsmRule(b, true); },
       32767, {34, 35, 43, 44, 45, 60, 106, 107, 133, 281}},
      {"call", Verbose::internal_gsmCallCause, "zgcc", [](const std::string& b) { return CauseRule(b, false); },
       127, {26, 31, 55, 101}},
      {"SIP", Verbose::internal_sipFailures, "", SipRule, 606, {200, 380, 423, 504}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int checked = 0, exceptions = 0;
    // Tries each value from 0 up to and including last. Negative values are left to the table
    // sweep.
    for (int v = 0; v <= c.last; ++v) {
      std::string identifier, human;
      try {
        // Both texts are fetched inside the try, so they are compared only when the row exists; a
        // missing value throws at the first call and is skipped.
        identifier = c.internal(v, kExact);
        human = c.internal(v, kHuman);
      } catch (const Verbose::internal_not_found&) {
        continue;
      }
      // Fatal, unlike the checks below: with another prefix the substr that follows would cut at
      // the wrong place, or throw when the identifier is shorter than the prefix.
      ASSERT_EQ(0u, identifier.compare(0, strlen(c.prefix), c.prefix)) << identifier;
      const std::string ruled = c.rule(identifier.substr(strlen(c.prefix)));
      if (c.exceptions.count(v)) {
        ++exceptions;
        // Fails once a text in the list has come to agree with the rule, so that the exceptions do
        // not outlive their reason.
        EXPECT_NE(ruled, human) << v << " " << identifier << " is no exception";
      } else {
        ++checked;
        EXPECT_EQ(ruled, human) << v << " " << identifier;
      }
    }
    // A listed exception whose value has no row never reaches the count above. The totals then
    // differ, which shows the stale entry.
    EXPECT_EQ(static_cast<int>(c.exceptions.size()), exceptions);
    // If each value threw or was an exception, the loop would pass without having tested the rule
    // at all.
    EXPECT_GT(checked, 0);
  }
  // The rule as read, on its anchors.
  EXPECT_EQ("Send special information tone", Verbose::isdnCause(4, kExact));
  // Shows two abbreviations at work: "message" raised by Join at the front, and the plural
  // "parameters" that only the ISDN list gives.
  EXPECT_EQ("Message with unrecognized parameters", Verbose::isdnCause(110, kHuman));
  EXPECT_EQ("Unspecified TP command error", Verbose::gsmSmsCause(175, kHuman));
  EXPECT_EQ("Phone SIM PIN required", Verbose::gsmMobileCause(5, kHuman));
  // The mobile list gives the singular "parameter", in contrast to the ISDN text above.
  EXPECT_EQ("Numeric parameter out of bounds", Verbose::gsmMobileCause(36, kHuman));
  EXPECT_EQ("GPRS disconnection TMR active", Verbose::gsmMobileCause(151, kHuman));
  EXPECT_EQ("414 Request URI Too Long", Verbose::sipFailures(414, kHuman));
}

// ---------------------------------------------------------------- edge rows

TEST(VerboseTexts, EdgeRows) {
  // The calls run while the array is being built, before the first comparison. An exception from
  // one of them therefore ends the whole test, not just its own row.
  struct Case {
    std::string got;
    // Compared as a whole string, with spelling, capitals and punctuation included. A change to
    // any of these texts has to be made here as well.
    const char* want;
  };
  // Bit sets: 0x13 is 0x01, 0x02 and 0x10, giving Busy, Outgoing and Outgoing Lock. 0xF6 has six
  // bits but five names: Outgoing and Incoming are absent and Locked appears. A word whose bits
  // have no name, such as 0x08, gives an empty human text and empty braces, while 0 has a text of
  // its own. Analog call failures read the low byte as a letter: 66 is "B" and 0x141 is "A", but
  // 48 is refused.
  const Case cases[] = {
      {Verbose::deviceName(zdtE1, 2, kHuman), "Z2E1-475EX"},
      {Verbose::deviceName(zdtE1, 2, kExact), "Z2E1-475EX"},
      {Verbose::deviceModel(zdtE1, 2, kExact), "475EX"},
      {Verbose::deviceName(zdtE1Hvx, 1, kHuman), "Z2E1-HVX-2E1"},
      {Verbose::deviceName(zdtFXS, 0, kHuman), "Unknown device type/model (9/0)"},
      {Verbose::deviceName(13, 0, kHuman), "Unknown device type/model (13/0)"},
      {Verbose::deviceName(17, 0, kExact), "[type/model='17/0']"},
      {Verbose::deviceType(13, kHuman), "Reserved1"},
      {Verbose::deviceType(17, kExact), "DevTypeCount"},
      {Verbose::deviceType(-1, kExact), "[type='-1']"},
      {Verbose::deviceModel(zdtGSMUSB, 1, kHuman), "Unknown device model (1)"},
      {Verbose::deviceModel(zdtE1, 4, kExact), "[model='4']"},
      {Verbose::deviceModel(zdtE1, -1, kHuman), "Unknown device model (-1)"},
      {Verbose::channelStatus(1, 0x13, kHuman), "Busy, Outgoing, Outgoing Lock"},
      {Verbose::channelStatus(1, 0x13, kExact), "zecs{Busy,Outgoing,OutgoingLock}"},
      {Verbose::channelStatus(13, 0xF6, kHuman), "Locked, Outgoing Lock, Local Failure, Incoming Lock, Remote Lock"},
      {Verbose::channelStatus(17, 0, kExact), "zecsFree"},
      {Verbose::channelStatus(1, 0x08, kHuman), ""},
      {Verbose::channelStatus(1, 0x08, kExact), "zecs{}"},
      {Verbose::channelStatus(1, 0x100, kExact), "zecs{}"},
      {Verbose::channelStatus(11, 4, kHuman), "Unknown channel status for 'FXS (analog)' (4)"},
      {Verbose::channelStatus(11, 4, kExact), "[FXS (analog), channelStatus='4']"},
      {Verbose::channelStatus(11, -1, kHuman), "Unknown channel status for 'FXS (analog)' (-1)"},
      {Verbose::channelStatus(16, 6, kHuman), "Initializing"},
      {Verbose::channelStatus(5, 1, kExact), "zfcsEnabled"},
      {Verbose::channelStatus(8, 77, kHuman), "SIP channel"},
      {Verbose::channelStatus(8, 77, kExact), "[zsigSIP]"},
      {Verbose::channelStatus(20, 0, kExact), "[Unknown signaling (20), channelStatus='0']"},
      {Verbose::linkStatus(1, 0x41, kHuman), "Signal lost, Slip alarm"},
      {Verbose::linkStatus(1, 0x41, kExact), "zes{SignalLost,UnknownAlarm}"},
      {Verbose::linkStatus(11, 0, kExact), "zesOk"},
      {Verbose::linkStatus(10, 0x100, kHuman), ""},
      {Verbose::linkStatus(5, 0x41, kExact), "[zsigAnalog]"},
      {Verbose::linkStatus(18, 0, kHuman), "Unknown link status for 'ISUP' (0)"},
      {Verbose::linkStatus(18, 0, kExact), "[ISUP, linkStatus='0']"},
      {Verbose::channelFail(1, 6, kExact), "[zsigR2Digital, channelFail='6']"},
      {Verbose::channelFail(1, 6, kHuman), "Unknown channel fail code for 'R2/MFC' (6)"},
      {Verbose::channelFail(11, 2, kExact), "zfcLocalFail"},
      {Verbose::channelFail(12, 17, kExact), "User busy"},
      {Verbose::channelFail(16, 32767, kExact), "Success"},
      {Verbose::channelFail(16, 32766, kExact), "[zsigGSM, channelFail='32766']"},
      {Verbose::channelFail(5, 1, kHuman), "Unknown channel fail code for 'FXO (analog)' (1)"},
      {Verbose::callFail(5, BR, 66, kHuman), "B"},
      {Verbose::callFail(5, BR, 0x141, kExact), "A"},
      {Verbose::callFail(5, BR, 48, kHuman), "Unknown call fail code for 'FXO (analog)' (48)"},
      {Verbose::callFail(6, Verbose::R2_COUNTRY_AR, 2, kHuman), "Busy"},
      {Verbose::callFail(1, Verbose::R2_COUNTRY_AR, 2, kHuman), "Number Changed"},
      {Verbose::callFail(1, Country(0), 2, kExact), "[zsigR2Digital, callFail='2']"},
      {Verbose::callFail(8, BR, 486, kExact), "486 Busy Here"},
      {Verbose::callFail(10, BR, 16, kExact), "Normal call clear"},
      {Verbose::callFail(16, BR, 55, kExact), "Call barred with UG"},
      {Verbose::callFail(17, BR, 3, kExact), "NOT IMPLEMENTED"},
      {Verbose::callFail(0, BR, 2, kHuman), "Unknown call fail code for 'Inactive' (2)"},
      {Verbose::isdnCause(45, kHuman), "[ZQ931Cause='45']"},
      {Verbose::isdnCause(17, kExact), "User busy"},
      {Verbose::isdnDebug(7, kHuman), "Q931, LAPD, System"},
      {Verbose::isdnDebug(7, kExact), "zidf{Q931,LAPD,System}"},
      {Verbose::isdnDebug(8, kExact), "zidf{}"},
      {Verbose::isdnDebug(0, kHuman), "No debug active"},
      {Verbose::isdnDebug(0, kExact), ""},
      {Verbose::isdnDebug(-1, kHuman), "Q931, LAPD, System"},
      {Verbose::signGroupII(1, BR, kHuman), "Ordinary"},
      {Verbose::signGroupII(1, Verbose::R2_COUNTRY_MX, kHuman), "Trunk operator"},
      {Verbose::signGroupII(1, Country(7), kExact), "[ZSignGroupII='1']"},
      {Verbose::signGroupII(1, BR, kExact), "zg2BrOrdinary"},
      {Verbose::signGroupB(2, Verbose::R2_COUNTRY_AR, kExact), "zgbArNumberChanged"},
      {Verbose::signGroupB(255, Verbose::R2_COUNTRY_MX, kHuman), "None"},
      {Verbose::signGroupB(6, BR, kHuman), "Line Free Charged PLR"},
      {Verbose::channelFeatures(0x31, kHuman), "DTMF Suppression, Echo Canceller, Input AGC"},
      {Verbose::channelFeatures(0x31, kExact), "zcf{DtmfSuppression,EchoCanceller,AutoGainControl}"},
      {Verbose::channelFeatures(0x40, kHuman), ""},
      {Verbose::channelFeatures(0x40, kExact), "zcf{}"},
      {Verbose::channelFeatures(0, kHuman), "No features"},
      {Verbose::channelFeatures(0, kExact), ""},
      {Verbose::channelFeatures(-1, kHuman),
       "DTMF Suppression, Call Progress, Pulse Detection, Audio Notification, Echo Canceller, Input AGC, High "
       "Impedance Events, Call Answer Info, Output Volume, Player AGC"},
      {Verbose::h100configIndex(23, kHuman), ""},
      {Verbose::h100configIndex(23, kExact), ""},
      {Verbose::linkErrorCounter(15, kExact), ""},
      {Verbose::linkErrorCounter(6, kExact), "zlecUnknowAlarm"},
      {Verbose::status(12, kExact), "zsNotAvaiable"},
      {Verbose::signaling(3, kHuman), "E+M PUlsed"},
      {Verbose::mixerSource(9, kHuman), "Unknonwn source (9)"},
      {Verbose::gsmSmsCause(211, kHuman), "Memory capatity exceeded"},
      {Verbose::gsmSmsCause(211, kExact), "zgscMemoryCapacityExceeded"},
      {Verbose::gsmMobileCause(281, kExact), "zgmcInvalidBessageBodyLength"},
      {Verbose::sipFailures(504, kHuman), "504 Timed Out"},
  };
  // Not fatal, so one run reports each row that differs.
  for (const Case& c : cases) EXPECT_EQ(c.want, c.got);
}

// ---------------------------------------------------------------- rendering

TEST(VerboseRendering, GenerateAndShowByTargetKind) {
  // Target is given as kind, device and object; the kind decides which of the two numbers are
  // printed and under which letter.
  struct Case {
    Verbose::Target target;
    const char* extra;  // null: show without an extra
    const char* want;
  };
  // Kind 0 drops the object and kind 5 drops both numbers; kinds without a letter of their own,
  // here 7 and -1, print "o". The widths of two and three digits are minimums: 123 and 4567 are
  // not cut, and -1 becomes "-01". An empty extra is not the same as none, as it still leaves its
  // comma.
  const Case cases[] = {
      {{1, 1, 5}, "param='2'", "<CM_SEIZE> (d=01,c=005,param='2')"},
      {{0, 1, 5}, "param='2'", "<CM_SEIZE> (d=01,param='2')"},
      {{5, 1, 5}, "param='2'", "<CM_SEIZE> (param='2')"},
      {{4, 0, 1}, nullptr, "<CM_SEIZE> (d=00,l=001)"},
      {{5, 0, 1}, nullptr, "<CM_SEIZE>"},
      {{1, 1, 5}, "", "<CM_SEIZE> (d=01,c=005,)"},
      {{7, 2, 4}, nullptr, "<CM_SEIZE> (d=02,o=004)"},
      {{-1, 2, 4}, nullptr, "<CM_SEIZE> (d=02,o=004)"},
      {{2, 123, 4567}, nullptr, "<CM_SEIZE> (d=123,p=4567)"},
      {{3, 0, -1}, nullptr, "<CM_SEIZE> (d=00,m=-01)"},
  };
  for (const Case& c : cases) {
    // A fresh string for each row, because show appends and would otherwise carry the earlier
    // lines along.
    std::string out;
    EXPECT_EQ(c.want, c.extra ? Verbose::show(out, "CM_SEIZE", c.target, c.extra)
                              : Verbose::show(out, "CM_SEIZE", c.target));
    // The text has to be in the caller's string as well as in the returned value.
    EXPECT_EQ(c.want, out);
  }
  // show appends to what the string holds and returns all of it.
  std::string out = "x";
  // The result is ignored here; what counts is that "x" is kept and that the next call continues
  // after "<A>".
  Verbose::show(out, "A", {5, 0, 0});
  EXPECT_EQ("x<A><B> (y)", Verbose::show(out, "B", {5, 0, 0}, "y"));
  // A raw extra keeps its zero bytes; a name is never read as a format.
  out.clear();
  // generate takes the extra with its leading comma, where show puts the comma in by itself. The s
  // suffix gives the literal its full length; as a plain C string it would end at the zero byte.
  Verbose::generate(out, "%s%n", {1, 0, 0}, ",a\0b"s);
  EXPECT_EQ("<%s%n> (d=00,c=000,a\0b)"s, out);
}

// Checks a line for each kind of parameter a command can carry, with the parameter present,
// missing or out of range. The lines must be the same for both presentations.
TEST(VerboseCommand, LinesByCode) {
  // Parameters are passed by address and read at the width the command expects, so the values need
  // variables of the right type: 32 bits here, single bytes below.
  const int32_t two = 2, zero = 0, minusOne = -1, thousand = 1000;
  // 0x05 shows its bits lowest first, as "1010". 0xFE is read as a signed byte and shows as -2.
  const uint8_t five = 0x05, three = 3, nine = 9, letter = 'k', minusTwo = 0xFE;
  // Track, source and index. The source decides how the index is worded: a tone name for the
  // generator, a two-digit number for a channel, and "<unknown>" for the unlisted source 9.
  const ZMixerParams generator = {1, zmsGenerator, zmtVoice}, channel = {0, zmsChannel, 7}, other = {3, 9, 1};
  // Only the address of this array appears in a line. Its elements are not set, so a formatter
  // must not read them.
  int audio[4];
  const Q9R_STREAM_BUFFER stream = {audio, 320};
  // The last member is the codec: 1 has a name, and 7 has none and shows "<unknown>".
  const Q9R_STREAM_BUFFER_EX pcm = {audio, 160, 1}, odd = {audio, 160, 7};
  // Read as three consecutive values: stream, timeslot and enable.
  const int32_t ctbus[3] = {1, 31, 1};
  // The address differs from run to run, so the expected lines are built with the same "%p"
  // conversion at run time.
  const std::string pointer = (Format("%p") % static_cast<const void*>(audio)).str();
  // The record behind CM_USER_INFORMATION: two 32-bit numbers followed directly by the data.
  struct UserInfo {
    int32_t proto, length;
    char data[48];
  };
  // The text has 36 characters and the length says 40. The rest of data is zero, so the line ends
  // after "tail".
  const UserInfo info = {7, 40, "0123456789abcdef0123456789ABCDEFtail"};
  // The length cuts "abcdef" to "abc"; a zero byte ends the text before a length of 9 does; a
  // negative length gives no data.
  const UserInfo shortInfo = {7, 3, "abcdef"}, zeroed = {1, 9, "ab\0cd"}, negative = {1, -5, "ab"};
  struct Case {
    int code, device, object;
    // What it points to depends on the code: a text, a byte, numbers or a record. Null means the
    // command came without parameters, and each code has its own text for that.
    const void* params;
    // A std::string, not a literal, because the stream rows are put together with the address.
    std::string want;
  };
  // A missing parameter does not read alike everywhere: the line status shows zeros, while the MFC
  // digit, the forward channel and the conference byte show -1, the last as '\xFF'. In the target,
  // numbers are reduced to 16 bits: device -1 is 65535 and object 70000 is 70000 - 65536 = 4464.
  // CM_SETUP_H100 uses the object as its option and keeps 70000 whole. CM_STOP_WATCHDOG takes its
  // device number from the object.
  const Case cases[] = {
      {CM_SEIZE, 1, 5, "2", "<CM_SEIZE> (d=01,c=005,param='2')"},
      {CM_SEIZE, 1, 5, nullptr, "<CM_SEIZE> (d=01,c=005)"},
      {CM_RESET_LINK, 0, 1, "x", "<CM_RESET_LINK> (d=00,c=001,param='x')"},
      {CM_SIP_REGISTER, 2, 9, "x", "<CM_SIP_REGISTER> (d=02,param='x')"},
      {CM_SIP_REGISTER, 2, 9, nullptr, "<CM_SIP_REGISTER> (d=02)"},
      {CM_CAS_CHANGE_LINE_STT, 0, 0, &five, "<CM_CAS_CHANGE_LINE_STT> (d=00,c=000,status='1010')"},
      {CM_CAS_CHANGE_LINE_STT, 0, 0, nullptr, "<CM_CAS_CHANGE_LINE_STT> (d=00,c=000,status='0000')"},
      {CM_CAS_SEND_MFC, 0, 0, &minusTwo, "<CM_CAS_SEND_MFC> (d=00,c=000,mfc='-2')"},
      {CM_CAS_SEND_MFC, 0, 0, nullptr, "<CM_CAS_SEND_MFC> (d=00,c=000,mfc='-1')"},
      {CM_SET_FORWARD_CHANNEL, 0, 3, nullptr, "<CM_SET_FORWARD_CHANNEL> (d=00,c=003,forward='-01')"},
      {CM_SET_FORWARD_CHANNEL, 0, 3, &two, "<CM_SET_FORWARD_CHANNEL> (d=00,c=003,forward='002')"},
      {CM_CAS_SET_MFC_DETECT_MODE, 0, 3, &minusOne, "<CM_CAS_SET_MFC_DETECT_MODE> (d=00,c=003,mode='-1')"},
      {CM_MAKE_CALL, 0, 0, "dest_addr=1", "<CM_MAKE_CALL> (d=00,c=000,options='dest_addr=1')"},
      {CM_MAKE_CALL, 0, 0, nullptr, "<CM_MAKE_CALL> (d=00,c=000,options='<empty>')"},
      {CM_USER_INFORMATION, 0, 0, &shortInfo, "<CM_USER_INFORMATION> (d=00,c=000,proto='7',length='3',data='abc')"},
      {CM_USER_INFORMATION, 0, 0, &zeroed, "<CM_USER_INFORMATION> (d=00,c=000,proto='1',length='9',data='ab')"},
      {CM_USER_INFORMATION, 0, 0, &negative, "<CM_USER_INFORMATION> (d=00,c=000,proto='1',length='-5',data='')"},
      {CM_USER_INFORMATION, 0, 0, nullptr, "<CM_USER_INFORMATION> (d=00,c=000)"},
      {CM_VOIP_SEIZE, 0, 1, "x", "<CM_VOIP_SEIZE> (d=00,c=001)"},
      {23, 0, 1, "x", "<[command='23']> (d=00,c=001)"},
      {-7, 0, 1, nullptr, "<[command='-7']> (d=00,c=001)"},
      {CM_WATCHDOG_COUNT, 3, 3, nullptr, "<CM_WATCHDOG_COUNT>"},
      {CM_STOP_WATCHDOG, 9, 4, nullptr, "<CM_STOP_WATCHDOG> (d=04)"},
      {CM_ADD_FAX_FILE, 0, 2, "a.tif", "<CM_ADD_FAX_FILE> (d=00,c=002,params='a.tif')"},
      {CM_START_FAX_RX, 0, 2, nullptr, "<CM_START_FAX_RX> (d=00,c=002,params='<empty>')"},
      {CM_STOP_FAX_TX, 0, 2, "x", "<CM_STOP_FAX_TX> (d=00,c=002)"},
      {CM_MIXER, 0, 2, &generator, "<CM_MIXER> (d=00,m=002,track='1',src='Generator',index='Voice')"},
      {CM_MIXER_CTBUS, 0, 2, &channel, "<CM_MIXER_CTBUS> (d=00,m=002,track='0',src='Channel',index='07')"},
      {CM_MIXER, 0, 2, &other, "<CM_MIXER> (d=00,m=002,track='3',src='Unknonwn source (9)',index='<unknown>')"},
      {CM_MIXER, 0, 2, nullptr, "<CM_MIXER> (d=00,m=002,<unknown>)"},
      {CM_RECORD_TO_FILE, 1, 0, "r.wav", "<CM_RECORD_TO_FILE> (d=01,p=000,file='r.wav')"},
      {CM_PLAY_FROM_FILE, 1, 0, nullptr, "<CM_PLAY_FROM_FILE> (d=01,p=000,file='<empty>')"},
      {CM_ADD_STREAM_BUFFER, 0, 1, &stream, "<CM_ADD_STREAM_BUFFER> (d=00,p=001,buffer='" + pointer + "',size='320')"},
      {CM_PLAY_FROM_STREAM_EX, 0, 1, &pcm,
       "<CM_PLAY_FROM_STREAM_EX> (d=00,p=001,buffer='" + pointer + "',size='160',codec='PCM-08khz')"},
      {CM_PLAY_FROM_STREAM_EX, 0, 1, &odd,
       "<CM_PLAY_FROM_STREAM_EX> (d=00,p=001,buffer='" + pointer + "',size='160',codec='<unknown>')"},
      {CM_PLAY_FROM_STREAM, 0, 1, nullptr, "<CM_PLAY_FROM_STREAM> (d=00,p=001,<unknown>)"},
      {CM_STOP_PLAY, 0, 1, "x", "<CM_STOP_PLAY> (d=00,p=001)"},
      {CM_LISTEN, 0, 1, &thousand, "<CM_LISTEN> (d=00,p=001,msecs='1000')"},
      {CM_PREPARE_FOR_LISTEN, 0, 1, nullptr, "<CM_PREPARE_FOR_LISTEN> (d=00,p=001,msecs='-1')"},
      {CM_ADD_TO_CONF, 0, 1, &letter, "<CM_ADD_TO_CONF> (d=00,m=001,conference='k')"},
      {CM_ADD_TO_CONF, 0, 1, nullptr, "<CM_ADD_TO_CONF> (d=00,m=001,conference='\xFF')"},
      {CM_REMOVE_FROM_CONF, 0, 1, "x", "<CM_REMOVE_FROM_CONF> (d=00,m=001)"},
      {CM_RECORD_TO_FILE_EX, 0, 1, "p", "<CM_RECORD_TO_FILE_EX> (d=00,p=001,params='p')"},
      {CM_SEND_LINE_CONDITION, 1, 0, &two, "<CM_SEND_LINE_CONDITION> (d=01,c=000,condition='Busy')"},
      {CM_SET_LINE_CONDITION, 1, 0, &zero, "<CM_SET_LINE_CONDITION> (d=01,c=000,condition='Unknown group B (0)')"},
      {CM_SET_CALLER_CATEGORY, 1, 0, &two, "<CM_SET_CALLER_CATEGORY> (d=01,c=000,category='Priority')"},
      {CM_SET_CALLER_CATEGORY, 1, 0, nullptr, "<CM_SET_CALLER_CATEGORY> (d=01,c=000,<unknown>)"},
      {CM_SEND_TO_CTBUS, 0, 4, ctbus, "<CM_SEND_TO_CTBUS> (d=00,c=004,stream='01',timeslot='31',enable='1')"},
      {CM_RECV_FROM_CTBUS, 0, 4, nullptr, "<CM_RECV_FROM_CTBUS> (d=00,c=004,<unknown>)"},
      {CM_SETUP_H100, 1, 20, &nine, "<CM_SETUP_H100> (d=01,option='Master Device Number'value='09')"},
      {CM_SETUP_H100, 1, 70000, nullptr,
       "<CM_SETUP_H100> (d=01,option='Unknown H.100 config index (70000)'value='<empty>')"},
      {CM_SEND_DTMF, 0, 1, "123", "<CM_SEND_DTMF> (d=00,c=001)"},
      {CM_STOP_AUDIO, 0, 1, &three, "<CM_STOP_AUDIO> (d=00,c=001,stop='tx+rx')"},
      {CM_STOP_AUDIO, 0, 1, &nine, "<CM_STOP_AUDIO> (d=00,c=001,stop='<unknown>')"},
      {CM_STOP_AUDIO, 0, 1, nullptr, "<CM_STOP_AUDIO> (d=00,c=001,stop='<unknown>')"},
      {CM_HARD_RESET, 1, 0, nullptr, "<CM_HARD_RESET> (d=01,l=000)"},
      {CM_SEIZE, -1, 70000, nullptr, "<CM_SEIZE> (d=65535,c=4464)"},
  };
  for (const Case& c : cases) {
    const std::string got = Verbose::command(c.code, c.device, c.object, c.params, BR, kHuman);
    EXPECT_EQ(c.want, got) << c.code;
    // The presentation must not show, even in lines that contain table texts such as
    // condition='Busy'.
    EXPECT_EQ(got, Verbose::command(c.code, c.device, c.object, c.params, BR, kExact)) << c.code;
  }
  // CM_USER_INFORMATION: the data bytes as the length says.
  EXPECT_EQ("<CM_USER_INFORMATION> (d=00,c=000,proto='7',length='40',data='0123456789abcdef0123456789ABCDEFtail')",
            Verbose::command(CM_USER_INFORMATION, 0, 0, &info, BR, kHuman));
  // The command record form and the country of the line conditions.
  char text[] = "1";
  // The record holds object, code and parameters; the device is a separate argument. The text is a
  // writable array because the parameter pointer is not const.
  Q9R_COMMAND seize = {5, CM_SEIZE, text};
  EXPECT_EQ("<CM_SEIZE> (d=01,c=005,param='1')", Verbose::command(1, &seize, BR, kHuman));
  // The cast only satisfies the type of the record's pointer: two is const and must not be written
  // through it.
  Q9R_COMMAND condition = {0, CM_SEND_LINE_CONDITION, const_cast<int32_t*>(&two)};
  EXPECT_EQ("<CM_SEND_LINE_CONDITION> (d=00,c=000,condition='Number Changed')",
            Verbose::command(0, &condition, Verbose::R2_COUNTRY_AR, kHuman));
  // A null record gives a fixed text without angle-bracketed name or target.
  EXPECT_EQ("<unknown>", Verbose::command(0, nullptr, BR, kHuman));
}

// An event in one allocation of exactly its header and size bytes of
// parameters (so a read past them is caught), Params pointing at them.
class EventBlock {
 public:
  // paramSize is what the event claims and params is what the block really holds. They are
  // separate so that a test can claim less, such as 10 of 16 bytes, or a negative size.
  EventBlock(int code, int addInfo, int device, const std::string& params, int paramSize)
      : mBytes(new char[sizeof(Q9R_EVENT) + params.size()]) {
    Q9R_EVENT* e = get();
    // Clears the fields that are not set below, so that no line can depend on leftover memory.
    memset(e, 0, sizeof *e);
    e->Code = code;
    e->AddInfo = addInfo;
    e->DeviceId = device;
    // The expected lines show the object passed to the formatter. If one took its number from here
    // instead, 77 would turn up in the text.
    e->ObjectInfo = 77;
    e->ObjectKind = 1;
    memcpy(mBytes.get() + sizeof(Q9R_EVENT), params.data(), params.size());
    // Null only when there are no bytes and none are claimed. Otherwise it points right behind the
    // header, into the same allocation.
    e->Params = params.empty() && paramSize == 0 ? nullptr : mBytes.get() + sizeof(Q9R_EVENT);
    e->ParamSize = paramSize;
  }
  // The usual case, where the claimed size is the real one. Neither constructor is explicit, so
  // the test rows can write an event as a braced list.
  EventBlock(int code, int addInfo, int device = 0, const std::string& params = "")
      : EventBlock(code, addInfo, device, params, static_cast<int>(params.size())) {}
  // The block comes from new char[], which is aligned for the header's members; the header is read
  // and written in place.
  Q9R_EVENT* get() { return reinterpret_cast<Q9R_EVENT*>(mBytes.get()); }

 private:
  // Makes the block movable but not copyable. Moving hands over the same allocation, so the Params
  // pointer into it stays valid when a block is passed by value.
  std::unique_ptr<char[]> mBytes;
};

// Lays out a parameter area: each number as its four bytes in the machine's own order, then the
// tail without a terminator. Two numbers and "abcd" make 12 bytes.
std::string Bytes(std::initializer_list<int32_t> words, const std::string& tail = "") {
  std::string out;
  for (int32_t w : words) out.append(reinterpret_cast<const char*>(&w), 4);
  return out + tail;
}

// Formats the event in both presentations and requires the same line from each, so that the rows
// below need to state it only once. The block is taken by value and lives until the line is made.
std::string Event(int signaling, int object, EventBlock e, Verbose::R2CountryType country = BR) {
  const std::string got = Verbose::event(signaling, object, e.get(), country, kHuman);
  EXPECT_EQ(got, Verbose::event(signaling, object, e.get(), country, kExact));
  return got;
}

// Covers how a line follows from the code, AddInfo and the signalling. EV_DISCONNECT shows a cause
// for signallings 9 and 10 but not for 1, even with the same AddInfo.
TEST(VerboseEvent, LinesByCode) {
  // The terminator a parameter text ends with. The length has to be given, since a string built
  // from "\0" alone would be empty.
  const std::string z("\0", 1);
  // The called number sits at offset 0 and the calling one at 21. Four zeros are replaced by four
  // characters each time, so the area keeps its 82 bytes and both texts stay terminated.
  std::string seizure(82, '\0');
  seizure.replace(0, 4, "1234");
  seizure.replace(21, 4, "5678");
  // Here the first field is numberB, and numberA follows at offset 61; the line prints them the
  // other way round.
  std::string voip(100, '\0');
  voip.replace(0, 3, "200");
  voip.replace(61, 3, "100");
  struct Case {
    std::string got;
    std::string want;
  };
  // AddInfo 9 is binary 1001 and shows a=1,b=0,c=0,d=1. A DTMF digit is its low byte, so 0x135
  // gives '5' just as 0x35 does, and the watchdog count 0xFF is a signed byte, -1. For
  // EV_HARDWARE_FAIL it also picks the target: 0 a link, 128 the device alone, 4096 a channel, 336
  // none. A zero byte inside a text is kept in EV_NEW_CALL, where only the last byte is dropped.
  const Case cases[] = {
      {Event(1, 3, {EV_CHANNEL_FREE, 0}), "<EV_CHANNEL_FREE> (d=00,c=003)"},
      {Event(1, 3, {EV_CHANNEL_FREE, 0, 0, "x" + z}), "<EV_CHANNEL_FREE> (d=00,c=003,params='x')"},
      {Event(1, 3, {EV_NEW_CALL, 1, 0, "a=\"1\"\0b"s + z}),
       "<EV_NEW_CALL> (d=00,c=003,params='a=\"1\"\0b')"s},
      {Event(1, 3, {EV_CHANNEL_FREE, 0, 0, "x", -4}), "<EV_CHANNEL_FREE> (d=00,c=003,params='')"},
      {Event(1, 3, {2, 0}), "<[event='2']> (d=00,c=003)"},
      {Event(1, 3, {-1, 0}), "<[event='-1']> (d=00,c=003)"},
      {Event(1, 0, {EV_DISCONNECT, 16}), "<EV_DISCONNECT> (d=00,c=000)"},
      {Event(1, 0, {EV_DISCONNECT, 16, 0, "p" + z}), "<EV_DISCONNECT> (d=00,c=000,params='p')"},
      {Event(10, 0, {EV_DISCONNECT, 16, 0, "p" + z}),
       "<EV_DISCONNECT> (d=00,c=000,cause='Normal call clear',params='p')"},
      {Event(9, 0, {EV_DISCONNECT, 45}), "<EV_DISCONNECT> (d=00,c=000,cause='[ZQ931Cause='45']')"},
      {Event(1, 0, {EV_CALL_FAIL, 2}), "<EV_CALL_FAIL> (d=00,c=000,cause='Busy')"},
      {Event(1, 0, {EV_CALL_FAIL, 2}, Verbose::R2_COUNTRY_AR), "<EV_CALL_FAIL> (d=00,c=000,cause='Number Changed')"},
      {Event(0, 0, {EV_CALL_FAIL, 2, 0, "q" + z}),
       "<EV_CALL_FAIL> (d=00,c=000,cause='Unknown call fail code for 'Inactive' (2)',params='q')"},
      {Event(1, 0, {EV_SEIZE_FAIL, 5}), "<EV_SEIZE_FAIL> (d=00,c=000,reason='Unknown seize fail (5)')"},
      {Event(1, 2, {EV_CAS_LINE_STT_CHANGED, 9, 1}), "<EV_CAS_LINE_STT_CHANGED> (d=01,c=002,[a=1,b=0,c=0,d=1])"},
      {Event(1, 2, {EV_CAS_MFC_RECV, -3}), "<EV_CAS_MFC_RECV> (d=00,c=002,digit='-3')"},
      {Event(1, 2, {EV_DTMF_DETECTED, 0x35}), "<EV_DTMF_DETECTED> (d=00,c=002,digit='5')"},
      {Event(1, 2, {EV_SIP_DTMF_DETECTED, 0x135}), "<EV_SIP_DTMF_DETECTED> (d=00,c=002,digit='5')"},
      {Event(8, 2, {EV_SIP_REGISTER_INFO, 486, 4}),
       "<EV_SIP_REGISTER_INFO> (d=04,params='<unknown>',status='486 Busy Here')"},
      {Event(8, 2, {EV_SIP_REGISTER_INFO, 200, 4, "reg" + z}),
       "<EV_SIP_REGISTER_INFO> (d=04,params='reg',status='200 OK')"},
      {Event(10, 1, {EV_ISDN_PROGRESS_INDICATOR, 0}), "<EV_ISDN_PROGRESS_INDICATOR> (d=00,c=001)"},
      {Event(10, 1, {EV_ISDN_PROGRESS_INDICATOR, 8}),
       "<EV_ISDN_PROGRESS_INDICATOR> (d=00,c=001,indication='Tones available')"},
      {Event(1, 1, {EV_AUDIO_STATUS, 1}), "<EV_AUDIO_STATUS> (d=00,c=001,tone='Dialtone begin')"},
      {Event(1, 1, {EV_CADENCE_RECOGNIZED, 'A'}), "<EV_CADENCE_RECOGNIZED> (d=00,c=001,cadence='A')"},
      {Event(1, 1, {EV_END_OF_STREAM, 0}), "<EV_END_OF_STREAM> (d=00,p=001)"},
      {Event(1, 1, {EV_CALL_ANSWER_INFO, 1}), "<EV_CALL_ANSWER_INFO> (d=00,c=001,info='Answering Machine')"},
      {Event(16, 1, {EV_CHANNEL_FAIL, 11}), "<EV_CHANNEL_FAIL> (d=00,c=001,reason='SIM PIN required')"},
      {Event(1, 1, {EV_CHANNEL_FAIL, 1}), "<EV_CHANNEL_FAIL> (d=00,c=001,reason='Remote failure')"},
      {Event(1, 1, {EV_INTERNAL_FAIL, 2}), "<EV_INTERNAL_FAIL> (d=00,c=001,reason='Communication failure')"},
      {Event(1, 1, {EV_HARDWARE_FAIL, 336}), "<EV_HARDWARE_FAIL> (component='Software Layer')"},
      {Event(1, 1, {EV_HARDWARE_FAIL, 8192}), "<EV_HARDWARE_FAIL> (d=00,l=001)"},
      {Event(1, 1, {EV_HARDWARE_FAIL, 0}), "<EV_HARDWARE_FAIL> (d=00,l=001,component='Link')"},
      {Event(1, 1, {EV_HARDWARE_FAIL, 128}), "<EV_HARDWARE_FAIL> (d=00,component='Firmware')"},
      {Event(1, 1, {EV_HARDWARE_FAIL, 4096}), "<EV_HARDWARE_FAIL> (d=00,c=001,component='Channel')"},
      {Event(1, 1, {EV_PHYSICAL_LINK_UP, 0, 1}), "<EV_PHYSICAL_LINK_UP> (d=01,l=001)"},
      {Event(8, 1, {EV_VOIP_SEIZURE, 0, 0, voip}), "<EV_VOIP_SEIZURE> (d=00,c=001,numberA='100',numberB='200')"},
      {Event(1, 1, {EV_SEIZURE, 0, 0, seizure}), "<EV_SEIZURE> (d=00,c=001,orig_addr='5678',dest_addr='1234')"},
      {Event(16, 1, {EV_SMS_DATA, 0}), "<EV_SMS_DATA> (d=00,c=001,data='<empty>')"},
      {Event(16, 1, {EV_RECV_FROM_MODEM, 0, 0, "OK" + z}), "<EV_RECV_FROM_MODEM> (d=00,c=001,data='OK')"},
      {Event(16, 1, {EV_NEW_SMS, 0}), "<EV_NEW_SMS> (d=00,c=001)"},
      {Event(16, 1, {EV_NEW_SMS, 3}), "<EV_NEW_SMS> (d=00,c=001,messages='3')"},
      {Event(16, 1, {EV_SMS_SEND_RESULT, 192}), "<EV_SMS_SEND_RESULT> (d=00,c=001,result='SC busy')"},
      {Event(1, 1, {EV_FAX_CHANNEL_FREE, 6}), "<EV_FAX_CHANNEL_FREE> (d=00,c=001,status='Unknown')"},
      {Event(1, 1, {EV_FAX_FILE_SENT, 0}), "<EV_FAX_FILE_SENT> (d=00,c=001,filename='<unknown>')"},
      {Event(1, 1, {EV_FAX_FILE_FAIL, 3, 0, "a.tif" + z}),
       "<EV_FAX_FILE_FAIL> (d=00,c=001,cause='CouldNotOpen',filename='a.tif')"},
      {Event(1, 1, {EV_FAX_TX_TIMEOUT, 0}), "<EV_FAX_TX_TIMEOUT> (d=00,c=001)"},
      {Event(1, 1, {EV_FAX_REMOTE_INFO, 0}), "<EV_FAX_REMOTE_INFO> (d=00,c=001,)"},
      {Event(1, 1, {EV_FAX_REMOTE_INFO, 0, 0, "id=1" + z}), "<EV_FAX_REMOTE_INFO> (d=00,c=001,id=1)"},
      {Event(1, 1, {EV_WATCHDOG_COUNT, 0xFF}), "<EV_WATCHDOG_COUNT> (count='-1')"},
      {Event(1, 1, {EV_CLIENT_RECONNECT, 0}), "<EV_CLIENT_RECONNECT>"},
      {Event(1, 70000, {EV_CHANNEL_FREE, 0, -1}), "<EV_CHANNEL_FREE> (d=65535,c=4464)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, c.got);
  // Answered before the signalling or the object is looked at, with the same text a null command
  // gives.
  EXPECT_EQ("<unknown>", Verbose::event(1, 0, nullptr, BR, kHuman));
}

// Parameter areas shorter than their records: every read ends with the
// area (the allocation ends there too), a field beyond it shows
// "<unknown>", a text ends at the area's end.
TEST(VerboseEvent, ParameterReadsStayInsideTheArea) {
  // Exactly as long as the most data an EV_USER_INFORMATION line shows. With "tail" behind it the
  // area holds 36 data bytes, and neither length 40 nor -1 may bring the tail into the line.
  const std::string thirtyTwo = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    std::string got;
    std::string want;
  };
  // A number needs all its four bytes: with six bytes proto is whole, but length has only two and
  // is unknown. Claiming 10 bytes leaves two after the numbers, so the data is "ab". A text field
  // is unknown when its offset is at or past the end: 61 bytes hold no numberA, and one more gives
  // it "a". That byte also joins numberB, which has no zero to stop it. The generic params text
  // drops its last byte, so "abc" shows "ab".
  const Case cases[] = {
      {Event(1, 0, {EV_USER_INFORMATION, 0, 0, Bytes({7, 40}, thirtyTwo + "tail")}),
       "<EV_USER_INFORMATION> (d=00,c=000,proto='7',length='40',data='" + thirtyTwo + "')"},
      {Event(1, 0, {EV_USER_INFORMATION, 0, 0, Bytes({7, -1}, thirtyTwo + "tail")}),
       "<EV_USER_INFORMATION> (d=00,c=000,proto='7',length='-1',data='" + thirtyTwo + "')"},
      {Event(1, 0, {EV_USER_INFORMATION, 0, 0, Bytes({7, 3}, "abcdef")}),
       "<EV_USER_INFORMATION> (d=00,c=000,proto='7',length='3',data='abc')"},
      {Event(1, 0, {EV_USER_INFORMATION, 0, 0, Bytes({7, 30}, "abcd")}),
       "<EV_USER_INFORMATION> (d=00,c=000,proto='7',length='30',data='abcd')"},
      {Event(1, 0, {EV_USER_INFORMATION, 0, 0, Bytes({7, 30})}),
       "<EV_USER_INFORMATION> (d=00,c=000,proto='7',length='30',data='')"},
      {Event(1, 0, {EV_USER_INFORMATION, 0, 0, Bytes({7}, "ab")}),
       "<EV_USER_INFORMATION> (d=00,c=000,proto='7',length='<unknown>',data='<unknown>')"},
      {Event(1, 0, {EV_USER_INFORMATION, 0, 0, "ab"}),
       "<EV_USER_INFORMATION> (d=00,c=000,proto='<unknown>',length='<unknown>',data='<unknown>')"},
      {Event(1, 0, {EV_USER_INFORMATION, 0}),
       "<EV_USER_INFORMATION> (d=00,c=000,proto='<unknown>',length='<unknown>',data='<unknown>')"},
      // The size says less than the block holds: only that much is read.
      {Event(1, 0, {EV_USER_INFORMATION, 0, 0, Bytes({7, 8}, "abcdefgh"), 10}),
       "<EV_USER_INFORMATION> (d=00,c=000,proto='7',length='8',data='ab')"},
      {Event(1, 0, {EV_SEIZURE, 0, 0, "1234"}), "<EV_SEIZURE> (d=00,c=000,orig_addr='<unknown>',dest_addr='1234')"},
      {Event(1, 0, {EV_SEIZURE, 0, 0, "1234" + std::string(17, '\0') + "56"}),
       "<EV_SEIZURE> (d=00,c=000,orig_addr='56',dest_addr='1234')"},
      {Event(1, 0, {EV_SEIZURE, 0}), "<EV_SEIZURE> (d=00,c=000,orig_addr='<unknown>',dest_addr='<unknown>')"},
      {Event(8, 0, {EV_VOIP_SEIZURE, 0, 0, std::string(61, 'b')}),
       "<EV_VOIP_SEIZURE> (d=00,c=000,numberA='<unknown>',numberB='" + std::string(61, 'b') + "')"},
      {Event(8, 0, {EV_VOIP_SEIZURE, 0, 0, std::string(61, 'b') + "a"}),
       "<EV_VOIP_SEIZURE> (d=00,c=000,numberA='a',numberB='" + std::string(61, 'b') + "a')"},
      {Event(1, 0, {EV_SIP_REGISTER_INFO, 0, 0, "unterminated"}),
       "<EV_SIP_REGISTER_INFO> (d=00,params='unterminated',status='Unknown SIP failure (0)')"},
      {Event(1, 0, {EV_FAX_FILE_SENT, 0, 0, "name", 2}), "<EV_FAX_FILE_SENT> (d=00,c=000,filename='na')"},
      {Event(1, 0, {EV_CHANNEL_FREE, 0, 0, "abc"}), "<EV_CHANNEL_FREE> (d=00,c=000,params='ab')"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, c.got);
}

// The member forms on a snapshot that holds nothing: the lookups' texts.
TEST(VerboseMember, OutsideAnEmptySnapshot) {
  // Never started, so device 0 is not in it. Declared before verbose, which is built on it, and
  // thus destroyed after it.
  Q9RAPI api(false);
  const Verbose verbose(api);
  EXPECT_EQ("Unknown", verbose.channelStatus(0, 0, 0, kHuman));
  EXPECT_EQ("<unknown>", verbose.channelStatus(0, 0, 0, kExact));
  // An empty text with a claimed size of 0, so Params is null. The cause comes from AddInfo 2
  // alone.
  EventBlock fail(EV_CALL_FAIL, 2, 0, "");
  // The failed lookup does not lose the event: it is worded as for an inactive channel, whose call
  // failures have no table, hence the outside text.
  EXPECT_EQ("<EV_CALL_FAIL> (d=00,c=000,cause='Unknown call fail code for 'Inactive' (2)')",
            verbose.event(0, fail.get(), BR, kHuman));
  // With no event there is nothing to look up, and the text is the one the static form gives for
  // null.
  EXPECT_EQ("<unknown>", verbose.event(0, nullptr, BR, kHuman));
}

}  // namespace
