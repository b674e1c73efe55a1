// SMS-SUBMIT PDU texts for the modem's PDU-mode send command, and decoding
// of the message bodies the modem delivers in hexadecimal.
#pragma once

#include <stdint.h>

struct ZSystemTime;

class ZPDUConverter {
 public:
  static const int kMaxNumberDigits = 20;
  static const int kMaxUserData = 140;     // octets
  static const int kMaxSeptets = 160;

  struct PduHeader {
    bool dataHeader = false;     // the text already is hexadecimal user data
    char number[kMaxNumberDigits + 2] = {0};  // digits, "+" first for international
    bool confirm = false;
    unsigned userPort = 0x10000;  // above 65535: none
    bool alert = false;
    int partCount = 0;            // 0: single message
    int currentPart = 0;          // 1-based
    int reference = 0;
    int coding = 7;               // 7, 8 or 16
    int wapSourcePort = 0;
    int wapDestPort = 2948;
    const char* wapLink = nullptr;
    int wapLinkLength = 0;
    int wapExpiryDays = 90;
  };

  // One part's PDU text (NUL-terminated, at most outSize-1 characters) and
  // its octet count (service-centre octet included).
  static bool TextToPdu(const char* text, int length, int coding, char* out, int outSize,
                        int* octets, const PduHeader& header);
  // A received body: coding 0 length in septets, 8 in octets, 16 in
  // characters; never reads beyond the text or writes beyond outSize.
  static bool PduToText(const char* hex, int length, int coding, char* out, int outSize,
                        int* outLength);
  // A body that starts with a concatenation header: 050003 (8-bit
  // reference) or 060804 (16-bit reference).
  static bool DecodeMMStoText(char* out, int outSize, int* outLength, int* partCount,
                              int* partNumber, int* reference, int coding, int length,
                              const char* hex);
  static bool IsDataHeaderMMS(const char* text);

  // GSM 7-bit packing, least significant bits first. Returns the octets.
  static int EncodeStream8to7bits(const uint8_t* septets, int count, uint8_t* out);
  // Unpacks count septets from octets (never more than the octets hold).
  static int DecodeStream7to8bits(const uint8_t* octets, int octetCount, int count,
                                  uint8_t* out);
  // ISO 8859-1 to GSM septets (escapes take two); returns the septet count
  // or -1 when the result would exceed outSize.
  static int ConvertISO88591toGSM(const uint8_t* text, int length, uint8_t* out, int outSize);
  // GSM septets to ISO 8859-1; returns the characters written.
  static int ConvertGSMtoISO88591(const uint8_t* septets, int count, char* out, int outSize);
  // Septets the text takes in the default alphabet.
  static int SeptetCount(const uint8_t* text, int length);
  // The parts of a text cut into at most perPart septets each, an escape
  // pair never cut; with part (1-based) also that part's characters.
  static int SeptetParts(const uint8_t* text, int length, int perPart, int part = 0,
                         int* start = nullptr, int* count = nullptr);

  static void EncodeNUMtoHEX(const uint8_t* bytes, int count, char* out);
  static int DecodeHEXtoNUM(const char* hex, int pairs, uint8_t* out);
  static int HexToNum(const char* pair);
  // Semi-octet form of digits into out (kMaxNumberDigits + 2 bytes).
  static void ScrambleAddress(const char* digits, char* out);
  // A number a PDU or a dial string may carry: digits after an optional
  // leading "+", and with dial set also "*" and "#".
  static bool IsValidNumber(const char* number, bool dial);

  static char ConvertUnicode2GSM(char c);
  static char ConvertGSM2Unicode(char c);
};

// One WAP Push message (Service Indication with a text, Service Loading
// without).
class SMSSubmitPduHeader {
 public:
  // Nothing written and false when the user data would exceed 140 octets.
  bool WapPDUGenerator(const char* text, int textLength, char* out, int outSize, int* octets,
                       const ZPDUConverter::PduHeader& header);

  static int NumDays(int month, int year);
  static void SumDaysToDate(ZSystemTime* date, int days);

 private:
  bool Put(uint8_t byte);
  bool EncodeTextToByte(const char* text, int length, bool ucs2);
  bool PutDate(const ZSystemTime& t);
  void ReturnPduStream(char* out, int outSize) const;

  uint8_t mFirstOctet = 0;
  int mDestLength = 0;
  uint8_t mTypeOfAddress = 0x81;
  char mDest[32] = {0};
  uint8_t mDcs = 0;
  uint8_t mUserData[ZPDUConverter::kMaxUserData] = {0};
  int mCount = 0;
  int mDateIndex[2] = {-1, -1};
  bool mOverflow = false;
};
