// USB mass storage over the fake host controller: matching, the Bulk-Only
// and CBI wire protocols with their resets and stall recovery, and the CAM
// adapter's translation, sense handling and quirks. The access method's
// bus registration and completion are recorded here instead of run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../devfw/capture.h"
#include "cam/cam.h"
#include "cam/cam_ccb.h"
#include "cam/cam_sim.h"
#include "dev/usb/umass.h"
#include "dev/usb/usb_subr.h"
#include "dev/usb/usbdi.h"
#include "fake_hc.h"
#include "kernel_locks.h"
#include "kmem_hooks.h"
#include "sys/bus.h"
#include "sys/endian.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/kobj.h"
#include "sys/syslog.h"

// Drives the mass storage driver with scripted device answers and checks the bytes it sends, the
// results it reports and the text it prints. A test builds a device from a shape, attaches the
// driver to it, queues answers per endpoint in hc.endpoint or through hc.control, and then issues
// commands. Commands enter either at the transport through run(), whose outcome lands in last, or
// as CAM requests through action(), whose completions land in done. Answers must be queued before
// the command is issued, because the fake consumes them while the call is still running unless
// hc.hold is set. The parent device is shared by the tests of one process, while the controller,
// the device and the child belong to a single test.
extern struct kobj_class umass_driver;
extern "C" int umass_match_table(struct umass_softc *sc, struct usbd_iface_rec *iface, struct usbd_dev_rec *udev,
                                 const void *rows);

namespace umass_tests {
namespace {
// Holds pointers, not copies: the requests belong to the fixture's owned list and are deleted in
// TearDown, so SetUp must empty this before the next test looks at it.
std::vector<union ccb *> done;
// The two lists hold different numbers: registered takes the bus number passed in, deregistered
// takes the path id.
std::vector<uint32_t> registered, deregistered;
}  // namespace
}  // namespace umass_tests

// The __wrap_ prefix is the linker's --wrap convention, which sends calls to xpt_bus_register
// here, so the name must stay unmangled. The path id is offset from the bus, so bus 0 gets path 7
// and the two can't be confused.
extern "C" int32_t __wrap_xpt_bus_register(struct cam_sim *sim, uint32_t bus) {
  sim->path_id = bus + 7;
  umass_tests::registered.push_back(bus);
  return 0;
}
extern "C" int32_t __wrap_xpt_bus_deregister(path_id_t path) {
  umass_tests::deregistered.push_back(path);
  return CAM_REQ_CMP;
}
extern "C" void __wrap_xpt_done(union ccb *ccb) { umass_tests::done.push_back(ccb); }

namespace umass_tests {
namespace {

using bytes = std::vector<uint8_t>;
using setup_t = std::array<uint8_t, 8>;

// Bit 7 of an endpoint address is the direction: 0x81 is endpoint 1 in, 0x02 is endpoint 2 out and
// 0x83 is endpoint 3 in.
constexpr uint8_t kIn = 0x81, kOut = 0x02, kIntr = 0x83;

int parent_probe(device_t) { return 0; }
int parent_attach(device_t) { return 0; }
const kobj_method_entry parent_methods[] = {KOBJMETHOD(device_probe, parent_probe),
                                            KOBJMETHOD(device_attach, parent_attach), KOBJMETHOD_END};
struct kobj_class parent_driver = {"tumasshub", parent_methods, 0, nullptr, 0, nullptr};
// Created by the first SetUp and kept for the rest of the process, so it must outlive the children
// that later tests hang under it.
device_t parent;

// The defaults describe a SCSI device over Bulk-Only (subclass 6, protocol 0x50) whose ids have no
// table entry, so it matches by interface class. Tests override the leading fields and keep the
// rest.
struct shape {
  uint16_t vendor = 0x1234, product = 0x5678, release = 0x0100;
  uint8_t sub = 6, proto = 0x50;
};

// Builds the 13-byte status wrapper: signature, tag and residue as little-endian words at offsets
// 0, 4 and 8, then the status byte at 12. The signature is a parameter so that a test can send a
// wrong one.
bytes csw(uint32_t tag, uint32_t residue, uint8_t status, uint32_t sig = CSWSIGNATURE) {
  bytes b(13);
  le32enc(b.data(), sig);
  le32enc(b.data() + 4, tag);
  le32enc(b.data() + 8, residue);
  b[12] = status;
  return b;
}

// The setup packet of CLEAR_FEATURE(ENDPOINT_HALT); the endpoint address, direction bit included,
// goes in the low byte of wIndex at offset 4.
setup_t clear_halt(uint8_t ep) { return {0x02, 0x01, 0, 0, ep, 0, 0, 0}; }
// The class request to interface 0 that resets a Bulk-Only device. It carries no data, so the
// length bytes are zero.
setup_t bbb_reset() { return {0x21, 0xff, 0, 0, 0, 0, 0, 0}; }

// The count tells a missing or doubled completion from a correct one, and the -1 values show that
// no result has arrived. Assigning {} restores this state between commands.
struct completion {
  int calls = 0, residue = -1, status = -1;
} last;
void record(struct umass_softc *, void *, int residue, int status) { last = {last.calls + 1, residue, status}; }
int tag_cookie;

// The child's ivars point at uaa and the transfers use buf, so both are members and live as long
// as the child does.
struct umass : testing::Test {
  fakehc::controller hc;
  struct usbd_dev_rec *dev = nullptr;
  struct usb_attach_arg uaa{};
  struct usbd_iface_rec *ifaces[1] = {};
  device_t child = nullptr;
  uint8_t buf[512] = {};
  std::vector<bytes> blocks;  // CBI command blocks, in order

  void SetUp() override {
    kernel_locks_start();
    // Runs once per process, since a second pass would register the drivers again and add another
    // parent. The root bus is brought up here only if nothing else has done so.
    if (parent == nullptr) {
      if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
      (void)devclass_add_driver(devclass_find("root"), &parent_driver);
      parent = device_add_child(root_bus, "tumasshub", 0);
      ASSERT_EQ(device_probe_and_attach(parent), 0);
      (void)devclass_add_driver(devclass_find("tumasshub"), &umass_driver);
    }
    // Records the command block of a CBI control request (type 0x21, request 0) and gives every
    // control request the default answer. A test that assigns hc.control replaces this handler,
    // and blocks then stays empty.
    hc.control = [this](const usb_device_request_t &r, const bytes &out) {
      if (r.bmRequestType == 0x21 && r.bRequest == 0) blocks.push_back(out);
      return fakehc::answer{};
    };
    done.clear();
    registered.clear();
    deregistered.clear();
    last = {};
    // Drops text printed earlier, so that a test's own take() starts from nothing.
    capture::take();
  }
  // The order matters. The child goes first because its driver still uses the device, and the
  // requests go last because detaching can complete a running command and write its status into
  // one of them.
  void TearDown() override {
    if (child != nullptr) (void)device_delete_child(parent, child);
    if (dev != nullptr) fakehc::free_device(dev);
    for (union ccb *c : owned) delete c;
  }

  // Overwrites dev without freeing the old device, so a test that needs a second one must first
  // delete the child and free the first. The interface has the same three endpoints for every
  // shape, the interrupt endpoint included, even for Bulk-Only.
  void make_device(const shape &s) {
    dev = fakehc::new_device(hc, 2);
    // The ids must be in the device's own descriptor as well as in uaa, because umass_match_proto
    // is handed the device and the interface but not uaa.
    bytes dd = fakehc::device_desc(s.vendor, s.product, s.release, 0);
    memcpy(&dev->ddesc, dd.data(), sizeof dev->ddesc);
    ASSERT_EQ(fakehc::configure(dev, fakehc::config(1, 0x80, 50,
                                                    {fakehc::iface(0, 0, 3, 8, s.sub), fakehc::endpoint(kIn, UE_BULK, 64),
                                                     fakehc::endpoint(kOut, UE_BULK, 64),
                                                     fakehc::endpoint(kIntr, UE_INTERRUPT, 2, 10)})),
              0);
    // The interface descriptor's protocol byte.
    dev->ifaces[0].idesc->bInterfaceProtocol = s.proto;
    ifaces[0] = &dev->ifaces[0];
    uaa.device = dev;
    uaa.iface = ifaces[0];
    uaa.ifaces = ifaces;
    uaa.nifaces = 1;
    uaa.configno = 1;
    uaa.ifaceno = 0;
    uaa.vendor = s.vendor;
    uaa.product = s.product;
    uaa.release = s.release;
  }
  int attach(const shape &s = {}) {
    make_device(s);
    child = device_add_child(parent, "umass", -1);
    device_set_ivars(child, &uaa);
    int r = device_probe_and_attach(child);
    // Forgets the requests made while attaching, so tests see just those of their own commands. A
    // test that checks the attach requests has to do these steps itself.
    hc.setups.clear();
    return r;
  }
  struct umass_softc *sc() { return static_cast<struct umass_softc *>(device_get_softc(child)); }
  // Reads the tag of the last command wrapper, at offset 4, and adds one, as the transport raises
  // the tag by one per command. Call it before the command is issued: if the last tag was 5 it
  // returns 6, and afterwards it would return 7.
  uint32_t next_tag() { return le32dec(sc()->cbw + 4) + 1; }
  // Runs one command on the transport.
  void run(const bytes &cmd, int dir, int len) {
    // transfer takes a writable pointer, hence the copy, which is gone once run() returns.
    bytes c = cmd;
    sc()->transfer(sc(), 0, c.data(), static_cast<int>(c.size()), buf, len, dir, 1000, record, &tag_cookie);
  }
  // Gives the softc the interrupt pipe of a CBI device whose status
  // comes from it.
  void use_interrupt_status() {
    sc()->proto = static_cast<uint16_t>(sc()->proto | UMASS_PROTO_CBI_I);
    sc()->intrin = kIntr;
    ASSERT_EQ(usbd_open_pipe(sc()->iface, kIntr, USBD_EXCLUSIVE_USE, &sc()->intrin_pipe), USBD_NORMAL_COMPLETION);
  }

  std::vector<union ccb *> owned;
  // Returns a zeroed request with the data pointer set to buf, so len must not exceed 512. The
  // fixture keeps ownership, which leaves the status readable after completion and even after the
  // child is gone. Callers may change fields, such as sense_len, before passing it to action().
  union ccb *scsi(const bytes &cdb, uint32_t flags, uint32_t len) {
    auto *c = new union ccb;
    memset(c, 0, sizeof *c);
    owned.push_back(c);
    c->ccb_h.func_code = XPT_SCSI_IO;
    c->ccb_h.flags = flags;
    c->ccb_h.timeout = 1000;
    memcpy(c->csio.cdb_io.cdb_bytes, cdb.data(), cdb.size());
    c->csio.cdb_len = static_cast<uint8_t>(cdb.size());
    c->csio.data_ptr = buf;
    c->csio.dxfer_len = len;
    c->csio.sense_len = 18;
    return c;
  }
  union ccb *other(uint32_t fc) {
    auto *c = new union ccb;
    memset(c, 0, sizeof *c);
    owned.push_back(c);
    c->ccb_h.func_code = fc;
    return c;
  }
  void action(union ccb *c) { umass_cam_action(sc()->umass_sim, c); }
};

TEST_F(umass, matching_by_table_release_and_class) {
  struct row {
    shape s;
    int priority;
    uint16_t proto, quirks;
  };
  // A row naming the exact release gives -10, one matching vendor and product gives -20, and the
  // interface class alone gives -40. For 0x057b the release also picks the details: 0x0127 is
  // plain CBI with quirk 0x0001, 0x0128 has the interrupt variant and still that quirk, and 0x0129
  // has lost the quirk. The 0x0781 row shows a device getting its quirks from the table while its
  // protocol comes from the interface.
  const row rows[] = {
      {{0x057b, 0x0000, 0x0128}, -20, UMASS_PROTO_UFI | UMASS_PROTO_CBI_I, 0x0043},
      {{0x057b, 0x0000, 0x0127}, -20, UMASS_PROTO_UFI | UMASS_PROTO_CBI, 0x0043},
      {{0x057b, 0x0000, 0x0129}, -20, UMASS_PROTO_UFI | UMASS_PROTO_CBI_I, 0x0042},
      {{0x054c, 0x0010, 0x0500}, -10, UMASS_PROTO_RBC | UMASS_PROTO_CBI, 0x1000},
      {{0x054c, 0x0010, 0x0700}, -20, UMASS_PROTO_RBC | UMASS_PROTO_CBI, 0},
      {{0x0a17, 0x4242, 0x0001}, -20, UMASS_PROTO_ATAPI | UMASS_PROTO_CBI_I, 0x0002},
      {{0x22b8, 0x4810, 0x0100}, -20, UMASS_PROTO_SCSI | UMASS_PROTO_BBB, 0x0908},
      {{0x0781, 0x5150, 0x0100, 6, 0x50}, -40, UMASS_PROTO_SCSI | UMASS_PROTO_BBB, 0x2000},
      {{0x1234, 0x5678, 0x0100, 1, 1}, -40, UMASS_PROTO_RBC | UMASS_PROTO_CBI, 0},
      {{0x1234, 0x5678, 0x0100, 2, 0}, -40, UMASS_PROTO_ATAPI | UMASS_PROTO_CBI_I, 0},
      {{0x1234, 0x5678, 0x0100, 5, 2}, -40, UMASS_PROTO_ATAPI | UMASS_PROTO_BBB, 0},
      {{0x1234, 0x5678, 0x0100, 4, 1}, -40, UMASS_PROTO_UFI | UMASS_PROTO_CBI, 0},
      {{0x1234, 0x5678, 0x0100, 3, 0x50}, ENXIO, 0, 0},
      {{0x1234, 0x5678, 0x0100, 6, 0x62}, ENXIO, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.s.vendor << "/" << r.s.product << "/" << r.s.release);
    make_device(r.s);
    // A fresh zeroed softc per row keeps the protocol and quirks of one row from passing as those
    // of the next.
    struct umass_softc s {};
    EXPECT_EQ(umass_match_proto(&s, uaa.iface, dev), r.priority);
    if (r.priority != ENXIO) {
      EXPECT_EQ(s.proto, r.proto);
      EXPECT_EQ(s.quirks, r.quirks);
    }
    fakehc::free_device(dev);
    // Cleared so that TearDown doesn't free the device a second time if the loop ends here.
    dev = nullptr;
  }

  // A row that matches everything is not believed.
  struct {
    uint32_t vid, pid, rid;
    uint16_t proto, quirks;
  } table[] = {{0xffffffff, 0xffffffff, 0xffffffff, 0x0101, 0x0001}, {0xfffffffe, 0, 0, 0, 0}};
  make_device({});
  struct umass_softc s {};
  // With the row ignored, the default shape falls back to its interface class, hence -40 and not a
  // table priority.
  EXPECT_EQ(umass_match_table(&s, uaa.iface, dev, table), -40);
  EXPECT_EQ(capture::take(), "umass: ignoring invalid wildcard quirk\n");
}

TEST_F(umass, attach_finds_the_pipes_asks_for_the_luns_and_registers_a_bus) {
  hc.control = [](const usb_device_request_t &r, const bytes &) {
    if (r.bmRequestType == 0xa1 && r.bRequest == 0xfe) return fakehc::answer{USBD_NORMAL_COMPLETION, {3}};
    return fakehc::answer{};
  };
  // The steps of attach() are written out because that helper clears hc.setups, which is checked
  // below for the Get Max LUN request.
  make_device({});
  child = device_add_child(parent, "umass", -1);
  device_set_ivars(child, &uaa);
  const int was_cold = cold;
  // The delayed rescan is armed only when the system is past start-up, so cold is forced to 0
  // around the attach and then put back for the other tests.
  cold = 0;
  ASSERT_EQ(device_probe_and_attach(child), 0);
  cold = was_cold;
  EXPECT_EQ(hc.setups.back(), (setup_t{0xa1, 0xfe, 0, 0, 0, 0, 1, 0}));
  // The answer is the highest LUN number, not a count: 3 means LUNs 0 to 3.
  EXPECT_EQ(sc()->maxlun, 3);
  EXPECT_EQ(sc()->bulkin, kIn);
  EXPECT_EQ(sc()->bulkout, kOut);
  EXPECT_EQ(sc()->transfer_state_rec.state, TSTATE_IDLE);
  EXPECT_EQ(registered, std::vector<uint32_t>{static_cast<uint32_t>(device_get_unit(child))});
  EXPECT_STREQ(cam_sim_name(sc()->umass_sim), "umass-sim");
  // Attached after start-up: the bus is rescanned a fifth of a second on.
  ASSERT_TRUE(callout_pending(&sc()->cam_scsi_rescan_ch));
  EXPECT_EQ(sc()->cam_scsi_rescan_ch.c_func, umass_cam_rescan);
  // The lower bound matters for a slow clock: hz 100 gives 20 ticks, but hz 4 would give 4 / 5 =
  // 0, which is raised to 1.
  EXPECT_EQ(sc()->cam_scsi_rescan_ch.c_time - ticks, std::max(hz / 5, 1));

  union ccb *c = other(XPT_PATH_INQ);
  action(c);
  EXPECT_EQ(c->ccb_h.status, CAM_REQ_CMP);
  EXPECT_STREQ(c->cpi.sim_vid, "Halvern");
  EXPECT_STREQ(c->cpi.hba_vid, "USB SCSI");
  EXPECT_STREQ(c->cpi.dev_name, "umass-sim");
  EXPECT_EQ(c->cpi.base_transfer_speed, 1000u);
  EXPECT_EQ(c->cpi.max_lun, 3u);
  EXPECT_EQ(c->cpi.max_target, 1u);
  EXPECT_EQ(c->cpi.initiator_id, 1u);
  EXPECT_EQ(c->cpi.hba_misc, PIM_NO_6_BYTE);

  ASSERT_EQ(device_delete_child(parent, child), 0);
  // Tells TearDown that the child is already gone.
  child = nullptr;
  EXPECT_EQ(deregistered.size(), 1u);
}

TEST_F(umass, a_refused_get_max_lun_means_one_lun) {
  hc.control = [](const usb_device_request_t &r, const bytes &) {
    if (r.bmRequestType == 0xa1 && r.bRequest == 0xfe) return fakehc::answer{USBD_STALLED, {}};
    return fakehc::answer{};
  };
  kmem::log().clear();
  ASSERT_EQ(attach(), 0);
  EXPECT_EQ(sc()->maxlun, 0);
  ASSERT_FALSE(kmem::log().empty());
  EXPECT_EQ(kmem::log().back().first, LOG_DEBUG);
  // The name umass0 relies on earlier tests having deleted their children, which frees unit 0 for
  // this one.
  EXPECT_EQ(kmem::log().back().second, "umass0: Get Max Lun not supported (STALLED)\n");
}

TEST_F(umass, luns_and_speed_from_the_quirks) {
  // 0x22b8/0x4810 has no Get Max LUN; the floppy reports 20 KB/s.
  make_device({0x22b8, 0x4810});
  child = device_add_child(parent, "umass", -1);
  device_set_ivars(child, &uaa);
  ASSERT_EQ(device_probe_and_attach(child), 0);
  EXPECT_EQ(sc()->maxlun, 0);
  for (auto &s : hc.setups) EXPECT_FALSE(s[0] == 0xa1 && s[1] == 0xfe) << "quirk 0x0100: not asked";
  if (cold) EXPECT_FALSE(callout_pending(&sc()->cam_scsi_rescan_ch)) << "start-up's own scan finds it";
  (void)device_delete_child(parent, child);
  // The device is freed after its child and before make_device() overwrites the pointer.
  fakehc::free_device(dev);
  hc.setups.clear();
  make_device({0x057b, 0x0000, 0x0130});
  child = device_add_child(parent, "umass", -1);
  device_set_ivars(child, &uaa);
  ASSERT_EQ(device_probe_and_attach(child), 0);
  for (auto &s : hc.setups) EXPECT_FALSE(s[0] == 0xa1 && s[1] == 0xfe) << "CBI devices are not asked";
  EXPECT_EQ(sc()->proto, UMASS_PROTO_UFI | UMASS_PROTO_CBI) << "the interrupt variant is used as plain CBI";
  union ccb *c = other(XPT_PATH_INQ);
  action(c);
  EXPECT_EQ(c->cpi.base_transfer_speed, 20u);
}

TEST_F(umass, bbb_command_block_data_and_status) {
  ASSERT_EQ(attach(), 0);
  const uint32_t tag = next_tag();
  // Data and status arrive on the same bulk-in endpoint, so they are queued in wire order: 36 data
  // bytes, then the status wrapper. The tag was read beforehand because the driver accepts a
  // status only with the tag of its command.
  hc.endpoint[kIn] = {{USBD_NORMAL_COMPLETION, bytes(36, 0x5a)}, {USBD_NORMAL_COMPLETION, csw(tag, 0, 0)}};
  run({0x12, 0, 0, 0, 36, 0}, DIR_IN, 36);
  ASSERT_EQ(hc.sent.size(), 1u);
  // Refers into hc.sent, so it must not be used after the clear() further down. The checks follow
  // the 31-byte wrapper: signature, tag, data length, direction flag (0x80 is in), LUN, command
  // length, and the command itself from offset 15.
  const bytes &cbw = hc.sent[0];
  ASSERT_EQ(cbw.size(), 31u);
  EXPECT_EQ(le32dec(cbw.data()), 0x43425355u);
  EXPECT_EQ(le32dec(cbw.data() + 4), tag);
  EXPECT_EQ(le32dec(cbw.data() + 8), 36u);
  EXPECT_EQ(cbw[12], 0x80);
  EXPECT_EQ(cbw[13], 0);
  EXPECT_EQ(cbw[14], 6);
  EXPECT_EQ(cbw[15], 0x12);
  EXPECT_EQ(last.calls, 1);
  EXPECT_EQ(last.status, STATUS_CMD_OK);
  EXPECT_EQ(last.residue, 0);
  EXPECT_EQ(buf[35], 0x5a);
  EXPECT_EQ(sc()->transfer_state_rec.state, TSTATE_IDLE);

  // Out, with a failed command and a short read residue.
  hc.sent.clear();
  // The data of this command leaves through the bulk-out endpoint, so the status wrapper is the
  // sole answer queued here.
  hc.endpoint[kIn] = {{USBD_NORMAL_COMPLETION, csw(next_tag(), 12, 1)}};
  run({0x2a, 0, 0, 0, 0, 0, 0, 0, 1, 0}, DIR_OUT, 512);
  ASSERT_EQ(hc.sent.size(), 2u);
  EXPECT_EQ(hc.sent[0][12], 0);
  EXPECT_EQ(hc.sent[1].size(), 512u);
  EXPECT_EQ(last.status, STATUS_CMD_FAILED);
  EXPECT_EQ(last.residue, 12);

  // A short read with a CSW saying 0 gives the bytes missing.
  hc.endpoint[kIn] = {{USBD_NORMAL_COMPLETION, bytes(100, 1)}, {USBD_NORMAL_COMPLETION, csw(next_tag(), 0, 0)}};
  run({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, DIR_IN, 512);
  // 512 bytes were asked for and 100 came, so 412 are missing although the device claims 0.
  EXPECT_EQ(last.residue, 412);
  // A residue claimed above the request is cut to it.
  hc.endpoint[kIn] = {{USBD_NORMAL_COMPLETION, bytes(512, 1)}, {USBD_NORMAL_COMPLETION, csw(next_tag(), 100000, 0)}};
  run({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, DIR_IN, 512);
  EXPECT_EQ(last.residue, 512);
}

TEST_F(umass, bbb_recovery) {
  struct step {
    const char *what;
    std::vector<fakehc::answer> in;  // bulk-in answers after the CBW
    std::vector<setup_t> controls;    // requests sent, in order
    int status;
    const char *printed;
  };
  ASSERT_EQ(attach(), 0);
  // Gives tags relative to the next command; t is fixed before the steps run.
  auto tag = [&](int d) { return next_tag() + static_cast<uint32_t>(d); };
  const std::vector<setup_t> reset = {bbb_reset(), clear_halt(kIn), clear_halt(kOut)};
  const uint32_t t = tag(0);
  // Each step issues one command and uses up one tag, whether it succeeds or not, so step n (from
  // 0) must answer with t + n. Adding, removing or moving a step shifts the tags of those after
  // it. A stalled pipe is cleared and the status read again; a second stall, a malformed status or
  // a phase error leads to the full reset, after which both pipes are cleared.
  const std::vector<step> steps = {
      {"a CSW with the previous tag", {{0, bytes(8, 0)}, {0, csw(t - 1, 0, 0)}}, reset, STATUS_WIRE_FAILED,
       "Invalid CSW: tag"},
      {"a data stall", {{USBD_STALLED, {}}, {0, csw(t + 1, 8, 0)}}, {clear_halt(kIn)}, STATUS_CMD_OK, ""},
      {"a CSW stalling twice", {{0, bytes(8, 0)}, {USBD_STALLED, {}}, {USBD_STALLED, {}}},
       {clear_halt(kIn), bbb_reset(), clear_halt(kIn), clear_halt(kOut)}, STATUS_WIRE_FAILED, ""},
      {"a CSW stalling once", {{0, bytes(8, 0)}, {USBD_STALLED, {}}, {0, csw(t + 3, 0, 0)}}, {clear_halt(kIn)},
       STATUS_CMD_OK, ""},
      {"a bad signature", {{0, bytes(8, 0)}, {0, csw(t + 4, 0, 0, CBWSIGNATURE)}}, reset, STATUS_WIRE_FAILED,
       "Invalid CSW: sig 0x43425355 should be 0x53425355"},
      {"a phase error", {{0, bytes(8, 0)}, {0, csw(t + 5, 3, 2)}}, reset, STATUS_WIRE_FAILED,
       "Phase Error, residue = 3\n"},
      {"a status above 2", {{0, bytes(8, 0)}, {0, csw(t + 6, 0, 7)}}, reset, STATUS_WIRE_FAILED,
       "Invalid CSW: status 7 > 2"},
  };
  for (const step &s : steps) {
    SCOPED_TRACE(s.what);
    hc.setups.clear();
    // Replaces the whole queue, so answers that a failed step left unread can't reach the next
    // one.
    hc.endpoint[kIn] = std::deque<fakehc::answer>(s.in.begin(), s.in.end());
    last = {};
    capture::take();
    run({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, DIR_IN, 8);
    EXPECT_EQ(hc.setups, s.controls);
    EXPECT_EQ(last.calls, 1);
    EXPECT_EQ(last.status, s.status);
    EXPECT_NE(capture::take().find(s.printed), std::string::npos);
    // Recovery has to end in the idle state too, since the next step issues its command straight
    // away.
    EXPECT_EQ(sc()->transfer_state_rec.state, TSTATE_IDLE);
  }
}

TEST_F(umass, bbb_signature_quirk_accepts_usbc) {
  ASSERT_EQ(attach({0x05e3, 0x0760}), 0);  // quirk 0x0200
  // The same signature ends in a reset in bbb_recovery; with the quirk the command succeeds and no
  // control request follows.
  hc.endpoint[kIn] = {{0, csw(next_tag(), 0, 0, CBWSIGNATURE)}};
  run({0x00, 0, 0, 0, 0, 0}, DIR_NONE, 0);
  EXPECT_EQ(last.status, STATUS_CMD_OK);
  EXPECT_TRUE(hc.setups.empty());
}

TEST_F(umass, cbi_commands_status_blocks_and_reset) {
  ASSERT_EQ(attach({0x1234, 0x5678, 0x0100, 6, 1}), 0);  // SCSI over CBI
  std::vector<bytes> blocks_sent;  // command blocks of the control stages
  auto keep_blocks = [&](const usb_device_request_t &r, const bytes &out) {
    if (r.bmRequestType == 0x21) blocks_sent.push_back(out);
    return fakehc::answer{};
  };
  hc.control = keep_blocks;
  run({0x00, 0, 0, 0, 0, 0}, DIR_NONE, 0);
  ASSERT_EQ(hc.setups.size(), 1u);
  // The command travels as the data of a control request, so the length field at offset 6 is the
  // command's own length, 6, without padding.
  EXPECT_EQ(hc.setups[0], (setup_t{0x21, 0x00, 0, 0, 0, 0, 6, 0}));
  ASSERT_EQ(blocks_sent.size(), 1u);
  EXPECT_EQ(blocks_sent.back(), (bytes{0x00, 0, 0, 0, 0, 0}));
  EXPECT_EQ(last.status, STATUS_CMD_UNKNOWN) << "without a status block the outcome is open";
  EXPECT_EQ(last.residue, 0);

  // A stalled command block fails the command.
  hc.control = [](const usb_device_request_t &, const bytes &) { return fakehc::answer{USBD_STALLED, {}}; };
  run({0x00, 0, 0, 0, 0, 0}, DIR_NONE, 0);
  EXPECT_EQ(last.status, STATUS_CMD_FAILED);
  hc.control = keep_blocks;

  // The reset's command block, then both bulk stalls cleared.
  hc.setups.clear();
  blocks_sent.clear();
  umass_reset(sc(), record, &tag_cookie);
  ASSERT_EQ(hc.setups.size(), 3u);
  EXPECT_EQ(hc.setups[0], (setup_t{0x21, 0x00, 0, 0, 0, 0, 12, 0}));
  bytes block = {0x1d, 0x04};
  // The reset is sent as a command of 12 bytes: 0x1d (SEND DIAGNOSTIC), 0x04 (self-test), and 0xff
  // for the rest.
  block.resize(12, 0xff);
  ASSERT_EQ(blocks_sent.size(), 1u);
  EXPECT_EQ(blocks_sent[0], block);
  EXPECT_EQ(hc.setups[1], clear_halt(kIn));
  EXPECT_EQ(hc.setups[2], clear_halt(kOut));
  EXPECT_EQ(last.status, STATUS_CMD_OK);

  // Status from the interrupt pipe: type 0 and the value's low bits.
  use_interrupt_status();
  struct {
    bytes sbl;
    int status;
  } blocks[] = {{{0, 0}, 0}, {{0, 1}, 2}, {{0, 3}, 2}, {{0, 2}, 3}, {{0, 4}, 0}};
  // Just the low two bits of the second byte count: 1 and 3 give 2, 2 gives 3, and 4 gives 0
  // because its low bits are clear. The residue is the same in each case, 16 asked for less 10
  // received.
  for (auto &b : blocks) {
    hc.endpoint[kIn] = {{0, bytes(10, 0)}};
    hc.endpoint[kIntr] = {{0, b.sbl}};
    last = {};
    run({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, DIR_IN, 16);
    EXPECT_EQ(last.status, b.status) << int(b.sbl[1]);
    EXPECT_EQ(last.residue, 6);
  }
  // A block of another type is not a completion.
  hc.endpoint[kIntr] = {{0, {1, 0}}};
  last = {};
  run({0x00, 0, 0, 0, 0, 0}, DIR_NONE, 0);
  EXPECT_EQ(last.calls, 0);
  // The command above has not completed, so the state machine is put back to idle by hand before
  // the next one.
  sc()->transfer_state_rec.state = TSTATE_IDLE;

  // A data stall clears the pipe and fails the command.
  hc.setups.clear();
  hc.endpoint[kIn] = {{USBD_STALLED, {}}};
  run({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, DIR_IN, 16);
  EXPECT_EQ(hc.setups.back(), clear_halt(kIn));
  EXPECT_EQ(last.status, STATUS_CMD_FAILED);
  // Nothing was transferred before the stall, so the residue is the whole request.
  EXPECT_EQ(last.residue, 16);
}

TEST_F(umass, ufi_status_is_the_sense_code) {
  ASSERT_EQ(attach({0x057b, 0x0000, 0x0130}), 0);
  use_interrupt_status();
  // One status block per command. On UFI the first byte is a sense code and not a type: 0x3a fails
  // the command here, where the other command sets would not take it as a completion at all.
  hc.endpoint[kIntr] = {{0, {0, 0}}, {0, {0x3a, 0}}};
  run({0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DIR_NONE, 0);
  EXPECT_EQ(last.status, STATUS_CMD_OK);
  run({0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DIR_NONE, 0);
  EXPECT_EQ(last.status, STATUS_CMD_FAILED);
}

TEST_F(umass, sim_translation_and_quirks) {
  ASSERT_EQ(attach(), 0);
  // Commands the device never sees.
  hc.sent.clear();
  // SYNCHRONIZE CACHE is completed as successful by the adapter itself for this SCSI device; the
  // UFI floppy in sim_command_sets has it refused instead.
  union ccb *c = scsi({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, CAM_DIR_NONE, 0);
  action(c);
  EXPECT_EQ(c->ccb_h.status, CAM_REQ_CMP);
  EXPECT_TRUE(hc.sent.empty());
  ASSERT_EQ(done.size(), 1u);

  // A failed command fetches sense into the request.
  hc.endpoint[kIn] = {{0, csw(next_tag(), 0, 1)}, {0, {0x70, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11}},
                      {0, csw(next_tag() + 1, 0, 0)}};
  c = scsi({0x00, 0, 0, 0, 0, 0}, CAM_DIR_NONE, 0);
  action(c);
  EXPECT_EQ(c->ccb_h.status, CAM_SCSI_STATUS_ERROR | CAM_AUTOSNS_VALID);
  EXPECT_EQ(c->csio.scsi_status, 2);
  EXPECT_EQ(c->csio.sense_data.bytes[12], 0x11);
  ASSERT_EQ(hc.sent.size(), 2u);
  // The command starts at offset 15 of the wrapper, so offset 19 is its fifth byte, the allocation
  // length, here the 18 set by scsi().
  EXPECT_EQ(hc.sent[1][15], 0x03) << "REQUEST SENSE";
  EXPECT_EQ(hc.sent[1][19], 18);
  // A sense length past the request's sense buffer asks for the buffer.
  hc.sent.clear();
  hc.endpoint[kIn] = {{0, csw(next_tag(), 0, 1)}, {0, bytes(18, 0)}, {0, csw(next_tag() + 1, 0, 0)}};
  c = scsi({0x00, 0, 0, 0, 0, 0}, CAM_DIR_NONE, 0);
  c->csio.sense_len = 200;
  action(c);
  ASSERT_EQ(hc.sent.size(), 2u);
  // The limit has to appear both in the wrapper's data length and in the command's allocation
  // length, or the two would disagree on how much the device may return.
  EXPECT_EQ(le32dec(hc.sent[1].data() + 8), sizeof c->csio.sense_data);
  EXPECT_EQ(hc.sent[1][19], sizeof c->csio.sense_data);

  // A second command while one runs is refused as busy.
  hc.hold = true;
  union ccb *first = scsi({0x00, 0, 0, 0, 0, 0}, CAM_DIR_NONE, 0);
  action(first);
  union ccb *second = scsi({0x00, 0, 0, 0, 0, 0}, CAM_DIR_NONE, 0);
  action(second);
  EXPECT_EQ(second->ccb_h.status, CAM_SCSI_BUSY);
  // The first command has already taken its tag and the refused one took none, so the running tag
  // is next_tag() - 1.
  hc.endpoint[kIn] = {{0, csw(next_tag() - 1, 0, 0)}};
  // Holding is switched off before the release so that the remaining stages of the command can
  // finish at once.
  hc.hold = false;
  hc.release();
  EXPECT_EQ(first->ccb_h.status, CAM_REQ_CMP);

  // Reset device runs the transport reset.
  hc.setups.clear();
  c = other(XPT_RESET_DEV);
  action(c);
  EXPECT_EQ(c->ccb_h.status, CAM_REQ_CMP);
  EXPECT_EQ(hc.setups.front(), bbb_reset());

  c = other(XPT_SET_TRAN_SETTINGS);
  action(c);
  EXPECT_EQ(c->ccb_h.status, CAM_FUNC_NOTAVAIL);
  c = other(XPT_GET_TRAN_SETTINGS);
  action(c);
  EXPECT_EQ(c->ccb_h.status, CAM_REQ_CMP);
}

TEST_F(umass, sim_inquiry_quirks) {
  ASSERT_EQ(attach({0x22b8, 0x4810}), 0);  // 0x0800: no vital product data; 0x0008: short inquiry
  hc.sent.clear();
  // Byte 1 with bit 0 set asks for a vital product data page. The adapter answers with sense made
  // up on the spot: key 5 (illegal request) and code 0x24 (invalid field in the command).
  union ccb *c = scsi({0x12, 0x01, 0x80, 0, 255, 0}, CAM_DIR_IN, 255);
  action(c);
  EXPECT_EQ(c->ccb_h.status, CAM_SCSI_STATUS_ERROR | CAM_AUTOSNS_VALID);
  EXPECT_EQ(c->csio.scsi_status, 2);
  EXPECT_EQ(c->csio.sense_data.bytes[0], 0x70);
  EXPECT_EQ(c->csio.sense_data.bytes[2], 5);
  EXPECT_EQ(c->csio.sense_data.bytes[12], 0x24);
  EXPECT_TRUE(hc.sent.empty());
  hc.endpoint[kIn] = {{0, bytes(36, 7)}, {0, csw(next_tag(), 0, 0)}};
  c = scsi({0x12, 0, 0, 0, 255, 0}, CAM_DIR_IN, 255);
  action(c);
  EXPECT_EQ(c->ccb_h.status, CAM_REQ_CMP);
  ASSERT_FALSE(hc.sent.empty());
  // The 255 bytes asked for are cut to 36 in the wrapper and in the command alike.
  EXPECT_EQ(le32dec(hc.sent[0].data() + 8), 36u);
  EXPECT_EQ(hc.sent[0][19], 36);
  // A request already shorter keeps its own length (and its buffer).
  hc.sent.clear();
  hc.endpoint[kIn] = {{0, bytes(5, 7)}, {0, csw(next_tag(), 0, 0)}};
  c = scsi({0x12, 0, 0, 0, 5, 0}, CAM_DIR_IN, 5);
  action(c);
  EXPECT_EQ(c->ccb_h.status, CAM_REQ_CMP);
  ASSERT_FALSE(hc.sent.empty());
  EXPECT_EQ(le32dec(hc.sent[0].data() + 8), 5u);
  EXPECT_EQ(hc.sent[0][19], 5);
  (void)device_delete_child(parent, child);
  fakehc::free_device(dev);

  ASSERT_EQ(attach({0x04ce, 0x0002}), 0);  // 0x0400: INQUIRY answered here
  hc.sent.clear();
  // Fills the buffer with a value that differs from the expected data, so that the comparison
  // below proves the reply was written.
  memset(buf, 0xee, sizeof buf);
  c = scsi({0x12, 0, 0, 0, 36, 0}, CAM_DIR_IN, 36);
  action(c);
  EXPECT_EQ(c->ccb_h.status, CAM_REQ_CMP);
  EXPECT_EQ(memcmp(buf, fake_inq_data, 36), 0);
  EXPECT_EQ(buf[1], 0x80);
  EXPECT_TRUE(hc.sent.empty());
}

TEST_F(umass, sim_unit_attention_quirk) {
  ASSERT_EQ(attach({0x04cb, 0x0100}), 0);  // ATAPI over CBI, 0x0002
  const bytes ua = {0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x28};
  // Plain CBI gives no status, so the driver fetches sense after the command. The queue therefore
  // holds the data and then the sense, with no status wrapper.
  hc.endpoint[kIn] = {{0, bytes(36, 1)}, {0, ua}};
  union ccb *c = scsi({0x12, 0, 0, 0, 36, 0}, CAM_DIR_IN, 36);
  action(c);
  EXPECT_EQ(c->ccb_h.status, CAM_REQ_CMP) << "unit attention after INQUIRY counts as success";

  hc.endpoint[kIn] = {{0, bytes(8, 1)}, {0, ua}};
  // Dropped here so that the count below starts with the READ CAPACITY: that command, the REQUEST
  // SENSE, then the TEST UNIT READY.
  blocks.clear();
  c = scsi({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, CAM_DIR_IN, 8);
  action(c);
  EXPECT_EQ(c->ccb_h.status, CAM_SCSI_STATUS_ERROR | CAM_AUTOSNS_VALID);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[2][0], 0x00) << "a TEST UNIT READY clears the attention";
  EXPECT_EQ(blocks[2].size(), 12u);
}

TEST_F(umass, sim_command_sets) {
  // UFI floppy: geometry and refused opcodes.
  ASSERT_EQ(attach({0x057b, 0x0000, 0x0130}), 0);
  union ccb *c = other(XPT_CALC_GEOMETRY);
  c->ccg.volume_size = 2880;
  c->ccg.block_size = 512;
  action(c);
  EXPECT_EQ(c->ccb_h.status, CAM_REQ_CMP);
  // 2880 blocks / (2 heads * 18 sectors) = 80 cylinders, the layout of a 1.44 MB floppy.
  EXPECT_EQ(c->ccg.cylinders, 80u);
  EXPECT_EQ(c->ccg.heads, 2);
  EXPECT_EQ(c->ccg.secs_per_track, 18);
  capture::take();
  c = scsi({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, CAM_DIR_NONE, 0);
  action(c);
  EXPECT_EQ(c->ccb_h.status, CAM_REQ_INVALID);
  EXPECT_NE(capture::take().find(": Unsupported UFI command 0x35\n"), std::string::npos);
  // TEST UNIT READY is sent as START STOP UNIT (quirk 0x0001 below 0x0129).
  (void)device_delete_child(parent, child);
  fakehc::free_device(dev);
  ASSERT_EQ(attach({0x057b, 0x0000, 0x0120}), 0);
  blocks.clear();
  c = scsi({0x00, 0, 0, 0, 0, 0}, CAM_DIR_NONE, 0);
  action(c);
  ASSERT_EQ(blocks.size(), 2u) << "the open outcome fetches sense";
  // Opcode 0x1b with the start bit set in byte 4, padded from 6 to 12 bytes as for the other
  // commands of this device.
  EXPECT_EQ(blocks[0], (bytes{0x1b, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  (void)device_delete_child(parent, child);
  fakehc::free_device(dev);

  // RBC padding to 12.
  ASSERT_EQ(attach({0x054c, 0x0010, 0x0500}), 0);
  blocks.clear();
  c = scsi({0x00, 0, 0, 0, 0, 0}, CAM_DIR_NONE, 0);
  action(c);
  // The second block is the sense fetch that follows an open outcome, and it is padded like the
  // first.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].size(), 12u);
  EXPECT_EQ(blocks[1].size(), 12u);
  capture::take();
  c = scsi({0x04, 0, 0, 0, 0, 0}, CAM_DIR_NONE, 0);
  action(c);
  EXPECT_EQ(c->ccb_h.status, CAM_REQ_INVALID);
  EXPECT_NE(capture::take().find(": Unsupported RBC command 0x04\n"), std::string::npos);
  (void)device_delete_child(parent, child);
  fakehc::free_device(dev);

  // ATAPI.
  ASSERT_EQ(attach({0x1234, 0x5678, 0x0100, 2, 0x50}), 0);
  capture::take();
  c = scsi({0x04, 0, 0, 0, 0, 0}, CAM_DIR_NONE, 0);
  action(c);
  EXPECT_EQ(c->ccb_h.status, CAM_REQ_INVALID);
  EXPECT_NE(capture::take().find(": Unsupported ATAPI command 0x04\n"), std::string::npos);
}

TEST_F(umass, a_gone_device_ends_its_command) {
  ASSERT_EQ(attach(), 0);
  // Keeps the transfer pending, so the command is still running when the child is deleted. The
  // detach must then finish it exactly once, or its owner would wait for good.
  hc.hold = true;
  union ccb *c = scsi({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, CAM_DIR_IN, 512);
  action(c);
  EXPECT_TRUE(done.empty());
  ASSERT_EQ(device_delete_child(parent, child), 0);
  child = nullptr;
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(c->ccb_h.status, CAM_TID_INVALID);
  hc.hold = false;
}

}  // namespace
}  // namespace umass_tests
