// The member forms: the channel's signalling from the Q9RAPI snapshot.
#include "Q9RAPI.h"
#include "Verbose.h"

// Both methods take the channel's Signaling from mApi and pass it to the overload that words it; a
// throw inside the try yields a fixed text here and zsigInactive in event.
std::string Verbose::channelStatus(int32_t device, int32_t channel, int32_t state, Presentation presentation) const {
  try {
    return channelStatus(mApi.channel(device, channel).Signaling, state, presentation);
  } catch (...) {
    return presentation == HUMAN ? "Unknown" : "<unknown>";
  }
}

std::string Verbose::event(int32_t object, const Q9R_EVENT* e, R2CountryType country,
                           Presentation presentation) const {
  if (e) {
    try {
      return event(mApi.channel(e->DeviceId, object).Signaling, object, e, country, presentation);
    } catch (...) {
    }
  }
  // Reached with a null e too, which skips the lookup because DeviceId could not be read.
  return event(zsigInactive, object, e, country, presentation);
}
