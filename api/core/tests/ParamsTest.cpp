/*
 * Checks how parameter text of the form key=value is split into values that are then read by
 * position, and how a cadence list is decoded into times. A parser is built directly from the
 * text, and its values are fetched by the index of the key in that class's list, so the order of
 * the keys is part of the interface. A key that is absent gives null, while malformed text makes
 * the constructor throw a pointer that the catcher deletes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZParams.h"

TEST(Params, MakeCallBareAndQuotedValues) {
  // Quotes are removed from the value, and a key that is not in the list is ignored without an
  // error.
  ZMakeCallParams p("dest_addr=1234 orig_addr='5678' unknown=x");
  ASSERT_EQ(p.Count(), 17);
  EXPECT_STREQ(p.GetValue(0), "1234");
  EXPECT_STREQ(p.GetValue(1), "5678");
  for (int i = 2; i < 17; ++i) EXPECT_EQ(p.GetValue(i), nullptr) << i;
  EXPECT_STREQ(ZMakeCallParams::KeyList[16], "fxo_categ_a");
}

TEST(Params, KeyOrderOfEveryClass) {
  // One key per class is checked at its position, which reveals a key inserted or moved in front
  // of it. Each parser is a temporary that lives to the end of its comparison, so the returned
  // text is still valid there.
  EXPECT_STREQ(ZRegisterParams("unregister=true").GetValue(3), "true");
  EXPECT_STREQ(ZRecordParams("codec=3").GetValue(1), "3");
  EXPECT_STREQ(ZRingBackParams("isdn_cause=17").GetValue(2), "17");
  EXPECT_STREQ(ZSSTransferParams("await_connect=1").GetValue(1), "1");
  EXPECT_STREQ(ZSMSParams("sms_wap_expire_date=9").GetValue(10), "9");
  EXPECT_STREQ(ZGSMParams("gsm_call_ref=2").GetValue(0), "2");
  EXPECT_STREQ(ZCtBusBlockParams("enabled=false").GetValue(3), "false");
  EXPECT_STREQ(ZFaxAddFileParams("last=1").GetValue(1), "1");
  EXPECT_STREQ(ZStartFaxParams("OrigAddr=1 header_text=\"a b\"").GetValue(3), "a b");
  EXPECT_STREQ(ZWatchDogStartParams("timeout=30").GetValue(0), "30");
  EXPECT_STREQ(ZCallTransferParams("join=1").GetValue(2), "1");
  EXPECT_STREQ(ZSetInputModeParams("mode=rx").GetValue(0), "rx");
  EXPECT_STREQ(ZLogRequestParams("activate=1").GetValue(8), "1");
  EXPECT_EQ(ZLogRequestParams(nullptr).GetValue(0), nullptr);
}

TEST(Params, RejectedTextThrows) {
  try {
    ZMakeCallParams p("dest_addr='12");
    FAIL();
  } catch (ZBaseException* e) {
    EXPECT_NE(std::string(e->GetMessage()), "");
    delete e;
  }
}

TEST(Params, CadenceDecoding) {
  // A count of 0 means continuous. Missing or unreadable text gives one time of 0. A zero after
  // the first time ends the list, so 500,0 has one entry. Sixteen times are the most that fit;
  // with 17 only the first is kept.
  struct Case {
    const char* text;
    int count;
    std::vector<int> times;
  } cases[] = {
      {"cadence_times=1000,4000", 2, {1000, 4000}},
      {"cadence_times='1000, 4000 200'", 3, {1000, 4000, 200}},
      {"cadence_times=continuous", 0, {}},
      {"cadence_times=CONTINUOUS", 0, {}},
      {"cadence_times=500,0", 1, {500}},
      {"cadence_times=0", 1, {0}},
      {"cadence_times=abc", 1, {0}},
      {"cadence_times=''", 1, {0}},
      {"mixer_track=1", 1, {0}},
      {nullptr, 1, {0}},
      {"cadence_times=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16", 16,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"cadence_times=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17", 1, {1}},
  };
  for (const Case& c : cases) {
    ZCadenceParams p(c.text);
    EXPECT_EQ(p.Count, c.count) << (c.text ? c.text : "(null)");
    for (size_t i = 0; i < c.times.size(); ++i) EXPECT_EQ(p.Times[i], c.times[i]) << (c.text ? c.text : "(null)");
  }
}
