/*
 * Writes the server's life cycle to the system log at notice level, passing its fixed texts
 * through ztxt. Two flags carry state between the calls: OnInitSuccess sets the one that picks the
 * closing line of OnInitFinish, and OnInitError clears the one that IsFinalizationNeeded returns.
 * The command and event hooks let everything through.
 */
#include <string.h>
#include <syslog.h>

#include <string>

#include "International.h"
#include "ZHostSystem.h"
#include "ZServerModule.h"
#include "ZSysLog.h"
#include "ZUserInterface.h"
#include "ZWire.h"

namespace {

// A text that ends its own sentence is put in "...: %s." without its
// period (and without a line end).
std::string WithoutPeriod(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && strchr(" \t\r\n", s.back())) s.pop_back();
  // Only one period goes, because the formats add one back: "No board.\r\n" becomes "No board" and
  // is logged as "No board."
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

ZConsoleInterface::ZConsoleInterface() : mFinalizationNeeded(true), mSystemActive(false) {}

void ZConsoleInterface::PostQuitMessage() {
  ZHostSystem::PulseSystemEvent(FinishEvent);
  ZSysLog::Write(LOG_NOTICE, "%s", ztxt("Recebida solicita\347\343o de encerramento..."));
}

void ZConsoleInterface::OnInitialize(TServerModule*) {
  ZSysLog::Write(LOG_NOTICE, "%s", ztxt("Iniciando sistema (API Q9R)..."));
}

void ZConsoleInterface::OnInitError(const char* text) {
  mFinalizationNeeded = false;
  ZSysLog::Write(LOG_NOTICE, ztxt("Erro ao iniciar: %s."), WithoutPeriod(text).c_str());
}

void ZConsoleInterface::OnInitWait(const char* text) {
  ZSysLog::Write(LOG_NOTICE, ztxt("Erro ao iniciar: %s."), WithoutPeriod(text).c_str());
  ZSysLog::Write(LOG_NOTICE, "%s", ztxt("Aguardando as placas Tarvo..."));
}

void ZConsoleInterface::OnInitInfo(const char* text) { ZSysLog::Write(LOG_NOTICE, "%s...", text ? text : ""); }

void ZConsoleInterface::OnInitSuccess() {
  ZSysLog::Write(LOG_NOTICE, ztxt("Q9R %d.%d.%d iniciada com sucesso."), ZWire::kMajor, ZWire::kMinor, ZWire::kBuild);
  mSystemActive = true;
}

void ZConsoleInterface::OnInitFinish() {
  // The text depends on OnInitSuccess having run first; after a failed start the flag is still
  // false and the line announces the shutdown.
  ZSysLog::Write(LOG_NOTICE, "%s", mSystemActive ? ztxt("O sistema est\341 ativo.") : ztxt("Finalizando sistema."));
}

void ZConsoleInterface::OnAcceptConnection() { ZSysLog::Write(LOG_NOTICE, "%s", ztxt("Cliente conectou.")); }

void ZConsoleInterface::OnConnectionDropped() { ZSysLog::Write(LOG_NOTICE, "%s", ztxt("Cliente desconectou.")); }

// Returning false here would make the audio command thread answer zsLocked instead of sending the
// command.
bool ZConsoleInterface::OnQ9R_Command(int, Q9R_COMMAND*) { return true; }

bool ZConsoleInterface::OnQ9R_Event(int, Q9R_EVENT*) { return true; }

bool ZConsoleInterface::IsFinalizationNeeded() { return mFinalizationNeeded; }

ZUserInterface* GetUserInterface() { return new ZConsoleInterface; }
