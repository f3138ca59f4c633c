// Freed packet buffers searched as they reach their zones: the wrapper of
// the zone allocator's free looks at mbufs and clusters only, and only
// while a watch runs.
#include "mbuf_wipe_watch.h"

#include <algorithm>
#include <cstring>

#include "sys/mbuf.h"
#include "vm/uma.h"

namespace mbt {
namespace {

bool watching = false;
std::vector<std::vector<uint8_t>> watched;
wipe_report report;

bool zero(const uint8_t *p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// Reports at most one leak per item, with the offset of the first watched secret that matches, so
// neighbouring windows of one long secret do not inflate the count.
void search(const char *zone, const uint8_t *p, size_t n) {
  for (const std::vector<uint8_t> &s : watched) {
    if (s.size() > n) continue;
    auto at = std::search(p, p + n, s.begin(), s.end());
    if (at != p + n) {
      report.leaks++;
      report.where.push_back(std::string(zone) + " at " + std::to_string(at - p));
      return;
    }
  }
}

size_t cluster_size(uma_zone_t z) {
  if (z == zone_clust) return MCLSIZE;
  if (z == zone_jumbop) return MJUMPAGE;
  if (z == zone_jumbo9) return MJUM9K;
  if (z == zone_jumbo16) return MJUM16K;
  return 0;
}

// Must run before the item is freed, while its flags and ext fields still describe it. An mbuf
// with M_EXT set keeps its data elsewhere, so its own area is left out; a packet's cluster is
// examined whatever M_EXT says, since it goes back to the zone with the mbuf. A cluster freed
// alone carries no mark, so it is searched but not checked for zero.
void inspect(uma_zone_t z, void *item) {
  if (z == zone_mbuf || z == zone_pack) {
    auto *m = static_cast<struct mbuf *>(item);
    const uint8_t *dat = (m->m_flags & M_PKTHDR) ? m->m_pktdat : m->m_dat;
    const size_t len = (m->m_flags & M_PKTHDR) ? MHDRLEN : sizeof(m->m_dat);
    const bool own = (m->m_flags & M_EXT) == 0;
    const bool pack = z == zone_pack && m->m_ext.ext_buf != nullptr;
    if (m->m_flags & M_WIPE) {
      report.marked++;
      if (z == zone_mbuf && !own) report.marked_shared++;
      if ((own && !zero(dat, len)) || (pack && !zero(m->m_ext.ext_buf, MCLSIZE))) report.marked_dirty++;
    }
    if (own) search("mbuf", dat, len);
    if (pack) search("packet cluster", m->m_ext.ext_buf, MCLSIZE);
    return;
  }
  if (size_t n = cluster_size(z); n != 0) search(mb_zone_str(z), static_cast<const uint8_t *>(item), n);
}

}  // namespace

// Copies the secrets and discards the previous report, so counts from two watches never mix.
void wipe_watch_start(const std::vector<std::vector<uint8_t>> &secrets) {
  watched = secrets;
  report = {};
  watching = true;
}

wipe_report wipe_watch_stop() {
  watching = false;
  watched.clear();
  return report;
}

// Gives size - len + 1 overlapping windows, or none when len exceeds the size: 21 bytes at len 6
// give 16.
std::vector<std::vector<uint8_t>> wipe_windows(const std::vector<uint8_t> &secret, size_t len) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i + len <= secret.size(); i++) out.emplace_back(secret.begin() + i, secret.begin() + i + len);
  return out;
}

}  // namespace mbt

extern "C" void __real_uma_zfree_arg(uma_zone_t zone, void *item, void *arg);
extern "C" void __wrap_uma_zfree_arg(uma_zone_t zone, void *item, void *arg) {
  if (mbt::watching && item != nullptr) mbt::inspect(zone, item);
  __real_uma_zfree_arg(zone, item, arg);
}
