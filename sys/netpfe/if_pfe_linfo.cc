// The forwarding side's share of a unit's routing-socket information: the
// unit's options, its redundancy and switchover state, its PPP counters
// and what the link layers behind it add (multilink, LLC2, user-space
// PPP, IPsec, shared uplink), and the channel of a DLCI unit.

#include "net/if_llc2.h"
#include "net/if_mlsubr.h"
#include "net/if_pointchange.h"
#include "net/if_ppp.h"
#include "net/if_pred.h"
#include "net/if_var_req.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_controller_op.h"
#include "net/if_spppsubr.h"
#include "net/if_uppp_state.h"
#include "net/if_uppp_options.h"
#include "netinet/if_ipsec_if.h"
#include "netpfe/if_pfe_media.h"
#include "sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint16_t kTlvOptions = 4, kTlvRedundancy = 167, kTlvSwitchover = 175, kTlvPppStats = 31;
constexpr uint16_t kOptionsLen = 22, kRedundancyLen = 72, kSwitchoverLen = 8, kPppStatsLen = 28;
constexpr unsigned kRedundancyValue = 68;  // name, unit and configured status
constexpr unsigned kPppStatsValue = PPP_ENCAP_STATS_WORDS * sizeof(uint32_t);

constexpr unsigned step4(unsigned n) { return (n + 3) & ~3u; }

bool ppp_counted(ifl_t *ifl) { return is_ppp_ifl(ifl) && ifl->ifl_encap == 12; }

// One TLV {u16 type, u16 length, value} in host order at *at; the cursor
// moves by the length rounded to four.
void put_tlv(uint8_t *base, unsigned *at, uint16_t type, uint16_t len, const void *value, unsigned vlen) {
  uint8_t *p = base + *at;
  memcpy(p, &type, 2);
  memcpy(p + 2, &len, 2);
  memset(p + 4, 0, step4(len) - 4);
  if (value != nullptr) memcpy(p + 4, value, vlen);
  *at += step4(len);
}

unsigned linfo_len(int op, ifl_t *ifl) {
  unsigned len = ifl->ifl_pfe != nullptr ? step4(kOptionsLen) : 0;
  if (op == IFOP_DELETE) return len;
  if (ifl->ifl_redundancy != nullptr) len += step4(kRedundancyLen) + step4(kSwitchoverLen);
  if (ppp_counted(ifl)) len += step4(kPppStatsLen);
  if (is_ml_link_ifl(ifl)) len += ml_iflinfo(op, ifl, nullptr, len, 0);
  return len;
}

unsigned linfo_tlvs(int op, ifl_t *ifl, struct ifd_devinfo_buf *info) {
  auto *base = static_cast<uint8_t *>(info->idb_data);
  unsigned at = 0;
  if (ifl->ifl_pfe != nullptr) put_tlv(base, &at, kTlvOptions, kOptionsLen, ifl->ifl_pfe->opts, sizeof(ifl->ifl_pfe->opts));
  if (op != IFOP_DELETE) {
    if (const auto *r = static_cast<const struct ifl_redundancy *>(ifl->ifl_redundancy)) {
      put_tlv(base, &at, kTlvRedundancy, kRedundancyLen, r, kRedundancyValue);
      const uint32_t switchover = r->ifr_words[0];
      put_tlv(base, &at, kTlvSwitchover, kSwitchoverLen, &switchover, sizeof(switchover));
    }
    if (ppp_counted(ifl)) {
      put_tlv(base, &at, kTlvPppStats, kPppStatsLen, ppp_ifl_encap_stats(ifl), kPppStatsValue);
      info->idb_len = static_cast<uint16_t>(at);
    }
    if (is_ml_link_ifl(ifl)) at += ml_iflinfo(op, ifl, info, at, 0);
  }
  return at;
}

// The encoded form: items the link layers add to the message.
void linfo_items(int op, ifl_t *ifl, struct ifd_devinfo_buf *info) {
  if (is_llc2_ifl(ifl)) (void)if_llc2_options_info(ifl, info);
  if (is_ppp_ifl(ifl)) {
    (void)uppp_ifl_info(op, ifl, info);
    (void)uppp_ifl_ppp_options_info(ifl, info);
  }
  if (ifl->ifl_dev->ifd_media.ifd_link == 23) (void)ipsec_iflinfo(op, ifl, info);
  if (ifl->ifl_dev->ifd_sul != nullptr) {
    const struct if_pfe_sul_apis *sul = if_pfe_drv_sul_get_apis();
    if (sul != nullptr && sul->ifl_info != nullptr) sul->ifl_info(op, ifl, info);
  }
}

}  // namespace

int if_pfe_linfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info) {
  if (info == nullptr) return static_cast<int>(linfo_len(op, ifl));
  if (info->idb_kind == 0 || info->idb_kind == 255) info->idb_kind = IFINFO_TLVS;
  if (info->idb_kind == IFINFO_TLVS) return static_cast<int>(linfo_tlvs(op, ifl, info));
  if (info->idb_kind == IFINFO_APPEND) {
    linfo_items(op, ifl, info);
    return 0;
  }
  if (if_pfe_ifd_trace(ifl->ifl_dev)) kern_log(LOG_DEBUG, "if_pfe_linfo: Unknown ifi type %d", info->idb_kind);
  return 0;
}

int if_pfe_dlci_chan_linfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info) {
  if (info == nullptr || info->idb_kind != IFINFO_APPEND) return if_pfe_linfo(op, ifl, info);
  (void)if_pfe_linfo(op, ifl, info);
  ifd_t *ifd = ifl->ifl_dev;
  if (op == IFOP_DELETE || ifl->ifl_addr == nullptr || ifd->ifd_pfe_ops == nullptr || ifd->ifd_pfe_ops->ioctl == nullptr)
    return 0;
  uint32_t dlci = 0, chan = 0;
  memcpy(&dlci, reinterpret_cast<const uint8_t *>(ifl->ifl_addr) + 12, sizeof(dlci));
  if (ifd->ifd_pfe_ops->ioctl(ifd, 3, dlci, &chan) != 0)
    kern_log(LOG_CRIT, "%s: IF_MSG_IOCTL_CHAN_FIND failed for ifl(%u) - %p dlci %d\n", "if_pfe_dlci_chan_linfo",
             ifl->ifl_index, ifl, static_cast<int>(dlci));
  const struct if_idx_obj obj = {4, 2, chan};
  (void)if_info_obj_index_idl(info, &obj, 1);
  (void)if_pfe_scheduled_dlci_info(ifl, info);
  return 0;
}
