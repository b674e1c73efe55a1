/*
 * Tests the option sets on their own, without a board file: which inputs the options take, what
 * they store afterwards, and which subsections a link has for a device type. Each table row names
 * a section, an option and an input, and Check() applies it to a copy of that option. The sections
 * therefore keep their defaults from row to row, and a refused input is expected to leave the
 * default as the stored value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Q9rOptions.h"
#include "encoder.h"

namespace {

using namespace Q9rOptions;
using Texts = std::vector<std::string>;

// Shown input goes through set(), Filed input through load(), and the two are not interchangeable.
// Canal05 takes "Sainte" when Shown and stores "2", but refuses the same word when Filed.
enum Form { Shown, Filed };

struct Case {
  Section* section;
  const char* name;
  Form form;
  const char* input;
  bool accepted;
  const char* stored;  // file form afterwards
};

// Sets the value through the editor's form (display) or the file's form.
void Check(const Case& c) {
  SCOPED_TRACE(testing::Message() << c.section->name << "/" << c.name << " '" << c.input << "'");
  // With true, a missing option throws Section::not_found instead of giving a null pointer.
  Option* option = c.section->option_find(c.name, true);
  ASSERT_TRUE(option);
  // The copy takes the new value, so rows on one option do not depend on their order: TempoFalha
  // takes 1280 in one row and still falls back to 150 in a later one.
  Option copy(*option);
  const bool accepted = c.form == Shown ? copy.set(c.input)[Option::Accepted] : copy.load(c.input);
  EXPECT_EQ(accepted, c.accepted);
  std::string value;
  ASSERT_TRUE(copy.store(value));
  EXPECT_EQ(value, c.stored);
}

TEST(Q9rOptions, RestrictionEdgeCases) {
  Audio audio(zdtE1);
  // The first argument is the link number and the second the channel count. The device type
  // decides which values are open: HabilitaLinkComoRefer refuses "false" on zdtPR and "true" on
  // zdtFXS, while zdtE1 takes "false".
  SinalizacaoConfig e1(0, 30, zdtE1), pr(0, 30, zdtPR), fxs(0, 30, zdtFXS), e1fxs1(1, 30, zdtE1FXSHvx);
  SinalizacaoRDSI rdsi(0, 30, zdtE1);
  SinalizacaoRecursos resources(0, 30, zdtE1);
  ConfiguracaoGSM gsm(0, 4, zdtGSM);
  SinalizacaoCanais canais(0, 30, zdtE1);
  SinalizacaoFalha falha(0, 30, zdtE1);
  SinalizacaoGeral geral(0, 30, zdtE1);
  SinalizacaoTons tons(0, 30, zdtE1);
  SinalizacaoLineSide lineSide(0, 30, zdtE1);
  SinalizacaoMFC mfc(0, 30, zdtE1);
  SinalizacaoR2D r2d(0, 30, zdtE1);
  // Whole numbers are stored with at least two digits, so 5 becomes 05 and 0 becomes 00. The
  // decimal sign is a comma, and "1.5" is refused where "1,5" is the default. A range alone does
  // not decide: DuracaoBeep refuses 260 but takes the larger 1032.
  const Case cases[] = {
      // Audio
      {&audio, "RingOn2", Filed, "25", true, "25"},
      {&audio, "RingOn2", Filed, "30", false, "00"},
      {&audio, "VolumeBeep", Shown, "1.0", false, "1,0"},
      {&audio, "RecursosHabilitados", Filed, "6 - AGC", true, "6 - AGC"},
      {&audio, "RecursosHabilitados", Shown, "6 - AGC", false, "6 - AGC"},
      // Signalling
      {&e1, "NumDigEntrada", Shown, "5", true, "05"},
      {&e1, "NumDigEntrada", Shown, "21", true, "21"},
      {&e1, "NumDigEntrada", Shown, "-3", true, "-3"},
      {&e1, "NumDigEntrada", Shown, "4,5", false, "04"},
      {&e1, "NumDigEntrada", Shown, "4.5", false, "04"},
      {&e1, "OrdemPedIdent", Filed, "129", true, "129"},
      {&e1, "OrdemPedIdent", Filed, "1,5", false, "02"},
      {&e1, "Sinalizacao", Filed, "R2 Digital ", false, "R2 Digital"},
      {&e1, "Sinalizacao", Filed, "ISUP", true, "ISUP"},
      {&e1, "HabilitaLinkComoRefer", Filed, "false", true, "false"},
      {&pr, "HabilitaLinkComoRefer", Filed, "false", false, "true"},
      {&pr, "HabilitaLinkComoRefer", Shown, "Desativado", false, "true"},
      {&fxs, "HabilitaLinkComoRefer", Filed, "true", false, "false"},
      {&e1fxs1, "Sinalizacao", Filed, "R2 Digital", false, "FXS"},
      {&e1, "PrefixoCentralPublica", Filed, "", true, ""},
      // ISDN
      {&rdsi, "Q931t303", Filed, "1500", false, "4000"},
      {&rdsi, "Q931t303", Filed, "201000", true, "201000"},
      {&rdsi, "Q931t303", Filed, "0", true, "00"},
      {&rdsi, "DefaultBearerCapability", Shown, "Video (0x18)", true, "0x18 - Video"},
      {&rdsi, "DefaultBearerCapability", Filed, "Video (0x18)", false, "0x10 - Audio 3.1 KHz"},
      {&rdsi, "DefaultHLC", Shown, "<Nao enviar> (0x00)", true, "0x00 - Nao enviar"},
      // Resources
      {&resources, "AutoAGC", Filed, "00,05,29", true, "00,05,29"},
      {&resources, "AutoAGC", Shown, "0,5,30", true, "00,05,30"},
      {&resources, "AutoAGC", Filed, "00,x", false, ""},
      {&resources, "DoubleAnswerDelay", Filed, "2560", true, "2560"},
      {&resources, "DoubleAnswerDelay", Filed, "105", false, "500"},
      {&resources, "BlockCollectCallResponse", Shown, "N\372mero Inv\341lido", true, "Invalid number"},
      {&resources, "BlockCollectCallResponse", Shown, "ocupado", false, "Busy"},
      {&resources, "BlockCollectCallResponse", Filed, "Out of service", true, "Out of service"},
      // GSM
      {&gsm, "TimeoutModem", Shown, "5", true, "05"},
      {&gsm, "TimeoutModem", Shown, "7,5", false, "10"},
      {&gsm, "TempoCheckSinal", Shown, "5", true, "05"},
      {&gsm, "PIN3", Filed, "12ab", true, "12ab"},
      // Channels and failure
      {&canais, "Canal05", Shown, "Sainte", true, "2"},
      {&canais, "Canal05", Filed, "Sainte", false, "3"},
      {&canais, "IniciaLinkBloqueado", Filed, "Ativado", false, "false"},
      {&falha, "TempoFalha", Filed, "152", false, "150"},
      {&falha, "TempoFalha", Filed, "1280", true, "1280"},
      {&falha, "TempoFalha", Filed, "-5", true, "-5"},
      {&falha, "TempoFalha", Filed, "7,5", false, "150"},
      // General, tones, line side, MFC, digital R2
      {&geral, "ConfGeral1", Filed, "40", true, "40"},
      {&geral, "ConfGeral1", Filed, "25", false, "20"},
      {&geral, "ConfLSflash", Filed, "175", false, "200"},
      {&geral, "ConfGeral3", Filed, "0", true, "00"},
      {&tons, "ConfTons1", Filed, "4", false, "4,0"},
      {&tons, "VolumeBeep", Filed, "2,0", false, "1,0"},
      {&tons, "DuracaoBeep", Filed, "1032", true, "1032"},
      {&tons, "DuracaoBeep", Filed, "260", false, "256"},
      {&lineSide, "ConfLSaddrsig", Shown, "true", false, "false"},
      {&lineSide, "ConfLSaddrsig", Shown, "Ativado", true, "true"},
      {&lineSide, "ConfLSrelease", Filed, "1.5", false, "1,5"},
      {&lineSide, "ConfLSpulse", Filed, "150", false, "300"},
      {&mfc, "ConfMFC4", Filed, "5", true, "05"},
      {&mfc, "ConfMFC5", Filed, "125", false, "150"},
      {&r2d, "ConfR2Digital2", Filed, "170", true, "170"},
      {&r2d, "MakeCallSincronoR2", Shown, "Desativado", true, "false"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(Q9rOptions, LinkSectionsByDeviceType) {
  // The names come in byte order, whatever the order of creation. "R2 Digital" stands before
  // "RDSI" because '2' sorts before 'D', and "RDSI" before "Recursos" because 'D' sorts before
  // 'e'.
  auto names = [](Section& s) {
    Texts out;
    for (auto& e : s.subsectionsByName) out.push_back(e.first);
    return out;
  };
  Sinalizacao fxs(0, 30, zdtFXS);
  EXPECT_EQ(fxs.name, "Link0");
  EXPECT_EQ(fxs.description, "");
  EXPECT_EQ(names(fxs), Texts({"Falha", "Geral", "RDSI", "Recursos", "Sinalizacao"}));
  Sinalizacao e1(2, 30, zdtE1);
  EXPECT_EQ(e1.name, "Link2");
  // The description is meant for display, so the expected text is recoded to the terminal's
  // encoding before the comparison.
  EXPECT_EQ(e1.description, encoder::recode_env(encoder::ISO8859_1, "Configura\347\365es do link 2"));
  // The extra link of type 16: no description, the FXS signalling.
  Sinalizacao extra(1, 30, zdtE1FXSHvx);
  EXPECT_EQ(extra.name, "Link1");
  EXPECT_EQ(extra.description, "");
  std::string value;
  ASSERT_TRUE(extra.store("Sinalizacao", value));
  EXPECT_EQ(value, "FXS");
  EXPECT_EQ(names(e1), Texts({"Canais", "Falha", "Geral", "LineSide", "MFC", "R2 Digital", "RDSI",
                              "Recursos", "Sinalizacao", "Tons"}));
  Sinalizacao pr(0, 30, zdtPR);
  EXPECT_THROW(pr.option_find("IniciaLinkBloqueado", true), Section::not_found);
  // change() answers false for a name the link does not have, where option_find() with true
  // throws.
  EXPECT_FALSE(pr.change("PrefixoCentralPublica", "1"));
  EXPECT_FALSE(pr.change("DefaultHLC", "0x81 - Telephony"));
  // The rdsi member is filled although a PR file has no DefaultHLC line. Options in a member do
  // not show that it is part of the link.
  EXPECT_EQ(pr.rdsi.optionsByName.size(), 16u);
  Sinalizacao other(0, 30, static_cast<ZDeviceType>(13));
  EXPECT_EQ(names(other), Texts({"Recursos"}));
  Sinalizacao conf(0, 30, zdtConf);
  EXPECT_TRUE(names(conf).empty());
  // Link 3: Canal100 to Canal119 sort before Canal90.
  Sinalizacao link3(3, 30, zdtE1);
  EXPECT_EQ(link3.canais.optionsByName.begin()->first, "Canal100");
  // 30 channels and IniciaLinkBloqueado.
  EXPECT_EQ(link3.canais.optionsByName.size(), 31u);
  // The USB GSM kinds: every subsection exists and is empty.
  Sinalizacao usb(0, 30, zdtGSMUSB);
  for (Section* s : {static_cast<Section*>(&usb.config), static_cast<Section*>(&usb.canais),
                     static_cast<Section*>(&usb.rdsi), static_cast<Section*>(&usb.recursos)}) {
    EXPECT_TRUE(s->optionsByName.empty()) << s->name;
  }
}

}  // namespace
