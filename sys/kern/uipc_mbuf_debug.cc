// The pending-free debug facility: while switched on, freed mbufs are held
// back, stamped as freed and optionally marked with the stack that freed
// them, so that a use after free or a second free shows.

#include <cstddef>

#include "machine/md_var.h"
#include "sys/mbuf.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

struct mbuf_debug_state m_mbuf_debug = {0, 1, 12, 2000, 0, nullptr, nullptr};
struct mtx mbuf_debug_lock;

namespace {

// What a held mbuf keeps in the last bytes of its data area. The trace of
// 32-bit return addresses lies right below it.
struct held_record {
  uint16_t type;   // m_type before the free
  uint16_t depth;  // return addresses recorded
  uint32_t data;   // m_data before the free
  uint32_t trace;  // where the trace starts: an address on i386, an offset in the mbuf on the host
};
static_assert(sizeof(held_record) == 12);
constexpr size_t kRecordAt = offsetof(struct mbuf, m_dat) + sizeof(mbuf::m_dat) - sizeof(held_record);
// The deepest trace leaves the external-storage record intact.
static_assert(kRecordAt - 4 * MBUF_DEBUG_MAX_DEPTH >= offsetof(struct mbuf, m_ext) + sizeof(struct m_ext));

held_record *record_of(struct mbuf *m) {
  return reinterpret_cast<held_record *>(reinterpret_cast<uint8_t *>(m) + kRecordAt);
}

// A kernel address as a 32-bit word: itself on i386; on the host, text
// addresses are kept relative to the start of kernel text and mbuf
// addresses relative to the mbuf.
uint32_t text_word(vm_offset_t pc) {
#if defined(__x86_64__)
  return static_cast<uint32_t>(pc - reinterpret_cast<vm_offset_t>(&btext));
#else
  return static_cast<uint32_t>(pc);
#endif
}
uint32_t mbuf_word(struct mbuf *m, const void *p) {
#if defined(__x86_64__)
  return static_cast<uint32_t>(static_cast<const uint8_t *>(p) - reinterpret_cast<uint8_t *>(m));
#else
  (void)m;
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
#endif
}

void record_free(struct mbuf *m) {
  held_record *r = record_of(m);
  uint32_t depth = m_mbuf_debug.trace_depth;
  auto *trace = reinterpret_cast<uint32_t *>(r) - depth;
  r->type = m->m_type;
  r->depth = static_cast<uint16_t>(depth);
  r->data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m->m_data));
  r->trace = mbuf_word(m, trace);
  vm_offset_t pcs[MBUF_DEBUG_MAX_DEPTH];
  get_stack_trace(static_cast<int>(depth), pcs);
  for (uint32_t i = 0; i < depth; i++) trace[i] = text_word(pcs[i]);
}

// Releases the oldest held mbuf; the caller holds mbuf_debug_lock.
void release_oldest() {
  struct mbuf *m = m_mbuf_debug.pend_head;
  m_mbuf_debug.pend_head = m->m_next;
  if (m_mbuf_debug.pend_head == nullptr) m_mbuf_debug.pend_tail = nullptr;
  m->m_next = nullptr;
  m_free_no_debug(m);
}

}  // namespace

extern "C" struct mbuf *m_free_debug(struct mbuf *m) {
  mtx_guard g(&mbuf_debug_lock);
  if (m->m_type == MT_FREED) panic("freeing free mbuf");
  struct mbuf *next = m->m_next;
  m->m_next = nullptr;
  // A held mbuf keeps no secret: its own data goes now, a cluster's with
  // the release.
  if ((m->m_flags & (M_WIPE | M_EXT)) == M_WIPE) m_wipe_dat(m);
  if (m_mbuf_debug.info_enable) record_free(m);
  m->m_type = MT_FREED;
  m->m_data = M_DEADDATA;
  if (m_mbuf_debug.pend_tail != nullptr)
    m_mbuf_debug.pend_tail->m_next = m;
  else
    m_mbuf_debug.pend_head = m;
  m_mbuf_debug.pend_tail = m;
  if (m_mbuf_debug.num_pending < m_mbuf_debug.max_pending)
    m_mbuf_debug.num_pending++;
  else
    release_oldest();
  return next;
}

// ---- sysctls ------------------------------------------------------------

static int m_sysctl_mbufdbg_pend_free(SYSCTL_HANDLER_ARGS) {
  int v = static_cast<int>(m_mbuf_debug.pend_free);
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  int leftover = 0;
  {
    mtx_guard g(&mbuf_debug_lock);
    m_mbuf_debug.pend_free = v != 0;
    if (m_mbuf_debug.pend_free == 0) {
      while (m_mbuf_debug.pend_head != nullptr) {
        release_oldest();
        m_mbuf_debug.num_pending--;
      }
      if (m_mbuf_debug.num_pending != 0) {
        leftover = static_cast<int>(m_mbuf_debug.num_pending);
        m_mbuf_debug.num_pending = 0;
      }
      m_mbuf_debug.pend_head = m_mbuf_debug.pend_tail = nullptr;
    }
  }
  if (leftover != 0) kern_log(LOG_ERR, "num pending(%d) != 0\n", leftover);
  return 0;
}

static int m_sysctl_mbufdbg_max_pending(SYSCTL_HANDLER_ARGS) {
  int v = static_cast<int>(m_mbuf_debug.max_pending);
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  mtx_guard g(&mbuf_debug_lock);
  m_mbuf_debug.max_pending = static_cast<uint32_t>(v);
  while (m_mbuf_debug.max_pending < m_mbuf_debug.num_pending && m_mbuf_debug.pend_head != nullptr) {
    release_oldest();
    m_mbuf_debug.num_pending--;
  }
  return 0;
}

static int m_sysctl_mbufdbg_trace_depth(SYSCTL_HANDLER_ARGS) {
  int v = static_cast<int>(m_mbuf_debug.trace_depth);
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  if (static_cast<u_int>(v) > MBUF_DEBUG_MAX_DEPTH) {
    kern_log(LOG_ERR, "MAX allowed trace depth %d\n", MBUF_DEBUG_MAX_DEPTH);
    return EPERM;
  }
  mtx_guard g(&mbuf_debug_lock);
  m_mbuf_debug.trace_depth = static_cast<uint32_t>(v);
  return 0;
}

SYSCTL_DECL(_kern_ipc);
SYSCTL_NODE(_kern_ipc, OID_AUTO, mbufdbg, CTLFLAG_RW, nullptr, "Mbuf Debug");
SYSCTL_PROC(_kern_ipc_mbufdbg, OID_AUTO, pend_free, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            m_sysctl_mbufdbg_pend_free, "I", "enable mbuf pending free");
SYSCTL_PROC(_kern_ipc_mbufdbg, OID_AUTO, max_pending, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            m_sysctl_mbufdbg_max_pending, "I", "MAX Mbuf pending free");
SYSCTL_UINT(_kern_ipc_mbufdbg, OID_AUTO, info_enable, CTLFLAG_RW, &m_mbuf_debug.info_enable, 0,
            "Collect debug info");
SYSCTL_PROC(_kern_ipc_mbufdbg, OID_AUTO, trace_depth, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            m_sysctl_mbufdbg_trace_depth, "I", "Stack trace depth");
SYSCTL_UINT(_kern_ipc_mbufdbg, OID_AUTO, num_pending, CTLFLAG_RD, &m_mbuf_debug.num_pending, 0,
            "Num mbufs pending free");
