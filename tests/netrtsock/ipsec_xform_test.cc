// AH and ESP on packets between SAs of the SA store: IPv4 and IPv6
// transport round trips for every row, trailers and padding, the refusals
// of input in their counters and words, the mutable-field rules of the AH
// ICV, and the output glue's tunnel headers and overhead estimates.
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rts_fixture.h"
#include "kernel_names.h"
#include "kernel_threads.h"
#include "../netinet/ip_bytes.h"
#include "prf/console.h"
#include "netinet/raw_ip.h"
#include "crypto/esp_core.h"
#include "i386/include/in_cksum.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netinet6/icmp6.h"
#include "netinet6/ip6_var.h"
#include "netkey/ah_core.h"
#include "netkey/ipsec.h"
#include "netkey/ipsec_if.h"
#include "netkey/ipsec_output.h"
#include "netkey/ipsec_sadb.h"
#include "netkey/ipsec_sainfo.h"
#include "netkey/ipsec_xform.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_sadb.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/domain.h"
#include "netinet/in_pcb.h"
#include "net/route.h"
#include "net/if_var.h"
#include "netinet6/ip6_output.h"

namespace rtst {
namespace {

using u8v = std::vector<uint8_t>;

// In decimal this is 4660, the form in which the tunnel case expects it in the console words.
constexpr uint32_t kSpi = 0x1234;

// What the protocol switch was handed after IPsec input.
std::vector<u8v> delivered;
std::vector<int> delivered_off;
// The three vectors grow together, one element per delivered packet. SetUp clears only the first
// two, so a case that compares this one clears it beforehand.
std::vector<bool> delivered_tagged;  // whether the packet named its SA
// Stands in for UDP's input routine in the protocol switch. Like that routine it owns the packet:
// it copies the bytes out, looks for the SA tag while the packet still exists, and then frees it.
void capture(struct mbuf *m, int off) {
  u8v b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  delivered.push_back(b);
  delivered_off.push_back(off);
  delivered_tagged.push_back(ipsec_get_sa_from_mbuf(m) != nullptr);
  m_freem(m);
}

// What IPv6 output and the ICMPv6 errors were handed while a case
// captures them: the packet with its flags, the type with its value.
bool ip6_capture;
// Filled by the wrapped functions at the end of the code while ip6_capture is true. The int holds
// the flags of the output call, which is how a case tells forwarded traffic from other output.
std::vector<std::pair<u8v, int>> ip6_sent;
std::vector<std::pair<int, uint32_t>> icmp6_errors;

u8v flat(const struct mbuf *m) {
  u8v b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  return b;
}

// Byte i is seed + 7 * i modulo 256, so payload(3) gives 1, 8, 15. As 7 is odd, the pattern
// repeats only after 256 bytes, and another seed changes every byte. Keys are made the same way,
// which is why a different seed is enough to make a different key.
u8v payload(size_t n, uint8_t seed = 1) {
  u8v p(n);
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(seed + 7 * i);
  return p;
}

// A key block of a request: algorithm, bits, key bytes.
u8v key_block(uint16_t alg, const u8v &key) {
  // The two 16-bit fields are copied in host byte order and the length is counted in bits: a
  // 20-byte key gives a 24-byte block whose second field is 160. An empty key still gives a valid
  // 4-byte block with 0 bits.
  u8v b(4 + key.size());
  uint16_t bits = static_cast<uint16_t>(8 * key.size());
  memcpy(b.data(), &alg, 2);
  memcpy(b.data() + 2, &bits, 2);
  memcpy(b.data() + 4, key.data(), key.size());
  return b;
}

// The cases fill this by position: protocol, cipher, digest, cipher key bytes, digest key bytes,
// replay window. So {ESP, 3DES, SHA1, 24, 20, 4} has a 24-byte cipher key, a 20-byte digest key
// and a window of 4. Changing the member order would silently change every case.
struct sa_spec {
  uint8_t proto = SADB_PROTO_ESP;
  uint16_t ealg = 0, aalg = 0;
  size_t eklen = 0, aklen = 0;
  uint32_t replay = 0;
};

// A packet built as a transport hands it down: the header in the first
// buffer, the payload in the next.
struct mbuf *chain(const u8v &hdr, const u8v &data) {
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  memcpy(mtod(m, uint8_t *), hdr.data(), hdr.size());
  m->m_len = static_cast<int>(hdr.size());
  // The second buffer starts empty so that m_append, which extends the last buffer of the chain,
  // leaves the header alone in the first one. send6 depends on this split, because it names the
  // first buffer as the one the new header follows.
  struct mbuf *n = m_getone(M_NOWAIT, MT_DATA);
  n->m_len = 0;
  m->m_next = n;
  m->m_pkthdr.len = m->m_len;
  EXPECT_EQ(m_append(m, static_cast<int>(data.size()), data.data()), 1);
  // The total is taken from the chain itself, so it is right whatever m_append did to the packet
  // header's length.
  m->m_pkthdr.len = static_cast<int>(m_length(m, nullptr));
  return m;
}

// The first byte holds the header length in 32-bit words, so the options must come in multiples of
// 4 bytes, at most 40: 12 bytes of options make a 32-byte header and a first byte of 0x48. The
// checksum stays zero here; the cases check the one found on the packet after output.
u8v ip4_header(size_t datalen, uint8_t proto = 17, const u8v &opts = {}) {
  u8v h(20 + opts.size(), 0);
  h[0] = static_cast<uint8_t>(0x40 | (h.size() / 4));
  const uint16_t len = static_cast<uint16_t>(h.size() + datalen);
  h[2] = static_cast<uint8_t>(len >> 8);
  h[3] = static_cast<uint8_t>(len);
  h[6] = 0x40;  // DF
  h[8] = 33;
  h[9] = proto;
  const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  memcpy(&h[12], src, 4);
  memcpy(&h[16], dst, 4);
  std::copy(opts.begin(), opts.end(), h.begin() + 20);
  return h;
}

// The length field counts only what follows the 40-byte header, unlike the IPv4 one. The source
// ends in byte 1 and the destination in byte 2, and the cases use offsets 8 and 24 to bind a
// socket to the sender or the receiver.
u8v ip6_header(size_t datalen, uint8_t nxt = 17) {
  u8v h(40, 0);
  h[0] = 0x60;
  h[1] = 0x12;  // traffic class and flow label bits
  h[4] = static_cast<uint8_t>(datalen >> 8);
  h[5] = static_cast<uint8_t>(datalen);
  h[6] = nxt;
  h[7] = 64;
  h[8] = 0x20, h[9] = 0x01, h[23] = 1;
  h[24] = 0x20, h[25] = 0x01, h[39] = 2;
  return h;
}

// Adds the header as 16-bit big-endian words with the checksum field included and folds the
// carries back in. A correct checksum is the complement of the other words' sum, so the total must
// come out as 0xffff.
bool ip4_sum_ok(const u8v &p) {
  const int hlen = (p[0] & 0x0f) * 4;
  uint32_t s = 0;
  for (int i = 0; i < hlen; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return s == 0xffff;
}

// Runs packets through the real output and input routines with only the last step replaced: UDP's
// row of the IPv4 protocol switch points at capture. The helpers add SAs, send through one and
// feed the bytes back in. SetUp saves each global it changes, and TearDown puts the saved values
// back, so cases do not influence each other through them.
class ipsec_xform : public Rts {
 protected:
  void SetUp() override {
    // Raw IP's control blocks, where AH hands VRRP: made before the
    // fixture counts what a case leaves behind.
    static bool raw_ready;
    if (!raw_ready) rip_init();
    raw_ready = true;
    Rts::SetUp();
    cons_ = std::make_unique<console_capture>();
    // The state tables outlive a case, so they are set up only when an earlier case has not done
    // it yet.
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (rts_ifstate_methods_of(RTS_IFS_SADB) == nullptr) rts_ipsec_ifstate_init(nullptr);
    rts_sadb_msg_init(nullptr);
    debug_ = ipsec_debug, level_ = ipsec_debug_level;
    // With debugging on at this level the refusals are written to the console, where said() looks
    // for their words.
    ipsec_debug = 1;
    ipsec_debug_level = 7;
    ipsec_module_load();
    ipsecstat = {};
    ipsec6stat = {};
    udp_row_ = &inetsw[ip_protox[17]];
    // The old handler must be saved before capture is installed, since TearDown restores the row
    // from this copy.
    saved_input_ = udp_row_->pr_input;
    udp_row_->pr_input = capture;
    delivered.clear();
    delivered_off.clear();
    randpad4_ = ip4_esp_randpad, randpad6_ = ip6_esp_randpad, dfbit_ = ip4_ipsec_dfbit;
  }
  void TearDown() override {
    udp_row_->pr_input = saved_input_;
    ipsec_module_unload();
    ip4_esp_randpad = randpad4_, ip6_esp_randpad = randpad6_, ip4_ipsec_dfbit = dfbit_;
    ipsec_sadb_flush();
    // Walks the whole index range from 1 up instead of keeping a list, so a case may use whichever
    // indexes it likes.
    for (uint32_t i = 1; i < SADB_INDEX_MAX; i++) sadb_iftable_remove(static_cast<uint16_t>(i));
    ipsec_debug = debug_, ipsec_debug_level = level_;
    // The console capture was made after the base fixture's SetUp, so it is released before the
    // base fixture's TearDown.
    cons_.reset();
    Rts::TearDown();
  }
  // Whether the console has shown the words.
  bool said(const std::string &words) { return cons_->text().find(words) != std::string::npos; }
  // The SA of one direction, added as a daemon's type-41 request adds it.
  // Keys of another seed make the keys of another party.
  struct ipsec_sa *add(const sa_spec &s, uint16_t dir, uint16_t index, uint8_t af = 2, uint32_t spi = kSpi,
                       uint8_t eseed = 0x31, uint8_t aseed = 0x55) {
    // A socket address starts with its length and family: 8 bytes for family 2 and 28 for IPv6.
    // The address bytes stay zero, and tunnel cases write them into the stored SA later.
    u8v local(af == 2 ? 8 : 28, 0), remote(af == 2 ? 8 : 28, 0);
    local[0] = remote[0] = static_cast<uint8_t>(local.size());
    local[1] = remote[1] = af;
    u8v ekey = payload(s.eklen, eseed), akey = payload(s.aklen, aseed);
    u8v eblk = key_block(s.ealg, ekey), ablk = key_block(s.aalg, akey);
    struct sadb_request q = {};
    q.type = SADB_TYPE_MANUAL;
    q.mode = SADB_MODE_TRANSPORT;
    q.dir = dir;
    q.proto = s.proto;
    q.spi = spi;
    q.af = af;
    q.replay = s.replay;
    q.local = local.data();
    q.remote = remote.data();
    // A cipher block is sent only when there is a key, but a digest block whenever an algorithm is
    // named. That lets the row with SADB_X_AALG_NULL name its algorithm with a key of 0 bits.
    if (s.eklen > 0) q.enc = eblk.data();
    if (s.aalg != 0) q.auth = ablk.data();
    // Index 1 outbound becomes "out1". A socket is bound to an SA by this name, so the cases that
    // use struct bound repeat it literally.
    const std::string name = dir == SADB_DIR_IN ? "in" + std::to_string(index) : "out" + std::to_string(index);
    struct ipsec_sa *sa = nullptr;
    if (ipsec_sadb_request(SADB_OP_ADD, index, static_cast<uint32_t>(name.size()), name.data(), &q, &sa) != 0)
      return nullptr;
    // Fetches the SA by its index after the add, so the caller gets the store's own record. Cases
    // change its mode and addresses or read its replay count directly, and the pointer must not be
    // used after the store is flushed.
    return ipsec_sadb_request(SADB_OP_GET, index, 0, "", &q, &sa) == 0 ? sa : nullptr;
  }
  // Sends an IPv4 datagram through the SA: the packet as it leaves, or
  // empty with the error.
  u8v send4(struct ipsec_sa *sa, const u8v &data, int *error = nullptr, const u8v &opts = {}) {
    struct mbuf *m = chain(ip4_header(data.size(), 17, opts), data);
    // The output routine takes the address of the packet pointer because the first buffer may
    // change, so only m as it stands afterwards may be read. After an error the packet is not
    // touched here again.
    int e = ipsec4_output(&m, nullptr, sa);
    if (error != nullptr) *error = e;
    if (e != 0) return {};
    u8v out = flat(m);
    m_freem(m);
    return out;
  }
  // Unlike chain, this appends header and payload as one run of bytes, the way a packet comes in
  // from the wire. Both lengths are set to zero first, because m_append adds after what the buffer
  // already claims to hold.
  struct mbuf *packet(const u8v &b) {
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    m->m_len = m->m_pkthdr.len = 0;
    EXPECT_EQ(m_append(m, static_cast<int>(b.size()), b.data()), 1);
    return m;
  }
  void receive4(const u8v &b) {
    struct mbuf *m = packet(b);
    // The low half of the first byte counts 32-bit words, so 0x45 puts the ESP or AH header at
    // offset 20 and 0x48 at 32. Protocol 50 goes to ESP and every other value to AH, and the input
    // routine takes over the packet.
    const int hlen = (b[0] & 0x0f) * 4;
    if (b[9] == 50)
      esp4_input(m, hlen);
    else
      ah4_input(m, hlen);
  }
  // Sends an IPv6 datagram through the SA in transport mode.
  u8v send6(struct ipsec_sa *sa, const u8v &data, int *error = nullptr) {
    struct mbuf *m = chain(ip6_header(data.size()), data);
    // The second argument points at the IPv6 next-header byte, offset 6, which output changes to
    // 50 or 51. The third is the buffer after which the new header goes, here the one that holds
    // just the IPv6 header.
    int e = ipsec6_output_trans(&m, mtod(m, uint8_t *) + 6, m, sa, 0);
    if (error != nullptr) *error = e;
    if (e != 0) return {};
    u8v out = flat(m);
    m_freem(m);
    return out;
  }
  // IPv6 input of the header chain's row: the next header and what is left.
  int receive6(const u8v &b, u8v *left) {
    struct mbuf *m = packet(b);
    int off = 40;
    // IPv6 input does not call the protocol switch: it strips its header, returns the next
    // header's number and leaves the packet to the caller. Nothing reaches delivered this way. If
    // input has consumed the packet, m is null and left keeps its old content.
    int nxt = b[6] == 50 ? esp6_input(&m, &off, 50) : ah6_input(&m, &off, 51);
    if (m != nullptr) {
      if (left != nullptr) *left = flat(m);
      m_freem(m);
    }
    return nxt;
  }
  struct protosw *udp_row_ = nullptr;
  void (*saved_input_)(struct mbuf *, int) = nullptr;
  std::unique_ptr<console_capture> cons_;
  int debug_ = 0, level_ = 0, randpad4_ = -1, randpad6_ = -1, dfbit_ = 0;
};

// The last two members are what the row should add to the wire, in bytes: the initialization
// vector and the ICV. The length checks subtract them from the packet's size.
struct row_case {
  const char *name;
  sa_spec sa;
  size_t ivlen, icv;
};

// Digests of different lengths all give a 12-byte ICV here, so even the 64-byte key of the
// SHA2-512 row adds no more to the packet. The null cipher row has no vector and the row without a
// digest no ICV, which covers both zero cases of the length arithmetic.
const row_case kRows[] = {
    {"des-cbc, hmac-md5", {SADB_PROTO_ESP, SADB_EALG_DESCBC, SADB_AALG_MD5HMAC, 8, 16}, 8, 12},
    {"3des-cbc, hmac-sha1", {SADB_PROTO_ESP, SADB_EALG_3DESCBC, SADB_AALG_SHA1HMAC, 24, 20}, 8, 12},
    {"blowfish-cbc, hmac-sha2-256", {SADB_PROTO_ESP, SADB_EALG_BLOWFISHCBC, SADB_AALG_SHA2_256, 16, 32}, 8, 12},
    {"cast128-cbc, hmac-ripemd160", {SADB_PROTO_ESP, SADB_EALG_CAST128CBC, SADB_AALG_RIPEMD160HMAC, 16, 20}, 8, 12},
    {"rc5-cbc, aes-xcbc-mac", {SADB_PROTO_ESP, SADB_EALG_RC5CBC, SADB_AALG_AES_XCBC_MAC, 16, 16}, 8, 12},
    {"3des-cbc, no ICV (251)", {SADB_PROTO_ESP, SADB_EALG_3DESCBC, SADB_X_AALG_NULL, 24, 0}, 8, 0},
    {"null, hmac-sha1", {SADB_PROTO_ESP, 0, SADB_AALG_SHA1HMAC, 0, 20}, 0, 12},
    {"ah hmac-sha1", {SADB_PROTO_AH, 0, SADB_AALG_SHA1HMAC, 0, 20}, 0, 12},
    {"ah hmac-sha2-512", {SADB_PROTO_AH, 0, SADB_AALG_SHA2_512, 0, 64}, 0, 12},
    {"ah keyed-md5", {SADB_PROTO_AH, 0, SADB_X_AALG_MD5, 0, 16}, 0, 12},
};

// Each row sends four payload sizes over IPv4 and then IPv6 through the same pair of SAs. The one
// outbound SA numbers both kinds of packet, so the inbound replay window sees a single rising
// sequence.
TEST_F(ipsec_xform, EveryRowRoundTripsOverIpv4AndIpv6Transport) {
  uint16_t index = 1;
  for (const row_case &r : kRows) {
    SCOPED_TRACE(r.name);
    ipsec_sadb_flush();
    sa_spec in = r.sa;
    // Only the inbound copy gets a replay window, because that is the side that checks sequence
    // numbers.
    in.replay = 4;
    struct ipsec_sa *out = add(r.sa, SADB_DIR_OUT, index++);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(add(in, SADB_DIR_IN, index++), nullptr);
    for (size_t len : {8u, 13u, 100u, 1400u}) {
      const u8v data = payload(len, static_cast<uint8_t>(len));
      int error = -1;
      const u8v wire = send4(out, data, &error);
      ASSERT_EQ(error, 0) << len;
      EXPECT_TRUE(ip4_sum_ok(wire));
      EXPECT_EQ(wire[9], r.sa.proto);
      EXPECT_EQ(static_cast<size_t>(wire[2] << 8 | wire[3]), wire.size());
      if (r.sa.proto == SADB_PROTO_ESP) {
        // The payload is not on the wire in clear text, except under null.
        const bool clear = std::search(wire.begin(), wire.end(), data.begin(), data.end()) != wire.end();
        // The 8-byte payload is left out of this check; from 13 bytes on, the data must be found
        // in the packet exactly when the row has no cipher.
        if (len >= 13) EXPECT_EQ(clear, r.sa.ealg == 0);
        // What remains after the IPv4 header, ESP header, vector and ICV is payload plus trailer,
        // which must fill whole units. With DES, 13 bytes take 1 byte of padding and 2 of trailer
        // to reach 16; without a cipher the unit is 4 bytes.
        EXPECT_EQ((wire.size() - 20 - 8 - r.ivlen - r.icv) % (r.sa.ealg == 0 ? 4 : 8), 0u);
      } else {
        // AH adds a fixed 12 bytes and the ICV but no padding here: a 100-byte payload makes 20 +
        // 12 + 12 + 100 = 144 bytes.
        EXPECT_EQ(wire.size(), 20 + 12 + r.icv + len);
      }
      receive4(wire);
      ASSERT_EQ(delivered.size(), 1u);
      const u8v &got = delivered.back();
      // Input removes the AH or ESP header and keeps the IPv4 one, so the payload starts at 20
      // again and the protocol and length fields must have been put back.
      EXPECT_EQ(u8v(got.begin() + 20, got.end()), data);
      EXPECT_EQ(got[9], 17);
      EXPECT_EQ(static_cast<size_t>(got[2] << 8 | got[3]), got.size());
      EXPECT_EQ(delivered_off.back(), 20);
      delivered.clear();

      const u8v wire6 = send6(out, data, &error);
      ASSERT_EQ(error, 0);
      EXPECT_EQ(wire6[6], r.sa.proto);
      EXPECT_EQ(static_cast<size_t>(wire6[4] << 8 | wire6[5]), wire6.size() - 40);
      u8v left;
      EXPECT_EQ(receive6(wire6, &left), 17);
      EXPECT_EQ(u8v(left.begin() + 40, left.end()), data);
      EXPECT_EQ(static_cast<size_t>(left[4] << 8 | left[5]), data.size());
      EXPECT_EQ(left[6], 17);
    }
    if (r.sa.proto == SADB_PROTO_ESP) {
      // An SA with cipher 0 is counted under SADB_EALG_NULL, not under 0. The 4 is one packet per
      // payload size, as IPv6 traffic is counted in a structure of its own.
      EXPECT_EQ(ipsecstat.out_esphist[r.sa.ealg == 0 ? SADB_EALG_NULL : r.sa.ealg], 4u);
      EXPECT_EQ(ipsecstat.in_esphist[r.sa.ealg == 0 ? SADB_EALG_NULL : r.sa.ealg], 4u);
      // A row without an ICV has nothing to verify, so its success count must stay at 0 and not
      // follow the packets.
      EXPECT_EQ(ipsecstat.in_espauthsucc, r.icv != 0 ? 4u : 0u);
    } else {
      EXPECT_EQ(ipsecstat.in_ahauthsucc, 4u);
      EXPECT_EQ(ipsec6stat.in_ahauthsucc, 4u);
    }
    EXPECT_EQ(ipsecstat.in_success, 4u);
    EXPECT_EQ(ipsec6stat.in_success, 4u);
    EXPECT_EQ(ipsecstat.out_success, 4u);
    // The counters are cleared after each row, which is what allows the exact fours above.
    ipsecstat = {};
    ipsec6stat = {};
  }
}

// The trailer is padding plus two bytes, pad length and next header. With 3DES, 13 + 2 = 15 needs
// 1 more byte for 16, a trailer of 3, while 15 + 2 = 17 needs 7 for 24, a trailer of 9. Without a
// cipher the unit is 4: 3 + 2 = 5 grows to 8, a trailer of 5.
TEST_F(ipsec_xform, EspTrailersPadToTheRowsBoundary) {
  struct {
    const char *name;
    uint16_t ealg;
    size_t eklen, plen;
    int randpad;
    std::vector<size_t> trailers;
  } cases[] = {
      {"3des, 13 bytes", SADB_EALG_3DESCBC, 24, 13, -1, {3}},
      {"3des, 15 bytes", SADB_EALG_3DESCBC, 24, 15, -1, {9}},
      {"null, 3 bytes", 0, 0, 3, -1, {5}},
      {"3des, 30 bytes, random padding to 64", SADB_EALG_3DESCBC, 24, 30, 64, {2, 10, 18, 26}},
  };
  uint16_t index = 1;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    ip4_esp_randpad = c.randpad;
    sa_spec s;
    s.ealg = c.ealg;
    s.eklen = c.eklen;
    struct ipsec_sa *out = add(s, SADB_DIR_OUT, index++);
    ASSERT_NE(out, nullptr);
    const size_t ivlen = c.eklen > 0 ? 8 : 0;
    std::set<size_t> seen;
    // Random padding adds whole blocks: 30 + 2 is already 32, so the trailers are 2 and then 8
    // bytes more each time. The packet is sent 200 times so that each size turns up, and the set
    // keeps each size once in ascending order.
    for (int i = 0; i < (c.randpad < 0 ? 1 : 200); i++) {
      // The datagram handed down is plen bytes after the IPv4 header.
      const u8v wire = send4(out, payload(c.plen));
      ASSERT_FALSE(wire.empty());
      // These SAs have no digest, so no ICV is subtracted. For 3DES with 13 bytes the packet has
      // 52 bytes, and 52 - 20 - 8 - 8 - 13 leaves 3.
      seen.insert(wire.size() - 20 - 8 - ivlen - c.plen);
    }
    EXPECT_EQ(std::vector<size_t>(seen.begin(), seen.end()), c.trailers);
  }
}

// The steps build on each other: the same good packet is first spoiled, then accepted, then
// replayed, so their order matters. The count of delivered packets reaches 1 at the accepted one
// and must stay there to the end.
TEST_F(ipsec_xform, InputRefusalsAreCountedInTheirWords) {
  sa_spec s{SADB_PROTO_ESP, SADB_EALG_3DESCBC, SADB_AALG_SHA1HMAC, 24, 20, 4};
  struct ipsec_sa *out = add(s, SADB_DIR_OUT, 1);
  struct ipsec_sa *in = add(s, SADB_DIR_IN, 2);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  const u8v good = send4(out, payload(40));

  // A forged ICV: refused, and the window does not move.
  u8v bad = good;
  // The ICV ends the packet, so flipping a bit of the last byte damages only that and leaves
  // header and ciphertext as they were.
  bad.back() ^= 1;
  receive4(bad);
  EXPECT_EQ(ipsecstat.in_espauthfail, 1u);
  EXPECT_TRUE(said("IPv4 ESP input: auth fail"));
  EXPECT_EQ(in->sa_rpl.count, 0u) << "the window moves only after a good ICV";
  // This is accepted only because the spoiled copy with the same sequence number did not advance
  // the window.
  receive4(good);
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_EQ(in->sa_rpl.count, 1u);
  receive4(good);
  EXPECT_EQ(ipsecstat.in_espreplay, 1u);
  EXPECT_TRUE(said("IPv4 ESP input: replay packet"));
  EXPECT_EQ(delivered.size(), 1u);

  // An ESP header at offset 22 (a 2-byte option before it).
  u8v odd(good.begin(), good.begin() + 20);
  odd[0] = 0x46;
  odd.insert(odd.end(), {1, 1, 1, 0});
  odd.insert(odd.end(), good.begin() + 22, good.end());
  // receive4 takes the offset from the header length, which is a multiple of 4, so it could not
  // produce 22. The input routine is therefore called directly.
  struct mbuf *m = packet(odd);
  esp4_input(m, 22);
  EXPECT_TRUE(said("IPv4 ESP input: packet alignment problem (off=22"));

  // Another SPI: no SA.
  u8v other = send4(out, payload(40));
  // The SPI is the first field after the 20-byte IPv4 header, so this changes its top byte and the
  // lookup finds nothing.
  other[20] ^= 0xff;
  receive4(other);
  EXPECT_EQ(ipsecstat.in_nosa, 1u);
  EXPECT_TRUE(said("IPv4 ESP input: no key association found for packet(SPI="));

  // A pad length reaching into the ESP header, under the null row.
  ipsec_sadb_flush();
  // There is no digest in this SA, as an ICV check would refuse the changed packet before its
  // padding was looked at.
  sa_spec n{SADB_PROTO_ESP, 0, 0, 0, 0, 0};
  struct ipsec_sa *nout = add(n, SADB_DIR_OUT, 3);
  ASSERT_NE(add(n, SADB_DIR_IN, 4), nullptr);
  u8v padded = send4(nout, payload(8));
  // Without an ICV the packet ends in pad length and next header. The payload of 8 is sent as 12
  // bytes, 8 of data, 2 of padding and 2 of trailer, so a pad length of 200 reaches far in front
  // of it.
  padded[padded.size() - 2] = 200;
  const uint64_t inval = ipsecstat.in_inval;
  receive4(padded);
  EXPECT_EQ(ipsecstat.in_inval, inval + 1);
  EXPECT_TRUE(said("IPv4 ESP input: bad pad length"));

  // Without the module vector: IPv4 input drops without counting, output fails.
  ipsec_module_unload();
  // The whole structure is copied and compared byte by byte, so a change in any counter shows, not
  // only in the ones named in this case.
  const struct ipsecstat before = ipsecstat;
  receive4(good);
  EXPECT_EQ(memcmp(&before, &ipsecstat, sizeof before), 0) << "nothing counted";
  int error = 0;
  EXPECT_TRUE(send4(nout, payload(8), &error).empty());
  EXPECT_EQ(error, EINVAL);
  EXPECT_EQ(delivered.size(), 1u) << "only the first good packet";
}

// An inbound SA under keys other than the sender's: the ICV fails, the
// packet is dropped and counted, the window stays where it was.
TEST_F(ipsec_xform, AWrongKeyIsDroppedAndCounted) {
  // The sender uses add's default seeds, 0x31 for the cipher key and 0x55 for the digest key. A
  // seed that differs from these gives the receiver another key, while the SPI still matches, so
  // the lookup succeeds and the ICV is what fails.
  struct wrong_case {
    const char *name;
    sa_spec sa;
    uint8_t eseed, aseed;
    bool ah;
  } cases[] = {
      {"esp, another authentication key", {SADB_PROTO_ESP, SADB_EALG_3DESCBC, SADB_AALG_SHA1HMAC, 24, 20, 4}, 0x31, 0x56, false},
      {"esp, both keys other", {SADB_PROTO_ESP, SADB_EALG_3DESCBC, SADB_AALG_SHA1HMAC, 24, 20, 4}, 0x32, 0x56, false},
      {"ah, another key", {SADB_PROTO_AH, 0, SADB_AALG_SHA1HMAC, 0, 20, 4}, 0x31, 0x56, true},
  };
  uint16_t index = 1;
  for (const wrong_case &c : cases) {
    SCOPED_TRACE(c.name);
    ipsecstat = {};
    delivered.clear();
    struct ipsec_sa *out = add(c.sa, SADB_DIR_OUT, index++);
    struct ipsec_sa *in = add(c.sa, SADB_DIR_IN, index++, 2, kSpi, c.eseed, c.aseed);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    const u8v pkt = send4(out, payload(40));
    ASSERT_FALSE(pkt.empty());
    receive4(pkt);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(c.ah ? ipsecstat.in_ahauthfail : ipsecstat.in_espauthfail, 1u);
    EXPECT_TRUE(said(c.ah ? "IPv4 AH input: checksum mismatch, authentication failed" : "IPv4 ESP input: auth fail"));
    EXPECT_EQ(in->sa_rpl.count, 0u);
    // The cases share one SPI, so the SAs of this one must be gone before the next is added, or
    // input could find the wrong key.
    ipsec_sadb_flush();
  }
}

TEST_F(ipsec_xform, AFailedDecryptionLeavesNothingBehind) {
  // No digest is set, so the lengthened packet gets as far as decryption.
  sa_spec s{SADB_PROTO_ESP, SADB_EALG_3DESCBC, 0, 24, 0, 0};
  struct ipsec_sa *out = add(s, SADB_DIR_OUT, 1);
  ASSERT_NE(add(s, SADB_DIR_IN, 2), nullptr);
  u8v wire = send4(out, payload(40));
  // Four bytes more: the payload is no longer a whole number of blocks.
  wire.insert(wire.end(), {0, 0, 0, 0});
  // The total length is raised with the data. The packet was 84 bytes, 20 + 8 + 8 + 48, and
  // becomes 88, so the low byte does not carry into the high one. The ciphertext is now 52 bytes,
  // which 8 does not divide.
  wire[3] = static_cast<uint8_t>(wire[3] + 4);
  // Counted just before input, so the comparison afterwards concerns this one packet and not what
  // sending it allocated.
  const int64_t held = kmem::blocks(M_TEMP);
  receive4(wire);
  EXPECT_TRUE(said("IPv4 ESP input: decrypt fail"));
  EXPECT_EQ(ipsecstat.in_inval, 1u);
  EXPECT_EQ(kmem::blocks(M_TEMP), held) << "no context of the transform is left";
}

TEST_F(ipsec_xform, SharedClusterIsCopiedBeforeEncryption) {
  sa_spec s{SADB_PROTO_ESP, SADB_EALG_3DESCBC, SADB_AALG_SHA1HMAC, 24, 20, 0};
  struct ipsec_sa *out = add(s, SADB_DIR_OUT, 1);
  ASSERT_NE(out, nullptr);
  // The socket buffer's cluster, and the packet's view of it.
  struct mbuf *sb = m_getclust(M_NOWAIT, MT_DATA, 0);
  ASSERT_NE(sb, nullptr);
  const u8v data = payload(600);
  memcpy(mtod(sb, uint8_t *), data.data(), data.size());
  sb->m_len = static_cast<int>(data.size());
  // The copy refers to the same cluster instead of duplicating the bytes, and that second
  // reference is why it is not writable. Encrypting in place would change the data the socket
  // still holds, for example for a retransmission.
  struct mbuf *view = m_copym(sb, 0, M_COPYALL, M_NOWAIT);
  ASSERT_NE(view, nullptr);
  ASSERT_FALSE(m_writable(view));
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  const u8v h = ip4_header(data.size());
  memcpy(mtod(m, uint8_t *), h.data(), h.size());
  m->m_len = 20;
  m->m_next = view;
  m->m_pkthdr.len = static_cast<int>(20 + data.size());
  ASSERT_EQ(ipsec4_output(&m, nullptr, out), 0);
  EXPECT_EQ(u8v(mtod(sb, uint8_t *), mtod(sb, uint8_t *) + sb->m_len), data) << "the socket's copy stays clear";
  // The packet and the socket's buffer are freed separately, since each holds its own reference to
  // whatever storage they share.
  m_freem(m);
  m_freem(sb);
}

// Each check computes the ICV of two packets that differ in one field. Equal results mean the
// field is replaced by zeros before signing, and different results mean it is covered.
TEST_F(ipsec_xform, AhIcvCountsMutableFieldsAsZeros) {
  sa_spec s{SADB_PROTO_AH, 0, SADB_AALG_SHA1HMAC, 0, 20, 0};
  struct ipsec_sa *sa = add(s, SADB_DIR_OUT, 1);
  ASSERT_NE(sa, nullptr);
  const struct ah_algorithm *a = ah_algorithm_lookup(SADB_AALG_SHA1HMAC);
  // The ICV of an IPv4 packet carrying AH (ICV field zero) behind options.
  auto icv4 = [&](const u8v &opts, int *error) {
    u8v ah(24, 0);
    ah[0] = 17;
    // AH gives its length in 32-bit words less 2: 12 fixed bytes and a 12-byte ICV are 24 bytes or
    // 6 words, hence 4.
    ah[1] = 4;
    u8v hdr = ip4_header(24 + 8, 51, opts);
    u8v b = hdr;
    b.insert(b.end(), ah.begin(), ah.end());
    const u8v d = payload(8);
    b.insert(b.end(), d.begin(), d.end());
    struct mbuf *m = packet(b);
    uint8_t sum[AH_ICVBUF] = {};
    *error = ah4_calccksum(m, sum, 12, a, sa);
    m_freem(m);
    return u8v(sum, sum + 12);
  };
  int e1, e2;
  const u8v ra1 = icv4({148, 4, 0, 0}, &e1), ra2 = icv4({148, 4, 0, 1}, &e2);
  EXPECT_EQ(e1 | e2, 0);
  EXPECT_NE(ra1, ra2) << "a router alert is signed";
  // Both the pointer byte and the four data bytes differ, yet the ICV must not, because routers on
  // the way rewrite them.
  const u8v ts1 = icv4({68, 8, 5, 0, 1, 2, 3, 4}, &e1), ts2 = icv4({68, 8, 9, 0, 9, 9, 9, 9}, &e2);
  EXPECT_EQ(e1 | e2, 0);
  EXPECT_EQ(ts1, ts2) << "a timestamp counts as zeros";
  // A length counts the option's own type and length bytes, so 1 cannot be right, and a loop that
  // advanced by it would lose its place among the options.
  icv4({7, 1, 0, 0}, &e1);
  EXPECT_EQ(e1, EINVAL) << "an option of length 1";
  EXPECT_TRUE(said("ah4_calccksum: invalid IP option (type=07 len=01)"));

  // IPv6 destination options: bit 0x20 of the type zeroes the data.
  auto icv6 = [&](uint8_t type, uint8_t val) {
    // An 8-byte destination options header: next header 51 for AH, length 0 for no further 8-byte
    // units, then one option with 4 data bytes. Each call varies only those data bytes.
    u8v opts = {51, 0, type, 4, val, val, val, val};
    u8v ah(24, 0);
    ah[0] = 17;
    ah[1] = 4;
    u8v b = ip6_header(8 + 24 + 8, 60);
    b.insert(b.end(), opts.begin(), opts.end());
    b.insert(b.end(), ah.begin(), ah.end());
    const u8v d = payload(8);
    b.insert(b.end(), d.begin(), d.end());
    struct mbuf *m = packet(b);
    uint8_t sum[AH_ICVBUF] = {};
    EXPECT_EQ(ah6_calccksum(m, sum, 12, a, sa), 0);
    m_freem(m);
    return u8v(sum, sum + 12);
  };
  // 0x3e has bit 0x20 set and 0x1e does not; otherwise the two types are the same, so that bit
  // alone decides the outcome.
  EXPECT_EQ(icv6(0x3e, 1), icv6(0x3e, 2)) << "may change en route";
  EXPECT_NE(icv6(0x1e, 1), icv6(0x1e, 2)) << "fixed in transit";
}

TEST_F(ipsec_xform, AhInputChecksAndSequenceNumbers) {
  sa_spec s{SADB_PROTO_AH, 0, SADB_AALG_SHA1HMAC, 0, 20, 4};
  struct ipsec_sa *out = add(s, SADB_DIR_OUT, 1);
  struct ipsec_sa *in = add(s, SADB_DIR_IN, 2);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  u8v first = send4(out, payload(16));
  // The AH header starts at 20 and its sequence number 8 bytes further on, so byte 31 is the
  // number's lowest byte.
  EXPECT_EQ(first[20 + 8 + 3], 1) << "sequence 1 goes first";
  struct {
    const char *name;
    // Offsets count from the IPv4 header: byte 20 is AH's next header, 21 its length, and the ICV
    // fills 32 to 43, so byte 35 lies inside it. A length of 5 claims (5 + 2) * 4 = 28 bytes,
    // which leaves 16 for the ICV where 12 are due.
    std::function<void(u8v &)> change;
    uint64_t ipsecstat::*counter;
    const char *words;
  } cases[] = {
      {"payload length 5 for a 12-byte ICV", [](u8v &b) { b[21] = 5; }, &ipsecstat::in_inval,
       "IPv4 AH input: sum length mismatch (16 should be 12)"},
      {"inner IPv4 behind a plain header", [](u8v &b) { b[20] = 4; }, &ipsecstat::in_inval, nullptr},
      {"a forged ICV", [](u8v &b) { b[35] ^= 1; }, &ipsecstat::in_ahauthfail,
       "IPv4 AH input: checksum mismatch, authentication failed"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each change is made to a fresh copy, so one case does not carry over to the next and the
    // original can still be accepted afterwards.
    u8v b = first;
    c.change(b);
    const uint64_t before = ipsecstat.*c.counter;
    receive4(b);
    EXPECT_EQ(ipsecstat.*c.counter, before + 1);
    if (c.words != nullptr) EXPECT_TRUE(said(c.words));
    EXPECT_TRUE(delivered.empty());
  }
  EXPECT_EQ(in->sa_rpl.count, 0u);
  receive4(first);
  ASSERT_EQ(delivered.size(), 1u) << "payload length 4 passes for HMAC-SHA-1";
  // A replay is refused before the ICV is computed.
  const uint64_t hist = ipsecstat.in_ahhist[SADB_AALG_SHA1HMAC];
  receive4(first);
  EXPECT_EQ(ipsecstat.in_ahreplay, 1u);
  // The digest's use count has not moved, which shows that the sequence check came first.
  EXPECT_EQ(ipsecstat.in_ahhist[SADB_AALG_SHA1HMAC], hist);
  // VRRP in AH goes to raw IP unverified: nothing of AH is counted.
  u8v vrrp = first;
  // Only AH's next-header byte changes, to 112. The packet still arrives as protocol 51, so AH
  // input receives it and has to pass it on itself.
  vrrp[20] = 112;
  const struct ipsecstat before = ipsecstat;
  const uint32_t noproto = ipstat.ips_noproto;
  receive4(vrrp);
  EXPECT_EQ(memcmp(&before, &ipsecstat, sizeof before), 0);
  EXPECT_EQ(ipstat.ips_noproto, noproto + 1) << "raw IP had no socket for it";
  // An exhausted counter refuses without the wrap bit.
  out->sa_rpl.count = 0xFFFFFFFFu;
  int error = 0;
  EXPECT_TRUE(send4(out, payload(4), &error).empty());
  EXPECT_EQ(error, EINVAL);
  EXPECT_TRUE(said("IPv4 AH output: replay counter overflowed"));
  // Without an SA, or with one that has no digest, the estimate is 28 bytes. A known digest gives
  // the exact 12 + 12 = 24, so the fallback is the larger of the two.
  EXPECT_EQ(ah_hdrsiz(nullptr), 28u);
  sa_spec sha256{SADB_PROTO_AH, 0, SADB_AALG_SHA2_256, 0, 32, 0};
  EXPECT_EQ(ah_hdrsiz(add(sha256, SADB_DIR_OUT, 3)), 24u);
  sa_spec nokey{SADB_PROTO_AH, 0, 0, 0, 0, 0};
  EXPECT_EQ(ah_hdrsiz(add(nokey, SADB_DIR_OUT, 4)), 28u);
}

// A verified packet goes on even when no memory is left to name its SA:
// untagged, it counts as received in the clear.
TEST_F(ipsec_xform, AVerifiedPacketWithoutMemoryForItsTagIsDeliveredUntagged) {
  // Neither SA has a replay window, because the same bytes are received again and again while the
  // failing allocation is searched for.
  for (const sa_spec &s : {sa_spec{SADB_PROTO_AH, 0, SADB_AALG_SHA1HMAC, 0, 20, 0},
                           sa_spec{SADB_PROTO_ESP, SADB_EALG_3DESCBC, SADB_AALG_SHA1HMAC, 24, 20, 0}}) {
    SCOPED_TRACE(s.proto);
    ipsec_sadb_flush();
    struct ipsec_sa *out = add(s, SADB_DIR_OUT, 1);
    ASSERT_NE(add(s, SADB_DIR_IN, 2), nullptr);
    const u8v wire = send4(out, payload(32));
    ASSERT_FALSE(wire.empty());
    delivered.clear();
    delivered_tagged.clear();
    receive4(wire);
    // Shows that the tag is there under normal conditions; otherwise a missing tag below would
    // prove nothing.
    ASSERT_EQ(delivered_tagged, std::vector<bool>{true}) << "with memory, the SA is named";
    bool untagged = false;
    // Which allocation belongs to the tag is not fixed, so the first, second and later ones are
    // made to fail in turn, up to the eighth, until a packet comes through without its tag.
    for (int nth = 1; nth <= 8 && !untagged; nth++) {
      delivered.clear();
      delivered_tagged.clear();
      // The packet is built before the failure is armed, so its own buffers do not use up the
      // count.
      struct mbuf *m = packet(wire);
      kmem::fail_once(nth);
      if (s.proto == SADB_PROTO_ESP)
        esp4_input(m, 20);
      else
        ah4_input(m, 20);
      kmem::fail_from(0);
      // True only for exactly one delivery without a tag. If the failed allocation made input drop
      // the packet, the vector is empty and the search goes on.
      untagged = delivered_tagged == std::vector<bool>{false};
    }
    EXPECT_TRUE(untagged) << "a failed tag leaves the packet delivered";
  }
}

TEST_F(ipsec_xform, AhSignsTheFinalDestinationOfASourceRoute) {
  sa_spec s{SADB_PROTO_AH, 0, SADB_AALG_SHA1HMAC, 0, 20, 0};
  struct ipsec_sa *out = add(s, SADB_DIR_OUT, 1);
  ASSERT_NE(out, nullptr);
  // Loose source route through 10.9.9.9 to 10.7.7.7, then an end.
  const u8v lsrr = {131, 11, 4, 10, 9, 9, 9, 10, 7, 7, 7, 0};
  const u8v data = payload(8);
  const u8v wire = send4(out, data, nullptr, lsrr);
  ASSERT_FALSE(wire.empty());
  EXPECT_TRUE(ip4_sum_ok(wire));
  EXPECT_EQ(u8v(wire.begin() + 16, wire.begin() + 20), (u8v{10, 0, 0, 2})) << "sent to its own destination";
  // Rebuilds what the sender must have signed: the last address of the route, option bytes 7 to
  // 10, as destination, and zeros in place of the ICV. With 12 bytes of options AH starts at 32,
  // so its ICV is at 44 to 55.
  u8v signed_as = wire;
  std::copy(lsrr.begin() + 7, lsrr.begin() + 11, signed_as.begin() + 16);
  std::fill(signed_as.begin() + 32 + 12, signed_as.begin() + 32 + 24, 0);
  struct mbuf *m = packet(signed_as);
  uint8_t sum[AH_ICVBUF];
  ASSERT_EQ(ah4_calccksum(m, sum, 12, ah_algorithm_lookup(SADB_AALG_SHA1HMAC), out), 0);
  m_freem(m);
  EXPECT_EQ(u8v(sum, sum + 12), u8v(wire.begin() + 44, wire.begin() + 56));
}

TEST_F(ipsec_xform, TunnelHeadersAndOverheads) {
  sa_spec s{SADB_PROTO_ESP, SADB_EALG_3DESCBC, SADB_AALG_SHA1HMAC, 24, 20, 0};
  struct ipsec_sa *sa = add(s, SADB_DIR_OUT, 1);
  ASSERT_NE(sa, nullptr);
  const size_t esp = esp_hdrsiz(sa);
  // 17 is the 8-byte ESP header and the longest trailer an 8-byte block needs, 9 bytes; 8 for the
  // vector and 12 for the ICV bring the estimate to 37.
  EXPECT_EQ(esp, 17u + 8 + 12);
  // A tunnel between 192.0.2.1 and 192.0.2.2 (outer) or 2001:db8::1, ::2.
  sa->sa_mode = SADB_MODE_TUNNEL;
  const uint8_t src4[4] = {192, 0, 2, 1}, dst4[4] = {192, 0, 2, 2};
  // An IPv4 address lies 4 bytes into its socket address, after length, family and port.
  memcpy(sa->sa_local + 4, src4, 4);
  memcpy(sa->sa_remote + 4, dst4, 4);
  EXPECT_EQ(ipsec_hdrsiz(sa), esp + 20);
  // The rows show what each setting does to the outer don't-fragment bit: 0 clears it, 1 sets it
  // and 2 copies the inner one. Rows 0 and 1 give the inner header the opposite value, so a plain
  // copy would fail them.
  struct {
    int dfbit;
    uint8_t inner_off;
    uint8_t outer_off;
  } df[] = {{0, 0x40, 0x00}, {1, 0x00, 0x40}, {2, 0x40, 0x40}, {2, 0x00, 0x00}};
  const u8v opts = {1, 1, 1, 0};
  for (auto &c : df) {
    SCOPED_TRACE(c.dfbit);
    ip4_ipsec_dfbit = c.dfbit;
    const u8v data = payload(20);
    u8v hdr = ip4_header(data.size(), 17, opts);
    hdr[6] = c.inner_off;
    struct mbuf *m = chain(hdr, data);
    ASSERT_EQ(ipsec4_output(&m, nullptr, sa), 0);
    const u8v w = flat(m);
    m_freem(m);
    // The outer header is a new one without options, so its length is back to 20 bytes, and its
    // TTL is 64 rather than the inner 33.
    EXPECT_EQ(w[0], 0x45) << "the options stay inner";
    EXPECT_EQ(w[8], 64);
    EXPECT_EQ(w[9], 50);
    EXPECT_EQ(w[6] & 0x40, c.outer_off);
    EXPECT_EQ(u8v(w.begin() + 12, w.begin() + 20), (u8v{192, 0, 2, 1, 192, 0, 2, 2}));
    EXPECT_TRUE(ip4_sum_ok(w));
  }
  // An IPv6 tunnel source under IPv4 traffic.
  sa->sa_local[1] = 28;
  int error = 0;
  EXPECT_TRUE(send4(sa, payload(8), &error).empty());
  EXPECT_EQ(error, EAFNOSUPPORT);
  EXPECT_TRUE(said("Ipsec4 Output: family mismatched between inner and outer spi=4660"));

  // IPv6 in IPv6: next header 41, the inner link-local scope cleared.
  sa->sa_src6[0] = sa->sa_dst6[0] = 28;
  sa->sa_src6[1] = sa->sa_dst6[1] = 28;
  sa->sa_src6[8] = sa->sa_dst6[8] = 0x20;
  sa->sa_src6[23] = 1;
  sa->sa_dst6[23] = 2;
  sa->sa_remote[1] = 0;
  // With the IPv4 peer's family cleared and the IPv6 ends filled in, the estimate counts a 40-byte
  // outer header: 37 + 40 = 77.
  EXPECT_EQ(ipsec_hdrsiz(sa), esp + 40);
  const u8v data = payload(24);
  u8v hdr = ip6_header(data.size());
  hdr[8] = 0xfe, hdr[9] = 0x80, hdr[10] = 0, hdr[11] = 5;  // an embedded scope
  struct mbuf *m = chain(hdr, data);
  struct ipsec6_output_state st = {m, nullptr, nullptr};
  ASSERT_EQ(ipsec6_output_tunnel(&st, sa, 0), 0);
  // Output also reports where the packet goes next. That is the tunnel's far end, not the inner
  // destination.
  EXPECT_EQ(st.dst, sa->sa_dst6);
  u8v w = flat(st.m);
  m_freem(st.m);
  EXPECT_EQ(w[6], 50);
  EXPECT_EQ(w[7], 64);
  EXPECT_EQ(static_cast<size_t>(w[4] << 8 | w[5]), w.size() - 40);
  ASSERT_NE(add(s, SADB_DIR_IN, 2), nullptr);
  // Input finds SAs by SPI and protocol, and the SPI is passed in network byte order, as it stands
  // in the packet.
  struct ipsec_sa *in = ipsec6_sadb_inbound_lookup(htonl(kSpi), 50);
  ASSERT_NE(in, nullptr);
  // Decrypted on the far side: the inner header with its scope cleared.
  in->sa_mode = SADB_MODE_TRANSPORT;
  u8v left;
  EXPECT_EQ(receive6(w, &left), 41);
  // What is left is the outer header, the inner header and the data, 40 + 40 + 24 bytes. Bytes 50
  // and 51 are therefore where the sender's scope had been in the inner source address.
  ASSERT_GE(left.size(), 80u);
  EXPECT_EQ(left[40 + 10], 0);
  EXPECT_EQ(left[40 + 11], 0);
  EXPECT_EQ(left[40 + 6], 17);
  EXPECT_EQ(u8v(left.begin() + 80, left.end()), data);
  sa->sa_src6[1] = 2;
  st = {chain(ip6_header(data.size()), data), nullptr, nullptr};
  EXPECT_EQ(ipsec6_output_tunnel(&st, sa, 0), EAFNOSUPPORT);
}

// A socket of a family with its PCB, bound to SAs by peer.
struct bound {
  struct domain dom = {};
  struct protosw proto = {};
  struct socket so = {};
  struct inpcb inp = {};
  explicit bound(int af) {
    dom.dom_family = af;
    proto.pr_domain = &dom;
    proto.pr_protocol = 17;
    so.so_proto = &proto;
    so.so_sainfo =
        static_cast<struct ipsec_sainfo *>(kern_malloc(sizeof(struct ipsec_sainfo), M_SECA, M_NOWAIT | M_ZERO));
    ipsec_init_sainfo_tree(so.so_sainfo);
    inp.socket = &so;
  }
  ~bound() {
    // The tree's entries go first, because freeing the record would lose the way to them.
    ipsec_delete_sainfo_tree(so.so_sainfo);
    kern_free(so.so_sainfo, M_SECA);
  }
  // Binds the SA name to a peer address (the destination of what is sent,
  // the source of what is received).
  int to(const uint8_t *dst, size_t alen, const std::string &name, uint16_t flags = IPSEC_SAINFO_F_ADDR) {
    // The request is laid out by hand: operation, flags, a key of fixed size with the address 8
    // bytes in, then the SA's name. The zeroed buffer ends the name and leaves the unused bytes
    // zero, so shorter IPv4 addresses need nothing more.
    u8v v(IPSEC_SAINFO_LEN, 0);
    const uint16_t op = IPSEC_SAINFO_ADD;
    memcpy(v.data(), &op, 2);
    memcpy(v.data() + 2, &flags, 2);
    memcpy(v.data() + 4 + 8, dst, alen);
    memcpy(v.data() + 4 + IPSEC_SAINFO_KEYLEN, name.data(), name.size());
    return ipsec_set_sainfo_in_sock(&so, v.data());
  }
};

// A transport's overhead question: the socket's SA for the packet's
// addresses decides, nothing without a packet, a PCB or its socket.
TEST_F(ipsec_xform, HeaderSizesOfASocketsPackets) {
  sa_spec esp{SADB_PROTO_ESP, SADB_EALG_3DESCBC, SADB_AALG_SHA1HMAC, 24, 20, 0};
  sa_spec ah{SADB_PROTO_AH, 0, SADB_AALG_SHA2_256, 0, 32, 0};
  struct ipsec_sa *esp4 = add(esp, SADB_DIR_OUT, 1);
  // Made for family 28 and with an SPI of its own, so the two SAs differ in everything a lookup
  // might use.
  struct ipsec_sa *ah6 = add(ah, SADB_DIR_OUT, 2, 28, kSpi + 1);
  ASSERT_NE(esp4, nullptr);
  ASSERT_NE(ah6, nullptr);
  bound s4(AF_INET), s6(AF_INET6);
  const u8v h4 = ip4_header(20), h6 = ip6_header(20);
  ASSERT_EQ(s4.to(&h4[16], 4, "out1"), 0);
  ASSERT_EQ(s6.to(&h6[24], 16, "out2"), 0);
  const size_t ah_size = ah_hdrsiz(ah6);
  EXPECT_EQ(ah_size, 12u + 12) << "the header and an ICV of 96 bits";
  struct mbuf *m4 = chain(h4, payload(20)), *m6 = chain(h6, payload(20));
  EXPECT_EQ(ipsec4_hdrsiz(m4, 2, &s4.inp), static_cast<int>(esp_hdrsiz(esp4)));
  EXPECT_EQ(ipsec6_hdrsiz(m6, 2, &s6.inp), static_cast<int>(ah_size));
  // In tunnel mode the outer header counts as well.
  ah6->sa_mode = SADB_MODE_TUNNEL;
  ah6->sa_dst6[0] = 28, ah6->sa_dst6[1] = 28;
  // 12 + 12 for AH and 40 for the outer IPv6 header make 64.
  EXPECT_EQ(ipsec6_hdrsiz(m6, 2, &s6.inp), static_cast<int>(ah_size + 40));
  ah6->sa_mode = SADB_MODE_TRANSPORT;
  // No SA for another destination, nor without a packet, PCB or socket.
  struct mbuf *other = chain(ip4_header(20), payload(20));
  // Changes the last byte of the destination from 2 to 9, an address the socket has no entry for.
  mtod(other, uint8_t *)[19] = 9;
  EXPECT_EQ(ipsec4_hdrsiz(other, 2, &s4.inp), 0);
  m_freem(other);
  EXPECT_EQ(ipsec4_hdrsiz(nullptr, 2, &s4.inp), 0);
  EXPECT_EQ(ipsec6_hdrsiz(nullptr, 2, &s6.inp), 0);
  EXPECT_EQ(ipsec4_hdrsiz(m4, 2, nullptr), 0);
  EXPECT_EQ(ipsec6_hdrsiz(m6, 2, nullptr), 0) << "the IPv6 transit check passes no PCB";
  s6.inp.socket = nullptr;
  EXPECT_EQ(ipsec6_hdrsiz(m6, 2, &s6.inp), 0);
  m_freem(m4);
  m_freem(m6);
}

// A next hop leaving by unit 7 with the MTU given, its route
// 2001:db8::/64; the forwarded packet carries the socket bound to its SA
// as the transit path hands it over.
struct transit6 {
  ifd_t dev{};
  ifl_t ifl{};
  iff_t iff{};
  alignas(8) uint8_t rtbuf[sizeof(rtentry) + 16] = {};
  rtentry *rt = reinterpret_cast<rtentry *>(rtbuf);
  rnh_t nh{};
  explicit transit6(uint32_t mtu) {
    ifl.ifl_index = 7;
    ifl.ifl_dev = &dev;
    iff.iff_ifl = &ifl;
    iff.iff_mtu = mtu;
    rt->rt_plen = 64;
    nh.rnh_iff = &iff;
    nh.rnh_rt = rt;
  }
};

TEST_F(ipsec_xform, ForwardedIpv6TakesTheSocketsAssociation) {
  sa_spec s{SADB_PROTO_ESP, SADB_EALG_3DESCBC, SADB_AALG_SHA1HMAC, 24, 20, 0};
  struct ipsec_sa *sa = add(s, SADB_DIR_OUT, 1, 28);
  ASSERT_NE(sa, nullptr);
  bound so(AF_INET6);
  const u8v h = ip6_header(100);
  // Clear traffic from peers it names no SA for may pass.
  ASSERT_EQ(so.to(&h[24], 16, "out1", IPSEC_SAINFO_F_ADDR | IPSEC_SAINFO_F_CLEAR), 0);
  auto forward = [&](transit6 &t, size_t datalen, struct mbuf **kept = nullptr) {
    struct mbuf *m = chain(ip6_header(datalen), payload(datalen));
    m->m_pkthdr.rcvif = 3;
    EXPECT_EQ(ipsec_set_so_in_mbuf(m, &so.so), 0);
    // A result of 1 means the caller still owns the packet and it may go out; 0 means the check
    // has already disposed of it. Freeing after a 0 would therefore free it twice.
    int r = ip6_forward_check(&t.nh, m, 1, nullptr);
    if (r == 1 && kept != nullptr) *kept = m;
    else if (r == 1) m_freem(m);
    return r;
  };
  // From here on, IPv6 output and ICMPv6 errors are recorded instead of sent. The switch is
  // global, so it is turned off again at the end.
  ip6_capture = true;
  ip6_sent.clear();
  icmp6_errors.clear();

  // Transport mode: the packet goes on protected, hop limit decremented.
  transit6 wide(1500);
  struct mbuf *m = nullptr;
  ASSERT_EQ(forward(wide, 100, &m), 1);
  u8v w = flat(m);
  m_freem(m);
  EXPECT_EQ(w[6], 50);
  EXPECT_EQ(w[7], 63);
  EXPECT_GT(w.size(), 140u);
  // 100 bytes and the 2-byte trailer pad to 104, and with header, vector and ICV the packet has 40
  // + 8 + 8 + 104 + 12 = 172 bytes. The estimate allows for 177, as it assumes the longest
  // padding.
  EXPECT_LE(w.size(), 140 + esp_hdrsiz(sa)) << "grown by the ESP overhead at most";
  // Too big once protected: the MTU reported leaves room for the overhead.
  transit6 narrow(1400);
  // The packet is exactly 1400 bytes and would fit unprotected; only the ESP overhead makes it too
  // big. The sender is told 1400 - 37 = 1363.
  EXPECT_EQ(forward(narrow, 1400 - 40), 0);
  ASSERT_EQ(icmp6_errors.size(), 1u);
  EXPECT_EQ(icmp6_errors[0].first, 2);
  EXPECT_EQ(icmp6_errors[0].second, 1400 - static_cast<uint32_t>(esp_hdrsiz(sa)));
  icmp6_errors.clear();
  // Never below the minimum MTU.
  transit6 minimal(1290);
  EXPECT_EQ(forward(minimal, 1290 - 40), 0);
  ASSERT_EQ(icmp6_errors.size(), 1u);
  // 1290 - 37 would be 1253, below the 1280 bytes that every IPv6 link must carry, so 1280 is
  // reported instead.
  EXPECT_EQ(icmp6_errors[0].second, 1280u);
  icmp6_errors.clear();

  // Tunnel mode: the encapsulated packet is sent on by IPv6 output as
  // forwarded traffic, and the check says the packet is gone.
  sa->sa_mode = SADB_MODE_TUNNEL;
  sa->sa_src6[0] = sa->sa_dst6[0] = 28;
  sa->sa_src6[1] = sa->sa_dst6[1] = 28;
  sa->sa_src6[8] = sa->sa_dst6[8] = 0x20;
  sa->sa_src6[9] = sa->sa_dst6[9] = 0x01;
  sa->sa_src6[23] = 0x11;
  sa->sa_dst6[23] = 0x22;
  // Here 0 does not mean a loss: the encapsulated packet went to IPv6 output, and the recorded
  // entry is the evidence.
  EXPECT_EQ(forward(wide, 100), 0);
  ASSERT_EQ(ip6_sent.size(), 1u);
  EXPECT_EQ(ip6_sent[0].second, IP6_FORWARDING);
  const u8v &outer = ip6_sent[0].first;
  EXPECT_EQ(outer[6], 50);
  EXPECT_EQ(outer[23], 0x11);
  EXPECT_EQ(outer[39], 0x22);
  EXPECT_TRUE(icmp6_errors.empty());
  // A failing tunnel output drops the packet; errors other than the
  // packet's own fate are shown.
  sa->sa_src6[1] = 2;
  ip6_sent.clear();
  EXPECT_EQ(forward(wide, 100), 0);
  EXPECT_TRUE(ip6_sent.empty());
  // 47 is EAFNOSUPPORT, the same error the tunnel case gets from an IPv4 source family in an IPv6
  // tunnel.
  EXPECT_NE(kout().find("ip6_output (ipsec): error code 47\n"), std::string::npos);
  sa->sa_src6[1] = 28;

  // Bound for another destination only, with clear traffic allowed: the
  // packet leaves as it came.
  bound other(AF_INET6);
  const uint8_t elsewhere[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  ASSERT_EQ(other.to(elsewhere, 16, "out1", IPSEC_SAINFO_F_ADDR | IPSEC_SAINFO_F_CLEAR), 0);
  struct mbuf *m2 = chain(ip6_header(100), payload(100));
  ASSERT_EQ(ipsec_set_so_in_mbuf(m2, &other.so), 0);
  ASSERT_EQ(ip6_forward_check(&wide.nh, m2, 1, nullptr), 1);
  // The next header is still UDP, so nothing was wrapped around the packet.
  EXPECT_EQ(flat(m2)[6], 17);
  EXPECT_EQ(ipsec_peek_so_in_mbuf(m2), nullptr) << "the socket is taken off the packet";
  m_freem(m2);
  // Bound to the sender: the clear packet fails the inbound check, silently.
  bound strict(AF_INET6);
  // Offset 8 is the source address, and the flag that allows clear traffic is left out, so this
  // sender's packets must arrive protected.
  ASSERT_EQ(strict.to(&h[8], 16, "out1"), 0);
  struct mbuf *m3 = chain(ip6_header(100), payload(100));
  ASSERT_EQ(ipsec_set_so_in_mbuf(m3, &strict.so), 0);
  EXPECT_EQ(ip6_forward_check(&wide.nh, m3, 1, nullptr), 0);
  EXPECT_TRUE(ip6_sent.empty());
  EXPECT_TRUE(icmp6_errors.empty());
  ip6_capture = false;
}

TEST_F(ipsec_xform, PacketTooBigReachesThePathMtuOnlyForAKnownSpi) {
  sa_spec s{SADB_PROTO_ESP, SADB_EALG_3DESCBC, SADB_AALG_SHA1HMAC, 24, 20, 0};
  ASSERT_NE(add(s, SADB_DIR_IN, 1), nullptr);
  sa_spec a{SADB_PROTO_AH, 0, SADB_AALG_SHA1HMAC, 0, 20, 0};
  ASSERT_NE(add(a, SADB_DIR_IN, 2, 2, kSpi + 1), nullptr);
  // The ICMPv6 message: header, then the offending packet's IPv6 header
  // (its destination 32 bytes in) and the start of its ESP or AH header.
  u8v icmp(8, 0);
  const u8v inner = ip6_header(24, 50);
  icmp.insert(icmp.end(), inner.begin(), inner.end());
  uint8_t src6[28] = {28, 28};
  struct {
    const char *name;
    bool ah;
    uint32_t spi;
    int cmd;
    bool noticed;
  } cases[] = {{"ESP, known SPI", false, kSpi, PRC6_MSGSIZE, true}, {"ESP, another SPI", false, kSpi + 9, PRC6_MSGSIZE, false},
               {"ESP, not a size report", false, kSpi, 3, false}, {"AH, known SPI", true, kSpi + 1, PRC6_MSGSIZE, true},
               {"AH, the ESP SA's SPI", true, kSpi, PRC6_MSGSIZE, false}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The SPI is at a different place in each header: at the start for ESP, and 4 bytes in for AH,
    // after next header, length and a reserved field.
    u8v hdr(c.ah ? 12 : 8, 0);
    const uint32_t spi = htonl(c.spi);
    memcpy(hdr.data() + (c.ah ? 4 : 0), &spi, 4);
    u8v pkt = icmp;
    pkt.insert(pkt.end(), hdr.begin(), hdr.end());
    struct mbuf *m = packet(pkt);
    struct ip6ctlparam cp = {};
    cp.ip6c_m = m;
    cp.ip6c_icmp6 = mtod(m, uint8_t *);
    cp.ip6c_ip6 = mtod(m, uint8_t *) + 8;
    // 8 bytes of ICMPv6 and 40 of the quoted IPv6 header come before the quoted ESP or AH header.
    cp.ip6c_off = 48;
    cp.ip6c_mtu = 1280;
    if (c.ah)
      ah6_ctlinput(c.cmd, reinterpret_cast<struct sockaddr *>(src6), &cp);
    else
      esp6_ctlinput(c.cmd, reinterpret_cast<struct sockaddr *>(src6), &cp);
    const u8v dst(inner.begin() + 24, inner.end());
    // The parameters start as zeros, so the final destination equals the quoted packet's only if
    // the handler accepted the report and filled it in. The last row shows that an SPI known for
    // ESP does not count for AH.
    EXPECT_EQ(u8v(cp.ip6c_finaldst, cp.ip6c_finaldst + 16) == dst, c.noticed);
    m_freem(m);
  }
}

// Two digits per byte after a "0x" prefix, so {0x0f, 0xa0} gives "0x0fa0". Where tshark prints
// bare digits, the callers cut off the first two characters.
std::string hex(const uint8_t *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s = "0x";
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// tshark, given the SAs, decrypts every ESP packet the kernel sends and
// finds its ICV good: four ciphers under four digests, IPv4 and IPv6,
// transport and tunnel mode.
// tshark's fields of raw IP frames, decrypted and authenticated under the
// SAs of the esp_sa table entries in `uat`.
bool tshark_esp(const std::vector<u8v> &frames, const std::string &uat, const std::string &fields, std::string *got) {
  // The process number keeps test runs that happen at the same time from writing to one file.
  // False is returned only when the capture cannot be written, and then *got is left alone.
  const std::string path = "/tmp/ipsec_xform_" + std::to_string(getpid()) + ".pcap";
  if (!ipt::write_pcap(path, 101, frames)) return false;
  *got = ipt::tshark_fields(
      path,
      "-o esp.enable_encryption_decode:TRUE -o esp.enable_authentication_check:TRUE -o udp.try_heuristic_first:FALSE" +
          uat,
      fields);
  unlink(path.c_str());
  return true;
}

TEST_F(ipsec_xform, TsharkDecryptsWhatTheKernelSends) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  // The names must match tshark's own spelling of the algorithms exactly, since they go into its
  // SA table as text.
  struct cipher {
    uint16_t alg;
    size_t klen;
    const char *name;
  } ciphers[] = {{SADB_EALG_DESCBC, 8, "DES-CBC [RFC2405]"},
                 {SADB_EALG_3DESCBC, 24, "TripleDES-CBC [RFC2451]"},
                 {SADB_EALG_BLOWFISHCBC, 16, "BLOWFISH-CBC [RFC2451]"},
                 {SADB_EALG_CAST128CBC, 16, "CAST5-CBC [RFC2144]"}};
  struct digest {
    uint16_t alg;
    size_t klen;
    const char *name;
  } digests[] = {{SADB_AALG_MD5HMAC, 16, "HMAC-MD5-96 [RFC2403]"},
                 {SADB_AALG_SHA1HMAC, 20, "HMAC-SHA-1-96 [RFC2404]"},
                 {SADB_AALG_SHA2_256, 32, "HMAC-SHA-256-96 [draft-ietf-ipsec-ciph-sha-256-00]"},
                 {SADB_AALG_RIPEMD160HMAC, 20, "MAC-RIPEMD-160-96 [RFC2857]"}};
  std::vector<u8v> frames;
  std::string uat, want;
  uint16_t index = 1;
  // Raised before each use, so the 64 SAs get 0x2001 to 0x2040. With an SPI for every frame, each
  // table entry applies to one frame only.
  uint32_t spi = 0x2000;
  // A UDP datagram from port 4000 to 5000 with 20 bytes of data.
  u8v udp = {0x0f, 0xa0, 0x13, 0x88, 0, 28, 0, 0};
  const u8v body = payload(20);
  udp.insert(udp.end(), body.begin(), body.end());
  for (const cipher &c : ciphers) {
    for (const digest &d : digests) {
      for (int mode = 0; mode < 4; mode++) {  // IPv4, IPv6; transport, tunnel
        // Bit 0 chooses IPv6 and bit 1 the tunnel: 0 is IPv4 transport, 1 IPv6 transport, 2 IPv4
        // tunnel and 3 IPv6 tunnel.
        const bool v6 = mode & 1, tunnel = mode & 2;
        sa_spec s{SADB_PROTO_ESP, c.alg, d.alg, c.klen, d.klen, 0};
        struct ipsec_sa *sa = add(s, SADB_DIR_OUT, index++, 2, ++spi);
        ASSERT_NE(sa, nullptr);
        struct mbuf *m = nullptr;
        int error;
        if (!v6) {
          m = chain(ip4_header(udp.size()), udp);
          if (tunnel) {
            sa->sa_mode = SADB_MODE_TUNNEL;
            const uint8_t a[4] = {192, 0, 2, 1}, b[4] = {192, 0, 2, 2};
            memcpy(sa->sa_local + 4, a, 4);
            memcpy(sa->sa_remote + 4, b, 4);
          }
          error = ipsec4_output(&m, nullptr, sa);
        } else {
          m = chain(ip6_header(udp.size()), udp);
          if (tunnel) {
            sa->sa_mode = SADB_MODE_TUNNEL;
            for (uint8_t *a : {sa->sa_src6, sa->sa_dst6}) {
              a[0] = a[1] = 28;
              a[8] = 0x20, a[9] = 0x01, a[10] = 0x0d, a[11] = 0xb8;
            }
            sa->sa_src6[23] = 1;
            sa->sa_dst6[23] = 2;
            struct ipsec6_output_state st = {m, nullptr, nullptr};
            error = ipsec6_output_tunnel(&st, sa, 0);
            // Encapsulation may put a new buffer in front, so the packet to record is the one in
            // the state, not the one passed in.
            m = st.m;
          } else {
            error = ipsec6_output_trans(&m, mtod(m, uint8_t *) + 6, m, sa, 0);
          }
        }
        ASSERT_EQ(error, 0) << c.name << " " << d.name << " mode " << mode;
        frames.push_back(flat(m));
        m_freem(m);
        char spitext[16];
        snprintf(spitext, sizeof spitext, "0x%08x", spi);
        // The keys are read from the stored SA, so tshark works with what the kernel really used.
        // The single quotes keep the entry in one piece when it passes through a shell.
        uat += std::string(" -o 'uat:esp_sa:\"") + (v6 ? "IPv6" : "IPv4") + "\",\"*\",\"*\",\"" + spitext + "\",\"" +
               c.name + "\",\"" + hex(sa->sa_enc.key, c.klen) + "\",\"" + d.name + "\",\"" +
               hex(sa->sa_auth.key, d.klen) + "\"'";
        // The SPI, a good ICV, and the inner datagram's ports and data.
        char line[160];
        snprintf(line, sizeof line, "0x%08x\t1\t4000\t5000\t%s\n", spi, hex(body.data(), body.size()).substr(2).c_str());
        // Lines are added in the order of the frames, because the whole output is compared as one
        // string.
        want += line;
      }
    }
  }
  std::string got;
  ASSERT_TRUE(tshark_esp(frames, uat, "-e esp.spi -e esp.icv_good -e udp.srcport -e udp.dstport -e data.data", &got));
  EXPECT_EQ(got, want);
}

// The peer given keys other than the kernel's: under another
// authentication key the ICV check fails, under another cipher key the
// datagram is not recovered.
TEST_F(ipsec_xform, TsharkRefusesWhatAnotherKeyProtects) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  sa_spec s{SADB_PROTO_ESP, SADB_EALG_3DESCBC, SADB_AALG_SHA1HMAC, 24, 20, 0};
  u8v udp = {0x0f, 0xa0, 0x13, 0x88, 0, 28, 0, 0};
  const u8v body = payload(20);
  udp.insert(udp.end(), body.begin(), body.end());
  const u8v other_enc = payload(24, 0x77), other_auth = payload(20, 0x99);
  // The first case is the control: with both keys right, the same table format yields a good ICV
  // and the data, so the other two fail because of their keys.
  struct peer_case {
    uint32_t spi;
    bool enc_right, auth_right;
  } cases[] = {{0x3001, true, true}, {0x3002, true, false}, {0x3003, false, true}};
  std::vector<u8v> frames;
  std::string uat;
  uint16_t index = 1;
  for (const peer_case &c : cases) {
    struct ipsec_sa *sa = add(s, SADB_DIR_OUT, index++, 2, c.spi);
    ASSERT_NE(sa, nullptr);
    struct mbuf *m = chain(ip4_header(udp.size()), udp);
    ASSERT_EQ(ipsec4_output(&m, nullptr, sa), 0);
    frames.push_back(flat(m));
    m_freem(m);
    char spitext[16];
    snprintf(spitext, sizeof spitext, "0x%08x", c.spi);
    uat += std::string(" -o 'uat:esp_sa:\"IPv4\",\"*\",\"*\",\"") + spitext +
           "\",\"TripleDES-CBC [RFC2451]\",\"" + (c.enc_right ? hex(sa->sa_enc.key, 24) : hex(other_enc.data(), 24)) +
           "\",\"HMAC-SHA-1-96 [RFC2404]\",\"" +
           (c.auth_right ? hex(sa->sa_auth.key, 20) : hex(other_auth.data(), 20)) + "\"'";
  }
  std::string got;
  ASSERT_TRUE(tshark_esp(frames, uat,
                         "-e esp.spi -e esp.icv_good -e esp.icv_bad -e udp.srcport -e udp.dstport -e data.data", &got));
  std::vector<std::string> lines;
  // Cuts at each newline and ignores any text after the last one, so the count below is the number
  // of complete lines.
  for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(got.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 3u) << got;
  const std::string data = hex(body.data(), body.size()).substr(2);
  EXPECT_EQ(lines[0], "0x00003001\t1\t0\t4000\t5000\t" + data);
  EXPECT_EQ(lines[1], "0x00003002\t0\t1\t4000\t5000\t" + data) << "the ICV fails under another key";
  // The ICV covers the encrypted bytes, so it is still good when only the cipher key is wrong.
  // Just the start of the line is compared, as what a wrong key yields for ports and data is not
  // predictable.
  EXPECT_EQ(lines[2].rfind("0x00003003\t1\t0", 0), 0u) << lines[2];
  EXPECT_EQ(lines[2].find(data), std::string::npos) << "not decrypted under another key: " << lines[2];
  EXPECT_EQ(lines[2].find("4000\t5000"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace rtst

extern "C" {
int __real_ip6_output(struct mbuf *m, struct ip6_pktopts *opts, struct rtb *rtb, struct rtentry *rt, int flags,
                      struct inpcb *pcb);
// The linker sends calls of ip6_output here, and __real_ip6_output is the kernel's own function.
// While capturing, this takes over the packet as real output would, so it must free it, and it
// reports success.
int __wrap_ip6_output(struct mbuf *m, struct ip6_pktopts *opts, struct rtb *rtb, struct rtentry *rt, int flags,
                      struct inpcb *pcb) {
  if (!rtst::ip6_capture) return __real_ip6_output(m, opts, rtb, rt, flags, pcb);
  rtst::ip6_sent.push_back({rtst::flat(m), flags});
  m_freem(m);
  return 0;
}
void __real_icmp6_error(struct mbuf *m, int type, int code, uint32_t param);
// Keeps the type and the parameter, which for a size report is the MTU; the code is not recorded.
// The offending packet is freed here because its sender has given it up.
void __wrap_icmp6_error(struct mbuf *m, int type, int code, uint32_t param) {
  if (!rtst::ip6_capture) return __real_icmp6_error(m, type, code, param);
  rtst::icmp6_errors.push_back({type, param});
  m_freem(m);
}
}
