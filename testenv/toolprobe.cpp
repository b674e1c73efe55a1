// tools-probe: the tools' view of the installation, printed line by line.
//
//   tools-probe discover [--twice]
//     BoardInfo::queryDevices (twice with --twice), then every record
//     ("board I: bus=.. slot=.. serial=.. type=.. model=.. year=..
//     resources=.. links=.. channels=A,B version=.. format=..") and every
//     error ("error: TEXT"), then finalize.
//   tools-probe api [--strict] [ACTION...]
//     Q9RLibrary::checkAndLoad, Q9RAPI::start, every record of the
//     snapshot ("device D: ...", "link D L: ...", "channel D C: ..."), the
//     actions, Q9RAPI::stop ("stopped"). Actions:
//       --mixer-record D OBJECT TRACK SOURCE INDEX
//       --command D OBJECT CODE [TEXT]
//       --dsp D TYPE
//
// The q9r functions of this program are the tools' forwarders and are
// exported, as a tool's may be: the loaded library must not call them.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "BoardInfo.h"
#include "Q9RAPI.h"
#include "Q9RLibrary.h"

namespace {

void PrintBoards() {
  for (unsigned i = 0; i < BoardInfo::getDeviceCount(); ++i) {
    const BoardInfo* b = BoardInfo::getDevice(i);
    std::string channels;
    for (int c : b->channels) channels += (channels.empty() ? "" : ",") + std::to_string(c);
    printf("board %u: bus=%d slot=%d serial=%d type=%d model=%d year=%d resources=%d links=%d channels=%s "
           "version=%d format=%d\n",
           i, b->bus, b->slot, b->serial, b->type, b->model, b->year, b->resources, b->links, channels.c_str(),
           b->version, b->format);
  }
  for (const std::string& e : BoardInfo::_errors) printf("error: %s\n", e.c_str());
}

int Discover(const std::vector<std::string>& args) {
  const bool twice = args.size() > 0 && args[0] == "--twice";
  printf("queryDevices: %d\n", BoardInfo::queryDevices() ? 1 : 0);
  if (twice) printf("queryDevices: %d\n", BoardInfo::queryDevices() ? 1 : 0);
  printf("count: %u\n", BoardInfo::getDeviceCount());
  PrintBoards();
  BoardInfo::finalize();
  printf("count after finalize: %u\n", BoardInfo::getDeviceCount());
  return 0;
}

void PrintSnapshot(const Q9RAPI& api) {
  printf("devices: %u\n", api.device_count());
  for (unsigned d = 0; d < api.device_count(); ++d) {
    const Q9R_DEVICE_CONFIG& c = api.device(d);
    printf("device %u: type=%d links=%d channels=%d enabled=%d mixers=%d model=%d bus=%d slot=%d serial=%.12s\n", d,
           api.device_type(d), c.LinkCount, c.ChannelCount, c.EnabledChannels, c.MixerCount, c.DeviceModel, c.PciBus,
           c.PciSlot, c.SerialNumber);
    const std::vector<Q9R_LINK_CONFIG>& links = api.links(d);
    for (size_t l = 0; l < links.size(); ++l)
      printf("link %u %zu: signaling=%d incoming=%d callerid=%d channels=%d clock=%d text=%.24s\n", d, l,
             links[l].Signaling, links[l].IncomingDigits, links[l].CallerIdPosition, links[l].LinkChannels,
             links[l].ClockReference, links[l].LinkText);
    const std::vector<Q9R_CHANNEL_CONFIG>& channels = api.channels(d);
    for (size_t ch = 0; ch < channels.size(); ++ch)
      printf("channel %u %zu: signaling=%d features=%d\n", d, ch, channels[ch].Signaling,
             channels[ch].AutoEnabledFeatures);
  }
}

int Api(const std::vector<std::string>& args) {
  bool strict = false;
  for (const std::string& a : args) strict = strict || a == "--strict";
  if (!Q9RLibrary::checkAndLoad()) {
    printf("checkAndLoad: false\n");
    return 1;
  }
  Q9RAPI api(strict);
  try {
    api.start();
  } catch (const Q9RAPI::start_failed& e) {
    printf("start_failed: %s\n", e.text.c_str());
    api.stop();
    return 2;
  }
  PrintSnapshot(api);
  fflush(stdout);
  for (size_t i = 0; i < args.size(); ++i) {
    auto number = [&](size_t k) { return atoi(args.at(i + k).c_str()); };
    try {
      if (args[i] == "--mixer-record") {
        printf("mixerRecord: %d\n", api.mixerRecord(number(1), number(2), static_cast<uint8_t>(number(3)),
                                                    static_cast<ZMixerSource>(number(4)), number(5)));
        i += 5;
      } else if (args[i] == "--command") {
        const bool text = i + 4 < args.size() && args[i + 4].compare(0, 2, "--") != 0;
        printf("command: %d\n", text ? api.command(number(1), number(2), number(3), args[i + 4])
                                     : api.command(number(1), number(2), number(3)));
        i += text ? 4 : 3;
      } else if (args[i] == "--dsp") {
        printf("dsp: %d\n", api.get_dsp(number(1), static_cast<Q9RAPI::DspType>(number(2))));
        i += 2;
      }
    } catch (const Q9RAPI::failed_command& e) {
      printf("failed_command: code=%d device=%d object=%d status=%d\n", e.code, e.device, e.object, e.status);
    } catch (const Q9RAPI::failed_raw_command& e) {
      printf("failed_raw_command: device=%d dsp=%d status=%d\n", e.device, e.dsp, e.status);
    } catch (const Q9RAPI::invalid_device& e) {
      printf("invalid_device: %d\n", e.device);
    }
    fflush(stdout);
  }
  api.stop();
  printf("stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string> args(argv + (argc > 1 ? 2 : 1), argv + argc);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "discover") return Discover(args);
  if (mode == "api") return Api(args);
  fprintf(stderr, "usage: tools-probe discover [--twice] | api [--strict] [ACTION...]\n");
  return 64;
}
