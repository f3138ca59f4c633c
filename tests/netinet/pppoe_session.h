#pragma once
// An established PPPoE session on a hand-made unit, as the session service
// leaves it: the unit's PPPoE part and session block over an underlying
// Ethernet unit whose device has `src` as its MAC.

#include <cstring>
#include <deque>

#include "net/if_pppoe.h"
#include "net/if_var.h"

namespace pppoe_test {

class sessions {
 public:
  pppoe_session *attach(ifl_t *l, ifl_t *under, const uint8_t ac[6], const uint8_t src[6], uint16_t id) {
    rec &r = recs_.emplace_back();
    r.ifl = l;
    r.sess.ps_id = id;
    r.sess.ps_established = 1;
    memcpy(r.sess.ps_peer, ac, 6);
    const size_t n = strlen(under->ifl_dev->ifd_name);
    memcpy(r.sess.ps_udev, under->ifl_dev->ifd_name, n);
    r.sess.ps_udev_len = static_cast<uint16_t>(n);
    r.sess.ps_uunit = under->ifl_subunit;
    r.part.pi_sess = &r.sess;
    if (under->ifl_link_type == 0) under->ifl_link_type = 3;
    if (under != l && under->ifl_encap == 0) under->ifl_encap = PPPOE_UENCAP_ETHER;
    if (src != nullptr && under->ifl_dev->ifd_addrs[0] == nullptr) {
      r.sdl[0] = sizeof r.sdl;
      r.sdl[1] = 18;
      r.sdl[10] = 6;
      memcpy(r.sdl + 12, src, 6);
      under->ifl_dev->ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(r.sdl);
      r.owns_addr = under->ifl_dev;
    }
    l->ifl_pppoe = &r.part;
    return &r.sess;
  }
  void forget() {
    for (rec &r : recs_) {
      r.ifl->ifl_pppoe = nullptr;
      if (r.owns_addr != nullptr) r.owns_addr->ifd_addrs[0] = nullptr;
    }
    recs_.clear();
  }
  ~sessions() { forget(); }

 private:
  struct rec {
    ifl_t *ifl = nullptr;
    pppoe_session sess{};
    pppoe_ifl part{};
    uint8_t sdl[20] = {};
    ifd_t *owns_addr = nullptr;
  };
  std::deque<rec> recs_;
};

}  // namespace pppoe_test
