// Filter programs through routing sockets: uploads in chunks and how they
// end, validation of complete images, reads with the head or the whole
// image, deletes, reports to subscribers and replication to
// interface-state clients.
#include "rtsock_dfw_support.h"

#include "idl/dfwinfo_idl.h"
#include "netrtsock/rts_dfw_apply.h"

namespace rtst {
namespace {

using dfwb::Program;

uint32_t ld32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

class rtsock_dfw : public RtsDfw {};

TEST_F(rtsock_dfw, ChunksInstallAfterTheLastAndOnlyTheHeadIsReported) {
  int l = listener();
  int fd = rts();
  bytes img = program("up", 3).image();
  ASSERT_GT(img.size(), 700u);
  const size_t chunk = img.size() / 3 + 1;
  for (int i = 0; i < 2; i++) {
    f14 f;
    f.total = static_cast<uint32_t>(img.size());
    f.offset = static_cast<uint32_t>(i * chunk);
    f.data.assign(img.begin() + i * chunk, img.begin() + (i + 1) * chunk);
    ASSERT_EQ(put_msg(fd, req14(f)), 0) << i;
    EXPECT_EQ(installed(7), nullptr) << "chunk " << i;
  }
  f14 last;
  last.total = static_cast<uint32_t>(img.size());
  last.offset = static_cast<uint32_t>(2 * chunk);
  last.data.assign(img.begin() + 2 * chunk, img.end());
  ASSERT_EQ(put_msg(fd, req14(last)), 0);
  ASSERT_NE(installed(7), nullptr);
  EXPECT_EQ(memcmp(installed(7)->dfw_program, img.data(), img.size()), 0);
  EXPECT_EQ(rtcb_of(fd)->rtcb_dfwmsg, nullptr) << "the image left the socket";

  auto r = dfws(l);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].op, RTM_OP_ADD);
  EXPECT_EQ(r[0].index, 7u);
  EXPECT_EQ(r[0].total, img.size()) << "the true length";
  ASSERT_EQ(r[0].data.size(), 344u) << "only the head travels";
  EXPECT_EQ(memcmp(r[0].data.data(), img.data(), 344), 0);

  // Ops other than add, change and delete are not reported.
  rts_dfwmreport(RTM_OP_GET, 2, 7, static_cast<uint32_t>(img.size()), installed(7)->dfw_program);
  EXPECT_TRUE(dfws(l).empty());
}

TEST_F(rtsock_dfw, HowAnUploadEnds) {
  int fd = rts();
  bytes img = program("x", 2).image();
  const uint32_t total = static_cast<uint32_t>(img.size());
  bytes padded = img;
  padded.resize(2 * img.size());
  auto chunk = [&](uint32_t off, uint32_t n, uint32_t tot) {
    f14 f;
    f.total = tot;
    f.offset = off;
    f.data.assign(padded.begin() + off, padded.begin() + off + n);
    return req14(f);
  };
  // A read between chunks drops the upload; the next chunk finds none.
  ASSERT_EQ(put_msg(fd, chunk(0, 100, total)), 0);
  f14 get;
  get.op = RTM_OP_GET;
  EXPECT_EQ(put_msg(fd, req14(get)), -ENOENT);
  EXPECT_EQ(rtcb_of(fd)->rtcb_dfwmsg, nullptr);
  EXPECT_EQ(put_msg(fd, chunk(100, 100, total)), -EINVAL);

  // Chunks that do not continue the upload reset it.
  const struct {
    const char *what;
    uint32_t off, n, total;
  } resets[] = {{"a repeated offset", 100, 100, total},
                {"another total", 200, 100, total + 4},
                {"a gap", 250, 100, total},
                {"past the end", 200, total - 199, total}};
  for (const auto &c : resets) {
    ASSERT_EQ(put_msg(fd, chunk(0, 100, total)), 0) << c.what;
    ASSERT_EQ(put_msg(fd, chunk(100, 100, total)), 0) << c.what;
    EXPECT_EQ(put_msg(fd, chunk(c.off, c.n, c.total)), -ENETRESET) << c.what;
    EXPECT_EQ(put_msg(fd, chunk(200, 100, total)), -EINVAL) << c.what << ": nothing is collected";
  }
  // A first chunk must announce a head and fit its total.
  EXPECT_EQ(put_msg(fd, chunk(0, 100, 343)), -EMSGSIZE);
  EXPECT_EQ(put_msg(fd, chunk(0, 400, 350)), -EMSGSIZE);
  // A new first chunk starts over.
  ASSERT_EQ(put_msg(fd, chunk(0, 100, total)), 0);
  EXPECT_EQ(upload(fd, 7, img, 300), 0);
  EXPECT_NE(installed(7), nullptr);
  // Chunks of another socket never mix with this one's.
  int other = rts();
  ASSERT_EQ(put_msg(fd, chunk(0, 100, total)), 0);
  EXPECT_EQ(put_msg(other, chunk(100, 100, total)), -EINVAL);
  EXPECT_EQ(put_msg(fd, chunk(100, total - 100, total)), 0);
}

TEST_F(rtsock_dfw, CompleteImagesAreCheckedBeforeTheStoreTakesThem) {
  int fd = rts();
  // An image with no code cannot be checked and is refused.
  Program nocode = program("nocode");
  nocode.code.clear();
  nocode.actions.clear();
  EXPECT_EQ(upload(fd, 7, nocode.image(), 4096), -EINVAL);
  // A program the validator refuses.
  Program bad = program("bad");
  bad.actions[0].code = 99;
  EXPECT_EQ(upload(fd, 8, bad.image(), 4096), -EINVAL);
  EXPECT_EQ(installed(7), nullptr);
  EXPECT_EQ(installed(8), nullptr);

  // A length no memory holds is refused at once rather than waited for.
  f14 huge;
  huge.total = 0xfffffff0u;
  huge.data = bytes(344, 0);
  EXPECT_EQ(put_msg(fd, req14(huge)), -ENOMEM);
  EXPECT_EQ(rtcb_of(fd)->rtcb_dfwmsg, nullptr);

  // An image of the other byte order: policer state for its three
  // policers, kept beside the copy and never in the image.
  bytes sw = program("sw", 1, 3).image(true);
  ASSERT_EQ(ld32(sw.data()), RTS_DFW_MAGIC_SWAPPED);
  ASSERT_EQ(upload(fd, 9, sw, 200), 0);
  dfw_t *rec = installed(9);
  ASSERT_NE(rec, nullptr);
  EXPECT_NE(dfw_image_policer_state(rec->dfw_program, 2), nullptr);
  EXPECT_EQ(dfw_image_policer_state(rec->dfw_program, 3), nullptr);
  EXPECT_EQ(ld32(rec->dfw_program + 340), 0u);
}

TEST_F(rtsock_dfw, ReadsAndDeletes) {
  int fd = rts();
  bytes img = program("rd", 4, 0, 5).image();
  ASSERT_EQ(upload(fd, 7, img, 4096), 0);
  ASSERT_EQ(upload(fd, 12, program("rd2").image(), 4096), 0);
  const struct {
    int op;
    uint32_t index;
    uint8_t whole;
    uint32_t want_index;
    size_t want_bytes;
  } reads[] = {{RTM_OP_GET, 7, 0, 7, 344},
               {RTM_OP_GET, 7, 1, 7, img.size()},
               {RTM_OP_GETNEXT, 0, 0, 7, 344},
               {RTM_OP_GETNEXT, 7, 0, 12, 344}};
  for (const auto &c : reads) {
    f14 f;
    f.op = c.op;
    f.index = c.index;
    f.piece = c.whole;
    f.seq = 90 + c.op;
    ASSERT_EQ(put_msg(fd, req14(f)), 0);
    auto r = dfws(fd);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].op, c.op);
    EXPECT_EQ(r[0].seq, f.seq);
    EXPECT_EQ(r[0].index, c.want_index);
    EXPECT_EQ(r[0].total, dfw_program_length(installed(c.want_index)->dfw_program)) << "the true length";
    EXPECT_EQ(r[0].data.size(), c.want_bytes);
    EXPECT_EQ(r[0].piece, c.whole);
    if (c.want_index == 7) EXPECT_EQ(memcmp(r[0].data.data(), img.data(), r[0].data.size()), 0);
  }
  f14 next;
  next.op = RTM_OP_GETNEXT;
  next.index = 12;
  EXPECT_EQ(put_msg(fd, req14(next)), -ENOENT);

  // A delete carries a whole head or none.
  f14 del;
  del.op = RTM_OP_DELETE;
  del.data = bytes(img.begin(), img.begin() + 343);
  EXPECT_EQ(put_msg(fd, req14(del)), -EINVAL);
  EXPECT_NE(installed(7), nullptr);
  del.data = bytes(img.begin(), img.begin() + 344);
  EXPECT_EQ(put_msg(fd, req14(del)), 0);
  EXPECT_EQ(installed(7), nullptr);
  del.data.clear();
  del.index = 12;
  EXPECT_EQ(put_msg(fd, req14(del)), 0);
  EXPECT_EQ(put_msg(fd, req14(del)), -ENOENT);
  f14 op9;
  op9.op = 9;
  EXPECT_EQ(put_msg(fd, req14(op9)), -EOPNOTSUPP);
}

TEST_F(rtsock_dfw, ReplicatedWithTheHeadAndDeletedByKey) {
  int a = async_socket();
  dfws(a);
  int fd = rts();
  bytes img = program("rep", 2, 0, 6).image();
  ASSERT_EQ(upload(fd, 9, img, 4096), 0);
  auto adds = dfws(a);
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].op, RTM_OP_ADD);
  EXPECT_EQ(adds[0].index, 9u);
  EXPECT_EQ(adds[0].total, img.size());
  EXPECT_EQ(adds[0].data.size(), 344u);

  auto *ifs = static_cast<struct rts_ifstate *>(installed(9)->dfw_ifstate);
  ASSERT_NE(ifs, nullptr);
  uint8_t info[16];
  EXPECT_EQ(rts_dfw_methods.ifstate_info(ifs->rts_ifs_ptr, &ifs->rts_ifs_ident, nullptr), 16);
  ASSERT_EQ(rts_dfw_methods.ifstate_info(ifs->rts_ifs_ptr, &ifs->rts_ifs_ident, info), 16);
  EXPECT_EQ(ld32(info), 9u);
  EXPECT_EQ(info[4], 2);
  EXPECT_EQ(info[5], 6);
  int kind = 0;
  EXPECT_EQ(rts_dfw_methods.filter_object(ifs, &kind), installed(9));
  EXPECT_EQ(kind, 15);
  EXPECT_NE(rts_dfw_methods.get_handle(ifs, IFS_HANDLE_ACKMASK), nullptr);
  EXPECT_EQ(rts_dfw_methods.get_handle(ifs, IFS_HANDLE_FLAGS), nullptr);

  // A second client keeps the record alive past the delete.
  int b = rts(true, 4343);
  ASSERT_EQ(setopt_v<uint64_t>(b, 1, 1ull << RTS_KIND_DFW), 0);
  ASSERT_EQ(setopt_v<uint32_t>(b, 7, RTS_ASYNC_IFSTATE), 0);
  f14 del;
  del.op = RTM_OP_DELETE;
  del.index = 9;
  ASSERT_EQ(put_msg(fd, req14(del)), 0);
  char line[128];
  rts_dfw_methods.log(ifs, "p", line, sizeof line);
  EXPECT_STREQ(line, "p  DFW: af 2 fil 9 flav 6\n") << "from the record once the filter is gone";
  EXPECT_EQ(rts_dfw_methods.filter_object(ifs, &kind), nullptr);
  ASSERT_EQ(rts_dfw_methods.ifstate_info(nullptr, &ifs->rts_ifs_ident, info), 16);
  EXPECT_EQ(ld32(info), 9u);
  EXPECT_EQ(info[5], 6);
  auto dels = dfws(a);
  ASSERT_EQ(dels.size(), 1u);
  EXPECT_EQ(dels[0].op, RTM_OP_DELETE);
  EXPECT_EQ(dels[0].index, 9u);
  EXPECT_EQ(dels[0].af, 2);
  EXPECT_TRUE(dels[0].data.empty());
}

TEST_F(rtsock_dfw, BindingListsAreCopiedReplacedAndReleased) {
  struct dfw_bind binds[2] = {{1, 0x101}, {2, 0x202}};
  struct rts_msg_info info = {};
  info.type = 245;
  info.u.dfw_apply_info.binds = binds;
  info.u.dfw_apply_info.binds_count = 2;
  void *slot = nullptr;
  dfw_update_apply_info(&slot, &info);
  ASSERT_NE(slot, nullptr);
  binds[1].index = 0x999;  // the list is the unit's own copy
  const uint8_t *e = nullptr;
  ASSERT_EQ(dfw_apply_info_entries(slot, &e), 2u);
  struct dfw_bind got[2];
  memcpy(got, e, sizeof got);
  EXPECT_EQ(got[0].index, 0x101u);
  EXPECT_EQ(got[1].flags, 2);
  EXPECT_EQ(got[1].index, 0x202u);
  // A new list replaces the old; an empty one leaves none.
  info.u.dfw_apply_info.binds_count = 1;
  dfw_update_apply_info(&slot, &info);
  EXPECT_EQ(dfw_apply_info_entries(slot, &e), 1u);
  info.u.dfw_apply_info.binds_count = 0;
  dfw_update_apply_info(&slot, &info);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(dfw_apply_info_entries(slot, &e), 0u);
  info.u.dfw_apply_info.binds_count = 2;
  dfw_update_apply_info(&slot, &info);
  dfw_free_apply_info(&slot);
  EXPECT_EQ(slot, nullptr);
}

}  // namespace
}  // namespace rtst
