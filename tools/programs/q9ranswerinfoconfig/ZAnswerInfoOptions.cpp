/*
 * Builds the two option trees with their defaults, limits and display texts. The keys tree is flat
 * and mirrors the file, while the settings tree nests the detection options one level down.
 * Options copied between the trees share a name and have matching steps and upper limits, so a
 * value chosen in the settings is accepted by the keys.
 */
#include "ZAnswerInfoOptions.h"

#include <utility>
#include <vector>

#include "International.h"
#include "encoder.h"

namespace ZAnswerInfoOptions {

namespace {

// The literals are ISO 8859-1.
std::string T(const char* text) { return ztxt(text); }
std::string TR(const char* text) { return encoder::recode_env(encoder::ISO8859_1, ztxt(text)); }

// Every range here refuses values outside its bounds.
Restriction Range(const char* unit, double minimum, double maximum, double step) {
  // Values between the bounds but off the step are refused too, such as 25 with a step of 50.
  return Restriction(Restriction::Number, Restriction::Single, unit, minimum, maximum, step).bounds_checked();
}

// Without limits even text such as "abc" is accepted, so readers of these keys must parse them
// with a fallback.
Restriction FreeNumber() { return Restriction(Restriction::Number, Restriction::Single); }

}  // namespace

ConfigGeral::ConfigGeral() : Section("Geral", TR("Configura\347\365es gerais"), true) {
  add(Option("AnalysisTimeOut", "AnalysisTimeOut", "20000", Range("", 2000, 20000, 200)));
  // Zero is allowed here, unlike in the settings, because it marks the answering-machine mode.
  add(Option("AnswerSilenceDuration", "AnswerSilenceDuration", "0", Range("ms", 0, 2000, 50)));
  add(Option("AnswerDuration", "AnswerDuration", "2250", Range("ms", 200, 4250, 50)));
  // These defaults are what the save formulas give when every step setting is 0.
  const std::pair<const char*, const char*> derived[] = {
      {"600HzDuration", "500"},       {"600HzTolerance", "150"},      {"600HzFilterTolerance", "200"},
      {"CellularBoxDuration", "450"}, {"CellularBoxTolerance", "100"}, {"CollectCallDuration", "450"},
      {"CollectCallTolerance", "100"}, {"AnswerFilterDuration", "250"},
  };
  for (const auto& key : derived) add(Option(key.first, key.first, key.second, FreeNumber()));
}

AnswerDetection::AnswerDetection() : Section("AnswerDetection", TR("Detec\347\343o de atendimento"), true) {
  // Serves as both the default and a choice, so the two texts cannot differ. The choice's second
  // text, "0" or "1", is the stored form.
  const std::string machine = T("Audio continuo de secretaria eletronica.");
  add(Option("AnAnswerVocal", TR("Detec\347\343o de atendimento vocal via..."), machine,
             Restriction(Restriction::Text, Restriction::Single,
                         std::vector<std::pair<std::string, std::string>>{
                             {machine, "0"}, {T("Deteccao de atendimento humano"), "1"}})));
  add(Option("AnswerDuration", TR("Tempo de voz com no m\355nimo"), "2250", Range("ms", 200, 4250, 50)));
}

Geral::Geral() : Section("Geral", TR("Configura\347\365es gerais"), true) {
  add(Option("AnalysisTimeOut", TR("Tempo de detec\347\343o ap\363s atendimento"), "20000",
             Range("ms", 2000, 20000, 200)));
  add(Option("CellularBox", TR("Detec\347\343o de caixa postal de celular"), "0", Range("", -5, 5, 1)));
  add(Option("CollectCall", TR("Detec\347\343o de chamada a cobrar"), "0", Range("", -5, 5, 1)));
  // The default 10 is saved as 250 + 20 * 10 = 450.
  add(Option("AnswerFilter", T("Dureza de filtragem de eventos"), "10", Range("", 0, 20, 1)));
  // Registered by address, so the tree refers to this very member.
  add(&detection);
}

void Geral::enableAnswerSilenceDuration(bool enable) {
  if (!enable) {
    detection.remove("AnswerSilenceDuration");
    return;
  }
  // A new option starts out marked as modified.
  detection.add(Option("AnswerSilenceDuration", TR("Tempo de sil\352ncio com no m\355nimo"), "50",
                       Range("ms", 50, 2000, 50)));
}

}  // namespace ZAnswerInfoOptions
