// Texts of the API's enumerations: the identifier of a value as an
// application programmer writes it, or a short English text for people, and
// one-line renderings of whole commands and events. Every function but the
// two member forms is static and keeps no state; each returns a new string,
// and a value outside a table gives a text of its own, never an error.
//
// The member forms read the channel signalling of a Q9RAPI snapshot (which
// must outlive the object and stay unchanged while they run); they are built
// apart, so a tool that calls none of them needs no API wrapper.
#pragma once

#include <stdint.h>

#include <string>

class Q9RAPI;
struct Q9R_COMMAND;
struct Q9R_EVENT;

class Verbose {
 public:
  // HUMAN gives the English text; any other value gives what EXACT gives.
  enum Presentation : int32_t { HUMAN = 0, EXACT = 1 };

  // The R2 variant of the signal-group texts; other values list nothing.
  enum R2CountryType : int32_t {
    R2_COUNTRY_AR = 1,
    R2_COUNTRY_BR = 2,
    R2_COUNTRY_CL = 3,
    R2_COUNTRY_MX = 4,
    R2_COUNTRY_UY = 5,
    R2_COUNTRY_VE = 6,
  };

  enum TargetKind : int32_t {
    TARGET_DEVICE = 0,
    TARGET_CHANNEL = 1,
    TARGET_PLAYER = 2,
    TARGET_MIXER = 3,
    TARGET_LINK = 4,
    TARGET_NONE = 5,
  };

  // The object of a command or event; object is ignored for kinds 0 and 5,
  // any other kind prints with the letter "o".
  struct Target {
    int32_t kind;
    int32_t device;
    int32_t object;
  };

  // Thrown by the internal tables for a value they do not list; never
  // leaves a public text function.
  struct internal_not_found {};

  explicit Verbose(const Q9RAPI& api) : mApi(api) {}

  // ---------------------------------------------------------------- rendering
  // Appends "<name> (d=..,c=..extra)" (by the target's kind) to out.
  static void generate(std::string& out, const std::string& name, Target target, const std::string& extra);
  // generate with no extra; a copy of the whole of out.
  static std::string show(std::string& out, const std::string& name, Target target);
  // generate with "," + extra (kind 5: the extra alone); a copy of out.
  static std::string show(std::string& out, const std::string& name, Target target, const std::string& extra);

  // ---------------------------------------------------------------- boards
  // One text per value in every presentation.
  static std::string deviceType(int32_t type, Presentation presentation);
  static std::string deviceModel(int32_t type, int32_t model, Presentation presentation);
  // "Z2E1-475EX": product line, "-", model.
  static std::string deviceName(int32_t type, int32_t model, Presentation presentation);
  static std::string internal_deviceType(int32_t type);
  static std::string internal_deviceModel(int32_t type, int32_t model);

  // ---------------------------------------------------------------- results and line states
  static std::string status(int32_t value, Presentation presentation);
  static std::string signaling(int32_t value, Presentation presentation);
  static std::string callStatus(int32_t value, Presentation presentation);
  // The line state of a channel worded for its signalling.
  static std::string channelStatus(int32_t signaling, int32_t state, Presentation presentation);
  // The same for a channel of the snapshot; "Unknown" or "<unknown>" when
  // the snapshot does not hold it.
  std::string channelStatus(int32_t device, int32_t channel, int32_t state, Presentation presentation) const;
  // The status bits of a link worded for its signalling.
  static std::string linkStatus(int32_t signaling, int32_t status, Presentation presentation);
  static std::string channelFail(int32_t signaling, int32_t code, Presentation presentation);
  static std::string callFail(int32_t signaling, R2CountryType country, int32_t code, Presentation presentation);

  // ---------------------------------------------------------------- codes
  // "EV_CHANNEL_FREE" or "[event='%d']".
  static std::string eventName(int32_t code);
  // "CM_SEIZE" or "[command='%d']".
  static std::string commandName(int32_t code);

  // ---------------------------------------------------------------- commands and events
  // One line for a command: name, object and parameters. params is the
  // command's parameter pointer (text or fixed record, by code), trusted as
  // the API's callers pass it; null is allowed. The presentation has no
  // effect; the country words codes 128 to 130.
  static std::string command(int32_t code, int32_t device, int32_t object, const void* params,
                             R2CountryType country, Presentation presentation);
  static std::string command(int32_t device, const Q9R_COMMAND* command, R2CountryType country,
                             Presentation presentation);
  // One line for an event whose ParamSize bytes of parameters follow its
  // header (and Params points at them); nothing past them is read. The
  // signalling words causes, the country R2 call failures.
  static std::string event(int32_t signaling, int32_t object, const Q9R_EVENT* event, R2CountryType country,
                           Presentation presentation);
  // The same with the signalling of that channel of the snapshot; the
  // signalling-0 form when the snapshot does not hold it.
  std::string event(int32_t object, const Q9R_EVENT* event, R2CountryType country,
                    Presentation presentation) const;

  // ---------------------------------------------------------------- ISDN
  static std::string q931ProgressIndication(int32_t value, Presentation presentation);
  // The human text in every presentation.
  static std::string isdnCause(int32_t value, Presentation presentation);
  // A bit set: 1 Q931, 2 LAPD, 4 System.
  static std::string isdnDebug(int32_t flags, Presentation presentation);
  static std::string internal_q931ProgressIndication(int32_t value, Presentation presentation);
  static std::string internal_isdnCause(int32_t value, Presentation presentation);

  // ---------------------------------------------------------------- GSM
  static std::string gsmSmsCause(int32_t value, Presentation presentation);
  static std::string gsmMobileCause(int32_t value, Presentation presentation);
  static std::string gsmCallCause(int32_t value, Presentation presentation);
  static std::string internal_gsmSmsCause(int32_t value, Presentation presentation);
  static std::string internal_gsmMobileCause(int32_t value, Presentation presentation);
  static std::string internal_gsmCallCause(int32_t value, Presentation presentation);

  // ---------------------------------------------------------------- R2 signal groups
  static std::string signGroupII(int32_t signal, R2CountryType country, Presentation presentation);
  static std::string signGroupB(int32_t signal, R2CountryType country, Presentation presentation);
  static std::string internal_signGroupII(int32_t signal, R2CountryType country, Presentation presentation);
  static std::string internal_signGroupB(int32_t signal, R2CountryType country, Presentation presentation);

  // ---------------------------------------------------------------- SIP
  static std::string sipFailures(int32_t value, Presentation presentation);
  static std::string internal_sipFailures(int32_t value, Presentation presentation);

  // ---------------------------------------------------------------- the others
  static std::string echoCancellerConfig(int32_t value, Presentation presentation);
  static std::string echoLocation(int32_t value, Presentation presentation);
  static std::string faxFileErrorCause(int32_t value, Presentation presentation);
  static std::string faxResult(int32_t value, Presentation presentation);
  static std::string callStartInfo(int32_t value, Presentation presentation);
  static std::string h100configIndex(int32_t value, Presentation presentation);
  static std::string internalFail(int32_t value, Presentation presentation);
  static std::string seizeFail(int32_t value, Presentation presentation);
  static std::string mixerSource(int32_t value, Presentation presentation);
  static std::string mixerTone(int32_t value, Presentation presentation);
  static std::string systemObject(int32_t value, Presentation presentation);
  static std::string linkErrorCounter(int32_t value, Presentation presentation);
  // A bit set: the names of the bits it knows.
  static std::string channelFeatures(int32_t features, Presentation presentation);

 private:
  const Q9RAPI& mApi;
};
