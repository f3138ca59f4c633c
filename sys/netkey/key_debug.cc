// Console dumps of key-socket messages, policies, SAs, selectors and
// buffers.
// Key bytes are never printed.

#include <initializer_list>

#include "netkey/key_debug.h"

#include "netkey/key_spd.h"
#include "netkey/key_var.h"
#include "netkey/keychain.h"
#include "netkey/keydb.h"
#include "sys/endian.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/systm.h"

namespace {

// The list ends at the null name, not at number 0, which is a valid first entry. kdebug_typestr
// relies on that last row.
constexpr struct kdebug_name kMsgTypes[] = {
    {0, "SADB_RESERVED"},      {1, "SADB_GETSPI"},       {2, "SADB_UPDATE"},      {3, "SADB_ADD"},
    {4, "SADB_DELETE"},        {5, "SADB_GET"},          {6, "SADB_ACQUIRE"},     {7, "SADB_REGISTER"},
    {8, "SADB_EXPIRE"},        {9, "SADB_FLUSH"},        {10, "SADB_DUMP"},       {11, "SADB_X_PROMISC"},
    {12, "SADB_X_PCHANGE"},    {13, "SADB_X_SPDUPDATE"}, {14, "SADB_X_SPDADD"},   {15, "SADB_X_SPDDELETE"},
    {16, "SADB_X_SPDGET"},     {17, "SADB_X_SPDACQUIRE"}, {18, "SADB_X_SPDDUMP"}, {19, "SADB_X_SPDFLUSH"},
    {20, "SADB_X_SPDSETIDX"},  {21, "SADB_X_SPDEXPIRE"}, {22, "SADB_X_SPDDELETE2"}, {0, nullptr},
};

// Also ended by a null name; a type missing here is shown as its number.
constexpr struct kdebug_name kExtTypes[] = {
    {0, "SADB_EXT_RESERVED"},          {1, "SADB_EXT_SA"},
    {2, "SADB_EXT_LIFETIME_CURRENT"},  {3, "SADB_EXT_LIFETIME_HARD"},
    {4, "SADB_EXT_LIFETIME_SOFT"},     {5, "SADB_EXT_ADDRESS_SRC"},
    {6, "SADB_EXT_ADDRESS_DST"},       {7, "SADB_EXT_ADDRESS_PROXY"},
    {8, "SADB_EXT_KEY_AUTH"},          {9, "SADB_EXT_KEY_ENCRYPT"},
    {10, "SADB_EXT_IDENTITY_SRC"},     {11, "SADB_EXT_IDENTITY_DST"},
    {12, "SADB_EXT_SENSITIVITY"},      {13, "SADB_EXT_PROPOSAL"},
    {14, "SADB_EXT_SUPPORTED_AUTH"},   {15, "SADB_EXT_SUPPORTED_ENCRYPT"},
    {16, "SADB_EXT_SPIRANGE"},         {17, "SADB_X_EXT_KMPRIVATE"},
    {18, "SADB_X_EXT_POLICY"},         {19, "SADB_X_EXT_SA2"},
    {0, nullptr},
};

// Shared by all calls of kdebug_typestr for numbers without a name. The text lasts until the next
// such call, so two unknown numbers in one printf would both show the later one.
char numbuf[32];

// Copies the value out, so p needs no alignment. The bytes are taken in host order; fields in
// network order, such as SPIs and ports, need ntohl or ntohs around the call.
template <class T>
T rd(const uint8_t *p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

// panic does not return, which is why the callers go on to use the pointer without an else.
void null_panic(const char *fn) { panic("%s: NULL pointer was passed.", fn); }

}  // namespace

extern "C" {

// Fields are read by byte offset: SPI at 4, four single bytes from 8 and the flags at 12. Only the
// SPI is in network order and gets swapped.
void kdebug_sadb_sa(const struct sadb_ext *ext) {
  if (ext == nullptr) null_panic("kdebug_sadb_sa");
  const auto *e = reinterpret_cast<const uint8_t *>(ext);
  printf("sadb_sa{ spi=%u replay=%u state=%u\n", ntohl(rd<uint32_t>(e + 4)), e[8], e[9]);
  printf("  auth=%u encrypt=%u flags=0x%08x }\n", e[10], e[11], rd<uint32_t>(e + 12));
}

// A null pointer is merely reported here, where most of the other extension dumps panic.
void kdebug_sadb_lifetime(const struct sadb_ext *ext) {
  if (ext == nullptr) {
    printf("kdebug_sadb_lifetime: NULL pointer was passed.\n");
    return;
  }
  const auto *e = reinterpret_cast<const uint8_t *>(ext);
  // The 64-bit counters are cut to their low 32 bits: a byte count of 4294967301 (2^32 + 5) is
  // printed as 5. The allocation count is 32 bits wide and shown whole.
  printf("sadb_lifetime{ alloc=%u, bytes=%u\n", rd<uint32_t>(e + 4), static_cast<uint32_t>(rd<uint64_t>(e + 8)));
  printf("  addtime=%u, usetime=%u }\n", static_cast<uint32_t>(rd<uint64_t>(e + 16)),
         static_cast<uint32_t>(rd<uint64_t>(e + 24)));
}

void kdebug_sadb_address(const struct sadb_ext *ext) {
  if (ext == nullptr) null_panic("kdebug_sadb_address");
  const auto *e = reinterpret_cast<const uint8_t *>(ext);
  // The reserved field is printed as two single bytes in memory order, so the output is the same
  // on either byte order.
  printf("sadb_address{ proto=%u prefixlen=%u reserved=0x%02x%02x }\n", e[4], e[5], e[6], e[7]);
  // The socket address starts right behind the 8-byte fixed part; its own length byte decides how
  // much of it is shown.
  kdebug_sockaddr(reinterpret_cast<const struct sockaddr *>(e + 8));
}

// Shows the sizes of a key and leaves the text after "key=" without key bytes. Keep it so:
// kdebug_secasv prints the keys of live SAs through this method too.
void kdebug_sadb_key(const struct sadb_ext *ext) {
  if (ext == nullptr) null_panic("kdebug_sadb_key");
  const auto *e = reinterpret_cast<const uint8_t *>(ext);
  const int extlen = rd<uint16_t>(e) * 8;
  const uint16_t bits = rd<uint16_t>(e + 4);
  printf("sadb_key{ bits=%u reserved=%u\n", bits, rd<uint16_t>(e + 6));
  printf("  key=");
  const long datalen = extlen - 8;
  // bits / 8 rounds down, and padding is allowed. With 160 bits, 20 bytes are needed: a 32-byte
  // extension leaves 24 and passes, one of 24 bytes leaves 16 and is reported as a mismatch.
  if (bits / 8 > datalen)
    printf("kdebug_sadb_key: key length mismatch, bit:%u len:%ld.\n", static_cast<unsigned>(bits / 8), datalen);
  printf(" }\n");
}

void kdebug_sadb_identity(const struct sadb_ext *ext) {
  if (ext == nullptr) null_panic("kdebug_sadb_identity");
  const auto *e = reinterpret_cast<const uint8_t *>(ext);
  const int extlen = rd<uint16_t>(e) * 8;
  // Any type but the source identity is labelled "dst", so this relies on being called for the two
  // identity types only.
  printf("sadb_ident_%s{", rd<uint16_t>(e + 2) == SADB_EXT_IDENTITY_SRC ? "src" : "dst");
  printf(" type=%u id=%lu", rd<uint16_t>(e + 4), static_cast<unsigned long>(rd<uint64_t>(e + 8)));
  // The fixed part is 16 bytes; an extension of just that size has no identity data to dump.
  if (extlen > 16) {
    ipsec_hexdump(e + 16, extlen - 16);
    printf("\"");
  }
  printf(" }\n");
}

void kdebug_sadb_prop(const struct sadb_ext *ext) {
  if (ext == nullptr) null_panic("kdebug_sadb_prop");
  const auto *e = reinterpret_cast<const uint8_t *>(ext);
  const int extlen = rd<uint16_t>(e) * 8;
  printf("sadb_prop{ replay=%u\n", e[4]);
  // Combinations of 72 bytes follow an 8-byte head. An extension of 152 bytes gives offsets 8 and
  // 80, thus two of them; a remainder shorter than 72 bytes is passed over rather than read past
  // the end.
  for (int off = 8; off + 72 <= extlen; off += 72) {
    const uint8_t *c = e + off;
    printf("sadb_comb{ auth=%u encrypt=%u flags=0x%04x reserved=0x%08x\n", c[0], c[1], rd<uint16_t>(c + 2),
           rd<uint32_t>(c + 12));
    printf("  auth_minbits=%u auth_maxbits=%u encrypt_minbits=%u encrypt_maxbits=%u\n", rd<uint16_t>(c + 4),
           rd<uint16_t>(c + 6), rd<uint16_t>(c + 8), rd<uint16_t>(c + 10));
    printf("  soft_alloc=%u hard_alloc=%u soft_bytes=%lu hard_bytes=%lu\n", rd<uint32_t>(c + 16),
           rd<uint32_t>(c + 20), static_cast<unsigned long>(rd<uint64_t>(c + 24)),
           static_cast<unsigned long>(rd<uint64_t>(c + 32)));
    printf("  soft_alloc=%lu hard_alloc=%lu soft_bytes=%lu hard_bytes=%lu }\n",
           static_cast<unsigned long>(static_cast<uint32_t>(rd<uint64_t>(c + 40))),
           static_cast<unsigned long>(static_cast<uint32_t>(rd<uint64_t>(c + 48))),
           static_cast<unsigned long>(static_cast<uint32_t>(rd<uint64_t>(c + 56))),
           static_cast<unsigned long>(static_cast<uint32_t>(rd<uint64_t>(c + 64))));
  }
  printf("}\n");
}

void kdebug_sadb_supported(const struct sadb_ext *ext) {
  if (ext == nullptr) null_panic("kdebug_sadb_supported");
  const auto *e = reinterpret_cast<const uint8_t *>(ext);
  const int extlen = rd<uint16_t>(e) * 8;
  printf("sadb_sup{\n");
  // Each algorithm takes 8 bytes behind the 8-byte head, so 24 bytes hold two entries. An
  // extension with the head alone prints an empty list.
  for (int off = 8; off + 8 <= extlen; off += 8)
    printf("  { id=%u ivlen=%u min=%u max=%u }\n", e[off], e[off + 1], rd<uint16_t>(e + off + 2),
           rd<uint16_t>(e + off + 4));
  printf("}\n");
}

void kdebug_sadb_x_sa2(const struct sadb_ext *ext) {
  if (ext == nullptr) null_panic("kdebug_sadb_x_sa2");
  const auto *e = reinterpret_cast<const uint8_t *>(ext);
  // The request id lies at offset 12, behind the sequence number at 8, though it is printed first.
  printf("sadb_x_sa2{ mode=%u reqid=%u\n", e[4], rd<uint32_t>(e + 12));
  printf("  reserved1=%u reserved2=%u sequence=%u }\n", e[5], rd<uint16_t>(e + 6), rd<uint32_t>(e + 8));
}

}  // extern "C"

namespace {

void hexbytes(const uint8_t *p, int n) { ipsec_hexdump(p, n); }

}  // namespace

extern "C" {

// Searches linearly and returns the list's own string on a match. Otherwise the number is
// formatted into numbuf, so the result is never null but must be used before the next lookup that
// fails.
const char *kdebug_typestr(uint32_t num, const struct kdebug_name *list) {
  for (; list->name != nullptr; list++)
    if (list->num == num) return list->name;
  snprintf(numbuf, sizeof numbuf, "%u", num);
  return numbuf;
}

const char *kdebug_sadb_msg_typestr(uint32_t num) { return kdebug_typestr(num, kMsgTypes); }
const char *kdebug_sadb_ext_typestr(uint32_t num) { return kdebug_typestr(num, kExtTypes); }

// Prints the header, then walks the extensions by their own lengths and passes each to the dump
// for its type. It does its own walk and doesn't depend on key_align. A malformed length or an
// unknown type ends the dump with a message instead of a panic.
void kdebug_sadb(const struct sadb_msg *msg) {
  if (msg == nullptr) null_panic("kdebug_sadb");
  printf("sadb_msg{ version=%u type=%s errno=%u satype=%u\n", msg->sadb_msg_version,
         kdebug_sadb_msg_typestr(msg->sadb_msg_type), msg->sadb_msg_errno, msg->sadb_msg_satype);
  printf("  len=%u reserved=%u seq=%u pid=%u keytype=%u\n", msg->sadb_msg_len, msg->sadb_msg_reserved,
         msg->sadb_msg_seq, msg->sadb_msg_pid, msg->sadb_msg_keytype);
  const auto *base = reinterpret_cast<const uint8_t *>(msg);
  // Signed on purpose of the loop test: a stated length below the header size gives a negative
  // value, and no extension is read.
  int tlen = msg->sadb_msg_len * 8 - static_cast<int>(sizeof *msg);
  const uint8_t *e = base + sizeof *msg;
  while (tlen > 0) {
    const uint16_t elen = rd<uint16_t>(e), type = rd<uint16_t>(e + 2);
    // Printed before the length checks, so the dump shows the values of the extension that stops
    // it.
    printf("sadb_ext{ len=%u type=%s }\n", elen, kdebug_sadb_ext_typestr(type));
    // With length 0 neither tlen nor e would move, and the loop would not end.
    if (elen == 0) {
      printf("kdebug_sadb: invalid ext_len=0 was passed.\n");
      return;
    }
    const int extlen = elen * 8;
    if (extlen > tlen) {
      printf("kdebug_sadb: ext_len exceeds end of buffer.\n");
      return;
    }
    const auto *x = reinterpret_cast<const struct sadb_ext *>(e);
    switch (type) {
      case SADB_EXT_SA:
        kdebug_sadb_sa(x);
        break;
      case SADB_EXT_LIFETIME_CURRENT:
      case SADB_EXT_LIFETIME_HARD:
      case SADB_EXT_LIFETIME_SOFT:
        kdebug_sadb_lifetime(x);
        break;
      case SADB_EXT_ADDRESS_SRC:
      case SADB_EXT_ADDRESS_DST:
      case SADB_EXT_ADDRESS_PROXY:
        kdebug_sadb_address(x);
        break;
      case SADB_EXT_KEY_AUTH:
        // For a key type other than the engine's, the whole message is passed on as a keychain
        // record, not the extension x.
        if (msg->sadb_msg_keytype != SADB_KEYTYPE_ENGINE)
          kdebug_keychain(reinterpret_cast<const struct keychain_msghdr *>(msg));
        else
          kdebug_sadb_key(x);
        break;
      case SADB_EXT_KEY_ENCRYPT:
        kdebug_sadb_key(x);
        break;
      case SADB_EXT_IDENTITY_SRC:
      case SADB_EXT_IDENTITY_DST:
        kdebug_sadb_identity(x);
        break;
      // These types have no dump of their own; the line with length and type above is all that
      // appears for them.
      case SADB_EXT_SENSITIVITY:
      case SADB_EXT_SPIRANGE:
      case SADB_X_EXT_KMPRIVATE:
        break;
      case SADB_EXT_PROPOSAL:
        kdebug_sadb_prop(x);
        break;
      case SADB_EXT_SUPPORTED_AUTH:
      case SADB_EXT_SUPPORTED_ENCRYPT:
        kdebug_sadb_supported(x);
        break;
      case SADB_X_EXT_POLICY:
        kdebug_sadb_x_policy(x);
        break;
      case SADB_X_EXT_SA2:
        kdebug_sadb_x_sa2(x);
        break;
      default:
        printf("kdebug_sadb: invalid ext_type %u was passed.\n", type);
        return;
    }
    // Both must move by the same amount, so that tlen remains the count of bytes from e to the
    // stated end.
    tlen -= extlen;
    e += extlen;
  }
}

// The 16-byte head is printed for every policy; IPsec requests follow only for IPSEC_POLICY_IPSEC,
// so other types return early.
void kdebug_sadb_x_policy(const struct sadb_ext *ext) {
  if (ext == nullptr) null_panic("kdebug_sadb_x_policy");
  const auto *p = reinterpret_cast<const uint8_t *>(ext);
  const uint16_t type = rd<uint16_t>(p + 4);
  printf("sadb_x_policy{ type=%u dir=%u id=%x }\n", type, p[6], rd<uint32_t>(p + 8));
  if (type != IPSEC_POLICY_IPSEC) return;
  // The extension length counts units of 8 bytes, but the length of each request counts single
  // bytes. An extension length of 7 gives 56 - 16 = 40 bytes, room for one request of 8 bytes with
  // two IPv4 addresses of 16.
  int tlen = rd<uint16_t>(p) * 8 - 16;
  const uint8_t *r = p + 16;
  while (tlen > 0) {
    const uint16_t rlen = rd<uint16_t>(r);
    // A zero length would repeat the same request endlessly.
    if (rlen == 0) {
      printf("kdebug_sadb_x_policy: wrong policy struct.\n");
      return;
    }
    if (rlen > tlen) {
      printf("invalid ipsec policy length\n");
      return;
    }
    printf(" { len=%u proto=%u mode=%u level=%u reqid=%u\n", rlen, rd<uint16_t>(r + 2), r[4], r[5],
           rd<uint16_t>(r + 6));
    // A request of exactly 8 bytes carries no addresses. Otherwise the first one starts at offset
    // 8 and the second directly behind it, without padding: with a first sa_len of 16 it is at 24,
    // and it is shown only if the request extends beyond that.
    if (rlen > 8) {
      const auto *s = reinterpret_cast<const struct sockaddr *>(r + 8);
      kdebug_sockaddr(s);
      if (8 + s->sa_len < rlen) kdebug_sockaddr(reinterpret_cast<const struct sockaddr *>(r + 8 + s->sa_len));
    }
    printf(" }\n");
    tlen -= rlen;
    r += rlen;
  }
}

void kdebug_keychain(const struct keychain_msghdr *msg) {
  if (msg == nullptr) {
    printf("keychain_msghdr pointer is NULL!\n");
    return;
  }
  printf("errorid=%d\n", msg->errorid);
  printf("Entries=%d\n", msg->entries);
  // The precision caps the output at the size of the name buffer, so a name that fills it without
  // a closing zero does not run on into other memory.
  printf("keychain=%.*s\n", KEYCHAIN_NAMEBUF, msg->keychain);
}

void kdebug_secpolicyindex(const struct secpolicyindex *idx) {
  if (idx == nullptr) null_panic("kdebug_secpolicyindex");
  printf("secpolicyindex{ prefs=%u prefd=%u ul_proto=%u\n", idx->prefs, idx->prefd, idx->ul_proto);
  // The first byte of the stored address is its length, so the dump covers exactly that address; a
  // length of 0 prints nothing.
  hexbytes(idx->src, idx->src[0]);
  printf("\n");
  hexbytes(idx->dst, idx->dst[0]);
  printf("}\n");
}

void kdebug_secasindex(const struct secasindex *idx) {
  if (idx == nullptr) null_panic("kdebug_secasindex");
  printf("secasindex{ mode=%u proto=%u\n", idx->mode, idx->proto);
  // The length byte again bounds the dump, as for the policy index.
  hexbytes(idx->src, idx->src[0]);
  printf("\n");
  hexbytes(idx->dst, idx->dst[0]);
  printf("\n");
}

void kdebug_secreplay(const struct secreplay *rpl) {
  if (rpl == nullptr) null_panic("kdebug_secreplay");
  printf(" secreplay{ count=%llu wsize=%u seq=%llu lastseq=%llu", static_cast<unsigned long long>(rpl->count),
         rpl->wsize, static_cast<unsigned long long>(rpl->seq), static_cast<unsigned long long>(rpl->lastseq));
  if (rpl->bitmap != nullptr) {
    printf("\n   bitmap { ");
    // wsize counts bytes of the bitmap, not packets: a wsize of 4 prints 32 digits. Within a byte
    // the highest bit comes first, so 0x05 appears as 00000101.
    for (uint32_t i = 0; i < rpl->wsize; i++)
      for (int bit = 7; bit >= 0; bit--) printf("%u", (rpl->bitmap[i] >> bit) & 1u);
  }
  printf(" }\n");
}

// Prints whatever parts the SA has. Its index, keys, IV, replay state and lifetimes may each be
// absent and are tested one by one, because several of the methods called here panic on null.
void kdebug_secasv(const struct secasvar *sav) {
  if (sav == nullptr) null_panic("kdebug_secasv");
  printf("secas{");
  if (sav->sah != nullptr) kdebug_secasindex(&sav->sah->saidx);
  printf("  refcnt=%u state=%u auth=%u enc=%u\n", static_cast<unsigned>(sav->refcnt), sav->state, sav->alg_auth,
         sav->alg_enc);
  printf("  spi=%u flags=%u\n", static_cast<unsigned>(ntohl(sav->spi)), sav->flags);
  // The key extensions as a message dump shows them: lengths, no key byte.
  for (const struct sadb_key *k : {sav->key_auth, sav->key_enc})
    if (k != nullptr) kdebug_sadb_key(reinterpret_cast<const struct sadb_ext *>(k));
  if (sav->iv != nullptr) {
    printf("  iv=");
    ipsec_hexdump(sav->iv, sav->ivlen);
    printf("\n");
  }
  if (sav->replay != nullptr) kdebug_secreplay(sav->replay);
  // The lifetimes come in the order current, hard, soft, but the output doesn't name them, so with
  // one missing the order alone does not tell which was left out.
  for (const struct sadb_lifetime *lt : {sav->lft_c, sav->lft_h, sav->lft_s})
    if (lt != nullptr) kdebug_sadb_lifetime(reinterpret_cast<const struct sadb_ext *>(lt));
}

// The request list is followed only for IPSEC_POLICY_IPSEC; the other known policies print just
// their name. A request without an SA attached still shows its level and index.
void kdebug_secpolicy(const struct secpolicy *sp) {
  if (sp == nullptr) null_panic("kdebug_secpolicy");
  printf("secpolicy{ refcnt=%u state=%u policy=%u dir=%u\n", sp->refcnt, sp->state, sp->policy, sp->dir);
  if (sp->spidx != nullptr) kdebug_secpolicyindex(sp->spidx);
  switch (sp->policy) {
    case IPSEC_POLICY_DISCARD:
      printf("  type=discard }\n");
      break;
    case IPSEC_POLICY_NONE:
      printf("  type=none }\n");
      break;
    case IPSEC_POLICY_IPSEC:
      for (const struct ipsecrequest *r = sp->req; r != nullptr; r = r->next) {
        printf("  level=%u\n", r->level);
        kdebug_secasindex(&r->saidx);
        if (r->sav != nullptr) kdebug_secasv(static_cast<const struct secasvar *>(r->sav));
      }
      printf("  }\n");
      break;
    case IPSEC_POLICY_ENTRUST:
      printf("  type=entrust }\n");
      break;
    case IPSEC_POLICY_BYPASS:
      printf("  type=bypass }\n");
      break;
    default:
      printf("kdebug_secpolicy: Invalid policy found. %u\n", sp->policy);
      break;
  }
}

// Length and family are read from the first two bytes, and the rest only if the stated length
// covers it. Other families, and addresses too short for theirs, print that first line alone.
void kdebug_sockaddr(const struct sockaddr *sa) {
  if (sa == nullptr) null_panic("kdebug_sockaddr");
  const auto *p = reinterpret_cast<const uint8_t *>(sa);
  printf("sockaddr{ len=%u family=%u", p[0], p[1]);
  // 8 bytes suffice here: the port is at 2 and the IPv4 address at 4 to 7. Port bytes 01 f4 print
  // as 500.
  if (p[1] == AF_INET && p[0] >= 8) {
    printf(" port=%u\n", ntohs(rd<uint16_t>(p + 2)));
    ipsec_hexdump(p + 4, 4);
  } else if (p[1] == AF_INET6 && p[0] >= 28) {
    printf(" port=%u\n", ntohs(rd<uint16_t>(p + 2)));
    printf("  flowinfo=0x%08x, scope_id=0x%08x\n", rd<uint32_t>(p + 4), rd<uint32_t>(p + 24));
    ipsec_hexdump(p + 8, 16);
  }
  printf("  }\n");
}

void kdebug_mbufhdr(const struct mbuf *m) {
  if (m == nullptr) return;
  printf("mbuf(%p){ m_next:%p m_nextpkt:%p m_data:%p m_len:%d m_type:0x%02x m_flags:0x%02x }\n",
         static_cast<const void *>(m), static_cast<const void *>(m->m_next), static_cast<const void *>(m->m_nextpkt),
         static_cast<const void *>(m->m_data), m->m_len, m->m_type, m->m_flags);
  // The packet header and the external storage record hold meaningful values only when their flag
  // is set, so each is read behind its test.
  if (m->m_flags & M_PKTHDR) printf("  m_pkthdr{ len:%d rcvif:%d }\n", m->m_pkthdr.len, static_cast<int>(m->m_pkthdr.rcvif));
  if (m->m_flags & M_EXT)
    printf("  m_ext{ ext_buf:%p ext_free:%p ext_size:%u }\n", static_cast<const void *>(m->m_ext.ext_buf),
           reinterpret_cast<const void *>(m->m_ext.ext_free), m->m_ext.ext_size);
}

void kdebug_mbuf(const struct mbuf *m) {
  // Follows m_next and thus stays within one packet; packets queued through m_nextpkt are not
  // visited.
  for (; m != nullptr; m = m->m_next) {
    kdebug_mbufhdr(m);
    printf("  m_data:\n");
    ipsec_hexdump(mtod(m, const uint8_t *), m->m_len);
    printf("\n");
  }
}

// Groups of 4 bytes, 32 bytes to a line: 36 bytes give a line of eight groups and a second with
// one. No newline is added at the end, so callers print their own. A length of 0 or less prints
// nothing.
void ipsec_hexdump(const void *buf, int len) {
  const auto *p = static_cast<const uint8_t *>(buf);
  for (int i = 0; i < len; i++) {
    if (i != 0 && i % 32 == 0) printf("\n");
    if (i % 4 == 0) printf(" ");
    printf("%02x", p[i]);
  }
}

// Writes the bytes as raw characters, with zeros and control characters unchanged, so it suits
// text content only.
void ipsec_bindump(const void *buf, int len) {
  const auto *p = static_cast<const char *>(buf);
  for (int i = 0; i < len; i++) printf("%c", p[i]);
}

}  // extern "C"
