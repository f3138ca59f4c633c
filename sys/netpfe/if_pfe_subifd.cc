// Dialer sub-devices and the integrated-PIC rewrite. A sub-device holds a
// single unit and passes every change of it to the dialer that dials
// through it; packets the routing engine sends to an integrated PIC carry
// a 16-byte header naming the channel and unit to use.

#include "netpfe/if_pfe_subifd.h"

#include "libkern/patricia.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_var_req.h"
#include "net/if_pppoe.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// The master mask is the backup mask without 0x00601009, so a backup routing engine keeps those
// bits of a requested unit status and a master clears them.
constexpr uint32_t kBackupFlagMask = 0xF97EBCDFu;
constexpr uint32_t kMasterFlagMask = 0xF91EACD6u;
constexpr uint8_t kLinkPpp = 42, kLinkCisco = 43;
constexpr uint8_t kEncapCisco = 65, kEncapPpp = 64;
constexpr uint8_t kEncapPppoe = 63;
constexpr uint8_t kEncapFrPic = 39;
constexpr uint32_t kChangeFlags = 0x1, kChangeMtu = 32, kChangeSpeed = 0x40;
constexpr uint16_t kFrPorts[] = {18, 19, 52, 63, 75, 76, 93, 94, 95, 114, 115};
constexpr uint8_t kFrEncaps[] = {5, 10, 18, 28, 48, 49, 50};

bool backup() { return if_re_is_backup(); }
// Add and change both pass the requested status through here, so a change compares masked bits
// with masked bits and dropped bits never count as a difference.
uint32_t masked(uint32_t flags) { return flags & (backup() ? kBackupFlagMask : kMasterFlagMask); }
// The device's 64-bit speed: its low word first.
uint64_t device_speed(const ifd_t *ifd) {
  // The cast comes before the shift, since shifting a 32-bit word by 32 would be undefined. Words
  // {0x540BE400, 2} give 10,000,000,000.
  return static_cast<uint64_t>(ifd->ifd_media.ifm_words[1]) << 32 | ifd->ifd_media.ifm_words[0];
}

void put16(uint8_t *at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}

// The header of a device and unit, into a header already zero.
void fill_header(uint8_t *hdr, const ifd_t *ifd, const ifl_t *ifl, int mode) {
  // Byte 2 is written for mode 1 only, and several other bytes are never written, which is why the
  // header must arrive zeroed.
  if (mode == 1) hdr[2] = 0x60;
  put16(hdr + 8, ifd->ifd_chan_id);
  // The index goes out low half first, each half big-endian: index 0x00012345 puts 23 45 at bytes
  // 10 and 11, and 00 01 at bytes 12 and 13.
  put16(hdr + 10, static_cast<uint16_t>(ifl->ifl_index));
  put16(hdr + 12, static_cast<uint16_t>(ifl->ifl_index >> 16));
}

// Frees the packet and clears the caller's pointer, so the caller can't use or free it again, then
// hands the error through for a one-line return.
int drop(struct mbuf **mp, int error) {
  m_freem(*mp);
  *mp = nullptr;
  return error;
}

}  // namespace

extern "C" {

// ---- sub-device units ----

int subifd_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  // The dialer is told while the unit is attached: after ifl_attach on an add, before ifl_detach
  // on a delete. Its answer is ignored, so it can't stop either one.
  switch (op) {
    case IFOP_ADD: {
      if (ifl_findnext(ifd, nullptr) != nullptr) return EEXIST;  // a sub-device holds one unit
      if (req->ilr_subunit != 0) return EINVAL;
      auto *l = static_cast<ifl_t *>(malloc(sizeof(ifl_t), M_IFLOGICAL, M_WAITOK | M_ZERO));
      if (l == nullptr) return ENOMEM;
      l->ifl_subunit = req->ilr_subunit;
      l->ifl_status = masked(req->ilr_status);
      l->ifl_byte_d = req->ilr_byte_d;
      if (const struct ifl_encap_rec *e = req->ilr_encap; e != nullptr) {
        // A zero MTU in the record means the device's own MTU, as does a request without a record.
        l->ifl_mtu = e->ier_mtu != 0 ? e->ier_mtu : ifd->ifd_mtu;
        l->ifl_link_type = e->ier_link_type;
        l->ifl_encap = e->ier_encap;
      } else {
        l->ifl_mtu = ifd->ifd_mtu;
        l->ifl_link_type = kLinkPpp;
        l->ifl_encap = 0;
      }
      // A sub-device's unit speaks Cisco HDLC or else PPP.
      if (l->ifl_encap == kEncapCisco) {
        // Only encapsulation 65 keeps its value, paired with link type 43. Anything else, such as
        // 0 or 10, ends as encapsulation 64 with link type 42, whatever link type the record
        // named.
        l->ifl_link_type = kLinkCisco;
      } else {
        l->ifl_link_type = kLinkPpp;
        l->ifl_encap = kEncapPpp;
      }
      l->ifl_cfg_mtu = req->ilr_cfg_mtu;
      l->ifl_index = req->ilr_index;
      l->ifl_speed = req->ilr_speed != 0 ? req->ilr_speed : device_speed(ifd);
      // The tree is set up before the unit is attached and can be found by others.
      patricia_root_init(&l->ifl_ifvcs, 0, 4, 0);
      if (int e = ifl_attach(ifd, l); e != 0) {
        free(l, M_IFLOGICAL);
        return e;
      }
      (void)if_check_config_dialer_state(ifd, IFOP_ADD);
      if (out != nullptr) *out = l;
      return 0;
    }
    // Only the configured MTU, the speed and the status can change here; the encapsulation stays
    // as the add settled it.
    case IFOP_CHANGE: {
      uint32_t change = 0;
      if (req->ilr_cfg_mtu != 0 && req->ilr_cfg_mtu != ifl->ifl_cfg_mtu) {
        ifl->ifl_cfg_mtu = req->ilr_cfg_mtu;
        change |= kChangeMtu;
      }
      // Unlike a zero MTU, which leaves the old value, a zero speed returns the unit to the
      // device's speed.
      const uint64_t speed = req->ilr_speed != 0 ? req->ilr_speed : device_speed(ifd);
      if (speed != ifl->ifl_speed) {
        ifl->ifl_speed = speed;
        change |= kChangeSpeed;
      }
      if (const uint32_t flags = masked(req->ilr_status); flags != ifl->ifl_status) {
        ifl->ifl_status = flags;
        change |= kChangeFlags;
      }
      // All differences go out in one call: a new MTU and new flags together give 0x21. A request
      // that alters nothing notifies nobody.
      if (change != 0) ifl_change(ifl, change);
      if (out != nullptr) *out = ifl;
      return 0;
    }
    case IFOP_DELETE:
      if (ifl->ifl_iffs != nullptr) return EISCONN;  // families first
      (void)if_check_config_dialer_state(ifd, IFOP_DELETE);
      ifl_detach(ifl);
      free(ifl, M_IFLOGICAL);
      if (out != nullptr) *out = nullptr;
      return 0;
    default: return EOPNOTSUPP;
  }
}

// Goes from the sub-device to its dialer by name, then checks that the dialer points back before
// switching the channel. Where no channel can be set the result is 0 for a delete and 1 for other
// operations.
int if_check_config_dialer_state(ifd_t *sub, int op) {
  static const char kFn[] = "if_check_config_dialer_state";
  const int dflt = op != IFOP_DELETE;
  const struct if_dialer_ops *sub_ops = if_dialer_ops_of(sub);
  if (sub_ops == nullptr || sub_ops->name == nullptr) return dflt;
  // Zeroed so that a name operation that fills in nothing leaves a length of 0, which the lookup
  // refuses.
  struct if_dialer_name rec = {};
  sub_ops->name(sub, &rec);
  ifl_t *dl_ifl = nullptr;
  ifd_t *dl = if_sub_ifd_get_dialer(&rec, &dl_ifl);
  if (dl == nullptr || dl_ifl == nullptr || dl->ifd_porttype != IF_PFE_DIALER_PORTTYPE) return dflt;
  ifl_t *sub_ifl = nullptr;
  ifd_t *dialed = if_dl_get_subordinate(dl_ifl, &sub_ifl);
  const struct if_dialer_ops *dl_ops = if_dialer_ops_of(dl);
  // The dialer must currently dial through this very device; otherwise its channel is left alone.
  if (dialed != nullptr && sub_ifl != nullptr && dialed == sub && dl_ops != nullptr && dl_ops->chan_set != nullptr)
    return dl_ops->chan_set(dl, dl_ifl, sub, sub_ifl, op != IFOP_DELETE);
  kern_log(LOG_ERR, "\n%s: dialer %s chan_set is NULL\n", kFn, dl->ifd_name);
  return dflt;
}

// A device without the named unit is still returned, with *unit null, so callers must test both
// results.
ifd_t *if_sub_ifd_get_dialer(const struct if_dialer_name *rec, ifl_t **unit) {
  if (rec == nullptr || unit == nullptr) return nullptr;
  *unit = nullptr;
  // The length is checked against the buffer before the name is parsed, so parsing can't run past
  // it.
  if (rec->len == 0 || rec->len > sizeof rec->name) return nullptr;
  unsigned devlen = 0;
  uint32_t number = 0;
  if (if_fullname(rec->name, rec->len, &devlen, &number) != 0) return nullptr;
  ifd_t *ifd = ifd_find(rec->name, devlen);
  if (ifd == nullptr) return nullptr;
  *unit = ifl_find(ifd, number);
  return ifd;
}

// ---- the integrated-PIC rewrite ----

int if_pfe_is_pic_fr(const ifd_t *ifd) {
  bool port = false, encap = false;
  for (uint16_t p : kFrPorts) port |= ifd->ifd_porttype == p;
  for (uint8_t e : kFrEncaps) encap |= ifd->ifd_encap == e;
  // Both lists must match: port type 18 with encapsulation 10 qualifies, port type 18 with
  // encapsulation 39 does not.
  return port && encap;
}

// Replaces a dialer unit by its subordinate, or a PPPoE unit by the one beneath it, in one step
// only. The early returns leave hdr untouched, so the caller must have initialised it.
void if_pfe_gorsk_getrewrite(ifl_t *ifl, int mode, uint8_t *hdr) {
  if (ifl == nullptr) return;
  ifd_t *ifd = ifl->ifl_dev;
  if (ifd == nullptr) return;
  if (ifd->ifd_porttype == IF_PFE_DIALER_PORTTYPE) {
    ifl_t *sub_ifl = nullptr;
    ifd_t *sub = if_dl_get_subordinate(ifl, &sub_ifl);
    if (sub == nullptr || sub_ifl == nullptr) {
      kern_log(LOG_DEBUG, "subordinate ifd or ifl is NULL for dialer ifd(%s)\n", ifd->ifd_name);
      return;
    }
    ifd = sub;
    ifl = sub_ifl;
  } else if (ifl->ifl_encap == kEncapPppoe) {
    ifl_t *under = pppoe_uintf_find(ifl);
    if (under == nullptr || under->ifl_dev == nullptr) {
      kern_log(LOG_DEBUG, "underlying ifl NULL for PPPoE ifl(%d)\n", ifl->ifl_index);
      return;
    }
    ifl = under;
    ifd = under->ifl_dev;
  }
  memset(hdr, 0, IF_PFE_GORSK_HDR_LEN);
  fill_header(hdr, ifd, ifl, mode);
}

int gorsk_append_rewrite_info(struct mbuf **mp, ifl_t *ifl, ifd_t *ifd, int mode) {
  // Zeroed first: a unit whose subordinate or underlying unit is missing
  // gets no header written, and then carries zeroes, never stale bytes.
  uint8_t hdr[IF_PFE_GORSK_HDR_LEN] = {};
  // These devices use their first unit for the header, so ifl is ignored here and may be null.
  if (mode == 1 && (if_pfe_is_pic_fr(ifd) || ifd->ifd_encap == kEncapFrPic)) {
    ifl_t *first = ifl_findnext(ifd, nullptr);
    if (first == nullptr) return drop(mp, EINVAL);
    fill_header(hdr, ifd, first, mode);
  } else {
    if (ifl == nullptr) return drop(mp, EINVAL);
    if_pfe_gorsk_getrewrite(ifl, mode, hdr);
  }
  // The header is complete before room is made, so the earlier errors still hold the original
  // chain and free it through drop.
  struct mbuf *m = m_prepend_room(*mp, IF_PFE_GORSK_HDR_LEN, M_NOWAIT);
  if (m == nullptr) {
    *mp = nullptr;  // the chain is freed
    return ENOBUFS;
  }
  memcpy(mtod(m, uint8_t *), hdr, IF_PFE_GORSK_HDR_LEN);
  *mp = m;
  return 0;
}

}  // extern "C"
