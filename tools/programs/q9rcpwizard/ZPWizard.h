// The cadence detection engine: owns the cadences of "zcp.cfg" while the
// wizard runs, measures one cadence at a time on an analog channel (seize,
// dial, listen to the audio-status events on a thread of its own), keeps
// the measured ones in a working list and writes them back to the file.
// One engine per process.
#pragma once

#include <string>

#include "ZCadency.h"
#include "ZList.h"
#include "ZPConfigReaderWriter.h"
#include "q9rapi.h"

// The detection thread's argument.
struct WizardParams {
  int type;
  bool recording;
};

class ZPWizard {
 public:
  // Results of PoolWizardResult (8 and 10 only from DoWizardDetection).
  enum {
    kNew = 0, kRepeated = 1, kSeizeFailed = 2, kDialFailed = 3, kRunning = 4, kTimeOut = 5, kCancelled = 6,
    kInvalid = 7, kRefused = 8, kNoNumber = 9, kBusy = 10, kContinuous = 11
  };

  ZPWizard();
  ~ZPWizard();
  ZPWizard(const ZPWizard&) = delete;
  ZPWizard& operator=(const ZPWizard&) = delete;

  static ZPWizard* RecursiveMe;

  void Init();
  bool SetBoardChannel(int device, int channel);
  bool SetCallingNumber(const char* text);
  int DoWizardDetection(int type, bool fillWorkingList, bool playSoundCard);
  int PoolWizardResult(int* progress = nullptr);
  void CancelWizardDetection();
  int GetLastRepeatedType();
  void AddCurrentCadencyToWorkingList(const char* name = nullptr);
  void ClearCurrentCadency();
  bool CadAlreadyExists(ZCadency* cadence);
  int GetWorkingCadencyCount();
  ZCadency* GetWorkingCadency(int index);
  void DeleteWorkingCadency(int index);
  void ClearWorkingList();
  void DeleteAllWorkingCadencyOfType(ZCandenceType type);
  void FillWorkingList();
  char GetFirstFreeIdInWorkList();
  char GetFirstFreeId();
  void CommitWorkingList(bool clearRegistry);
  ZConfigItem* GetConfig(const char* name);
  ZPWizard& SetConfig(const char* name, const char* value);
  void DeleteConfig(int index);
  void NotifyObservers();
  void NotifyObservers(int tone);

  // "zcp.cfg".
  int ConfigLoad();
  void LoadListFromConfig();
  bool ParseFromString(char* text, ZCadency* cadence);
  void SaveListToFile();
  void SavePreviousList(const char* path);

  static int Q9R_HandlerRouter(int object, Q9R_EVENT* event);
  void Q9RHandler(int object, Q9R_EVENT* event);
  static int WizardThreadStarter(void* params);
  void WizardDetection(int type, bool recording);
  int ResetChannelState();

  std::string configPath;
  bool libraryStarted = false;
  bool modified = false;
  bool recordAudio = false;
  bool playSoundCard = false;
  ZPConfigReaderWriter config;
  ZPConfigReaderWriter previous;
  int version = 2;
  int result = 0;
  int progress = 0;
  bool allowSameType = false;
  bool running = false;
  int device = 0;
  int channel = 0;
  std::string number;
  ZCadency* current = nullptr;
  ZCadency* repeated = nullptr;
  ZList* working = nullptr;
  ZList* settings = nullptr;
  void* cancelEvent = nullptr;
  void* toneEvent = nullptr;
  void* dialDoneEvent = nullptr;
  void* mutex = nullptr;
  char idText[2] = {0, 0};
  void* thread = nullptr;  // the last detection thread, joined before the next

 private:
  void Release();
  int Send(int code, const char* params = nullptr);
  void ReleaseLists();
  // Sorts the list by letter and registers its cadences lettered from 'A'.
  void HeapSortOpt(ZList* list);
  static void FilterUp(ZCadency** array, int i);
  static void FilterDown(ZCadency** array, int i, int last);
  void Lock();
  void Unlock();
};
