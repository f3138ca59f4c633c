// Class-of-service tables, filter programs and the system, service and
// bridging objects replicated to routing-engine peers: what the engine at
// the far end of a real connection reads, message by message, and what
// stays pending for the next offer.

#include "peer_ipc_fixture.h"
#include "../support/kmem_hooks.h"

#include <string>
#include <vector>

#include "idl/filter_idl.h"
#include "idl/ifmsg_idl.h"
#include "idl/ksdb_idl.h"
#include "idl/rts_idl.h"
#include "idl/sample_idl.h"
#include "libkern/itable.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/dfw.h"
#include "net/dfw_store.h"
#include "netpfe/pfe_handlers.h"
#include "netpfe/re_update_cos.h"
#include "netpfe/dfw_pfe.h"
#include "netrtsock/gencfg.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_bd.h"
#include "netrtsock/rtsock_commit.h"
#include "netrtsock/rtsock_cos.h"
#include "netrtsock/rtsock_cos_msg.h"
#include "netrtsock/rtsock_dfw_msg.h"
#include "netrtsock/rtsock_gencfg.h"
#include "netrtsock/rtsock_ksync.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_monitor_msg.h"
#include "netrtsock/rtsock_ksdb.h"
#include "netrtsock/rtsock_pic_msg.h"
#include "netrtsock/rtsock_sample_msg.h"
#include "net/if_pic.h"
#include "net/if_session.h"
#include "netpfe/pfe_sample.h"
#include "netrtsock/rtsock_stp.h"
#include "netpfe/pfe_monitor.h"
#include "netvpls/stp_idx.h"
#include "netvpls/vpls_bd.h"
#include "sys/reboot.h"

// Switches of the cases: a put routine that writes a few bytes too few,
// and a socket that fills after so many more messages (-1: as it is).
namespace {
// These are globals read by the wrappers below. The fixture's TearDown resets them, so a case that
// stops early cannot pass its setting on.
bool short_cos_put = false, long_mon_put = false;
int writeable_left = -1;
}  // namespace

extern "C" uint32_t __real_rts_cos_ifstate_mput(int op, struct rts_ifstate *ifs, uint8_t *buf);
// The linker's --wrap option brings calls here, and the __real_ name reaches the actual routine.
// The buffer is filled in full either way and only the reported count changes: a 44-byte message
// is reported as 40. The sender compares that count with the length it worked out beforehand.
extern "C" uint32_t __wrap_rts_cos_ifstate_mput(int op, struct rts_ifstate *ifs, uint8_t *buf) {
  const uint32_t n = __real_rts_cos_ifstate_mput(op, ifs, buf);
  return short_cos_put ? n - 4 : n;
}
extern "C" uint32_t __real_rts_mon_mput(int op, uint32_t seq, const struct mon_obj *o, uint8_t *b);
// The counterpart for monitoring messages reports four bytes more than were written. Nothing is
// stored beyond what the real routine wrote, so only the sender's length comparison is disturbed.
extern "C" uint32_t __wrap_rts_mon_mput(int op, uint32_t seq, const struct mon_obj *o, uint8_t *b) {
  const uint32_t n = __real_rts_mon_mput(op, seq, o, b);
  return long_mon_put ? n + 4 : n;
}
extern "C" int __real_peer_check_socket_writeable(struct pfe_peer *peer);
// A negative count passes the question on to the real check. With 1, the first call succeeds and
// takes the count to 0, and later calls get EAGAIN until the case sets it again. At 0 the count
// stays put and so never slips into the negative range that would turn the real check back on.
extern "C" int __wrap_peer_check_socket_writeable(struct pfe_peer *peer) {
  if (writeable_left < 0) return __real_peer_check_socket_writeable(peer);
  if (writeable_left == 0) return EAGAIN;
  writeable_left--;
  return 0;
}

namespace tnpt {
namespace {

// One message as the far end read it: major, subtype, body.
struct re_msg {
  uint16_t type = 0, subtype = 0;
  bytes body;
  // Reads four bytes in the host's own order, through memcpy because the offset need not be
  // aligned. If fewer than four bytes are left the result is 0: in a 44-byte body offset 40 is the
  // last that can be read, and 41 gives 0.
  uint32_t word(size_t off) const {
    uint32_t v = 0;
    if (off + 4 <= body.size()) memcpy(&v, body.data() + off, 4);
    return v;
  }
};

// A filter piece decoded by the kernel's own decoder.
struct dfw_piece {
  uint8_t op = 0;
  uint32_t cookie = 0, total = 0, offset = 0, index = 0;
  bytes data;
};
// The record an IDL message carries, decoded by the kernel's own decoder.
template <class R, class F>
bool decode_as(const bytes &body, F &&read) {
  struct mbuf *m = chain_of(body);
  struct rts_msg msg = {};
  struct rts_msg_mask mask = {};
  struct mbuf *mem = nullptr;
  int32_t codec = 0;
  // A message counts as decoded only if it also carries a record. R is not checked against the
  // message's type, so the caller has to name the right structure.
  const bool ok = rts_decode_rts_msg(&msg, &mask, m, &mem, &codec) == 0 && msg.u.ptr != nullptr;
  // The callback runs before the chain and the decoder's memory are released below. It must copy
  // what it needs and not keep the reference.
  if (ok) read(*static_cast<const R *>(msg.u.ptr));
  m_freem(m);
  if (mem != nullptr) rtsm_mbuf_free(mem);
  return ok;
}

bool decode_dfw(const bytes &body, dfw_piece *out) {
  struct mbuf *m = chain_of(body);
  // As in decode_as, mem receives the decoder's own memory and may stay null, hence the test
  // before it is freed. On a failed decode *out is left as it was.
  struct rts_msg msg = {};
  struct rts_msg_mask mask = {};
  struct mbuf *mem = nullptr;
  int32_t codec = 0;
  const bool ok = rts_decode_rts_msg(&msg, &mask, m, &mem, &codec) == 0;
  if (ok) {
    // The data is copied into a buffer of its own, because the memory it was decoded into is
    // released before the function returns.
    auto *d = static_cast<const struct dfw_msg *>(msg.u.ptr);
    *out = {d->hdr.op, d->cookie, d->total_len, d->offset, d->index, bytes(d->data, d->data + d->data_len)};
  }
  m_freem(m);
  if (mem != nullptr) rtsm_mbuf_free(mem);
  return ok;
}

// Keeps the low 32 bits of the record's address, the form in which the messages carry it:
// 0xfffff80012345678 becomes 0x12345678. Two records exactly 4 GiB apart would get the same
// handle.
uint32_t handle_of(const struct rts_ifstate *ifs) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ifs)); }

// SetUp empties the log, so the count covers one case, its whole length included. The text is
// searched for as it stands and not as a pattern, so brackets need no escaping.
int lines_logged(const std::string &text) {
  int n = 0;
  for (const auto &l : kmem::log())
    if (l.second.find(text) != std::string::npos) n++;
  return n;
}

// Gives each routing-engine peer a connection of its own and puts together again what its far end
// receives. A case opens peers with engine(), offers records to an update function and reads the
// outcome with heard(), which returns only what has arrived since the last look at that peer.
class ReSvc : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    // This is a global that the cases want at 0, so its earlier value is kept for TearDown to put
    // back.
    saved_issu_ = issu_state;
    issu_state = 0;
    debug_use_tlv_encoding = 0;
    // The record layer has to be set up before the lines below, which ask it for methods and
    // register new types with it.
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    // Registration lasts beyond a case, so each type is registered only if an earlier case has not
    // done it already.
    if (rts_ifstate_methods_of(RTS_IFS_COS_CLASS_TABLE) == nullptr) rts_cos_ifstate_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFS_DFW) == nullptr) rts_dfw_ifstate_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFS_STP) == nullptr) rts_stp_ifstate_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFSTATE_GENCFG) == nullptr) rts_gencfg_ifstate_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFS_MON) == nullptr) rts_monitor_ifstate_init(nullptr);
    if (rts_ifstate_methods_of(IFS_TYPE_COMMIT) == nullptr) rts_commit_ifstate_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFS_BD) == nullptr) rts_bd_ifstate_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFS_SAMPLE) == nullptr) rts_sample_ifstate_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFS_PIC) == nullptr) rts_pic_ifstate_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFS_KSDB) == nullptr) rts_ksdb_ifstate_init(nullptr);
    if (dfw_tables == nullptr) dfw_tables = itable32_create(0, 0);
    kmem::log().clear();
  }
  void TearDown() override {
    // TearDown runs even after a fatal assertion has left the case, so the switches are reset here
    // as well as in the cases. A short put left on would otherwise upset the next case that sends
    // a class-of-service table.
    short_cos_put = long_mon_put = false;
    writeable_left = -1;
    issu_state = saved_issu_;
    PeerIpc::TearDown();
  }

  // A routing-engine peer of the type (7 the backup engine, 12 a
  // line-card-chassis engine) on a connection of its own, taking every
  // replicated type.
  struct pfe_peer *engine(uint32_t type, uint32_t index = 0) {
    // The first peer of a case uses connect_peer() and later ones connect_again(), so conns_ must
    // be filled in order, one entry for each peer.
    struct socket *so = conns_.empty() ? connect_peer() : connect_again();
    // The interest mask ~0ull >> 14 has its low 50 bits set and the top 14 clear.
    struct pfe_peer *p = add_peer(
        {.type = type, .index = index, .cls = PFE_PEER_CLASS_RE, .interests = ~0ull >> 14, .so = so});
    // The connection just made is taken to be the open one with the highest key. This has to be
    // looked up now, before another peer connects and takes that place.
    int key = -1;
    for (auto &[k, c] : peer_->conns())
      if (c.state == tnp_peer::rdp_conn::open && k > key) key = k;
    conns_.push_back({p, key, 0});
    return p;
  }

  // The peer has read the record's add: the record outlives its object
  // for the delete.
  static void seen(struct pfe_peer *p, struct rts_ifstate *rec) { rts_ifstate_clear_ops(rec, p->peer_ifs_client); }

  // What the peer's engine read since the last look.
  std::vector<re_msg> heard(struct pfe_peer *p) {
    // Flushing only hands the queued messages to the connection. The rounds of step() that follow
    // give them time to reach the far end, and an empty result means something only after them.
    EXPECT_EQ(peer_flush(p), 0);
    for (int i = 0; i < 30; i++) step();
    std::vector<re_msg> out;
    for (conn &c : conns_) {
      if (c.peer != p) continue;
      tnp_peer::rdp_conn *rc = peer_->conn(c.key);
      if (rc == nullptr) break;
      // The position counts packets and not messages, and is kept in conns_ between calls, so each
      // packet is parsed once.
      for (; c.seen < rc->received.size(); c.seen++) parse(rc->received[c.seen], &out);
    }
    return out;
  }

 private:
  // Ties a peer to the key of its connection at the far end. Packets before index seen have
  // already been parsed.
  struct conn {
    struct pfe_peer *peer;
    int key;
    size_t seen;
  };
  // Header numbers arrive high byte first: the bytes 01 02 give 258. The bodies are read with
  // re_msg::word() instead, in host order.
  static uint32_t be16(const uint8_t *p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }
  static uint32_t be32(const uint8_t *p) { return be16(p) << 16 | be16(p + 2); }
  // A packet's sub-messages: header, routing-engine shim, body or a
  // fragment of it; a fragmented message is whole at its last fragment.
  void parse(const bytes &pkt, std::vector<re_msg> *out) {
    // The packet's first 8 bytes are skipped. Each sub-message then has an 8-byte header and a
    // 16-byte shim, so its body starts 24 bytes in. The length in the header counts shim and body
    // but not the header itself: a length of 60 means a 44-byte body, and the next sub-message
    // starts 68 bytes further on.
    size_t off = 8;
    while (off + 24 <= pkt.size()) {
      const uint32_t len = be16(&pkt[off + 4]);
      const bool more = be16(&pkt[off + 10]) != 0;
      const uint32_t total = be32(&pkt[off + 12]);
      // The end is held to the packet's size, so a length that reaches past it cannot make the
      // copy below read beyond the buffer.
      const size_t body = off + 24, end = std::min(pkt.size(), off + 8 + len);
      // Type and subtype are taken from the first fragment only. An empty body is the sign that a
      // new message begins.
      if (partial_.body.empty()) {
        partial_.type = static_cast<uint16_t>(be16(&pkt[off]));
        partial_.subtype = static_cast<uint16_t>(be16(&pkt[off + 2]));
      }
      partial_.body.insert(partial_.body.end(), pkt.begin() + static_cast<long>(body),
                           pkt.begin() + static_cast<long>(end));
      if (!more) {
        // What was gathered beyond the announced total, such as padding, is cut off: 48 bytes with
        // a total of 45 leave 45.
        if (partial_.body.size() > total) partial_.body.resize(total);
        out->push_back(std::move(partial_));
        // A moved-from vector need not be empty, and the test for the first fragment relies on an
        // empty body, so the state is reset outright.
        partial_ = {};
      }
      off += 8 + len;
    }
  }
  // Kept between packets because a message may be spread over several. One buffer serves all
  // connections, so a message read from one peer has to be complete before another peer is read.
  re_msg partial_;
  std::vector<conn> conns_;
  int saved_issu_ = 0;
};

// ---- class of service ----

using re_update_cos = ReSvc;

TEST_F(re_update_cos, EachKindGoesOutAsItsLegacyMessageWithTheHandleAtOffset24) {
  struct pfe_peer *p = engine(PFE_PEER_TYPE_LCC_RE);
  cos_tbl cls = {}, rewrt = {}, frag = {}, red = {};
  cls.key = 5, cls.type = 1, rewrt.key = 6, rewrt.type = 2, frag.key = 7, red.key = 8;
  rts_cos_tbl_ifstate_attach(COS_TBL_CLASS, &cls);
  rts_cos_tbl_ifstate_attach(COS_TBL_REWRT, &rewrt);
  rts_cos_tbl_ifstate_attach(COS_TBL_FRAGMAP, &frag);
  rts_cos_tbl_ifstate_attach(COS_TBL_RED, &red);
  cos_policer pol = {70, 1000, 10, nullptr}, shp = {71, 2000, 20, nullptr};
  rts_cos_policer_ifstate_attach(COS_POLICER, &pol);
  rts_cos_policer_ifstate_attach(COS_SHAPER, &shp);
  cos_map_slot binding = {5, 0, nullptr};
  rts_cos_map_ifstate_attach(COS_MAP_CLASS, &binding, 70, 1, 0);

  // A binding shares both numbers with the table it binds: the class table and the class binding
  // each go out as subtype 16 with type 34. The record and its body tell them apart.
  struct kind_case {
    const char *name;
    peer_update_fn *slot;
    struct rts_ifstate *ifs;
    uint16_t subtype;
    uint8_t msgtype;  // the routing-socket type the body carries
  };
  const kind_case cases[] = {
      {"class table", cos_class_table_re_update, cls.ifs, 16, 34},
      {"rewrite table", cos_rewrt_table_re_update, rewrt.ifs, 19, 37},
      {"fragmentation table", cos_fragmap_table_re_update, frag.ifs, 25, 71},
      {"drop profile", cos_red_re_update, red.ifs, 18, 36},
      {"policer", cos_policer_re_update, pol.ifs, 20, 38},
      {"shaper", cos_shaper_re_update, shp.ifs, 21, 39},
      {"class binding", cos_class_iflmap_re_update, binding.ifs, 16, 34},
  };
  for (const kind_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.ifs, nullptr);
    EXPECT_EQ(c.slot(p, IFS_MSG_ADD, c.ifs, c.ifs->rts_ifs_ptr), 1);
    std::vector<re_msg> got = heard(p);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, RE_IPC_COS);
    EXPECT_EQ(got[0].subtype, c.subtype);
    EXPECT_EQ(got[0].body[5], c.msgtype);
    EXPECT_EQ(got[0].word(24), handle_of(c.ifs));
    // The body is the message a daemon reads for the record, handle apart.
    bytes daemon(rts_cos_ifstate_mlen(c.ifs));
    ASSERT_EQ(rts_cos_ifstate_mput(IFS_MSG_ADD, c.ifs, daemon.data()), daemon.size());
    // A copy is altered, so that the message as read stays whole. The four handle bytes are zeroed
    // because the daemon's form, built just above, has no handle there.
    bytes body = got[0].body;
    memset(body.data() + 24, 0, 4);
    EXPECT_EQ(body, daemon);
  }

  // Deletes are built from what the records kept: the table by its id and
  // type, the binding by its unit even though no object is left.
  struct rts_ifstate *table_rec = cls.ifs;
  seen(p, table_rec);
  rts_cos_tbl_ifstate_detach(COS_TBL_CLASS, &cls);
  EXPECT_EQ(cos_class_table_re_update(p, IFS_MSG_DEL, table_rec, nullptr), 1);
  std::vector<re_msg> got = heard(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body.size(), 44u);
  EXPECT_EQ(got[0].body[6], IFS_MSG_DEL);
  // The word at 32 holds two 16-bit numbers, the key in the low half and the type in the high
  // half. Key 5 and type 1 read as 0x00010005.
  EXPECT_EQ(got[0].word(32) & 0xffff, 5u);
  EXPECT_EQ(got[0].word(32) >> 16, 1u);

  cos_map_slot rebind = {6, 0, nullptr};
  rts_cos_map_ifstate_attach(COS_MAP_REWRT, &rebind, 72, 2, 3);
  struct rts_ifstate *map_rec = rebind.ifs;
  seen(p, map_rec);
  rts_cos_map_ifstate_detach(COS_MAP_REWRT, &rebind);
  EXPECT_EQ(cos_rewrt_iflmap_re_update(p, IFS_MSG_DEL, map_rec, nullptr), 1);
  got = heard(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subtype, 19);
  EXPECT_EQ(got[0].body.size(), 48u);
  // The unit 72 was handed over when the binding was attached and is not in the slot, so after the
  // detach it can come only from the record.
  EXPECT_EQ(got[0].word(28), 72u);
  EXPECT_EQ(got[0].word(24), handle_of(map_rec));

  // The objects live on this function's stack and the records point back at them, so those still
  // attached are detached before the case returns.
  rts_cos_tbl_ifstate_detach(COS_TBL_REWRT, &rewrt);
  rts_cos_tbl_ifstate_detach(COS_TBL_FRAGMAP, &frag);
  rts_cos_tbl_ifstate_detach(COS_TBL_RED, &red);
  rts_cos_policer_ifstate_detach(COS_POLICER, &pol);
  rts_cos_policer_ifstate_detach(COS_SHAPER, &shp);
  rts_cos_map_ifstate_detach(COS_MAP_CLASS, &binding);
}

TEST_F(re_update_cos, AVanishedTableIsLoggedAndConsumedAMisbuiltOneStaysPending) {
  struct pfe_peer *p = engine(PFE_PEER_TYPE_LCC_RE);
  cos_tbl cls = {};
  cls.key = 9;
  rts_cos_tbl_ifstate_attach(COS_TBL_CLASS, &cls);
  struct rts_ifstate *rec = cls.ifs;

  // The table went before its change was offered.
  struct rts_ifstate **slot = rec->rts_ifs_ptr;
  // A cleared back pointer plays the part of the vanished table. It is put back right after the
  // offer, since the rest of the case uses the record as that of a live table.
  rec->rts_ifs_ptr = nullptr;
  EXPECT_EQ(cos_class_table_re_update(p, IFS_MSG_CHG, rec, nullptr), 1);
  rec->rts_ifs_ptr = slot;
  EXPECT_TRUE(heard(p).empty());
  // The line is looked for in two parts because the address printed between them differs from run
  // to run.
  EXPECT_EQ(lines_logged("cos_class_table_re_update (&ifsp 0x"), 1);
  EXPECT_EQ(lines_logged(") class table not found"), 1);

  // A put that disagrees with the length: nothing goes, the record waits.
  short_cos_put = true;
  EXPECT_EQ(cos_class_table_re_update(p, IFS_MSG_ADD, rec, slot), 0);
  EXPECT_TRUE(heard(p).empty());
  EXPECT_EQ(lines_logged("cos_class_table_re_update Could'nt build message!"), 1);
  short_cos_put = false;
  // The same record goes out as soon as the lengths agree, so the failed attempt neither used it
  // up nor left a message behind.
  EXPECT_EQ(cos_class_table_re_update(p, IFS_MSG_ADD, rec, slot), 1);
  EXPECT_EQ(heard(p).size(), 1u);
  rts_cos_tbl_ifstate_detach(COS_TBL_CLASS, &cls);
}

// ---- filter programs ----

// An installed program of n bytes: its header's section sizes add up to
// the rest, the rest is a pattern.
struct program {
  bytes image;
  struct dfw_t rec = {};
  program(uint32_t n, uint32_t index) : image(n) {
    // The multiplier is odd, so 256 bytes in a row are all different. A piece cut from the wrong
    // place is therefore noticed, unless it is off by a multiple of 256.
    for (size_t i = sizeof(dfw_program_header); i < n; i++) image[i] = static_cast<uint8_t>(i * 13 + 1);
    auto *h = reinterpret_cast<dfw_program_header *>(image.data());
    memset(h, 0, sizeof *h);
    h->dph_entry_size = n - static_cast<uint32_t>(sizeof *h);
    // The record borrows the image's memory. Copying a program or resizing its image would leave
    // this pointer on the wrong buffer.
    rec.dfw_program = image.data();
    rec.dfw_index = index;
    rec.dfw_af = 2;
    rec.dfw_gen = 1;
    rts_dfw_ifstate_attach(&rec);
    uint32_t key = index;
    EXPECT_EQ(itable32_insert(dfw_tables, &rec, &key), 0);
  }
  // Undoes the constructor in reverse order. The entry is found again by its index, so a case may
  // change the generation but not the index.
  ~program() {
    uint32_t key = rec.dfw_index;
    itable32_remove(dfw_tables, &key);
    rts_dfw_ifstate_detach(&rec);
  }
  struct rts_ifstate *ifs() const { return static_cast<struct rts_ifstate *>(rec.dfw_ifstate); }
  // The update functions take the address of the object's record pointer and not the record
  // itself. Null in its place means that the object is gone.
  void *owner() { return &rec.dfw_ifstate; }
};

// The pieces the engine read, each checked against the program it claims
// to be part of.
std::vector<uint32_t> piece_offsets(const std::vector<re_msg> &got, const program &prog) {
  std::vector<uint32_t> offsets;
  for (const re_msg &m : got) {
    EXPECT_EQ(m.type, RE_IPC_FW);
    EXPECT_EQ(m.subtype, RE_DFW_SUBTYPE);
    dfw_piece d;
    if (!decode_dfw(m.body, &d)) {
      ADD_FAILURE() << "a piece that does not decode";
      continue;
    }
    EXPECT_EQ(d.cookie, handle_of(prog.ifs()));
    EXPECT_EQ(d.total, prog.image.size());
    EXPECT_EQ(d.index, prog.rec.dfw_index);
    EXPECT_LE(d.offset + d.data.size(), prog.image.size());
    EXPECT_TRUE(std::equal(d.data.begin(), d.data.end(), prog.image.begin() + d.offset));
    // Offsets are kept in order of arrival, so the caller's comparison also proves that the pieces
    // came in sequence and that none came twice.
    offsets.push_back(d.offset);
  }
  return offsets;
}

TEST_F(re_update_cos, FilterProgramsAreCutIntoPiecesThatFitOneMessage) {
  struct pfe_peer *p = engine(PFE_PEER_TYPE_SLAVE);
  struct piece_case {
    uint32_t length;
    std::vector<uint32_t> offsets;
    std::vector<size_t> sizes;
  };
  // A piece carries at most 16300 bytes. A program of 40000 gives two full pieces and one of 7400,
  // and one byte over the limit already costs a second message.
  const piece_case cases[] = {
      {16300, {0}, {16300}},
      {16301, {0, 16300}, {16300, 1}},
      {1001, {0}, {1001}},  // no multiple of 4: the padded piece ends the program below zero
      {40000, {0, 16300, 32600}, {16300, 16300, 7400}},
  };
  for (const piece_case &c : cases) {
    SCOPED_TRACE(c.length);
    // The program lasts for one pass of the loop. Its destructor takes index 20 out of the table
    // again, so the next pass can use the same index.
    program prog(c.length, 20);
    EXPECT_EQ(dfw_re_update(p, IFS_MSG_ADD, prog.ifs(), prog.owner()), 1);
    std::vector<re_msg> got = heard(p);
    EXPECT_EQ(piece_offsets(got, prog), c.offsets);
    std::vector<size_t> sizes;
    for (const re_msg &m : got) {
      dfw_piece d;
      if (decode_dfw(m.body, &d)) sizes.push_back(d.data.size());
    }
    EXPECT_EQ(sizes, c.sizes);
    // Once the last piece is out, the peer's saved state is no longer valid, so the next program
    // starts at offset 0 and not somewhere in the middle.
    EXPECT_FALSE(dfwpc_get(p)->valid);
  }
}

TEST_F(re_update_cos, AFullSocketStopsAProgramThatResumesUnlessItsGenerationChanged) {
  struct pfe_peer *p = engine(PFE_PEER_TYPE_SLAVE);
  program prog(40000, 21);
  // Room for one message lets the piece at offset 0 go. The check before the second gets EAGAIN,
  // so the offer returns 0 with 16300 of 40000 bytes sent, and the following offer continues at
  // 16300.
  writeable_left = 1;
  EXPECT_EQ(dfw_re_update(p, IFS_MSG_ADD, prog.ifs(), prog.owner()), 0);
  EXPECT_EQ(piece_offsets(heard(p), prog), std::vector<uint32_t>{0});
  writeable_left = -1;
  EXPECT_EQ(dfw_re_update(p, IFS_MSG_ADD, prog.ifs(), prog.owner()), 1);
  EXPECT_EQ(piece_offsets(heard(p), prog), (std::vector<uint32_t>{16300, 32600}));

  // A new generation between two passes starts again from the beginning.
  writeable_left = 1;
  EXPECT_EQ(dfw_re_update(p, IFS_MSG_CHG, prog.ifs(), prog.owner()), 0);
  EXPECT_EQ(piece_offsets(heard(p), prog), std::vector<uint32_t>{0});
  // The 16300 bytes already sent belong to the old generation. Continuing from there would leave
  // the engine with a program put together from two, so all three pieces go again.
  prog.rec.dfw_gen = 2;
  writeable_left = -1;
  EXPECT_EQ(dfw_re_update(p, IFS_MSG_CHG, prog.ifs(), prog.owner()), 1);
  EXPECT_EQ(piece_offsets(heard(p), prog), (std::vector<uint32_t>{0, 16300, 32600}));

  // A delete goes at once, as the program's head.
  EXPECT_EQ(dfw_re_update(p, IFS_MSG_DEL, prog.ifs(), nullptr), 1);
  std::vector<re_msg> got = heard(p);
  // One message is enough for the delete of a 40000-byte program whose add takes three, since the
  // far end needs only the cookie to find it.
  ASSERT_EQ(got.size(), 1u);
  dfw_piece d;
  ASSERT_TRUE(decode_dfw(got[0].body, &d));
  EXPECT_EQ(d.op, IFS_MSG_DEL);
  EXPECT_EQ(d.cookie, handle_of(prog.ifs()));
}

// ---- system, service and bridging objects ----

using re_update_sys = ReSvc;

TEST_F(re_update_sys, ProposalsReachTheBackupAndTheirOwnerOnly) {
  struct pfe_peer *backup = engine(PFE_PEER_TYPE_SLAVE);
  struct pfe_peer *owner = engine(PFE_PEER_TYPE_LCC_RE, 1);
  struct pfe_peer *third = engine(PFE_PEER_TYPE_LCC_RE, 2);
  ASSERT_EQ(slave_peer, backup);
  // The proposal is attached by hand only if adding the owner has not already given it one.
  // Without the test, a second one would be attached over the first.
  if (owner->peer_cp == nullptr) rts_commit_proposal_ifstate_attach(owner, 7);
  struct rts_ifstate *cp = owner->peer_cp;
  ASSERT_NE(cp, nullptr);
  // Lets the acknowledgement through to the owner. Its entry in the flat table lies at
  // PFE_RCV_CODES plus 41 for each message type plus the subtype.
  owner->peer_rcv_table[PFE_RCV_CODES + 41 * PFE_MSG_TYPE + PFE_MSG_PEER_ACK_IDL] = PFE_RCV_ALWAYS;

  // Another engine: consumed, nothing sent.
  EXPECT_EQ(commit_proposal_re_update(third, IFS_MSG_ADD, cp, &owner->peer_cp), 1);
  EXPECT_TRUE(heard(third).empty());
  // The owner: acknowledged; its delete: nothing.
  EXPECT_EQ(commit_proposal_re_update(owner, IFS_MSG_ADD, cp, &owner->peer_cp), 1);
  std::vector<re_msg> got = heard(owner);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, PFE_MSG_TYPE);
  EXPECT_EQ(got[0].subtype, PFE_MSG_PEER_ACK_IDL);
  EXPECT_EQ(commit_proposal_re_update(owner, IFS_MSG_DEL, cp, nullptr), 1);
  EXPECT_TRUE(heard(owner).empty());
  // The backup engine: the proposal, and its delete as a delete message.
  EXPECT_EQ(commit_proposal_re_update(backup, IFS_MSG_ADD, cp, &owner->peer_cp), 1);
  EXPECT_EQ(commit_proposal_re_update(backup, IFS_MSG_DEL, cp, nullptr), 1);
  got = heard(backup);
  ASSERT_EQ(got.size(), 2u);
  for (const re_msg &m : got) {
    EXPECT_EQ(m.type, RE_IPC_RE);
    EXPECT_EQ(m.subtype, RE_COMMIT_PROPOSAL_SUBTYPE);
  }
  // Both messages have the same type and subtype, so only differing bodies show that the second is
  // a delete and not the proposal over again.
  EXPECT_NE(got[0].body, got[1].body);
}

TEST_F(re_update_sys, BlobsGoOnTheirMajorTypeNegativeOnesAsSubtype24) {
  struct pfe_peer *p = engine(PFE_PEER_TYPE_LCC_RE);
  // With its top bit set, 0x8001 read as a signed 16-bit number is -32767, which is the negative
  // case. The number 5 stays positive and is used as the subtype unchanged.
  for (uint16_t major : {uint16_t{5}, uint16_t{0x8001}}) {
    SCOPED_TRACE(major);
    gencfg_t node = {};
    node.gencfg_major_type = major;
    node.gencfg_minor_type = 1;
    rts_gencfg_ifstate_attach(&node);
    ASSERT_NE(node.gencfg_ifs, nullptr);
    EXPECT_EQ(gencfg_re_update(p, IFS_MSG_ADD, node.gencfg_ifs, &node.gencfg_ifs), 1);
    std::vector<re_msg> got = heard(p);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, RE_IPC_GENCFG);
    EXPECT_EQ(got[0].subtype, major == 5 ? 5 : 24);
    // The pointer is saved before the detach, because the delete has to find the major type in the
    // record, with the node no longer attached.
    struct rts_ifstate *rec = node.gencfg_ifs;
    seen(p, rec);
    rts_gencfg_ifstate_detach(&node);
    EXPECT_EQ(gencfg_re_update(p, IFS_MSG_DEL, rec, nullptr), 1);
    got = heard(p);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].subtype, major == 5 ? 5 : 24);
  }
}

TEST_F(re_update_sys, SystemConfigurationAndSynchronisationGoOnTheRoutingEngineMajor) {
  struct pfe_peer *p = engine(PFE_PEER_TYPE_SLAVE);
  // Record and owner are both null, so the message cannot depend on either of them.
  EXPECT_EQ(sysconf_re_update(p, IFS_MSG_CHG, nullptr, nullptr), 1);
  // The synchronisation state is built even once it is gone.
  EXPECT_EQ(ksync_re_update(p, IFS_MSG_CHG, nullptr, &ksync_state.ifs), 1);
  EXPECT_EQ(ksync_re_update(p, IFS_MSG_CHG, nullptr, nullptr), 1);
  std::vector<re_msg> got = heard(p);
  ASSERT_EQ(got.size(), 3u);
  const uint16_t subtypes[] = {RE_SYSCONF_SUBTYPE, RE_KSYNC_SUBTYPE, RE_KSYNC_SUBTYPE};
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].type, RE_IPC_RE);
    EXPECT_EQ(got[i].subtype, subtypes[i]);
  }
}

TEST_F(re_update_sys, WhatIsNeverSent) {
  struct pfe_peer *p = engine(PFE_PEER_TYPE_SLAVE);
  // A system-configuration delete.
  EXPECT_EQ(sysconf_re_update(p, IFS_MSG_DEL, nullptr, nullptr), 1);
  EXPECT_TRUE(heard(p).empty());
  // STP state of index 0, added or deleted; index 3 goes.
  stp_entry none = {}, three = {};
  // The other entry keeps index 0 from its zero initialisation, which makes the index the only
  // difference between the two.
  three.index = 3;
  rts_stp_ifstate_attach(&none);
  rts_stp_ifstate_attach(&three);
  EXPECT_EQ(stp_re_update(p, IFS_MSG_ADD, none.ifs, &none.ifs), 1);
  EXPECT_TRUE(heard(p).empty());
  EXPECT_EQ(stp_re_update(p, IFS_MSG_ADD, three.ifs, &three.ifs), 1);
  std::vector<re_msg> got = heard(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, RE_IPC_STP);
  EXPECT_EQ(got[0].subtype, RE_STP_SUBTYPE);
  struct rts_ifstate *rec0 = none.ifs;
  seen(p, rec0);
  rts_stp_ifstate_detach(&none);
  EXPECT_EQ(stp_re_update(p, IFS_MSG_DEL, rec0, nullptr), 1);
  EXPECT_TRUE(heard(p).empty());
  struct rts_ifstate *rec3 = three.ifs;
  seen(p, rec3);
  rts_stp_ifstate_detach(&three);
  // A state gone before its add went: logged, consumed.
  EXPECT_EQ(stp_re_update(p, IFS_MSG_ADD, rec3, nullptr), 1);
  EXPECT_TRUE(heard(p).empty());
  // The count covers the whole case, so it also shows that dropping the state of index 0, on its
  // add and on its delete, is silent.
  EXPECT_EQ(lines_logged("stp_forw_state not found"), 1);
}

TEST_F(re_update_sys, ABridgeDomainGoneBeforeItsAddIsLoggedAndConsumed) {
  struct pfe_peer *p = engine(PFE_PEER_TYPE_SLAVE);
  bridge_domain bd = {};
  bd.bd_index = 4;
  strcpy(bd.bd_name, "bd4");
  rts_bd_ifstate_attach(&bd);
  ASSERT_NE(bd.bd_ifstate, nullptr);
  EXPECT_EQ(bd_re_update(p, IFS_MSG_ADD, bd.bd_ifstate, &bd.bd_ifstate), 1);
  std::vector<re_msg> got = heard(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, RE_IPC_BD);
  EXPECT_EQ(got[0].subtype, RE_BD_SUBTYPE);
  // The domain still exists at this point, and the null owner alone stands for its loss. It is
  // properly detached at the end of the case.
  EXPECT_EQ(bd_re_update(p, IFS_MSG_CHG, bd.bd_ifstate, nullptr), 1);
  EXPECT_TRUE(heard(p).empty());
  EXPECT_EQ(lines_logged("bd_re_update (&ifsp 0x"), 1);
  EXPECT_EQ(lines_logged(") bridge domain object not found"), 1);
  rts_bd_ifstate_detach(&bd);
}

// Sampling sets, PICs and client sessions: the add carries the record's
// handle in the message's spare word, an object gone before its add is
// consumed unsent, and the delete is built from what the record kept (a
// session's delete without a handle).
TEST_F(re_update_sys, SampleSetsPicsAndSessionsGoWithTheirHandlesAndDeleteFromTheirRecords) {
  struct pfe_peer *p = engine(PFE_PEER_TYPE_SLAVE);
  sample_set set = {};
  set.p.inst_id = 3, set.p.sample_class = 2, set.p.proto = 1;
  struct pic pic = {};
  pic.pic_slot = 2, pic.pic_num = 1;
  ksdb_client_session ks = {};
  // The session id needs more than 32 bits, so it does not fit in a single word of the message.
  ks.ks_id = 0x1122334455ull, ks.ks_ifl = 71;
  rts_sample_ifstate_attach(&set);
  rts_pic_ifstate_attach(&pic);
  rts_ksdb_ifstate_attach(&ks);
  // One sequence of add, change without object, and delete is run for three kinds of object
  // through these pointers. The detach functions take untyped pointers, so nothing but the order
  // of the tables ties an object to its kind.
  struct object {
    const char *name;
    struct rts_ifstate *rec;
    void *owner;
    int (*slot)(struct pfe_peer *, int, struct rts_ifstate *, void *);
    void (*detach)(void *);
    uint16_t type, subtype;
    uint32_t (*handle)(const bytes &);  // the handle word the message carries
    bool delete_has_handle;
  };
  const object objects[] = {
      {"sample", set.ifs, &set.ifs, sample_re_update, [](void *o) { rts_sample_ifstate_detach(static_cast<sample_set *>(o)); },
       RE_IPC_SAMPLE, RE_SAMPLE_SUBTYPE,
       [](const bytes &b) {
         // The value stays 0 if the message does not decode, and the failed expectation then
         // reports the real cause next to the wrong handle.
         uint32_t h = 0;
         EXPECT_TRUE(decode_as<sample_msg>(b, [&](const sample_msg &m) { h = m.word3; }));
         return h;
       },
       true},
      {"pic", pic.pic_ifs, &pic.pic_ifs, pic_state_re_update, [](void *o) { rts_pic_ifstate_detach(static_cast<struct pic *>(o)); },
       RE_IPC_PIC, RE_PIC_SUBTYPE,
       [](const bytes &b) {
         uint32_t h = 0;
         EXPECT_TRUE(decode_as<pic_msg>(b, [&](const pic_msg &m) { h = m.pic_f8; }));
         return h;
       },
       true},
      {"ksdb", static_cast<struct rts_ifstate *>(ks.ks_ifstate), &ks.ks_ifstate, ksdb_re_update,
       [](void *o) { rts_ksdb_ifstate_detach(static_cast<ksdb_client_session *>(o)); }, RE_IPC_KSDB, RE_KSDB_SUBTYPE,
       [](const bytes &b) {
         uint32_t h = 0;
         EXPECT_TRUE(decode_as<ksdb_msg>(b, [&](const ksdb_msg &m) { h = m.word4; }));
         return h;
       },
       false},
  };
  // Must be in the same order as objects, because detach(live[i]) casts the pointer to the type of
  // row i.
  void *live[] = {&set, &pic, &ks};
  for (size_t i = 0; i < std::size(objects); i++) {
    const object &o = objects[i];
    SCOPED_TRACE(o.name);
    ASSERT_NE(o.rec, nullptr);
    EXPECT_EQ(o.slot(p, IFS_MSG_ADD, o.rec, o.owner), 1);
    std::vector<re_msg> got = heard(p);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, o.type);
    EXPECT_EQ(got[0].subtype, o.subtype);
    EXPECT_EQ(o.handle(got[0].body), handle_of(o.rec));
    // A change offered once the object is gone: consumed, nothing sent.
    EXPECT_EQ(o.slot(p, IFS_MSG_CHG, o.rec, nullptr), 1);
    EXPECT_TRUE(heard(p).empty());
    // Marking the add as read has to come before the detach, so that the record is still there to
    // build the delete from.
    seen(p, o.rec);
    o.detach(live[i]);
    EXPECT_EQ(o.slot(p, IFS_MSG_DEL, o.rec, nullptr), 1);
    got = heard(p);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, o.type);
    EXPECT_EQ(got[0].subtype, o.subtype);
    // Two truth values are compared. For the session the word merely has to differ from the
    // handle, and no particular value is asked of it.
    EXPECT_EQ(o.handle(got[0].body) == handle_of(o.rec), o.delete_has_handle);
  }
}

TEST_F(re_update_sys, AMonitoringMessageOfAnotherLengthStopsTheSystem) {
  // In this style the child process starts the test binary afresh and runs the case up to the
  // death statement, instead of continuing from a fork. The peer, its connection and the first add
  // below are therefore made again in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct pfe_peer *p = engine(PFE_PEER_TYPE_SLAVE);
  mon_obj o = {};
  rts_monitor_ifstate_attach(&o);
  ASSERT_NE(o.ifs, nullptr);
  EXPECT_EQ(monitor_re_update(p, IFS_MSG_ADD, o.ifs, &o.ifs), 1);
  std::vector<re_msg> got = heard(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, RE_IPC_MON);
  EXPECT_EQ(got[0].subtype, RE_MON_SUBTYPE);
  EXPECT_EQ(got[0].word(24), handle_of(o.ifs));
  long_mon_put = true;
  // The expected text is a regular expression, so the brackets are escaped. The parent process
  // never sees the death, goes on to the next line and must switch the wrong length off again.
  EXPECT_DEATH((void)monitor_re_update(p, IFS_MSG_ADD, o.ifs, &o.ifs), "monitor_re_update\\(\\): Length Mismatch!");
  long_mon_put = false;
  rts_monitor_ifstate_detach(&o);
}

}  // namespace
}  // namespace tnpt
