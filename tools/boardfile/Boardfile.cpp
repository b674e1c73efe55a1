/*
 * Builds the option tree of one board from its device type, reads the stored values into it and
 * writes it back. The constructor adds the sections, registers the names to ignore and calls
 * obtain last, when the tree is complete. select maps a section heading of the file to the section
 * that receives its lines, and serialize writes the same layout, so a heading changed in one must
 * change in the other.
 */
#include "Boardfile.h"

#include <ctype.h>

#include "Format.h"
#include "ZHostSystem.h"
#include "encoder.h"

namespace {

// The sign test matters: -1 would cast to 4294967295, and SinalizacaoCanais would then try to
// declare an option for each of those channels.
unsigned int ChannelsOf(const std::vector<int32_t>& channels, size_t link) {
  if (link >= channels.size() || channels[link] < 0) return 0;
  return static_cast<unsigned int>(channels[link]);
}

}  // namespace

std::string Boardfile::Directory() { return ZHostSystem::SystemPath("/etc/tarvo/config"); }

Boardfile::Boardfile(uint32_t serial_, uint32_t links, const std::vector<int32_t>& channels,
                     ZDeviceType type)
    : Configfile("Main", encoder::recode_env(encoder::ISO8859_1, "Configura\347\343o da placa")),
      serial(serial_),
      audio(type),
      deviceType(type) {
  path = (::Format("%s/%d.zsw") % Directory() % serial).str();
  add(&audio);
  fxoKind = type == zdtFXO || type == zdtFXOVoIP;
  gsmKind = type == zdtGSM || type == zdtGSMHvx || type == zdtGSMUSB || type == zdtGSMUSBHvx;
  if (fxoKind || gsmKind) {
    resources.reset(new Q9rOptions::SinalizacaoRecursos(links, ChannelsOf(channels, 0), type));
    add(resources.get());
  }
  if (gsmKind) {
    const bool usb = type == zdtGSMUSB || type == zdtGSMUSBHvx;
    gsm.reset(new Q9rOptions::ConfiguracaoGSM(links, usb ? 1 : 4, type));
    add(gsm.get());
    // The host reads the PINs in clear: a new file is for its owner only.
    create_mode = 0600;
  }
  if (type != zdtConf && type != zdtGWIP && !fxoKind && !gsmKind) {
    for (uint32_t i = 0; i < links; ++i) {
      // The tree keeps plain pointers to the link sections. Owning each through unique_ptr keeps
      // its address fixed while the vector grows.
      linkSections.emplace_back(new Q9rOptions::Sinalizacao(i, ChannelsOf(channels, i), type));
      add(linkSections.back().get());
      // This type gets a single link section, whatever the link count says.
      if (type == zdtE1GW) break;
    }
  }
  // The FXS side is built as link 1 with 30 channels. With links = 1 it lands at index 1 of
  // linkSections, which select and serialize use as the link number.
  if (type == zdtE1FXSHvx) {
    linkSections.emplace_back(new Q9rOptions::Sinalizacao(1, 30, type));
    add(linkSections.back().get());
  } else if (type == zdtPR) {
    // PR link sections declare no such option; serialize writes a fixed line for it.
    ignore("PrefixoCentralPublica");
  }
  ignore("CIC");
  for (int i = 1; i <= 6; ++i) ignore((::Format("ConfPulsada%d") % i).str());
  for (int i = 1; i <= 4; ++i) ignore((::Format("ConfContinua%d") % i).str());
  loaded = obtain();
}

Boardfile::~Boardfile() = default;

bool Boardfile::select(Section** current, std::string name) {
  if (name.empty()) {
    *current = nullptr;
    return true;
  }
  // On FXO and GSM boards "[Geral]" mixes options of several sections, so the board file itself,
  // their common parent, is selected.
  if (name == "Geral") {
    *current = fxoKind || gsmKind ? static_cast<Section*>(this) : &audio;
    return true;
  }
  if (name.compare(0, 4, "Link") != 0) return false;
  // One digit only: "Link12" is link 1.
  unsigned long link = 0;
  if (name.size() > 4) {
    const char digit = name[4];
    if (!isdigit(static_cast<unsigned char>(digit))) {
      messages.push_back((::Format("invalid number specification: %s") % std::string(1, digit)).str());
      return false;
    }
    link = static_cast<unsigned long>(digit - '0');
  }
  // Also the result for every link heading on FXO and GSM boards, whose linkSections stays empty.
  // A bare "Link" counts as link 0.
  if (link >= linkSections.size()) {
    messages.push_back(
        (::Format("unable to load link '%d' options: no such link") % static_cast<int>(link)).str());
    return false;
  }
  *current = linkSections[link].get();
  return true;
}

bool Boardfile::serialize(std::ostream& out) {
  out << "[Geral]\n";
  if (fxoKind || gsmKind) {
    write_options(out, &audio);
    write_options(out, resources.get());
    write_options(out, gsm.get());
    // Kept lines hang on the section that select returned for "Geral": the board file here, audio
    // in the other branch.
    write_kept(out, this);
  } else {
    write_options(out, &audio);
    write_kept(out, &audio);
  }
  for (size_t n = 0; n < linkSections.size(); ++n) {
    Q9rOptions::Sinalizacao* link = linkSections[n].get();
    out << "[Link" << n << "]\n";
    if (deviceType == zdtPR) out << "PrefixoCentralPublica=@\n";
    for (auto& entry : link->subsectionsByName) write_options(out, entry.second);
    write_kept(out, link);
  }
  return true;
}
