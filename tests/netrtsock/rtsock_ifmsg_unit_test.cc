// Logical-unit messages: requests and their answers, the checks made
// before the layer sees a request, the engine address and channel objects
// a built unit carries, the delete form and the estimates.
#include <cstring>
#include <string>
#include <vector>

#include "ifmsg_fixture.h"
#include "net/if_tree.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_ifmsg_build.h"
#include "netrtsock/rts_iflmsg.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

// Drives the logical-unit code by three routes: requests through rts_iflmproc, full messages
// through rts_iflmput, and the delete form through rts_ifldelmput. A request starts as a unit_msg,
// and the fixture's call log shows whether the layer below was reached. Built messages are decoded
// again and checked field by field. Most tests walk a table of rows over one device that SetUp
// creates, so a row that leaves a unit, a forced result or a changed device field behind would
// disturb the next one. Built lists must be freed by the test.
extern "C" void ksdb_client_session_delete_by_ifl_idx(uint32_t ifl);

namespace ifmsgt {
namespace {

// Owns the name because msg.ifd_name points into it. The object has to stay where it was built
// until the request is processed: a copy would still point at the first object's characters. The
// length counts the closing NUL, so "tstu0" gives 6.
struct unit_msg {
  struct ifl_msg msg = {};
  std::string name;
  unit_msg(const std::string &dev, uint32_t unit, int op, uint32_t seq = 0x61) : name(dev) {
    msg.hdr.version = 103;
    msg.hdr.type = 6;
    msg.hdr.op = static_cast<uint8_t>(op);
    msg.hdr.seqno = seq;
    msg.unit = unit;
    msg.ifd_name = reinterpret_cast<uint8_t *>(name.data());
    msg.ifd_name_len = static_cast<uint32_t>(name.size() + 1);
  }
};

// Takes the wire length as it stands, so the result keeps the closing NUL as a real character;
// expected values must append one to compare equal.
std::string name_of(const struct ifl_msg *m) {
  return m->ifd_name != nullptr ? std::string(reinterpret_cast<const char *>(m->ifd_name), m->ifd_name_len) : "";
}

// The device's unit info: 5 bytes, and an applied-filter list it keeps.
apply_list one_filter{{{3, 0x303}}};
int unit_info_appends;
// Called with no buffer it only answers the size, 5. An append call is counted and writes nothing,
// and any other kind copies the five bytes without a NUL. The filter list is hung on the unit
// before these branches, so even a sizing call leaves it there.
int planned_iflinfo(ifl_t *ifl, void *p) {
  auto *b = static_cast<struct ifd_devinfo_buf *>(p);
  ifl->ifl_apply_info = &one_filter;
  if (b == nullptr) return 5;
  if (b->idb_kind == IFINFO_APPEND) {
    unit_info_appends++;
    return 0;
  }
  memcpy(b->idb_data, "unitI", 5);
  return 0;
}

class rtsock_ifmsg_unit : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    unit_info_appends = 0;
    dev_ = device("tstu0");
    ASSERT_NE(dev_, nullptr);
  }
  // Passes the fixture's own control block, which lets a test check afterwards that processing
  // left neither its type nor the current block set.
  int proc(unit_msg &m, struct mbuf **answers) { return rts_iflmproc(&m.msg, answers, &cb_); }
  ifd_t *dev_ = nullptr;
};

// A result of -1 means the outcome travels in the answer list, while 0 or an errno comes with no
// list at all. Plain add and delete are therefore silent, and a get that finds nothing returns
// ENOENT directly.
TEST_F(rtsock_ifmsg_unit, RequestsAreAnsweredWithOneReplyAndMinusOne) {
  const struct {
    const char *what;
    int op;
    bool exists;
    int result;
    int reply_op;
  } rows[] = {
      {"add", 1, false, 0, 0},
      {"add-and-get", 8, false, -1, 4},
      {"change-and-get", 9, true, -1, 4},
      {"get", 4, true, -1, 4},
      {"get-next", 5, true, -1, 5},
      {"get of no unit", 4, false, ENOENT, 0},
      {"delete", 3, true, 0, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    tst::calls().clear();
    ifl_t *u = r.exists ? tst::add_unit(dev_, 7, 0) : nullptr;
    // Get-next names the unit before the wanted one: asking with 6 must answer unit 7. Its index
    // stays 0, since the search goes by unit number.
    unit_msg m("tstu0", r.op == 5 ? 6 : 7, r.op);
    if (u != nullptr && r.op != 5) m.msg.ifl.idx = u->ifl_index;
    struct mbuf *answers = nullptr;
    EXPECT_EQ(proc(m, &answers), r.result);
    if (r.op == 8) EXPECT_EQ(tst::count("iflconfig 1"), 1);
    if (r.op == 9) EXPECT_EQ(tst::count("iflconfig 2"), 1) << "applied as a change";
    if (r.reply_op != 0) {
      ASSERT_NE(answers, nullptr);
      read_back rb(answers);
      EXPECT_EQ(rb.hdr().op, r.reply_op);
      EXPECT_EQ(rb.hdr().seqno, 0x61u);
      EXPECT_EQ(rb.hdr().reserved9, 168);
      EXPECT_EQ(rb.ifl()->unit, 7u);
      EXPECT_EQ(rb.ifl()->info_tag, 1) << "the reply is the full unit";
      EXPECT_EQ(rb.infos(RTS_INFO_GENERIC).size(), 1u);
    }
    // Counting also frees the list, so it comes after the last look at the decoded reply.
    EXPECT_EQ(count_and_free(answers), r.reply_op != 0 ? 1 : 0);
    EXPECT_EQ(cb_.rtcb_type, 0);
    EXPECT_EQ(rts_current_rtcb(), nullptr);
    // Empties the device for the next row. Without this, unit 7 would still exist when "get of no
    // unit" expects ENOENT.
    if (ifl_t *left = ifl_findnext(dev_, nullptr)) {
      tst::unit_request d("tstu0", left->ifl_subunit);
      ASSERT_EQ(d.run(IFOP_DELETE), 0);
    }
  }
}

// Each failing row carries exactly one defect, so the error can be pinned to it. A count of 0 for
// "iflconfig 1" proves the refusal came before the layer was called; the last row shows that the
// same request passes once the settings reach 8 bytes.
TEST_F(rtsock_ifmsg_unit, MalformedPartsAreRefusedBeforeTheLayer) {
  // The first byte is the address's own length, here 0, and the second its family.
  uint8_t zero_len[16] = {0, 2};
  uint8_t settings[8] = {};
  const struct {
    const char *what;
    bool empty_addr;
    uint32_t settings_len;
    int error;
    bool name_nul = true;
  } rows[] = {
      {"address of length 0", true, 0, EMSGSIZE},
      {"settings shorter than two words", false, 4, EINVAL},
      {"device name whose length does not end at a NUL", false, 0, EINVAL, false},
      {"settings of two words", false, 8, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    tst::calls().clear();
    unit_msg m("tstu0", 3, 1);
    struct sockaddr_idl el = {};
    if (r.empty_addr) {
      el.addr = reinterpret_cast<struct sockaddr *>(zero_len);
      m.msg.addr = &el;
      m.msg.addr_count = 1;
    }
    m.msg.settings = settings;
    m.msg.settings_len = r.settings_len;
    // Shortens the length from 6 to 5, so the last counted byte is '0' instead of the NUL.
    if (!r.name_nul) m.msg.ifd_name_len--;
    struct mbuf *answers = nullptr;
    EXPECT_EQ(proc(m, &answers), r.error);
    EXPECT_EQ(tst::count("iflconfig 1"), r.error == 0 ? 1 : 0);
    EXPECT_EQ(answers, nullptr);
    if (r.error == 0) {
      tst::unit_request d("tstu0", 3);
      ASSERT_EQ(d.run(IFOP_DELETE), 0);
    }
  }
}

// Length and found flag are separate answers. With no engine ready the field still takes 4 bytes
// but found is 0; for a unit that can have no such address the length itself is 0.
TEST_F(rtsock_ifmsg_unit, EngineAddressIsLeftOutWhereAUnitHasNone) {
  constexpr uint32_t kAddr = 0x0a000001;
  const struct {
    const char *what;
    uint32_t status;
    uint16_t porttype;
    uint8_t link;
    uint32_t engine;  // what the slot's engine answers, 0 none ready
    uint32_t len;     // of field 20
    uint8_t found;
  } rows[] = {
      {"internal-network address", 0, 5, 0, kAddr, 4, 1},
      {"no engine ready on the slot", 0, 5, 0, 0, 4, 0},
      {"unknown port type", 0, 0, 0, kAddr, 0, 0},
      {"port type 107", 0, 107, 0, kAddr, 0, 0},
      {"down bit 0x1", 0x1, 5, 0, kAddr, 0, 0},
      {"down bit 0x8", 0x8, 5, 0, kAddr, 0, 0},
      {"aggregate unit", 0, 29, 0, kAddr, 0, 0},
      {"link type 80", 0, 5, 80, kAddr, 0, 0},
      {"link type 97", 0, 5, 97, kAddr, 0, 0},
  };
  ifl_t *u = tst::add_unit(dev_, 1, 0);
  ASSERT_NE(u, nullptr);
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    serve_from_engine(dev_, 3, r.engine);
    u->ifl_status = r.status;
    dev_->ifd_media.ifm_porttype = r.porttype;
    dev_->ifd_media.ifd_link = r.link;
    EXPECT_EQ(rts_ifl_pfe_addrlen(u), r.len);
    struct mbuf *list = nullptr;
    ASSERT_EQ(rts_iflmput(4, 0, u, 0x7b, &list), 0);
    read_back rb(list);
    EXPECT_EQ(rb.ifl()->pfe_addr_len, r.len);
    EXPECT_EQ(rb.ifl()->pfe_addr_found, r.found);
    if (r.found != 0) EXPECT_EQ(memcmp(rb.ifl()->pfe_addr, &kAddr, 4), 0);
    m_freem_list(list, rtsm_mbuf_free);
  }
  // The last row leaves port type 5 and link type 97 on the device, so both are put back. The
  // unit's status is already 0 from that row.
  dev_->ifd_media.ifm_porttype = 0;
  dev_->ifd_media.ifd_link = 0;
  EXPECT_EQ(rts_ifl_pfe_addrlen(nullptr), 0u);
}

TEST_F(rtsock_ifmsg_unit, FullBuildCarriesUnitInfoChannelsFiltersAndSession) {
  ifl_t *u = tst::add_unit(dev_, 4, 0);
  ASSERT_NE(u, nullptr);
  dev_->ifd_ops.iflinfo = planned_iflinfo;
  u->ifl_channel = 0x44;
  u->ifl_alias_index = 0x55;
  u->ifl_attr_f = 0x66;
  u->ifl_lrid = 3;
  // Every byte differs, so a truncated or reordered 64-bit copy would show in the bandwidth field
  // that carries it.
  u->ifl_options = 0x1122334455667788ull;
  u->ifl_kflags |= IFLK_PRIVATE;
  ASSERT_EQ(ksdb_client_session_add(0xabcdef12345ull, u->ifl_index, nullptr), 0);
  // Object 26 takes the unit's channel in both rows. Objects 27 and 28 take the platform's
  // services channel and the unit's alias index only when services are on, and are otherwise sent
  // as 0, not dropped.
  const struct {
    const char *what;
    bool services;
    uint32_t objs[3];  // values of {6,26}, {6,27}, {6,28}
  } rows[] = {
      {"without services channel", false, {0x44, 0, 0}},
      {"with services channel", true, {0x44, 0x77, 0x55}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    plat().services = r.services;
    plat().services_channel = 0x77;
    // Reset ahead of the estimate, so the later check for 1 covers estimate and build together.
    unit_info_appends = 0;
    const int estimate = rts_iflmlen(4, u, RTS_IFL_REPLY_FLAGS);
    // Comes to 232 in both rows, because the channel item holds three objects whatever their
    // values. Its 10 words are 4 bytes of type and length plus 3 * 12 bytes of objects.
    EXPECT_EQ(estimate, 168 + 4 * (2 + 2 + 2 + 10)) << "name, two, unit info, channel objects";
    struct mbuf *list = nullptr;
    ASSERT_EQ(rts_iflmput(4, 9, u, RTS_IFL_REPLY_FLAGS, &list), 0);
    read_back rb(list);
    const struct ifl_msg *m = rb.ifl();
    EXPECT_EQ(rb.hdr().flags, 1) << "the private bit";
    EXPECT_EQ(m->info_tag, 1);
    EXPECT_EQ(static_cast<uint64_t>(m->session), 0xabcdef12345ull);
    EXPECT_EQ(static_cast<uint64_t>(m->bandwidth), 0x1122334455667788ull);
    EXPECT_EQ(m->ifl_f22, 3);
    EXPECT_EQ(m->ifl_f24, 0x44u);
    EXPECT_EQ(m->ifl_f27, 0x66);
    EXPECT_EQ(m->settings_len, 8u);
    EXPECT_EQ(unit_info_appends, 1);
    auto g = rb.infos(RTS_INFO_GENERIC);
    ASSERT_EQ(g.size(), 1u);
    const uint8_t *d = g[0]->u.iftlv_generic.data;
    // At least 45 bytes: 5 of unit info and the 40-byte item. More is accepted.
    ASSERT_GE(g[0]->u.iftlv_generic.data_len, 5u + 40u);
    EXPECT_EQ(memcmp(d, "unitI", 5), 0);
    // The channel objects follow the unit info: one type-104 item of three.
    uint16_t type, len;
    // The item starts at offset 5, which is unaligned, so its fields are copied out instead of
    // read through a pointer. The objects begin at 9, 21 and 33.
    memcpy(&type, d + 5, 2);
    memcpy(&len, d + 7, 2);
    EXPECT_EQ(type, 104);
    EXPECT_EQ(len, 40);
    for (int i = 0; i < 3; i++) {
      uint32_t o[3];
      memcpy(o, d + 9 + 12 * i, 12);
      EXPECT_EQ(o[0], 6u);
      EXPECT_EQ(o[1], 26u + i);
      EXPECT_EQ(o[2], r.objs[i]) << i;
    }
    auto f = rb.infos(RTS_INFO_DFW_APPLY);
    ASSERT_EQ(f.size(), 1u);
    ASSERT_EQ(f[0]->u.dfw_apply_info.binds_count, 1u);
    EXPECT_EQ(f[0]->u.dfw_apply_info.binds[0].index, 0x303u);
    // The estimate is not a strict ceiling: up to 96 bytes more are accepted, so 328 here.
    EXPECT_LE(rb.len, static_cast<uint32_t>(estimate) + 96u);
    m_freem_list(list, rtsm_mbuf_free);
  }
  // Without the full bit: no generic info, no filters.
  struct mbuf *list = nullptr;
  ASSERT_EQ(rts_iflmput(4, 9, u, 0x6b, &list), 0);
  {
    read_back rb(list);
    EXPECT_EQ(rb.ifl()->info_tag, 0);
    EXPECT_EQ(rb.hdr().info_count, 0u);
  }
  m_freem_list(list, rtsm_mbuf_free);
  dev_->ifd_ops.iflinfo = tst::tst_ops.iflinfo;
  // The unit only borrowed the static filter list.
  u->ifl_apply_info = nullptr;
  ksdb_client_session_delete_by_ifl_idx(u->ifl_index);
}

// The refused row must come first, because both rows use the same unit and the second really
// removes it. The index is saved beforehand, as the unit cannot be read after its delete.
TEST_F(rtsock_ifmsg_unit, DeleteRemovesSessionsOnlyWhenItSucceeds) {
  const struct {
    const char *what;
    int layer;
    int result;
    bool sessions_left;
  } rows[] = {{"refused delete", EBUSY, EBUSY, true}, {"delete", 0, 0, false}};
  ifl_t *u = tst::add_unit(dev_, 5, 0);
  ASSERT_NE(u, nullptr);
  const uint32_t index = u->ifl_index;
  ASSERT_EQ(ksdb_client_session_add(0x5001, index, nullptr), 0);
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    tst::result().iflconfig = r.layer;
    unit_msg m("tstu0", 5, 3);
    m.msg.ifl.idx = index;
    struct mbuf *answers = nullptr;
    EXPECT_EQ(proc(m, &answers), r.result);
    EXPECT_EQ(ksdb_client_session_get_by_ifl_idx(index) != nullptr, r.sessions_left);
    tst::result().iflconfig = 0;
  }
}

// A five-letter name travels whole, as 6 bytes with its NUL. One of 60 letters is cut to 59 plus
// the NUL. The delete estimate still allows 16 words for it, which is what 61 bytes round up to;
// the 10-byte address takes the other 3.
TEST_F(rtsock_ifmsg_unit, NamesAndTheDeleteForm) {
  const struct {
    size_t len;
    uint32_t name_len;
    int del_estimate;
  } rows[] = {{5, 6, 168 + 4 * (2 + 3)}, {60, 60, 168 + 4 * (16 + 3)}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.len);
    std::string name = "tst" + std::string(r.len - 3, 'v');
    ifd_t *d = device(name);
    ASSERT_NE(d, nullptr);
    ifl_t *u = tst::add_unit(d, 9, 0);
    ASSERT_NE(u, nullptr);
    uint8_t addr[10] = {10, 2, 1, 2, 3, 4, 5, 6, 7, 8};
    u->ifl_addr = reinterpret_cast<struct sockaddr *>(addr);
    u->ifl_lrid = 2;
    u->ifl_attr_f = 0x99;
    u->ifl_snmp_index = 0x700;
    // Status and flaps are made nonzero so that the zeros expected in the delete form mean they
    // were left out, not that they were never set.
    u->ifl_status = 0x10;
    u->ifl_flaps = 4;
    struct mbuf *list = nullptr;
    ASSERT_EQ(rts_iflmput(4, 0, u, 0x7b, &list), 0);
    {
      read_back rb(list);
      EXPECT_EQ(rb.ifl()->ifd_name_len, r.name_len);
      EXPECT_EQ(name_of(rb.ifl()), name.substr(0, r.name_len - 1) + std::string(1, '\0'));
      ASSERT_EQ(rb.ifl()->addr_count, 1u);
      EXPECT_EQ(memcmp(rb.ifl()->addr[0].addr, addr, 10), 0);
    }
    m_freem_list(list, rtsm_mbuf_free);
    const uint32_t index = u->ifl_index, gen = u->ifl_gennum;
    struct rts_ifstate *ifs = rts_ifl_ifstate_record(u);
    ASSERT_NE(ifs, nullptr);
    // The delete form is built from this record after the unit is gone. The extra reference keeps
    // the record alive across the delete and is dropped again at the end of the row.
    ifs->rts_ifs_refcnt++;  // a reader that has not yet seen the delete
    u->ifl_addr = reinterpret_cast<struct sockaddr *>(addr);
    tst::unit_request del(name, 9);
    ASSERT_EQ(del.run(IFOP_DELETE), 0);
    EXPECT_EQ(rts_ifldelmlen(ifs), r.del_estimate);
    list = nullptr;
    ASSERT_EQ(rts_ifldelmput(ifs, &list), 0);
    {
      read_back rb(list);
      const struct ifl_msg *m = rb.ifl();
      EXPECT_EQ(rb.hdr().op, 3);
      EXPECT_EQ(rb.hdr().seqno, 0u);
      EXPECT_EQ(m->ifl.idx, index);
      EXPECT_EQ(m->generation, gen);
      EXPECT_EQ(m->ifd_index, d->ifd_index);
      EXPECT_EQ(m->unit, 9u);
      EXPECT_EQ(m->ifl_f22, 2);
      EXPECT_EQ(m->ifl_f27, 0x99);
      EXPECT_EQ(m->snmp_index, 0x700u);
      EXPECT_EQ(name_of(m), name.substr(0, r.name_len - 1) + std::string(1, '\0'));
      ASSERT_EQ(m->addr_count, 1u);
      EXPECT_EQ(memcmp(m->addr[0].addr, addr, 10), 0);
      EXPECT_EQ(m->flags, 0u);
      EXPECT_EQ(m->flaps, 0);
      EXPECT_EQ(m->info_tag, 0);
      EXPECT_EQ(m->settings_len, 0u);
    }
    m_freem_list(list, rtsm_mbuf_free);
    ifs->rts_ifs_refcnt--;
    (void)rts_ifstate_try_release(ifs);
  }
}

}  // namespace
}  // namespace ifmsgt

namespace ifmsgt {
namespace {

// The channel in ifl_f24 is taken over only on a backup; a master's unit keeps 0 although the
// request carries 0x1234.
TEST_F(rtsock_ifmsg_unit, ABackupTakesTheChannelOfAnAddedOrChangedUnit) {
  const struct {
    const char *what;
    bool backup;
    int op;
    uint32_t channel;
    uint32_t want;
  } rows[] = {
      {"master add", false, 1, 0x1234, 0},
      {"backup add", true, 1, 0x1234, 0x1234},
      {"backup add without channel", true, 1, 0, 0},
      {"backup change", true, 2, 0x4321, 0x4321},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    tst::backup_scope scope(r.backup);
    // A change needs an existing unit. This first add carries no channel, so the 0x4321 found
    // later can only have come from the change.
    if (r.op == 2) {
      unit_msg add("tstu0", 8, 1);
      add.msg.ifl.idx = 300;
      add.msg.generation = 501;
      struct mbuf *none = nullptr;
      ASSERT_EQ(proc(add, &none), 0);
    }
    unit_msg m("tstu0", 8, r.op);
    m.msg.ifl.idx = 300;
    m.msg.generation = 501;
    m.msg.ifl_f24 = r.channel;
    struct mbuf *answers = nullptr;
    ASSERT_EQ(proc(m, &answers), 0);
    ifl_t *u = ifl_findnext(dev_, nullptr);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->ifl_channel, r.want);
    // The delete names the same index and generation the add supplied, and runs while the row's
    // backup role is still in force.
    tst::unit_request del("tstu0", 8, 300);
    del.msg.generation = 501;
    ASSERT_EQ(del.run(IFOP_DELETE), 0);
  }
}

}  // namespace
}  // namespace ifmsgt
