// Command dispatch, event queueing and delivery, the hub's reports and
// the channel base's pure operations.
#include <gtest/gtest.h>

#include "CoreFixture.h"
#include "Q9RGlobals.h"

using namespace core_test;

namespace {

class DeviceTest : public CoreTest {};

// Object -1 and kChannels lie just outside the valid range 0 to kChannels - 1. Code 54 is known
// and 300 is not, yet both give zsNotAvailable, so a caller cannot tell them apart by the result.
TEST_F(DeviceTest, CommandDispatchResults) {
  struct Case {
    int object, code, result;
  } cases[] = {
      {0, 240, zsFail},                 // CM_HARD_RESET
      {-1, 1, zsInvalidParams},         // channel out of range
      {TestDevice::kChannels, 1, zsInvalidParams},
      {0, 54, zsNotAvailable},          // a defined command the device does not serve
      {0, 300, zsNotAvailable},         // outside the tables
  };
  for (const Case& c : cases) EXPECT_EQ(Send(c.object, c.code), c.result) << c.code << " " << c.object;
  // Code 1 is a valid command here, so the refusal comes from the channel's signaling alone. It
  // has its own result, zsInvalidState, and a log line with the code in hex and the channel in two
  // digits.
  device->channels[4].signaling = zsigInactive;
  EXPECT_EQ(Send(4, 1), zsInvalidState);
  EXPECT_EQ(Count(ApiLog(), "Dev[0]-Chan[04] Application sent command (0x01) in a disabled channel"), 1u);
  // Unavailability outranks the command itself: channel 0 and code 1 are both valid and still give
  // zsFail.
  device->SetUnavailable(true);
  EXPECT_EQ(Send(0, 1), zsFail);
}

TEST_F(DeviceTest, StatisticsCountedByTheDevice) {
  TestChannel& c = device->channels[3];
  // Counter 2 depends on the call status at the moment event 3 arrives. With zcsIncoming it stays
  // at 0; the same event after zcsOutgoing is set below raises it to 1.
  c.SetCallStatus(zcsIncoming);
  device->PutEvent(3, device->MakeEvent(3, 0, 0));  // EV_CONNECT of an incoming call
  EXPECT_EQ(c.GetStat(2), 0);
  EXPECT_EQ(Send(3, 5), zsSuccess);  // CM_DISCONNECT during a call
  EXPECT_EQ(c.GetStat(5), 1);
  device->PutEvent(3, device->MakeEvent(4, 0, 0));
  EXPECT_EQ(c.GetStat(4), 1);
  c.SetCallStatus(zcsOutgoing);
  device->PutEvent(3, device->MakeEvent(3, 0, 0));
  device->PutEvent(3, device->MakeEvent(6, 0, 0));
  device->PutEvent(3, device->MakeEvent(7, 0, 0));
  EXPECT_EQ(c.GetStat(2), 1);
  EXPECT_EQ(c.GetStat(3), 1);
  EXPECT_EQ(c.GetStat(7), 1);
  // On a free channel command 5 still succeeds but is not counted, so counter 5 keeps the 1 it got
  // from the disconnect during the call.
  c.SetCallStatus(zcsFree);
  EXPECT_EQ(Send(3, 5), zsSuccess);
  EXPECT_EQ(c.GetStat(5), 1);
}

TEST_F(DeviceTest, EventsWaitForStartAndCallbackInOrder) {
  // This is a device of the test's own rather than the fixture's, so that the test decides when
  // Start is called.
  TestDevice d(bridge.get(), DataDir() + "z2e1475.dat");
  for (int i = 0; i < 5; ++i) d.PutEvent(i, d.MakeEvent(100 + i, i, 0));
  d.FlushSaveEvents(nullptr);
  EXPECT_TRUE(TakeEvents().empty());  // not started
  d.Start();
  // Without a callback DeliverEvents must leave the queue as it is: all five events are still
  // counted afterwards and go out once Collect is registered.
  Monitor->SetEventCallback(nullptr);
  d.DeliverEvents();
  EXPECT_EQ(d.QueuedEventCount(), 5);  // no callback registered
  Monitor->SetEventCallback(Collect);
  d.DeliverEvents();
  std::vector<Received> got = TakeEvents();
  ASSERT_EQ(got.size(), 5u);
  // Each event pairs code 100 + i with channel i, so this checks the order and also that no event
  // was delivered for another channel.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].code, 100 + i);
    EXPECT_EQ(got[i].object, i);
  }
  // Once the hub is stopping, a new event no longer reaches the callback, although the device is
  // started and Collect is registered. This step comes last because nothing in the test undoes it.
  Monitor->SetStopping();
  d.PutEvent(0, d.MakeEvent(1, 0, 0));
  d.DeliverEvents();
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(DeviceTest, MakeEventLayout) {
  Q9R_EVENT* e = device->MakeEvent(9, 3, 0);
  EXPECT_EQ(e->Params, nullptr);
  EXPECT_EQ(e->ParamSize, 0);
  EXPECT_EQ(e->ObjectKind, zeokChannel);
  EXPECT_EQ(e->DeviceId, 0);
  // These events are not handed to PutEvent, so the test has to delete them itself.
  ZDevice::DeleteEvent(e);
  e = device->MakeEvent(9, 3, 44);
  // With a parameter size of 44 the parameter bytes begin directly behind the event structure, so
  // event and parameters are addressed as one block. With size 0, as above, Params is null
  // instead.
  EXPECT_EQ(e->Params, reinterpret_cast<char*>(e) + sizeof(Q9R_EVENT));
  ZDevice::DeleteEvent(e);
  ZDevice::DeleteEvent(nullptr);
}

// Firmware messages through both passes: the first pass handles only seize
// results; unknown codes end the walk; invalid channels are warned.
TEST_F(DeviceTest, ProcessEventPasses) {
  // Each pass over a known message gets its own array, so bytes changed in place by one call
  // cannot influence the next. The result is the message length, here 2, which tells the caller
  // where the next message starts.
  uint8_t seize[] = {0x82, 0x03};
  EXPECT_EQ(device->ProcessEvent(1, seize, zdmFirstPass, 2), 2);
  uint8_t seize2[] = {0x82, 0x03};
  EXPECT_EQ(device->ProcessEvent(1, seize2, zdmDispatch, 2), 2);  // skipped: handled already
  uint8_t release[] = {0xA0, 0x03};
  EXPECT_EQ(device->ProcessEvent(1, release, zdmFirstPass, 2), 2);
  uint8_t release2[] = {0xA0, 0x03};
  EXPECT_EQ(device->ProcessEvent(1, release2, zdmDispatch, 2), 2);
  // An unknown code has no known length, so the result is 0 in both passes. The log check below
  // expects one warning for the two calls together.
  uint8_t unknown[] = {0xCA, 0x00};
  EXPECT_EQ(device->ProcessEvent(1, unknown, zdmFirstPass, 2), 0);
  EXPECT_EQ(device->ProcessEvent(1, unknown, zdmDispatch, 2), 0);
  // The length of this message is known even though channel 200 is not valid, so the result is
  // still 2 and a walk could go on behind it.
  uint8_t far[] = {0xA0, 200};
  EXPECT_EQ(device->ProcessEvent(1, far, zdmDispatch, 2), 2);
  // Only 2 bytes are left, but the result is the message's full length of 23 and is not cut to
  // what remains. No event comes from it.
  uint8_t cut[] = {0x81, 0x01};
  EXPECT_EQ(device->ProcessEvent(1, cut, zdmDispatch, 2), 23);
  device->FlushSaveEvents(nullptr);
  std::vector<Received> got = TakeEvents();
  // Code 9 comes from the seize and code 1 from the release. Neither is repeated by the other
  // pass, and the unknown, out of range and cut messages add nothing.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].code, 9);
  EXPECT_EQ(got[1].code, 1);  // EV_CHANNEL_FREE
  EXPECT_EQ(device->channels[3].GetCallStatus(), zcsFree);
  const std::string log = ApiLog();
  EXPECT_EQ(Count(log, "Unknow event: CA"), 1u);
  EXPECT_EQ(Count(log, "Reception of event A0 in an invalid channel 200. Dev=0"), 1u);
}

TEST_F(DeviceTest, EchoCancellerReport) {
  struct Case {
    uint8_t bank, size;
    int config;
  } cases[] = {{0x20, 0x40, zeccOneSingleBank}, {0x20, 0x80, zeccTwoSingleBank},
               {0x40, 0x40, zeccOneDoubleBank}, {0x40, 0xC0, zeccTwoDoubleBank},
               {0x00, 0x40, zeccNotPresent}};
  // The cases run on one device, so each report has to replace the configuration left by the
  // previous one. The last goes from zeccTwoDoubleBank back to zeccNotPresent because its bank
  // byte is 0, although its size byte is not.
  for (const Case& c : cases) {
    uint8_t m[] = {0xD5, c.bank, c.size};
    EXPECT_EQ(device->ProcessEvent(0, m, zdmDispatch, 3), 3);
    EXPECT_EQ(device->GetEchoConfig(), c.config) << int(c.bank) << " " << int(c.size);
  }
}

TEST_F(DeviceTest, HubFatalErrorReport) {
  // The callback is a plain function pointer, so the lambda cannot capture anything. Static
  // variables are how it passes its results back to the test.
  static std::vector<std::string> texts;
  static std::vector<Received> seen;
  Monitor->SetEventCallback([](int object, Q9R_EVENT* e) {
    seen.push_back({object, e->Code, e->AddInfo, e->ObjectKind, e->DeviceId});
    // ParamSize includes the terminating zero: "no device" has 9 characters and arrives with size
    // 10.
    texts.push_back(std::string(e->Params, e->ParamSize - 1));
    return 0;
  });
  Monitor->Error(new ZException(-1, 7, "no device"));
  Monitor->Error(new ZException(2, 1, 3, "with device"));
  // A ZBaseException carries neither device nor code, so its event reports -1 as the additional
  // information.
  Monitor->Error(new ZBaseException("%s", "plain"));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].code, 50);
  EXPECT_EQ(seen[0].device, -1);
  EXPECT_EQ(seen[0].kind, zeokInternal);
  EXPECT_EQ(seen[0].object, -1);
  EXPECT_EQ(seen[0].addInfo, 7);
  EXPECT_EQ(seen[1].device, 2);
  EXPECT_EQ(seen[2].addInfo, -1);
  EXPECT_EQ(texts[0], "no device");
  EXPECT_EQ(texts[2], "plain");
  const std::string log = ApiLog();
  EXPECT_EQ(Count(log, "FATAL ERROR! code=7 - no device"), 1u);
  EXPECT_EQ(Count(log, "FATAL ERROR! dev=2 intf=1 code=3 - with device"), 1u);
  // The log does not depend on the callback: with none registered the error is still written,
  // while seen keeps its three entries.
  Monitor->SetEventCallback(nullptr);
  Monitor->Error(new ZException(-1, 8, "unseen"));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(Count(ApiLog(), "FATAL ERROR! code=8 - unseen"), 1u);
  EXPECT_STREQ(Monitor->GetVersionText(), "Q9R API 2.1.0 - (rev: 11331)");
  EXPECT_NE(std::string(Monitor->GetVersionedDirectory()).find("//2.1.0/"), std::string::npos);
}

TEST_F(DeviceTest, CallbackExceptionIsContained) {
  // The callback throws an int, not one of the library's exception classes, so the handler has to
  // catch more than those.
  Monitor->SetEventCallback([](int, Q9R_EVENT*) -> int { throw 5; });
  Q9R_EVENT* e = device->MakeEvent(1, 0, 0);
  Monitor->ExternEventHandler(0, e);
  // ExternEventHandler is called directly here, past the device's queue, and the event remains the
  // caller's to delete.
  ZDevice::DeleteEvent(e);
  EXPECT_EQ(Count(ApiLog(), "Error calling ExternEventHandlerPointer"), 1u);
}

TEST_F(DeviceTest, ChannelPureOperations) {
  TestChannel& c = device->channels[45];
  // The number is relative to the link: index 45 gives 15, which is 45 less 30.
  EXPECT_EQ(c.GetLinkChannelNumber(), 15);
  // The two checks differ. IsValidNumber refuses these 21 digits and the letter A but accepts
  // empty text; TestDtmf refuses empty text but accepts A to D in either case.
  EXPECT_FALSE(c.IsValidNumber("123456789012345678901"));
  EXPECT_TRUE(c.IsValidNumber(""));
  EXPECT_TRUE(c.IsValidNumber("12*#"));
  EXPECT_FALSE(c.IsValidNumber("12A"));
  EXPECT_EQ(TestDtmf(nullptr), zsInvalidParams);
  EXPECT_EQ(TestDtmf(""), zsInvalidParams);
  EXPECT_EQ(TestDtmf("0123456789*#ABCDabcd"), zsSuccess);
  EXPECT_EQ(TestDtmf("12X"), zsInvalidParams);
  // CM_SET_FORWARD_CHANNEL between two R2 Digital channels.
  int32_t target[2] = {0, 5};
  // The parameters are a pair of device and channel. The command is refused until both channels
  // use zsigOpenR2, and after that the same pair is accepted.
  EXPECT_EQ(Send(1, 10, target), zsNotAvailable);
  device->channels[1].signaling = zsigOpenR2;
  device->channels[5].signaling = zsigOpenR2;
  EXPECT_EQ(Send(1, 10, target), zsSuccess);
  EXPECT_EQ(device->channels[1].GetForwardChannel(), &device->channels[5]);
  int32_t bad[2] = {0, 60};
  EXPECT_EQ(Send(1, 10, bad), zsInvalidParams);
  // Sent without parameters, the command removes the forward channel.
  EXPECT_EQ(Send(1, 10), zsSuccess);
  EXPECT_EQ(device->channels[1].GetForwardChannel(), nullptr);
  // The quote is never closed. ZMakeCallParams throws on such text, and the dispatch has to turn
  // that into a result instead of letting the exception reach the caller.
  char call[] = "dest_addr='12";
  EXPECT_EQ(Send(2, 13, call), zsInvalidParams);
  char good[] = "dest_addr=12";
  EXPECT_EQ(Send(2, 13, good), zsSuccess);
}

// A channel's traces are logged at trace level, or at info level while
// global parameter 6 is set.
TEST_F(DeviceTest, ChannelTraceLevelFollowsGlobalParameter6) {
  // The value -1 has every option bit set, so no option filters out the probe. The override is
  // held by the logger, not by the test, hence the release at the end.
  ZLogger::OverwriteOption(zlsQ9R, -1);
  // The second 0 shows that the level falls back after the parameter is cleared.
  for (int param : {0, 1, 0}) {
    Q9R::SetGlobalParam(zgpTraceAsInfo, param);
    const size_t mark = CallControlLog().size();
    device->channels[3].Trace("level probe %d", param);
    const std::string added = CallControlLog().substr(mark);
    const size_t at = added.find("|D0 C03| level probe " + std::to_string(param));
    ASSERT_NE(at, std::string::npos) << added;
    // The level letter is the first character of the line. It is found by searching back from the
    // probe text to the preceding line break, or taken at index 0 when the probe is in the first
    // added line.
    const size_t start = added.rfind('\n', at);
    EXPECT_EQ(param ? 'I' : 'T', added[start == std::string::npos ? 0 : start + 1]) << added;
  }
  ZLogger::ReleaseOverwrittenOption(zlsQ9R);
}

}  // namespace
