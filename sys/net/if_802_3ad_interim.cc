// interim: the Ethernet tag routines' address parser and Ethernet OAM's
// link-fault queue are not built yet; the parser takes six colon-separated
// hexadecimal bytes, and the queue, never started, takes no PDU.

#include "net/if_queue.h"
#include "sys/cdefs.h"
#include "sys/types.h"

extern "C" {

__weak struct ifqueue ethoam_lfm_intrq;

__weak uint8_t *ether_aton(const char *text) {
  static uint8_t addr[6];
  if (text == nullptr) return nullptr;
  for (int i = 0; i < 6; i++) {
    unsigned v = 0;
    int digits = 0;
    for (; digits < 2; digits++, text++) {
      const char ch = *text;
      const int d = ch >= '0' && ch <= '9' ? ch - '0'
                    : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                    : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                             : -1;
      if (d < 0) break;
      v = v * 16 + static_cast<unsigned>(d);
    }
    if (digits == 0) return nullptr;
    addr[i] = static_cast<uint8_t>(v);
    if (i < 5 && *text++ != ':') return nullptr;
  }
  return *text == '\0' ? addr : nullptr;
}

}  // extern "C"
