#pragma once
// The hand-made devices and units of the pseudo-unit tests for the WAN
// families (PPP, Cisco HDLC, PPPoE, st): address requests are kept and
// withdrawn before the families go, PPP and PPPoE state given to a unit is
// dropped with it, and recorded frames can be handed to tshark.

#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "ppp_test_units.h"
#include "in_pseudo_fixture.h"
#include "ip_bytes.h"
#include "net/if_pppoe.h"
#include "pppoe_session.h"
#include "idl/ifppp_idl.h"
#include "idl/rts_idl.h"
#include "net/if_sppp.h"
#include "netinet/ip_lookup.h"
#include "platform/qrv_syscaps.h"

namespace wan {

using pseudo::bytes;
using pseudo::ip;

using ifarequest_fn = int (*)(iff_t *, int, uint16_t, void *, uint16_t, void *, uint16_t, void *, uint16_t, void *,
                              uint16_t, void *, uint16_t, uint16_t, ifa_t **);

// An IPv4 ICMP echo request of len bytes from src to dst, with valid
// checksums, as tshark decodes a ping.
inline bytes echo(uint32_t src, uint32_t dst, size_t len) {
  bytes p(len);
  const uint8_t head[20] = {0x45, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0x12, 0x34, 0, 0, 64, 1};
  memcpy(p.data(), head, sizeof head);
  memcpy(&p[12], &src, 4);
  memcpy(&p[16], &dst, 4);
  ipt::put16(&p[10], ipt::cksum(p.data(), 20));
  p[20] = 8;
  ipt::put16(&p[24], 0x4242);
  ipt::put16(&p[26], 1);
  for (size_t i = 28; i < len; i++) p[i] = static_cast<uint8_t>(i);
  ipt::put16(&p[22], ipt::cksum(p.data() + 20, len - 20));
  return p;
}

// What tshark makes of frames of a link type: the fields asked, and the
// expert lines at warning level and above (empty when there are none).
struct decoded {
  std::string fields, expert;
};
inline decoded tshark_decode(uint32_t linktype, const std::vector<bytes> &frames, const std::string &fields) {
  std::string path = "/tmp/in_wan_" + std::to_string(getpid()) + "_" + std::to_string(linktype) + ".pcap";
  decoded d;
  if (!ipt::write_pcap(path, linktype, frames)) return {"(no capture file)", ""};
  const std::string checks = "-o ip.check_checksum:TRUE ";
  d.fields = ipt::tshark_fields(path, checks, fields);
  // Without an entry at warning level or above the report is empty.
  std::string expert;
  if (FILE *p = popen(("tshark " + checks + "-q -z expert,warn -r " + path + " 2>/dev/null").c_str(), "r")) {
    char line[256];
    while (fgets(line, sizeof line, p) != nullptr) expert += line;
    if (pclose(p) != 0) expert += "(tshark failed)";
  } else {
    expert = "(tshark did not start)";
  }
  if (expert.find_first_not_of(" \t\n") != std::string::npos) d.expert = expert;
  unlink(path.c_str());
  return d;
}
inline bool have_tshark() { return system("command -v tshark >/dev/null 2>&1") == 0; }

// What the PPP daemon writes when the NCP opens: a family record that
// clears the family's hard-down flag, put into a family request.
struct ncp_open {
  struct uppp_config_info rec{};
  struct uppp_config_info *recs[1];
  struct rts_msg_info info{};
  struct rts_msg_info *infos[1];
  ncp_open() {
    rec.type = 13;
    rec.u.uppp_iff_flags = {0x4, 0};
    recs[0] = &rec;
    info.type = 147;
    info.u.if_uppp_tlv = {1, recs, 1};
    infos[0] = &info;
  }
  void into(iffconfig_req &r) {
    r.ifr_infos = infos;
    r.ifr_ninfos = 1;
  }
};

class fixture : public pseudo::fixture {
 protected:
  pppoe_test::sessions pppoe_sessions_;
  void SetUp() override {
    pseudo::fixture::SetUp();
    qrv_cap_p->replica = 0;
    ppp_debug = 0;
  }
  void TearDown() override {
    while (!addrs_.empty()) {
      auto [fn, f, r] = addrs_.back();
      addrs_.pop_back();
      EXPECT_EQ(r.call(fn, f, IFOP_DELETE), 0);
    }
    pseudo::fixture::TearDown();
    for (ifl_t &l : units_) ppp_test_detach(&l);
    pppoe_sessions_.forget();
  }
  // A PPP (encapsulation 4) or Cisco HDLC device and its unit.
  ifl_t *serial(const char *name, uint8_t encap, uint32_t mtu = 1500, bool ppp_state = true) {
    pseudo::test_dev *d = device(unique(name), mtu);
    d->ifd.ifd_encap = encap;
    ifl_t *l = unit(d);
    l->ifl_status |= IFLS_P2P;
    if (encap == PPP_ENCAP_PPP) l->ifl_encap = 17;  // a PPP unit of an HDLC-framed line
    if (ppp_state) {
      struct ppp_ifl *pp = ppp_test_attach(l);
      if (encap != PPP_ENCAP_PPP) pp->pp_cisco |= PP_CISCO_HDLC_MODE;
    }
    return l;
  }
  // The name, or the name with a count when a device has it already.
  const char *unique(const char *name) {
    std::string n = name;
    for (const std::string &u : names_)
      if (u == n) n = std::string(name) + "." + std::to_string(names_.size());
    names_.push_back(n);
    return names_.back().c_str();
  }
  // An address request kept for the end of the case.
  int address(ifarequest_fn fn, iff_t *f, pseudo::addr_req r) {
    int e = r.call(fn, f, IFOP_ADD);
    if (e == 0) addrs_.emplace_back(fn, f, r);
    return e;
  }
  int unaddress(ifarequest_fn fn, iff_t *f, uint32_t local, uint32_t dst, uint16_t dstlen) {
    for (auto it = addrs_.begin(); it != addrs_.end(); ++it)
      if (std::get<1>(*it) == f && std::get<2>(*it).local == local && std::get<2>(*it).dst == dst &&
          std::get<2>(*it).dstlen == dstlen) {
        pseudo::addr_req r = std::get<2>(*it);
        addrs_.erase(it);
        return r.call(fn, f, IFOP_DELETE);
      }
    return -1;
  }
  // The route of exactly this prefix in the default table, NULL when none.
  rtentry_t *exact(uint32_t addr, uint16_t plen = 32) {
    rtentry_t *rt = rtb_->rtb_ops->rn_match(rtb_, RNM_HEAD, plen, &addr, 0);
    return rt != nullptr && rt->rt_plen == plen ? rt : nullptr;
  }
  static int send(rnh_t *nh, const bytes &b, int flags = 2) { return nh->rnh_output(nh, packet(b), flags); }

  std::vector<std::tuple<ifarequest_fn, iff_t *, pseudo::addr_req>> addrs_;
  std::deque<std::string> names_;
};

}  // namespace wan
