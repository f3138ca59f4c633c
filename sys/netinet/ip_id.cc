// Random IPv4 identifiers. A ring holds the last N identifiers handed out
// and a 65536-bit map marks the values in it, so a draw that would repeat
// one of them is drawn again; 0 is never handed out. The ring starts
// zero-filled: its first N evictions clear bit 0, which is never set.

#include "netinet/ip_id.h"

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Draws 16-bit identifiers and remembers the recent ones, in memory obtained at initialization, at
// a period change or at the first draw that finds none. One mutex covers each draw and each
// restart, so ring, map and ring position change together. A restart forgets the remembered
// values, so an earlier identifier may come up again at once.
MALLOC_DEFINE(M_IPID, "ipid", "randomized ip id state");

int ip_do_randomid = 0;
int random_id_collisions = 0;
int random_id_total = 0;
struct mtx ip_id_mtx;

namespace {

constexpr unsigned kIdBitsBytes = 65536 / 8;

// Guarded by ip_id_mtx.
int array_size = IP_ID_PERIOD_DEFAULT;
uint16_t *id_array;
uint8_t *id_bits;
int array_ptr;

// Byte v / 8, bit v % 8: value 13 is bit 5 of byte 1.
inline bool id_bit(uint16_t v) { return (id_bits[v >> 3] >> (v & 7)) & 1; }
inline void id_bit_set(uint16_t v) { id_bits[v >> 3] |= static_cast<uint8_t>(1u << (v & 7)); }
inline void id_bit_clear(uint16_t v) { id_bits[v >> 3] &= static_cast<uint8_t>(~(1u << (v & 7))); }

// The caller holds ip_id_mtx, hence the M_NOWAIT allocations, which may fail.
void initid_locked() {
  if (id_array != nullptr) {
    free(id_array, M_IPID);
    free(id_bits, M_IPID);
  }
  random_id_collisions = 0;
  random_id_total = 0;
  array_ptr = 0;
  id_array = static_cast<uint16_t *>(
      malloc(static_cast<size_t>(array_size) * sizeof(uint16_t), M_IPID, M_NOWAIT | M_ZERO));
  id_bits = static_cast<uint8_t *>(malloc(kIdBitsBytes, M_IPID, M_NOWAIT | M_ZERO));
  // Keeps both buffers or neither, so a null id_array alone tells ip_randomid to try again.
  if (id_array == nullptr || id_bits == nullptr) {
    if (id_array != nullptr) free(id_array, M_IPID);
    if (id_bits != nullptr) free(id_bits, M_IPID);
    id_array = nullptr;
    id_bits = nullptr;
  }
}

int sysctl_ip_id_change(SYSCTL_HANDLER_ARGS) {
  // Works on a copy, so a rejected period leaves array_size untouched.
  int period = array_size;
  int error = sysctl_handle_int(oidp, &period, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  return ip_id_set_period(period);
}

}  // namespace

MTX_SYSINIT(ip_id, &ip_id_mtx, "ip_id_mtx", MTX_DEF);

SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, OID_AUTO, random_id, CTLFLAG_RW, &ip_do_randomid, 0,
           "Assign random ip_id values");
SYSCTL_PROC(_net_inet_ip, OID_AUTO, random_id_period, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sysctl_ip_id_change, "I", "IP ID Array size");
SYSCTL_INT(_net_inet_ip, OID_AUTO, random_id_collisions, CTLFLAG_RD, &random_id_collisions, 0,
           "Count of IP ID collisions");
SYSCTL_INT(_net_inet_ip, OID_AUTO, random_id_total, CTLFLAG_RD, &random_id_total, 0,
           "Count of IP IDs created");

void ip_initid(void) {
  mtx_guard g(&ip_id_mtx);
  initid_locked();
}

int ip_id_set_period(int period) {
  if (period < IP_ID_PERIOD_MIN || period > IP_ID_PERIOD_MAX) return EINVAL;
  mtx_guard g(&ip_id_mtx);
  array_size = period;
  initid_locked();
  return 0;
}

uint16_t ip_randomid(void) {
  mtx_guard g(&ip_id_mtx);
  if (id_array == nullptr) initid_locked();
  if (id_array == nullptr) return 1;
  uint16_t v;
  // Ends quickly: at most 32768 of the 65536 values are marked, so about two draws suffice on
  // average even then.
  for (;;) {
    arc4rand(&v, sizeof v, 0);
    if (id_bit(v)) {
      random_id_collisions++;
      continue;
    }
    if (v != 0) break;
  }
  // The oldest value is released only after the draw was tested against it. With a period of 512,
  // a value can return 513 draws later at the earliest.
  id_bit_clear(id_array[array_ptr]);
  id_bit_set(v);
  id_array[array_ptr] = v;
  if (++array_ptr == array_size) array_ptr = 0;
  random_id_total++;
  return v;
}
