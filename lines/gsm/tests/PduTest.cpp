// PDU building and decoding, with python3-gammu and tshark as independent
// decoders of what we build.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "GsmPeers.h"
#include "ZHostSystem.h"
#include "ZPDUConverter.h"

namespace {

using gsm_test::Gammu;
using gsm_test::Shell;

typedef ZPDUConverter::PduHeader Header;

// The other header fields keep their defaults. A number longer than the field is cut by snprintf
// and still terminated.
Header To(const char* number, int coding = 7) {
  Header h;
  snprintf(h.number, sizeof h.number, "%s", number);
  h.coding = coding;
  return h;
}

// Returns the PDU in hexadecimal, or an empty string when the converter refuses it; ok, if given,
// receives the verdict.
std::string Build(const std::string& text, const Header& h, bool* ok = nullptr) {
  char out[1024];
  int octets = 0;
  bool r = ZPDUConverter::TextToPdu(text.data(), (int)text.size(), h.coding, out, sizeof out,
                                    &octets, h);
  if (ok) *ok = r;
  if (r) {
    // The octet count includes the leading service-centre octet: the 28 digits expected for "abc"
    // to 123 are 14 octets.
    EXPECT_EQ(octets * 2, (int)strlen(out));
  }
  return r ? out : "";
}

// A directory of this process for the peers' files (cases run at once).
const std::string& Dir() { return gsm_test::ScratchDir(); }


// tshark's fields of one TPDU (the service-centre octet removed).
std::string Tshark(const std::string& pdu, const std::string& fields) {
  // Two hexadecimal digits are one octet, so this drops the leading "00".
  std::string tpdu = pdu.substr(2);
  FILE* f = fopen((Dir() + "tpdu.txt").c_str(), "w");
  // Writes the hex dump form that text2pcap reads: a direction letter, which -D makes it expect,
  // then the offset and the octets, as in "I 000000 11 00 03".
  fputs("I 000000", f);
  for (size_t i = 0; i < tpdu.size(); i += 2) fprintf(f, " %s", tpdu.substr(i, 2).c_str());
  fputs("\n", f);
  fclose(f);
  // Link type 147 is the first of those left for private use. The tshark option below ties it to
  // the gsm_sms dissector, so the TPDU needs no lower layers around it.
  Shell("text2pcap -q -D -l 147 " + Dir() + "tpdu.txt " + Dir() + "tpdu.pcap 2>/dev/null");
  std::string cmd =
      "tshark -r " + Dir() + "tpdu.pcap -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"gsm_sms\",\"0\",\"\",\"0\",\"\"'"
      " -T fields -E separator='|'";
  // Turns the comma-separated list into one -e option per field. The last name has no comma after
  // it, so its end is the end of the string, and a then passes the size and stops the loop.
  for (size_t a = 0, b; a < fields.size(); a = b + 1) {
    b = fields.find(',', a);
    if (b == std::string::npos) b = fields.size();
    cmd += " -e " + fields.substr(a, b - a);
  }
  return Shell(cmd + " 2>/dev/null");
}

// tshark's whole dissection of one TPDU.
std::string TsharkVerbose(const std::string& pdu) {
  // Run for the capture file it leaves behind; its own result is not needed.
  Tshark(pdu, "frame.number");
  return Shell("tshark -r " + Dir() + "tpdu.pcap -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"gsm_sms\",\"0\",\"\",\"0\",\"\"' -V 2>/dev/null");
}

}  // namespace

TEST(Pdu, AddressAndSevenBitSingle) {
  // Septets are packed from the low bits up. 61 takes the lowest bit of "b", which is 0, and stays
  // 61. The rest of "b" is 31, and the two low bits of "c" above it make F1. What remains of "c"
  // is 18. The digits of 123 are swapped in pairs and filled up with F, giving 21F3.
  std::string pdu = Build("abc", To("123"));
  // 00 first-octet 00 | 03 81 21F3 | 00 00 AA | 03 61F118
  EXPECT_EQ(pdu, "0011000381" "21F3" "0000AA" "03" "61F118");
  // The plus sign turns the address type from 81 into 91 and is not counted as a digit, so the
  // length is 04. An even number of digits needs no F.
  Header intl = To("+5511");
  EXPECT_EQ(Build("a", intl), "0011000491" "5511" "0000AA" "01" "61");
}

TEST(Pdu, RefusedBuilds) {
  // Most rows lie just past a limit: 81 braces take two septets each, 162 against 160, and 284
  // hexadecimal digits are 71 UCS2 characters against 70. The number rows hold characters with a
  // meaning of their own on a modem: a semicolon separates AT commands, and Ctrl-Z ends the entry
  // of a message.
  struct Case {
    const char* what;
    std::string text;
    Header h;
  } cases[] = {
      {"port with a long text", std::string(160, 'a'), [] { Header h = To("1"); h.userPort = 2948; return h; }()},
      {"port with parts", "abc", [] { Header h = To("1"); h.userPort = 1; h.partCount = 2; h.currentPart = 1; return h; }()},
      {"161 septets", std::string(161, 'a'), To("1")},
      {"escapes count twice", std::string(81, '{'), To("1")},
      {"8-bit above 140", std::string(141, 'x'), To("1", 8)},
      {"ucs2 above 70 characters", std::string(284, '0'), To("1", 16)},
      {"ucs2 not hexadecimal", "00G1", To("1", 16)},
      {"ucs2 half a character", "004", To("1", 16)},
      {"number with a semicolon", "a", To("12;+CMGD=1")},
      {"number with Ctrl-Z", "a", To("12\x1a")},
      {"coding 5", "a", To("1", 5)},
  };
  for (auto& c : cases) {
    // Starts as true, so the false checked below has to come from the converter.
    bool ok = true;
    Build(c.text, c.h, &ok);
    EXPECT_FALSE(ok) << c.what;
  }
  // The limits themselves are accepted.
  bool ok = false;
  // 80 braces are exactly 160 septets.
  Build(std::string(80, '{'), To("1"), &ok);
  EXPECT_TRUE(ok);
  Header port = To("1");
  // 2948 does not fit an 8-bit port. The header with 16-bit ports takes seven octets, 56 bits or
  // eight septets, which leaves 160 - 8 = 152 for the text.
  port.userPort = 2948;
  Build(std::string(152, 'a'), port, &ok);
  EXPECT_TRUE(ok);
}

TEST(Pdu, ConcatenationReferenceIsOneOctet) {
  Header h = To("1");
  h.partCount = 2;
  h.currentPart = 1;
  // One more than an octet holds, so the low octet 00 is what the PDU must carry.
  h.reference = 256;
  std::string pdu = Build(std::string(200, 'a'), h);
  ASSERT_FALSE(pdu.empty());
  // 00 51 00 01 81 1F 00 00 AA udl | 050003 00 02 01
  EXPECT_EQ(pdu.substr(20, 12), "050003000201") << pdu;
}

// Long 7-bit texts with escaped characters: parts of at most 152 septets,
// an escape pair never cut, as gammu reads them.
TEST(Pdu, SevenBitPartsSplitOnSeptets) {
  // A running alphabet, so that a letter lost, doubled or moved at a cut shows up when the parts
  // are joined.
  auto letters = [](int n, int from) {
    std::string t(n, 'a');
    for (int i = 0; i < n; ++i) t[i] = (char)('a' + (from + i) % 26);
    return t;
  };
  std::string sixteen = letters(194, 0);
  // Sixteen escapes at 10, 21 and so on up to 175. They raise 194 characters to 210 septets, more
  // than one message holds and within two parts of 152.
  for (int i = 0; i < 16; ++i) sixteen[10 + 11 * i] = "^{}[]~\\"[i % 7];
  std::string late = letters(316, 0);
  // Seventeen escapes, all behind the first 152 characters: part 1 is plain text, and part 2 has
  // to end early because its escapes use up septets.
  for (int i = 152; i < 304; i += 9) late[i] = '[';
  // The brace would need septets 152 and 153. The pair may not be cut, so part 1 ends after 151
  // letters and the brace opens part 2.
  const std::string straddle = std::string(151, 'a') + "{" + letters(20, 3);
  struct Case {
    const char* what;
    std::string text;
    int parts;
  } cases[] = {{"16 escapes in 194", sixteen, 2}, {"escapes in 152-303", late, 3}, {"escape at 152", straddle, 2}};
  for (const Case& c : cases) {
    const uint8_t* text = (const uint8_t*)c.text.data();
    const int parts = ZPDUConverter::SeptetParts(text, (int)c.text.size(), 152);
    ASSERT_EQ(parts, c.parts) << c.what;
    std::string joined;
    for (int part = 1; part <= parts; ++part) {
      // Build is handed the whole text each time; currentPart selects the piece that goes into the
      // PDU.
      Header h = To("123");
      h.partCount = parts;
      h.currentPart = part;
      h.reference = 77;
      const std::string pdu = Build(c.text, h);
      ASSERT_FALSE(pdu.empty()) << c.what << " part " << part;
      const std::string g = Gammu(pdu, Dir());
      // The text lies between the first two bars. None of the test texts contains a bar, so the
      // split is unambiguous.
      const size_t a = g.find('|'), b = g.find('|', a + 1);
      ASSERT_NE(b, std::string::npos) << g;
      const std::string t = g.substr(a + 1, b - a - 1);
      // Counted in septets, since a part with escapes has fewer than 152 characters even when it
      // is full.
      EXPECT_LE(ZPDUConverter::SeptetCount((const uint8_t*)t.data(), (int)t.size()), 152) << c.what;
      EXPECT_EQ(g.substr(b), "|Default_No_Compression|-1|77|" + std::to_string(part) + "|" + std::to_string(parts))
          << c.what;
      joined += t;
    }
    // Holds only if the parts meet without a gap or an overlap.
    EXPECT_EQ(joined, c.text) << c.what;
  }
  // Without escapes the parts are 152 characters, as ever.
  const std::string plain = letters(305, 0);
  int start = 0, count = 0;
  // 304 characters fill two parts exactly, and part 2 starts at 152 with 152 characters. One
  // character more, below, needs a third part.
  EXPECT_EQ(ZPDUConverter::SeptetParts((const uint8_t*)plain.data(), 304, 152, 2, &start, &count), 2);
  EXPECT_EQ(start, 152);
  EXPECT_EQ(count, 152);
  EXPECT_EQ(ZPDUConverter::SeptetParts((const uint8_t*)plain.data(), 305, 152), 3);
}

TEST(Pdu, DecodedBodies) {
  char out[1024];
  int len = 0, parts = 0, part = 0, ref = 0;
  // The body reads 05 header octets, element 00 of length 03, reference 0A, 02 parts, part 01,
  // then 41 42 43. The length 9 covers the six header octets and the three of text.
  ASSERT_TRUE(ZPDUConverter::DecodeMMStoText(out, sizeof out, &len, &parts, &part, &ref, 8, 9,
                                             "0500030A0201414243"));
  EXPECT_EQ(ref, 10);
  EXPECT_EQ(parts, 2);
  EXPECT_EQ(part, 1);
  EXPECT_STREQ(out, "ABC");

  // 7-bit with the header: the header and fill bit take seven septets.
  Header h = To("1");
  h.partCount = 3;
  h.currentPart = 2;
  h.reference = 7;
  std::string text(300, 'x');
  for (int i = 0; i < 300; ++i) text[i] = (char)('a' + i % 26);
  std::string pdu = Build(text, h);
  ASSERT_FALSE(pdu.empty());
  std::string ud = pdu.substr(20);  // after the UDL
  // The length octet is the tenth, at digits 18 and 19. It counts septets with the header
  // included: 7 + 148 = 155.
  int udl = ZPDUConverter::HexToNum(pdu.c_str() + 18);
  // The decoder is told 0 for 7-bit text, where the builder was told 7.
  ASSERT_TRUE(ZPDUConverter::DecodeMMStoText(out, sizeof out, &len, &parts, &part, &ref, 0, udl,
                                             ud.c_str()));
  EXPECT_EQ(std::string(out, len), text.substr(152, 148));
  EXPECT_EQ(ref, 7);
  EXPECT_EQ(part, 2);

  // A 16-bit reference (element 08): seven header octets, eight septets.
  ASSERT_TRUE(ZPDUConverter::DecodeMMStoText(out, sizeof out, &len, &parts, &part, &ref, 8, 10,
                                             "060804010203024142FF"));
  // 01 02 is 1 * 256 + 2, high octet first.
  EXPECT_EQ(ref, 258);
  EXPECT_EQ(parts, 3);
  EXPECT_EQ(part, 2);
  EXPECT_EQ(std::string(out, len), "AB\xff");
  ASSERT_TRUE(ZPDUConverter::DecodeMMStoText(out, sizeof out, &len, &parts, &part, &ref, 16, 5,
                                             "060804FFFE020100420043"));
  // FF FE is above 32767, so the reference has to be read as unsigned.
  EXPECT_EQ(ref, 65534);
  EXPECT_STREQ(out, "BC");

  // UCS2: characters above 0xFF become "?"; with the header, less three.
  ASSERT_TRUE(ZPDUConverter::PduToText("00410100", 2, 16, out, sizeof out, &len));
  EXPECT_STREQ(out, "A?");
  // The length counts characters of two octets. The six header octets use up three of the 5, which
  // leaves two for the text.
  ASSERT_TRUE(ZPDUConverter::DecodeMMStoText(out, sizeof out, &len, &parts, &part, &ref, 16, 5,
                                             "0500030102020042004300"));
  EXPECT_STREQ(out, "BC");

  // A length beyond the body reads only the body.
  ASSERT_TRUE(ZPDUConverter::PduToText("6162", 200, 8, out, sizeof out, &len));
  EXPECT_EQ(len, 2);
  // Three octets hold 24 bits, which is three whole septets, however large the stated length is.
  ASSERT_TRUE(ZPDUConverter::PduToText("61F118", 200, 0, out, sizeof out, &len));
  EXPECT_EQ(std::string(out, len).substr(0, 3), "abc");
  EXPECT_LE(len, 3);
  ASSERT_TRUE(ZPDUConverter::PduToText("0041", 500, 16, out, 4, &len));
  EXPECT_EQ(len, 1);
  // Escapes decode to their characters.
  uint8_t sept[8];
  // Each of the three characters becomes an escape and a second septet, six in all; the way back
  // gives three again.
  int n = ZPDUConverter::ConvertISO88591toGSM((const uint8_t*)"{~[", 3, sept, 8);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(ZPDUConverter::ConvertGSMtoISO88591(sept, n, out, sizeof out), 3);
  EXPECT_STREQ(out, "{~[");
}

TEST(Pdu, SubmitsDecodeInGammuAndTshark) {
  struct Case {
    const char* what;
    std::string text;
    Header h;
    const char* gammu;   // Number|Text|Coding|Class|ID8bit|PartNumber|AllParts
    const char* tshark;  // tp-srr|tp-vpf|tp-da|tp-dcs|tp-udhi
  };
  // Each of the headers below changes one thing, so a field that differs from the plain 7-bit row
  // belongs to that setting.
  Header confirm = To("5511987654321");
  confirm.confirm = true;
  Header alert = To("123");
  alert.alert = true;
  Header part2 = To("123");
  part2.partCount = 2;
  part2.currentPart = 2;
  part2.reference = 99;
  Header eight = To("123", 8);
  Header ucs = To("123", 16);
  Header port = To("123");
  port.userPort = 2948;
  std::string longText(200, 'z');
  // Alert shows as class 0 and coding 16. Part 2 holds 200 - 152 = 48 letters. The 8-bit text
  // comes back in hexadecimal because gammu returns bytes for it. The UCS2 literal is split before
  // its A, which would otherwise be read as one more digit of the \xa9 escape. The port row has a
  // user data header, but no part numbers.
  Case cases[] = {
      {"7-bit", "Hello {world}", To("123"), "123|Hello {world}|Default_No_Compression|-1|0|-1|0", "0|2|123|0|0"},
      {"confirm", "x", confirm, "5511987654321|x|Default_No_Compression|-1|0|-1|0", "1|2|5511987654321|0|0"},
      {"alert", "x", alert, "123|x|Default_No_Compression|0|0|-1|0", "0|2|123|16|0"},
      {"part 2", longText, part2, "123|zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz|Default_No_Compression|-1|99|2|2", "0|2|123|0|1"},
      {"8-bit", "AB\x01", eight, "123|414201|8bit|-1|0|-1|0", "0|2|123|4|0"},
      {"ucs2", "00E90041", ucs, "123|\xc3\xa9" "A|Unicode_No_Compression|-1|0|-1|0", "0|2|123|8|0"},
      {"port", "hi", port, "123|hi|Default_No_Compression|-1|-1|-1|-1", "0|2|123|0|1"},
  };
  for (auto& c : cases) {
    std::string pdu = Build(c.text, c.h);
    ASSERT_FALSE(pdu.empty()) << c.what;
    // The same PDU goes to both decoders, so a mistake shared by our own builder and decoder
    // cannot hide here.
    EXPECT_EQ(Gammu(pdu, Dir()), c.gammu) << c.what << " " << pdu;
    EXPECT_EQ(Tshark(pdu, "gsm_sms.tp-srr,gsm_sms.tp-vpf,gsm_sms.tp-da,gsm_sms.tp-dcs,gsm_sms.tp-udhi"),
              c.tshark)
        << c.what << " " << pdu;
  }
}

namespace {
// The dates inside the push depend on the current time, so it is fixed. The 5 after hour and
// minute does not appear in the expected stamps, which end in 14:30:00.
void FixedTime(ZSystemTime* t) {
  *t = ZSystemTime{2026, 12, 16, 14, 30, 5, 0, 0};
}
}  // namespace

TEST(Pdu, WapPushDecodesInTshark) {
  ZHostSystem::SetTestTimeHook(FixedTime);
  Header h = To("123", 8);
  const char link[] = "http://example.test/a";
  h.wapLink = link;
  h.wapLinkLength = (int)strlen(link);
  h.wapExpiryDays = 90;
  char out[1024];
  int octets = 0;
  SMSSubmitPduHeader si;
  // With a text the push is a service indication, seen below as content type sic. Without one,
  // further down, it becomes a service loading, slc.
  ASSERT_TRUE(si.WapPDUGenerator("News", 4, out, sizeof out, &octets, h));
  EXPECT_EQ(octets * 2, (int)strlen(out));
  std::string all = TsharkVerbose(out);
  EXPECT_NE(all.find("'http://example.test/a'"), std::string::npos) << all;
  EXPECT_NE(all.find("created="), std::string::npos);
  EXPECT_NE(all.find("%DateTime: 2026-12-16T14:30:00Z"), std::string::npos) << all;
  // 16 December + 90 days: 16 March of the next year.
  EXPECT_NE(all.find("si-expires="), std::string::npos);
  // 15 days lead to 31 December, 31 more through January and 28 through February make 74, and the
  // remaining 16 end on 16 March.
  EXPECT_NE(all.find("%DateTime: 2027-03-16T14:30:00Z"), std::string::npos) << all;
  EXPECT_NE(all.find("'News'"), std::string::npos);
  EXPECT_NE(all.find("Method: Push (0x06), Content-Type: application/vnd.wap.sic"), std::string::npos);

  // The push is binary whatever the coding asked for, UCS2 aside.
  for (int coding : {7, 8, 16}) {
    Header c = h;
    c.coding = coding;
    SMSSubmitPduHeader push;
    ASSERT_TRUE(push.WapPDUGenerator("News", 4, out, sizeof out, &octets, c));
    // Coding 7 is answered with 4, the value for 8-bit data, because the push is binary and cannot
    // be packed into septets.
    EXPECT_EQ(Tshark(out, "gsm_sms.tp-dcs"), coding == 16 ? "8" : "4") << coding;
    const std::string g = Gammu(out, Dir());
    EXPECT_NE(g.find(coding == 16 ? "|Unicode_No_Compression|" : "|8bit|"), std::string::npos) << coding << " " << g;
  }

  SMSSubmitPduHeader sl;
  ASSERT_TRUE(sl.WapPDUGenerator(nullptr, 0, out, sizeof out, &octets, h));
  all = TsharkVerbose(out);
  EXPECT_NE(all.find("application/vnd.wap.slc"), std::string::npos) << all;
  EXPECT_NE(all.find("'http://example.test/a'"), std::string::npos) << all;
  // The builds that follow check acceptance alone, so the date no longer matters.
  ZHostSystem::SetTestTimeHook(nullptr);

  // Beyond 140 user data octets: refused.
  std::string longLink(124, 'l');
  // A link of 124 octets leaves 16 of the 140 for headers and markup, too few with the text and
  // also without it.
  h.wapLink = longLink.c_str();
  h.wapLinkLength = 124;
  SMSSubmitPduHeader big;
  EXPECT_FALSE(big.WapPDUGenerator("some text", 9, out, sizeof out, &octets, h));
  EXPECT_FALSE(sl.WapPDUGenerator(nullptr, 0, out, sizeof out, &octets, h));
  // The length alone shortens the link; the string behind it stays as it was. 100 octets leave 40
  // for the rest, which is enough.
  h.wapLinkLength = 100;
  EXPECT_TRUE(sl.WapPDUGenerator(nullptr, 0, out, sizeof out, &octets, h));

  ZSystemTime d{2024, 1, 31, 0, 0, 0, 0, 0};
  // 31 January has no days left in its month, so 29 days end on 29 February. This needs the leap
  // year: in 2023 the result would be 1 March.
  SMSSubmitPduHeader::SumDaysToDate(&d, 29);
  EXPECT_EQ(d.Month, 2);
  EXPECT_EQ(d.Day, 29);
}
