/*
 * Declares the resource options of a link or board and the GSM modem options. SinalizacaoRecursos
 * serves two callers: Sinalizacao builds one per link, while Boardfile builds a single one for FXO
 * and GSM boards with the channel count of link 0. Both constructors narrow the set by device
 * type, through conditions or early returns, so the order of the tests decides which options a
 * type gets.
 */
#include "Format.h"
#include "OptionKit.h"
#include "Q9rOptions.h"

namespace Q9rOptions {

using namespace kit;

SinalizacaoRecursos::SinalizacaoRecursos(unsigned int /*link*/, unsigned int channels,
                                         ZDeviceType type)
    : Section("Recursos", T("Recursos adicionais da placa"), true) {
  // Leaves the section empty. Boardfile still creates and writes it for USB GSM boards, so it has
  // to stay valid without options.
  if (IsUsbGsm(type)) return;
  const bool analog = type == zdtFXO || type == zdtFXOVoIP;
  const bool gsm = type == zdtGSM || type == zdtGSMHvx;
  Section& s = *this;
  if (analog) {
    Add(s, "ReportaDesconexaoNaInversaoPolaridade",
        TR("Reportar desconex\343o ao detectar invers\343o de polaridade"), "Ativado", OnOff());
  }
  // Cadence events start enabled on FXO boards and disabled on the others; GSM boards don't have
  // the option.
  if (!gsm) {
    Add(s, "HabilitaEventosDeCadencia", T("Habilita envio de EV_CADENCE_RECOGNIZED"),
        analog ? "Ativado" : "Desativado", OnOff());
  }
  if (type != zdtConf) {
    Add(s, "HabilitaEventosDeAudio", T("Habilita envio de EV_AUDIO_STATUS"), "Ativado", OnOff());
    // PR boards keep the audio event option above but get none of the call analyser and collect
    // call options.
    if (type != zdtPR) {
      Add(s, "AutoCallAnalyser", TR("Habilitar o Call Analyser automaticamente"), "Desativado",
          OnOff());
      Add(s, "DropCallAnalyserCollectCalls",
          TR("Desligar liga\347\365es \340 cobrar detectadas pelo Call Analyser"), "Desativado", OnOff());
      Add(s, "AutoBlockCollectCall", TR("Bloquear liga\347\365es a cobrar baseado na sinaliza\347\343o"),
          "Desativado", OnOff());
      // Shown in Portuguese, stored as the host's channel reader compares.
      Add(s, "BlockCollectCallResponse",
          R("Sinaliza\347\343o de resposta para liga\347\365es a cobrar bloqueadas"), "Ocupado",
          Pairs({{"Ocupado", "Busy"},
                 {"N\372mero Inv\341lido", "Invalid number"},
                 {"Fora de Servi\347o", "Out of service"}}));
      Add(s, "AutoDoubleAnswer", TR("Efetuar duplo atendimento automaticamente"), "Desativado",
          OnOff());
      Add(s, "DoubleAnswerDelay", TR("Tempo do duplo atendimento (Drop collect call) (ms)"), "500",
          Range("ms", 100, 2550, 10));
    }
  }
  // zdtFXOVoIP counts as analog, so it needs its own test to get in. Plain zdtFXO and the GSM
  // types fail both halves and have no echo option, while zdtE1 passes the second.
  if (type == zdtFXOVoIP || (!analog && !gsm)) {
    Add(s, "AutoEchoCanceller", TR("Canais com cancelamento de eco autom\341tico"), "",
        ChannelList(channels));
  }
  // The empty default selects no channel. Numbers count from 0 within each link, so link 1 with 30
  // channels also offers 0 to 29, unlike the Canal names of SinalizacaoCanais, which run on from
  // link to link.
  Add(s, "AutoAGC", TR("Canais com AGC autom\341tico"), "", ChannelList(channels));
  if (analog || gsm) {
    Add(s, "AutoPlayerAGC", TR("Canais com AGC no player autom\341tico"), "", ChannelList(channels));
  }
  Add(s, "AutoPulseDetection", TR("Canais com detec\347\343o de pulsos autom\341tica"), "",
      ChannelList(channels));
  Add(s, "AutoDTMFSuppression", TR("Canais com supress\343o de DTMFs autom\341tica"), "",
      ChannelList(channels));
}

ConfiguracaoGSM::ConfiguracaoGSM(unsigned int /*links*/, unsigned int /*modems*/,
                                 ZDeviceType type)
    : Section("GSM", TR("Configura\347\365es do GSM"), true) {
  Section& s = *this;
  Add(s, "TimeoutModem", T("Tempo para resposta do modem (seg)"), "10", Range("", 5, 120, 1));
  Add(s, "TempoCheckSinal", TR("Tempo de intervalo para verifica\347\343o da rede (seg)"), "30",
      Range("", 10, 120, 1));
  Add(s, "EnableCallHold", "Habilita chamadas em espera", "Desativado", OnOff());
  Add(s, "PIN0", "PIN modem 0", "", Free());
  Add(s, "DecodeReceivedSMS", T("Decodifica SMS's recebidos para texto."), "Ativado", OnOff());
  // USB boards end here with PIN0 alone, which fits the one modem that Boardfile passes for them.
  if (IsUsbGsm(type)) return;
  Add(s, "AlteraCallForward", R("Ativar reconfigura\347\343o autom\341tica do Call Forwarding"), "Ativado",
      OnOff());
  if (type != zdtGSM && type != zdtGSMHvx) return;
  // Together with PIN0 this gives four PINs, PIN0 to PIN3, for the four modems of the other GSM
  // boards.
  for (int modem = 1; modem <= 3; ++modem) {
    // Add takes a plain pointer for the name, so the string must outlive the call.
    const std::string name = (::Format("PIN%d") % modem).str();
    Add(s, name.c_str(), (::Format("PIN modem %d") % modem).str(), "", Free());
  }
}

}  // namespace Q9rOptions
