// The option tree of the general settings ("zsystem.cfg"): the MFC country
// and the CT-bus set-up, in six nested sections. The board options offer the
// serial texts of the given board list and "Nenhuma".
#pragma once

#include <string>
#include <vector>

#include "Section.h"

namespace ZSystemOptions {

typedef std::vector<std::string> BoardList;

class OutrosBarramentos : public Section {
 public:
  OutrosBarramentos();
  OutrosBarramentos(const OutrosBarramentos&) = delete;
  OutrosBarramentos& operator=(const OutrosBarramentos&) = delete;
};

class MestrePrimaria : public Section {
 public:
  MestrePrimaria();
  MestrePrimaria(const MestrePrimaria&) = delete;
  MestrePrimaria& operator=(const MestrePrimaria&) = delete;

  OutrosBarramentos outros;
};

class FrequenciaOperacao : public Section {
 public:
  FrequenciaOperacao();
  FrequenciaOperacao(const FrequenciaOperacao&) = delete;
  FrequenciaOperacao& operator=(const FrequenciaOperacao&) = delete;
};

class Sincronismo : public Section {
 public:
  explicit Sincronismo(BoardList boards);
  Sincronismo(const Sincronismo&) = delete;
  Sincronismo& operator=(const Sincronismo&) = delete;
};

class CtBus : public Section {
 public:
  explicit CtBus(BoardList boards);
  CtBus(const CtBus&) = delete;
  CtBus& operator=(const CtBus&) = delete;

  Sincronismo sincronismo;
  MestrePrimaria mestre;
  FrequenciaOperacao frequencias;
};

class Geral : public Section {
 public:
  explicit Geral(BoardList boards);
  Geral(const Geral&) = delete;
  Geral& operator=(const Geral&) = delete;

  CtBus ctbus;
};

// The stored text of the country a PaisPadraoMFC value names by its leading
// decimal number (0, 1, 2, 4 or 5); the value itself when it names none.
std::string country_stored_text(const std::string& value);

}  // namespace ZSystemOptions
