// Fax engine layer: one T.30 fax call of the fax engine for one channel,
// fed and drained with A-law line audio, reporting its progress to one
// callback. A context is used by one caller at a time.
#pragma once

#include <stdint.h>

extern "C" {

typedef struct faxapp_s faxapp_t;

// (device, channel, user data, type, value); type 1's return value
// (1 = a next document was set) goes back to the engine.
typedef int (*faxapp_callback_t)(int device, int channel, int user_data, int type, int value);
typedef void (*faxapp_debug_handler_t)(char* tag, char* text);

enum {
  FAXAPP_CALL_FINISHED = 0,
  FAXAPP_NEXT_DOCUMENT = 1,
  FAXAPP_DIS_PENDING = 2,
  FAXAPP_PAGE_CONFIRMED = 3,
  FAXAPP_REMOTE_IDENT = 4,
  FAXAPP_PAGE_ERRORS = 5,
  FAXAPP_PAGE_INCOMPLETE = 6,
  FAXAPP_PAGE_RETRAIN = 7,
};

// Completion codes of the layer (the engine uses 0 to 61).
enum { FAXAPP_ERR_BADPAGE = 62, FAXAPP_ERR_NOPAGE = 63 };

faxapp_debug_handler_t faxapp_set_debug_handler(int level, faxapp_debug_handler_t handler);
faxapp_t* faxapp_transmit_init(int device, int channel, int rate, const char* ident, const char* file,
                               const char* header, int user_data, faxapp_callback_t callback);
faxapp_t* faxapp_receive_init(int device, int channel, int rate, const char* ident, const char* file, int user_data,
                              faxapp_callback_t callback);
int faxapp_transmit_more_documents(faxapp_t* fax, const char* file);
int faxapp_transmit(faxapp_t* fax, uint8_t* buffer, int len);
int faxapp_receive(faxapp_t* fax, const uint8_t* buffer, int len);
int faxapp_abort(faxapp_t* fax);
int faxapp_release(faxapp_t* fax);
int faxapp_ref(faxapp_t* fax);
int faxapp_unref(faxapp_t* fax);
int faxapp_set_gain_control(faxapp_t* fax, float gain);
float faxapp_get_gain_control(faxapp_t* fax);
char* faxapp_get_far_id(faxapp_t* fax, char* buffer);
}
