#pragma once
// Device and unit messages over the interface layer's "tst" device type
// (tests/support/if_tst.h): what the platform and neighbouring layers give
// the builders (STP info, services channels, the media layer, applied-
// filter lists) set per case, and built messages read back
// through the IDR codec the way a daemon would see them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "idl/dfwinfo_idl.h"
#include "idl/ifmsg_idl.h"
#include "idl/ifopt_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "if_tst.h"
#include "netpfe/if_pfe_ifmsg.h"

namespace ifmsgt {

// What the neighbours answer, reset before each case.
struct platform {
  std::vector<uint8_t> stp;  // a device's STP info (empty: none)
  uint8_t stp_kind = 9;
  bool services = false;  // the services driver knows every unit
  uint32_t services_channel = 0;
  bool sul = false;  // a media layer that marks every device
  int sul_result = 0;
  int sul_calls = 0;
  int stp_calls = 0;
};
platform &plat();

// An applied-filter list in the record the filter messages keep on a
// device or unit (the record comes first, so the list's address is the
// record's).
struct apply_list {
  struct dfw_apply_info info;
  std::vector<struct dfw_bind> entries;
  apply_list(std::initializer_list<struct dfw_bind> e) : info{}, entries(e) {
    info.binds = entries.data();
    info.binds_count = static_cast<uint32_t>(entries.size());
  }
  apply_list(const apply_list &) = delete;
};

// A built message read back from its IDR encoding.
struct read_back {
  struct rts_msg msg = {};
  struct mbuf *mem = nullptr;
  uint32_t len = 0;
  explicit read_back(struct mbuf *list);
  ~read_back();
  read_back(const read_back &) = delete;
  struct ifdev_msg *ifd() const { return msg.u.ifdev_msg; }
  struct ifl_msg *ifl() const { return msg.u.ifl_msg; }
  struct rts_hdr &hdr() const { return *static_cast<struct rts_hdr *>(msg.u.ptr); }
  // Infos of a type, in header order.
  std::vector<struct rts_msg_info *> infos(uint32_t type) const;
};

// Messages of a list of messages (linked by m_nextpkt); frees them.
int count_and_free(struct mbuf *list);

class Base : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A control block for requests, as a routing socket's.
  struct rtcb cb_ = {};
  std::vector<ifd_t *> devs_;
  ifd_t *device(const std::string &name, uint16_t index = 0);
  // Makes the device one the forwarding engines serve, on FPC slot `slot`
  // of port type 5, so that the platform layer gives its units an engine
  // address: the engine of that slot answers with addr (0: none ready).
  void serve_from_engine(ifd_t *d, uint8_t slot, uint32_t addr);
};

}  // namespace ifmsgt
