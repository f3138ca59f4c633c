/*
 * Puts filter images into kernel memory and gives the filter code a clock and neighbours that a
 * test controls. check() builds a program's image, copies it with load() and runs the kernel's
 * check on it; the caller gets the image to free only when the check succeeds and out is given.
 * The wrapped time readers answer from one shared uptime, and the report listener and the reset
 * double append to one shared call list, so their order can be seen.
 */
#include "dfw_support.h"

#include <cstdio>
#include <sys/time.h>

#include "kernel_names.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/dfw_store.h"
#include "netrtsock/rtsock_dfw_msg.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "sys/malloc.h"
#include "sys/time.h"

namespace dfwt {

uint8_t *load(const std::vector<uint8_t> &bytes) {
  uint8_t *p = dfw_image_alloc(static_cast<uint32_t>(bytes.size()), M_WAITOK);
  if (!bytes.empty()) memcpy(p, bytes.data(), bytes.size());
  return p;
}

int check(const dfwb::Program &p, uint8_t **out, uint32_t *len) {
  std::vector<uint8_t> b = p.image();
  uint8_t *img = load(b);
  // One 16-bit slot per 4-byte word of the image, which covers the code section wherever it
  // starts; the extra slot keeps the buffer from being empty for images under 4 bytes.
  std::vector<uint16_t> scratch(b.size() / 4 + 1);
  int e = dfw_check_filter(static_cast<uint32_t>(b.size()), img, scratch.data());
  if (e != 0 || out == nullptr) {
    dfw_image_free(img);
    if (out) *out = nullptr;
    return e;
  }
  *out = img;
  if (len) *len = static_cast<uint32_t>(b.size());
  return 0;
}

std::vector<uint32_t> stats() { return std::vector<uint32_t>(dfw_stats, dfw_stats + DFW_NSTATS); }

// The clock the filter code reads: its readers are wrapped at link time
// (tests/net/CMakeLists.txt), so a test sets the uptime it wants.
namespace {
struct timeval uptime_now = {0, 0};
time_t uptime_latest = 0;
constexpr time_t kBootSecond = 1000000;
}  // namespace

void set_uptime(int64_t sec, int64_t usec) {
  uptime_now = {static_cast<time_t>(sec), static_cast<suseconds_t>(usec)};
  // Only moves forward, so pass_log_limit() lands past earlier times even after a case has set the
  // clock back.
  if (uptime_now.tv_sec > uptime_latest) uptime_latest = uptime_now.tv_sec;
}

void pass_log_limit() { set_uptime(uptime_latest + 2, 0); }

extern "C" void __wrap_getmicrouptime(struct timeval *tv) { *tv = uptime_now; }
extern "C" void __wrap_microtime(struct timeval *tv) {
  *tv = uptime_now;
  // Wall time runs a fixed 1000000 s ahead of uptime, so code that reads the wrong clock gets a
  // visibly different value.
  tv->tv_sec += kBootSecond;
}

uint32_t ld32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

uint32_t counter_offset(const uint8_t *img, uint32_t i) {
  // Counters follow the 344-byte header, the actions and the routing instances. With one action
  // (52) and one instance (133), counter 1 is at 344 + 52 + 133 + 144 = 673.
  return 344 + ld32(img + 284) + ld32(img + 288) + i * 144;
}

void replication_start() {
  static const bool started = [] {
    if (ifstate_num_types == 0) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (rts_ifstate_methods_of(RTS_IFS_DFW) == nullptr) rts_dfw_ifstate_init(nullptr);
    return true;
  }();
  (void)started;
}

engine_double &engine() {
  static engine_double e;
  return e;
}

}  // namespace dfwt

// A recording listener of the routing-socket filter reports, registered
// before the first case, and recording doubles of the engines.
extern "C" int rts_dfwmregister(int flag, int (*fn)(void *, int, int, uint32_t, uint32_t, const uint8_t *),
                                void *arg);
namespace {
int record_report(void *, int op, int af, uint32_t index, uint32_t len, const uint8_t *) {
  char b[64];
  snprintf(b, sizeof b, "report %d af %d index %u len %u", op, af, index, len);
  dfwt::engine().calls.push_back(b);
  return 0;
}
[[maybe_unused]] const bool report_listener = rts_dfwmregister(0, record_report, nullptr) == 1;
}  // namespace

extern "C" {
int __wrap_dfw_pfe_counter_reset(int af, uint32_t index, const char *, uint32_t) {
  dfwt::engine().reset_calls++;
  dfwt::engine().calls.push_back("pfe reset af " + std::to_string(af) + " index " +
                                 std::to_string(index));
  return dfwt::engine().reset_result;
}
}
