// Channelised PICs: the contexts each family makes, the context operations
// on root records, the channel and controller-index allocators of both
// generations with their failures, a backup's replay of the master's
// choices, the reserved regions and width classes of the second
// generation and the channels of per-unit-scheduled units.
#include "../netrtsock/rts_fixture.h"

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kmem_hooks.h"
#include "net/if_dev.h"
#include "net/if_pic.h"
#include "netpfe/if_pfe_chansubr.h"
#include "netpfe/if_pfe_controller_op.h"
#include "netpfe/pic_attrib.h"
#include "netpfe/pic_chan.h"
#include "netpfe/pic_pfe.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_pic_msg.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/syslog.h"

namespace rtst {
namespace {

// PICs in these tests live on this slot, and TearDown sweeps no other. A PIC added elsewhere would
// survive into the next test.
constexpr uint16_t kFpc = 2;
// Port attributes are stored under this type alone. A channel may be given another port type to
// steer the allocator, while its root keeps this one and so still finds its limits.
constexpr uint16_t kPortType = 40;

// Registered as the callback for PIC reports: it accepts everything and does nothing, since the
// tests look at kernel state directly.
int no_report(void *, int, struct pic *) { return 0; }

class pic_pfe_chan1 : public Rts {
 protected:
  // The interface state methods and the PIC table persist between tests and are made once. The
  // platform vectors and the replica flag are reset each time, so a test starts as a master that
  // picks its own channels.
  void SetUp() override {
    Rts::SetUp();
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (rts_ifstate_methods_of(RTS_IFS_PIC) == nullptr) rts_pic_ifstate_init(nullptr);
    rts_pic_msg_init(nullptr);
    if (qrv_router_max_fpc_slots == 0 || pic_table == nullptr) {
      if (qrv_router_max_fpc_slots == 0) qrv_router_max_fpc_slots = 16;
      pic_table_init();
    }
    ASSERT_EQ(rts_pic_register(0, no_report, nullptr), 1);
    platform_vectors = {};
    qrv_cap_p->replica = 0;
  }
  // The order matters. Interface contexts go while all devices still exist, because a channel
  // points to its root; then the devices, then the PICs, and last the attributes that describe
  // those PICs.
  void TearDown() override {
    qrv_cap_p->replica = 0;
    for (ifd_t *d : devs_)
      if (d->ifc != nullptr) (void)if_pfe_free_ifc(d);
    for (ifd_t *d : devs_) free(d);
    devs_.clear();
    for (uint16_t n = 0; n < PIC_PER_FPC; n++)
      if (struct pic *p = pic_find(kFpc, n)) {
        // The devices were freed directly, without lowering this count, and a PIC delete is
        // refused with ENOTEMPTY while it is above 0.
        p->pic_ndevs = 0;
        struct pic_request r = {};
        r.fpc_slot = kFpc;
        r.pic_slot = n;
        struct pic *o = nullptr;
        EXPECT_EQ(pic_request(RTM_OP_DELETE, &r, &o), 0);
      }
    // Results are ignored because a key is recorded at each store: three PICs of one type leave
    // three equal entries, and only the first delete finds something.
    for (const auto &a : pic_attrs_) (void)attrib_pic_delete(a.first, a.second);
    for (const auto &a : port_attrs_) (void)attrib_port_delete(a.first, kPortType, a.second);
    pic_attrs_.clear();
    port_attrs_.clear();
    Rts::TearDown();
  }

  // A PIC of the type on kFpc with the channel count and, when given, the
  // generic flags; its root controllers' ports take maxifd indexes.
  struct pic *make_pic(uint16_t type, uint16_t channels, int generic = -1, uint16_t num = 0, uint32_t maxifd = 64) {
    const uint16_t a9[2] = {channels, 4};
    store_pic(type, ATTRIB_PIC_CHANNEL, a9, sizeof a9);
    // -1 stores no generic attribute, whereas 0 stores a word of 0. The second generation tells
    // them apart: a zero word selects fixed width, a missing attribute makes the add fail.
    if (generic >= 0) {
      const uint32_t g = static_cast<uint32_t>(generic);
      store_pic(type, ATTRIB_PIC_GENERIC, &g, sizeof g);
    }
    store_port(type, ATTRIB_PORT_MAXIFD, &maxifd, sizeof maxifd);
    const uint32_t chans = channels;
    store_port(type, ATTRIB_PORT_CHANNEL, &chans, sizeof chans);
    struct pic_request r = {};
    r.fpc_slot = kFpc;
    r.pic_slot = num;
    r.i2c_id = type;
    r.flags = PIC_ONLINE;
    struct pic *o = nullptr;
    EXPECT_EQ(pic_request(RTM_OP_ADD, &r, &o), 0) << type;
    // The record is read back from the table, so a test works on what the add really left there.
    return pic_find(kFpc, num);
  }
  // An older blob under the key is dropped first, so a type can be given new limits within a test,
  // as when type 534 goes from 3 controller indexes to 64.
  void store_pic(uint16_t type, uint32_t attr, const void *v, uint16_t len) {
    (void)attrib_pic_delete(type, attr);
    ASSERT_EQ(attrib_pic_store(type, attr, len, v), 0);
    pic_attrs_.push_back({type, attr});
  }
  // As for PIC attributes, a repeated store replaces the value. The delete that comes first may
  // find nothing, so its result does not count.
  void store_port(uint16_t type, uint32_t attr, const void *v, uint16_t len) {
    (void)attrib_port_delete(type, kPortType, attr);
    ASSERT_EQ(attrib_port_store(type, kPortType, attr, len, v), 0);
    port_attrs_.push_back({type, attr});
  }

  // A device on the PIC: a root controller when parent is NULL.
  ifd_t *device(struct pic *p, const char *name, ifd_t *parent = nullptr, uint16_t port = 0,
                uint16_t porttype = kPortType) {
    // The device is plain zeroed memory that is not registered anywhere; devs_ owns it and
    // TearDown frees it.
    auto *d = static_cast<ifd_t *>(calloc(1, sizeof(ifd_t)));
    snprintf(d->ifd_name, sizeof d->ifd_name, "%s", name);
    // Indexes stay distinct within a test, since the list only grows until TearDown: 100, 101 and
    // so on.
    d->ifd_index = static_cast<uint16_t>(100 + devs_.size());
    d->ifd_pic = p;
    d->ifd_media.ifm_fpc_slot = static_cast<uint8_t>(p->pic_slot);
    d->ifd_media.ifm_pic = p->pic_num;
    d->ifd_porttype = porttype;
    d->ifd_port = port;
    d->ifd_controller = parent;
    d->ifd_level = parent != nullptr ? static_cast<uint8_t>(parent->ifd_level + 1) : 0;
    devs_.push_back(d);
    return d;
  }
  // A root controller with its root record taken, and a channel below it.
  ifd_t *channel_on(struct pic *p, uint16_t port = 0, uint16_t porttype = kPortType) {
    // The root takes the same port as the channel, because on a PIC with several roots the port
    // number selects the root record. It keeps the default port type whatever the channel gets.
    ifd_t *root = device(p, ("root" + std::to_string(devs_.size())).c_str(), nullptr, port);
    // The root record must be taken before channels or indexes are asked for; otherwise the
    // allocators answer ENOENT.
    EXPECT_EQ(pic_pfe_pic_context_op(root, PIC_CTX_ADD_ROOTIFD, nullptr, nullptr), 0);
    return device(p, ("chan" + std::to_string(devs_.size())).c_str(), root, port, porttype);
  }
  static struct pic_context *ctx(struct pic *p) { return pic_pfe_pic_context(p); }
  // The handler is looked up by the PIC's type, so the same call reaches whichever family is being
  // tested. Here v comes before arg, the reverse of the handler's own order. It is both input and
  // output: the index to free or replay, or the one allocated.
  static int op(ifd_t *d, int o, int *v, void *arg = nullptr) {
    return pic_pfe_get_vectors(d->ifd_pic->pic_id)->ifd_op(d, o, arg, v);
  }
  // Bits count from the low end of each byte: index 13 is bit 5 of byte 1.
  static bool bit(const uint8_t *s, int i) { return (s[i >> 3] >> (i & 7)) & 1; }

  // Remembers a position instead of clearing the log, so that logged() sees just the lines written
  // after the mark.
  void mark_log() { log_from_ = kmem::log().size(); }
  // Matches part of a line, because many messages carry device names or other text that a test
  // does not want to spell out.
  bool logged(int pri, const std::string &part) const {
    const auto &log = kmem::log();
    for (size_t i = log_from_; i < log.size(); i++)
      if (log[i].first == pri && log[i].second.find(part) != std::string::npos) return true;
    return false;
  }

  std::vector<ifd_t *> devs_;
  std::vector<std::pair<uint16_t, uint32_t>> pic_attrs_, port_attrs_;
  size_t log_from_ = 0;
};

// ---- first generation ----

// Every family's context, its first channel, its scheduler ops and the
// second ADD_ROOTIFD of a root.
TEST_F(pic_pfe_chan1, EachFamilysContextAndFirstChannel) {
  const struct {
    const char *what;
    uint16_t type;
    int roots;
    uint32_t flags;
    int first;
    int sched;  // what op 9 answers; -1: not asked here
  } rows[] = {
      {"ce", 713, 12, 0, 0, 0},
      {"marbin", 534, 1, 0, 0, -1},
      {"pundar", 633, 1, 0, 16, -1},
      {"ct1e1", 1577, 2, PIC_CTX_F_ROOT_STRS | PIC_CTX_F_PIC_WIDE, 0, -1},
      {"isdn", 1548, 1, 0, 0, EINVAL},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    // Each row uses PIC number 0 again, so the delete at the end of the loop has to succeed before
    // the next add.
    struct pic *p = make_pic(r.type, 64);
    ASSERT_NE(p, nullptr);
    struct pic_context *c = ctx(p);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->root_count, r.roots);
    EXPECT_EQ(c->flags, r.flags);
    for (int i = 0; i < r.roots; i++) EXPECT_EQ(c->roots[i].state, PIC_ROOT_FREE);

    ifd_t *ch = channel_on(p);
    int v = -1;
    EXPECT_EQ(op(ch, PIC_IFD_OP_ALLOC_CHANNEL, &v), 0);
    EXPECT_EQ(v, r.first);
    int idx = -1;
    EXPECT_EQ(op(ch, PIC_IFD_OP_ALLOC_IFD, &idx), 0);
    // Controller indexes are numbered apart from channels: the pundar row starts its channels at
    // 16 but its indexes at 0.
    EXPECT_EQ(idx, 0);
    if (r.sched >= 0) {
      int s = 0;
      EXPECT_EQ(op(ch, PIC_IFD_OP_ADD_SCHED, &s), r.sched);
      EXPECT_EQ(ch->ifc, nullptr) << "nothing made";
    }
    for (int o : {PIC_IFD_OP_FREE_CHANNEL, PIC_IFD_OP_FREE_IFD}) {
      int neg = -1;
      EXPECT_EQ(op(ch, o, &neg), ENOENT) << "a negative index is out of range, op " << o;
    }
    const int again = pic_pfe_pic_context_op(ch->ifd_controller, PIC_CTX_ADD_ROOTIFD, nullptr, nullptr);
    // With several roots a second add is reported as EEXIST, while a context with a single root
    // accepts it. In both cases the record must stay as it is, so the channel allocated above is
    // still counted afterwards.
    EXPECT_EQ(again, r.roots > 1 ? EEXIST : 0);
    int n = 0;
    EXPECT_EQ(pic_pfe_pic_context_op(ch, PIC_CTX_CHANS_IN_USE, nullptr, &n), 0);
    EXPECT_EQ(n, 1) << "the repeated add on one root is a no-op";
    EXPECT_EQ(op(ch, 11, &v), EINVAL);
    p->pic_ndevs = 0;
    struct pic_request d = {};
    d.fpc_slot = kFpc;
    struct pic *o = nullptr;
    ASSERT_EQ(pic_request(RTM_OP_DELETE, &d, &o), 0);
  }
}

// caddel keeps an index map and answers every ifd op; vimble keeps a
// two-string record in the scheduler slot; neither has roots.
TEST_F(pic_pfe_chan1, CaddelAndVimble) {
  const int64_t before = kmem::bytes(M_PIC);
  struct pic *p = make_pic(668, 64);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ctx(p), nullptr);
  ASSERT_NE(p->pic_index_map, nullptr);
  // Five bytes are compared so that both the run of set bits, 0 to 24, and its end are fixed.
  EXPECT_EQ(std::vector<uint8_t>(p->pic_index_map, p->pic_index_map + 5), (std::vector<uint8_t>{0xff, 0xff, 0xff, 1, 0}));
  ifd_t *d = device(p, "cad0");
  ASSERT_EQ(if_pfe_alloc_ifc(d, IFC_ALLOC_INDEXES, nullptr), 0) << "no index string of its own";
  int v = 5;
  // Op 11 is in this range too: this family answers 0 where the families with roots return EINVAL.
  for (int o = 1; o <= 12; o++) EXPECT_EQ(op(d, o, &v), 0) << o;
  (void)if_pfe_free_ifc(d);
  // The counted device blocks the delete. With the count back at 0 the same call removes the PIC
  // from the table and frees its map.
  p->pic_ndevs = 1;
  EXPECT_EQ(pic_pfe_marbin_config_caddel(RTM_OP_DELETE, p, nullptr), ENOTEMPTY);
  p->pic_ndevs = 0;
  EXPECT_EQ(pic_pfe_marbin_config_caddel(RTM_OP_DELETE, p, nullptr), 0);
  EXPECT_EQ(pic_find(kFpc, 0), nullptr);
  EXPECT_EQ(kmem::bytes(M_PIC), before) << "record and map released";

  struct pic *vp = make_pic(617, 64);
  ifd_t *vd = device(vp, "vim0");
  // The ifc must exist first, because the op below hangs its record on the ifc's scheduler
  // pointer. Freeing through the matching op clears that pointer but leaves the ifc.
  ASSERT_EQ(if_pfe_alloc_ifc(vd, 0, nullptr), 0);
  ASSERT_EQ(op(vd, PIC_IFD_OP_ALLOC_IFC, &v), 0);
  ASSERT_NE(vd->ifc->ifc_sched, nullptr);
  EXPECT_NE(vd->ifc->ifc_sched->sched_bitstr, nullptr);
  EXPECT_NE(vd->ifc->ifc_sched->sched_aux, nullptr);
  EXPECT_EQ(op(vd, PIC_IFD_OP_ALLOC_CHANNEL, &v), EINVAL);
  EXPECT_EQ(op(vd, PIC_IFD_OP_FREE_IFC, &v), 0);
  EXPECT_EQ(vd->ifc->ifc_sched, nullptr);
}

// All bits taken and every one counted: no space; bits full but some
// uncounted (waiting for their free): no memory, until a free clears one.
TEST_F(pic_pfe_chan1, FullBitsCountedOrNot) {
  // Eight channels but three controller indexes, so the two allocators run full at different
  // counts and a mixed-up limit would show.
  struct pic *p = make_pic(534, 8, -1, 0, 3);
  ifd_t *ch = channel_on(p);
  for (int i = 0; i < 8; i++) {
    int v = -1;
    ASSERT_EQ(op(ch, PIC_IFD_OP_ALLOC_CHANNEL, &v), 0);
    EXPECT_EQ(v, i);
  }
  // Channels and controller indexes follow the same rules, so one body checks both, given the
  // three ops and the first index out of range.
  const struct {
    int kind_alloc, kind_invalid, kind_free, count;
  } kinds[] = {{PIC_IFD_OP_ALLOC_CHANNEL, PIC_IFD_OP_INVALID_CHANNEL, PIC_IFD_OP_FREE_CHANNEL, 8},
               {PIC_IFD_OP_ALLOC_IFD, PIC_IFD_OP_INVALID_IFD, PIC_IFD_OP_FREE_IFD, 3}};
  for (int i = 0; i < 3; i++) {
    int v = -1;
    ASSERT_EQ(op(ch, PIC_IFD_OP_ALLOC_IFD, &v), 0);
  }
  for (const auto &k : kinds) {
    SCOPED_TRACE(k.kind_alloc);
    int v = -1;
    mark_log();
    // The count is compared with the limit first: 8 of 8 channels, or 3 of 3 indexes, gives
    // ENOSPC.
    EXPECT_EQ(op(ch, k.kind_alloc, &v), ENOSPC);
    EXPECT_TRUE(logged(LOG_CRIT, "free channel unavailable."));
    int two = 2;
    // Uncounting index 2 lowers the count, 8 to 7 for channels, but leaves its bit set. The next
    // allocation passes the count check, finds no clear bit and ends with ENOMEM, which tells the
    // caller that space is about to come back.
    EXPECT_EQ(op(ch, k.kind_invalid, &two), 0);
    mark_log();
    EXPECT_EQ(op(ch, k.kind_alloc, &v), ENOMEM);
    EXPECT_TRUE(logged(LOG_CRIT, "alloc failed."));
    EXPECT_EQ(op(ch, k.kind_free, &two), 0);
    EXPECT_EQ(op(ch, k.kind_free, &two), ENOENT) << "already clear";
    int over = k.count;
    EXPECT_EQ(op(ch, k.kind_free, &over), ENOENT) << "out of range";
    v = -1;
    // Index 2 is the one clear bit by now, so the allocator has no other choice.
    EXPECT_EQ(op(ch, k.kind_alloc, &v), 0);
    EXPECT_EQ(v, 2);
  }
  // A port that claims more controller indexes than the root's string
  // holds gets no more than the string has.
  struct pic *p3 = make_pic(534, 8, -1, 2, 64);
  // The port attribute allows 64 indexes but the root's string has 8 bits, so the ninth request
  // fails by count and index 8 is out of range for the free.
  ifd_t *c3 = channel_on(p3);
  for (int i = 0; i < 8; i++) {
    int v = -1;
    ASSERT_EQ(op(c3, PIC_IFD_OP_ALLOC_IFD, &v), 0);
  }
  int v9 = -1;
  EXPECT_EQ(op(c3, PIC_IFD_OP_ALLOC_IFD, &v9), ENOSPC);
  v9 = 8;
  EXPECT_EQ(op(c3, PIC_IFD_OP_FREE_IFD, &v9), ENOENT);

  // The uncount stops at 0 with its line.
  struct pic *p2 = make_pic(534, 8, -1, 1);
  // Nothing was allocated on this PIC, so its count is 0 already. The call still succeeds, and the
  // count must not go to -1.
  ifd_t *c2 = channel_on(p2);
  int z = 0;
  mark_log();
  EXPECT_EQ(op(c2, PIC_IFD_OP_INVALID_CHANNEL, &z), 0);
  EXPECT_TRUE(logged(LOG_CRIT, "number of channels in use already 0"));
  int n = -1;
  EXPECT_EQ(pic_pfe_pic_context_op(c2, PIC_CTX_CHANS_IN_USE, nullptr, &n), 0);
  EXPECT_EQ(n, 0);
}

TEST_F(pic_pfe_chan1, BackupTakesTheMastersChoice) {
  struct pic *p = make_pic(534, 16);
  ifd_t *ch = channel_on(p);
  // From here v is an input: it holds the index the master chose, and the allocator marks that one
  // instead of searching.
  qrv_cap_p->replica = 1;
  int v = 5;
  EXPECT_EQ(op(ch, PIC_IFD_OP_ALLOC_CHANNEL, &v), 0);
  EXPECT_TRUE(bit(ctx(p)->roots[0].chanstr, 5));
  EXPECT_EQ(ctx(p)->roots[0].chans_in_use, 1);
  mark_log();
  // Replaying an index that is already marked fails and leaves an error line naming index and
  // device.
  EXPECT_EQ(op(ch, PIC_IFD_OP_ALLOC_CHANNEL, &v), ENOMEM);
  EXPECT_TRUE(logged(LOG_ERR, ":Replicate Got bit index as 5 on ifd=" + std::string(ch->ifd_name) + " in use..\n"));
  // With 16 channels the valid indexes are 0 to 15. One channel is counted, so the count check
  // passes and the range check has to catch 16.
  v = 16;
  EXPECT_EQ(op(ch, PIC_IFD_OP_ALLOC_CHANNEL, &v), ENOMEM) << "beyond the channels, below the count";
  v = -1;
  EXPECT_EQ(op(ch, PIC_IFD_OP_ALLOC_IFD, &v), ENOMEM);
  // Indexes 0 to 6 are free, yet 7 is taken, since the master's choice wins over the lowest free
  // one.
  v = 7;
  EXPECT_EQ(op(ch, PIC_IFD_OP_ALLOC_IFD, &v), 0);
  EXPECT_TRUE(bit(ctx(p)->roots[0].ifdstr, 7));
}

// The context operations on root records, roots by port number, and what
// reads no context at all.
TEST_F(pic_pfe_chan1, ContextOperations) {
  struct pic *p = make_pic(713, 32);
  // This family has twelve roots and port 3 leads to roots[3]. The channel below it carries the
  // same port, so operations called on the channel reach that record as well.
  ifd_t *r3 = device(p, "r3", nullptr, 3);
  ifd_t *c3 = device(p, "c3", r3, 3);
  uint8_t *s = nullptr;
  EXPECT_EQ(pic_pfe_pic_context_op(c3, PIC_CTX_CHANSTR, nullptr, &s), ENOENT) << "root not taken yet";
  ASSERT_EQ(pic_pfe_pic_context_op(c3, PIC_CTX_ADD_ROOTIFD, nullptr, nullptr), 0);
  EXPECT_EQ(ctx(p)->roots[3].state, 3);
  EXPECT_EQ(pic_pfe_pic_context_op(c3, PIC_CTX_CHANSTR, nullptr, &s), 0);
  // The pointer leads into the root record itself and is no copy; a caller that writes through it
  // changes the allocator's state.
  EXPECT_EQ(s, ctx(p)->roots[3].chanstr);
  EXPECT_EQ(pic_pfe_pic_context_op(c3, PIC_CTX_IFDSTR, nullptr, &s), 0);
  EXPECT_EQ(s, ctx(p)->roots[3].ifdstr);
  // Setters read their value through the third argument and getters write through the fourth. The
  // two counters get different numbers, 7 and 9, so that reading the wrong one would show.
  int n = 7;
  EXPECT_EQ(pic_pfe_pic_context_op(c3, PIC_CTX_SET_CHANS_IN_USE, &n, nullptr), 0);
  n = 9;
  EXPECT_EQ(pic_pfe_pic_context_op(c3, PIC_CTX_SET_IFDS_IN_USE, &n, nullptr), 0);
  int a = 0, b = 0;
  EXPECT_EQ(pic_pfe_pic_context_op(c3, PIC_CTX_CHANS_IN_USE, nullptr, &a), 0);
  EXPECT_EQ(pic_pfe_pic_context_op(c3, PIC_CTX_IFDS_IN_USE, nullptr, &b), 0);
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, 9);
  EXPECT_EQ(pic_pfe_pic_context_op(c3, 9, nullptr, nullptr), EINVAL);
  // Giving the root back also resets its counters, so the next owner does not inherit the 7
  // channels set above.
  EXPECT_EQ(pic_pfe_pic_context_op(c3, PIC_CTX_DEL_ROOTIFD, nullptr, nullptr), 0);
  EXPECT_EQ(ctx(p)->roots[3].state, PIC_ROOT_FREE);
  EXPECT_EQ(ctx(p)->roots[3].chans_in_use, 0);
  EXPECT_EQ(pic_pfe_pic_context_op(c3, PIC_CTX_DEL_ROOTIFD, nullptr, nullptr), ENOENT) << "several roots";

  // Valid roots are 0 to 11, so port 12 is the first one past the end. The add reports EINVAL, and
  // a later allocation finds no root and answers ENOENT.
  ifd_t *r12 = device(p, "r12", nullptr, 12);
  mark_log();
  EXPECT_EQ(pic_pfe_pic_context_op(r12, PIC_CTX_ADD_ROOTIFD, nullptr, nullptr), EINVAL);
  EXPECT_TRUE(logged(LOG_CRIT, "invalid root ifd index=12"));
  int v = -1;
  EXPECT_EQ(op(r12, PIC_IFD_OP_ALLOC_CHANNEL, &v), ENOENT);

  // A ce PIC with devices stays; the services PICs' options are no context.
  p->pic_ndevs = 1;
  // While a device is counted the delete is refused and must leave the context whole, as the
  // record is still in use.
  EXPECT_EQ(pic_pfe_marbin_config_ce(RTM_OP_DELETE, p, nullptr), ENOTEMPTY);
  EXPECT_NE(ctx(p), nullptr);
  p->pic_ndevs = 0;
  EXPECT_EQ(pic_pfe_marbin_config_ce(RTM_OP_DELETE, nullptr, nullptr), ENOENT);

  struct pic_request k = {};
  k.fpc_slot = kFpc;
  k.pic_slot = 1;
  k.i2c_id = 679;
  k.app_mode = PIC_APP_MODE_KORRIN;
  struct pic *o = nullptr;
  ASSERT_EQ(pic_request(RTM_OP_ADD, &k, &o), 0);
  struct pic *kp = pic_find(kFpc, 1);
  ifd_t *kd = device(kp, "kor0");
  // Preset to 3 to show that the failed query writes 0, so a caller that ignores the error reads
  // no channels in use.
  v = 3;
  EXPECT_EQ(pic_pfe_pic_context_op(kd, PIC_CTX_CHANS_IN_USE, nullptr, &v), ENOENT);
  EXPECT_EQ(v, 0);
}

// Through the controller code: channels of a channelised device come from
// its PIC again.
TEST_F(pic_pfe_chan1, ControllerChannelsComeFromThePic) {
  struct pic *p = make_pic(633, 32);
  ifd_t *ch = channel_on(p);
  uint16_t b = 0, idx = 0;
  // The generic controller call hands out 16, the first channel of this PIC family, which shows
  // that the PIC's own allocator was asked.
  ASSERT_EQ(if_pfe_ctlr_ifd_chan_add(ch, &b, &idx), 0);
  EXPECT_EQ(b, 16);
  EXPECT_EQ(idx, 0);
  // Here the same request gives the ifc an index string, whereas the caddel PIC above gets none.
  ASSERT_EQ(if_pfe_alloc_ifc(ch, IFC_ALLOC_INDEXES, nullptr), 0);
  EXPECT_NE(ch->ifc->ifc_bitstr, nullptr);
  EXPECT_EQ(ch->ifc->ifc_flags & IFC_USES_INDEXES, IFC_USES_INDEXES);
}

// ---- second generation ----

class pic_pfe_chan2 : public pic_pfe_chan1 {
 protected:
  // Takes a channel as an earlier ifd of the root would have.
  static void take(struct pic *p, struct pic_root_ifd *r, int chan) {
    struct pic_context *c = ctx(p);
    // With a PIC-wide string, that string decides what is free for all roots, while the root's
    // string records which channels belong to this root. A taken channel must therefore be marked
    // and counted in both.
    uint8_t *s = (c->flags & PIC_CTX_F_PIC_WIDE) ? c->pic_chanstr : r->chanstr;
    s[chan >> 3] = static_cast<uint8_t>(s[chan >> 3] | 1u << (chan & 7));
    if (c->flags & PIC_CTX_F_PIC_WIDE) {
      r->chanstr[chan >> 3] = static_cast<uint8_t>(r->chanstr[chan >> 3] | 1u << (chan & 7));
      c->pic_chans_in_use++;
    }
    r->chans_in_use++;
    // Channels below the reserved limit have a count of their own, which allocation in the
    // reserved block checks. On type 709 with 12 reserved, taking 0 to 3 makes this 4.
    if (chan < pic_pfe_marbin_channels_reserved(p->pic_id)) r->reserved_in_use++;
  }
};

TEST_F(pic_pfe_chan2, ContextsOfEachVector) {
  // In this table a generic word of 0x10 goes with the width taken from the STS range, and 0 with
  // a fixed width. The PIC-wide flag appears on the types with four roots.
  const struct {
    uint16_t type;
    int roots, reserved;
    int generic;
    uint32_t flags;
  } rows[] = {
      {707, 1, 12, 0x10, PIC_CTX_F_STS_WIDTH | PIC_CTX_F_ROOT_STRS},
      {708, 1, 12, 0, PIC_CTX_F_FIXED | PIC_CTX_F_ROOT_STRS},
      {709, 4, 12, 0, PIC_CTX_F_FIXED | PIC_CTX_F_ROOT_STRS | PIC_CTX_F_PIC_WIDE},
      {711, 4, 4, 0x10, PIC_CTX_F_STS_WIDTH | PIC_CTX_F_ROOT_STRS | PIC_CTX_F_PIC_WIDE},
      {718, 4, 48, 0x10, PIC_CTX_F_STS_WIDTH | PIC_CTX_F_ROOT_STRS | PIC_CTX_F_PIC_WIDE},
      {719, 4, 48, 0x10, PIC_CTX_F_STS_WIDTH | PIC_CTX_F_ROOT_STRS | PIC_CTX_F_PIC_WIDE},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.type);
    const int64_t before = kmem::bytes(M_PIC);
    struct pic *p = make_pic(r.type, 96, r.generic);
    ASSERT_NE(p, nullptr);
    struct pic_context *c = ctx(p);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->root_count, r.roots);
    EXPECT_EQ(c->flags, r.flags);
    EXPECT_EQ(c->pic_chanstr != nullptr, r.roots > 1);
    EXPECT_EQ(c->roots[0].chanstr, nullptr) << "made when the root is taken";
    EXPECT_EQ(pic_pfe_marbin_channels_reserved(r.type), r.reserved);
    EXPECT_EQ(pic_pfe_get_vectors(r.type)->ifl_op, pic_pfe_marbin_ifl_op_tervish);
    ifd_t *ch = channel_on(p);
    EXPECT_NE(c->roots[0].chanstr, nullptr);
    // The root's strings live from the add to the delete of the root, so the pointer must be null
    // again afterwards.
    EXPECT_EQ(pic_pfe_pic_context_op(ch, PIC_CTX_DEL_ROOTIFD, nullptr, nullptr), 0);
    EXPECT_EQ(c->roots[0].chanstr, nullptr);
    p->pic_ndevs = 0;
    struct pic_request d = {};
    d.fpc_slot = kFpc;
    struct pic *o = nullptr;
    ASSERT_EQ(pic_request(RTM_OP_DELETE, &d, &o), 0);
    // Context, root strings and PIC-wide string must all have been returned, which brings the byte
    // count back to where the row began.
    EXPECT_EQ(kmem::bytes(M_PIC), before);
  }
  EXPECT_EQ(pic_pfe_marbin_channels_reserved(700), 0);

  // No generic attribute, no channels: nothing is left of the record.
  for (int generic : {-1, 0}) {
    // Type 710 has no generic attribute. Type 712 has one, but its channel count is 0. make_pic is
    // not used, since it expects the add to succeed.
    const uint16_t type = generic < 0 ? 710 : 712;
    if (generic == 0) {
      const uint32_t g = 0;
      store_pic(type, ATTRIB_PIC_GENERIC, &g, sizeof g);
      const uint16_t none[2] = {0, 4};
      store_pic(type, ATTRIB_PIC_CHANNEL, none, sizeof none);
    }
    struct pic_request q = {};
    q.fpc_slot = kFpc;
    q.i2c_id = type;
    struct pic *o = nullptr;
    EXPECT_EQ(pic_request(RTM_OP_ADD, &q, &o), ENOENT) << type;
    EXPECT_EQ(pic_find(kFpc, 0), nullptr);
  }
}

// The reserved regions and width classes of every vector.
TEST_F(pic_pfe_chan2, RegionsAndWidthClasses) {
  // Each row places one channel request on a fresh PIC. Type and generic word choose the rule set,
  // port and port type choose the block, and the STS range gives the width: 1 to 12 is a whole
  // STS-12, 4 to 6 an STS-3, 2 to 2 an STS-1.
  const struct row {
    const char *what;
    uint16_t type;
    int generic;
    uint16_t port, porttype, sts_start, sts_end;
    // Used to fill a block before the request. For port type 42 on type 707 the search covers 4 to
    // 11 first: with 4 taken it yields 5, and with 0 and 4 to 11 taken it falls back to 1.
    std::vector<int> taken;  // by earlier ifds of the same root
    // A full block gives -ENOMEM while the reserved count is below its limit, and -ENOSPC once the
    // limit is reached. Type 709 has 4 of 12 in use in one row and fails with ENOMEM; type 711 has
    // 4 of 4 and fails with ENOSPC. For type 719, port 2 starts at 2 * 12 = 24 and its STS-1
    // search begins 4 higher, at 28.
    int want;                // the channel, or -errno
  } rows[] = {
      {"OC-12 STS-12", 707, 0x10, 0, 40, 1, 12, {}, 0},
      {"OC-12 second STS-12, reserved block not full", 707, 0x10, 0, 40, 1, 12, {0}, -ENOMEM},
      {"OC-12 second STS-12, reserved 12 of 12", 707, 0x10, 0, 40, 1, 12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
       -ENOSPC},
      {"OC-12 STS-3 port type 42", 707, 0x10, 0, 42, 1, 3, {4}, 5},
      {"OC-12 STS-3 port type 42, 4-11 full", 707, 0x10, 0, 42, 1, 3, {0, 4, 5, 6, 7, 8, 9, 10, 11}, 1},
      {"OC-12 STS-3 port type 44", 707, 0x10, 0, 44, 1, 3, {}, 12},
      {"OC-12 STS-3 port type 45", 707, 0x10, 0, 45, 4, 6, {12}, 13},
      {"OC-12 STS-3 other port type", 707, 0x10, 0, 40, 4, 6, {0}, 1},
      {"OC-12 STS-1", 707, 0x10, 0, 40, 2, 2, {}, 12},
      {"OC-12 fixed width, one root: whole", 708, 0, 0, 40, 2, 2, {}, 0},
      {"OC-3 fixed width, four roots: STS-3", 709, 0, 1, 40, 2, 2, {0}, 1},
      {"OC-3 fixed width, 0-3 full, 4 of 12 reserved", 709, 0, 1, 40, 2, 2, {0, 1, 2, 3}, -ENOMEM},
      {"4xOC-12 port 2 STS-12", 719, 0x10, 2, 40, 1, 12, {}, 24},
      {"4xOC-12 port 2 STS-12 taken", 719, 0x10, 2, 40, 1, 12, {24}, -ENOMEM},
      {"4xOC-12 port 2 STS-1", 719, 0x10, 2, 41, 5, 5, {28}, 29},
      {"4xOC-12 port 2 STS-1, 28-35 full", 719, 0x10, 2, 41, 5, 5, {28, 29, 30, 31, 32, 33, 34, 35}, 24},
      {"4xOC-12 port 2 STS-3", 719, 0x10, 2, 40, 4, 6, {}, 24},
      {"OC-48 STS-1 number 6", 718, 0x10, 0, 41, 6, 6, {}, 16},
      {"OC-48 STS-1 number 6, 16-23 full", 718, 0x10, 0, 41, 6, 6, {16, 17, 18, 19, 20, 21, 22, 23}, 0},
      {"OC-48 STS-1 number 3", 718, 0x10, 0, 41, 3, 3, {}, 28},
      {"OC-48 STS-12 from 13", 718, 0x10, 0, 40, 13, 24, {}, 12},
      {"OC-48 STS-1 other port type", 718, 0x10, 0, 40, 6, 6, {}, 48},
      {"OC-48 STS-1 number 0 has no block", 718, 0x10, 0, 41, 0, 0, {}, -ENOMEM},
      {"T3 port type 41", 711, 0x10, 0, 41, 0, 0, {0}, 1},
      {"T3 port type 42, 0-3 full", 711, 0x10, 0, 42, 0, 0, {0, 1, 2, 3}, -ENOSPC},
      {"T3 other port type", 711, 0x10, 0, 40, 0, 0, {}, 4},
      {"T3 fixed width", 711, 0, 0, 40, 0, 0, {}, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    struct pic *p = make_pic(r.type, 96, r.generic);
    ASSERT_NE(p, nullptr);
    ifd_t *ch = channel_on(p, r.port, r.porttype);
    ch->ifd_sts_start = r.sts_start;
    ch->ifd_sts_end = r.sts_end;
    struct pic_root_ifd *root = pic_pfe_marbin_get_root_ifd(p, ch);
    ASSERT_NE(root, nullptr);
    // Marked by hand, because the allocator itself would choose other channels than the ones a row
    // needs taken.
    for (int t : r.taken) take(p, root, t);
    const int used_before = root->chans_in_use;
    // 99 is neither a valid channel here nor the failure value, so the -1 checked below must have
    // been written by the call.
    int v = 99;
    const int e = op(ch, PIC_IFD_OP_ALLOC_CHANNEL, &v);
    if (r.want < 0) {
      EXPECT_EQ(e, -r.want);
      EXPECT_EQ(v, -1);
      // A failed request must not leave the root counting a channel it did not get.
      EXPECT_EQ(root->chans_in_use, used_before);
    } else {
      ASSERT_EQ(e, 0);
      EXPECT_EQ(v, r.want);
      EXPECT_TRUE(bit(root->chanstr, v));
      if (ctx(p)->pic_chanstr != nullptr) EXPECT_TRUE(bit(ctx(p)->pic_chanstr, v));
      EXPECT_EQ(root->chans_in_use, used_before + 1);
    }
    p->pic_ndevs = 0;
    struct pic_request d = {};
    d.fpc_slot = kFpc;
    struct pic *o = nullptr;
    ASSERT_EQ(pic_request(RTM_OP_DELETE, &d, &o), 0);
  }
}

// Free, uncount, the backup's replay and a root given back on a PIC whose
// roots share the PIC-wide string.
TEST_F(pic_pfe_chan2, SharedStringFreeInvalidateAndReplay) {
  struct pic *p = make_pic(709, 64, 0x10);
  struct pic_context *c = ctx(p);
  ifd_t *a = channel_on(p, 0);
  ifd_t *b = channel_on(p, 1);
  // The range 1 to 1 is an STS-1, so both requests go past the 12 reserved channels and start at
  // 12.
  a->ifd_sts_start = a->ifd_sts_end = b->ifd_sts_start = b->ifd_sts_end = 1;
  int va = -1, vb = -1;
  ASSERT_EQ(op(a, PIC_IFD_OP_ALLOC_CHANNEL, &va), 0);
  ASSERT_EQ(op(b, PIC_IFD_OP_ALLOC_CHANNEL, &vb), 0);
  EXPECT_EQ(va, 12);
  EXPECT_EQ(vb, 13) << "the ports share one channel space";
  EXPECT_EQ(c->pic_chans_in_use, 2);
  // Channel 13 belongs to the second root, so the first root's string must not show it even though
  // the shared string does.
  EXPECT_FALSE(bit(c->roots[0].chanstr, 13));
  EXPECT_TRUE(bit(c->roots[1].chanstr, 13));

  // Uncounting lowers the PIC-wide count from 2 to 1 and this root's count from 1 to 0, but the
  // bit stays set until the free, so nobody else can be given the channel in between.
  EXPECT_EQ(op(a, PIC_IFD_OP_INVALID_CHANNEL, &va), 0);
  EXPECT_EQ(c->pic_chans_in_use, 1);
  EXPECT_EQ(c->roots[0].chans_in_use, 0);
  EXPECT_TRUE(bit(c->pic_chanstr, 12)) << "uncounted, not cleared";
  EXPECT_EQ(op(a, PIC_IFD_OP_FREE_CHANNEL, &va), 0);
  EXPECT_FALSE(bit(c->pic_chanstr, 12));
  EXPECT_FALSE(bit(c->roots[0].chanstr, 12));
  EXPECT_EQ(op(a, PIC_IFD_OP_FREE_CHANNEL, &va), ENOENT);
  int neg = -3;
  EXPECT_EQ(op(a, PIC_IFD_OP_FREE_CHANNEL, &neg), ENOENT);
  mark_log();
  EXPECT_EQ(op(a, PIC_IFD_OP_INVALID_CHANNEL, &va), 0);
  EXPECT_TRUE(logged(LOG_CRIT, "pic_pfe_marbin_ifd_op 1182: " + std::string(a->ifd_name) + "("));

  // Root 1 goes: its channels leave the PIC-wide string.
  EXPECT_EQ(pic_pfe_pic_context_op(b, PIC_CTX_DEL_ROOTIFD, nullptr, nullptr), 0);
  // The root still held channel 13 when it was given back. If the shared string kept the bit, the
  // other ports could not use that channel again.
  EXPECT_FALSE(bit(c->pic_chanstr, 13));
  EXPECT_EQ(op(b, PIC_IFD_OP_ALLOC_CHANNEL, &vb), ENOENT) << "root no longer taken";

  qrv_cap_p->replica = 1;
  int m = 20;
  EXPECT_EQ(op(a, PIC_IFD_OP_ALLOC_CHANNEL, &m), 0);
  EXPECT_TRUE(bit(c->pic_chanstr, 20));
  EXPECT_TRUE(bit(c->roots[0].chanstr, 20));
  // The PIC-wide count was down to 0 before this, so the replayed channel makes it 1.
  EXPECT_EQ(c->pic_chans_in_use, 1);
  mark_log();
  EXPECT_EQ(op(a, PIC_IFD_OP_ALLOC_CHANNEL, &m), ENOMEM);
  EXPECT_TRUE(logged(LOG_ERR, ":Replicate Got bit index as 20 on ifd="));
  // With 64 channels the last index is 63. This generation reports an index out of range as
  // EINVAL, where the first one answers ENOMEM.
  m = 64;
  EXPECT_EQ(op(a, PIC_IFD_OP_ALLOC_CHANNEL, &m), EINVAL);
  int idx = 2;
  EXPECT_EQ(op(a, PIC_IFD_OP_ALLOC_IFD, &idx), 0);
  EXPECT_EQ(op(a, PIC_IFD_OP_ALLOC_IFD, &idx), ENOMEM);
  // As a master again, the allocator searches for itself and returns 0, the lowest free index,
  // although 2 is taken.
  qrv_cap_p->replica = 0;
  EXPECT_EQ(op(a, PIC_IFD_OP_ALLOC_IFD, &idx), 0);
  EXPECT_EQ(idx, 0);
  EXPECT_EQ(op(a, PIC_IFD_OP_FREE_IFD, &neg), ENOENT);
  EXPECT_EQ(op(a, PIC_IFD_OP_ALLOC_IFD, nullptr), EINVAL);
  EXPECT_EQ(op(a, 11, &idx), EINVAL);
}

// Per-unit-scheduled units take channels above the reserved block; the
// delete only uncounts, the soft delete clears, also of a reserved channel
// with its warning.
TEST_F(pic_pfe_chan2, UnitChannelsOfThePerUnitScheduler) {
  // Of 16 channels the first 12 are reserved, which leaves 12 to 15, just four, for the units.
  struct pic *p = make_pic(707, 16, 0x10);
  ifd_t *ch = channel_on(p);
  ch->ifd_chan_id = 7;
  ch->ifd_options = IFD_SCHED_PER_UNIT;
  ASSERT_EQ(if_pfe_alloc_ifc(ch, IFC_ALLOC_INDEXES, nullptr), 0);
  int v = -1;
  uint32_t b = 0;
  // Unit channels are counted in the scheduler record, so the scheduler has to be added before the
  // first unit.
  EXPECT_EQ(if_pfe_chan_op(ch, IFC_CHAN_ADD, &b), EINVAL) << "no scheduler yet";
  ASSERT_EQ(op(ch, PIC_IFD_OP_ADD_SCHED, &v), 0);
  EXPECT_EQ(v, 7) << "the ifd's own channel";
  struct ifc_sched *s = ch->ifc->ifc_sched;
  ASSERT_NE(s, nullptr);
  // The record has no string of its own: unit channels are marked in the root's string, next to
  // those of the ifds.
  EXPECT_EQ(s->sched_bitstr, nullptr);
  ASSERT_EQ(op(ch, PIC_IFD_OP_ADD_SCHED, &v), 0);
  EXPECT_EQ(ch->ifc->ifc_sched, s) << "kept";

  struct pic_root_ifd *root = &ctx(p)->roots[0];
  for (uint32_t want : {12u, 13u, 14u, 15u}) {
    b = 0;
    ASSERT_EQ(if_pfe_chan_op(ch, IFC_CHAN_ADD, &b), 0);
    EXPECT_EQ(b, want);
  }
  EXPECT_EQ(s->sched_chan_count, 4);
  b = 0;
  // The limit is 16 - 12 = 4 unreserved channels. All four are counted, so the request fails
  // although the reserved ones are free.
  EXPECT_EQ(if_pfe_chan_op(ch, IFC_CHAN_ADD, &b), ENOSPC) << "4 of 4 unreserved in use";
  b = 13;
  // Removing a unit takes two steps: the delete lowers the scheduler's count from 4 to 3, and the
  // soft delete then clears the bit, which makes the channel available again.
  EXPECT_EQ(if_pfe_chan_op(ch, IFC_CHAN_DEL, &b), 0);
  EXPECT_EQ(s->sched_chan_count, 3);
  EXPECT_TRUE(bit(root->chanstr, 13)) << "the delete leaves the channel";
  EXPECT_EQ(if_pfe_chan_op(ch, IFC_CHAN_SOFT_DEL, &b), 0);
  EXPECT_FALSE(bit(root->chanstr, 13));
  EXPECT_EQ(root->chans_in_use, 3);
  mark_log();
  EXPECT_EQ(if_pfe_chan_op(ch, IFC_CHAN_SOFT_DEL, &b), ENOENT);
  EXPECT_TRUE(logged(LOG_CRIT, "no such channel index: 13"));

  int r = -1;
  ch->ifd_sts_start = 1;
  ch->ifd_sts_end = 12;
  // The range 1 to 12 asks for a whole STS-12, which comes from the reserved block. That gives the
  // soft delete below a reserved channel to act on.
  ASSERT_EQ(op(ch, PIC_IFD_OP_ALLOC_CHANNEL, &r), 0);
  ASSERT_EQ(r, 0);
  b = 0;
  mark_log();
  EXPECT_EQ(if_pfe_chan_op(ch, IFC_CHAN_SOFT_DEL, &b), 0);
  EXPECT_TRUE(logged(LOG_WARNING, std::string(ch->ifd_name) + " will delete reserved channel=0"));
  EXPECT_FALSE(bit(root->chanstr, 0));
  // Index 16 is outside the string and is rejected as EINVAL, unlike a valid index whose bit is
  // clear, which gives ENOENT.
  b = 16;
  EXPECT_EQ(if_pfe_chan_op(ch, IFC_CHAN_SOFT_DEL, &b), EINVAL);

  // The backup takes the master's channel and counts it in the scheduler.
  qrv_cap_p->replica = 1;
  // On a backup the unit's channel arrives with the state message being processed, so the test
  // builds such a message with channel 13 and makes it current.
  struct if_idx_obj addi[IFL_ADDI_OBJS] = {};
  addi[0].io_value = 13;
  struct rtcb cb = {};
  cb.rtcb_type = RTCB_TYPE_IFL;
  cb.rtcb_addi = addi;
  cb.rtcb_addi_valid = 1;
  // The current message is shared state; it is put back afterwards so that later code does not see
  // a pointer to this stack object.
  struct rtcb *saved = rts_current_rtcb();
  rts_set_current_rtcb(&cb);
  // 99 shows that the argument is not the source of the choice: the call overwrites it with the 13
  // from the message.
  b = 99;
  EXPECT_EQ(if_pfe_chan_op(ch, IFC_CHAN_ADD, &b), 0);
  EXPECT_EQ(b, 13u) << "the master's channel";
  EXPECT_TRUE(bit(root->chanstr, 13));
  EXPECT_EQ(s->sched_chan_count, 4);
  mark_log();
  EXPECT_EQ(if_pfe_chan_op(ch, IFC_CHAN_ADD, &b), ENOMEM);
  EXPECT_TRUE(logged(LOG_ERR, ":Replicate Got bit index as 13 on ifd="));
  // The replay that failed must not be counted, or the scheduler would wait for a unit that does
  // not exist.
  EXPECT_EQ(s->sched_chan_count, 4);
  rts_set_current_rtcb(saved);
  qrv_cap_p->replica = 0;

  // The scheduler waits for its units unless forced.
  uint8_t force = 0;
  mark_log();
  // Four units are still counted, so the answer is 1, meaning not yet, and the scheduler stays in
  // place. With force set the same call removes it despite those units.
  EXPECT_EQ(op(ch, PIC_IFD_OP_DEL_SCHED, &v, &force), 1);
  EXPECT_TRUE(logged(LOG_NOTICE, "per-unit-scheduler change is waiting for all ifl to be deleted"));
  force = 1;
  EXPECT_EQ(op(ch, PIC_IFD_OP_DEL_SCHED, &v, &force), 0);
  EXPECT_EQ(ch->ifc->ifc_sched, nullptr);
  b = 0;
  // Called directly to pass a null result pointer, which the handler rejects with EINVAL. With a
  // valid pointer the missing scheduler gives the same error.
  EXPECT_EQ(pic_pfe_marbin_ifl_op_tervish(ch, IFC_CHAN_ADD, nullptr, nullptr), EINVAL);
  int chan = 0;
  EXPECT_EQ(pic_pfe_marbin_ifl_op_tervish(ch, IFC_CHAN_ADD, nullptr, &chan), EINVAL) << "no scheduler";
}

}  // namespace
}  // namespace rtst
