/*
 * Declares the options of one link, split into subsections that Sinalizacao owns as members. Each
 * subsection constructor fills itself for the device type, and the Sinalizacao constructor then
 * lists those that the type calls for. Boardfile::serialize writes only listed subsections, so a
 * subsection can hold options and still not appear in the file. The link index matters in few
 * places: the channel numbering, the link's name and description, and the FXS side of zdtE1FXSHvx,
 * which is link 1.
 */
#include "Format.h"
#include "International.h"
#include "OptionKit.h"
#include "Q9rOptions.h"
#include "encoder.h"

namespace Q9rOptions {

using namespace kit;

namespace {

// FXS links get an empty description, including link 1 of zdtE1FXSHvx; link 0 of that board is
// described like an E1 link. This runs while the base class is being initialized, so it may use
// only its arguments and static functions.
std::string LinkDescription(unsigned int link, ZDeviceType type) {
  if (type == zdtFXS || type == zdtFXSHvx) return std::string();
  if (type == zdtE1FXSHvx && link == 1) return std::string();
  return Sinalizacao::genDesc(link);
}

}  // namespace

// Three variants exist. PR boards get a short set and return, FXS links get a fixed signalling
// value, and the remaining types get the full signalling list. The last two share the options at
// the end.
SinalizacaoConfig::SinalizacaoConfig(unsigned int link, unsigned int /*channels*/,
                                     ZDeviceType type)
    : Section("Sinalizacao", TR("Op\347\365es de sinaliza\347\343o"), true) {
  if (IsUsbGsm(type)) return;
  Section& s = *this;
  const std::string signalling = TR("Sinaliza\347\343o da linha");
  const std::string reference = TR("Utiliza o link para refer\352ncia");
  const std::string crc4 = TR("Habilita CRC4");
  if (type == zdtPR) {
    Add(s, "Sinalizacao", signalling, "R2 Aberto",
        Restriction(Restriction::Text, Restriction::Single, "R2 Aberto", "RDSI Passivo",
                    "CAS Aberto", "CCS Aberto", "Desativado", nullptr));
    // PR boards are offered "Ativado" alone, so the link reference can't be switched off here. FXS
    // links are the reverse case, with "Desativado" as the one choice.
    Add(s, "HabilitaLinkComoRefer", reference, "Ativado", OnOffOnly(0));
    Add(s, "CRC4", crc4, "Desativado", OnOff());
    return;
  }
  // For zdtE1FXSHvx the link index decides: link 1 is treated as FXS, while link 0 takes the E1
  // list in the other branch.
  if (type == zdtFXS || type == zdtFXSHvx || (type == zdtE1FXSHvx && link == 1)) {
    Add(s, "Sinalizacao", R("Sinaliza\347\343o da linha"), "FXS",
        Restriction(Restriction::Text, Restriction::Single, "FXS", nullptr));
    Add(s, "HabilitaLinkComoRefer", reference, "Desativado", OnOffOnly(1));
  } else {
    Add(s, "Sinalizacao", signalling, "R2 Digital",
        Restriction(Restriction::Text, Restriction::Single, "R2 Digital", "RDSI Usuario",
                    "RDSI Rede", "RDSI Passivo", "ISUP", "Line Side", "E1 LC", "CAS EL7",
                    "R2 DTMF", "CAS Aberto", "R2 Aberto", "CCS Aberto", "Desativado", nullptr));
    Add(s, "HabilitaLinkComoRefer", reference, "Ativado", OnOff());
  }
  // PR boards have returned by now and don't declare this option. Boardfile::serialize writes a
  // fixed line for them, so declaring it there as well would put the name in the file twice.
  Add(s, "PrefixoCentralPublica", TR("Prefixo de central p\372blica"), "", Free());
  // The temporary string from TR lives until the end of the whole statement, so the pointer stays
  // valid through both Range and Add.
  Add(s, "NumDigEntrada", TR("N\372mero de d\355gitos de entrada"), "04",
      Range(TR("d\355gitos").c_str(), 0, 20, 1));
  Add(s, "OrdemPedIdent", TR("Ordem de pedido de identidade"), "02", Range("", 0, 128, 1));
  Add(s, "ForcaDesconexao", TR("For\347a desconex\343o"), "Desativado", OnOff());
  Add(s, "ConfirmacaoDesconexaoParaFrente",
      TR("Solicita confirma\347\343o de desligamento em liga\347\365es entrantes"), "Desativado", OnOff());
  Add(s, "CRC4", crc4, "Desativado", OnOff());
}

SinalizacaoRDSI::SinalizacaoRDSI(unsigned int /*link*/, unsigned int /*channels*/,
                                 ZDeviceType type)
    : Section("RDSI", TR("Par\342metros do RDSI"), true) {
  if (IsUsbGsm(type)) return;
  Section& s = *this;
  // PR boards skip the channel ID, bearer and HLC defaults but still get the timers and the
  // options after them.
  if (type != zdtPR) {
    Add(s, "AlwaysSendChannelId", TR("Sempre enviar Channel ID (timeslot E1)"), "Ativado",
        OnOff());
    // The default names the shown text, not the stored one: "Audio 3.1 KHz (0x10)" goes to the
    // file as "0x10 - Audio 3.1 KHz".
    Add(s, "DefaultBearerCapability", TR("Bearer capability padr\343o"), "Audio 3.1 KHz (0x10)",
        Pairs({{"Speech (0x00)", "0x00 - Speech"},
               {"Unrestricted Digital (0x08)", "0x08 - Unrestricted Digital"},
               {"Audio 3.1 KHz (0x10)", "0x10 - Audio 3.1 KHz"},
               {"Audio 7 KHz (0x11)", "0x11 - Audio 7 KHz"},
               {"Video (0x18)", "0x18 - Video"}}));
    Add(s, "DefaultHLC", R("High Layer Compatibility padr\343o"), "Telephony (0x81)",
        Pairs({{"<Nao enviar> (0x00)", "0x00 - Nao enviar"},
               {"Telephony (0x81)", "0x81 - Telephony"},
               {"Fax Group 2/3 (0x84)", "0x84 - Fax Group 2/3"},
               {"Fax Group 4 (0xa1)", "0xa1 - Fax Group 4"},
               {"Teletex F.184 (0xa4)", "0xa4 - Teletex F.184"},
               {"Teletex F.220 (0xa8)", "0xa8 - Teletex F.220"},
               {"Teletex F.200 (0xb1)", "0xb1 - Teletex F.200"},
               {"Videotex (0xb2)", "0xb2 - Videotex"},
               {"Telex F.60 (0xb5)", "0xb5 - Telex F.60"},
               {"MHS (0xb8)", "0xb8 - MHS"},
               {"OSI Application (0xc1)", "0xc1 - OSI Application"},
               {"Maintenance (0xde)", "0xde - Maintenance"},
               {"Management (0xdf)", "0xdf - Management"}}));
  }
  // One range serves the whole table. The defaults run from 1000 for LAPDt200 to 180000 for
  // Q931t301, all multiples of the 1000 ms step; a new timer must fit these limits or bring its
  // own range.
  const Restriction timer = Range("ms", 1000, 200000, 1000);
  // The table holds the untranslated literals, and TR is applied in the loop. Translated strings
  // in a static table would be fixed at the first construction and ignore a later change of
  // language.
  static const struct {
    const char* name;
    const char* description;
    const char* value;
  } timers[] = {
      {"Q931t301", "Timeout ap\363s recebimento de ALERT (Q931 T301)", "180000"},
      {"Q931t302", "Timeout ap\363s recebimento de INFO (Q931 T302)", "15000"},
      {"Q931t303", "Timeout ap\363s envio de SETUP (Q931 T303)", "4000"},
      {"Q931t304", "Timeout ap\363s envio de INFO (Q931 T304)", "30000"},
      {"Q931t305", "Timeout ap\363s envio de DISCONNECT (Q931 T305)", "30000"},
      {"Q931t308", "Timeout ap\363s envio de RELEASE (Q931 T308)", "4000"},
      {"Q931t309", "Tempo para reportar falha no link de dados (Q931 T309)", "90000"},
      {"Q931t310", "Timeout ap\363s recebimento de CALL PROC (Q931 T310)", "50000"},
      {"Q931t313", "Timeout ap\363s envio de CONNECT (Q931 T313)", "4000"},
      {"LAPDt200", "Timeout para recebimento de ACK (LAPD T200)", "1000"},
      {"LAPDt203", "Tempo m\341ximo sem transmiss\343o de pacotes (LAPD T203)", "10000"},
      {"LAPDtRejectRecovery", "Timeout para normaliza\347\343o ap\363s envio de REJ (LAPDtRejectRecovery)",
       "20000"},
      {"SSCTt1", "Timeout para o Single Step Call Transfer (SSCT T1)", "50000"},
  };
  for (const auto& t : timers) Add(s, t.name, TR(t.description), t.value, timer);
  Add(s, "TimeslotOffsetOption", TR("Op\347\343o de Offset no Timeslot "), "0", Free());
  Add(s, "ConfirmacaoDesconexaoLigacoesSaintes",
      TR("Solicita confirma\347\343o de desligamento em liga\347\365es saintes"), "Desativado", OnOff());
  Add(s, "AllowTransmissionInTimeoutRecovery",
      TR("Permitir envio de pacotes do LAPD no estado recovering timeout"), "Desativado", OnOff());
}

// Declares one direction option per channel, so the set of names depends on both the link index
// and the channel count. With no channels, IniciaLinkBloqueado is the only option.
SinalizacaoCanais::SinalizacaoCanais(unsigned int link, unsigned int channels, ZDeviceType type)
    : Section("Canais", TR("Op\347\365es de canais"), true) {
  if (IsUsbGsm(type)) return;
  Add(*this, "IniciaLinkBloqueado", T("Inicia link com canais bloqueados"), "Desativado",
      OnOff());
  const Restriction direction =
      Pairs({{"Entrante", "1"}, {"Sainte", "2"}, {"Bidirecional", "3"}});
  // Numbering runs across the board in blocks of 30, whatever the real channel count. Link 0 with
  // 30 channels gives Canal00 to Canal29 and link 1 gives Canal30 to Canal59; a link 1 with only
  // 10 channels still starts at Canal30.
  const unsigned int first = 30 * link;
  for (unsigned int c = first; c < first + channels; ++c) {
    // The padding to two digits makes name order agree with channel order up to Canal99: Canal05
    // sorts before Canal10, which Canal5 would not.
    const std::string name = (::Format("Canal%02d") % c).str();
    Add(*this, name.c_str(), (::Format("Direcionamento do canal %02d") % c).str(), "Bidirecional",
        direction);
  }
}

SinalizacaoFalha::SinalizacaoFalha(unsigned int /*link*/, unsigned int /*channels*/,
                                   ZDeviceType type)
    : Section("Falha", TR("Configura\347\365es de falha"), true) {
  if (IsUsbGsm(type)) return;
  // All three times share this range, so changing its limits affects every failure option.
  const Restriction time = Range("ms", 0, 1275, 5);
  Add(*this, "TempoPartida", TR("Tempo de inibi\347\343o dos eventos de falha de partida"), "150", time);
  Add(*this, "TempoLiberacao", TR("Tempo sem detectar erro para reportar libera\347\343o"), "150", time);
  Add(*this, "TempoFalha", TR("Tempo m\355nimo de erro para gerar evento de falha"), "150", time);
}

// Carries the same name as the board-wide audio section but is nested in a link, so its options
// are written under "[LinkN]" and not under "[Geral]".
SinalizacaoGeral::SinalizacaoGeral(unsigned int /*link*/, unsigned int /*channels*/,
                                   ZDeviceType type)
    : Section("Geral", TR("Op\347\365es gerais do link"), true) {
  if (IsUsbGsm(type)) return;
  Section& s = *this;
  Add(s, "ConfGeral1", TR("Tempo de valida\347\343o da varia\347\343o na sinaliza\347\343o de linha"), "20",
      Range("ms", 10, 30, 10));
  Add(s, "ConfGeral2", TR("Tempo de supervis\343o para perda de transi\347\343o"), "120",
      Range("ms", 1, 160, 1));
  // PR and FXS links stop after the two line timing options. The supervision times below exist for
  // the E1 types, zdtE1FXSHvx included.
  if (!IsE1Family(type)) return;
  Add(s, "ConfGeral3", TR("Tempo para recep\347\343o de confirma\347\343o de ocupa\347\343o"), "2",
      Range("seg.", 1, 7, 1));
  Add(s, "ConfGeral4", TR("Tempo para receber sinal de atendimento"), "90",
      Range("seg.", 0, 160, 1));
  Add(s, "ConfGeral5", TR("Tempo para receber sinal de desligar para frente"), "90",
      Range("seg.", 0, 160, 1));
  // Audio declares an option of this name as well, with the same default of 7 and the same limits.
  // The two live in different sections and hold separate values.
  Add(s, "SeizeTimeout", TR("Tempo limite para ocupa\347\343o"), "7", Range("seg", 0, 180, 1));
  Add(s, "ConfLSflash", TR("Tempo do pulso de Flash"), "200", Range("ms", 100, 1000, 50));
}

SinalizacaoTons::SinalizacaoTons(unsigned int /*link*/, unsigned int /*channels*/,
                                 ZDeviceType type)
    : Section("Tons", TR("Configura\347\343o de tons"), true) {
  if (IsUsbGsm(type)) return;
  // The list spans a tenth of the default to either side, from 3,6 to 4,4 around 4,0; the next
  // option does the same with 0,9 to 1,1.
  Add(*this, "ConfTons1", TR("Tempo com sil\352ncio no tom de chamada"), "4,0",
      Restriction(Restriction::Text, "s", Restriction::Single, "3,6", "3,7", "3,8", "3,9", "4,0",
                  "4,1", "4,2", "4,3", "4,4", nullptr));
  Add(*this, "ConfTons2", TR("Tempo com 425 Hz no tom de chamada"), "1,0",
      Restriction(Restriction::Text, "s", Restriction::Single, "0,9", "1,0", "1,1", nullptr));
  // Gives the link beep options with the same names and defaults as the board-wide ones in Audio,
  // as separate values.
  AddBeep(*this);
}

// Options for the Line Side signalling. ConfLSflash shares their name prefix but is declared in
// SinalizacaoGeral, so look there for the flash pulse.
SinalizacaoLineSide::SinalizacaoLineSide(unsigned int /*link*/, unsigned int /*channels*/,
                                         ZDeviceType type)
    : Section("LineSide", TR("Configura\347\343o do LineSide"), true) {
  if (IsUsbGsm(type)) return;
  Section& s = *this;
  Add(s, "ConfLSaddrsig", TR("Sinaliza\347\343o de discagem (Address Signaling)"), "Desativado",
      OnOff());
  Add(s, "ConfLSansw", TR("Sinaliza\347\343o de atendimento (Answer Supervision)"), "Desativado",
      OnOff());
  Add(s, "ConfLSdiscon", TR("Sinaliza\347\343o de desligamento (Far-end disconnect Signaling)"),
      "Desativado", OnOff());
  Add(s, "ConfLSrelease", TR("Tempo para libera\347\343o de nova chamada"), "1,5",
      Restriction(Restriction::Text, "s", Restriction::Single, "0,5", "1,0", "1,5", "2,0", "2,5",
                  nullptr));
  // Values go in half-second steps with a decimal comma; a new default has to be written exactly
  // as one of the entries.
  Add(s, "ConfLSabandon", TR("Tempo para o abandono de uma liga\347\343o entrante"), "5,0",
      Restriction(Restriction::Text, "s", Restriction::Single, "2,0", "2,5", "3,0", "3,5", "4,0",
                  "4,5", "5,0", "5,5", "6,0", "6,5", "7,0", nullptr));
  Add(s, "ConfLSpulse", TR("Tempo dos pulsos de sinaliza\347\343o"), "300", Range("ms", 100, 600, 100));
}

// Holds the MFC times of a link. Units differ between entries: the first three are in seconds,
// ConfMFC4 carries its unit in the description because its range has none, and ConfMFC5 is in
// milliseconds.
SinalizacaoMFC::SinalizacaoMFC(unsigned int /*link*/, unsigned int /*channels*/,
                               ZDeviceType type)
    : Section("MFC", TR("Op\347\365es de sinaliza\347\343o MFC"), true) {
  if (IsUsbGsm(type)) return;
  Section& s = *this;
  Add(s, "ConfMFC1", TR("Tempo de recep\347\343o do sinal MFC para frente"), "7",
      Range("seg.", 1, 20, 1));
  Add(s, "ConfMFC2", T("Tempo de envio de sinais MFC para frente"), "15", Range("seg.", 0, 30, 1));
  Add(s, "ConfMFC3", TR("Tempo de aus\352ncia de sinal MFC para frente"), "20",
      Range("seg.", 1, 30, 1));
  Add(s, "ConfMFC4", TR("Tempo para juntor de sa\355da alocar trocador MFC (s)"), "4",
      Range("", 1, 4, 1));
  Add(s, "ConfMFC5", TR("Dura\347\343o do pulso, sinal MFC pulsado"), "150", Range("ms", 120, 180, 10));
}

SinalizacaoR2D::SinalizacaoR2D(unsigned int /*link*/, unsigned int /*channels*/,
                               ZDeviceType type)
    : Section("R2 Digital", TR("Configura\347\343o de R2 digital"), true) {
  if (IsUsbGsm(type)) return;
  Section& s = *this;
  Add(s, "ConfR2Digital1", TR("Tempo m\355nimo de envio R2 Digital"), "100",
      Range("ms", 100, 2550, 10));
  // The lower limit is 180 ms here against 100 ms for ConfR2Digital1, so the two ranges can't be
  // merged.
  Add(s, "ConfR2Digital2", TR("Tempo que indica tarifa\347\343o para R2 Digital"), "200",
      Range("ms", 180, 2550, 10));
  Add(s, "MakeCallSincronoR2", TR("CM_MAKE_CALL s\355ncrono em R2"), "Ativado", OnOff());
}

// Link 0 becomes "Link0", the form that Boardfile::select takes apart by reading the digit after
// "Link".
std::string Sinalizacao::genName(unsigned int link) {
  return encoder::recode_env(encoder::ISO8859_1, (::Format("Link%d") % link).str());
}

// The text is translated while it still contains %d, because the lookup needs the unchanged
// literal; the number goes in next and the recoding comes last.
std::string Sinalizacao::genDesc(unsigned int link) {
  return encoder::recode_env(encoder::ISO8859_1,
                             (::Format(ztxt("Configura\347\365es do link %d")) % link).str());
}

// All ten subsections are constructed for every type, and the body lists some of them. Listing has
// to wait for the body, as the members don't exist yet when the base class is initialized. The
// list holds pointers to members of this object, so a copy would refer to the subsections of its
// source, and copying is disabled.
Sinalizacao::Sinalizacao(unsigned int link, unsigned int channels, ZDeviceType type)
    : Section(genName(link), LinkDescription(link, type), true),
      config(link, channels, type),
      canais(link, channels, type),
      falha(link, channels, type),
      geral(link, channels, type),
      r2d(link, channels, type),
      mfc(link, channels, type),
      lineSide(link, channels, type),
      tons(link, channels, type),
      recursos(link, channels, type),
      rdsi(link, channels, type) {
  const bool e1 = IsE1Family(type);
  if (e1 || type == zdtPR || type == zdtFXS || type == zdtFXSHvx) {
    add(&config);
    // Channel, R2, MFC, Line Side and tone options are listed for the E1 types alone. PR and FXS
    // links go straight on to the failure, general and RDSI subsections.
    if (e1) {
      add(&canais);
      add(&r2d);
      add(&mfc);
      add(&lineSide);
      add(&tons);
    }
    add(&falha);
    add(&geral);
    add(&rdsi);
  }
  // Stands outside the block above, so a type that matches none of its conditions still lists its
  // resources.
  if (type != zdtConf) add(&recursos);
}

}  // namespace Q9rOptions
