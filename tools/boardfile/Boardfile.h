// The board file "<serial>.zsw" in the configuration directory: the option
// tree a board's device type calls for, read at construction and written
// back by provide() in a fixed layout ("[Geral]" first, then "[LinkN]" per
// link; options in name order; lines of names this program does not declare
// kept under their section).
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Configfile.h"
#include "Q9rOptions.h"
#include "q9r.h"

class Boardfile : public Configfile {
 public:
  // channels[i] is the channel count of link i; a missing or negative count
  // is taken as 0.
  Boardfile(uint32_t serial, uint32_t links, const std::vector<int32_t>& channels,
            ZDeviceType type);
  ~Boardfile() override;
  Boardfile(const Boardfile&) = delete;
  Boardfile& operator=(const Boardfile&) = delete;

  bool select(Section** current, std::string name) override;
  bool serialize(std::ostream& out) override;

  // The directory of the board files, under the system root.
  static std::string Directory();

  uint32_t serial;
  bool fxoKind = false;
  bool gsmKind = false;
  Q9rOptions::Audio audio;
  std::vector<std::unique_ptr<Q9rOptions::Sinalizacao>> linkSections;
  std::unique_ptr<Q9rOptions::SinalizacaoRecursos> resources;
  std::unique_ptr<Q9rOptions::ConfiguracaoGSM> gsm;
  ZDeviceType deviceType;
};
