// PIC and port attributes as per-PIC support code stores them: the limits
// and flags the drivers read, each reader's fallback when the blob is
// absent or too short for what it reads, and the type id of an empty slot.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kmem_hooks.h"
#include "net/if_pic.h"
#include "net/if_var.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/pic_attrib.h"
#include "netpfe/pic_pfe.h"
#include "platform/qrv_prodinfo.h"
#include "sys/malloc.h"
#include "sys/syslog.h"

namespace {

// Stored blobs, the fixture's PIC record and the readers under test meet on this type. The
// expected log lines show it in two notations: 0x2a1 appears as "2a1" in one message and as 673 in
// the others, so a new value has to be changed in those strings too.
constexpr uint16_t kType = 0x2a1;  // the PIC type the cases describe
constexpr uint16_t kPort = 42;     // a port type on it

// Stores blobs as per-PIC support code would and takes them away again.
class pic_pfe_attrib : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both globals outlive a test, so they are set up only when still zero or null, and the slot
    // count is given before the table is built.
    if (qrv_router_max_fpc_slots == 0) qrv_router_max_fpc_slots = 16;
    if (pic_table == nullptr) pic_table_init();
    // Slot 2, PIC 1 must agree with the media fields and with the 2/1 in the ifd name below,
    // because some readers are called with slot and PIC number while others start from the ifd.
    pic_ = pic_alloc(2, 1, PIC_RECORD_MIN);
    ASSERT_NE(pic_, nullptr);
    pic_->pic_slot = 2;
    pic_->pic_num = 1;
    pic_->pic_id = kType;
    memset(&ifd_, 0, sizeof ifd_);
    strcpy(ifd_.ifd_name, "coc12-2/1/0");
    ifd_.ifd_pic = pic_;
    ifd_.ifd_media.ifm_fpc_slot = 2;
    ifd_.ifd_media.ifm_pic = 1;
    ifd_.ifd_porttype = kPort;
    kmem::log().clear();
  }
  void TearDown() override {
    TearDownAttrs();
    EXPECT_EQ(pic_dealloc(pic_), 0);
  }
  // The key is recorded only after the store has succeeded, because a failed ASSERT returns from
  // the helper at once. Cleanup therefore deletes just what was really stored.
  void pic_attr(uint32_t attr, std::vector<uint8_t> bytes, uint16_t type = kType) {
    ASSERT_EQ(attrib_pic_store(type, attr, static_cast<uint16_t>(bytes.size()), bytes.data()), 0);
    pics_.push_back({type, attr});
  }
  // An empty vector gives a blob of length 0, which the range test relies on to store an attribute
  // that has no value. The entry goes under kType, and cleanup assumes the same type.
  void port_attr(uint32_t attr, std::vector<uint8_t> bytes, uint16_t port = kPort) {
    ASSERT_EQ(attrib_port_store(kType, port, attr, static_cast<uint16_t>(bytes.size()), bytes.data()), 0);
    ports_.push_back({attr, port});
  }
  // Table-driven tests call this between rows. The lists are emptied as well, since TearDown walks
  // them again and a second delete of the same key would return 2 and fail its check.
  void drop_all() {
    TearDownAttrs();
    pics_.clear();
    ports_.clear();
  }
  // The pairs are held in different orders, type then attribute for PICs but attribute then port
  // for ports, and the two bindings follow that.
  void TearDownAttrs() {
    for (auto [type, attr] : pics_) EXPECT_EQ(attrib_pic_delete(type, attr), 0);
    for (auto [attr, port] : ports_) EXPECT_EQ(attrib_port_delete(kType, port, attr), 0);
  }
  // Words are laid out low byte first: {64, 16} becomes the bytes 40 00 10 00. The blob can thus
  // be cut at any word to make a short one.
  static std::vector<uint8_t> u16s(std::initializer_list<uint16_t> v) {
    std::vector<uint8_t> out;
    for (uint16_t x : v) out.insert(out.end(), {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8)});
    return out;
  }
  static std::vector<uint8_t> u32s(std::initializer_list<uint32_t> v) {
    std::vector<uint8_t> out;
    for (uint32_t x : v)
      out.insert(out.end(), {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x >> 16),
                             static_cast<uint8_t>(x >> 24)});
    return out;
  }
  // Priority and text must both match in full, including the trailing newline and any number
  // inside the message.
  static bool logged(int pri, const std::string &line) {
    for (const auto &[p, l] : kmem::log())
      if (p == pri && l == line) return true;
    return false;
  }

  struct pic *pic_ = nullptr;
  ifd_t ifd_;
  std::vector<std::pair<uint16_t, uint32_t>> pics_;
  std::vector<std::pair<uint32_t, uint16_t>> ports_;
};

// Channel count, channels per group and the number of groups from PIC
// attribute 9, with the generic flag that makes one group.
TEST_F(pic_pfe_attrib, ChannelLimitsAndTheirFallbacks) {
  // Groups are channels divided by channels per group when both are known: 64 / 16 = 4. When the
  // per-group value is missing or 0, per_group falls back to 1 and 48 groups are expected, not the
  // quotient 64 / 1.
  const struct {
    const char *what;
    std::vector<uint8_t> attr9;  // empty: not stored
    uint32_t generic;            // PIC attribute 0, 0: not stored
    int channels, per_group, groups;
    bool per_group_logged;
  } rows[] = {
      {"no attribute 9", {}, 0, 1, 1, 48, true},
      {"64 channels in groups of 16", u16s({64, 16}), 0, 64, 16, 4, false},
      {"per group 0 is invalid", u16s({64, 0}), 0, 64, 1, 48, true},
      {"a blob of 2 bytes has no per-group value: absent", u16s({64}), 0, 1, 1, 48, true},
      {"flag 0x20: one group", u16s({64, 16}), PIC_GFLAG_NO_GROUPS, 64, 16, 1, false},
      {"other generic flags leave the groups", u16s({64, 16}), PIC_GFLAG_SCHED, 64, 16, 4, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    if (!r.attr9.empty()) pic_attr(ATTRIB_PIC_CHANNEL, r.attr9);
    if (r.generic != 0) pic_attr(ATTRIB_PIC_GENERIC, u32s({r.generic}));
    // Storing may log too, and an earlier row may have left the same line, so the log is emptied
    // just before the readers run.
    kmem::log().clear();
    EXPECT_EQ(if_pfe_max_channels(pic_), r.channels);
    EXPECT_EQ(if_pfe_channel_per_group(&ifd_), r.per_group);
    EXPECT_EQ(if_pfe_max_channel_groups(&ifd_), r.groups);
    EXPECT_EQ(logged(LOG_ERR, "if_pfe_channel_per_group 1984 Error in getting channel number per group pic with id: 2a1\n"),
              r.per_group_logged);
    // The next row stores under the same keys or expects them to be absent, so nothing may stay
    // behind.
    drop_all();
  }
}

// A slot without a PIC has type id 0, and its PIC attributes are those
// stored under 0.
TEST_F(pic_pfe_attrib, AnEmptySlotReadsTypeZero) {
  EXPECT_EQ(pic_pfe_get_id(2, 1), kType);
  EXPECT_EQ(pic_pfe_get_id(2, 2), 0);
  EXPECT_EQ(pic_pfe_get_id(9999, 0), 0) << "beyond the table";
  EXPECT_EQ(pic_pfe_get_id(2, 4), 0) << "PIC number above 3";
  // The same attribute is stored under type 0 and under kType with different values, so the two
  // reads below show which type each slot resolved to.
  pic_attr(ATTRIB_PIC_GENERIC, u32s({0x3}), 0);
  pic_attr(ATTRIB_PIC_GENERIC, u32s({0x20}));
  EXPECT_EQ(attrib_pic_get_generic_flags(2, 2), 0x3u);
  EXPECT_EQ(attrib_pic_get_generic_flags(2, 1), 0x20u);
  // The media fields still name slot 2, PIC 1, whose type has no attribute 9. A lookup through
  // them would give the fallback 1, so the answer 2 proves that the type comes from the PIC record
  // pointer.
  ifd_.ifd_pic = nullptr;
  pic_attr(ATTRIB_PIC_CHANNEL, u16s({8, 2}), 0);
  EXPECT_EQ(if_pfe_max_channels(nullptr), 8);
  EXPECT_EQ(if_pfe_channel_per_group(&ifd_), 2) << "an ifd without a PIC record reads type 0";
}

// Port attribute 11 answers only for an ifd with the per-unit-scheduler
// flag; otherwise, or without it, attribute 10; without both 1023.
TEST_F(pic_pfe_attrib, PortChannelsByTheSchedulerFlag) {
  const struct {
    uint16_t options;
    int attr10, attr11;  // -1: not stored
    int want;
  } rows[] = {
      {0, 500, 900, 500},
      {IFD_OPT_PER_UNIT_SCHED, 500, 900, 900},
      {IFD_OPT_PER_UNIT_SCHED, 500, -1, 500},
      {IFD_OPT_SHARED_SCHED, 500, 900, 500},
      {0, -1, 900, 1023},
      {IFD_OPT_PER_UNIT_SCHED, -1, -1, 1023},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << r.options << " " << r.attr10 << " " << r.attr11);
    if (r.attr10 >= 0) port_attr(ATTRIB_PORT_CHANNEL, u32s({static_cast<uint32_t>(r.attr10)}));
    if (r.attr11 >= 0) port_attr(ATTRIB_PORT_CHANNEL_PUS, u32s({static_cast<uint32_t>(r.attr11)}));
    ifd_.ifd_options = r.options;
    kmem::log().clear();
    EXPECT_EQ(if_pfe_max_chan(&ifd_), r.want);
    // The debug line belongs to the 1023 fallback alone. A row that finds either attribute has to
    // stay silent.
    EXPECT_EQ(logged(LOG_DEBUG, "if_pfe_max_chan 1372 coc12-2/1/0 can't find attribute ATTRIB_PORT_CHANNEL\n"),
              r.want == 1023);
    drop_all();
  }
  // Port attributes are keyed by the port type too.
  port_attr(ATTRIB_PORT_CHANNEL, u32s({77}), kPort + 1);
  // The blob sits under port type 43 while the ifd has 42, so the lookup misses and the fallback
  // appears.
  EXPECT_EQ(if_pfe_max_chan(&ifd_), 1023);
  ifd_.ifd_porttype = 0;
  // The death check runs the call in a child process, so this process carries on and TearDown
  // still removes the stored attribute.
  EXPECT_DEATH(if_pfe_max_chan(&ifd_), "ifd->ifd_porttype != IFDP_UNKNOWN");
}

// A missing limit is answered with 0 and a critical log line, so callers see no room for ifds
// instead of a guessed number.
TEST_F(pic_pfe_attrib, IfdsPerPortType) {
  EXPECT_EQ(if_pfe_maxifd(&ifd_), 0);
  EXPECT_TRUE(logged(LOG_CRIT, "if_pfe_maxifd: 1767 unable to find the maxifd attr for coc12-2/1/0 pic id 673 port "
                               "type 42.\n"));
  port_attr(ATTRIB_PORT_MAXIFD, u32s({12}));
  EXPECT_EQ(if_pfe_maxifd(&ifd_), 12);
}

// Every flag reader: its value, and what it answers when the blob is
// absent or shorter than the bytes it reads.
TEST_F(pic_pfe_attrib, FlagReadersAndShortBlobs) {
  // One 45-byte blob serves all the attribute 7 rows by being cut to length. A copy of 37 bytes
  // still holds index 36 and one of 36 does not; in the same way 45 bytes are needed to reach
  // index 44.
  uint8_t ether[45] = {};
  ether[0] = 0x40;
  ether[36] = 0x01;
  ether[44] = 0x90;
  const struct {
    const char *what;
    uint32_t attr;
    std::vector<uint8_t> blob;
    // All readers are wrapped to return one 32-bit value. Those with a separate success result
    // give 0xdead on failure, which keeps a failed read apart from a flag word of 0; the range
    // reader gives 0 instead.
    std::function<uint32_t()> read;
    uint32_t want;
  } rows[] = {
      {"generic flags", 0, u32s({0x2f}), [] { return attrib_pic_get_generic_flags(2, 1); }, 0x2f},
      {"generic flags, 2 bytes", 0, u16s({0x2f}), [] { return attrib_pic_get_generic_flags(2, 1); }, 0},
      {"DLCI flags", 1, u32s({0x6, 2000}), [] { return attrib_pic_get_fr_flags(2, 1); }, 0x6},
      {"DLCI flags without the range word", 1, u32s({0x6}), [] { return attrib_pic_get_fr_flags(2, 1); }, 0},
      {"DLCI range", 1, u32s({0x6, 2000}),
       [] {
         uint32_t f = 0, r = 0;
         return attrib_pic_get_fr_range(kType, &f, &r) ? r : 0;
       },
       2000},
      {"inserts the source MAC", 7, {0x40}, [this] { return static_cast<uint32_t>(is_pic_inserts_src_mac(&ifd_)); }, 1},
      {"accept-source-mac, byte 36", 7, std::vector<uint8_t>(ether, ether + 37),
       [] { return static_cast<uint32_t>(attrib_pic_accept_src_mac_configurable(kType)); }, 1},
      {"accept-source-mac, 36 bytes", 7, std::vector<uint8_t>(ether, ether + 36),
       [] { return static_cast<uint32_t>(attrib_pic_accept_src_mac_configurable(kType)); }, 0},
      {"two VLAN tags", 7, std::vector<uint8_t>(ether, ether + 45),
       [] { return static_cast<uint32_t>(attrib_pic_two_vlan_tags(kType)); }, 1},
      {"native VLAN", 7, std::vector<uint8_t>(ether, ether + 45),
       [] { return static_cast<uint32_t>(attrib_pic_native_vlan(kType)); }, 1},
      {"two VLAN tags, 44 bytes", 7, std::vector<uint8_t>(ether, ether + 44),
       [] { return static_cast<uint32_t>(attrib_pic_two_vlan_tags(kType)); }, 0},
      {"PPPoE", 8, u32s({0x11}),
       [] {
         uint32_t f = 0;
         return attrib_pic_get_pppoe_flags(2, 1, &f) ? f : 0xdead;
       },
       0x11},
      {"PPP information", 11, u32s({0x3}), [] { return static_cast<uint32_t>(attrib_pic_needs_ppp_info(kType)); }, 1},
      {"no PPP information", 11, u32s({0x2}), [] { return static_cast<uint32_t>(attrib_pic_needs_ppp_info(kType)); }, 0},
      {"OTN", 12, u32s({0x8001}),
       [] {
         uint32_t f = 0;
         return attrib_pic_get_otn_flags(2, 1, &f) ? f : 0xdead;
       },
       0x8001},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    pic_attr(r.attr, r.blob);
    EXPECT_EQ(r.read(), r.want);
    // Several rows reuse attribute 7 or 1 with blobs of different length, so the earlier blob must
    // be gone before the next is stored.
    drop_all();
  }
  // Nothing stored: every reader's fallback.
  uint32_t f = 7;
  EXPECT_EQ(attrib_pic_get_generic_flags(2, 1), 0u);
  EXPECT_EQ(attrib_pic_get_fr_flags(2, 1), 0u);
  EXPECT_EQ(is_pic_inserts_src_mac(&ifd_), 0);
  EXPECT_FALSE(attrib_pic_needs_ppp_info(kType));
  EXPECT_EQ(attrib_pic_get_otn_flags(2, 1, &f), 0);
  kmem::log().clear();
  EXPECT_EQ(attrib_pic_get_pppoe_flags(2, 1, &f), 0);
  // A caller may preset its variable: the failed read leaves the 7 in place and reports the miss
  // through the return value.
  EXPECT_EQ(f, 7u) << "untouched";
  EXPECT_TRUE(logged(LOG_ERR, "attrib_pic_get_pppoe_flags: Attribute not found for pic_type 673 attr 0\n"))
      << (kmem::log().empty() ? "" : kmem::log().back().second);
}

// Attribute 0 of a port holds the flags in its first word and the media set in its second. A blob
// of one word is still good for the flags, while the media reader answers 0.
TEST_F(pic_pfe_attrib, PortFlagsMediasAndTheDlciRange) {
  EXPECT_EQ(attrib_port_get_generic_flags(kType, kPort), 0u);
  EXPECT_EQ(attrib_port_get_medias(kType, kPort), 0u);
  port_attr(ATTRIB_PORT_GENERIC, u32s({0x5}));
  EXPECT_EQ(attrib_port_get_generic_flags(kType, kPort), 0x5u);
  EXPECT_EQ(attrib_port_get_medias(kType, kPort), 0u) << "one word: no media set";
  drop_all();
  port_attr(ATTRIB_PORT_GENERIC, u32s({0x5, 0x300}));
  EXPECT_EQ(attrib_port_get_medias(kType, kPort), 0x300u);

  uint32_t range = 0;
  EXPECT_EQ(attrib_port_get_dlci_vlan_range(kType, kPort, &range), 0) << "no attribute 8: the PIC's range";
  // Presence alone counts here: the blob is empty, yet it switches the answer from the PIC's range
  // to a range for the port, 4096 until a range attribute gives another.
  port_attr(ATTRIB_PORT_RANGE_SEL, {});
  EXPECT_EQ(attrib_port_get_dlci_vlan_range(kType, kPort, &range), 1);
  EXPECT_EQ(range, 4096u);
  port_attr(ATTRIB_PORT_RANGE, u32s({2047}));
  EXPECT_EQ(attrib_port_get_dlci_vlan_range(kType, kPort, &range), 1);
  EXPECT_EQ(range, 2047u);
}

// The key spaces: a PIC and a port attribute of the same numbers are two
// entries, and each store is taken back by one delete.
TEST_F(pic_pfe_attrib, PicAndPortKeysAreApart) {
  // These entries are stored directly, without the recording helpers, so the test has to delete
  // both itself.
  const uint32_t a = 1, b = 2;
  ASSERT_EQ(attrib_pic_store(kType, 5, sizeof a, &a), 0);
  ASSERT_EQ(attrib_port_store(kType, 0, 5, sizeof b, &b), 0);
  uint16_t len = 0;
  void *v = nullptr;
  ASSERT_EQ(attrib_pic_get(kType, 5, &len, &v), 0);
  EXPECT_EQ(*static_cast<uint32_t *>(v), 1u);
  ASSERT_EQ(attrib_port_get(kType, 0, 5, &len, &v), 0);
  EXPECT_EQ(*static_cast<uint32_t *>(v), 2u);
  // The high bits are cut off: 0x102a1 becomes 0x2a1 and 0x10000 becomes 0, which is the key
  // stored above.
  EXPECT_EQ(attrib_port_get(kType | 0x10000, 0x10000, 5, &len, &v), 0) << "ids taken as 16 bits";
  EXPECT_EQ(attrib_pic_delete(kType, 5), 0);
  EXPECT_EQ(attrib_port_get(kType, 0, 5, &len, &v), 0);
  EXPECT_EQ(attrib_port_delete(kType, 0, 5), 0);
  // A missing key answers 2 from the lookup as well as from the delete.
  EXPECT_EQ(attrib_port_get(kType, 0, 5, &len, &v), 2);
  EXPECT_EQ(attrib_pic_delete(kType, 5), 2);
}

}  // namespace
