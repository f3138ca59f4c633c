// PIM register encapsulation units: the record of a unit request, checked
// and turned into the 28-byte outer header the unit's packets go in, and
// the input of the Register packets its decapsulation route delivers.

#include "netinet/if_pime.h"

#include "net/if_pimsubr.h"
#include "net/if_tunnel.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"

namespace {

constexpr uint8_t kProtoPim = 103, kProtoIgmp = 2;

// The one's-complement checksum of the 8 header bytes alone.
uint16_t header_cksum(const uint8_t *p) {
  uint32_t sum = 0;
  for (int i = 0; i < 8; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

extern "C" int pime_lladdr_parse(const uint8_t *rec, size_t avail, int pic_resident, struct pime_lladdr *out) {
  *out = {};
  if (rec == nullptr || avail < TUN_LLADDR_HEAD) return EINVAL;
  const unsigned len = rec[0], n = rec[9], s = rec[11];
  if (rec[1] != TUN_LLADDR_FAMILY || rec[8] != TUN_LLADDR_TYPE || rec[10] != TUN_IP_HDRLEN || s > 8) return EINVAL;
  if (len < 32 || len < TUN_LLADDR_HEAD + n + TUN_IP_HDRLEN + s + 2 || len > avail) return EINVAL;
  if (rec[4] > PIME_MAX_KEYBITS) return EINVAL;
  uint8_t *h = out->pl_hdr;
  memcpy(h, rec + TUN_LLADDR_HEAD + n, TUN_IP_HDRLEN);
  if (int e = tunnel_template_check(h, kProtoPim, kProtoIgmp)) return e;
  if (pic_resident) h[6] |= 0x40;
  const uint8_t *sel = rec + TUN_LLADDR_HEAD + n + TUN_IP_HDRLEN;
  uint8_t *p = h + TUN_IP_HDRLEN;
  memset(p, 0, 8);
  if (h[9] == kProtoPim) {
    p[0] = 0x21;  // version 2, Register
    p[4] = s >= 5 ? static_cast<uint8_t>(sel[4] & 0xc0) : 0;  // Border and Null-Register
  } else {
    p[0] = 0x14;  // version 1 in IGMP
    p[1] = 0x01;
    p[4] = 0x10;
  }
  const uint16_t c = header_cksum(p);
  p[2] = static_cast<uint8_t>(c >> 8);
  p[3] = static_cast<uint8_t>(c);
  const uint8_t floor = h[9] == kProtoPim ? 80 : 88;
  out->pl_keybits = rec[4] < floor ? floor : rec[4];
  memcpy(&out->pl_transport_table, sel + s, 2);
  return 0;
}

// Register packets a decapsulation route of a unit delivers.
extern "C" int pime_nhinput(rnh_t *nh, struct mbuf *m) { return pim_register_nhinput(nh, m); }
