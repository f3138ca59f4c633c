// Fuzz target for the control data of raw interface sockets.
//
// Input: byte 0 chooses the socket's protocol (mod 21) and byte 1 where the
// control bytes are cut into two mbufs; the rest is the control data, also
// parsed on its own from a heap block of exactly its size. The send must
// consume both the frame and the control data whatever they hold: the
// mbufs in use return to their count before the send, and the sanitizers
// see every read beyond an entry.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays built-in seeds and seeded mutations of each, for ctest.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"
#include "kernel_names.h"
#include "mbuf/mbuf_zones.h"
#include "net/raw_if.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"

extern struct protosw rawifsw[];

namespace {

uint32_t parsed_ok;

struct mbuf *piece(const uint8_t *p, size_t len, bool head, int type) {
  struct mbuf *m = head ? m_gethead(M_WAITOK, type) : m_getone(M_WAITOK, type);
  if (len > MHDRLEN) m_addclust(m, M_WAITOK);
  memcpy(m->m_data, p, len);
  m->m_len = static_cast<int32_t>(len);
  return m;
}

void run(const uint8_t *data, size_t size) {
  static bool started;
  if (!started) {
    mbuf_zones_start();
    raw_if_init();
    started = true;
  }
  if (size < 2 || size > 2 + 2 * MCLSIZE) return;
  const uint8_t *ctl = data + 2;
  size_t clen = size - 2;
  auto *block = static_cast<uint8_t *>(malloc(clen > 0 ? clen : 1));
  if (clen > 0) memcpy(block, ctl, clen);
  struct raw_if_control c;
  if (parse_raw_if_control(block, static_cast<uint32_t>(clen), &c) == 0) parsed_ok++;
  free(block);

  struct rawifcb cb = {};
  cb.rifc_proto = static_cast<uint8_t>(data[0] % 21);
  struct socket so = {};
  so.so_type = 3;
  so.so_pcb = &cb;
  so.so_proto = &rawifsw[0];
  uint32_t before = mbstat.ms_mbufs;
  static const uint8_t frame[60] = {0x01, 0x80, 0xc2};
  struct mbuf *m = piece(frame, sizeof frame, true, MT_DATA);
  m->m_pkthdr.len = sizeof frame;
  struct mbuf *control = nullptr;
  if (clen > 0) {
    // Each piece fits one cluster.
    size_t cut = data[1] % clen;
    if (cut == 0) cut = clen;
    if (cut > MCLSIZE) cut = MCLSIZE;
    if (clen - cut > MCLSIZE) cut = clen - MCLSIZE;
    control = piece(ctl, cut, false, MT_CONTROL);
    if (cut < clen) control->m_next = piece(ctl + cut, clen - cut, false, MT_CONTROL);
  }
  (void)raw_if_usrreqs.pru_send(&so, 0, m, nullptr, control, nullptr);
  if (mbstat.ms_mbufs != before) {
    fprintf(stderr, "rawif_control_fuzz: %u mbufs left behind\n", mbstat.ms_mbufs - before);
    abort();
  }
}

void put32(fuzz::Input &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void entry(fuzz::Input &b, uint32_t type, std::vector<uint8_t> d) {
  put32(b, static_cast<uint32_t>(12 + d.size()));
  put32(b, 0);
  put32(b, type);
  b.insert(b.end(), d.begin(), d.end());
  while (b.size() % 4 != 2) b.push_back(0);
}

std::vector<fuzz::Input> seeds() {
  std::vector<fuzz::Input> out;
  {
    fuzz::Input b = {0, 7};
    entry(b, 20, {100, 0, 0, 0, 0, 0, 0, 0});
    entry(b, 23, {0xff, 0xff});
    entry(b, 21, {2, 0, 3, 0, 'a', 'b', 'c'});
    out.push_back(b);
  }
  {
    fuzz::Input b = {20, 30};
    entry(b, 24, std::vector<uint8_t>(56, 9));
    entry(b, 22, {5, 0});
    entry(b, 99, {1, 2, 3, 4});
    out.push_back(b);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
int main(int argc, char **argv) {
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 5000);
  std::vector<fuzz::Input> all = seeds();
  uint32_t x = fuzz::kSeed;
  fuzz::replay(all, rounds, x, run, [](const fuzz::Input &s, uint32_t &x) { return fuzz::mutate(s, x, 2, 128); });
  printf("rawif_control_fuzz: %zu seeds, %u mutations each, %u control blocks parsed\n", all.size(), rounds,
         parsed_ok);
  return parsed_ok == 0 ? 1 : 0;
}
#endif
