// The daemon's user interface: start-up reports, client arrivals and the
// gate every client command and API event passes.
#pragma once

#include "q9r.h"

class TServerModule;

class ZUserInterface {
 public:
  virtual ~ZUserInterface() {}
  virtual void PostQuitMessage() = 0;
  virtual void OnInitialize(TServerModule* module) = 0;
  virtual void OnInitError(const char* text) = 0;
  // A start that waits for what it lacks (the boards): it says why, once.
  virtual void OnInitWait(const char* text) = 0;
  virtual void OnInitInfo(const char* text) = 0;
  virtual void OnInitSuccess() = 0;
  virtual void OnInitFinish() = 0;
  virtual void OnAcceptConnection() = 0;
  virtual void OnConnectionDropped() = 0;
  virtual bool OnQ9R_Command(int device, Q9R_COMMAND* command) = 0;
  virtual bool OnQ9R_Event(int object, Q9R_EVENT* event) = 0;
  virtual bool IsFinalizationNeeded() = 0;
};

// Reports to the system log at LOG_NOTICE; lets every command and event
// pass.
class ZConsoleInterface : public ZUserInterface {
 public:
  ZConsoleInterface();
  void PostQuitMessage() override;
  void OnInitialize(TServerModule* module) override;
  void OnInitError(const char* text) override;
  void OnInitWait(const char* text) override;
  void OnInitInfo(const char* text) override;
  void OnInitSuccess() override;
  void OnInitFinish() override;
  void OnAcceptConnection() override;
  void OnConnectionDropped() override;
  bool OnQ9R_Command(int device, Q9R_COMMAND* command) override;
  bool OnQ9R_Event(int object, Q9R_EVENT* event) override;
  bool IsFinalizationNeeded() override;

 private:
  bool mFinalizationNeeded;
  bool mSystemActive;
};

ZUserInterface* GetUserInterface();
