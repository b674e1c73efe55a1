// Command and event definition tables: one command and one event table per
// board type, indexed by API command code and by firmware message code.
#pragma once

#include <stddef.h>

#include "q9r.h"

// Which table of a board type.
enum ZCmdType {
  zctCommand = 0,
  zctEvent = 1,
};

// Handler kinds stored in Q9R_CMD_DEF::Handler.
typedef int (*ZCmdHandler)(void* object, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
typedef Q9R_EVENT* (*ZEvtHandler)(void* object, unsigned char* message, Q9R_CMD_DEF* def);

class ZProtocolDefs {
 public:
  static const int kEntries = 257;

  ZProtocolDefs();
  virtual ~ZProtocolDefs();
  virtual void LoadDefinitions();
  // True for 1 <= index <= 255 with a non-zero reference code.
  virtual bool CheckItem(int index);

  ZProtocolDefs(const ZProtocolDefs&) = delete;
  ZProtocolDefs& operator=(const ZProtocolDefs&) = delete;

  // Fills entry index (the handler is left alone) and points the reverse
  // index of code at it. Names are cut to 99 characters.
  void DefineCmd(unsigned char index, unsigned char code, unsigned int length,
                 unsigned int parameterSize, unsigned char dsp, unsigned short scope,
                 const char* name);
  void SetDefaultCallback(void* handler);

  // The default command handler: nothing done, zsNotAvailable.
  static int CmdNotAvailable(void* object, Q9R_COMMAND* command, Q9R_CMD_DEF* def);

  // Entry index; null outside 0..256.
  Q9R_CMD_DEF* Entry(int index);
  Q9R_CMD_DEF& operator[](int index) { return mDefs[index]; }
  Q9R_CMD_DEF* GetDefs() { return mDefs; }
  // The entry last defined with reference code, or null (none, or code
  // outside 0..256).
  Q9R_CMD_DEF* GetDefByRef(int code);
  int DefinedCount() const { return mDefined; }

 protected:
  // A row of entries with equal values at indexes from..to.
  struct Row {
    int From, To;
    int Ref, Length, Dsp, ParamSize, Scope;
    const char* Name;
  };
  void DefineRows(const Row* rows, size_t count);

 private:
  int* mReverse;
  Q9R_CMD_DEF* mDefs;
  int mDefined;
};

// The entries shared by every board with mixers.
class ZMixerCmdDefs : public ZProtocolDefs {
 public:
  void LoadDefinitions() override;
};
class ZMixerEvtDefs : public ZProtocolDefs {
 public:
  void LoadDefinitions() override;
};

class ZE1CommandDefs : public ZMixerCmdDefs {
 public:
  void LoadDefinitions() override;
};
class ZFXCommandDefs : public ZMixerCmdDefs {
 public:
  void LoadDefinitions() override;
};
class ZGsmCommandDefs : public ZMixerCmdDefs {
 public:
  void LoadDefinitions() override;
};
class ZConfCommandDefs : public ZMixerCmdDefs {
 public:
  void LoadDefinitions() override;
};
class ZE1EventDefs : public ZMixerEvtDefs {
 public:
  void LoadDefinitions() override;
};
class ZFXEventDefs : public ZMixerEvtDefs {
 public:
  void LoadDefinitions() override;
};
class ZGsmEventDefs : public ZMixerEvtDefs {
 public:
  void LoadDefinitions() override;
};
class ZConfEventDefs : public ZMixerEvtDefs {
 public:
  void LoadDefinitions() override;
};

// The tables of the reserved type 13: nothing defined.
class ZNoneCommandDefs : public ZProtocolDefs {};
class ZNoneEventDefs : public ZProtocolDefs {};

// The handlers one device class attaches, starting from its table's
// defaults. Two classes of one type attach different sets, so dispatch reads
// handlers from here rather than from the shared entries.
class ZHandlerSet {
 public:
  explicit ZHandlerSet(ZProtocolDefs* table);
  // Out-of-range codes are ignored.
  void Set(int code, void* handler);
  // Null out of range.
  void* Get(int code) const;

 private:
  void* mHandlers[ZProtocolDefs::kEntries];
};

// Table families of the board types.
enum ZDefsFamily {
  zdfE1,
  zdfFX,
  zdfGsm,
  zdfConf,
  zdfNone,
};

// The two tables of every board type. Devices of one type share them; the
// handlers a device class attaches to them are the defaults its dispatch
// starts from.
class ZProtocolDefsManager {
 public:
  static const int kDeviceTypes = 17;

  ZProtocolDefsManager();
  ~ZProtocolDefsManager();

  ZProtocolDefsManager(const ZProtocolDefsManager&) = delete;
  ZProtocolDefsManager& operator=(const ZProtocolDefsManager&) = delete;

  static ZDefsFamily FamilyOf(int deviceType);

  // Entry code of a type's table, also when never defined; null when the
  // type exceeds 16 or the code 255 (taken as unsigned).
  Q9R_CMD_DEF* GetDef(int deviceType, ZCmdType kind, int code);
  // The event entry that raises apiEvent; null when none or out of range.
  Q9R_CMD_DEF* GetEvtDefByRef(int deviceType, int apiEvent);
  // The table itself; null out of range.
  ZProtocolDefs* GetTable(int deviceType, ZCmdType kind);

 private:
  ZProtocolDefs** mCommands;
  ZProtocolDefs** mEvents;
};

// Created by q9rStart before any device, deleted by q9rStop after them.
extern ZProtocolDefsManager* ProtocolDefsManager;
