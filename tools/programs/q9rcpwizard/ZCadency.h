// A call-progress cadence: a named, typed sequence of intervals (a detected
// tone and its duration in ms) with a repetition count and a tolerance. It
// is a live measurement (records appended per audio status, validated as a
// repeating pattern), an entry of "zcp.cfg", and a member of the process's
// registry of cadences, whose letters it keeps contiguous.
#pragma once

#include <string>

#include "ZList.h"
#include "q9r.h"

enum ZCandenceType { zctDialTone = 0, zctRingback = 1, zctBusy = 2, zctFastBusy = 3, zctUnknown = 4 };

// One interval: the tone, and its duration (the newest record of a live
// measurement holds its start tick until the next one is appended).
struct ZCadencyValue {
  int tone;
  int value;
};

class ZCadency {
 public:
  explicit ZCadency(bool registerIt);
  ~ZCadency();
  ZCadency(const ZCadency&) = delete;
  ZCadency& operator=(const ZCadency&) = delete;

  // The registry (no lock: one thread at a time).
  static ZList* Cadencies;
  static bool Initialized;
  static void Init();
  static void Finalize();
  static unsigned Count();
  static ZCadency* GetCadency(unsigned index);
  static ZCadency* GetCadency(char letter);
  static int FindCadencyIndex(const ZCadency* cadence);
  static void AddCadency(ZCadency* cadence);
  static void RemoveCadency(int index);
  static void RemoveAll();

  ZCadencyValue* GetValue(int index);
  int ValueCount();
  bool RemoveValue(int index);
  void RemoveItem(int index);
  void Clear();
  void Reset();
  void AddValue(ZMixerTone tone, int value);
  void AddTickValue(ZMixerTone tone, int tick);
  std::string Tic(ZMixerTone tone);
  // 0 recognised (the cadence is now the pattern), 1 undecided, 2 failed.
  int TryValidate(int type, int tolerance, int& progress, bool final);
  bool TestContinuousTone();
  bool Compare(ZCadency* other);
  void Copy(ZCadency* source);
  void GetStringOfValues(std::string* out);
  std::string ToString();
  void FromString(const std::string& text);

  std::string id;
  std::string name;
  int repeats;
  int tolerance;
  int tickState;
  int type;
  unsigned lastTick;
  bool registered;
  bool accepting;
  bool periodSeen;
  ZList* values;

 private:
  ZCadencyValue* At(int index);  // no lock
  void FreeValues();             // no lock
  void Append(int tone, int value);
};
