// The modulo-255 header checksum of CLNP, ES-IS and IS-IS over packet
// chains, the two chain helpers exported to modules, and the printers the
// CLNP trace lines use. The two sums are kept in full integers and reduced
// once at the end: a header is at most 255 octets, far from overflow.

#include "netiso/iso_chksum.h"

#include "netiso/iso.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

char iso_addr_b[ISO_ADDR_B_LEN];

namespace {

struct fletcher {
  int c0 = 0;
  int c1 = 0;
  void add(const uint8_t *p, int n) {
    for (int i = 0; i < n; i++) {
      c0 += p[i];
      c1 += c0;
    }
  }
};

// Into 0..254, whatever the sign of v.
int mod255(int v) {
  v %= 255;
  return v < 0 ? v + 255 : v;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

int iso_check_csum(const struct mbuf *m, int len) {
  fletcher f;
  int left = len;
  for (; m != nullptr && left > 0; m = m->m_next) {
    int n = m->m_len < left ? m->m_len : left;
    f.add(reinterpret_cast<const uint8_t *>(m->m_data), n);
    left -= n;
  }
  if (left > 0) return 1;  // the chain ends inside the header
  return (f.c0 % 255 != 0 || f.c1 % 255 != 0) ? 1 : 0;
}

void iso_gen_csum(struct mbuf *m, int off, int len) {
  uint8_t *xp = nullptr;
  uint8_t *yp = nullptr;
  fletcher f;
  int seen = 0;  // octets of the chain before the current buffer
  for (struct mbuf *b = m; b != nullptr && seen < len; b = b->m_next) {
    auto *p = reinterpret_cast<uint8_t *>(b->m_data);
    // Step 1: both checksum octets are zero while the sums run.
    if (xp == nullptr && off >= seen && off < seen + b->m_len) xp = p + (off - seen);
    if (yp == nullptr && off + 1 >= seen && off + 1 < seen + b->m_len) yp = p + (off + 1 - seen);
    if (xp != nullptr && xp >= p && xp < p + b->m_len) *xp = 0;
    if (yp != nullptr && yp >= p && yp < p + b->m_len) *yp = 0;
    int n = b->m_len < len - seen ? b->m_len : len - seen;
    f.add(p, n);
    seen += b->m_len;
  }
  if (xp == nullptr || yp == nullptr) return;  // no room for the field
  int c0 = f.c0 % 255;
  int c1 = f.c1 % 255;
  int n = off + 1;
  int x = mod255((len - n) * c0 - c1);
  int y = mod255(-(x + c0));
  *xp = static_cast<uint8_t>(x);
  *yp = static_cast<uint8_t>(y);
}

int m_datalen(const struct mbuf *m) {
  int len = 0;
  for (; m != nullptr; m = m->m_next) len += m->m_len;
  return len;
}

int m_compress(struct mbuf *in, struct mbuf **out) {
  if (in->m_next == nullptr) {
    *out = in;
    return in->m_len;
  }
  struct mbuf *head = nullptr;
  struct mbuf *tail = nullptr;
  int copied = 0;
  for (const struct mbuf *m = in; m != nullptr; m = m->m_next) {
    int at = 0;
    while (at < m->m_len) {
      if (tail == nullptr || tail->m_len == MLEN) {
        struct mbuf *n = m_getone(M_NOWAIT, MT_DATA);
        if (n == nullptr) {
          m_freem(head);
          *out = nullptr;
          return -1;
        }
        n->m_len = 0;
        if (tail == nullptr)
          head = n;
        else
          tail->m_next = n;
        tail = n;
      }
      int room = MLEN - tail->m_len;
      int n = m->m_len - at < room ? m->m_len - at : room;
      memcpy(tail->m_data + tail->m_len, m->m_data + at, n);
      tail->m_len += n;
      at += n;
      copied += n;
    }
  }
  m_freem(in);
  *out = head;
  return copied;
}

char *clnp_hexp(const uint8_t *src, int len, char *where) {
  for (int i = 0; i < len; i++) {
    *where++ = kHex[src[i] >> 4];
    *where++ = kHex[src[i] & 0xf];
  }
  return where;
}

namespace {

// "[len] " and the address octets into iso_addr_b; returns the end. The
// octets stop at the 20 an address can hold, whatever its length octet says.
char *print_addr(const struct iso_addr *isoa) {
  int n = snprintf(iso_addr_b, sizeof(iso_addr_b), "[%d] ", isoa->isoa_len);
  int octets = isoa->isoa_len < ISO_MAXADDRLEN ? isoa->isoa_len : ISO_MAXADDRLEN;
  char *end = clnp_hexp(isoa->isoa_genaddr, octets, iso_addr_b + n);
  *end = '\0';
  return end;
}

}  // namespace

char *clnp_iso_addrp(const struct iso_addr *isoa) {
  print_addr(isoa);
  return iso_addr_b;
}

// A long address leaves too little of the buffer for its whole selector, and
// a long selector length would read past the socket address: both cut the
// selector text, never the closing parenthesis.
char *clnp_saddr_isop(const struct iso_sockaddr *s) {
  char *p = print_addr(&s->siso_addr);
  int alen = s->siso_addr.isoa_len < ISO_MAXADDRLEN ? s->siso_addr.isoa_len : ISO_MAXADDRLEN;
  int first = static_cast<int>(offsetof(struct iso_sockaddr, siso_addr)) + 1 + alen;
  int sel = s->siso_sel_len[ISO_SEL_AFTER_ADDR];
  if (sel > ISO_SOCKADDR_LEN - first) sel = ISO_SOCKADDR_LEN - first;
  int room = static_cast<int>(iso_addr_b + sizeof(iso_addr_b) - p) - 3;  // "(", ")" and the terminator
  if (sel > room / 2) sel = room / 2;
  *p++ = '(';
  p = clnp_hexp(reinterpret_cast<const uint8_t *>(s) + first, sel, p);
  *p++ = ')';
  *p = '\0';
  return iso_addr_b;
}

void Dump_buf(const void *buf, int len) {
  auto *p = static_cast<const uint8_t *>(buf);
  printf("Dump buf %p len 0x%x\n", buf, len);
  for (int i = 0; i < len; i += 8) {
    printf("+%d:\t", i);
    for (int j = i; j < i + 8; j++) {
      if (j < len)
        printf("%x/%d\t", p[j], p[j]);
      else
        printf("\t");
    }
    for (int j = i; j < i + 8 && j < len; j++) printf("%c", p[j] < 32 ? '.' : p[j]);
    printf("\n");
  }
}
