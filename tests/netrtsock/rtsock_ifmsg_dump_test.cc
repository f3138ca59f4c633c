// Dumps of the interface hierarchy: which objects each selection bit
// lists, for objects with and without indexes, the sequence numbers the
// messages carry, the stop code, and a size-only read.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ifmsg_fixture.h"
#include "kmem_hooks.h"
#include "net/if_tree.h"
#include "netrtsock/rts_dump.h"
#include "netrtsock/rts_ifdump.h"
#include "netrtsock/rtsm.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"

// Families, addresses and circuits are listed through their own builders
// and walker; here each stands in with a bare message of its type, or a
// record of the call.
namespace {
// A circuit leaves no message behind, so it is recorded here, outside any reader. dump() puts
// these entries after the messages and empties the list, which means its result does not show
// where in the walk a circuit came.
std::vector<std::string> vc_walked;
// The new message goes to the tail of the list, so those already queued keep their order. The walk
// follows the address of each m_nextpkt, which handles an empty list the same way as a full one.
// On ENOMEM the list is left as it was.
template <typename M>
int stand_in(int type, int op, uint32_t seq, struct mbuf **list) {
  struct mbuf *m = nullptr;
  auto *msg = static_cast<M *>(rtsm_mbuf_alloc(&m, sizeof(M), RTSM_F_PKTHDR));
  if (msg == nullptr) return ENOMEM;
  msg->hdr.type = static_cast<uint8_t>(type);
  msg->hdr.op = static_cast<uint8_t>(op);
  msg->hdr.seqno = seq;
  while (*list != nullptr) list = &(*list)->m_nextpkt;
  *list = m;
  return 0;
}
}  // namespace

extern "C" {
int __wrap_rts_iffmput(int op, uint32_t seq, struct iff *, uint32_t, uint32_t, struct mbuf **list) {
  return stand_in<struct iff_msg>(7, op, seq, list);
}
int __wrap_rts_ifamput(int op, uint32_t seq, struct ifa *, uint32_t, struct mbuf **list) {
  return stand_in<struct ifa_msg>(8, op, seq, list);
}
int __wrap_sysctl_dumpifvc(struct rts_dump_ctx *ctx, struct ifvc *vc) {
  vc_walked.push_back("vc " + std::to_string(vc->ifvc_num));
  // Handing back the current stop code lets the walk go on after a circuit, unless the context was
  // already stopped.
  return ctx->rd_stop;
}
}

namespace ifmsgt {
namespace {

// The reader's side of a dump: every output call, decoded.
struct reader {
  struct sysctl_req req = {};
  std::vector<std::string> got;
  // Filled before the failure check, so it also holds the length of a call that then fails; got
  // does not.
  std::vector<size_t> lens;
  int fail_at = -1;  // the call that fails with EIO
  // Compared with fail_at before it is incremented, so fail_at counts from zero: 1 lets the first
  // message through and fails the second, and -1 matches no call.
  int calls = 0;
};
// The output callback receives only the request, so this pointer leads it to its reader. It must
// be set before a dump starts, and one reader can be active at a time.
reader *the_reader;

int reader_out(struct sysctl_req *, const void *data, size_t len) {
  reader &r = *the_reader;
  r.lens.push_back(len);
  if (r.calls++ == r.fail_at) return EIO;
  if (data == nullptr) {
    r.got.push_back("size only");
    return 0;
  }
  struct rts_msg msg = {};
  // Collects what the decoder allocates. The text needed is copied into s first, because the
  // decoded message may not be used once this is freed.
  struct mbuf *mem = nullptr;
  EXPECT_GT(idr_decode_rts_msg_0(&msg, data, static_cast<uint32_t>(len), rts_idl_alloc, &mem), 0);
  auto *h = static_cast<struct rts_hdr *>(msg.u.ptr);
  std::string s = "type " + std::to_string(h->type) + " seq " + std::to_string(h->seqno);
  if (h->type == 5) s += " " + std::string(reinterpret_cast<char *>(msg.u.ifdev_msg->name));
  if (h->type == 6) s += " unit " + std::to_string(msg.u.ifl_msg->unit);
  r.got.push_back(s);
  rtsm_mbuf_free(mem);
  return 0;
}

// One device holds one unit, family, address and circuit, so each selection bit has a single
// object to list and a missing or extra line points at one kind.
class rtsock_ifmsg_dump : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    vc_walked.clear();
    dev_ = device("tstdump0");
    ASSERT_NE(dev_, nullptr);
    unit_ = tst::add_unit(dev_, 2, 0);
    ASSERT_NE(unit_, nullptr);
    fam_ = tst::add_family(unit_, 2);
    ASSERT_NE(fam_, nullptr);
    tst::addr_request a("tstdump0", 2, 2);
    ASSERT_EQ(a.run(IFOP_ADD), 0);
    ifvc_add(unit_, &vc_, 5);
  }
  void TearDown() override {
    // The circuit is a member of the fixture, not a separate allocation, so it has to be unlinked
    // from the unit before the base class tears the interfaces down.
    ifvc_remove(&vc_);
    Base::TearDown();
  }
  // Dumps the test device with the mask: what the reader got.
  std::vector<std::string> dump(uint64_t mask, bool copy = true, int fail_at = -1, int *stop = nullptr) {
    reader r;
    r.fail_at = fail_at;
    r.req.oldfunc = reader_out;
    // reader_out never writes through oldptr, so a single byte is enough to make it non-null and
    // ask for data.
    static uint8_t sink;
    r.req.oldptr = copy ? &sink : nullptr;
    the_reader = &r;
    struct rts_dump_ctx ctx = {};
    ctx.rd_mask = mask;
    ctx.rd_req = &r.req;
    int s = sysctl_dumpifd(&ctx, dev_);
    if (stop != nullptr) *stop = s;
    // Checked here so that every dump made through this helper also proves that the returned code
    // and the one in the context agree.
    EXPECT_EQ(s, ctx.rd_stop);
    sysctl_free_tmem(&ctx);
    the_reader = nullptr;
    std::vector<std::string> out = r.got;
    for (const auto &v : vc_walked) out.push_back(v);
    vc_walked.clear();
    return out;
  }
  ifd_t *dev_ = nullptr;
  ifl_t *unit_ = nullptr;
  iff_t *fam_ = nullptr;
  struct ifvc vc_ = {};
};

using lines = std::vector<std::string>;

// Sequence numbers count the messages sent in one dump, from 1, with parents ahead of children.
// Objects left out use up no number: mask 0xf gives the family 3, while 0x4 alone gives it 1.
TEST_F(rtsock_ifmsg_dump, MaskBitsChooseTheObjects) {
  const std::string d = "type 5 seq ", u = "type 6 seq ";
  const struct {
    const char *what;
    uint64_t mask;
    bool indexed;  // the device and unit have indexes
    lines want;
  } rows[] = {
      {"devices", 0x1, true, {d + "1 tstdump0"}},
      {"units", 0x2, true, {u + "1 unit 2"}},
      {"everything", 0xf, true, {d + "1 tstdump0", u + "2 unit 2", "type 7 seq 3", "type 8 seq 4"}},
      {"families only", 0x4, true, {"type 7 seq 1"}},
      {"addresses only", 0x8, true, {"type 8 seq 1"}},
      {"circuits", 1ull << 18, true, {"vc 5"}},
      {"index-less bits list the device but walk no indexed unit", 0x10, true, {d + "1 tstdump0"}},
      {"index-less: families", 0x10, false, {d + "1 tstdump0", u + "2 unit 2", "type 7 seq 3"}},
      {"index-less: addresses", 0x20, false, {d + "1 tstdump0", u + "2 unit 2", "type 8 seq 3"}},
      {"index-less objects are not listed by the indexed bits", 0xf | (1ull << 18), false, {}},
  };
  const uint16_t dindex = dev_->ifd_index;
  const uint32_t uindex = unit_->ifl_index;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    // An index of 0 is what makes an object index-less. The same device and unit serve both kinds
    // of row, so the real values are saved above.
    dev_->ifd_index = r.indexed ? dindex : 0;
    unit_->ifl_index = r.indexed ? uindex : 0;
    EXPECT_EQ(dump(r.mask), r.want);
  }
  // The objects live on into TearDown, so they get their real indexes back. The loop uses only
  // non-fatal checks, so this point is reached even when a row fails.
  dev_->ifd_index = dindex;
  unit_->ifl_index = uindex;
}

TEST_F(rtsock_ifmsg_dump, TheFirstFailedOutputStopsTheWalk) {
  int stop = 0;
  // Only call 1, the unit's, fails. Had the walk gone on, the family and address would have been
  // accepted and would show up as type 7 and 8.
  EXPECT_EQ(dump(0xf, true, 1, &stop), lines({"type 5 seq 1 tstdump0"}));
  EXPECT_EQ(stop, EIO);
  // A context already stopped lists nothing.
  reader r;
  r.req.oldfunc = reader_out;
  the_reader = &r;
  struct rts_dump_ctx ctx = {};
  ctx.rd_mask = 0xf;
  ctx.rd_req = &r.req;
  ctx.rd_stop = EPERM;
  EXPECT_EQ(sysctl_dumpifd(&ctx, dev_), EPERM);
  EXPECT_EQ(r.calls, 0);
  the_reader = nullptr;
}

TEST_F(rtsock_ifmsg_dump, ASizeOnlyReadGetsTheSameLengths) {
  reader sizes, copies;
  for (reader *r : {&sizes, &copies}) {
    static uint8_t sink;
    r->req.oldfunc = reader_out;
    r->req.oldptr = r == &copies ? &sink : nullptr;
    the_reader = r;
    struct rts_dump_ctx ctx = {};
    ctx.rd_mask = 0x3;
    ctx.rd_req = &r->req;
    EXPECT_EQ(sysctl_dumpifd(&ctx, dev_), 0);
    // Expected in both passes: a message counts even when only its size is reported.
    EXPECT_EQ(ctx.rd_counter, 2u);
    if (r == &sizes) EXPECT_EQ(ctx.rd_tmem, nullptr) << "no scratch memory without data to copy";
    sysctl_free_tmem(&ctx);
  }
  the_reader = nullptr;
  EXPECT_EQ(sizes.got, lines({"size only", "size only"}));
  EXPECT_EQ(sizes.lens, copies.lens);
  ASSERT_EQ(copies.lens.size(), 2u);
  EXPECT_GT(copies.lens[0], 140u);
}

// The scratch memory messages are encoded into doubles from 256 bytes
// until the largest fits; when it cannot grow, the dump stops with ENOBUFS
// rather than end as if whole without the object.
TEST_F(rtsock_ifmsg_dump, ScratchMemoryDoublesAndAFailureStopsTheDump) {
  reader r;
  static uint8_t sink;
  r.req.oldfunc = reader_out;
  r.req.oldptr = &sink;
  the_reader = &r;
  struct rts_dump_ctx ctx = {};
  ctx.rd_mask = 0x3;
  ctx.rd_req = &r.req;
  EXPECT_EQ(sysctl_dumpifd(&ctx, dev_), 0);
  ASSERT_EQ(r.lens.size(), 2u);
  const size_t largest = std::max(r.lens[0], r.lens[1]);
  EXPECT_GE(ctx.rd_tmemsize, largest);
  EXPECT_GE(ctx.rd_tmemsize, 256u);
  // A power of two shares no bit with the number below it: 512 & 511 is 0, while 768 & 767 is 512.
  EXPECT_EQ(ctx.rd_tmemsize & (ctx.rd_tmemsize - 1), 0u) << ctx.rd_tmemsize << ": 256 doubled";
  // Half the final size must have been too small. A largest message of 300 bytes allows 512, since
  // 256 < 300, but not 1024. The floor of 256 covers messages that fit the first size.
  EXPECT_LT(ctx.rd_tmemsize / 2, std::max<size_t>(largest, 256)) << "no more doubling than the message needs";
  sysctl_free_tmem(&ctx);
  the_reader = nullptr;

  int stop = 0;
  // dump() starts from a zeroed context, so it holds no scratch memory from the run above and the
  // first message already needs some. The failure is switched off before the checks, so that
  // nothing later runs short.
  kmem::fail_nowait(true);
  const lines got = dump(0x3, true, -1, &stop);
  kmem::fail_nowait(false);
  EXPECT_EQ(stop, ENOBUFS);
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace ifmsgt
