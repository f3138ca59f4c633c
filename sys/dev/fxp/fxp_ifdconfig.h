#pragma once
// What the management Ethernet drivers share when a daemon changes a port:
// reading and writing the media record and checking it, and taking a new
// link-level address into the port's filters before the change is applied.

#include "net/if_802filter.h"
#include "net/if_dl.h"
#include "net/if_ethersubr.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "netrtsock/qrv_caps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/systm.h"

#include <cstdint>

namespace mgmt_ifd {

// The media record: speed (64-bit), MTU, then the duplex and three
// selector bytes, and the media word.
inline constexpr unsigned kMediaSpeed = 0, kMediaMtu = 8, kMediaDuplex = 14, kMediaSel1 = 15, kMediaSel2 = 16,
                          kMediaSel3 = 17, kMediaWord = 19;
inline constexpr uint16_t kMediaAuto = 0x4;
inline constexpr uint8_t kAfLink = 18;
// The status bits a change may set on a port, and on one whose state is
// replicated to the backup.
inline constexpr uint32_t kMask = 0xE6808F06, kMaskBackup = 0xE6838F0F;

inline uint8_t *media_bytes(ifmedia_t *m) { return reinterpret_cast<uint8_t *>(m); }
inline uint64_t media_speed(ifmedia_t *m) {
  uint64_t v;
  memcpy(&v, media_bytes(m) + kMediaSpeed, 8);
  return v;
}
inline uint16_t media_word(ifmedia_t *m) {
  uint16_t v;
  memcpy(&v, media_bytes(m) + kMediaWord, 2);
  return v;
}
inline void set_media(ifmedia_t *m, uint64_t speed, uint8_t duplex, uint16_t word) {
  memcpy(media_bytes(m) + kMediaSpeed, &speed, 8);
  media_bytes(m)[kMediaDuplex] = duplex;
  memcpy(media_bytes(m) + kMediaWord, &word, 2);
}

// Whether a requested media record is one the port can take: automatic or
// 10/100 Mb/s (and 1 Gb/s where the port has it), the Ethernet MTU, and
// selector bytes in range.
inline bool media_acceptable(ifmedia_t *m, bool gigabit) {
  const uint8_t *b = media_bytes(m);
  const uint64_t speed = media_speed(m);
  uint32_t mtu;
  memcpy(&mtu, b + kMediaMtu, 4);
  return (speed == 0 || speed == 10000000ull || speed == 100000000ull || (gigabit && speed == 1000000000ull)) &&
         (mtu == 0 || mtu == 1514) && b[kMediaDuplex] < 3 && b[kMediaSel1] < 4 && b[kMediaSel3] < 2 &&
         (b[kMediaSel2] == 0 || b[kMediaSel2] == 3);
}

// The new address of a link-level address record, or null when the record
// is malformed.
inline const uint8_t *lladdr_of(const struct sockaddr *sa) {
  const auto *b = reinterpret_cast<const uint8_t *>(sa);
  const unsigned len = b[0], nlen = b[SDL_NLEN];
  if (b[1] != kAfLink || len < SDL_DATA + 6 || b[SDL_ALEN] != 6 || len != nlen + SDL_DATA + 6) return nullptr;
  return b + SDL_DATA + nlen;
}

// Takes the address a change asks for: *newaddr is set to the new address,
// or to null when the request names none or the one the port already has.
// A new address replaces the current one in the port's device filters;
// the caller copies it into the port once the rest of the change holds.
// Returns EINVAL for a malformed record, or the filter's error.
inline int claim_lladdr(struct ether_ifd *ec, const struct sockaddr *sa, const uint8_t **newaddr, const char *who) {
  *newaddr = nullptr;
  if (sa == nullptr) return 0;
  const uint8_t *addr = lladdr_of(sa);
  if (addr == nullptr) return EINVAL;
  if (memcmp(addr, ec->ed_curaddr + SDL_DATA, 6) == 0) return 0;
  bool changed = false;
  void *entry = nullptr;
  if (int e = i802_filter_add(ec->ed_802_filters, 48, addr, I802FF_DEVICE, 0, &changed, &entry, nullptr); e != 0)
    return e;
  uint32_t slot;
  if (i802_filter_remove(ec->ed_802_filters, 48, ec->ed_curaddr + SDL_DATA, I802FF_DEVICE, &changed, &slot, &entry) !=
      0)
    panic("%s address change", who);
  *newaddr = addr;
  return 0;
}

// What a checked change asks of a port.
struct change_request {
  bool wide;               // the port's state is replicated to the backup
  uint32_t mask;           // the status bits the change may set
  uint32_t flags;          // the status the change asks for, within mask
  const uint8_t *newaddr;  // the new link-level address, or null
};

// Checks a change request for the port `ec` (whose media may be 1 Gb/s
// when `gigabit`) and takes its new address, as claim_lladdr does.
inline int begin_change(struct ether_ifd *ec, int op, struct ifdconfig_req *req, bool gigabit, const char *who,
                        change_request *c) {
  if (op != IFOP_CHANGE) return EOPNOTSUPP;
  if (req->idr_unused != nullptr) return ENOTTY;
  c->wide = !(ec->ed_ifd.ifd_kflags & IFDK_PRIVATE) && qrv_backup_replicated();
  c->mask = c->wide ? kMaskBackup : kMask;
  c->flags = req->idr_status & c->mask;
  if (req->idr_media != nullptr && !media_acceptable(req->idr_media, gigabit)) return EINVAL;
  return claim_lladdr(ec, req->idr_addr1, &c->newaddr, who);
}

}  // namespace mgmt_ifd
