// Point changes through the generic handlers, the interface-info TLV walk,
// the change-source check and index objects.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "idl/rts_idl.h"
#include "ifnet_fixture.h"
#include "kmem_hooks.h"
#include "mbuf/mbuf_zones.h"
#include "idl/ifopt_idl.h"
#include "netrtsock/rtsm.h"
#include "sys/mbuf.h"
#include "net/if_dev.h"
#include "net/if_pointchange.h"
#include "sys/errno.h"

namespace {

// Point-change requests are fed to the generic device, unit and family handlers, and each test
// checks the return code, the state left behind and the log text. Stub functions take the place of
// the change announcers, the filter copy, the apply-info update and the sender lookup. They write
// to the vectors here or answer from the two variables, so a test sets the variables, calls a
// handler and compares what was recorded. SetUp empties the vectors and the kernel log; several
// tables run their rows on one object, so the state left by one row is the start of the next.
// Other tests drive the TLV walk and write and read index objects.
struct change {
  std::string level;
  uint32_t bits;
};
std::vector<change> changes;
std::vector<void **> applied;
// SetUp does not reset this variable or the sender id below, so a test whose result depends on
// either one has to assign it before calling the handler.
bool filter_changes;
int sender_rtsid;

}  // namespace

extern "C" {
// The __wrap_ prefix is the GNU linker's --wrap convention: calls to ifd_change land here instead.
// The stub does nothing but record, so the change bits a handler computes can be compared exactly.
void __wrap_ifd_change(ifd_t *, uint32_t bits) { changes.push_back({"ifd", bits}); }
void __wrap_ifl_change(ifl_t *, uint32_t bits) { changes.push_back({"ifl", bits}); }
void __wrap_iff_change(iff_t *) { changes.push_back({"iff", 0}); }
// Copying a filter succeeds here whatever the request holds; only the "changed" answer varies,
// through filter_changes.
int __wrap_iff_copy_filter(iff_t *, const struct iff_filter *, bool *changed) {
  *changed = filter_changes;
  return 0;
}
// The address of the list is kept, not its contents, so a test can tell whether the device's or
// the unit's own list was handed over.
void __wrap_dfw_update_apply_info(void **list, const struct rts_msg_info *) {
  applied.push_back(list);
}
int __wrap_rts_ifstate_sender_rtsid(void) { return sender_rtsid; }
}

namespace {

// gtest needs this operator to compare whole vectors of changes, which checks the number and order
// of the calls as well as their bits.
bool operator==(const change &a, const change &b) { return a.level == b.level && a.bits == b.bits; }
std::ostream &operator<<(std::ostream &o, const change &c) {
  return o << c.level << ":0x" << std::hex << c.bits;
}

// An info block of TLVs, built in host order; a length of -1 is the TLV's
// true length.
struct tlv_block {
  std::vector<uint8_t> b;
  tlv_block &add(uint16_t type, std::vector<uint8_t> value, int len = -1) {
    // The length counts the four header bytes but not the padding: a one-byte value gives 5,
    // although the TLV takes up 8 bytes. An explicit len is stored as it is, which is how the
    // tests build TLVs whose length disagrees with their contents.
    uint16_t l = static_cast<uint16_t>(len >= 0 ? len : 4 + static_cast<int>(value.size()));
    // The offset is taken before the resize, because the vector may move when it grows and a
    // pointer into it would then be stale.
    size_t at = b.size();
    b.resize(at + 4);
    memcpy(&b[at], &type, 2);
    memcpy(&b[at + 2], &l, 2);
    b.insert(b.end(), value.begin(), value.end());
    // Rounding up to a multiple of four puts the next header on an aligned offset, for example 5
    // to 8 and 9 to 12.
    b.resize((b.size() + 3) & ~size_t{3});
    return *this;
  }
};

// A decoded message with the given infos behind its header.
struct message {
  struct rts_hdr hdr {};
  std::vector<rts_msg_info> infos;
  std::vector<rts_msg_info *> ptrs;
  explicit message(std::vector<rts_msg_info> i) : infos(std::move(i)) {
    // The pointers lead into this object's own infos vector, so infos must not grow after this
    // point. A copied message would still point into the vectors of the one it was copied from.
    for (auto &x : infos) ptrs.push_back(&x);
    hdr.info = ptrs.data();
    hdr.info_count = static_cast<uint32_t>(ptrs.size());
  }
};

rts_msg_info info(uint32_t type) {
  rts_msg_info i;
  // Clearing the whole info, union included, leaves the fields a test does not set at zero instead
  // of stack contents.
  memset(&i, 0, sizeof i);
  i.type = type;
  return i;
}
rts_msg_info subset(uint8_t bit, uint8_t add) {
  rts_msg_info i = info(IFTLV_SUBSET_IIF);
  i.u.if_subset_iif_params.subset = bit;
  i.u.if_subset_iif_params.add = add;
  return i;
}

class ifnet_pointchange : public ::testing::Test {
 protected:
  void SetUp() override {
    changes.clear();
    applied.clear();
    kmem::log().clear();
    // Both trees are built for each test and are keyed by the four-byte SNMP index. They have to
    // exist before a device is entered or a request moves an index.
    ifd_snmp_patroot = patricia_root_init(nullptr, 0, 4, 0);
    ifl_snmp_patroot = patricia_root_init(nullptr, 0, 4, 0);
    d = h.device("ge-0/0/0", 5);
    u = h.unit(d, 3, 70);
    f = h.family(u, 2);
  }
  void TearDown() override {
    // gtest runs TearDown before it destroys the fixture's members, so the trees go while the
    // devices and units whose nodes they link still exist.
    patricia_root_delete(ifd_snmp_patroot);
    patricia_root_delete(ifl_snmp_patroot);
    ifd_snmp_patroot = ifl_snmp_patroot = nullptr;
  }
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    // Log entries are pairs of level and text, and only the text is returned here. The test that
    // cares about the level reads kmem::log() itself.
    for (auto &l : kmem::log()) out.push_back(l.second);
    return out;
  }
  iftest::hierarchy h;
  ifd_t *d;
  ifl_t *u;
  iff_t *f;
};

TEST_F(ifnet_pointchange, DeviceItems) {
  // The device starts in the tree under index 40, so the first row can ask for the index it
  // already has and the third can move it to 41. That 41 then stays for the later rows.
  d->ifd_snmp_index = 40;
  ASSERT_EQ(ifd_snmp_enter(d), 0);
  struct {
    const char *what;
    uint32_t fields, flags, snmp;
    std::vector<rts_msg_info> infos;
    tlv_block tlvs;
    int err;
    uint32_t bits;  // of ifd_change, when err is 0
    uint32_t snmp_after;
    const char *message;
  } rows[] = {
      {"same SNMP index", 0x2000, 0, 40, {}, {}, 0, 0, 40, nullptr},
      {"SNMP index 0 changes nothing", 0x2000, 0, 0, {}, {}, 0, 0, 40, nullptr},
      {"new SNMP index", 0x2000, 0, 41, {}, {}, 0, 0x2000, 41, nullptr},
      {"flags field with no flags", 0x1, 0, 0, {}, {}, 0, 0x2, 41, nullptr},
      {"a flag", 0x2001, 0x10, 42, {}, {}, EOPNOTSUPP, 0, 41,
       "pointchange for flag 00000010 not supported on IFD ge-0/0/0\n"},
      {"an unsupported field first", 0x2004, 0, 42, {}, {}, EOPNOTSUPP, 0, 41,
       "pointchange for field 00000004 not supported on IFD ge-0/0/0\n"},
      {"applied filters", 0, 0, 0, {info(IFTLV_APPLY_INFO)}, {}, 0, 0x1011, 41, nullptr},
      {"the generic blob is no item", 0, 0, 0, {info(IFINFO_TYPE_GENERIC)}, {}, 0, 0, 41, nullptr},
      {"info types by their low 24 bits", 0, 0, 0, {info(0x1000007)}, {}, EOPNOTSUPP, 0, 41,
       "pointchange for TLV type 00000007 not supported on IFD ge-0/0/0\n"},
      {"a TLV of the block", 0, 0, 0, {}, tlv_block{}.add(9, {1, 2}), EOPNOTSUPP, 0, 41,
       "pointchange for TLV type 00000009 not supported on IFD ge-0/0/0\n"},
      {"applied filters as a TLV", 0, 0, 0, {}, tlv_block{}.add(IFTLV_APPLY_INFO, {}), EOPNOTSUPP,
       0, 41, "pointchange for TLV type 000000f5 not supported on IFD ge-0/0/0\n"},
  };
  for (auto &r : rows) {
    changes.clear();
    applied.clear();
    kmem::log().clear();
    // The message and the block live on the stack of one iteration. The request only points at
    // them, which is enough because the handler runs and returns within it.
    message msg(r.infos);
    struct ifd_devinfo_buf block{r.tlvs.b.data(), static_cast<uint16_t>(r.tlvs.b.size()), IFINFO_TLVS};
    struct ifdconfig_req req;
    memset(&req, 0, sizeof req);
    req.idr_word_a = r.fields;
    req.idr_word_b = r.flags;
    req.idr_snmp_index = r.snmp;
    req.idr_info = &block;
    req.idr_msg = reinterpret_cast<struct ifdev_msg *>(&msg.hdr);
    // On success exactly one ifd_change is expected, even with bits of 0 when nothing changed. A
    // refused request makes no call at all, and its SNMP index must not have been applied: row "a
    // flag" asks for 42 with fields 0x2001 and the device stays at 41.
    EXPECT_EQ(if_generic_ifdpointchange(d, &req), r.err) << r.what;
    if (r.err == 0)
      EXPECT_EQ(changes, (std::vector<change>{{"ifd", r.bits}})) << r.what;
    else
      EXPECT_TRUE(changes.empty()) << r.what;
    EXPECT_EQ(d->ifd_snmp_index, r.snmp_after) << r.what;
    // The apply-info update runs only for the row that carries the filters as a decoded info,
    // which is also the one row expecting bits 0x1011. The same type arriving as a TLV, 0xf5, is
    // refused and leaves the vector empty.
    EXPECT_EQ(applied.size(), r.bits == 0x1011 ? 1u : 0u) << r.what;
    if (!applied.empty()) EXPECT_EQ(applied[0], &d->ifd_apply_info);
    EXPECT_EQ(logged(), r.message ? std::vector<std::string>{r.message} : std::vector<std::string>{})
        << r.what;
  }
  // The SNMP tree follows the index; one that another device holds is refused.
  EXPECT_EQ(patricia_get(ifd_snmp_patroot, 4, &d->ifd_snmp_index), &d->ifd_snmp_node);
  ifd_t *other = h.device("ge-0/0/1", 6);
  other->ifd_snmp_index = 50;
  ASSERT_EQ(ifd_snmp_enter(other), 0);
  struct ifdconfig_req req;
  memset(&req, 0, sizeof req);
  req.idr_word_a = 0x2000;
  req.idr_snmp_index = 50;
  // Index 50 already belongs to the other device, so the move fails with EEXIST and this device
  // keeps 41 instead of ending up without an index.
  EXPECT_EQ(if_generic_ifdpointchange(d, &req), EEXIST);
  EXPECT_EQ(d->ifd_snmp_index, 41u);
}

TEST_F(ifnet_pointchange, UnitItemsAndTheSubsetMask) {
  struct {
    const char *what;
    uint32_t fields, flags, snmp;
    std::vector<rts_msg_info> infos;
    tlv_block tlvs;
    int err;
    uint32_t bits;
    uint16_t mask;
    bool subset_status;
  } rows[] = {
      {"first subset bit", 0, 0, 0, {subset(3, 1)}, {}, 0, 0x2001, 0x8, true},
      {"a second bit", 0, 0, 0, {subset(15, 1)}, {}, 0, 0x2000, 0x8008, true},
      {"set again", 0, 0, 0, {subset(15, 1)}, {}, 0, 0, 0x8008, true},
      {"clear one", 0, 0, 0, {subset(3, 0)}, {}, 0, 0x2000, 0x8000, true},
      {"clear the last (as a TLV)", 0, 0, 0, {}, tlv_block{}.add(IFTLV_SUBSET_IIF, {15, 0}), 0,
       0x2001, 0, false},
      {"bit 16", 0, 0, 0, {subset(16, 1)}, {}, EINVAL, 0, 0, false},
      {"index objects are accepted", 0, 0, 0, {info(IF_IDX_INFO_TYPE)},
       tlv_block{}.add(IF_IDX_INFO_TYPE, {}), 0, 0, 0, false},
      {"SNMP index", 0x20, 0, 77, {}, {}, 0, 0x20, 0, false},
      {"applied filters", 0, 0, 0, {info(IFTLV_APPLY_INFO)}, {}, 0, 0x90, 0, false},
      {"flags", 0x1, 0x100, 0, {}, {}, EOPNOTSUPP, 0, 0, false},
      {"a field", 0x40, 0, 0, {}, {}, EOPNOTSUPP, 0, 0, false},
  };
  // The rows build on one mask. Setting bit 3 gives 0x8 and bit 15 then gives 0x8008; clearing 3
  // leaves 0x8000 and clearing 15 leaves 0. Change bit 0x2000 reports a different mask, and 0x1
  // joins it only when the status flag flips, that is when the mask leaves or returns to zero.
  // Setting bit 15 again reports 0.
  for (auto &r : rows) {
    changes.clear();
    message msg(r.infos);
    struct ifd_devinfo_buf block{r.tlvs.b.data(), static_cast<uint16_t>(r.tlvs.b.size()), IFINFO_TLVS};
    struct iflconfig_req req;
    memset(&req, 0, sizeof req);
    req.ilr_word_g = r.fields;
    req.ilr_word_h = r.flags;
    req.ilr_snmp_index = r.snmp;
    req.ilr_info = &block;
    req.ilr_msg = reinterpret_cast<struct ifl_msg *>(&msg.hdr);
    EXPECT_EQ(if_generic_iflpointchange(d, u, &req), r.err) << r.what;
    // As with devices, an accepted request announces itself once even if no bit is set. For
    // refused rows the table checks only the error, the mask and the status.
    if (r.err == 0) EXPECT_EQ(changes, (std::vector<change>{{"ifl", r.bits}})) << r.what;
    EXPECT_EQ(u->ifl_subset_iif, r.mask) << r.what;
    EXPECT_EQ((u->ifl_status & IFLS_SUBSET_IIF) != 0, r.subset_status) << r.what;
  }
  EXPECT_EQ(u->ifl_snmp_index, 77u);
  // Neither this vector nor the log is cleared between rows, so these checks cover the whole
  // table: one apply-info update, and two log lines for three refusals. Subset bit 16 fails with
  // EINVAL without logging.
  EXPECT_EQ(applied, std::vector<void **>{&u->ifl_apply_info});
  auto log = logged();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "pointchange for flag 00000100 not supported on IFL ge-0/0/0.3\n");
  EXPECT_EQ(log[1], "pointchange for field 00000040 not supported on IFL ge-0/0/0.3\n");
}

TEST_F(ifnet_pointchange, FamilyItems) {
  struct iffconfig_req req;
  memset(&req, 0, sizeof req);
  req.ifr_word_c = 0x2;
  // The family is announced once in both rounds, so the filter copy's "changed" answer does not
  // decide whether iff_change is called.
  for (bool changed : {true, false}) {
    changes.clear();
    filter_changes = changed;
    EXPECT_EQ(if_generic_iffpointchange(u, f, &req), 0);
    EXPECT_EQ(changes, (std::vector<change>{{"iff", 0}}));
  }
  changes.clear();
  req.ifr_word_c = 0x3;
  // The flags are two 32-bit words with the low one first, so 0x100 in word 1 is bit 32 + 8 = 40
  // and is logged as 0000010000000000. The filter field is set as well, yet the refusal must come
  // without an announcement.
  req.ifr_word_d[1] = 0x100;  // bit 40
  EXPECT_EQ(if_generic_iffpointchange(u, f, &req), EOPNOTSUPP);
  tlv_block t = tlv_block{}.add(1, {0});
  struct ifd_devinfo_buf block{t.b.data(), static_cast<uint16_t>(t.b.size()), IFINFO_TLVS};
  memset(&req, 0, sizeof req);
  req.ifr_info = &block;
  EXPECT_EQ(if_generic_iffpointchange(u, f, &req), EOPNOTSUPP);
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "pointchange for flag 0000010000000000 not supported on IFF ge-0/0/0.3\n",
                          "pointchange for TLV type 00000001 not supported on IFF ge-0/0/0.3\n"}));
}

TEST_F(ifnet_pointchange, TlvWalkStopsAtMalformedTlvs) {
  // iftlv_getnext advances the cursor and lowers the remaining count through its pointers, and
  // returns null at the end or at a bad TLV. Taking remain by value lets a caller state a length
  // other than the vector's size.
  auto walk = [&](const tlv_block &t, const ifd_t *wd, const ifl_t *wl, uint32_t remain) {
    std::vector<uint16_t> types;
    const uint8_t *p = t.b.data();
    while (const uint8_t *c = iftlv_getnext(wd, wl, &p, &remain)) {
      uint16_t type;
      memcpy(&type, c, 2);
      types.push_back(type);
    }
    return types;
  };
  tlv_block ok = tlv_block{}.add(1, {1}).add(2, {1, 2, 3, 4, 5}).add(3, {});
  EXPECT_EQ(walk(ok, d, nullptr, static_cast<uint32_t>(ok.b.size())), (std::vector<uint16_t>{1, 2, 3}));
  // The last TLV needs no padding after it.
  tlv_block unpadded = tlv_block{}.add(1, {1, 2, 3, 4, 5});
  // The TLV is 4 + 5 = 9 bytes long and exactly 9 are offered. Its padded size of 12 exceeds that,
  // but the walk must accept it and then end without logging.
  EXPECT_EQ(walk(unpadded, nullptr, u, 9), std::vector<uint16_t>{1});
  EXPECT_TRUE(logged().empty());

  // A length of 2 does not even cover the four-byte header. The first TLV used 8 of the 20 bytes,
  // hence the 12 in the message, and type 3 behind the bad one is not reached.
  tlv_block shortt = tlv_block{}.add(1, {1}).add(2, {1, 2}, 2).add(3, {});
  EXPECT_EQ(walk(shortt, nullptr, u, static_cast<uint32_t>(shortt.b.size())), std::vector<uint16_t>{1});
  tlv_block giant = tlv_block{}.add(1, {}).add(2, {1, 2}, 40);
  EXPECT_EQ(walk(giant, d, nullptr, static_cast<uint32_t>(giant.b.size())), std::vector<uint16_t>{1});
  // With neither a device nor a unit to name, the message falls back to NONE.0; a device alone is
  // printed with unit 0.
  EXPECT_EQ(walk(giant, nullptr, nullptr, static_cast<uint32_t>(giant.b.size())), std::vector<uint16_t>{1});
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "iftlv_getnext: short length TLV (ge-0/0/0.3: TLV length 2, ifinfo length 12\n",
                          "iftlv_getnext: giant length TLV (ge-0/0/0.0: TLV length 40, ifinfo length 8\n",
                          "iftlv_getnext: giant length TLV (NONE.0: TLV length 40, ifinfo length 8\n"}));
}

TEST_F(ifnet_pointchange, ChangeSourceCheckOnlyLogs) {
  for (int id : {0, 1, 4, 9, 14, 47, 49}) {
    sender_rtsid = id;
    EXPECT_EQ(if_change_validate_user("ifd_request"), 0);
  }
  EXPECT_TRUE(logged().empty());
  // These senders are reported, but the call still returns 0, so the check does not stop a
  // request. The sender's number is put into the text.
  for (int id : {2, 48, 62}) {
    sender_rtsid = id;
    EXPECT_EQ(if_change_validate_user("ifl_request"), 0);
  }
  EXPECT_EQ(logged(), (std::vector<std::string>{"ifl_request: RTM_ID <2> should only do pointchanges\n",
                                                "ifl_request: RTM_ID <48> should only do pointchanges\n",
                                                "ifl_request: RTM_ID <62> should only do pointchanges\n"}));
  EXPECT_EQ(kmem::log()[0].first, 6);
}

TEST_F(ifnet_pointchange, IndexObjectsWrittenAndRead) {
  const if_idx_obj objs[3] = {{6, 23, 0}, {6, 24, 900}, {6, 1, 7}};
  // A null block gives a way to ask for the size: a four-byte header plus three objects of 12
  // bytes makes 40.
  EXPECT_EQ(if_info_obj_index(nullptr, 0, objs, 3), 40u);

  uint8_t data[128];
  // The fill pattern shows where writing stops: the TLV covers bytes 8 to 47, so byte 48 must
  // still hold 0xcc.
  memset(data, 0xcc, sizeof data);
  struct ifd_devinfo_buf info{data, 8, 0};
  EXPECT_EQ(if_info_obj_index(&info, 8, objs, 3), 40u);
  EXPECT_EQ(info.idb_kind, IFINFO_TLVS);  // an empty block becomes a TLV block
  EXPECT_EQ(info.idb_len, 48);
  uint16_t head[2];
  memcpy(head, data + 8, 4);
  EXPECT_EQ(head[0], IF_IDX_INFO_TYPE);
  EXPECT_EQ(head[1], 40);
  EXPECT_EQ(memcmp(data + 12, objs, 36), 0);
  EXPECT_EQ(data[48], 0xcc);
  // With no objects nothing is written, not even an empty TLV header, and the block's length stays
  // at 48.
  EXPECT_EQ(if_info_obj_index(&info, 48, objs, 0), 0u);
  EXPECT_EQ(info.idb_len, 48);
  // An append block is declined silently, since it is the business of the message form; an unknown
  // kind such as 7 also gets a log line. Both return 0.
  struct ifd_devinfo_buf append{data, 0, IFINFO_APPEND}, odd{data, 0, 7};
  EXPECT_EQ(if_info_obj_index(&append, 0, objs, 3), 0u);
  EXPECT_EQ(if_info_obj_index(&odd, 0, objs, 3), 0u);
  EXPECT_EQ(logged(), std::vector<std::string>{"if_info_obj_index Unknown ifi type 7\n"});

  // Read back into a 60-byte array: slot 23 and 24 do not fit, slot 1 does;
  // all-zero objects are ignored.
  kmem::log().clear();
  const if_idx_obj more[3] = {{0, 0, 0}, {6, 4, 44}, {6, 5, 55}};
  info.idb_len = 48;
  if_info_obj_index(&info, 48, more, 3);
  // Reading starts past the eight unused bytes, so the 80 bytes hold exactly two TLVs of 40 each,
  // one after the other.
  info.idb_data = data + 8;
  info.idb_len = 80;
  if_idx_obj array[5];
  memset(array, 0, sizeof array);
  // The array has 60 / 12 = 5 slots. Slot 4 ends at byte 60 and fits, while slot 5 would need 72
  // bytes and is passed over without an error or a log line.
  EXPECT_EQ(if_process_obj_index(&info, if_fill_obj_array, array, sizeof array), 0);
  EXPECT_EQ(array[1].io_value, 7u);
  EXPECT_EQ(array[4].io_value, 44u);
  EXPECT_EQ(array[0].io_kind, 0u);  // the all-zero object left slot 0 alone
  EXPECT_TRUE(logged().empty());

  // One entry, replaced only by an object of its kind and slot.
  if_idx_obj entry{6, 24, 1};
  EXPECT_EQ(if_process_obj_index(&info, if_fill_single_obj_entry, &entry, sizeof entry), 0);
  EXPECT_EQ(entry.io_value, 900u);
  // The last argument is the size of the destination: 11 is one byte short of an entry, so nothing
  // is written. The next call has room, but its kind differs.
  if_fill_single_obj_entry(6, 24, 5, &entry, 11);
  if_fill_single_obj_entry(7, 24, 5, &entry, 12);
  EXPECT_EQ(entry.io_value, 900u);

  struct ifd_devinfo_buf wrong{data, 40, IFINFO_APPEND};
  EXPECT_EQ(if_process_obj_index(&wrong, if_fill_obj_array, array, sizeof array), EINVAL);
  tlv_block zero = tlv_block{}.add(1, {0}).add(2, {}, 0).add(IF_IDX_INFO_TYPE, {});
  tlv_block giant = tlv_block{}.add(IF_IDX_INFO_TYPE, std::vector<uint8_t>(12, 1), 64);
  // Both blocks stop the walk with a log line, yet the result is 0. A bad length inside the block
  // is thus reported differently from a block of the wrong kind, which gives EINVAL.
  for (tlv_block *t : {&zero, &giant}) {
    struct ifd_devinfo_buf b{t->b.data(), static_cast<uint16_t>(t->b.size()), IFINFO_TLVS};
    memset(array, 0, sizeof array);
    EXPECT_EQ(if_process_obj_index(&b, if_fill_obj_array, array, sizeof array), 0);
    EXPECT_EQ(array[1].io_value, 0u);
  }
  EXPECT_EQ(logged(), (std::vector<std::string>{"if_process_obj_index : Expecting IFINFO_TLVS. Got (3)!\n",
                                                "if_process_obj_index: Zero length TLV!\n",
                                                "if_process_obj_index: Giant TLV!\n"}));
}

// Index objects of decoded messages: an info of type 104 holds {kind, slot,
// value} triples.
rts_msg_info idx_info(std::vector<iftlv_type_id_idx_idl> &objs, uint32_t type = IF_IDX_INFO_TYPE) {
  rts_msg_info i = info(type);
  // The info borrows the vector's storage, so the vector must outlive it and must not be resized
  // while the info is in use.
  i.u.iftlv_type_id_idx_seq.triples = objs.data();
  i.u.iftlv_type_id_idx_seq.triples_count = static_cast<uint32_t>(objs.size());
  return i;
}

TEST_F(ifnet_pointchange, IndexObjectsOfDecodedMessages) {
  // A 60-byte array has slots 0-4: the all-zero object is skipped, slot 5
  // ends the walk, so the slot-4 object after it is never stored.
  std::vector<iftlv_type_id_idx_idl> objs = {{0, 0, 0}, {6, 1, 7}, {6, 5, 55}, {6, 4, 44}};
  rts_msg_info in = idx_info(objs);
  if_idx_obj array[5];
  memset(array, 0, sizeof array);
  if_fill_obj_array_idl(array, sizeof array, &in);
  EXPECT_EQ(array[1].io_value, 7u);
  EXPECT_EQ(array[4].io_value, 0u) << "the walk stopped at slot 5";
  EXPECT_EQ(array[0].io_kind, 0u);
  // The TLV form skips the slot that does not fit and goes on.
  if_fill_obj_array(6, 5, 55, array, sizeof array);
  if_fill_obj_array(6, 4, 44, array, sizeof array);
  EXPECT_EQ(array[4].io_value, 44u);

  // One entry: the first object of its kind and slot.
  std::vector<iftlv_type_id_idx_idl> gen = {{0, 0, 0}, {6, 23, 5}, {6, 24, 900}, {6, 24, 901}};
  rts_msg_info g = idx_info(gen);
  if_idx_obj entry{6, 24, 1};
  // Slot 23 is not the one asked for, {6, 24, 900} matches, and the later {6, 24, 901} must not
  // overwrite it.
  if_fill_single_obj_idl(&entry, nullptr, &g);
  EXPECT_EQ(entry.io_value, 900u);
  if_idx_obj other{7, 24, 1};
  if_fill_single_obj_idl(&other, nullptr, &g);
  EXPECT_EQ(other.io_value, 1u) << "no object of kind 7";
  rts_msg_info wrong = idx_info(gen, 105);
  if_fill_single_obj_idl(&entry, nullptr, &wrong);
  if_fill_obj_array_idl(array, sizeof array, &wrong);
  EXPECT_EQ(entry.io_value, 900u) << "only infos of type 104 carry index objects";
}

TEST_F(ifnet_pointchange, IndexObjectsAppendedToAMessage) {
  // The zones have to be set up before the first message buffer can be allocated.
  mbuf_zones_start();
  struct mbuf *list = nullptr;
  auto *hdr = static_cast<struct rts_hdr *>(rtsm_mbuf_alloc(&list, sizeof(struct rts_hdr), RTSM_F_PKTHDR));
  ASSERT_NE(hdr, nullptr);
  const if_idx_obj objs[3] = {{6, 23, 0}, {6, 24, 900}, {6, 1, 7}};
  struct ifd_devinfo_buf tlvs{nullptr, 0, IFINFO_TLVS};
  EXPECT_EQ(if_info_obj_index_idl(&tlvs, objs, 3), 0) << "only append mode";
  // For an append block, idb_data is the address of the message list pointer and not a byte
  // buffer. The new info goes into the message that starts this list.
  struct ifd_devinfo_buf append{&list, 4, IFINFO_APPEND};
  EXPECT_EQ(if_info_obj_index_idl(&append, objs, 0), 0);
  EXPECT_EQ(hdr->info_count, 0u);
  // The three objects become one info with three triples, so info_count rises by one per call and
  // not per object.
  ASSERT_EQ(if_info_obj_index_idl(&append, objs, 3), 0);
  ASSERT_EQ(hdr->info_count, 1u);
  const rts_msg_info *added = hdr->info[0];
  EXPECT_EQ(added->type, static_cast<uint32_t>(IF_IDX_INFO_TYPE));
  ASSERT_EQ(added->u.iftlv_type_id_idx_seq.triples_count, 3u);
  EXPECT_EQ(added->u.iftlv_type_id_idx_seq.triples[1].idx, 900u);
  EXPECT_NE(added->u.iftlv_type_id_idx_seq.triples, reinterpret_cast<const iftlv_type_id_idx_idl *>(objs))
      << "the objects are copied into the message";
  // Read back as a request would.
  if_idx_obj back[25];
  memset(back, 0, sizeof back);
  if_fill_obj_array_idl(back, sizeof back, added);
  EXPECT_EQ(back[24].io_value, 900u);
  EXPECT_EQ(back[1].io_value, 7u);

  // A message whose info array is full refuses the info instead of
  // panicking.
  while (hdr->info_count < RTSM_MAX_INFO) ASSERT_EQ(if_info_obj_index_idl(&append, objs, 1), 0);
  EXPECT_EQ(if_info_obj_index_idl(&append, objs, 1), ENOMEM);
  rtsm_mbuf_free(list);
}

}  // namespace
