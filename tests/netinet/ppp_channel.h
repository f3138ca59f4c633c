#pragma once
// The test PPP daemon's channel to one PPP unit of the kernel it runs
// beside: its frames leave through the raw-interface output routine of
// protocol 4 for the unit, and its state records reach the unit and its
// IPv4 family as element 147 in the requests the routing socket hands the
// serial device.

#include <cstring>
#include <vector>

#include "idl/ifmsg_idl.h"
#include "idl/rts_idl.h"
#include "net/if_sppp.h"
#include "net/if_spppsubr.h"
#include "net/if_uppp.h"
#include "net/if_uppp_options.h"
#include "net/raw_if.h"
#include "ppp_daemon.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

namespace test_pppd {

// One element 147 holding the records.
struct element {
  std::vector<uppp_config_info> recs;
  std::vector<uppp_config_info *> ptrs;
  struct rts_msg_info info{};
  struct rts_msg_info *infos[1];
  explicit element(const std::vector<uppp_config_info> &r) : recs(r) {
    for (auto &x : recs) ptrs.push_back(&x);
    info.type = 147;
    info.u.if_uppp_tlv = {static_cast<uint8_t>(recs.size()), ptrs.data(), static_cast<uint32_t>(recs.size())};
    infos[0] = &info;
  }
};

constexpr uint16_t kOpaqueChanged = 0x10;  // unit request: the state records changed

// `family` is where the unit's IPv4 family is kept (it may come later),
// `family6` its IPv6 family's.
inline channel unit_channel(ifd_t *dev, ifl_t *unit, iff_t *const *family, iff_t *const *family6 = nullptr) {
  channel ch;
  ch.write = [unit](const bytes &f) {
    struct mbuf *m = m_devget(f.data(), static_cast<int>(f.size()), 0, 0, nullptr);
    if (m == nullptr) return;
    RAW_IF_OUT_IFL(m) = unit->ifl_index;
    (void)uppp_proto_output(m, nullptr);
  };
  ch.unit_records = [dev, unit](const std::vector<uppp_config_info> &recs) {
    element el(recs);
    struct ifl_msg msg{};
    msg.hdr.info = el.infos;
    msg.hdr.info_count = 1;
    iflconfig_req r{};
    r.ilr_msg = &msg;
    r.ilr_change = kOpaqueChanged;
    ifl_t *out = nullptr;
    return sppp_iflconfig(dev, unit, IFOP_CHANGE, &r, &out);
  };
  ch.family_records = [unit, family](const std::vector<uppp_config_info> &recs) {
    element el(recs);
    iffconfig_req r{};
    r.ifr_af = AF_INET;
    r.ifr_infos = el.infos;
    r.ifr_ninfos = 1;
    r.ifr_word_c = PPP_UPDATE_TLVS;
    iff_t *out = nullptr;
    return sppp_iffconfig(unit, *family, IFOP_CHANGE, &r, &out, 0);
  };
  if (family6 != nullptr)
    ch.family6_records = [unit, family6](const std::vector<uppp_config_info> &recs) {
      element el(recs);
      iffconfig_req r{};
      r.ifr_af = IF_AF_INET6;
      r.ifr_infos = el.infos;
      r.ifr_ninfos = 1;
      r.ifr_word_c = PPP_UPDATE_TLVS;
      iff_t *out = nullptr;
      return sppp_iffconfig(unit, *family6, IFOP_CHANGE, &r, &out, 0);
    };
  return ch;
}

// What the raw-interface layer would hand a PPP socket (protocol 4) goes
// to the daemon `d` (true); without a daemon, or for another protocol, the
// packet is left as it is (false).
inline bool deliver_raw(daemon *d, struct mbuf *m, int proto) {
  if (proto != 4 || d == nullptr) return false;
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  m_freem(m);
  d->deliver(b);
  return true;
}

// The credentials a unit's options hold for the daemon: PAP and CHAP
// blocks, without which the kernel keeps those frames from it. 0 or the
// first error.
inline int credentials(ifl_t *l, const char *name, const char *secret) {
  static uint8_t empty[1] = {0};
  auto *n = reinterpret_cast<uint8_t *>(const_cast<char *>(name));
  auto *p = reinterpret_cast<uint8_t *>(const_cast<char *>(secret));
  const auto nl = static_cast<uint32_t>(strlen(name) + 1), pl = static_cast<uint32_t>(strlen(secret) + 1);
  struct ppp_options_info rec{};
  rec.type = 4;
  rec.u.if_ppp_pap_options_msg = {empty, 1, n, nl, p, pl, 0, empty, 1};
  struct ppp_options_info *recs[1] = {&rec};
  const struct if_ppp_options o = {1, recs, 1};
  if (int e = uppp_ifl_ppp_options_tlv(l, &o)) return e;
  const struct if_ppp_chap_options_msg c = {empty, 1, n, nl, 0, p, pl};
  return uppp_handle_chap_options(l, &c);
}

}  // namespace test_pppd
