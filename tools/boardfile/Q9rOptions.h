// The sections of a board file: the board-wide audio, resource and GSM
// options and the link section with its ten subsections. Each class only
// declares its options (name, description, default, restriction) for the
// board's device type.
#pragma once

#include <string>

#include "Section.h"
#include "q9r.h"

namespace Q9rOptions {

// Board-wide audio options, section "Geral".
class Audio : public Section {
 public:
  explicit Audio(ZDeviceType type);
};

// The link subsections, all built from (link index, channel count of the
// link, device type).
class SinalizacaoConfig : public Section {
 public:
  SinalizacaoConfig(unsigned int link, unsigned int channels, ZDeviceType type);
};

class SinalizacaoRDSI : public Section {
 public:
  SinalizacaoRDSI(unsigned int link, unsigned int channels, ZDeviceType type);
};

// Also the board-level resource section of the FXO and GSM kinds.
class SinalizacaoRecursos : public Section {
 public:
  SinalizacaoRecursos(unsigned int link, unsigned int channels, ZDeviceType type);
};

class SinalizacaoCanais : public Section {
 public:
  SinalizacaoCanais(unsigned int link, unsigned int channels, ZDeviceType type);
};

class SinalizacaoFalha : public Section {
 public:
  SinalizacaoFalha(unsigned int link, unsigned int channels, ZDeviceType type);
};

class SinalizacaoGeral : public Section {
 public:
  SinalizacaoGeral(unsigned int link, unsigned int channels, ZDeviceType type);
};

class SinalizacaoTons : public Section {
 public:
  SinalizacaoTons(unsigned int link, unsigned int channels, ZDeviceType type);
};

class SinalizacaoLineSide : public Section {
 public:
  SinalizacaoLineSide(unsigned int link, unsigned int channels, ZDeviceType type);
};

class SinalizacaoMFC : public Section {
 public:
  SinalizacaoMFC(unsigned int link, unsigned int channels, ZDeviceType type);
};

class SinalizacaoR2D : public Section {
 public:
  SinalizacaoR2D(unsigned int link, unsigned int channels, ZDeviceType type);
};

// Board-level GSM modem options (links: the board's link count; modems: 4 or
// 1; both unused, the device type decides).
class ConfiguracaoGSM : public Section {
 public:
  ConfiguracaoGSM(unsigned int links, unsigned int modems, ZDeviceType type);
};

// One link of a board: no options of its own; the subsections the device
// type calls for are listed in it (recursive), all ten are members.
class Sinalizacao : public Section {
 public:
  Sinalizacao(unsigned int link, unsigned int channels, ZDeviceType type);
  Sinalizacao(const Sinalizacao&) = delete;
  Sinalizacao& operator=(const Sinalizacao&) = delete;

  static std::string genName(unsigned int link);
  static std::string genDesc(unsigned int link);

  SinalizacaoConfig config;
  SinalizacaoCanais canais;
  SinalizacaoFalha falha;
  SinalizacaoGeral geral;
  SinalizacaoR2D r2d;
  SinalizacaoMFC mfc;
  SinalizacaoLineSide lineSide;
  SinalizacaoTons tons;
  SinalizacaoRecursos recursos;
  SinalizacaoRDSI rdsi;
};

}  // namespace Q9rOptions
