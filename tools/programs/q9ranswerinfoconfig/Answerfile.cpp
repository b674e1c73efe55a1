/*
 * Converts between two separate option trees, the flat file keys and the settings being edited.
 * Loading starts in the constructor: each line goes through adjust into the keys, and obtain then
 * computes the settings from them. Saving runs the other way, with provide recomputing the keys
 * from the settings before they are written by serialize. A change made directly to a derived key
 * is therefore lost at the next save.
 */
#include "Answerfile.h"

#include <stdlib.h>

#include "Format.h"
#include "Strings.h"
#include "ZHostSystem.h"
#include "encoder.h"

namespace {

// A whole decimal number, or fallback when the text is none.
long Whole(const std::string& text, long fallback) {
  try {
    return Strings::tolong(text, 10);
  } catch (const Strings::invalid_value&) {
    return fallback;
  }
}

bool IsZero(const std::string& text) {
  // An empty text would also leave end on the terminator with value 0, so it needs its own test;
  // "0" and "00" both count as zero.
  char* end = nullptr;
  const double value = strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0' && value == 0;
}

std::string Decimal(long value) { return std::to_string(value); }

}  // namespace

std::string Answerfile::Directory() { return ZHostSystem::SystemPath("/etc/tarvo/config"); }

Answerfile::Answerfile()
    : Configfile("AnswerInfo",
                 encoder::recode_env(encoder::ISO8859_1, "Configura\347\365es do analisador de atendimento.")) {
  path = (::Format("%s/zcinfo.cfg") % Directory()).str();
  // Under the root only so that the file's modified test sees the settings'
  // changes; lines are read into the file keys and only they are written.
  add(&settings);
  // The path and the settings subtree must be in place before this call, which fills both trees.
  loaded = obtain();
}

Answerfile::~Answerfile() = default;

bool Answerfile::find_option(Section& section, const std::string& key, std::string& value) {
  auto own = section.optionsByName.find(key);
  // An option found at this level decides the result, even when its store fails; subsections are
  // then not searched.
  if (own != section.optionsByName.end()) return own->second.store(value);
  if (!section.recursive) return false;
  for (auto& entry : section.subsectionsByName)
    if (entry.second && entry.second->store(key, value)) return true;
  return false;
}

std::string Answerfile::read_option(Section& section, const std::string& key, const std::string& fallback) {
  std::string value;
  return find_option(section, key, value) ? value : fallback;
}

bool Answerfile::copy_option(Section& from, Section& to, const std::string& key) {
  std::string value;
  // When the target refuses the value, it keeps what it had and the result is false.
  return find_option(from, key, value) && to.load(key, value);
}

bool Answerfile::adjust(Section* /*section*/, const std::string& name, const std::string& value) {
  auto option = keys.optionsByName.find(name);
  return option != keys.optionsByName.end() && option->second.load(value);
}

bool Answerfile::obtain() {
  if (!Configfile::obtain()) return false;
  copy_option(keys, settings, "AnalysisTimeOut");
  copy_option(keys, settings, "AnswerDuration");
  // Compared as a number because the keys give a loaded "0" back as "00".
  if (IsZero(read_option(keys, "AnswerSilenceDuration", "0"))) {
    settings.load("AnAnswerVocal", std::string("0"));
    settings.enableAnswerSilenceDuration(false);
  } else {
    settings.load("AnAnswerVocal", std::string("1"));
    // Must come before the copy: until it is enabled, the settings have no option to take the
    // value.
    settings.enableAnswerSilenceDuration(true);
    copy_option(keys, settings, "AnswerSilenceDuration");
  }
  // A derived key that is no whole number counts as its default.
  const long collect = Whole(read_option(keys, "CollectCallDuration", "450"), 450);
  const long cellular = Whole(read_option(keys, "CellularBoxDuration", "450"), 450);
  const long filter = Whole(read_option(keys, "AnswerFilterDuration", "250"), 250);
  // The division drops the remainder towards zero: 465 gives 15 / 20 = 0, and 410 gives -40 / 20 =
  // -2. A result outside -5 to 5, such as -7 from 300, is refused and the setting keeps its
  // default.
  settings.load("CollectCall", Decimal((collect - 450) / 20));
  settings.load("CellularBox", Decimal((cellular - 450) / 20));
  settings.load("AnswerFilter", Decimal((filter - 250) / 20));
  return true;
}

bool Answerfile::provide() {
  copy_option(settings, keys, "AnalysisTimeOut");
  copy_option(settings, keys, "AnswerDuration");
  // In the answering-machine mode the option does not exist, so the fallback "0" selects the other
  // branch. An existing one is at least 50.
  if (read_option(settings, "AnswerSilenceDuration", "0") != "0")
    copy_option(settings, keys, "AnswerSilenceDuration");
  else
    keys.load("AnswerSilenceDuration", std::string("0"));
  const long collect = Whole(read_option(settings, "CollectCall", "0"), 0);
  const long cellular = Whole(read_option(settings, "CellularBox", "0"), 0);
  const long filter = Whole(read_option(settings, "AnswerFilter", "0"), 0);
  // With collect 1 and cellular 2 the sum is 3, so the 600 Hz keys become 530, 165 and 215.
  const std::pair<const char*, long> derived[] = {
      {"600HzDuration", 500 + 10 * (collect + cellular)},
      {"600HzTolerance", 150 + 5 * (collect + cellular)},
      {"600HzFilterTolerance", 200 + 5 * (collect + cellular)},
      {"CellularBoxDuration", 450 + 20 * cellular},
      {"CellularBoxTolerance", 100 + 5 * cellular},
      {"CollectCallDuration", 450 + 20 * collect},
      {"CollectCallTolerance", 100 + 5 * collect},
      {"AnswerFilterDuration", 250 + 20 * filter},
  };
  for (const auto& key : derived) keys.load(key.first, Decimal(key.second));
  return Configfile::provide();
}

bool Answerfile::serialize(std::ostream& out) {
  write_options(out, &keys);
  return true;
}
