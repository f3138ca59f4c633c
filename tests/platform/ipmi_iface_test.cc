// The KCS and SMIC transfers against the hosted board's BMC, one request
// at a time as the worker runs them: the bytes the BMC receives, the reply
// as stored, a reply longer than its buffer, and the KCS alignment probe.
#include <gtest/gtest.h>

#include "board_bmc.h"
#include "board_fixture.h"
#include "dev/ipmi/ipmivars.h"
#include "sys/bus.h"
#include "sys/module.h"
#include "sys/rman.h"

namespace {

using bytes = std::vector<uint8_t>;

device_t ipmi_device() {
  static device_t dev;
  if (dev == nullptr) {
    if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
    dev = device_add_child(root_bus, "ipmi", 0);
  }
  return dev;
}

class IpmiIface : public Board {
 protected:
  struct rman_resource res_ = {};
  struct ipmi_softc sc_ = {};

  // The board with its BMC on the interface; the controller holds one
  // resource of all its registers.
  void with_bmc(const char *iface, settings_t extra = {}) {
    extra.push_back({"bmc", iface});
    identify(extra);
    res_.r_start = strcmp(iface, "kcs") == 0 ? 0xca2 : 0xca9;
    res_.r_end = res_.r_start + 2;
    sc_.ipmi_dev = ipmi_device();
    sc_.ipmi_io_res[0] = &res_;
    sc_.ipmi_io_type = SYS_RES_IOPORT;
    sc_.ipmi_io_spacing = 1;
  }
  // A request of the application network function.
  static ipmi_request *request(uint8_t cmd, bytes data, int replylen) {
    ipmi_request *req = ipmi_alloc_request(nullptr, 0, IPMI_ADDR(IPMI_APP_REQUEST, 0), cmd, data.size(),
                                           static_cast<size_t>(replylen));
    for (size_t i = 0; i < data.size(); i++) req->ir_request[i] = data[i];
    return req;
  }
};

struct transfer_case {
  const char *iface;
  uint8_t cmd;
  bytes data;
  int replylen;
  const char *extra_reply;  // bmc.long
  bytes want_reply;         // as stored
  int want_len;             // counted
  const char *console;
};

// Either interface, with and without request data (a request without data
// ends its write with the command), and replies longer than the buffer.
TEST_F(IpmiIface, TransfersAndReplies) {
  const transfer_case cases[] = {
      {"kcs", 0x31, {}, 1, "0", {0x00}, 1, ""},
      {"kcs", 0x42, {0x00}, 9, "0", {0x00, 0x05, 0x01, 0x00, 0xf2, 0x1b, 0x00, 0x00, 0x00}, 9, ""},
      {"kcs", 0x24, {0x44, 0x21, 0x04, 0x00, 0x58, 0x02}, 0, "0", {}, 0, ""},
      {"kcs", 0x31, {}, 1, "2", {0x00}, 3, "ipmi0: KCS: Read short: 1 buffer, 3 actual\n"},
      {"smic", 0x31, {}, 1, "0", {0x00}, 1, ""},
      {"smic", 0x24, {0x04, 0, 0, 0, 0, 0}, 0, "0", {}, 0, ""},
      {"smic", 0x42, {0x00}, 2, "1", {0x00, 0x05}, 10, "ipmi0: SMIC: Read short: 2 buffer, 10 actual\n"},
  };
  for (const transfer_case &c : cases) {
    SCOPED_TRACE(std::string(c.iface) + " command " + std::to_string(c.cmd));
    with_bmc(c.iface, {{"bmc.long", c.extra_reply}});
    ipmi_request *req = request(c.cmd, c.data, c.replylen);
    int ok;
    std::string printed;
    {
      console_capture cap;
      ok = std::string(c.iface) == "kcs" ? kcs_polled_request(&sc_, req) : smic_polled_request(&sc_, req);
      printed = cap.text();
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(printed, c.console);
    bytes sent = {IPMI_ADDR(IPMI_APP_REQUEST, 0), c.cmd};
    sent.insert(sent.end(), c.data.begin(), c.data.end());
    ASSERT_EQ(board_bmc_requests().size(), 1u);
    EXPECT_EQ(board_bmc_requests()[0], sent);
    EXPECT_EQ(req->ir_compcode, 0);
    EXPECT_EQ(req->ir_replylen, c.want_len);
    EXPECT_EQ(bytes(req->ir_reply, req->ir_reply + c.want_reply.size()), c.want_reply);
    ipmi_free_request(req);
    TearDown();
  }
}

// A completion code comes back as the request's, with no data.
TEST_F(IpmiIface, CompletionCodes) {
  for (const char *iface : {"kcs", "smic"}) {
    with_bmc(iface, {{"bmc.cc.0x30", "0xc0"}});
    ipmi_request *req = request(0x30, {0x00}, 0);
    EXPECT_EQ(std::string(iface) == "kcs" ? kcs_polled_request(&sc_, req) : smic_polled_request(&sc_, req), 1);
    EXPECT_EQ(req->ir_compcode, 0xc0) << iface;
    EXPECT_EQ(req->ir_replylen, 0) << iface;
    ipmi_free_request(req);
    TearDown();
  }
}

// The PCI attachment's probe finds the registers one byte apart and leaves
// the interface idle for the first request.
TEST_F(IpmiIface, KcsAlignmentProbe) {
  with_bmc("kcs");
  sc_.ipmi_io_spacing = 0;
  EXPECT_EQ(ipmi_kcs_probe_align(&sc_), 1);
  EXPECT_EQ(sc_.ipmi_io_spacing, 1);
  EXPECT_EQ(inb(0xca3) & 0xc3, 0) << "idle, output buffer empty";
  ipmi_request *req = request(0x01, {}, 15);
  EXPECT_EQ(kcs_polled_request(&sc_, req), 1);
  EXPECT_EQ(req->ir_replylen, 15);
  ipmi_free_request(req);
}

}  // namespace
