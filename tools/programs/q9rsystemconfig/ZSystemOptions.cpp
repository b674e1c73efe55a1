/*
 * Builds the option tree of the general settings. Each constructor gives its section the options
 * it offers, with key, label, default and allowed values, and then adds its child sections. The
 * children are members, so constructing Geral, the root, builds them all, inner ones first. The
 * board list passes from Geral through CtBus to Sincronismo, and its serials become choices.
 * country_stored_text works beside the tree: it brings a country value to the exact stored text
 * that Geral offers.
 */
#include "ZSystemOptions.h"

#include <ctype.h>

#include <utility>

#include "International.h"
#include "encoder.h"

namespace ZSystemOptions {

namespace {

// The text shown, then the text stored: "8,192" is shown for a stored "2". The defaults given to
// Option below are shown texts, so each must match a first member exactly.
typedef std::vector<std::pair<std::string, std::string>> Pairs;

// The literals are ISO 8859-1.
std::string T(const char* text) { return ztxt(text); }
std::string TR(const char* text) { return encoder::recode_env(encoder::ISO8859_1, ztxt(text)); }

// The stored country texts stay the ISO 8859-1 literals whatever the language
// and the terminal, so that a file reads the same in every run; only the
// display texts are translated and recoded.
struct Country {
  // Has to equal the digits that begin stored, as country_stored_text looks a value up by them.
  int number;
  const char* display;
  const char* stored;
};
// The first entry is the default country of Geral. There is no number 3, so the number cannot
// serve as an index.
const Country kCountries[] = {
    {0, "Brasil", "0 - Brasil"},       {1, "M\351xico", "1 - M\351xico"},
    {2, "Argentina", "2 - Argentina"}, {4, "Uruguai", "4 - Uruguai"},
    {5, "Venezuela", "5 - Venezuela"},
};

// Left untranslated, as it serves both as a choice and as the default of the board options, and
// the two must agree.
const char* const kNone = "Nenhuma";

// A serial is shown and stored as the same text. kNone comes last, so there is a choice even with
// no boards.
Pairs BoardPairs(const BoardList& boards) {
  Pairs pairs;
  for (const std::string& board : boards) pairs.emplace_back(board, board);
  pairs.emplace_back(kNone, "");
  return pairs;
}

Restriction Boolean() {
  return Restriction(Restriction::Text, Restriction::Single, booleanValue[0], booleanValue[1], booleanValue[2]);
}

Restriction Rates() {
  return Restriction(Restriction::Text, Restriction::Single, Pairs{{"2,048", "0"}, {"4,096", "1"}, {"8,192", "2"}});
}

}  // namespace

std::string country_stored_text(const std::string& value) {
  size_t digits = 0;
  while (digits < value.size() && isdigit(static_cast<unsigned char>(value[digits]))) ++digits;
  // More digits than any country number could need.
  if (digits == 0 || digits > 9) return value;
  // At most nine digits get here, so the largest value, 999999999, fits an int and stoi cannot
  // throw. "1 - " followed by a name in any encoding gives 1, and so the stored literal for 1.
  const int number = std::stoi(value.substr(0, digits));
  for (const Country& country : kCountries)
    if (country.number == number) return country.stored;
  // An unlisted number, as in "3 - X", is handed back as it came.
  return value;
}

OutrosBarramentos::OutrosBarramentos()
    : Section("OutrosBarramentos", TR("Gera\347\343o de clocks de outros barramentos"), true) {
  add(Option("GenClockSCbus", T("Gerar clock SCbus"), "Desativado", Boolean()));
  add(Option("FreqClockSCbus", TR("Frequ\352ncia do clock SCbus"), "2,048", Rates()));
  add(Option("GenClockMVIP90", T("Gerar clock MVIP-90"), "Desativado", Boolean()));
  add(Option("GenClockHMVIP", T("Gerar clock H-MVIP"), "Desativado", Boolean()));
}

MestrePrimaria::MestrePrimaria() : Section("MestrePrimaria", TR("Mestre prim\341ria"), true) {
  add(Option("CTbusClock", "Clock gerado no CTbus", "Clock A",
             Restriction(Restriction::Text, Restriction::Single, Pairs{{"Clock A", "0"}, {"Clock B", "1"}})));
  // Added by address: the child is a member and lives as long as this section.
  add(&outros);
}

FrequenciaOperacao::FrequenciaOperacao() : Section("Frequencias", TR("Frequ\352ncias de opera\347\343o"), true) {
  const Restriction rates = Rates();
  add(Option("Links00_03", T("Seriais: 00..03 (Mb/s)"), "8,192", rates));
  add(Option("Links04_07", T("Seriais: 04..07 (Mb/s)"), "8,192", rates));
  add(Option("Links08_11", T("Seriais: 08..11 (Mb/s)"), "8,192", rates));
  add(Option("Links12_15", T("Seriais: 12..15 (Mb/s)"), "8,192", rates));
}

Sincronismo::Sincronismo(BoardList boards) : Section("Sincronismo", T("Sincronismo"), true) {
  // The three board options share one list, so nothing here stops the same board being chosen
  // twice.
  const Restriction board(Restriction::Text, Restriction::Single, BoardPairs(boards));
  add(Option("CTbusMaster", TR("Placa mestre prim\341ria"), kNone, board));
  add(Option("CTbusSecMaster", TR("Placa mestre secund\341ria"), kNone, board));
  add(Option("CTbusNetRef", TR("Placa refer\352ncia de rede (CT_NETREF)"), kNone, board));
  add(Option("FreqCT_NETREF", TR("Frequ\352ncia de gera\347\343o do CT_NETREF"), "8 Khz",
             Restriction(Restriction::Text, Restriction::Single, Pairs{{"8 Khz", "0"}, {"2 Mhz", "1"}})));
  add(Option("EnableFallback", TR("Fallback autom\341tico entre a mestre prim\341ria e mestre secund\341ria"),
             "Desativado", Boolean()));
}

CtBus::CtBus(BoardList boards)
    : Section("CtBus", TR("Configura\347\343o do CtBus"), true), sincronismo(boards) {
  // Uses boards again after sincronismo was built from it, so the initializer above must copy the
  // list, not move it. This option accepts several boards at once.
  add(Option("CTbusBoardList", T("Placas conectadas ao CTbus"), kNone,
             Restriction(Restriction::Text, Restriction::Multiple, BoardPairs(boards))));
  add(&sincronismo);
  add(&mestre);
  add(&frequencias);
}

// The move is fine here because the body does not use boards again.
Geral::Geral(BoardList boards) : Section("Geral", TR("Configura\347\365es Gerais"), true), ctbus(std::move(boards)) {
  Pairs countries;
  for (const Country& country : kCountries) countries.emplace_back(TR(country.display), country.stored);
  // Taken from the finished list, so the default is the same translated and recoded text as the
  // choice, in any language.
  const std::string first = countries.front().first;
  add(Option("PaisPadraoMFC", TR("Pa\355s do padr\343o de sinaliza\347\343o MFC"), first,
             Restriction(Restriction::Text, Restriction::Single, countries)));
  add(&ctbus);
}

}  // namespace ZSystemOptions
