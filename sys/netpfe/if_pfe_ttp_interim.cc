// interim: the forwarding-engine interface core and drivers (their device
// records and cookies) and the peer tables of the
// forwarding-engine peers are not built. Devices get their records from a
// small table the tests fill; the peer tables are a table of types in use
// and of ready peers' addresses; the drivers' routines record what they
// were given.

#include "net/if_ttp_consumers.h"
#include "netpfe/if_pfe_ttp.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

namespace {

constexpr int kDevices = 16, kTypes = 27, kIndexes = 64;
struct {
  ifd_t *ifd;
  struct pfe_ifd rec;
} devices[kDevices];
bool types_in_use[kTypes];
uint32_t ready_addr[kTypes][kIndexes];

}  // namespace

struct pfe_ifd *if_pfe_ifd_get(ifd_t *ifd) {
  for (auto &d : devices)
    if (ifd != nullptr && d.ifd == ifd) return &d.rec;
  return nullptr;
}

void pfe_test_ifd_set(ifd_t *ifd, const struct pfe_ifd *rec) {
  for (auto &d : devices)
    if (d.ifd == ifd) d.ifd = nullptr;
  if (rec == nullptr) return;
  for (auto &d : devices)
    if (d.ifd == nullptr) {
      d.ifd = ifd;
      d.rec = *rec;
      return;
    }
}

int peer_type_exists(uint32_t type) { return type < kTypes && types_in_use[type]; }

int pfe_peer_active_get_addr(uint32_t type, uint32_t index, uint32_t *addr) {
  if (type >= kTypes || index >= kIndexes || ready_addr[type][index] == 0) return EHOSTUNREACH;
  *addr = ready_addr[type][index];
  return 0;
}

void pfe_test_ttp_type(uint32_t type, int in_use) {
  if (type < kTypes) types_in_use[type] = in_use != 0;
}

void pfe_test_ttp_peer(uint32_t type, uint32_t index, uint32_t addr) {
  if (type < kTypes && index < kIndexes) ready_addr[type][index] = addr;
}

void pfe_test_ttp_reset(void) {
  for (auto &d : devices) d.ifd = nullptr;
  for (bool &t : types_in_use) t = false;
  for (auto &row : ready_addr)
    for (uint32_t &a : row) a = 0;
}

