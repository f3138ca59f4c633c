// Fuzz target for the readers of tunnel unit records: the GRE, IP-IP,
// PIM encapsulation and multicast tunnel link-level address records a unit
// request carries.
//
// Input: byte 0 picks the reader (bits 2 and 0: multicast tunnel, bit 2
// alone PIM encapsulation, else bit 0 GRE or IP-IP) and whether the
// device sits on an engine PIC (bit 1); the rest is the record, copied to
// a block of exactly its size so that a read past it is seen. An accepted
// record must state a length within the block, a GRE header of 4 to 12
// bytes without R or s and, on an engine PIC, without C or S.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "kmem_hooks.h"
#include "net/if_tunnel.h"
#include "netinet/if_mt_tun.h"
#include "netinet/if_pime.h"
#include "inet_start.h"
#include "kernel_locks.h"
#include "mbuf/mbuf_zones.h"
#include "sys/errno.h"

namespace {

fuzz::input_log input_log("tunnel_record_fuzz");
uint32_t accepted;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

void run(const uint8_t *data, size_t size) {
  if (size < 1) return;
  input_log.set(data, size);
  const bool gre = data[0] & 1, pic = data[0] & 2, pim = data[0] & 4;
  const size_t n = size - 1;
  std::unique_ptr<uint8_t[]> rec(new uint8_t[n > 0 ? n : 1]);
  if (n > 0) memcpy(rec.get(), data + 1, n);
  if (pim && gre) {
    struct gre_lladdr g;
    int e = mt_lladdr_parse(n > 0 ? rec.get() : nullptr, n, pic, &g);
    if (e == 0) {
      accepted++;
      if (rec[0] > n) die("a record longer than its block was accepted");
      if (g.gl_hdr[0] & 0x68) die("R, K or s kept");
      const uint8_t far = g.gl_tun.tl_template[16];
      if (far != 0 && (far < 224 || far > 239)) die("a unicast group");
    } else if (e != EINVAL && e != ENOPROTOOPT) {
      die("unexpected error");
    }
  } else if (pim) {
    struct pime_lladdr p;
    int e = pime_lladdr_parse(n > 0 ? rec.get() : nullptr, n, pic, &p);
    if (e == 0) {
      accepted++;
      if (rec[0] > n) die("a record longer than its block was accepted");
      if (p.pl_keybits < 80 || p.pl_keybits > PIME_MAX_KEYBITS) die("key length out of range");
      uint32_t sum = 0;
      for (int i = 20; i < 28; i += 2) sum += uint32_t{p.pl_hdr[i]} << 8 | p.pl_hdr[i + 1];
      while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
      if (sum != 0xffff) die("PIM header checksum");
    } else if (e != EINVAL) {
      die("unexpected error");
    }
  } else if (gre) {
    struct gre_lladdr g;
    int e = gre_lladdr_parse(n > 0 ? rec.get() : nullptr, n, pic, &g);
    if (e == 0) {
      accepted++;
      if (rec[0] > n) die("a record longer than its block was accepted");
      if (g.gl_hdrlen < 4 || g.gl_hdrlen > GRE_HDR_MAX) die("GRE header length out of range");
      if (g.gl_hdr[0] & 0x48) die("R or s kept");
      if (pic && (g.gl_hdr[0] & 0x90)) die("C or S on an engine PIC");
      if (g.gl_tun.tl_template[9] != 47 || g.gl_tun.tl_template[0] != 0x45) die("template not GRE");
    } else if (e != EINVAL && e != ENOPROTOOPT) {
      die("unexpected error");
    }
  } else {
    struct tunnel_lladdr t;
    int e = ipip_lladdr_parse(n > 0 ? rec.get() : nullptr, n, pic, &t);
    if (e == 0) {
      accepted++;
      if (rec[0] > n) die("a record longer than its block was accepted");
      if (t.tl_template[9] != 4) die("template not IP-IP");
      if (pic && !(t.tl_template[6] & 0x40)) die("no DF on an engine PIC");
    } else if (e != EINVAL) {
      die("unexpected error");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    inet_start();  // the default table the multicast records name
    static_locks_start();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // tunnel_record_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  for (uint32_t i = 0; i < rounds; i++) {
    const unsigned sel = fuzz::next(x) % 4 == 0 ? fuzz::next(x) % 9 : 4 + 4 * (fuzz::next(x) % 3), name = fuzz::next(x) % 10;
    std::vector<uint8_t> s = {static_cast<uint8_t>(fuzz::next(x) & 7), 0, 18, 1, 0, 0, 0, 0, 0, 131,
                              static_cast<uint8_t>(name), 20, static_cast<uint8_t>(sel)};
    for (unsigned k = 0; k < name; k++) s.push_back('a' + k);
    const uint8_t tmpl[20] = {0x45, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
    s.insert(s.end(), tmpl, tmpl + 20);
    for (unsigned k = 0; k < sel; k++) s.push_back(static_cast<uint8_t>(fuzz::next(x)));
    s[1] = static_cast<uint8_t>(s.size() - 1);
    // Changed fields, a wrong length, a short block.
    for (uint32_t k = fuzz::next(x) % 4; k > 0; k--) s[1 + fuzz::next(x) % (s.size() - 1)] = uint8_t(fuzz::next(x));
    if (i % 5 == 0) s.resize(1 + fuzz::next(x) % (s.size() - 1));
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("tunnel_record_fuzz: %u random inputs, %u records accepted\n", rounds, accepted);
  return 0;
}
#endif
