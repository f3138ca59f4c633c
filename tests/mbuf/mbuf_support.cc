/*
 * Builds mbuf chains of chosen storage kinds over known bytes, reads them back, and checks that a
 * test releases what it takes. build() asks one() for each mbuf and copies the segment's bytes in;
 * a shared cluster leaves its second holder in keepers until release_keepers(). MbufTest takes a
 * snapshot with now() in SetUp and compares it with another in TearDown, so the keepers must be
 * freed before the second one.
 */
#include "mbuf_support.h"

#include <cstdlib>
#include <cstring>

#include "kmem_hooks.h"
#include "mbuf_zones.h"

namespace mbt {

namespace {
std::vector<mbuf *> keepers;
}  // namespace

struct timeval uptime = {1000, 0};
int driver_live;

void fail_zone_nth(int n) { mbuf_zones_fail_nth(n); }
int zone_nowait_seen() { return mbuf_zones_nowait_seen(); }

counts now() {
  return {mbstat.ms_mbufs, mbstat.ms_clusters, kmem::blocks(M_PACKET_TAGS), kmem::blocks(M_MBUF), driver_live};
}

std::string describe(const counts &c) {
  return "mbufs " + std::to_string(c.mbufs) + " clusters " + std::to_string(c.clusters) + " tags " +
         std::to_string(c.tags) + " counters " + std::to_string(c.refcnts) + " driver buffers " +
         std::to_string(c.driver_live);
}

std::vector<uint8_t> pattern(size_t n, int seed) {
  std::vector<uint8_t> v(n);
  // 251 is prime, so the sequence does not line up with power-of-two sizes: with seed 0, byte 256
  // is 5 and not 0, and a copy that is off by 256 shows.
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i + static_cast<size_t>(seed)) % 251);
  return v;
}

namespace {
void driver_free(void *buf, void *) {
  driver_live--;
  std::free(buf);
}

mbuf *one(const seg &s, bool hdr) {
  mbuf *m = nullptr;
  switch (s.k) {
    case PLAIN: m = hdr ? m_gethead(M_WAITOK, MT_DATA) : m_getone(M_WAITOK, MT_DATA); break;
    case CLUSTER: m = m_getclust(M_WAITOK, MT_DATA, hdr ? M_PKTHDR : 0); break;
    case SHARED: {
      mbuf *keeper = m_getclust(M_WAITOK, MT_DATA, 0);
      // m_copym with M_COPYALL goes by length, so the keeper must claim the whole cluster before
      // it is copied; the copy is then emptied for build() to fill.
      keeper->m_len = MCLSIZE;
      keepers.push_back(keeper);
      m = m_copym(keeper, 0, M_COPYALL, M_WAITOK);
      m->m_len = 0;
      if (hdr) {
        // The keeper has no packet header, so neither has its copy; the header comes from a
        // temporary mbuf that is freed once it has been moved.
        mbuf *h = m_gethead(M_WAITOK, MT_DATA);
        m_move_pkthdr(m, h);
        m_freeone(h);
      }
      break;
    }
    case RDONLY: {
      m = hdr ? m_gethead(M_WAITOK, MT_DATA) : m_getone(M_WAITOK, MT_DATA);
      auto *buf = static_cast<uint8_t *>(std::malloc(MCLSIZE));
      // Paired with the decrement in driver_free, so a buffer that is not released shows as a
      // difference in the counts at TearDown.
      driver_live++;
      m_extadd(m, buf, MCLSIZE, driver_free, nullptr, M_RDONLY, EXT_DRIVER);
      break;
    }
  }
  m->m_data += s.lead;
  return m;
}

// The bytes from the data pointer to the end of the buffer, shared or not.
int room(const mbuf *m) {
  const uint8_t *end = (m->m_flags & M_EXT)      ? m->m_ext.ext_buf + m->m_ext.ext_size
                       : (m->m_flags & M_PKTHDR) ? m->m_pktdat + MHDRLEN
                                                 : m->m_dat + sizeof m->m_dat;
  return static_cast<int>(end - m->m_data);
}
}  // namespace

mbuf *build(const std::vector<seg> &segs, const std::vector<uint8_t> &data, bool hdr) {
  mbuf *top = nullptr, **np = &top;
  size_t at = 0;
  for (size_t i = 0; i < segs.size(); i++) {
    mbuf *m = one(segs[i], hdr && i == 0);
    // A segment longer than its buffer would run into the zone's next item.
    int len = segs[i].len;
    if (len > room(m)) {
      ADD_FAILURE() << "segment " << i << " of " << len << " bytes holds only " << room(m);
      len = room(m);
    }
    memcpy(m->m_data, data.data() + at, static_cast<size_t>(len));
    m->m_len = len;
    // Advances by the requested length even when len was cut, so a segment that is too long does
    // not also fail the sum check below.
    at += static_cast<size_t>(segs[i].len);
    *np = m;
    np = &m->m_next;
  }
  EXPECT_EQ(at, data.size()) << "segment lengths do not add up";
  if (hdr) top->m_pkthdr.len = static_cast<int32_t>(data.size());
  return top;
}

void release_keepers() {
  for (mbuf *k : keepers) m_freem(k);
  keepers.clear();
}

std::vector<uint8_t> bytes(const mbuf *m) {
  std::vector<uint8_t> v;
  for (; m != nullptr; m = m->m_next) v.insert(v.end(), m->m_data, m->m_data + m->m_len);
  return v;
}

int chain_count(const mbuf *m) {
  int n = 0;
  for (; m != nullptr; m = m->m_next) n++;
  return n;
}

void MbufTest::SetUp() {
  fail_zone_nth(0);
  kmem::fail_from(0);
  start_ = now();
}

void MbufTest::TearDown() {
  fail_zone_nth(0);
  kmem::fail_from(0);
  release_keepers();
  counts end = now();
  EXPECT_EQ(end, start_) << "start: " << describe(start_) << "\nend:   " << describe(end);
}

}  // namespace mbt

extern "C" void __wrap_getmicrouptime(struct timeval *tv) { *tv = mbt::uptime; }
