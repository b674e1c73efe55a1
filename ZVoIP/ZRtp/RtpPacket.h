// One RTP datagram with its fixed header (RFC 3550), the stack's wall-clock
// time, sequence-number order, the sender's random identifiers and the
// G.711 u-law <-> 16-bit linear payload conversion.
#pragma once

#include <stdint.h>

// Payload-type numbers the stack treats specially.
enum RtpPayloadType : int {
  rtpPayloadPCMU = 0,
  rtpPayloadGSM = 3,
  rtpPayloadDVI4_8KHz = 5,
  rtpPayloadPCMA = 8,
  rtpPayloadL16_stereo = 11,  // 44100 Hz, two bytes a sample
  rtpPayloadCN = 13,
  rtpPayloadG729 = 18,
  rtpPayloadSilence = 19,
  rtpPayloadiLBC = 98,
  rtpPayloadDTMF_RFC2833 = 100,
  rtpPayloadCiscoRtp = 121,   // second event type the receiver takes
  rtpPayloadL16_8k_mono = 122,
};

// Seconds and fraction of the system clock. The seconds are Unix seconds
// (no 1900 offset); the fraction is microseconds x 4294.
class NtpTime {
 public:
  NtpTime() : mSeconds(0), mFractional(0) {}
  NtpTime(uint32_t seconds, uint32_t fractional) : mSeconds(seconds), mFractional(fractional) {}
  uint32_t getSeconds() const { return mSeconds; }
  uint32_t getFractional() const { return mFractional; }
  // "%u.%010u" on the standard error stream.
  void print() const;

  friend NtpTime operator+(const NtpTime& time, unsigned ms);
  // Saturates at 0 seconds.
  friend NtpTime operator-(const NtpTime& time, unsigned ms);
  // Signed milliseconds, held to the int range.
  friend int operator-(const NtpTime& a, const NtpTime& b);
  friend bool operator==(const NtpTime& a, const NtpTime& b);
  friend bool operator<(const NtpTime& a, const NtpTime& b);
  friend bool operator>(const NtpTime& a, const NtpTime& b);

 private:
  uint32_t mSeconds;
  uint32_t mFractional;
};

NtpTime getNtpTime();
// Replaces the system clock of getNtpTime (nullptr: the system clock
// again); tests step time with it.
typedef NtpTime (*NtpTimeSource)();
void setNtpTimeSource(NtpTimeSource source);

// True when sequence number a is newer than b, across the 16-bit wrap.
bool RtpSeqGreater(int a, int b);
// Random 32-bit values from the kernel's source; generateSRC is never 0.
uint32_t generate32();
uint32_t generateSRC();

class RtpPacket {
 public:
  // A zeroed packet: version 2, CSRC count, no padding or extension on the
  // wire (pad bytes only add room), usage 0.
  RtpPacket(int payloadCapacity, int padBytes = 0, int csrcCount = 0);
  // The header fields (CSRCs included) of source, without its payload and
  // without padding or extension, with a payload capacity of its own.
  RtpPacket(const RtpPacket& source, int payloadCapacity);
  ~RtpPacket();
  RtpPacket(const RtpPacket&) = delete;
  RtpPacket& operator=(const RtpPacket&) = delete;

  // The datagram of length bytes just read into the buffer: the payload
  // follows the CSRC list and the extension, the padding count of the
  // last byte is taken off. False (nothing changed) when the datagram is
  // shorter than its header or its padding count is 0 or above the
  // payload.
  bool takeDatagram(int length);

  char* getPacketData() { return (char*)mBuffer; }
  const char* getPacketData() const { return (const char*)mBuffer; }
  int getPacketAlloc() const { return mAlloc; }
  // Bytes on the wire: header and payload usage.
  int getTotalUsage() const { return mHeader + mUsage; }

  char* getPayloadLoc() { return (char*)mBuffer + mHeader; }
  const char* getPayloadLoc() const { return (const char*)mBuffer + mHeader; }
  int getPayloadSize() const { return mAlloc - mHeader; }
  int getPayloadUsage() const { return mUsage; }
  // 0 to the payload size; other values are refused with "ERR" on the
  // standard error stream.
  void setPayloadUsage(int usage);
  char* getPadbyteLoc() { return (char*)mBuffer + mAlloc; }
  int getPadbyteSize() const { return 0; }
  void setPadbyteSize(int) {}

  int getVersion() const { return mBuffer[0] >> 6; }
  bool getPaddingFlag() const { return mBuffer[0] & 0x20; }
  bool getExtFlag() const { return mBuffer[0] & 0x10; }
  void setMarkerFlag(bool marker);
  bool getMarkerFlag() const { return mBuffer[1] & 0x80; }
  void setPayloadType(RtpPayloadType type);
  RtpPayloadType getPayloadType() const { return (RtpPayloadType)(mBuffer[1] & 0x7F); }
  void setSequence(int sequence);
  int getSequence() const { return (mBuffer[2] << 8) | mBuffer[3]; }
  void setRtpTime(uint32_t time);
  uint32_t getRtpTime() const { return word(4); }
  void setSSRC(uint32_t ssrc) { setWord(8, ssrc); }
  uint32_t getSSRC() const { return word(8); }
  // Refused when the list would not leave room for the usage.
  void setCSRCcount(int count);
  int getCSRCcount() const { return mBuffer[0] & 0x0F; }
  // Indexes at or above the count are ignored (getCSRC gives 0).
  void setCSRC(uint32_t csrc, int index);
  uint32_t getCSRC(int index) const;

  bool isSequenceSet() const { return mSequenceSet; }
  bool isTimestampSet() const { return mTimestampSet; }
  void clearSetFlags() { mSequenceSet = mTimestampSet = false; }

  // Version 2 (else "Wrong RTP version"); comfort noise (13) becomes PCMU.
  bool isValid();
  void printPacket() const;

 private:
  uint32_t word(int at) const;
  void setWord(int at, uint32_t value);

  // Packets up to this size (header, payload and padding: a 20 ms G.711
  // or 16-bit packet) keep their bytes inside the object: one allocation.
  static const int kInlineBytes = 384;
  int mAlloc;
  int mHeader;  // fixed header, CSRC list and extension
  int mUsage;
  bool mSequenceSet = false;
  bool mTimestampSet = false;
  // The sizes come first and the bytes right after them, so a G.711
  // packet and its fields take three or four cache lines.
  unsigned char* mBuffer;
  unsigned char mInline[kInlineBytes];
};

// Bytes written to out (at most outSize), or -1: u-law (0) to 16-bit
// linear (11, 122) and back.
int convertCodec(RtpPayloadType from, RtpPayloadType to, const char* in, char* out, int length,
                 int outSize);
// A new packet (payload capacity 1012) with the converted payload and type
// to, owned by the caller; NULL when the conversion fails.
RtpPacket* convertRtpPacketCodec(RtpPayloadType to, const RtpPacket* packet);
// 16-bit linear (11) payloads between network and host byte order.
void rtp_ntohl(RtpPacket* packet);
void rtp_htonl(RtpPacket* packet);
