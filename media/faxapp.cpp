/*
 * Runs fax calls on the spandsp T.30 engine, one faxapp_t for each call. A-law audio enters
 * through faxapp_receive and leaves through faxapp_transmit, and the engine's handlers, which run
 * inside those calls, follow the frames and report progress through the application's callback. A
 * transmit first converts its document into a TIFF file of its own, removed again on release.
 * Phase E or an abort marks the context released; after phase E the engine is freed once the
 * engine call has returned, and the context once its reference count is zero. The context has no
 * lock, so its calls must not overlap.
 */
#include "faxapp.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include <spandsp.h>

#include "ZTiffCopy.h"

namespace {

// Frame types without their lowest bit.
enum : uint8_t {
  kCsi = 0x40, kTsi = 0x42, kDis = 0x80, kDcs = 0x82, kCfr = 0x84, kFtt = 0x44,
  kMcf = 0x8C, kPip = 0xAC, kRtp = 0xCC, kPin = 0x2C, kRtn = 0x4C,
  kEop = 0x2E, kPriEop = 0x3E, kMps = 0x4E, kPriMps = 0x5E, kEom = 0x8E, kPriEom = 0x9E,
};

// The most samples one call takes, 128 ms at 8 samples per millisecond; both sample arrays have
// this size.
const int kMaxSamples = 1024;
// One second of audio, the longest stretch the power estimate uses.
const int kPowerSamples = 8000;

// A bit mask: a message passes when it shares a bit with its own mask. Level 1 lets through masks
// 1, 5 and 15 but not 2 or 4.
std::atomic<int> gLevel{0};
std::atomic<faxapp_debug_handler_t> gHandler{nullptr};

void Debug(int mask, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Debug(int mask, const char* format, ...) {
  faxapp_debug_handler_t h = gHandler.load();
  if (!h || !(gLevel.load() & mask)) return;
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  char tag[] = "FAXAPP";
  h(tag, text);
}

void EngineMessage(int, const char* text) {
  char line[1024];
  snprintf(line, sizeof line, "%s", text);
  size_t n = strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  Debug(15, "Fax log: %s", line);
}
void EngineError(const char* text) { Debug(15, "Fax error: %s", text); }

// Commands that close a page. The receiver's next MCF, RTP, RTN or PIN is a verdict on that page
// only when one of these came before it.
bool PostPageCommand(uint8_t f) {
  return f == kEop || f == kPriEop || f == kMps || f == kPriMps || f == kEom || f == kPriEom;
}

}  // namespace

struct faxapp_s {
  int device, channel, calling;
  char ident[21];
  char header[51];
  // Wanted signal level in dB, where 0 means no gain control.
  float gainTarget;
  fax_state_t* engine;
  char* fileName;
  // The converted file this context created (transmit).
  // (held open so that its inode cannot be reused by another file).
  int createdFd;
  dev_t createdDev;
  ino_t createdIno;
  // -1 until phase E stores the final code, so progress callbacks before that report -1.
  int result;
  time_t start;
  int duration;
  bool powerOn;
  // Running average of the scaled squared samples, taken over counted samples and at most wanted.
  double power;
  int counted, wanted;
  // Gain in dB worked out by EndPowerAnalysis; 0 leaves the samples alone.
  float gain;
  int16_t rxSamples[kMaxSamples], txSamples[kMaxSamples];
  bool paced;
  struct timespec paceStart;
  long frames;
  // Starts at 1 for the creator. Reaching 0 frees nothing by itself; AfterEngine does that once
  // the call is also over.
  int refs;
  faxapp_callback_t callback;
  int userData;
  char tag[32];
  // The call is over, by phase E or abort; the memory may live on.
  bool released;
  int documentPending;
  // Followed from the frames: a CSI or TSI not yet reported, the image
  // window (gain applies), the last command received, the page verdict.
  bool identPending;
  bool imageWindow;
  uint8_t lastCommand;
  // -1 before any verdict, 0 for an accepted page, FAXAPP_ERR_BADPAGE for a rejected one. Each
  // verdict replaces the last, so the final page decides.
  int pageCode;
};

namespace {

int Notify(faxapp_t* f, int type, int value) {
  return f->callback ? f->callback(f->device, f->channel, f->userData, type, value) : 0;
}

void RemoveConverted(faxapp_t* f) {
  if (f->createdFd < 0) return;
  struct stat st;
  // The file is unlinked only while the name still leads to the inode created here. lstat looks at
  // a link itself, not at its target, so a link put in its place does not match.
  if (lstat(f->fileName, &st) == 0 && st.st_dev == f->createdDev && st.st_ino == f->createdIno) unlink(f->fileName);
  close(f->createdFd);
  f->createdFd = -1;
}

// Creates the converted file beside `file` (never through a link; a
// leftover is replaced only when it is a regular file of this user) and
// converts into it: the page width, or -1.
int Convert(faxapp_t* f, const char* file) {
  // Every document of a call is converted under the same name, so the previous one goes first.
  RemoveConverted(f);
  int fd = -1;
  // The second attempt follows only after a leftover has been unlinked; any other failure ends the
  // loop at once.
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = open(f->fileName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST || attempt) break;
    struct stat st;
    if (lstat(f->fileName, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        unlink(f->fileName) != 0)
      break;
  }
  if (fd < 0) return -1;
  struct stat st;
  // tiffcp_main_fd closes the descriptor it is given, so a duplicate is kept to hold the inode
  // until RemoveConverted.
  const int held = fstat(fd, &st) == 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (held < 0) {
    close(fd);
    unlink(f->fileName);
    return -1;
  }
  f->createdFd = held;
  f->createdDev = st.st_dev;
  f->createdIno = st.st_ino;
  char a0[] = "tiffcp", a1[] = "-c", a2[] = "g3:1d:fill", a3[] = "-r", a4[] = "20000";
  // Follows the tiffcp tool's command line: Group 3 one-dimensional coding with fill bits, and
  // strips of up to 20000 rows. The count of 7 passed below leaves out the closing null.
  char* argv[] = {a0, a1, a2, a3, a4, const_cast<char*>(file), f->fileName, nullptr};
  const int width = tiffcp_main_fd(7, argv, fd);
  if (width < 0) RemoveConverted(f);
  return width < 0 ? -1 : width;
}

faxapp_t* Allocate(int device, int channel, int calling, int userData, faxapp_callback_t callback) {
  faxapp_t* f = static_cast<faxapp_t*>(calloc(1, sizeof(faxapp_t)));
  if (!f) return nullptr;
  f->device = device;
  f->channel = channel;
  f->calling = calling;
  f->result = -1;
  f->refs = 1;
  f->userData = userData;
  f->callback = callback;
  f->pageCode = -1;
  // calloc leaves 0 here, which is a valid descriptor number; RemoveConverted would take it for a
  // created file and close it.
  f->createdFd = -1;
  snprintf(f->tag, sizeof f->tag, "Device: %d Canal: %d", device, channel);
  return f;
}

void Statistics(faxapp_t* f, t30_stats_t* st) {
  t30_get_transfer_statistics(fax_get_t30_state(f->engine), st);
}

int PhaseB(t30_state_t*, void* user, int frame) {
  faxapp_t* f = static_cast<faxapp_t*>(user);
  if (!f) return T30_ERR_OK;
  Debug(5, "%s: Device: %d Canal: %d - Fase B frame: %s", "phase_b_handler", f->device, f->channel,
        t30_frametype(static_cast<uint8_t>(frame)));
  // A received identity is reported once, here or in Frame at the next frame of another type,
  // whichever comes first.
  if (f->identPending) {
    f->identPending = false;
    Notify(f, FAXAPP_REMOTE_IDENT, f->result);
  }
  return T30_ERR_OK;
}

int PhaseD(t30_state_t*, void* user, int frame) {
  faxapp_t* f = static_cast<faxapp_t*>(user);
  if (!f) return T30_ERR_OK;
  t30_stats_t st;
  Statistics(f, &st);
  Debug(5, "%s: Device: %d Canal: %d - Fase D frame: %s", "phase_d_handler", f->device, f->channel,
        t30_frametype(static_cast<uint8_t>(frame)));
  Debug(5, "Pages:              %i", f->calling ? st.pages_tx : st.pages_rx);
  Debug(5, "Image size:         %i x %i", st.width, st.length);
  Debug(5, "Image resolution    %i x %i", st.x_resolution, st.y_resolution);
  Debug(5, "Transfer Rate:      %i", st.bit_rate);
  Debug(5, "Bad rows            %i", st.bad_rows);
  Debug(5, "Longest bad row run %i", st.longest_bad_row_run);
  Debug(5, "Compression type    %i", st.encoding);
  return T30_ERR_OK;
}

// Turns the average power into dB and derives the gain from it. A steady sample size of 1024
// averages 4 * 1024 * 1024 = 2^22; times 2^-32 that is 2^-10, or about -30.1 dB. With a target of
// -20 the gain becomes 10.1 dB. A signal already at or above the target gets none.
void EndPowerAnalysis(faxapp_t* f) {
  if (!f->powerOn) return;
  f->powerOn = false;
  // The tiny addend keeps the logarithm defined on pure silence, which comes out as -300 dB.
  const double estimate = 10 * log10(f->power * pow(2.0, -32) + 1e-30);
  Debug(5, "%s: Device: %d Canal: %d - Potencia estimada: %02.2f dB", "faxapp_receive", f->device, f->channel,
        estimate);
  if (f->gainTarget != 0) {
    if (f->gainTarget > estimate) f->gain = static_cast<float>(f->gainTarget - estimate);
    Debug(5, "%s: Device: %d Canal: %d - Ganho %02.2f dB aplicado", "faxapp_receive", f->device, f->channel,
          static_cast<double>(f->gain));
  }
}

void Frame(t30_state_t*, void* user, int incoming, const uint8_t* msg, int len) {
  faxapp_t* f = static_cast<faxapp_t*>(user);
  // The type is the third byte, after the HDLC address and control bytes, so shorter frames carry
  // none.
  if (!f || len < 3) return;
  const uint8_t type = msg[2] & 0xFE;
  if (incoming) {
    // Any control frame from the other side means the image has ended. A window still open at
    // phase E therefore means that the call broke off within a page.
    f->imageWindow = false;
    if (f->identPending && type != kCsi && type != kTsi) {
      f->identPending = false;
      Notify(f, FAXAPP_REMOTE_IDENT, f->result);
    }
    if (type == kCsi || type == kTsi) f->identPending = true;
    if (type == kDis && f->documentPending) Notify(f, FAXAPP_DIS_PENDING, f->result);
    // Measuring starts at DCS and ends when CFR or FTT is sent, so it covers the training signal
    // between them. Once samples have been counted, a later DCS does not start it again.
    if (type == kDcs && f->counted == 0) {
      f->powerOn = true;
      f->power = 0;
      f->counted = 0;
      f->wanted = kPowerSamples;
    }
    if (f->calling) {
      if (type == kMcf || type == kPip || type == kRtp) {
        f->pageCode = 0;
        Notify(f, FAXAPP_PAGE_CONFIRMED, f->result);
      } else if (type == kPin || type == kRtn) {
        f->pageCode = FAXAPP_ERR_BADPAGE;
      }
    }
    // Kept for the outgoing branch below, where the meaning of an answer depends on the command it
    // answers.
    f->lastCommand = type;
    return;
  }
  if (type == kCfr || type == kFtt) EndPowerAnalysis(f);
  if (f->calling) return;
  const bool answersPage = PostPageCommand(f->lastCommand);
  // Image data comes next after CFR, or after a page is accepted with another announced by MPS.
  // After EOM or EOP the window stays closed, since control frames follow.
  if (type == kCfr || ((type == kMcf || type == kRtp) && (f->lastCommand == kMps || f->lastCommand == kPriMps)))
    f->imageWindow = true;
  if (!answersPage) return;
  if (type == kMcf || type == kRtp) {
    f->pageCode = 0;
  } else if (type == kRtn || type == kPin) {
    f->pageCode = FAXAPP_ERR_BADPAGE;
  }
  if (type == kRtn) {
    Debug(2, "Device: %d Canal: %d - problema na qualidade da p\xe1gina", f->device, f->channel);
    Notify(f, FAXAPP_PAGE_ERRORS, T30_ERR_OK);
  } else if (type == kRtp) {
    Debug(2, "Device: %d Canal: %d - problema na qualidade da p\xe1gina", f->device, f->channel);
    Notify(f, FAXAPP_PAGE_RETRAIN, 1);
  }
}

// Phase E also ends the call: the engine itself is freed once the
// fax_rx/fax_tx running this has returned.
void PhaseE(t30_state_t*, void* user, int code) {
  faxapp_t* f = static_cast<faxapp_t*>(user);
  if (!f || f->released) return;
  // The engine can end without error although the last page was rejected; the page verdict then
  // becomes the result.
  if (code == T30_ERR_OK && f->pageCode >= 0) code = f->pageCode;
  f->result = code;
  f->duration = static_cast<int>(time(nullptr) - f->start);
  t30_stats_t st;
  Statistics(f, &st);
  const int pages = f->calling ? st.pages_tx : st.pages_rx;
  char far[21], local[21];
  faxapp_get_far_id(f, far);
  snprintf(local, sizeof local, "%s", f->ident);
  if (pages > 0 && f->result == 0) {
    Debug(2, "%s: Device: %d Canal: %d - Fax %s com sucesso", "phase_e_handler", f->device, f->channel,
          f->calling ? "transmitido" : "recebido");
    Debug(2, "Remote station id: %s", far);
    Debug(2, "Local station id:  %s", local);
    Debug(2, "Pages transferred: %i", pages);
    Debug(2, "Transfer Rate:     %i", st.bit_rate);
    Debug(2, "Duration (sec):    %i", f->duration);
  } else {
    // A call that ends cleanly without transferring a page still counts as failed.
    if (pages == 0 && f->result == 0) f->result = FAXAPP_ERR_NOPAGE;
    Debug(2, "%s: Req: %d Dev: %d - Fax falhou: %d (%s)", "phase_e_handler", f->device, f->channel, f->result,
          t30_completion_code_to_str(f->result));
  }
  if (!f->calling && f->imageWindow) {
    Debug(2, "Device: %d Canal: %d - problema na qualidade da p\xe1gina", f->device, f->channel);
    Notify(f, FAXAPP_PAGE_INCOMPLETE, 0);
  }
  Debug(2, "Device: %d Canal: %d - Chamada encerrada", f->device, f->channel);
  // Set before the last callback, so that a faxapp_abort made from it returns -1 instead of
  // freeing the engine that is still running this handler.
  f->released = true;
  Notify(f, FAXAPP_CALL_FINISHED, f->result);
}

int Document(t30_state_t* s, void* user, int) {
  faxapp_t* f = static_cast<faxapp_t*>(user);
  if (!f) return 0;
  // The finished file is taken off the engine before the application is asked for another. A
  // nonzero answer keeps the call open, and documentPending stays set until
  // faxapp_transmit_more_documents supplies the file.
  t30_set_tx_file(s, "", -1, -1);
  f->documentPending = Notify(f, FAXAPP_NEXT_DOCUMENT, f->result);
  return f->documentPending;
}

void Setup(faxapp_t* f, int rate, const char* ident) {
  t30_state_t* t30 = fax_get_t30_state(f->engine);
  // V.27ter covers speeds up to 4800 bit/s; V.29 is offered in addition for anything above, such
  // as 9600.
  t30_set_supported_modems(t30, rate <= 4800 ? T30_SUPPORT_V27TER : T30_SUPPORT_V27TER | T30_SUPPORT_V29);
  // Pages of the three fax widths, any length.
  t30_set_supported_image_sizes(t30, T30_SUPPORT_215MM_WIDTH | T30_SUPPORT_255MM_WIDTH | T30_SUPPORT_303MM_WIDTH |
                                         T30_SUPPORT_UNLIMITED_LENGTH | T30_SUPPORT_A4_LENGTH |
                                         T30_SUPPORT_B4_LENGTH | T30_SUPPORT_US_LETTER_LENGTH |
                                         T30_SUPPORT_US_LEGAL_LENGTH);
  logging_state_t* logs[] = {fax_get_logging_state(f->engine), t30_get_logging_state(t30)};
  for (logging_state_t* l : logs) {
    // Everything but the date and the sample time: the engine formats both
    // through gmtime's shared buffer, which two channels' threads would race
    // for (the log lines carry their own time).
    span_log_set_level(l, 0xffff & ~(SPAN_LOG_SHOW_DATE | SPAN_LOG_SHOW_SAMPLE_TIME));
    span_log_set_tag(l, f->tag);
    span_log_set_message_handler(l, EngineMessage);
    span_log_set_error_handler(l, EngineError);
  }
  span_set_message_handler(EngineMessage);
  span_set_error_handler(EngineError);
  if (ident) {
    snprintf(f->ident, sizeof f->ident, "%s", ident);
    t30_set_tx_ident(t30, f->ident);
  }
  t30_set_phase_b_handler(t30, PhaseB, f);
  t30_set_phase_d_handler(t30, PhaseD, f);
  t30_set_phase_e_handler(t30, PhaseE, f);
  // Each handler gets the context as its user pointer, so the context must outlive the engine.
  t30_set_real_time_frame_handler(t30, Frame, f);
  f->start = time(nullptr);
}

// After an engine call: the engine of a finished call is freed, and the
// context too once nobody holds a reference.
bool AfterEngine(faxapp_t* f) {
  if (f->released && f->engine) {
    fax_free(f->engine);
    f->engine = nullptr;
  }
  // True tells the caller that the context has been freed and must not be touched again.
  if (f->refs == 0 && f->released) {
    faxapp_release(f);
    return true;
  }
  return false;
}

long MsSince(const struct timespec& t) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s gives 1000 - 800 =
  // 200 ms. The monotonic clock keeps changes of the system time out of the pacing.
  return (now.tv_sec - t.tv_sec) * 1000L + (now.tv_nsec - t.tv_nsec) / 1000000L;
}

}  // namespace

extern "C" {

faxapp_debug_handler_t faxapp_set_debug_handler(int level, faxapp_debug_handler_t handler) {
  gLevel.store(level);
  gHandler.store(handler);
  // Returns the handler just set, not the one it replaced.
  return handler;
}

faxapp_t* faxapp_transmit_init(int device, int channel, int rate, const char* ident, const char* file,
                               const char* header, int userData, faxapp_callback_t callback) {
  if (!file) return nullptr;
  faxapp_t* f = Allocate(device, channel, 1, userData, callback);
  if (!f) return nullptr;
  // The first snprintf only measures. Device 1 and channel 12 turn a.tif into a.tif.0001.0012, so
  // channels sending the same document at once do not share a converted file.
  const int n = snprintf(nullptr, 0, "%s.%04d.%04d", file, device, channel);
  f->fileName = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (!f->fileName) {
    free(f);
    return nullptr;
  }
  snprintf(f->fileName, static_cast<size_t>(n) + 1, "%s.%04d.%04d", file, device, channel);
  if (Convert(f, file) < 0) {
    free(f->fileName);
    free(f);
    return nullptr;
  }
  Debug(1, "%s: Device: %d Canal: %d Inicia transmissao de fax", "faxapp_transmit_init", device, channel);
  f->engine = fax_init(nullptr, 1);
  if (!f->engine) {
    RemoveConverted(f);
    free(f->fileName);
    free(f);
    return nullptr;
  }
  Setup(f, rate, ident);
  t30_state_t* t30 = fax_get_t30_state(f->engine);
  if (header) {
    snprintf(f->header, sizeof f->header, "%s", header);
    t30_set_tx_page_header_info(t30, f->header);
  }
  // The two -1 values set no first or last page, so the whole file is sent.
  t30_set_tx_file(t30, f->fileName, -1, -1);
  t30_set_document_handler(t30, Document, f);
  return f;
}

faxapp_t* faxapp_receive_init(int device, int channel, int rate, const char* ident, const char* file, int userData,
                              faxapp_callback_t callback) {
  if (!file) return nullptr;
  faxapp_t* f = Allocate(device, channel, 0, userData, callback);
  if (!f) return nullptr;
  f->fileName = strdup(file);
  if (!f->fileName) {
    free(f);
    return nullptr;
  }
  Debug(1, "%s: Device: %d Canal: %d Inicia recepcao de fax", "faxapp_receive_init", device, channel);
  f->engine = fax_init(nullptr, 0);
  if (!f->engine) {
    free(f->fileName);
    free(f);
    return nullptr;
  }
  Setup(f, rate, ident);
  t30_set_rx_file(fax_get_t30_state(f->engine), f->fileName, -1);
  return f;
}

int faxapp_transmit_more_documents(faxapp_t* f, const char* file) {
  if (!f || !file || !f->calling || !f->engine) return -1;
  // Convert deletes the previous converted file before anything else, so this may be called only
  // once the engine has finished with it. On failure documentPending stays set and another file
  // can be tried.
  if (Convert(f, file) < 0) return -1;
  t30_set_tx_file(fax_get_t30_state(f->engine), f->fileName, -1, -1);
  f->documentPending = 0;
  return 0;
}

int faxapp_transmit(faxapp_t* f, uint8_t* buffer, int n) {
  if (!f || !buffer || n <= 0) return 0;
  if (n > kMaxSamples) {
    Debug(4, "%s: Device: %d Canal: %d - Limita tamanho do frame a %d amostras", "faxapp_transmit", f->device,
          f->channel, kMaxSamples);
    n = kMaxSamples;
  }
  const long frameMs = n / 8 > 0 ? n / 8 : 1;
  // The pace clock starts with the first frame, so time spent before it does not count as delay.
  if (!f->paced) {
    f->paced = true;
    clock_gettime(CLOCK_MONOTONIC, &f->paceStart);
    f->frames = -1;
  }
  // Whatever the engine does not fill, or all of it once the engine is gone, goes out as silence.
  memset(f->txSamples, 0, sizeof f->txSamples);
  if (f->engine) fax_tx(f->engine, f->txSamples, n);
  for (int i = 0; i < n; ++i) buffer[i] = linear_to_alaw(f->txSamples[i]);
  const long before = f->frames++;
  // The context may be gone here, so the pacing result below is worked out only if it still
  // exists.
  if (AfterEngine(f)) return 0;
  // Tells how many frames the caller is behind, or ahead if negative, assuming the same n on every
  // call. With 160 samples a frame lasts 20 ms: on the 11th call frames was 9, and after 260 ms
  // the result is 13 - 9 - 1 = 3.
  return static_cast<int>(MsSince(f->paceStart) / frameMs - before - 1);
}

int faxapp_receive(faxapp_t* f, const uint8_t* buffer, int n) {
  if (!f || !buffer) return -1;
  if (n > kMaxSamples) {
    Debug(4, "%s: Device: %d Canal: %d - Limita tamanho do frame a %d amostras", "faxapp_receive", f->device,
          f->channel, kMaxSamples);
    n = kMaxSamples;
  }
  for (int i = 0; i < n; ++i) f->rxSamples[i] = alaw_to_linear(buffer[i]);
  if (f->powerOn)
    for (int i = 0; i < n && f->counted < f->wanted; ++i) {
      const double s = f->rxSamples[i];
      // Each sample moves the average by a sixteenth. The factor 4 brings a full-scale sample to
      // about 2^32, which EndPowerAnalysis reads as 0 dB. This runs before the gain, so the raw
      // signal is measured.
      f->power = 0.9375 * f->power + 0.0625 * (4 * s * s);
      ++f->counted;
    }
  if (f->gain != 0 && f->imageWindow) {
    // Decibels become an amplitude factor: 20 dB gives 10, 6 dB about 2.
    const double k = pow(10.0, f->gain / 20.0);
    for (int i = 0; i < n; ++i) {
      const long v = lround(f->rxSamples[i] * k);
      // Clipped at the 16-bit limits, because a sample of 20000 doubled to 40000 would otherwise
      // wrap to a negative value.
      f->rxSamples[i] = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
  }
  if (f->engine && n > 0) fax_rx(f->engine, f->rxSamples, n);
  AfterEngine(f);
  return 0;
}

int faxapp_abort(faxapp_t* f) {
  if (!f || f->released) return -1;
  // Set first, so that PhaseE would return without reporting anything. The engine is freed right
  // here, so this must not be called from a callback during the call.
  f->released = true;
  if (f->engine) {
    fax_free(f->engine);
    f->engine = nullptr;
  }
  return faxapp_release(f);
}

// Frees the context whatever its reference count, so no one may still hold the pointer and no
// callback may call it. The engine goes first because its handlers point to the context.
int faxapp_release(faxapp_t* f) {
  if (!f) return -1;
  if (f->engine) {
    fax_free(f->engine);
    f->engine = nullptr;
  }
  // Only a transmit owns its file; a received document is left for the application.
  if (f->calling && f->fileName) {
    Debug(1, "%s: Device: %d Canal: %d - Remove arquivo '%s'", "faxapp_release", f->device, f->channel, f->fileName);
    RemoveConverted(f);
  }
  free(f->fileName);
  free(f);
  return 0;
}

int faxapp_ref(faxapp_t* f) {
  // A count that has reached zero cannot be raised again, since the next engine call may free the
  // context.
  if (!f || f->refs == 0) return -1;
  ++f->refs;
  return 0;
}

// Never frees the context itself. When the call is over and the count drops to 0, the next
// faxapp_receive or faxapp_transmit does it through AfterEngine.
int faxapp_unref(faxapp_t* f) {
  if (!f || f->refs == 0) return -1;
  --f->refs;
  return 0;
}

int faxapp_set_gain_control(faxapp_t* f, float gain) {
  // Zero lies outside the range, so gain control cannot be switched off again once set. The target
  // takes effect only if it is set before the power analysis ends.
  if (!f || gain < -48 || gain > -10) return -1;
  f->gainTarget = gain;
  return 0;
}

float faxapp_get_gain_control(faxapp_t* f) { return f ? f->gainTarget : 0; }

char* faxapp_get_far_id(faxapp_t* f, char* buffer) {
  if (!f || !buffer) return nullptr;
  const char* id = f->engine ? t30_get_rx_ident(fax_get_t30_state(f->engine)) : nullptr;
  // The buffer must hold 21 bytes, 20 characters and a zero. The identity comes from the engine,
  // so it can still be read in the FAXAPP_CALL_FINISHED callback but is empty once the engine has
  // been freed.
  snprintf(buffer, 21, "%s", id ? id : "");
  return buffer;
}

}  // extern "C"
