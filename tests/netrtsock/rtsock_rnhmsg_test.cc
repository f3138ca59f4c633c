// Next-hop and composite next-hop messages built from small next-hop
// records made by hand: the fields of each next-hop kind, the detail
// arrays with their sizes as daemons count them, the infos of the two
// forms, and a round trip of every message through the wire encoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "idl/label_idl.h"
#include "idl/nexthop_idl.h"
#include "idl/nhinfo_idl.h"
#include "idl/rtopt_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "net/if_var.h"
#include "net/nh_composite.h"
#include "net/nh_flood.h"
#include "net/nh_indexed.h"
#include "net/nh_indirect.h"
#include "net/nh_service.h"
#include "net/nh_unilist.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netinet/if_arp.h"
#include "netrtsock/rts_nhcmsg.h"
#include "netrtsock/rts_rnhinfo.h"
#include "libkern/itable.h"
#include "netpfe/rt_pfe_cont.h"
#include "netrtsock/rts_rnhmsg.h"
#include "netrtsock/rtsm.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

// Next hops found by index: the ones a case registers.
namespace {
// Filled by world::make and emptied by the world's destructor. The pointers lead into blocks the
// world owns, so an entry must not outlive the world that made it.
std::map<uint32_t, rnh_t *> g_by_index;
// The clock the code under test sees, in tenths of a second. Expiry times are absolute on this
// clock, so a next hop that expires at 1300 has 300 tenths left.
uint32_t g_now_tenths = 1000;
}  // namespace

extern "C" {
// The linker's symbol wrapping sends lookups by index here instead of to the real index table. An
// index no case registered gives null, which the flood case relies on for its member 999.
rnh_t *__wrap_nhid_lookup_idx(nh_idx_t index) {
  auto it = g_by_index.find(index);
  return it != g_by_index.end() ? it->second : nullptr;
}
// A clock that stands still makes the time left an exact number rather than one that depends on
// how fast the test runs.
uint32_t __wrap_arp_uptime_tenths(void) { return g_now_tenths; }
}

namespace {

// The surroundings of a next hop: family to unit to device, linked by pointers between members of
// this same object. A copy would still point into the source object, so a world stays where it was
// declared.
struct world {
  ifd_t dev{};
  ifl_t unit{};
  iff_t fam{};
  // Not attached to the family here. A case that wants expiry infos sets fam.iff_procs itself; in
  // the others the family has no procs at all.
  struct iff_procs arp_procs{};
  std::vector<void *> blocks;

  world() {
    dev.ifd_index = 7;
    dev.ifd_media.ifm_fpc_slot = 3;
    dev.ifd_media.ifm_pic = 2;
    unit.ifl_index = 41;
    unit.ifl_dev = &dev;
    fam.iff_ifl = &unit;
    fam.iff_af = 2;
    arp_procs.ifarequest = arp_ifarequest;
  }
  // Blocks go back through free, so whatever is pushed onto the list has to come from calloc or
  // malloc. The whole index map is cleared, not just this world's entries, so two worlds must not
  // be alive at once.
  ~world() {
    for (void *b : blocks) free(b);
    g_by_index.clear();
  }
  // Makes a zeroed next hop of any kind and registers it by index. T must begin with its rnh_t,
  // because the head is reached by a cast. The 256 bytes past the struct give trailing data zeroed
  // room. Registering an index again replaces the map entry, while the earlier block stays
  // allocated until the world ends. Without a family, rnh_iff stays null.
  template <typename T> T *make(uint8_t type, uint32_t index, bool with_family = true) {
    auto *r = static_cast<T *>(calloc(1, sizeof(T) + 256));
    blocks.push_back(r);
    auto *h = reinterpret_cast<rnh_t *>(r);
    h->rnh_type = type;
    h->rnh_index = index;
    if (with_family) h->rnh_iff = &fam;
    g_by_index[index] = h;
    return r;
  }
  // The address is pointed to, not copied, so the caller's bytes must live as long as the next
  // hop. With no address given, rnh_addr is null and the normal form reports no gateway.
  rnh_t *unicast(uint32_t index, const uint8_t *addr = nullptr) {
    rnh_t *r = make<struct rnh>(RNH_UNICAST, index);
    r->rnh_addr = const_cast<uint8_t *>(addr);
    return r;
  }
  // Member i gets the weights 10 + i and 20 + i, so a test can tell from a weight which member an
  // entry came from: the second has 11 and 21.
  rnh_t *unilist(uint32_t index, std::vector<rnh_t *> members) {
    auto *l = make<struct rnhlist>(RNH_UNILIST, index);
    auto *m = static_cast<struct rnhlist_member *>(calloc(members.size(), sizeof(struct rnhlist_member)));
    blocks.push_back(m);
    for (size_t i = 0; i < members.size(); i++) m[i] = {members[i], static_cast<uint16_t>(10 + i), static_cast<uint16_t>(20 + i)};
    l->rnhl_members = m;
    l->rnhl_nhops = static_cast<uint16_t>(members.size());
    return &l->rnhl_head;
  }
};

// The first byte repeats the length, 8, and the second is the family, 2, the same as the world's
// family.
const uint8_t kGw[] = {8, 2, 0, 0, 10, 0, 0, 1};  // a socket address of 8 bytes

// The one message a build appended, checked to round-trip the encoder.
struct built {
  // Starts empty because the build functions append to the list they are given. The destructor
  // frees the head message, so a case that appends a second one has to release that itself.
  struct mbuf *list = nullptr;
  ~built() {
    if (list != nullptr) rtsm_mbuf_free(list);
  }
  // Points into the mbuf's own data, so the result is good only while this object lives. It is
  // null when nothing was built.
  struct rnh_msg *msg() const { return list != nullptr ? mtod(list, struct rnh_msg *) : nullptr; }
  struct rnhc_msg *cmsg() const { return list != nullptr ? mtod(list, struct rnhc_msg *) : nullptr; }
  // The type picks the union member the encoder reads, so it must match the message: 10 for a
  // next-hop message, 83 for a composite one. The 64 KiB buffer is shared by all calls and
  // overwritten by each. The cases take a length above zero as success.
  uint32_t encoded_len(uint32_t type) const {
    struct rts_msg m;
    m.type = type;
    m.u.rts_base = mtod(list, struct rts_base *);
    static uint8_t buf[1 << 16];
    return rts_idr_encode_rts_msg_dir(&m, buf, sizeof buf);
  }
};

// Keeps the order of the message, so a comparison with a vector checks the order and the absence
// of further infos as well as the types.
std::vector<uint32_t> info_types(const struct rts_hdr &h) {
  std::vector<uint32_t> t;
  for (uint32_t i = 0; i < h.info_count; i++) t.push_back(h.info[i]->type);
  return t;
}

// Gives the first info of the type, or null when the message has none; cases use the null to check
// that an info was left out. The info belongs to the message.
const struct rts_msg_info *info_of(const struct rts_hdr &h, uint32_t type) {
  for (uint32_t i = 0; i < h.info_count; i++)
    if (h.info[i]->type == type) return h.info[i];
  return nullptr;
}

TEST(rtsock_rnhmsg, HeaderAndFieldsOfAUnicastNextHop) {
  world w;
  rnh_t *n = w.unicast(300, kGw);
  // Nearly every field gets a value of its own, so that two fields swapped in the message would
  // show up as a mismatch below.
  n->rnh_refcnt = 5;
  n->rnh_flags = RNHF_CREATOR;
  n->rnh_req_info = 9;
  n->rnh_msg_word = 0x1234;
  n->rnh_msg_data[0] = 11;
  n->rnh_msg_data[1] = 12;
  n->rnh_msg_data2 = 13;
  n->rnh_token = 0xabcdef;
  n->rnh_xflags2 = 0x21;
  n->rnh_kflags = RNHKF_PRIVATE;
  built b;
  // The arguments are the operation, the sequence number, the next hop, the form (0 normal, 1
  // backup) and the list to append to. The first two come back as hdr.op and hdr.seqno.
  ASSERT_EQ(rts_rnhmput(4, 77, n, 0, &b.list), 0);
  const rnh_msg *m = b.msg();
  EXPECT_EQ(m->hdr.version, 104);
  EXPECT_EQ(m->hdr.type, 10);
  EXPECT_EQ(m->hdr.op, 4);
  EXPECT_EQ(m->hdr.flags, 1) << "a private next hop";
  EXPECT_EQ(m->hdr.seqno, 77u);
  EXPECT_EQ(m->hdr.sender, 0u);
  EXPECT_EQ(m->hdr.reserved9, 288);
  EXPECT_EQ(m->nh.idx, 300u);
  // Reached from the next hop through its family to the unit. The slot and PIC below go one step
  // further, to the unit's device.
  EXPECT_EQ(m->ifl.idx, 41u);
  EXPECT_EQ(m->rnh_f5, 5u);
  EXPECT_EQ(m->af, 2);
  EXPECT_EQ(m->type, RNH_UNICAST);
  EXPECT_EQ(m->flags, RNHF_CREATOR);
  EXPECT_EQ(m->rnh_f9, 3) << "the card slot";
  EXPECT_EQ(m->rnh_f10, 2) << "the PIC";
  EXPECT_EQ(m->rnh_f15, 9);
  EXPECT_EQ(m->rnh_f17, 1);
  ASSERT_EQ(m->addr_count, 1u);
  EXPECT_EQ(memcmp(m->addr->addr, kGw, sizeof kGw), 0);
  EXPECT_EQ(m->ifaddr_count, 0u);
  EXPECT_EQ(m->rnh_f26, 0x1234);
  EXPECT_EQ(m->nh_flags, RNHKF_PRIVATE);
  // The two words of rnh_msg_data do not land side by side: the first goes to rnh_f29, the second
  // to rnh_f32.
  EXPECT_EQ(m->rnh_f29, 11u);
  EXPECT_EQ(m->rnh_f32, 12u);
  EXPECT_EQ(m->rnh_f33, 13u);
  EXPECT_EQ(m->rnh_f34, 0x21);
  EXPECT_EQ(m->rnh_f37, 0xabcdefu);
  EXPECT_EQ(m->info.type, 0u);
  EXPECT_EQ(m->info_len, 0u);
  EXPECT_EQ(m->hdr.info_count, 0u) << "no info in the normal form";
  EXPECT_GT(b.encoded_len(10), 0u);
}

TEST(rtsock_rnhmsg, DetachedNextHopCarriesOnlyItsIdentityUnlessForTheBackup) {
  world w;
  rnh_t *n = w.unicast(301, kGw);
  // The unit and the address are still set on the next hop. Their absence from the first message
  // therefore comes from the flag and not from missing data.
  n->rnh_flags = RNHF_DETACHED;
  n->rnh_refcnt = 2;
  n->rnh_token = 4;
  {
    built b;
    ASSERT_EQ(rts_rnhmput(3, 1, n, 0, &b.list), 0);
    const rnh_msg *m = b.msg();
    EXPECT_EQ(m->nh.idx, 301u);
    EXPECT_EQ(m->rnh_f5, 2u);
    EXPECT_EQ(m->af, 2);
    EXPECT_EQ(m->flags, RNHF_DETACHED);
    EXPECT_EQ(m->rnh_f17, 1);
    EXPECT_EQ(m->rnh_f37, 4u);
    EXPECT_EQ(m->ifl.idx, 0u) << "no output unit";
    EXPECT_EQ(m->addr_count, 0u);
    EXPECT_EQ(m->info.type, 0u);
    EXPECT_EQ(m->hdr.info_count, 0u);
  }
  built b;
  ASSERT_EQ(rts_rnhmput(3, 1, n, 1, &b.list), 0);
  EXPECT_EQ(b.msg()->ifl.idx, 41u) << "the backup form describes it whole";
  EXPECT_EQ(b.msg()->addr_count, 1u);
  // The braces make a vector of one element, so this demands exactly one info. The family has no
  // procs and rnh_pfe is zero, and neither an expiry nor a family or unit info appears.
  EXPECT_EQ(info_types(b.msg()->hdr), std::vector<uint32_t>{RTS_REP_INFO_TYPE});
}

TEST(rtsock_rnhmsg, ListAndIndexedDetailsWithTheirSizes) {
  world w;
  rnh_t *a = w.unicast(401, kGw), *b1 = w.unicast(402), *c = w.unicast(403);
  // The members get the weights 10, 11 and 12. Only the first has an address, which lets the
  // gateway counts of entries 0 and 1 differ.
  rnh_t *list = w.unilist(410, {a, b1, c});
  {
    built b;
    ASSERT_EQ(rts_rnhmput(4, 0, list, 0, &b.list), 0);
    const rnh_msg *m = b.msg();
    ASSERT_EQ(m->info.type, 3u);
    ASSERT_EQ(m->info.u.rnh_info_unilist.members_count, 3u);
    // Three entries of 108 bytes each: 3 * 108 = 324. Each entry also states its own size in len.
    EXPECT_EQ(m->info_len, 324u);
    const rnhlist_info *e = m->info.u.rnh_info_unilist.members;
    EXPECT_EQ(e[0].nh.idx, 401u);
    EXPECT_EQ(e[2].nh.idx, 403u);
    EXPECT_EQ(e[1].weight, 11);
    EXPECT_EQ(e[1].weight2, 21);
    EXPECT_EQ(e[0].len, 108);
    EXPECT_EQ(e[0].ipnh.idx, 401u) << "no labelled next hop: its own index";
    EXPECT_EQ(e[0].ifl.idx, 41u);
    EXPECT_EQ(e[0].gw_count, 1u);
    EXPECT_EQ(e[1].gw_count, 0u) << "no address in the normal form";
    // The scan counts in words of four bytes, not in entries or bytes: 324 / 4 = 81.
    EXPECT_EQ(rts_rnhinfo_scan_nexthops(list, 0), 81u);
    EXPECT_GT(b.encoded_len(10), 0u);
  }
  // Two slots, one holding a two-member list.
  rnh_t *d = w.unicast(404), *e2 = w.unicast(405);
  rnh_t *pair = w.unilist(411, {d, e2});
  auto *x = w.make<struct rnhidxd>(RNH_INDEXED, 420);
  // Two slots, yet three entries come out: a slot that holds a list is replaced by the list's
  // members. At 124 bytes an entry that gives the length 372.
  x->rnhi_count = 2;
  x->rnhi_class[0] = 1;
  x->rnhi_members[0] = a;
  x->rnhi_class[1] = RNHI_CLASS_DEFAULT;
  x->rnhi_members[1] = pair;
  built b;
  ASSERT_EQ(rts_rnhmput(4, 0, &x->rnhi_head, 0, &b.list), 0);
  const rnh_msg *m = b.msg();
  ASSERT_EQ(m->info.type, 4u);
  ASSERT_EQ(m->info.u.rnh_info_idxd.members_count, 3u);
  EXPECT_EQ(m->info_len, 372u);
  const rnhidxd_info *l = m->info.u.rnh_info_idxd.members;
  EXPECT_EQ(l[0].nh.idx, 401u);
  // An entry that stands in its slot directly has no parent. Those that came out of a list name
  // the list, 411, as theirs.
  EXPECT_EQ(l[0].parent.idx, 0u);
  EXPECT_EQ(l[0].ix_f8, 1u);
  EXPECT_EQ(l[1].nh.idx, 405u) << "list members last to first";
  EXPECT_EQ(l[2].nh.idx, 404u);
  EXPECT_EQ(l[1].parent.idx, 411u);
  // Next hop 405 was the second member of its list, so it has weight 10 + 1 = 11 although it is
  // now output before 404.
  EXPECT_EQ(l[1].ix_f11, 11) << "the member's weight";
  // The class belongs to the slot, so an entry taken from the list in slot 1 carries that slot's
  // class.
  EXPECT_EQ(l[2].ix_f8, RNHI_CLASS_DEFAULT);
  EXPECT_GT(b.encoded_len(10), 0u);
}

TEST(rtsock_rnhmsg, IndirectNextHopIsDescribedThroughItsTarget) {
  world w;
  rnh_t *t = w.unicast(501, kGw);
  t->rnh_flags = 0x1d;
  t->rnh_xflags2 = 0x05;
  t->rnh_msg_word = 0x77;
  // A bare zeroed route that only supplies a table id. The world frees it with its other blocks;
  // it never goes through the route code's own release.
  auto *rt = static_cast<struct rtentry *>(calloc(1, sizeof(struct rtentry) + 4));
  w.blocks.push_back(rt);
  rt->rt_table_id = 9;
  t->rnh_rt = rt;
  // Made without a family, so the unit 41 found in the message can only have come from the target.
  auto *ind = w.make<struct rnhindr>(RNH_INDIRECT, 502, false);
  ind->rnhi_fwd_nh = t;
  ind->rnhi_head.rnh_flags = 0xe2;
  ind->rnhi_head.rnh_xflags2 = 0x50;
  {
    built b;
    ASSERT_EQ(rts_rnhmput(4, 0, &ind->rnhi_head, 0, &b.list), 0);
    const rnh_msg *m = b.msg();
    // Worked out: 0x1d & 0x1f is 0x1d, 0xe2 & 0xe0 is 0xe0, and together they make 0xfd. The
    // indirect next hop's own bit 0x02 is dropped.
    EXPECT_EQ(m->flags, 0xfd) << "low five bits of the target, high three of its own";
    // Here nothing is merged: the target's 0x05 is sent and the 0x50 of the indirect next hop is
    // not.
    EXPECT_EQ(m->rnh_f34, 0x05);
    EXPECT_EQ(m->res_type, RNH_UNICAST);
    EXPECT_EQ(m->res_nh.idx, 501u);
    EXPECT_EQ(m->rnh_f23, 9) << "the target's route table";
    EXPECT_EQ(m->ifl.idx, 41u);
    EXPECT_EQ(m->addr_count, 1u);
    EXPECT_EQ(m->rnh_f26, 0x77);
    EXPECT_EQ(m->nh.idx, 502u);
  }
  // While it is being deleted only its own bits count, marked detached.
  ind->rnhi_head.rnh_kflags = RNHKF_DELETING;
  built b;
  ASSERT_EQ(rts_rnhmput(3, 0, &ind->rnhi_head, 0, &b.list), 0);
  // The target is still linked through rnhi_fwd_nh, but the deleting mark keeps it out of the
  // message: no resolved next hop, no address, and flags that are the next hop's own 0xe2,
  // unmixed.
  EXPECT_EQ(b.msg()->flags, 0xe2);
  EXPECT_EQ(b.msg()->res_nh.idx, 0u);
  EXPECT_EQ(b.msg()->addr_count, 0u);
}

TEST(rtsock_rnhmsg, ServiceAndFloodDetails) {
  world w;
  rnh_t *m0 = w.unicast(601), *m1 = w.unicast(602);
  // Allocated by hand rather than with make, so it is not in the index map. The eight bytes past
  // the struct match the size of the kind data copied in below.
  auto *s = static_cast<struct rnh_service *>(calloc(1, sizeof(struct rnh_service) + 8));
  w.blocks.push_back(s);
  s->rs_head.rnh_type = RNH_SERVICE;
  s->rs_head.rnh_index = 610;
  s->rs_head.rnh_iff = &w.fam;
  s->rs_members[0].rsm_nh = m0;
  s->rs_members[1].rsm_nh = m1;
  s->rs_count = 2;
  s->rs_cookie = 0xc0ffee;
  s->rs_fwd = m1;
  s->rs_key.rsk_kind = 5;
  strcpy(s->rs_key.rsk_name, "svc-one");
  const uint8_t kind_data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  memcpy(s->rs_kind_data, kind_data, 8);
  {
    built b;
    ASSERT_EQ(rts_rnhmput(4, 0, &s->rs_head, 0, &b.list), 0);
    const rnh_msg *m = b.msg();
    ASSERT_EQ(m->info.type, 5u);
    // The detail is a flat record: 208 fixed bytes and then the 8 bytes of kind data.
    EXPECT_EQ(m->info_len, 216u);
    ASSERT_EQ(m->info.u.rnh_info_generic.data_len, 216u);
    const uint8_t *r = m->info.u.rnh_info_generic.data;
    uint32_t v;
    memcpy(&v, r, 4);
    EXPECT_EQ(v, 0xc0ffeeu);
    // The record is read by byte offset and copied out, so no alignment is assumed. Units start at
    // 4 and member indices at 68, four bytes each, which leaves room for sixteen of each; the
    // second member therefore sits at 8 and at 72. The service's own target follows at 132.
    memcpy(&v, r + 4 + 4, 4);
    EXPECT_EQ(v, 41u) << "second member's output unit";
    memcpy(&v, r + 68 + 4, 4);
    EXPECT_EQ(v, 602u);
    memcpy(&v, r + 132, 4);
    EXPECT_EQ(v, 602u) << "the service's own target";
    // The member count and the kind are single bytes after the target. The name starts at 140 and
    // its area ends where the kind data begins, at 208.
    EXPECT_EQ(r[136], 2);
    EXPECT_EQ(r[137], 5);
    EXPECT_STREQ(reinterpret_cast<const char *>(r + 140), "svc-one");
    EXPECT_EQ(memcmp(r + 208, kind_data, 8), 0);
    EXPECT_GT(b.encoded_len(10), 0u);
  }
  // Members by index: the first is not found, the second is a two-member
  // list: two entries, both of the first member found.
  rnh_t *pair = w.unilist(620, {m0, m1});
  auto *f = w.make<struct rnh_flood>(RNH_FLOOD, 630);
  // The flood next hop names its members by number and finds them through the wrapped lookup. The
  // array is local and only pointed to, so it has to last until the final scan of this case.
  uint32_t members[] = {999, pair->rnh_index};
  f->rnhf_members = members;
  f->rnhf_count = 2;
  f->rnhf_kind = 2;
  f->rnhf_head.rnh_rtb_id = 12;
  built b;
  ASSERT_EQ(rts_rnhmput(4, 0, &f->rnhf_head, 0, &b.list), 0);
  const rnh_msg *m = b.msg();
  EXPECT_EQ(m->flood_val, 2);
  EXPECT_EQ(m->rnh_f23, 12);
  ASSERT_EQ(m->info.type, 6u);
  ASSERT_EQ(m->info.u.rnh_info_flood.members_count, 2u);
  EXPECT_EQ(m->info_len, 240u);
  const rnh_flood_info *e = m->info.u.rnh_info_flood.members;
  // Positions count the members that were found, not the slots of the array. Index 999 takes no
  // position, so the list in slot 1 is at position 0, and both its members share it.
  EXPECT_EQ(e[0].pos, 0);
  EXPECT_EQ(e[1].pos, 0);
  EXPECT_EQ(e[0].list_nh.idx, 620u);
  // List members come first to last here, the reverse of the indexed detail: 601 and then 602,
  // whose weight is 11. Two entries of 120 bytes make the length 240.
  EXPECT_EQ(e[1].nh.idx, 602u);
  EXPECT_EQ(e[1].weight, 11);
  EXPECT_EQ(e[0].gw_count, 1u) << "a family-only address for the backup's sake";
  EXPECT_GT(b.encoded_len(10), 0u);
  // Kinds 4 and above have no detail.
  f->rnhf_kind = 4;
  EXPECT_EQ(rts_rnhinfo_scan_nexthops(&f->rnhf_head, 0), 0u);
}

// A next hop on a container unit carries its children and their member
// units, position by position, where both exist.
TEST(rtsock_rnhmsg, AContainerNextHopCarriesItsChildren) {
  world w;
  w.dev.ifd_porttype = 108;  // a container device
  ifd_t mdev{};
  ifl_t mu{};
  iff_t mf{};
  mu.ifl_dev = &mdev;
  mu.ifl_index = 81;
  mf.iff_af = 59;
  mf.iff_ifl = &mu;
  mu.ifl_iffs = &mf;
  // The member unit is at position 2 only. Child 5 below therefore has no unit beside it and is
  // sent as zero.
  w.unit.ifl_agg.members[2] = &mu;
  rnh_t *n = w.unicast(702, kGw);
  n->rnh_kflags |= RNHKF_CONT_PENDING;
  struct rt_pfe_nh_cont_info rec{};
  rec.nh = n;
  rec.children[2] = 0x903;
  rec.children[5] = 0x906;  // its member left: not sent
  // The table is global and may already exist, so it is created only when missing. It is keyed by
  // the next hop's index, 702.
  if (rnhconttable == nullptr) rnhconttable = itable32_create(0, 0);
  uint32_t idx = 702;
  ASSERT_EQ(itable32_insert(rnhconttable, &rec, &idx), 0);
  built b;
  ASSERT_EQ(rts_rnhmput(1, 0, n, 0, &b.list), 0);
  const rts_hdr &h = b.msg()->hdr;
  const rts_msg_info *c = info_of(h, RNHTLV_CONT_CNH_INDICES), *m = info_of(h, RNHTLV_CONT_CIFL_INDICES);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(m, nullptr);
  // Both arrays go out at their full 16 positions with zeros in the gaps, so a reader can pair
  // child and unit by position.
  std::vector<uint32_t> children(16, 0), members(16, 0);
  children[2] = 0x903;
  members[2] = 81;
  const auto &cs = c->u.rnhtlv_cont_cnh_indices;
  const auto &ms = m->u.rnhtlv_cont_cifl_indices;
  EXPECT_EQ(std::vector<uint32_t>(cs.nhs, cs.nhs + cs.nhs_count), children);
  EXPECT_EQ(std::vector<uint32_t>(ms.ifls, ms.ifls + ms.ifls_count), members);
  EXPECT_GT(b.encoded_len(10), 0u);
  // Without the mark no record goes.
  n->rnh_kflags &= ~RNHKF_CONT_PENDING;
  built plain;
  ASSERT_EQ(rts_rnhmput(1, 0, n, 0, &plain.list), 0);
  EXPECT_EQ(info_of(plain.msg()->hdr, RNHTLV_CONT_CNH_INDICES), nullptr);
  // The table outlives this case; a record left in it would keep a pointer to a next hop the world
  // is about to free.
  itable32_remove(rnhconttable, &idx);
}

TEST(rtsock_rnhmsg, InfosOfTheTwoForms) {
  world w;
  // The ARP procs are what bring in the expiry info. The unicast case above has none attached and
  // its message carries no info at all.
  w.fam.iff_procs = &w.arp_procs;
  rnh_t *n = w.unicast(701, kGw);
  arp_rnh_set_expiry(n, g_now_tenths + 300);
  {
    built b;
    ASSERT_EQ(rts_rnhmput(4, 0, n, 0, &b.list), 0);
    const rts_msg_info *i = info_of(b.msg()->hdr, RNHTLV_NHEXPIRY);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->u.rnhtlv_nhexpiry.expiry, 300u) << "30 seconds ahead";
    EXPECT_EQ(info_of(b.msg()->hdr, RTS_REP_INFO_TYPE), nullptr);
  }
  // The time left never drops below zero: an expiry of 900 at time 1000 gives 0, not a huge
  // unsigned number. With flag 0x40 set it is 0 even though 1300 lies ahead.
  const struct {
    const char *name;
    uint8_t flags;
    uint32_t expiry;
    uint32_t left;
  } expiries[] = {
      {"unresolved", 0x40, 1300, 0},
      {"expired", 0, 900, 0},
      {"just now", 0, 1000, 0},
      {"a tenth ahead", 0, 1001, 1},
  };
  for (const auto &c : expiries) {
    n->rnh_flags = c.flags;
    arp_rnh_set_expiry(n, c.expiry);
    built b;
    ASSERT_EQ(rts_rnhmput(4, 0, n, 0, &b.list), 0) << c.name;
    ASSERT_NE(info_of(b.msg()->hdr, RNHTLV_NHEXPIRY), nullptr) << c.name;
    EXPECT_EQ(info_of(b.msg()->hdr, RNHTLV_NHEXPIRY)->u.rnhtlv_nhexpiry.expiry, c.left) << c.name;
  }
  // Clears what the last row left behind. An expiry of zero does not remove the info, which is
  // still in the list the backup form must show.
  arp_rnh_set_expiry(n, 0);
  n->rnh_flags = 0;

  // The backup form: the index set, and the family and unit of a next hop
  // the engines own; a delete carries neither of the two.
  n->rnh_pfe = 1;
  // Deliberately not the family's own 2: the 28 in the info shows that the value was taken from
  // the next hop itself.
  n->rnh_af = 28;
  n->rnh_ifl_index = 41;
  {
    built b;
    ASSERT_EQ(rts_rnhmput(1, 0, n, 1, &b.list), 0);
    const rts_hdr &h = b.msg()->hdr;
    EXPECT_EQ(info_types(h), (std::vector<uint32_t>{RTS_REP_INFO_TYPE, RNHTLV_NHEXPIRY, RNHTLV_AF_FIXUP, RNHTLV_IFL_IDX}));
    EXPECT_EQ(info_of(h, RNHTLV_AF_FIXUP)->u.af_fixup.af, 28);
    EXPECT_EQ(info_of(h, RNHTLV_IFL_IDX)->u.ifl_idx.idx, 41u);
    const auto &set = info_of(h, RTS_REP_INFO_TYPE)->u.iftlv_type_id_idx_seq;
    // The set has a fixed 42 entries, of which the first two hold the next hop's own index.
    ASSERT_EQ(set.triples_count, 42u);
    EXPECT_EQ(set.triples[0].idx, 701u);
    EXPECT_EQ(set.triples[1].idx, 701u);
    EXPECT_EQ(b.msg()->nh_flags & 0x4000, 0x4000) << "engine-owned";
    EXPECT_GT(b.encoded_len(10), 0u);
  }
  {
    built b;
    ASSERT_EQ(rts_rnhmput(3, 0, n, 1, &b.list), 0);
    EXPECT_EQ(info_of(b.msg()->hdr, RNHTLV_AF_FIXUP), nullptr);
  }
}

TEST(rtsock_rnhmsg, FailuresAppendNothing) {
  world w;
  auto *f = w.make<struct rnh_flood>(RNH_FLOOD, 801);
  uint8_t opaque[6] = {1, 2, 3, 4, 5, 6};
  f->rnhf_opaque = opaque;
  f->rnhf_opaque_len = sizeof opaque;
  // This type is refused with ENOBUFS, while the two types in the loop below are accepted and
  // become the type of the info that carries the bytes.
  f->rnhf_opaque_type = 0x2000009;
  struct mbuf *list = nullptr;
  EXPECT_EQ(rts_rnhmput(4, 0, &f->rnhf_head, 0, &list), ENOBUFS);
  EXPECT_EQ(list, nullptr);
  for (uint32_t type : {0x2000001u, 0x2000006u}) {
    f->rnhf_opaque_type = type;
    built b;
    ASSERT_EQ(rts_rnhmput(4, 0, &f->rnhf_head, 0, &b.list), 0);
    const rts_msg_info *i = info_of(b.msg()->hdr, type);
    ASSERT_NE(i, nullptr);
    ASSERT_EQ(i->u.opaque_data.data_len, 6u);
    EXPECT_EQ(memcmp(i->u.opaque_data.data, opaque, 6), 0);
  }
  // A second message goes behind the first.
  built b;
  rnh_t *n = w.unicast(802);
  ASSERT_EQ(rts_rnhmput(4, 1, n, 0, &b.list), 0);
  ASSERT_EQ(rts_rnhmput(4, 2, n, 0, &b.list), 0);
  ASSERT_NE(b.list->m_nextpkt, nullptr);
  EXPECT_EQ(mtod(b.list->m_nextpkt, struct rnh_msg *)->hdr.seqno, 2u);
  // The second message is released here and unhooked from the first, so that the head holds no
  // pointer to freed memory when b is destroyed.
  rtsm_mbuf_free(b.list->m_nextpkt);
  b.list->m_nextpkt = nullptr;
}

TEST(rtsock_rnhmsg, BackupTypeOfNextHopsOnlyAFamilyMakes) {
  world w;
  struct iff_procs makes{};
  // Not a callable address. Only whether the hook is set may matter to the code under test; a call
  // through it would crash the test.
  makes.nhrequest = reinterpret_cast<decltype(makes.nhrequest)>(uintptr_t{1});
  struct rtentry resolving{}, plain{};
  resolving.rt_type = 8;
  plain.rt_type = 2;
  // Hold always turns into unicast here. Discard does unless the device is .local. or the route
  // resolves. For reject the device matters only when there is no route: with a plain route it
  // becomes unicast even on .local., unless the family makes it itself.
  const struct {
    const char *name;
    uint8_t type;
    const struct rtentry *rt;
    bool local;
    bool family_makes;
    uint8_t reported;
  } rows[] = {
      {"hold", RNH_HOLD, nullptr, false, false, RNH_UNICAST},
      {"discard on a device", RNH_DISCARD, nullptr, false, false, RNH_UNICAST},
      {"discard on .local.", RNH_DISCARD, nullptr, true, false, RNH_DISCARD},
      {"discard of a resolving route", RNH_DISCARD, &resolving, false, false, RNH_DISCARD},
      {"reject without route", RNH_REJECT, nullptr, false, false, RNH_UNICAST},
      {"reject without route on .local.", RNH_REJECT, nullptr, true, false, RNH_REJECT},
      {"reject of a plain route", RNH_REJECT, &plain, true, false, RNH_UNICAST},
      {"reject the family makes", RNH_REJECT, &plain, false, true, RNH_REJECT},
      {"reject of a resolving route", RNH_REJECT, &resolving, false, false, RNH_REJECT},
      {"unicast", RNH_UNICAST, nullptr, false, false, RNH_UNICAST},
  };
  for (const auto &r : rows) {
    rnh_t *n = w.unicast(900);
    n->rnh_type = r.type;
    // Device index 0 stands for the .local. device in these rows; 7 is an ordinary one.
    w.dev.ifd_index = r.local ? 0 : 7;
    w.fam.iff_procs = r.family_makes ? &makes : nullptr;
    EXPECT_EQ(rnh_get_backup_rnh_type(r.rt, n, 1), r.reported) << r.name;
    EXPECT_EQ(rnh_get_backup_rnh_type(r.rt, n, 0), r.type) << r.name << ", normal form";
    // Has to come last in the round, as the two checks above need the family. The next round
    // builds a new next hop that has it again.
    n->rnh_iff = nullptr;
    EXPECT_EQ(rnh_get_backup_rnh_type(r.rt, n, 1), r.type) << r.name << ", no family";
  }
}

TEST(rtsock_nhcmsg, FramesCompositeNextHopsOnly) {
  world w;
  rnh_t *plain = w.unicast(1001);
  struct mbuf *list = nullptr;
  // The refusal comes before anything is appended, so the list is still null afterwards.
  EXPECT_EQ(rts_nhc_mput(4, 1, 2, plain, &list), EINVAL);
  EXPECT_EQ(list, nullptr);

  auto *c = w.make<struct rnh_comp>(RNH_COMPOSITE, 1002);
  c->rnhc_head.rnh_flags = 0x01;
  c->rnhc_head.rnh_kflags = RNHKF_PRIVATE;
  c->rnhc_head.rnh_refcnt = 3;
  c->rnhc_head.rnh_token = 17;
  {
    built b;
    // Unlike the plain next-hop message, this one takes a sender too: operation 9, sequence 55,
    // sender 6, each found again in the header.
    ASSERT_EQ(rts_nhc_mput(9, 55, 6, &c->rnhc_head, &b.list), 0);
    const rnhc_msg *m = b.cmsg();
    EXPECT_EQ(m->hdr.version, 96);
    EXPECT_EQ(m->hdr.type, 83);
    EXPECT_EQ(m->hdr.op, 9);
    EXPECT_EQ(m->hdr.flags, 1);
    EXPECT_EQ(m->hdr.msglen, 0u);
    EXPECT_EQ(m->hdr.seqno, 55u);
    EXPECT_EQ(m->hdr.sender, 6u);
    EXPECT_EQ(m->hdr.reserved9, 60);
    EXPECT_EQ(m->hdr.info_count, 0u) << "no parameter blocks, no items";
    EXPECT_EQ(m->nh.idx, 1002u);
    EXPECT_EQ(m->refcnt, 3u);
    EXPECT_EQ(m->rnhc_f11, 17u);
    EXPECT_GT(b.encoded_len(83), 0u);
  }
  uint16_t func = RNH_COMP_FUNC_CHAIN;
  // The count, the pointer and the two indices share one block, with nhs pointing at the ids
  // behind it, so a single free releases the lot.
  auto *nhs = static_cast<struct rnh_comp_idlist *>(calloc(1, sizeof(struct rnh_comp_idlist) + 8));
  w.blocks.push_back(nhs);
  nhs->ids[0] = 1001;
  nhs->ids[1] = 1003;
  nhs->nhs = nhs->ids;
  nhs->count = 2;
  c->rnh_comp_func = &func;
  c->rnh_comp_nh_list = nhs;
  built b;
  ASSERT_EQ(rts_nhc_mput(4, 0, 0, &c->rnhc_head, &b.list), 0);
  const rts_hdr &h = b.cmsg()->hdr;
  EXPECT_EQ(info_types(h), (std::vector<uint32_t>{RNH_COMP_TLV_FUNC, RNH_COMP_TLV_NHS}));
  EXPECT_EQ(info_of(h, RNH_COMP_TLV_FUNC)->u.nh_comp_func.func, RNH_COMP_FUNC_CHAIN);
  // Both indices are sent although only 1001 is registered; 1003 is not looked up to decide
  // whether it counts.
  EXPECT_EQ(info_of(h, RNH_COMP_TLV_NHS)->u.nh_comp_nh_list_idl.nhs_count, 2u);
  EXPECT_GT(b.encoded_len(83), 0u);
}

}  // namespace
