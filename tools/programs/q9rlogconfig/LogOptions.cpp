/*
 * Builds the option tree in memory. Each nested section's constructor gives its name to the base
 * and hands Fill a list of key and label pairs, which become on/off options. Members are
 * constructed before the body of LogOptions's own constructor runs, so the twelve sections are
 * already filled when it links them in by address. Logfile then walks kSections and looks each
 * name up in this tree, so the spelling must match in both places.
 */
#include "LogOptions.h"

#include <initializer_list>
#include <utility>

namespace {

// The section's options, "Value" first, each a boolean option off.
void Fill(Section& section, std::initializer_list<std::pair<const char*, const char*>> options) {
  // Added outside the loop, so a section with an empty list, such as SIP, still gets its switch;
  // R2, with two pairs, ends up with three options.
  section.add(Option("Value", "Enable log class?", "Desativado",
                     Restriction(Restriction::Text, Restriction::Single, booleanValue[0], booleanValue[1],
                                 booleanValue[2])));
  for (const auto& o : options)
    section.add(Option(o.first, o.second, "Desativado",
                       Restriction(Restriction::Text, Restriction::Single, booleanValue[0], booleanValue[1],
                                   booleanValue[2])));
}

}  // namespace

// The bound must match the number of names: a longer list does not compile, while a shorter one
// leaves null pointers at the end for serialize to use as names.
const char* const LogOptions::kSections[12] = {"ZLogger", "Q9R",      "IntfQ9R", "IntfQ9R_C", "ISDN", "R2",
                                               "Firmware", "Audio", "SS7",     "SIP",       "GSM",  "Timer"};

LogOptions::ZLogger::ZLogger() : Section("ZLogger", "ZLogger", false) { Fill(*this, {{"FullLog", "Log everything"}}); }
LogOptions::Q9R::Q9R() : Section("Q9R", "Q9R", false) {
  Fill(*this, {{"CallProgress", "Call Progress events"},
               {"CallAnalyzer", "Call Analyzer events"},
               {"CadenceRecog", "Cadences recognized"},
               {"CallControl", "Call control"},
               {"Fax", "Fax stack"}});
}
LogOptions::IntfQ9R::IntfQ9R() : Section("IntfQ9R", "IntfQ9R", false) { Fill(*this, {{"AudioEvent", "Audio events"}}); }
LogOptions::IntfQ9R_C::IntfQ9R_C() : Section("IntfQ9R_C", "IntfQ9R_C", false) {
  Fill(*this, {{"AudioEvent", "Audio events"}});
}
LogOptions::ISDN::ISDN() : Section("ISDN", "ISDN", false) {
  Fill(*this, {{"Lapd", "LAPD layer log"}, {"Q931", "Q.931 layer log"}});
}
// "State" is the key the log filter reads.
LogOptions::R2::R2() : Section("R2", "R2", false) {
  Fill(*this, {{"Signaling", "R2 Signaling log"}, {"State", "R2 States Log"}});
}
LogOptions::Firmware::Firmware() : Section("Firmware", "Firmware", false) {
  Fill(*this, {{"FwHdlcMsg", "HDLC messages"}, {"FwLinkErrors", "Link errors"}, {"FwModemChar", "MODEM char TX/RX"}});
}
LogOptions::Audio::Audio() : Section("Audio", "Audio", false) {
  Fill(*this, {{"DSP", "DSP audio messages"}, {"Q9R", "Q9R audio messages"}});
}
LogOptions::SS7::SS7() : Section("SS7", "SS7", false) {
  Fill(*this, {{"MTP2States", "MTP2 States"},
               {"MTP2Debug", "MTP2 Debug"},
               {"MTP3Management", "MTP3 Management"},
               {"MTP3Test", "MTP3 Test"},
               {"MTP3Debug", "MTP3 Debug"},
               {"ISUPStates", "ISUP States"},
               {"ISUPDebug", "ISUP Debug"},
               {"ISUPMessages", "ISUP Messages"}});
}
LogOptions::SIP::SIP() : Section("SIP", "SIP", false) { Fill(*this, {}); }
LogOptions::GSM::GSM() : Section("GSM", "GSM", false) { Fill(*this, {}); }
LogOptions::Timer::Timer() : Section("Timer", "Timer", false) { Fill(*this, {}); }

LogOptions::LogOptions() : Section("Options", "ZLog Options", false) {
  // The element type is spelled out because the members' pointers have different types. A section
  // left out here but named in kSections gets only its heading in the file, plus a message.
  for (Section* s : std::initializer_list<Section*>{&mZLogger, &mQ9R, &mIntfQ9R, &mIntfQ9R_C, &mISDN, &mR2, &mFirmware,
                                                     &mAudio, &mSS7, &mSIP, &mGSM, &mTimer})
    add(s);
}
