#pragma once
// Hand-made devices, units and families for the user-space PPP option and
// state-record tests: a unit gets PPP state as the serial layer would give
// it, requests carry decoded elements as the routing socket hands them
// over, and information replies are built into real message memory.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ppp_test_units.h"
#include "idl/ifmsg_idl.h"
#include "idl/ifppp_idl.h"
#include "idl/rts_idl.h"
#include "kmem_hooks.h"
#include "net/if_dialer.h"
#include "net/if_mlsubr.h"
#include "net/if_ppp.h"
#include "net/if_sppp.h"
#include "net/if_uppp_options.h"
#include "net/if_uppp_state.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "netrtsock/rtsm.h"
#include "platform/qrv_syscaps.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/endian.h"
#include "sys/socket.h"
#include "sys/syslog.h"

namespace uppp {

// Unit announcements (ifl_change) and aggregate link-state calls seen.
struct seen {
  std::vector<std::pair<const ifl_t *, uint32_t>> changes;
  std::vector<const ifl_t *> agg;
};
seen &calls();

// Address requests the family's operation got: op, local, destination
// (network order, 0 when none).
struct addr_call {
  int op;
  uint32_t local, dst;
};
std::vector<addr_call> &addr_calls();
extern const struct iff_procs recording_procs;

// A string field as a record carries it: the characters and their
// terminating zero.
struct str {
  std::vector<uint8_t> b;
  explicit str(const std::string &s) : b(s.begin(), s.end()) { b.push_back(0); }
  uint8_t *p() { return b.data(); }
  uint32_t n() const { return static_cast<uint32_t>(b.size()); }
};

class fixture : public testing::Test {
 protected:
  void SetUp() override {
    calls() = {};
    addr_calls().clear();
    kmem::log().clear();
    qrv_cap_p->replica = 0;
    ppp_debug = 0;
  }
  void TearDown() override {
    for (auto &f : families_) {
      uppp_opaque_free(&f->iff_uppp_opaque, UPPP_IFF_SLOTS);
    }
    for (auto &l : units_) {
      ppp_test_detach(l.get());
      ml_unit_release(l.get());
    }
    ppp_debug = 0;
    qrv_cap_p->replica = 0;
  }
  // A unit of encapsulation `encap` on a device of `kind`; PPP units get
  // their record (LCP state 1).
  ifl_t *unit(uint8_t encap = 17, uint16_t kind = 0) {
    devs_.push_back(std::make_unique<ifd_t>());
    ifd_t *d = devs_.back().get();
    snprintf(d->ifd_name, sizeof d->ifd_name, "so-0/0/%zu", devs_.size() - 1);
    d->ifd_kind = kind;
    units_.push_back(std::make_unique<ifl_t>());
    ifl_t *l = units_.back().get();
    l->ifl_dev = d;
    l->ifl_encap = encap;
    l->ifl_subunit = 0;
    if (encap != UPPP_ENCAP_BUNDLE) EXPECT_NE(ppp_test_attach(l), nullptr);
    return l;
  }
  ifl_t *bundle() { return unit(UPPP_ENCAP_BUNDLE); }
  // Makes a unit a dialer unit, its call in the state given: the call
  // state bits (DIALER_CONNECTING, DIALER_DISCONNECTING) and whether PPP
  // was started on a call.
  void make_dialer(ifl_t *l, uint8_t call_state, bool connected) {
    l->ifl_dev->ifd_media.ifd_link = DIALER_IFD_TYPE;
    l->ifl_dev->ifd_media.ifm_class = DIALER_IFD_TYPE;
    dialer_ifl &d = dialers_.emplace_back();
    d.dl_filter[0] = DFLT_IDLE;
    d.dl_call_state = call_state;
    d.dl_connected = connected;
    l->ifl_dialer = &d;
  }
  iff_t *family(ifl_t *l, uint8_t af = AF_INET) {
    families_.push_back(std::make_unique<iff_t>());
    iff_t *f = families_.back().get();
    f->iff_ifl = l;
    f->iff_af = af;
    f->iff_procs = &recording_procs;
    f->iff_mtu = 1500;
    return f;
  }
  static struct ppp_ifl *pp(ifl_t *l) { return ppp_ifl_of(l); }
  static bool logged(const std::string &part) {
    for (const auto &[pri, line] : kmem::log())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  static std::string all_log() {
    std::string s;
    for (const auto &[pri, line] : kmem::log()) s += line;
    return s;
  }

  std::deque<std::unique_ptr<ifd_t>> devs_;
  std::deque<std::unique_ptr<ifl_t>> units_;
  std::deque<std::unique_ptr<iff_t>> families_;
  std::deque<dialer_ifl> dialers_;
};

// An information reply of kind 3 in message memory: the header of a unit
// message and the elements the producers appended.
struct reply {
  struct mbuf *mem = nullptr;
  struct ifd_devinfo_buf info = {&mem, 4, IFINFO_APPEND};
  reply() { EXPECT_NE(rtsm_mbuf_alloc(&mem, sizeof(struct ifl_msg), RTSM_F_PKTHDR), nullptr); }
  ~reply() { rtsm_mbuf_free(mem); }
  struct rts_hdr *hdr() { return mtod(mem, struct rts_hdr *); }
  std::vector<struct rts_msg_info *> elements() {
    std::vector<struct rts_msg_info *> v;
    for (uint32_t i = 0; i < hdr()->info_count; i++) v.push_back(hdr()->info[i]);
    return v;
  }
};

}  // namespace uppp
