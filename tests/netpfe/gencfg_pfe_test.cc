// Generic configuration blobs sent to engines and PICs played by the test
// peer, and the blob statistics asked of engines whose replies the case
// feeds through the receive demultiplexer while the request waits.

#include "peer_ipc_fixture.h"

#include "kernel_names.h"
#include "kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/gencfg_pfe.h"
#include "netpfe/pfestat.h"
#include "netrtsock/gencfg.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_gencfg.h"
#include "netrtsock/rts_ifstats.h"
#include "sys/errno.h"
#include "sys/malloc.h"

#include <functional>
#include <string>
#include <vector>

// Checks how configuration blobs are laid out, cut into pieces and matched to peers, and how
// statistics replies are joined into a record on the blob. The sending cases call the update slots
// directly, then decode what crossed the connection. The statistics cases hook the wait of a
// request: from inside it they push reply packets into the receive handler, so asking and
// answering run nested in one call. They share the_blob, which the test's lookup procedure returns
// and which a case sets before it asks. Log checks share one mark, which has to be set before the
// action whose line is looked for.
extern std::function<int(struct pfestat_req *, int)> pfestat_sleeper;

namespace tnpt {
namespace {

// Log lines since the last mark.
size_t log_mark;
// Remembers how long the log is instead of emptying it, so earlier lines stay but no longer count
// for logged().
void mark() { log_mark = kmem::log().size(); }
bool logged(const std::string &text) {
  const auto &l = kmem::log();
  // Begins at the mark; if the log were emptied after mark(), new lines would go unnoticed until
  // it outgrew the old length.
  for (size_t i = log_mark; i < l.size(); i++)
    if (l[i].second.find(text) != std::string::npos) return true;
  return false;
}

// Reads a big-endian number of up to 4 bytes: 02 03 with width 2 gives 0x02, then 0x02 << 8 | 0x03
// = 0x0203. There is no bounds check, so callers compare the size first or rely on the message's
// fixed part.
uint32_t be(const bytes &b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | b[at + i];
  return v;
}

// One sub-message out of a packet. The error byte of its header is not kept, and the payload may
// be shorter than its length field says if the packet ends early.
struct sub {
  uint16_t type, subtype;
  bytes payload;
};
std::vector<sub> subs_of(const bytes &packet) {
  std::vector<sub> out;
  // The first sub-message header follows 8 bytes that belong to the packet as a whole.
  size_t off = 8;
  // Fewer than 8 bytes left cannot hold another header, so they end the walk without an entry.
  while (off + 8 <= packet.size()) {
    const uint16_t len = static_cast<uint16_t>(be(packet, off + 4, 2));
    // The end is clamped to the packet, so a length field that points too far yields a short
    // payload instead of reading past the buffer.
    out.push_back({static_cast<uint16_t>(be(packet, off, 2)), static_cast<uint16_t>(be(packet, off + 2, 2)),
                   bytes(packet.begin() + static_cast<long>(off) + 8,
                         packet.begin() + static_cast<long>(std::min(packet.size(), off + 8 + len)))});
    // The length counts the payload alone and nothing is padded: a header at 8 with length 9 has
    // its payload at 16 to 24 and the next header at 25.
    off += 8 + len;
  }
  return out;
}

// The blob the store would hold; the slots read only its fields.
struct blob {
  // Its pointers lead into the vectors below, so a copied blob would still refer to the bytes of
  // the one it was copied from.
  gencfg_t g{};
  bytes data;
  bytes key;  // {major, minor, name, NUL} as the store keeps it
  std::vector<struct gencfg_ifent> targets;
  blob(uint16_t major, size_t n, uint8_t seed = 3) : data(pattern(n, seed)) {
    g.gencfg_major_type = major;
    // The minor type, id and attribute consist of differing bytes, so a swapped or shifted field
    // shows up in the comparisons. In log lines this minor type reads 515, which is 2 * 256 + 3.
    g.gencfg_minor_type = 0x0203;
    g.gencfg_id = 0x11223344;
    g.gencfg_flags = GENCFG_F_ID;
    g.gencfg_attr = 0xbeef;
    g.gencfg_blob = data.data();
    g.gencfg_blob_len = static_cast<uint32_t>(n);
  }
  // Adds a name beside the id, whose flag stays set. The key length counts the name alone:
  // "iflset-a" makes 4 + 8 + 1 = 13 key bytes but a length of 8. It is stored in one byte, so
  // names must stay below 256 characters.
  void name(const std::string &s) {
    key = {0, 0, 0, 0};
    key.insert(key.end(), s.begin(), s.end());
    key.push_back(0);
    g.gencfg_key = key.data();
    g.gencfg_keylen = static_cast<uint8_t>(s.size());
    g.gencfg_flags |= GENCFG_F_KEY;
  }
  void target(uint8_t slot, uint8_t flags) {
    struct gencfg_ifent e{};
    // The entry is filled by byte position, not by field: the slot number is byte 0 and the flags
    // are byte 2.
    uint8_t raw[4] = {slot, 0, flags, 0};
    memcpy(&e, raw, 4);
    targets.push_back(e);
    // Adding an entry can move the vector's storage, so the pointer is taken again each time; one
    // kept from an earlier call could dangle.
    g.gencfg_ifl = targets.data();
    g.gencfg_nifs = static_cast<uint8_t>(targets.size());
  }
  // The update slots are handed the address of this member inside the blob, not of the blob
  // itself.
  void *owner() { return &g.gencfg_ifs; }
};

// Fixture for the sending cases. The peers of a case share one connection and one peer type, so a
// message can be credited to a peer only by looking straight after that peer's update.
class gencfg_pfe : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    pfestat_init(nullptr);
    pfestat_timo_lifetime = 10;
    ptype_.pt_max_ipc_send = 70000;
    ptype_.pt_sockbuf = 262144;
    ptype_.pt_stats_bits = 0x03;
  }
  void TearDown() override {
    // The hook may hold references to locals of a case that an assertion ended early, so it is
    // dropped before anything else can wait.
    pfestat_sleeper = nullptr;
    for (struct pfestat_req *&r : pfestat_table)
      if (r != nullptr) {
        // Requests that a case left in the table are destroyed here whatever reference count they
        // still carry.
        r->refcnt = 0;
        pfestat_req_destroy(r);
      }
    // The current request can point at a member of the derived fixture, which dies with the case.
    rts_set_current_rtcb(nullptr);
    PeerIpc::TearDown();
  }
  struct pfe_peer *peer(uint32_t type, uint32_t index, uint32_t cls, uint32_t slot, int subtype) {
    // The first peer opens the connection and later ones reuse it.
    if (so_ == nullptr) so_ = connect_peer();
    struct pfe_peer *p = add_peer(type, index, cls, so_);
    p->peer_slot = slot;
    p->peer_ptype = &ptype_;
    // The table holds 41 codes for each message type. For type 27, subtype 13 this is 41 * 27 + 13
    // = 1120 places after PFE_RCV_CODES. Apart from the statistics subtype set next, this is the
    // one subtype enabled here, so a case that needs another must set its code itself.
    p->peer_rcv_table[PFE_RCV_CODES + 41 * GENCFG_IPC_MAJOR + subtype] = PFE_RCV_SLOT_OR_ALL;
    p->peer_rcv_table[PFE_RCV_CODES + 41 * GENCFG_IPC_MAJOR + GENCFG_STATS_SUBTYPE] = PFE_RCV_ALWAYS;
    return p;
  }
  // Returns the sub-messages that arrived since the last look, from whichever peer of the
  // connection they came; p only decides whose queue is flushed.
  std::vector<sub> sent(struct pfe_peer *p) {
    EXPECT_EQ(peer_flush(p), 0);
    std::vector<bytes> all = received();
    std::vector<sub> out;
    // received() gives the whole history, so packets counted at the last look are skipped: after
    // one packet, the next look starts at all[1].
    for (size_t i = seen_; i < all.size(); i++)
      for (sub &s : subs_of(all[i])) out.push_back(s);
    seen_ = all.size();
    return out;
  }
  struct socket *so_ = nullptr;
  struct peertype_t ptype_ = {};
  size_t seen_ = 0;
};

TEST_F(gencfg_pfe, EngineMessageFieldByField) {
  struct pfe_peer *e = peer(10, 0, PFE_PEER_CLASS_PFE, 1, 13);
  blob b(13, 9);
  b.name("iflset-a");
  // The result 1 means that the slot is done with the blob for this peer, which holds even where
  // nothing is sent, as with the negative type below.
  EXPECT_EQ(gencfg_pfe_update(e, IFS_MSG_CHG, nullptr, b.owner()), 1);
  std::vector<sub> got = sent(e);
  ASSERT_EQ(got.size(), 1u);
  const bytes &m = got[0].payload;
  EXPECT_EQ(got[0].type, 27);
  EXPECT_EQ(got[0].subtype, 13);
  // The blob's data start after a fixed part of 284 bytes, so 293 bytes is the least this message
  // can have.
  ASSERT_GE(m.size(), 284u + 9u);
  EXPECT_EQ(be(m, 0, 2), 13u);
  EXPECT_EQ(be(m, 2, 2), 0x0203u);
  // The change operation travels as 2; the add further down travels as 1.
  EXPECT_EQ(be(m, 4, 4), 2u) << "operation";
  EXPECT_EQ(be(m, 8, 4), 0x11223344u);
  // Bytes 12, 16 and 20 hold the data length of this message, the length of the whole blob and the
  // offset of this data in it. A blob that fits in one message has 9, 9 and 0.
  EXPECT_EQ(be(m, 12, 4), 9u);
  EXPECT_EQ(be(m, 16, 4), 9u);
  EXPECT_EQ(be(m, 20, 4), 0u);
  EXPECT_EQ(be(m, 24, 4), static_cast<uint32_t>(GENCFG_F_ID | GENCFG_F_KEY));
  EXPECT_EQ(be(m, 28, 2), 0xbeefu);
  EXPECT_EQ(m[30], 0);
  EXPECT_EQ(be(m, 32, 2), 8u);
  EXPECT_EQ(std::string(m.begin() + 34, m.begin() + 42), "iflset-a");
  // Major type 13 carries its first data word big-endian; the rest as is.
  uint32_t w;
  memcpy(&w, b.data.data(), 4);
  // w is in host order, so on a little-endian host data bytes a b c d have to arrive as d c b a.
  EXPECT_EQ(be(m, 284, 4), w);
  EXPECT_TRUE(std::equal(b.data.begin() + 4, b.data.end(), m.begin() + 288));

  // The field is unsigned, so -3 is stored as 65533 and is negative only when read as a signed
  // 16-bit value.
  blob neg(static_cast<uint16_t>(-3), 4);
  EXPECT_EQ(gencfg_pfe_update(e, IFS_MSG_ADD, nullptr, neg.owner()), 1) << "subtype 24 is not taken: not sent";
  EXPECT_TRUE(sent(e).empty());
  e->peer_rcv_table[PFE_RCV_CODES + 41 * GENCFG_IPC_MAJOR + GENCFG_NEGATIVE_SUBTYPE] = PFE_RCV_ALWAYS;
  EXPECT_EQ(gencfg_pfe_update(e, IFS_MSG_ADD, nullptr, neg.owner()), 1);
  got = sent(e);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subtype, 24) << "a negative major type goes out as 24";
  // The major type inside the message is replaced too, so the engine sees 24 there and not 65533.
  EXPECT_EQ(be(got[0].payload, 0, 2), 24u);
  EXPECT_EQ(be(got[0].payload, 4, 4), 1u);

  mark();
  EXPECT_EQ(gencfg_pfe_update(e, 5, nullptr, b.owner()), EOPNOTSUPP);
  EXPECT_TRUE(logged("gencfg_pfe_update(): op (getnext) is not supported\n"));
  EXPECT_EQ(gencfg_pfe_update(e, IFS_MSG_CHG, nullptr, nullptr), 0) << "a blob that is gone is offered again";
}

// Looks at the lengths around the piece size, where a wrong comparison would lose a byte or add an
// empty message.
TEST_F(gencfg_pfe, PicPiecesAndTheirMoreDataByte) {
  // An empty blob still makes one message, with no data. A blob of exactly one piece makes no
  // empty second one, while one byte more makes a second message carrying that byte.
  const struct {
    size_t len;
    std::vector<uint32_t> pieces;  // data bytes of each message
  } cases[] = {
      {0, {0}},
      {GENCFG_PIC_PIECE, {GENCFG_PIC_PIECE}},
      {GENCFG_PIC_PIECE + 1, {GENCFG_PIC_PIECE, 1}},
  };
  struct pfe_peer *pic = peer(20, 3, PFE_PEER_CLASS_PIC, 2, 2);
  for (const auto &c : cases) {
    blob b(2, c.len, 9);
    EXPECT_EQ(gencfg_pic_update(pic, IFS_MSG_ADD, nullptr, b.owner()), 1);
    std::vector<sub> got = sent(pic);
    ASSERT_EQ(got.size(), c.pieces.size()) << c.len;
    uint32_t off = 0;
    for (size_t i = 0; i < got.size(); i++) {
      const bytes &m = got[i].payload;
      EXPECT_EQ(be(m, 12, 4), c.pieces[i]) << c.len << " piece " << i;
      EXPECT_EQ(be(m, 16, 4), c.len);
      // The offset is the sum of the pieces before, so the second message of the longest blob
      // starts at GENCFG_PIC_PIECE.
      EXPECT_EQ(be(m, 20, 4), off);
      // The byte is 1 on each message that has a successor and 0 on the last: the longest case
      // gives 1, then 0, the others just 0.
      EXPECT_EQ(m[30], i + 1 < got.size() ? 1 : 0) << c.len << " piece " << i;
      EXPECT_TRUE(std::equal(m.begin() + 284, m.begin() + 284 + c.pieces[i], b.data.begin() + off));
      off += c.pieces[i];
    }
  }
}

TEST_F(gencfg_pfe, ExplicitTargetsPickTheListedSlotsOfTheClass) {
  struct pfe_peer *e1 = peer(10, 0, PFE_PEER_CLASS_PFE, 1, 2);
  struct pfe_peer *e2 = peer(10, 1, PFE_PEER_CLASS_PFE, 2, 2);
  // A PIC is named by its address, its index.
  struct pfe_peer *pic1 = peer(20, 1, PFE_PEER_CLASS_PIC, 1, 2);
  struct pfe_peer *pic2 = peer(20, 2, PFE_PEER_CLASS_PIC, 2, 2);
  // Replaces the slot-or-all code that peer() stored for this subtype on all four peers.
  for (struct pfe_peer *p : {e1, e2, pic1, pic2}) p->peer_rcv_table[PFE_RCV_CODES + 41 * 27 + 2] = PFE_RCV_EXACT_SLOT;
  blob b(2, 16);
  b.target(2, 0x10);  // the engine of slot 2
  b.target(1, 0x01);  // the PIC of address 1
  // Slot 1 is listed for PICs only and slot 2 for engines only, so e1 and pic2 match by number but
  // not by class. A comparison of numbers alone would send to them as well.
  const struct {
    struct pfe_peer *p;
    bool pic;
    bool gets;
  } cases[] = {{e1, false, false}, {e2, false, true}, {pic1, true, true}, {pic2, true, false}};
  for (const auto &c : cases) {
    // The result is 1 for the peers left out too, so only the messages themselves tell who was
    // chosen.
    EXPECT_EQ(c.pic ? gencfg_pic_update(c.p, IFS_MSG_ADD, nullptr, b.owner())
                    : gencfg_pfe_update(c.p, IFS_MSG_ADD, nullptr, b.owner()),
              1);
    EXPECT_EQ(sent(c.p).size(), c.gets ? 1u : 0u) << "slot " << c.p->peer_slot << (c.pic ? " PIC" : " engine");
  }
}

TEST_F(gencfg_pfe, PicSlotOnAnotherClassIsFatal) {
  struct pfe_peer *e = peer(10, 0, PFE_PEER_CLASS_PFE, 1, 2);
  blob b(2, 4);
  // The call runs in a child process, so its fatal stop leaves this program going. The expected
  // text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH((void)gencfg_pic_update(e, IFS_MSG_ADD, nullptr, b.owner()),
               "Unsupported peer \\(class 0, type 10\\) for dulvo cfg");
}

TEST_F(gencfg_pfe, RepliesAndErrorsOfTheReceiveHandler) {
  struct pfe_peer *e = peer(10, 0, PFE_PEER_CLASS_PFE, 1, 2);
  // An error reported by the engine, as in the fourth row, is logged and still returns 0. The last
  // row sends 8 bytes, fewer than the fixed part of a statistics reply, and is refused.
  const struct {
    uint16_t subtype;
    uint8_t error;
    int result;
    const char *line;
  } cases[] = {
      {2, 0, 0, "Gencfg: gencfg_pfe_msg_handler(): got reply for reply subtype 2 idx"},
      {10, 0, 0, "got reply for reply subtype 10"},
      {7, 0, EOPNOTSUPP, nullptr},
      {10, 5, 0, "GENCFG: op 10 (IFLSET Cfg Blog) failed; err 5"},
      {17, 0, EINVAL, "short reply"},
  };
  for (const auto &c : cases) {
    // Each row gets its own mark, so a line logged for an earlier reply cannot satisfy a later
    // check.
    mark();
    EXPECT_EQ(if_pfe_msg_handler(chain_of(packet({submsg(27, c.subtype, bytes(8, 0), c.error)})),
                                 e->peer_listener_index),
              c.result)
        << c.subtype;
    if (c.line != nullptr) EXPECT_TRUE(logged(c.line)) << c.line;
  }
  EXPECT_STREQ(gencfg_ipc_get_majortype_string(17), "Gencfg stats");
  EXPECT_STREQ(gencfg_ipc_get_majortype_string(12), "Unknown");
  EXPECT_STREQ(gencfg_ipc_get_majortype_string(40), "Unknown");
}

// ---- statistics ----

blob *the_blob;
// Matches on the major type alone and ignores id and name. Setting the_blob to null makes the
// lookup behave as if the blob had been deleted.
gencfg_t *get_the_blob(const struct gencfg_req *req) {
  if (the_blob == nullptr || req->gr_major != the_blob->g.gencfg_major_type) return nullptr;
  return &the_blob->g;
}
const struct gencfg_procs_t test_procs = {get_the_blob, nullptr, nullptr, nullptr, nullptr, nullptr};

// Fixture for the statistics cases: routes lookups of major types 10 and 2 to the_blob and sets a
// current routing-socket request, without which gencfg_stats_request() returns EINVAL.
class gencfg_stats : public gencfg_pfe {
 protected:
  void SetUp() override {
    gencfg_pfe::SetUp();
    // Both entries are saved before they are overwritten, since the table is global and outlives
    // the case.
    saved10_ = gencfg_procs[10];
    saved2_ = gencfg_procs[2];
    // Type 2 gets a working lookup as well, so its refusal in RequestRefusals is not down to
    // missing procedures, which give the same error in the reply handler.
    gencfg_procs[10] = gencfg_procs[2] = &test_procs;
    rtcb_.rtcb_pfestati = &query_;
    rts_set_current_rtcb(&rtcb_);
  }
  void TearDown() override {
    if (the_blob != nullptr) {
      if (struct gencfg_stats_rec *s = the_blob->g.gencfg_stats) {
        kern_free(s->gs_data1, M_GENCFG);
        kern_free(s->gs_data2, M_GENCFG);
        kern_free(s, M_GENCFG);
      }
      the_blob = nullptr;
    }
    gencfg_procs[10] = saved10_;
    gencfg_procs[2] = saved2_;
    gencfg_pfe::TearDown();
  }
  // A statistics reply part from engine p for request id.
  static bytes reply(uint16_t id, uint16_t major, uint16_t total, uint16_t off, const bytes &part) {
    // Big-endian 16-bit fields sit at bytes 0 (major type), 14 (request id), 22 (total length), 24
    // (offset) and 26 (length of this part); the rest stays zero. With total 6 and offset 3, "def"
    // is the second half of a 6-byte answer. Nothing is checked, so cases can build parts that
    // contradict their total.
    bytes b(GENCFG_STATS_REPLY_FIXED, 0);
    b[0] = static_cast<uint8_t>(major >> 8);
    b[1] = static_cast<uint8_t>(major);
    b[14] = static_cast<uint8_t>(id >> 8);
    b[15] = static_cast<uint8_t>(id);
    b[22] = static_cast<uint8_t>(total >> 8);
    b[23] = static_cast<uint8_t>(total);
    b[24] = static_cast<uint8_t>(off >> 8);
    b[25] = static_cast<uint8_t>(off);
    b[26] = static_cast<uint8_t>(part.size() >> 8);
    b[27] = static_cast<uint8_t>(part.size());
    b.insert(b.end(), part.begin(), part.end());
    return b;
  }
  // Hands the reply to the receive handler directly, not over the connection; p's listener index
  // tells the handler who sent it. Returns the handler's result, so a case can see a refusal that
  // the waiting request does not report.
  int feed(struct pfe_peer *p, const bytes &payload) {
    return if_pfe_msg_handler(chain_of(packet({submsg(27, 17, payload)})), p->peer_listener_index);
  }
  // Runs a request whose engines answer, while it waits, with `during`.
  int request(int op, const std::function<void(uint16_t id)> &during) {
    // The hook runs inside gencfg_stats_request() below, once the request has an id for the
    // replies to quote. It refers to `during`, so it has to be removed before this method returns.
    pfestat_sleeper = [&](struct pfestat_req *r, int) {
      during(static_cast<uint16_t>(pfestat_req_id(r)));
      return 0;
    };
    struct rts_gencfg_stats_msg m = {};
    m.major = the_blob->g.gencfg_major_type;
    m.minor = the_blob->g.gencfg_minor_type;
    m.flags = GENCFG_F_ID;
    m.id = the_blob->g.gencfg_id;
    gencfg_t *out = nullptr;
    // The second argument is expected back in byte 18 of the query.
    const int e = gencfg_stats_request(op, 0x5a, &m, &out);
    pfestat_sleeper = nullptr;
    return e;
  }
  // The latest answer. The text is empty for a missing record, a missing buffer and a zero length
  // alike.
  std::string current() const {
    const struct gencfg_stats_rec *s = the_blob->g.gencfg_stats;
    return s == nullptr || s->gs_data1 == nullptr ? "" : std::string(s->gs_data1, s->gs_data1 + s->gs_len1);
  }
  // The answer kept by the last clear, empty under the same conditions as current().
  std::string baseline() const {
    const struct gencfg_stats_rec *s = the_blob->g.gencfg_stats;
    return s == nullptr || s->gs_data2 == nullptr ? "" : std::string(s->gs_data2, s->gs_data2 + s->gs_len2);
  }
  static bytes text(const char *s) { return bytes(s, s + strlen(s)); }
  struct rtcb rtcb_ = {};
  struct rts_pfe_query query_ = {0, 0, RTS_GENCFG_STATS_QUERY_TYPE};
  const struct gencfg_procs_t *saved10_ = nullptr, *saved2_ = nullptr;
};

TEST_F(gencfg_stats, QueryGoesToEveryEngineAndClearKeepsItsBaseline) {
  struct pfe_peer *e1 = peer(10, 0, PFE_PEER_CLASS_PFE, 1, 10);
  struct pfe_peer *e2 = peer(10, 1, PFE_PEER_CLASS_PFE, 2, 10);
  blob b(10, 4);
  the_blob = &b;
  uint16_t asked = 0;
  // Get: one engine answers in two parts, the other with nothing.
  ASSERT_EQ(request(4,
                    [&](uint16_t id) {
                      asked = id;
                      // The offsets must follow on: "abc" fills 0 to 2, so the next part starts at
                      // 3 and completes the 6 bytes.
                      EXPECT_EQ(feed(e1, reply(id, 10, 6, 0, text("abc"))), 0);
                      EXPECT_EQ(feed(e1, reply(id, 10, 6, 3, text("def"))), 0);
                      // A total of 0 is a full answer and ends this engine's part; without it the
                      // request would still be waiting for e2.
                      EXPECT_EQ(feed(e2, reply(id, 10, 0, 0, {})), 0);
                    }),
            0);
  // Both engines are on one connection, so a single look shows both queries.
  std::vector<sub> got = sent(e1);
  ASSERT_EQ(got.size(), 2u) << "one query per engine";
  const bytes &q = got[0].payload;
  EXPECT_EQ(got[0].subtype, 17);
  EXPECT_EQ(q.size(), 272u);
  EXPECT_EQ(be(q, 0, 2), 10u);
  EXPECT_EQ(be(q, 2, 2), 0x0203u);
  EXPECT_EQ(be(q, 4, 4), static_cast<uint32_t>(GENCFG_F_ID));
  EXPECT_EQ(be(q, 8, 4), 0x11223344u);
  EXPECT_EQ(be(q, 12, 2), 0xbeefu);
  // The query carries the id that the replies have to quote.
  EXPECT_EQ(be(q, 14, 2), asked);
  EXPECT_EQ(q[18], 0x5a);
  EXPECT_EQ(current(), "abcdef");
  EXPECT_EQ(baseline(), "");

  // Clear: the baseline becomes what the engines report now; a later get
  // leaves it there.
  ASSERT_EQ(request(6, [&](uint16_t id) { EXPECT_EQ(feed(e1, reply(id, 10, 6, 0, text("ghijkl"))), 0);
                                          EXPECT_EQ(feed(e2, reply(id, 10, 0, 0, {})), 0); }),
            0);
  EXPECT_EQ(current(), "ghijkl");
  EXPECT_EQ(baseline(), "ghijkl");
  ASSERT_EQ(request(4, [&](uint16_t id) { EXPECT_EQ(feed(e1, reply(id, 10, 6, 0, text("mnopqr"))), 0);
                                          EXPECT_EQ(feed(e2, reply(id, 10, 0, 0, {})), 0); }),
            0);
  EXPECT_EQ(current(), "mnopqr");
  EXPECT_EQ(baseline(), "ghijkl") << "the cleared baseline stays";

  // No engine reports anything: both buffers go.
  ASSERT_EQ(request(4, [&](uint16_t id) { EXPECT_EQ(feed(e1, reply(id, 10, 0, 0, {})), 0);
                                          EXPECT_EQ(feed(e2, reply(id, 10, 0, 0, {})), 0); }),
            0);
  EXPECT_EQ(current(), "");
  EXPECT_EQ(baseline(), "");
  // The record itself stays on the blob; its lengths return to zero along with the buffers.
  EXPECT_EQ(the_blob->g.gencfg_stats->gs_len1, 0u);
  EXPECT_EQ(the_blob->g.gencfg_stats->gs_len2, 0u);
}

TEST_F(gencfg_stats, PartsFromAnotherPeerOrBeyondTheTotalAreRefused) {
  struct pfe_peer *e1 = peer(10, 0, PFE_PEER_CLASS_PFE, 1, 10);
  struct pfe_peer *e2 = peer(10, 1, PFE_PEER_CLASS_PFE, 2, 10);
  blob b(10, 4);
  the_blob = &b;
  mark();
  int second = -1, beyond = -1, gap = -1;
  ASSERT_EQ(request(4,
                    [&](uint16_t id) {
                      EXPECT_EQ(feed(e1, reply(id, 10, 6, 0, text("abc"))), 0);
                      // The offset is the expected one, but the data so far came from e1, so the
                      // sender alone gets this refused.
                      second = feed(e2, reply(id, 10, 6, 3, text("def")));
                      // Only bytes 0 to 2 are stored, so a part at 4 would leave byte 3 unfilled.
                      // The refusal also ends e1's part.
                      gap = feed(e1, reply(id, 10, 6, 4, text("ef")));
                      // 3 + 4 = 7 would exceed the total of 6, yet the result is 0: after the gap,
                      // e1 has no open part to check this against.
                      beyond = feed(e1, reply(id, 10, 6, 3, text("defg")));
                    }),
            0)
      << "every peer's part ended";
  EXPECT_EQ(second, EINVAL);
  EXPECT_EQ(gap, EINVAL);
  EXPECT_EQ(beyond, 0) << "e1's part was already ended by the gap";
  EXPECT_TRUE(logged("gencfg_pfe_stats_reply_msg_handler: major type (10) minor type (515) stats reply peer "
                           "mismatch stored peer (" +
                           std::to_string(e1->peer_listener_index) + ") recvd peer (" +
                           std::to_string(e2->peer_listener_index) + "), expected off (3) rcvd off (3)\n"));
  EXPECT_TRUE(logged("expected off (3) rcvd off (4)"));
  // The buffer has the announced total of 6 bytes, and the three that never arrived read as zero.
  EXPECT_EQ(current(), std::string("abc") + std::string(3, '\0')) << "only the first part was stored";

  // A part that runs past the total.
  mark();
  int over = -1;
  ASSERT_EQ(request(4,
                    [&](uint16_t id) {
                      // Offset 2 plus 3 bytes makes 5, one more than the total of 4; these are the
                      // two numbers in the log line.
                      over = feed(e1, reply(id, 10, 4, 2, text("xyz")));
                      EXPECT_EQ(feed(e2, reply(id, 10, 0, 0, {})), 0);
                    }),
            0);
  EXPECT_EQ(over, EINVAL);
  EXPECT_TRUE(logged("stats mismatch recvd len (5) expected (4)"));

  // The blob's major type lost its procedures, or the blob went, while the
  // request waited: each engine's part ends with 45 or 2.
  int no_procs = -1, no_blob = -1;
  ASSERT_EQ(request(4,
                    [&](uint16_t id) {
                      gencfg_procs[10] = nullptr;
                      no_procs = feed(e1, reply(id, 10, 4, 0, text("wxyz")));
                      // The procedures return before e2 replies, so that its failure comes from
                      // the missing blob alone.
                      gencfg_procs[10] = &test_procs;
                      the_blob = nullptr;
                      no_blob = feed(e2, reply(id, 10, 4, 0, text("wxyz")));
                      // The blob is back before the wait ends, so only the reply handler finds it
                      // gone.
                      the_blob = &b;
                    }),
            0);
  EXPECT_EQ(no_procs, EOPNOTSUPP);
  EXPECT_EQ(no_blob, ENOENT);
}

TEST_F(gencfg_stats, RequestRefusals) {
  (void)peer(10, 0, PFE_PEER_CLASS_PFE, 1, 10);
  blob other(2, 4);
  the_blob = &other;
  EXPECT_EQ(request(4, [](uint16_t) {}), EOPNOTSUPP) << "only major type 10 keeps statistics";
  EXPECT_EQ(gencfg_stats_request(4, 0, nullptr, nullptr), EINVAL);
  blob b(10, 4);
  the_blob = &b;
  rts_set_current_rtcb(nullptr);
  EXPECT_EQ(request(4, [](uint16_t) {}), EINVAL) << "no routing-socket request";
  rts_set_current_rtcb(&rtcb_);
  EXPECT_EQ(request(5, [](uint16_t) {}), EOPNOTSUPP);
  // The engines never answer: the wait times out.
  pfestat_sleeper = nullptr;
  // No reply is fed, so the engine's part is still open when the wait is over.
  EXPECT_EQ(request(4, [](uint16_t) {}), ETIMEDOUT);
  // A delete drops the record.
  b.g.gencfg_stats = static_cast<struct gencfg_stats_rec *>(kern_malloc(sizeof(struct gencfg_stats_rec), M_GENCFG,
                                                                        M_WAITOK | M_ZERO));
  // No reply is fed here either, and a get timed out that way, so the result 0 shows that a delete
  // does not depend on the engines' answers.
  EXPECT_EQ(request(3, [](uint16_t) {}), 0);
  EXPECT_EQ(b.g.gencfg_stats, nullptr);
}

// A daemon's type-86 request through its routing socket: the engine's
// reply over its connection fills the answer on the daemon's socket.
TEST_F(gencfg_stats, ADaemonsRequestIsAnsweredOnItsSocket) {
  // Removes the request that the fixture set, so the one in force has to come from the daemon's
  // own write.
  rts_set_current_rtcb(nullptr);
  struct pfe_peer *e = peer(10, 0, PFE_PEER_CLASS_PFE, 1, 10);
  blob b(10, 4);
  b.name("abc");
  the_blob = &b;
  const int fd = rts();
  // The 4 extra bytes make room for the name behind the fixed part, which is where key_off points.
  bytes req = rtst::legacy(RTM_GENCFG_STATS, RTM_OP_GET, RTS_GENCFG_STATS_FIXLEN + 4, RTS_GENCFG_VERSION, 9);
  struct rts_gencfg_stats_msg m;
  memcpy(&m, req.data(), sizeof m);
  struct rts_hdr_legacy h;
  memcpy(&h, req.data(), sizeof h);
  h.rtm_fixlen = RTS_GENCFG_STATS_FIXLEN;
  memcpy(m.hdr, &h, sizeof h);
  m.major = 10;
  m.minor = 0x0203;
  m.flags = GENCFG_F_KEY;
  m.key_len = 3;
  m.key_off = RTS_GENCFG_STATS_FIXLEN;
  memcpy(req.data(), &m, sizeof m);
  memcpy(req.data() + RTS_GENCFG_STATS_FIXLEN, "abc", 3);
  pfestat_sleeper = [&](struct pfestat_req *r, int) {
    EXPECT_EQ(feed(e, reply(static_cast<uint16_t>(pfestat_req_id(r)), 10, 5, 0, text("stats"))), 0);
    return 0;
  };
  // The write does the waiting: the hook feeds the engine's reply inside this call, so the answer
  // can be read from the socket as soon as it returns.
  ASSERT_EQ(put_msg(fd, req), 0);
  pfestat_sleeper = nullptr;
  std::vector<sub> got = sent(e);
  ASSERT_EQ(got.size(), 1u);
  // The query has the name's length at byte 20 and its characters from byte 22, without counting a
  // NUL.
  EXPECT_EQ(be(got[0].payload, 20, 2), 3u) << "the blob's name in the query";
  EXPECT_EQ(std::string(got[0].payload.begin() + 22, got[0].payload.begin() + 25), "abc");
  std::vector<bytes> recs = rtst::Rts::records(fd);
  ASSERT_EQ(recs.size(), 1u);
  struct rts_gencfg_stats_msg a;
  ASSERT_GE(recs[0].size(), sizeof a);
  memcpy(&a, recs[0].data(), sizeof a);
  EXPECT_EQ(a.data1_len, 5u);
  // The offset counts from the start of the record, so the record must reach 5 bytes past it
  // before the text is read.
  ASSERT_GE(recs[0].size(), static_cast<size_t>(a.data1_off) + 5);
  EXPECT_EQ(std::string(recs[0].begin() + a.data1_off, recs[0].begin() + a.data1_off + 5), "stats");
}

}  // namespace
}  // namespace tnpt
