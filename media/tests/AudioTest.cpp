// The audio manager and its streamers, block by block on a media device
// without a board: command results, recordings, play lists, memory of
// another process, the stream buffer, listening, VoIP slots, a full disk.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "AudioFixture.h"

namespace audio_test {
namespace {

// What the listeners received: (device, channel, bytes) in order.
struct Heard {
  int device, channel;
  Bytes data;
};
// Guards the three lists below: the handlers append on whichever thread moves the blocks, in
// CommandsRaceTheBlocks a separate one, while a test takes the lists on its own.
std::mutex gHeardMutex;
std::vector<Heard> gTx, gRx, gVoIP;
void OnTx(int d, int c, const char* data, int size) {
  std::lock_guard<std::mutex> l(gHeardMutex);
  gTx.push_back({d, c, Bytes(data, data + size)});
}
void OnRx(int d, int c, const char* data, int size) {
  std::lock_guard<std::mutex> l(gHeardMutex);
  gRx.push_back({d, c, Bytes(data, data + size)});
}
void OnVoIP(int d, int c, const char* data, int size) {
  std::lock_guard<std::mutex> l(gHeardMutex);
  gVoIP.push_back({d, c, Bytes(data, data + size)});
}
// Empties the list it reads, so each call returns just what arrived since the last one. The tests
// count blocks per step on that basis.
std::vector<Heard> Take(std::vector<Heard>& from) {
  std::lock_guard<std::mutex> l(gHeardMutex);
  std::vector<Heard> out;
  out.swap(from);
  return out;
}

// Little-endian, with at + 3 inside b as a precondition. The top byte is widened to unsigned
// first, because a byte promoted to int and shifted by 24 can reach the sign bit.
uint32_t Get32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
Bytes Load(const std::string& path) { return ToBytes(tarvo_test::ReadFile(path)); }
// The i >> 3 term changes every 8 bytes, so the pattern does not simply repeat after 256 as i * 7
// would: with seed 3, byte 0 is 39 and byte 256 is 7. A lost, repeated or swapped block therefore
// shows up in a comparison.
Bytes Pattern(int n, int seed) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>((i * 7 + seed * 13) ^ (i >> 3)));
  return b;
}
// The sweep from 300 to 3400 Hz keeps the samples changing over the file, and the extension in
// name picks the container sox writes.
std::string Tone(const std::string& name, double seconds, const std::string& encoding = "a-law") {
  const std::string path = Path(name);
  Shell("sox -n -r 8000 -c 1 -e " + encoding + " " + path + " synth " + std::to_string(seconds) + " sine 300-3400");
  return path;
}

class Manager : public AudioTest {
 protected:
  // The lists and the VoIP handler are global and outlive the fixture, so leftovers of one test
  // would otherwise be counted in the next.
  void TearDown() override {
    AudioTest::TearDown();
    Take(gTx);
    Take(gRx);
    Take(gVoIP);
    ZAudioManager::SetVoIPAudioHandler(nullptr);
  }
  int Stream(int ch, int code, void* record) { return device->Command(ch, code, record); }
  // The size goes into the record unchecked, which lets a test claim more bytes than data holds.
  int Buffer(int ch, int code, const void* data, uint32_t size) {
    Q9R_STREAM_BUFFER b = {const_cast<void*>(data), size};
    return device->Command(ch, code, &b);
  }
  int Ms(int ch, int code, int32_t ms) { return device->Command(ch, code, &ms); }
  // Blocks until the channel's slot went out `blocks` times; its bytes.
  Bytes Play(int slot, int blocks, const std::function<uint8_t(int, int)>& rx = nullptr) {
    // The argument is a slot, not a channel. The two agree until VoIP channels exist; then
    // GetSlotStream gives the mapping.
    Bytes out;
    for (int i = 0; i < blocks; ++i) {
      const Bytes b = Block(rx);
      const Bytes s = Slot(b, slot);
      out.insert(out.end(), s.begin(), s.end());
    }
    return out;
  }
  static int Count(const std::vector<SeenEvent>& events, int object, int code) {
    int n = 0;
    for (const SeenEvent& e : events) n += e.object == object && e.code == code;
    return n;
  }
};

// The rows run in order on one device and build on each other: channel 0 is taken by a file, 1 by
// a stream buffer, 2 by memory and 3 by a recording. Result 3 is what a channel gives when it is
// already taken, so moving a row changes the results after it.
TEST_F(Manager, CommandResults) {
  Make(4);
  const std::string file = Tone("a.wav", 1);
  uint8_t own[5120];  // a whole stream-buffer ring
  memset(own, 0x33, sizeof own);
  Q9R_STREAM_BUFFER_EX gsmMemory = {own, sizeof own, zciGSM};
  Q9R_STREAM_BUFFER_EX badCodec = {own, sizeof own, 6};
  Q9R_STREAM_BUFFER_EX ownMemory = {own, sizeof own, zciALaw};
  uint8_t bits = 3;
  // No block runs during the table, so nothing drains the ring of channel 1. Its fill goes to
  // 5000, then 5119; adding 0xFFFFFFFF to that in 32 bits gives 5118, which would seem to fit.
  struct Case {
    int object, code;
    const char* text;       // text parameters, or null
    void* record;           // binary parameters when text is null
    uint32_t size;          // CM_ADD_STREAM_BUFFER size (record unused)
    int result;
  } cases[] = {
      {9, 98, "a.wav", nullptr, 0, 5},  // outside the stream mapping
      {9, 113, nullptr, nullptr, 0, 12},
      {9, 110, nullptr, nullptr, 0, 5},
      {9, 114, nullptr, nullptr, 0, 0},  // the object is not looked at
      {0, 98, nullptr, nullptr, 0, 5},
      {0, 98, "missing.wav", nullptr, 0, 5},
      {0, 98, "a.wav", nullptr, 0, 0},
      {0, 98, "a.wav", nullptr, 0, 0},  // appended
      {0, 121, nullptr, own, 64, 3},
      {0, 120, nullptr, nullptr, 0, 3},
      {0, 116, nullptr, &ownMemory, 0, 3},
      {1, 121, nullptr, own, 64, 1},  // before its start
      {1, 120, nullptr, nullptr, 0, 0},
      {1, 98, "a.wav", nullptr, 0, 3},
      {1, 116, nullptr, &ownMemory, 0, 3},
      {1, 121, nullptr, own, 5000, 0},
      {1, 121, nullptr, own, 120, 9},  // would fill the 5120-byte ring exactly
      {1, 121, nullptr, own, 119, 0},
      {1, 121, nullptr, own, 0xFFFFFFFFu, 9},  // wraps a 32-bit fill + size
      {2, 116, nullptr, &ownMemory, 0, 0},
      {2, 98, "a.wav", nullptr, 0, 3},
      {3, 116, nullptr, &gsmMemory, 0, 5},  // GSM cannot play from memory
      {3, 116, nullptr, &badCodec, 0, 5},
      {3, 127, "file_name=r.wav codec=6", nullptr, 0, 5},
      {3, 127, "file_name=r.wav codec=x", nullptr, 0, 5},
      {3, 127, "file_name=r.wav codec=1", nullptr, 0, 5},  // PCM is not recorded
      {3, 127, "codec=0", nullptr, 0, 5},
      {3, 127, "file_name='r.wav", nullptr, 0, 5},
      {3, 99, nullptr, nullptr, 0, 5},
      {3, 99, "nodir/r.wav", nullptr, 0, 5},
      {3, 127, "file_name=r.wav", nullptr, 0, 0},  // A-law
      {3, 127, "file_name=s.wav codec=0", nullptr, 0, 3},
      {3, 110, nullptr, nullptr, 0, 5},
      {3, 210, nullptr, &bits, 0, 0},
  };
  // The rows name their files relatively, while Tone and Load work under the test root; both must
  // mean the same directory.
  ASSERT_EQ(0, chdir(tarvo_test::Root().c_str()));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " on " + std::to_string(c.object) + " " + (c.text ? c.text : ""));
    int r;
    // For code 121 the row's record is the data and size its claimed length. This test comes first
    // because those rows have no text either and would otherwise go out as a bare pointer.
    if (c.code == 121)
      r = Buffer(c.object, c.code, c.record, c.size);
    else if (c.text)
      r = device->Text(c.object, c.code, c.text);
    else
      r = Stream(c.object, c.code, c.record);
    EXPECT_EQ(c.result, r);
  }
  EXPECT_NE(std::string::npos, ApiLog().find("Error, CM_RECORD_TO_FILE_EX"));
  // Channel 4 is one past the last channel of Make(4).
  EXPECT_EQ(1, device->Audio()->Stop(4, ztxBoth));
  // The recording stopped by CM_STOP_AUDIO is A-law.
  const Bytes r = Load(Path("r.wav"));
  // No block was received, so the 58 header bytes are all that can be counted on. Byte 20 starts
  // the WAV format tag, where 6 means A-law.
  ASSERT_GE(r.size(), 58u);
  EXPECT_EQ(6, r[20]);
  // CM_LISTEN and CM_PREPARE_FOR_LISTEN on the 8 ms grid, in 64 bits.
  struct Listen {
    // Listening needs a positive multiple of 8 ms, while preparing also takes 0. 0x7FFFFFF8 is a
    // multiple of 8, but at 8 bytes a millisecond it exceeds 32 bits and would wrap to -64. The
    // second 16 gives 7 because the channel is already being listened to.
    int code, ms, result;
  } listens[] = {
      {110, 0, 5}, {110, 12, 5}, {110, -8, 5}, {110, 0x7FFFFFF8, 5}, {110, 16, 0}, {110, 16, 7},
      {112, -8, 5}, {112, 12, 5}, {112, 0x7FFFFFF8, 5}, {112, 0, 0}, {112, 1000, 0},
  };
  for (const Listen& l : listens) EXPECT_EQ(l.result, Ms(2, l.code, l.ms)) << l.code << " " << l.ms;
}

// A stop cuts the last 512 bytes unless that would reach into the 58-byte header. For 480 bytes
// the file is 538 long and would shrink to 26, so it stays whole; 512 bytes leave exactly 58.
TEST_F(Manager, RecordingsAreTrimmedOfTheirTail) {
  struct Case {
    int bytes;
    long long size;  // the file after the stop
    bool header;     // sizes written into the header
  } cases[] = {
      {6400, 58 + 6400 - 512, true},
      {512, 58, false},        // at the header length: the header as created
      {480, 58 + 480, false},  // trimmed into its header: kept untrimmed
      {128, 58 + 128, false},  // shorter than the tail
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Blocks of 8 bytes, since 480 is not a multiple of the usual 64. The loop below must step by
    // the same length.
    Make(2, 8);
    const std::string path = Path("rec.wav");
    ASSERT_EQ(0, device->Text(1, 99, path));
    const Bytes in = Pattern(c.bytes, 3);
    for (int at = 0; at < c.bytes; at += 8) Block([&](int slot, int i) { return slot == 1 ? in[at + i] : 0xD5; });
    ASSERT_EQ(0, device->Command(1, 103));
    const Bytes file = Load(path);
    ASSERT_EQ(static_cast<size_t>(c.size), file.size());
    // Offset 54 holds the data size and offset 4 the RIFF size, which leaves out its own first 8
    // bytes. Where no sizes were written, the values from the file's creation, 0 and 58, remain.
    EXPECT_EQ(c.header ? static_cast<uint32_t>(c.size - 58) : 0u, Get32(file, 54));
    EXPECT_EQ(c.header ? static_cast<uint32_t>(c.size - 8) : 58u, Get32(file, 4));
    EXPECT_EQ(Bytes(in.begin(), in.begin() + static_cast<long>(c.size - 58)), Bytes(file.begin() + 58, file.end()));
  }
  // The size belongs to the last case, 58 + 128 = 186, which is shorter than the tail. The octal
  // escapes keep the accented letters single Latin-1 bytes whatever the encoding of the source.
  EXPECT_NE(std::string::npos, ApiLog().find("Erro ao recuperar tamanho na grava\347\343o. Arquivo:" + Path("rec.wav") +
                                             ", Tamanho:186"));
}

TEST_F(Manager, FilesPlayBackToBackAndEndWithOneEvent) {
  Make(3);
  device->SetAudioListeners(OnTx, OnRx);
  const std::string a = Tone("a.wav", 1.5), b = Tone("b.wav", 1, "gsm-full-rate");
  ASSERT_EQ(0, device->Text(2, 98, a));
  ASSERT_EQ(0, device->Text(2, 98, b));
  // The reference is the engine's own decoding of each file alone, so this test is about the join
  // between the files and not about the accuracy of the decoders.
  Bytes expected = Decode(a);
  const Bytes second = Decode(b);
  expected.insert(expected.end(), second.begin(), second.end());
  // Rounded up, as the last block may be partly audio: 130 bytes would take (130 + 63) / 64 = 3
  // blocks. The five blocks played beyond that must be silence, 0xD5 in A-law.
  const int blocks = static_cast<int>((expected.size() + 63) / 64);
  Bytes played = Play(2, blocks + 5);
  EXPECT_EQ(expected, Bytes(played.begin(), played.begin() + static_cast<long>(expected.size())));
  EXPECT_EQ(Bytes(played.size() - expected.size(), 0xD5), Bytes(played.begin() + static_cast<long>(expected.size()), played.end()));
  const std::vector<SeenEvent> events = Events(*device);
  // Two files in the list still give a single end event, put after the last one.
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(2, events[0].object);
  EXPECT_EQ(36, events[0].code);
  EXPECT_EQ(0, events[0].addInfo);
  EXPECT_EQ(2, events[0].kind);
  // The transmit listener saw every block that played, and nothing else.
  Bytes heard;
  for (const Heard& h : Take(gTx)) {
    EXPECT_EQ(2, h.channel);
    heard.insert(heard.end(), h.data.begin(), h.data.end());
  }
  EXPECT_EQ(static_cast<size_t>(blocks) * 64, heard.size());
  EXPECT_EQ(expected, Bytes(heard.begin(), heard.begin() + static_cast<long>(expected.size())));
  // Pause holds the playback; the slot goes silent meanwhile.
  ASSERT_EQ(0, device->Text(2, 98, a));
  const Bytes first = Play(2, 2);
  ASSERT_EQ(0, device->Command(2, 104));
  EXPECT_EQ(Bytes(128, 0xD5), Play(2, 2));
  ASSERT_EQ(0, device->Command(2, 106));
  const Bytes next = Play(2, 1);
  // Two blocks, 128 bytes, went out before the pause, so the playback must go on at byte 128 with
  // nothing skipped during the silence.
  EXPECT_EQ(Bytes(expected.begin() + 128, expected.begin() + 192), next);
  EXPECT_EQ(Bytes(expected.begin(), expected.begin() + 128), first);
}

TEST_F(Manager, StreamBufferPlaysWhatIsAdded) {
  ZLogger::OverwriteOption(zlsAudio, zlauQ9R);
  Make(2);
  ASSERT_EQ(0, device->Command(0, 120));
  const Bytes data = Pattern(64 * 3, 1);
  ASSERT_EQ(0, Buffer(0, 121, data.data(), static_cast<uint32_t>(data.size())));
  EXPECT_EQ(data, Play(0, 3));
  // A full ring loses buffers; the next one that fits is logged with them.
  const Bytes big(5100, 0x11);
  ASSERT_EQ(0, Buffer(0, 121, big.data(), 5100));
  // The ring is empty before the 5100 bytes go in, and 5100 + 64 exceeds its 5120. Both refused
  // buffers must show in the count logged later.
  EXPECT_EQ(9, Buffer(0, 121, data.data(), 64));
  EXPECT_EQ(9, Buffer(0, 121, data.data(), 64));
  // Frees 128 bytes: 4972 remain, and the next 64 fit.
  Play(0, 2);
  EXPECT_EQ(0, Buffer(0, 121, data.data(), 64));
  EXPECT_NE(std::string::npos, AudioLog().find("TDM buffer slot full, size 64 - 2 packets lost"));
  // 4972 + 64 = 5036 bytes are left, a little under 79 blocks, so the block after these finds the
  // ring empty.
  Play(0, 79);
  EXPECT_EQ(Bytes(64, 0xD5), Play(0, 1));  // empty: silence
  ASSERT_EQ(0, device->Command(0, 122));
  EXPECT_EQ(1, Buffer(0, 121, data.data(), 64));
}

TEST_F(Manager, ListenBlocksAndTheGuard) {
  Make(2);
  device->SetAudioListeners(OnTx, OnRx);
  int n = 0;
  // Counts only the samples of slot 1, and each value lasts 7 samples. The sequence repeats after
  // 1792 bytes, longer than the largest listen block here, so a shift by whole slots is noticed.
  auto counter = [&](int slot, int) { return slot == 1 ? static_cast<uint8_t>(n++ / 7) : 0xD5; };
  ASSERT_EQ(0, Ms(1, 110, 16));
  Play(1, 5, counter);
  std::vector<Heard> blocks = Take(gRx);
  // 16 ms are 128 bytes; five slots bring 320, which makes two blocks and leaves 64 bytes waiting.
  // Those must not come out at the stop, or they would add to the count of the first case below.
  ASSERT_EQ(2u, blocks.size());  // 128-byte blocks of two slots
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(128u, blocks[k].data.size());
    for (int i = 0; i < 128; ++i) ASSERT_EQ(static_cast<uint8_t>((k * 128 + i) / 7), blocks[k].data[i]);
  }
  ASSERT_EQ(0, device->Command(1, 111));
  EXPECT_EQ(7, device->Command(1, 111));
  // A wrapped guard of 1000 ms (8000 bytes) and CM_LISTEN 200: five
  // blocks at once, oldest first, then live blocks.
  struct Case {
    int blocks;  // 64-byte slots received before CM_LISTEN
    // 200 slots bring 12800 bytes, of which the guard keeps the newest 8000: five blocks of 1600.
    // 40 slots bring only 2560, given out as 1600 and a short block of 960.
    size_t guardBlocks, lastSize;
  } cases[] = {{200, 5, 1600}, {40, 2, 960}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    n = 0;
    ASSERT_EQ(0, Ms(1, 112, 1000));
    Play(1, c.blocks, counter);
    ASSERT_EQ(0, Ms(1, 110, 200));
    blocks = Take(gRx);
    ASSERT_EQ(c.guardBlocks, blocks.size());
    EXPECT_EQ(c.lastSize, blocks.back().data.size());
    Bytes guard;
    for (const Heard& h : blocks) guard.insert(guard.end(), h.data.begin(), h.data.end());
    // Position of the oldest byte kept, 12800 - 8000 = 4800 in the first case and 0 in the second,
    // where nothing was overwritten.
    const int from = c.blocks * 64 - static_cast<int>(guard.size());
    for (size_t i = 0; i < guard.size(); ++i) ASSERT_EQ(static_cast<uint8_t>((from + static_cast<int>(i)) / 7), guard[i]) << i;
    // 25 slots are exactly one live block of 200 ms. It must start at the first byte received
    // after CM_LISTEN, with no gap or overlap with the guard.
    Play(1, 25, counter);
    blocks = Take(gRx);
    ASSERT_EQ(1u, blocks.size());
    for (int i = 0; i < 1600; ++i) ASSERT_EQ(static_cast<uint8_t>((c.blocks * 64 + i) / 7), blocks[0].data[i]);
    ASSERT_EQ(0, device->Command(1, 111));
  }
}

TEST_F(Manager, VoIPSlotsComeFirstAndMixInSoftware) {
  Make(8, 64, 6);
  device->SetAudioListeners(OnTx, OnRx);
  ZAudioManager::SetVoIPAudioHandler(OnVoIP);
  ZAudioManager* a = device->Audio();
  // Channels 6 and 7 take the first two slots, which moves channel 0 to slot 2.
  const int order[8] = {6, 7, 0, 1, 2, 3, 4, 5};
  for (int slot = 0; slot < 8; ++slot) EXPECT_EQ(order[slot], a->GetSlotStream(slot)) << slot;
  const uint8_t* mix = ZAudioManager::MixTable();
  // Channel 6: IP audio (Y) through its stream buffer to the board; the
  // application's file (X) on the soft streamer; the board's audio (R).
  const uint8_t X = linear_to_alaw(3000), Y = linear_to_alaw(-1200), R = linear_to_alaw(500);
  const std::string file = Path("x.raw");
  tarvo_test::WriteFile(file, std::string(64 * 20, static_cast<char>(X)));
  ASSERT_EQ(0, device->Text(6, 98, file));
  // On an ordinary channel a playing file makes this command fail with 3, as in CommandResults.
  // Here the file plays on the soft streamer and leaves the board's side free.
  ASSERT_EQ(0, device->Command(6, 120));
  const Bytes ip(64 * 20, Y);
  ASSERT_EQ(0, Buffer(6, 121, ip.data(), static_cast<uint32_t>(ip.size())));
  // 8 ms are one 64-byte slot, so each Block gives exactly one receive block to check.
  ASSERT_EQ(0, Ms(6, 110, 8));
  struct Case {
    // The mix table is indexed by one A-law byte times 256 plus the other. With mixing on, the
    // VoIP side hears R with X, and the recording adds Y to that result; with mixing off, X is in
    // neither.
    bool mixing;
    uint8_t toIp, recorded;  // slot 0 after phase 1 (to the VoIP side), the conversation
  } cases[] = {{true, mix[R * 256 + X], mix[Y * 256 + mix[R * 256 + X]]}, {false, R, mix[Y * 256 + R]}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mixing);
    device->Mixer(6)->SetVoIPPlay(c.mixing);
    const Bytes out = Block([&](int slot, int) { return slot == 0 ? R : 0xD5; });
    EXPECT_EQ(Bytes(64, Y), Slot(out, 0));  // phase 2: the stream buffer to the board
    std::vector<Heard> voip = Take(gVoIP), rx = Take(gRx), tx = Take(gTx);
    ASSERT_EQ(1u, voip.size());
    EXPECT_EQ(6, voip[0].channel);
    EXPECT_EQ(Bytes(64, c.toIp), voip[0].data);
    ASSERT_EQ(1u, rx.size());
    EXPECT_EQ(Bytes(64, c.recorded), rx[0].data);
    // The transmit listener gets what goes to the board, Y, and not the application's file.
    ASSERT_EQ(1u, tx.size());
    EXPECT_EQ(Bytes(64, Y), tx[0].data);
  }
  // Channels without VoIP keep their slots untouched by the mix buffer.
  ASSERT_EQ(0, device->Text(0, 98, file));
  EXPECT_EQ(Bytes(64, X), Slot(Block(), 2));
}

// Memory of another process: each read bounded by the given size.
TEST_F(Manager, MemoryOfAChildProcess) {
  Make(4);
  const size_t size = 64 * 10;
  // After the fork the same address holds different bytes in the two processes, 0x11 here and i *
  // 3 in the child, so the audio played tells whose memory was read.
  uint8_t* shared = new uint8_t[size];
  memset(shared, 0x11, size);
  int ready[2], hold[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(hold));
  const pid_t child = fork();
  if (child == 0) {
    // With its own copy of the write end open, the child would never see the end of the pipe and
    // its read below would not return when the test closes the other copy.
    close(hold[1]);
    for (size_t i = 0; i < size; ++i) shared[i] = static_cast<uint8_t>(i * 3);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(1);
    if (read(hold[0], &c, 1) < 0) _exit(1);
    _exit(0);
  }
  close(hold[0]);
  close(ready[1]);
  // The child goes when the test does.
  std::unique_ptr<int, std::function<void(int*)>> reaper(&hold[1], [child](int* fd) {
    // Runs on each way out of the test, a failed ASSERT included. The wait after the kill leaves
    // no zombie behind.
    close(*fd);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  });
  char c;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  // This child has ended and been waited for before its pid is used, so that pid no longer names a
  // process.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(gone, waitpid(gone, nullptr, 0));
  Q9R_INTERNAL_PLAY theirs = {static_cast<uint64_t>(child), shared, static_cast<uint32_t>(size)};
  Q9R_INTERNAL_PLAY_EX dead = {static_cast<uint64_t>(gone), shared, static_cast<uint32_t>(size), zciALaw};
  Q9R_STREAM_BUFFER mine = {shared, static_cast<uint32_t>(size)};
  ASSERT_EQ(0, Stream(0, 101, &theirs));
  ASSERT_EQ(0, Stream(1, 117, &dead));
  ASSERT_EQ(0, Stream(2, 100, &mine));
  ASSERT_EQ(0, Stream(3, 101, &theirs));
  Bytes played[4];
  // Two blocks more than the 640 bytes need, to show the silence after the end.
  for (int k = 0; k < 12; ++k) {
    const Bytes b = Block();
    for (int s = 0; s < 4; ++s) played[s].insert(played[s].end(), b.begin() + s * 64, b.begin() + (s + 1) * 64);
    // Streams that read the child stop together; the others go on.
    if (k == 4) {
      // The process id travels in the parameter pointer itself, and object -1 addresses no single
      // channel. It comes after the fifth block, so channels 0 and 3 have played 5 * 64 bytes and
      // are silent for the other 7 blocks.
      Q9R_COMMAND stop = {-1, 210, reinterpret_cast<void*>(static_cast<uintptr_t>(child))};
      EXPECT_EQ(0, device->SendCommand(&stop));
    }
  }
  Bytes expected;
  for (size_t i = 0; i < size; ++i) expected.push_back(static_cast<uint8_t>(i * 3));
  EXPECT_EQ(Bytes(expected.begin(), expected.begin() + 5 * 64), Bytes(played[0].begin(), played[0].begin() + 5 * 64));
  EXPECT_EQ(Bytes(7 * 64, 0xD5), Bytes(played[0].begin() + 5 * 64, played[0].end()));
  EXPECT_EQ(played[0], played[3]);
  EXPECT_EQ(Bytes(12 * 64, 0xD5), played[1]);
  EXPECT_EQ(Bytes(shared, shared + size), Bytes(played[2].begin(), played[2].begin() + static_cast<long>(size)));
  const std::vector<SeenEvent> events = Events(*device);
  // The end event belongs to a playback that reached its end: channel 2 gets one, while the
  // stopped stream and the one whose process is gone get none.
  EXPECT_EQ(0, Count(events, 1, 36));
  EXPECT_EQ(0, Count(events, 0, 36));
  EXPECT_EQ(1, Count(events, 2, 36));
  EXPECT_NE(std::string::npos, AudioLog().find("ReadExternalMemory returned ZERO !!!"));
  delete[] shared;
}

TEST_F(Manager, AFullDiskGivesOneEventAndAFinalisedFile) {
  Make(2);
  const std::string dir = Path("small");
  ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
  // Mounting needs root privileges; without them the test fails here with the reason.
  ASSERT_EQ(0, mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k")) << strerror(errno);
  const std::string path = dir + "/rec.wav";
  ASSERT_EQ(0, device->Text(0, 99, path));
  std::vector<SeenEvent> events;
  // The bound is 4000 * 64 = 256000 bytes, about four times the size of the disk, so the loop ends
  // even if no event comes.
  for (int k = 0; k < 4000 && events.empty(); ++k) {
    Block([](int, int i) { return static_cast<uint8_t>(i); });
    events = Events(*device);
  }
  // Blocks keep arriving after the failure, and none of them may raise a second event.
  Play(0, 100);
  const std::vector<SeenEvent> later = Events(*device);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(244, events[0].code);
  EXPECT_EQ(0, events[0].object);
  EXPECT_TRUE(later.empty());
  EXPECT_FALSE(device->Audio()->GetStreamer(ztxReceive, 0)->IsActive());
  const Bytes file = Load(path);
  ASSERT_GT(file.size(), 58u);
  EXPECT_EQ(file.size() - 8, Get32(file, 4));
  EXPECT_EQ(file.size() - 58, Get32(file, 54));
  // A-law has one byte a sample, so soxi, reading the header on its own, must count as many
  // samples as there are data bytes.
  EXPECT_EQ(std::to_string(file.size() - 58) + "\n", Shell("soxi -s " + path));
  umount(dir.c_str());
}

TEST_F(Manager, FaxModeSendsTheModemsAudio) {
  Make(2);
  ASSERT_EQ(0, device->Text(0, 98, Tone("a.wav", 1)));
  device->SetFaxActivation(0, true);
  EXPECT_EQ(ZAudioStreamer::zsmFax, device->Audio()->GetStreamer(ztxTransmit, 0)->GetMode());
  EXPECT_EQ(Bytes(64, 0xD5), Slot(Block(), 0));  // the modem stand-in sends silence
  // Leaving fax mode does not bring the file back: both directions end up inactive.
  device->SetFaxActivation(0, false);
  EXPECT_FALSE(device->Audio()->GetStreamer(ztxTransmit, 0)->IsActive());
  EXPECT_FALSE(device->Audio()->GetStreamer(ztxReceive, 0)->IsActive());
}

// Commands from API threads while the audio thread moves blocks.
TEST_F(Manager, CommandsRaceTheBlocks) {
  // Command results go unchecked, since they depend on how the threads interleave. What is tested
  // is that the threads finish and the blocks keep moving.
  Make(8);
  device->SetAudioListeners(OnTx, OnRx);
  const std::string file = Tone("a.wav", 0.5);
  std::atomic<bool> stop{false};
  std::thread blocks([&] {
    Bytes b(8 * 64, 0x55);
    while (!stop.load()) {
      device->Audio()->UpdateData(b.data(), 64);
      // Much shorter than the 8 ms a block lasts in real time, so that more blocks meet the
      // commands.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::vector<std::thread> api;
  for (int t = 0; t < 4; ++t)
    api.emplace_back([&, t] {
      const Bytes data(640, 0x22);
      for (int i = 0; i < 300; ++i) {
        // The channel repeats after 8 steps and the command after 9, so 72 steps pair each command
        // with each channel, and 300 steps cover that about four times per thread. The offset by t
        // keeps the threads on different channels when they run in step.
        const int ch = (t * 2 + i) % 8;
        int32_t ms = 16;
        Q9R_STREAM_BUFFER b = {const_cast<uint8_t*>(data.data()), 640};
        switch (i % 9) {
          case 0: device->Text(ch, 98, file); break;
          case 1: device->Text(ch, 99, Path("r" + std::to_string(t) + ".wav")); break;
          case 2: device->Command(ch, 110, &ms); break;
          case 3: device->Command(ch, 120); break;
          case 4: device->Command(ch, 121, &b); break;
          case 5: device->Command(ch, 104); device->Command(ch, 106); break;
          case 6: device->Command(ch, 111); break;
          case 7: ms = 80; device->Command(ch, 112, &ms); break;
          default: device->Command(ch, 102); device->Command(ch, 103); break;
        }
      }
    });
  // The block thread is stopped only after the command threads are done, so blocks move for as
  // long as commands are sent.
  for (std::thread& t : api) t.join();
  stop.store(true);
  blocks.join();
  Events(*device);
  EXPECT_GT(device->Audio()->GetBlockCount(), 10u);
}

TEST_F(Manager, SoundCardWithoutItsLibrary) {
  Make(2);
  EXPECT_EQ(1, device->Command(1, 113));
  EXPECT_NE(std::string::npos, ApiLog().find("ZWaveLib.dll not found"));
  // Stopping succeeds even though the start failed.
  EXPECT_EQ(0, device->Command(1, 114));
}

}  // namespace
}  // namespace audio_test
