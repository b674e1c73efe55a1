// The answer-detection settings: the eleven keys of "zcinfo.cfg"
// (ConfigGeral) and the settings the administrator edits, from which the
// keys are derived (Geral with its AnswerDetection subsection).
#pragma once

#include "Section.h"

namespace ZAnswerInfoOptions {

// The file keys, one flat section.
class ConfigGeral : public Section {
 public:
  ConfigGeral();
};

class AnswerDetection : public Section {
 public:
  AnswerDetection();
};

class Geral : public Section {
 public:
  Geral();
  Geral(const Geral&) = delete;
  Geral& operator=(const Geral&) = delete;

  // Adds AnswerSilenceDuration (50 ms; an existing one is kept) to the
  // detection subsection, or removes it with its value.
  void enableAnswerSilenceDuration(bool enable);

  AnswerDetection detection;
};

}  // namespace ZAnswerInfoOptions
