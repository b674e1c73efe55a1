/*
 * Declares the board-wide audio options, choosing names, defaults and ranges by device type. The
 * constructor sorts the type into a few flags and then adds options in sequence, with two early
 * returns: USB GSM boards stop after one option, and zdtConf boards take their own blocking
 * options instead of the tone detection ones. What follows is common to the remaining types, apart
 * from the entries guarded by a flag. Boardfile builds this section first and writes it under
 * "[Geral]" for every board.
 */
#include "OptionKit.h"
#include "Q9rOptions.h"

namespace Q9rOptions {

using namespace kit;

Audio::Audio(ZDeviceType type) : Section("Geral", TR("Op\347\365es gerais de \341udio"), true) {
  // Unlike kit::IsE1Family, this flag leaves out zdtE1FXSHvx. That type has its own flag because
  // it shares the ring options with the E1 types but takes the FXS default for PotenciaDTMF and
  // has no RecursosHabilitados.
  const bool e1 = type == zdtE1 || type == zdtE1GW || type == zdtE1IP || type == zdtE1Hvx;
  const bool e1fxs = type == zdtE1FXSHvx;
  const bool fxs = type == zdtFXS || type == zdtFXSHvx;
  const bool fxo = type == zdtFXO || type == zdtFXOVoIP;
  const bool gsm = type == zdtGSM || type == zdtGSMHvx;
  const bool ring = e1 || e1fxs || fxs;
  Section& s = *this;

  // Built before the first return because the USB branch needs it as well as the DTMF and flash
  // options further down.
  const Restriction dtmfTime = Range("ms", 20, 500, 10);
  if (IsUsbGsm(type)) {
    Add(s, "TempoGeracDTMF", TR("Tempo de gera\347\343o de tom DTMF"), "100", dtmfTime);
    return;
  }
  if (e1 || e1fxs) {
    Add(s, "Enable2E1475VoIP", TR("Habilitar canais VoIP adicionais para placa Z2E1-475E"),
        "Desativado", OnOff());
  }
  // Placed ahead of the zdtConf branch, so those boards get the beep options too.
  AddBeep(s);
  if (type == zdtConf) {
    Add(s, "RecursoHabilitado", TR("Recurso de \341udio habilitado"), "Bloqueio de Som Alto",
        Pairs({{"Bloqueio de Som Alto", "0 - Bloqueio de Som Alto"},
               {"Bloqueio de Som Baixo", "1 - Bloqueio de Som Baixo"}}));
    const Restriction power = Range("", 1, 32, 1);
    // A text list rather than a number range: the values carry a decimal comma, and a default such
    // as "2,0" has to be spelled as in the list.
    const Restriction seconds(Restriction::Text, Restriction::Single, "0,5", "1,0", "1,5", "2,0",
                              "2,5", "3,0", "3,5", "4,0", "4,5", "5,0", nullptr);
    Add(s, "BloqPotenciaMin", TR("Som Alto - Pot\352ncia m\355nima para bloqueio"), "8", power);
    Add(s, "BloqTempoMin", TR("Som Alto - Tempo para bloqueio (s)"), "2,0", seconds);
    Add(s, "BloqGanho", TR("Som Alto - Ganho durante o bloqueio"), "0,1",
        Restriction(Restriction::Text, Restriction::Single, "1,0", "0,9", "0,8", "0,7", "0,6",
                    "0,5", "0,4", "0,3", "0,2", "0,1", nullptr));
    // The default restore limit, 6, lies below the default blocking limit, 8. A power of 7 meets
    // neither condition, which keeps the state from flipping around a single value.
    Add(s, "BloqPotenciaMax", TR("Som Alto - Pot\352ncia m\341xima para restaurar"), "6", power);
    Add(s, "BloqTempoMax", TR("Som Alto - Tempo para restaurar (s)"), "3,0", seconds);
    Add(s, "BloqLimiar", TR("Som Baixo - Limiar (amplitude)"), "40", Range("", 1, 255, 1));
    Add(s, "BloqTempo", TR("Som Baixo - Tempo"), "4000", Range("ms", 100, 4000, 100));
    return;
  }

  const Restriction detection = Range("ms", 16, 512, 8);
  Add(s, "TempoGeracDTMF", TR("Tempo de gera\347\343o de tom DTMF"), "100", dtmfTime);
  Add(s, "TempoGeracSilencioDTMF", TR("Tempo de gera\347\343o de sil\352ncio ap\363s tom DTMF"), "100",
      dtmfTime);
  Add(s, "TempoValidacaoDetecDTMF", TR("Tempo para valida\347\343o de detec\347\343o DTMF"), "48", detection);
  // Same bounds as detection but without a unit, so the shared restriction can't be used.
  Add(s, "TempoValidacaoDetec425", TR("Tempo para valida\347\343o de detec\347\343o de 425 Hz"), "48",
      Range("", 16, 512, 8));
  Add(s, "TempoValidacaoDetecSilencio", TR("Tempo para valida\347\343o de detec\347\343o de sil\352ncio"), "48",
      detection);
  Add(s, "TempoValidacaoDetecVoz", TR("Tempo para valida\347\343o de detec\347\343o de voz"), "80",
      detection);
  Add(s, "TempoValidacaoDetecFax", TR("Tempo para valida\347\343o de detec\347\343o de FAX"), "48",
      detection);
  if (ring) {
    Add(s, "RingOn1", TR("Primeiro toque, ring ON (ms)"), "1000", Range("", 25, 2000, 25));
    Add(s, "RingOff1", TR("Primeiro toque, ring OFF (ms)"), "4000", Range("", 25, 5000, 25));
    Add(s, "RingOn2", TR("Segundo toque, ring ON (ms)"), "0", Range("", 25, 2000, 25));
    Add(s, "RingOff2", TR("Segundo toque, ring OFF (ms)"), "0", Range("", 25, 5000, 25));
  }
  if (fxo) Add(s, "TempoFlash", TR("Tempo de dura\347\343o do comando de Flash"), "100", dtmfTime);
  if (ring) {
    Add(s, "FlashThresholdTime", R("Tempo de valida\347\343o do Flash (min)"), "0",
        Range("ms", 0, 2500, 10));
  }
  // FXO boards take part here although they have no FlashThresholdTime: the minimum is declared
  // for ring boards only, the maximum for both groups.
  if (ring || fxo) {
    Add(s, "FlashValidationTime", TR("Tempo de valida\347\343o do Flash (max)"), "500",
        Range("ms", 100, 2550, 10));
  }
  Add(s, "SeizeTimeout", TR("Tempo limite para ocupa\347\343o (s)"), "7", Range("seg", 0, 180, 1));
  if (!fxo && !fxs && !e1fxs && !gsm) {
    // Display texts are translated and recoded; the stored texts are fixed
    // ISO-8859-1, whatever terminal wrote the file.
    const std::string pulses = TR("Detec\347\343o de Pulsos (ALE)");
    // The same string serves as the default and as the shown half of its pair, so the two still
    // match after translation and recoding.
    const std::string agc = TR("AGC + Controle de volume");
    Add(s, "RecursosHabilitados", TR("Recursos habilitados"), agc,
        Restriction(Restriction::Text, Restriction::Single,
                    {{pulses, "1 - Detec\347\343o de Pulsos"}, {agc, "6 - AGC"}}));
  }
  const Restriction gain = Range("", 2, 32, 2);
  Add(s, "GanhoAGC", TR("Ganho do AGC"), "02", gain);
  // The same FXO and non-USB GSM types get AutoPlayerAGC in SinalizacaoRecursos; keep the two
  // conditions in step.
  if (fxo || gsm) Add(s, "GanhoPlayerAGC", TR("Ganho do Player AGC"), "4", gain);
  const Restriction power = Range("dB", -46, 0, 1);
  Add(s, "PotenciaCP", TR("Pot\352ncia para detec\347\343o do CallProgress"), "-39", power);
  Add(s, "PotenciaVOZ", TR("Pot\352ncia para detec\347\343o de Voz"), "-42", power);
  // Boards with FXS lines start 10 dB higher, at -25 instead of -35.
  Add(s, "PotenciaDTMF", TR("Pot\352ncia para detec\347\343o de DTMF"), fxs || e1fxs ? "-25" : "-35",
      power);
  // The default limits, 400 and 450, enclose the 425 Hz tone that TempoValidacaoDetec425 refers
  // to.
  const Restriction dialTone = Range("Hz", 300, 650, 10);
  Add(s, "FreqMinDialTone", TR("Frequ\352ncia m\355nima para detec\347\343o de DialTone"), "400", dialTone);
  Add(s, "FreqMaxDialTone", TR("Frequ\352ncia m\341xima para detec\347\343o de DialTone"), "450", dialTone);
}

}  // namespace Q9rOptions
