// Frame-relay LMI keepalives on DLCI 0, in the T1.617 Annex D and Q.933
// Annex A dialects.
//
// A device polls as DTE (STATUS ENQUIRY, learning DLCI status from the
// STATUS answers), answers as DCE (reporting its DLCIs), or both. One
// sorted list of devices with one armed timeout serves them all; the
// frames arrive on the "lmi" software interrupt's queue. The outcome is
// the device's keepalive-down bit and each DLCI's active bit.

#include "sys/libkern.h"

#include "net/if_dev.h"
#include "net/if_fr.h"
#include "net/if_mlfr.h"
#include "net/if_pred.h"
#include "net/if_queue.h"
#include "net/if_spppsubr.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_vc.h"
#include "net/netisr.h"
#include "net/raw_if.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/endian.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mib.h"
#include "sys/mutex.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

struct fr_lmi_header lmi_ansi_header, lmi_itu_header;
int lmi_header_opts_initialized;
struct ifqueue fr_lmi_q;

namespace {

constexpr uint8_t kLmiStart[4] = {0x00, 0x01, 0x03, 0x08};
constexpr uint8_t kMsgEnquiry = 0x75, kMsgStatus = 0x7d;
constexpr int kLmiQueueBytes = 25000, kLmiQueuePackets = 250;

// The keepalive list, sorted by expiry.
ifd_t *fr_head, *fr_tail;
uint32_t fr_expire_time;  // tenths of a second; 0: none armed
struct callout_handle fr_keepalive_thandle;

struct fr_ifd_state *st_of(const ifd_t *ifd) { return ifd->ifd_fr_state; }

uint32_t now_tenths() {
  struct timeval tv;
  getmicrouptime(&tv);
  const uint32_t us = static_cast<uint32_t>(tv.tv_usec);
  return static_cast<uint32_t>(tv.tv_sec) * 10 + ((us + us / 4 + us / 16) >> 17);
}
uint32_t now_seconds() { return static_cast<uint32_t>(time_uptime); }

bool is_dce(const ifd_t *ifd) { return (ifd->ifd_options & FR_KA_DCE) != 0; }
bool dte_off(const ifd_t *ifd) { return (ifd->ifd_options & FR_KA_DTE_OFF) != 0; }
bool dce_only(const ifd_t *ifd) { return is_dce(ifd) && dte_off(ifd); }
bool dev_down(const ifd_t *ifd) { return (ifd->ifd_status & 0x2) != 0; }
bool dev_down_any(const ifd_t *ifd) { return (ifd->ifd_status & (0x1 | 0x2)) != 0; }
bool mlfr_member(const ifd_t *ifd) { return (ifd->ifd_fr_flags & FR_IFD_MLFR_MEMBER) != 0; }
bool backup() { return if_re_is_backup(); }
uint32_t period(const ifd_t *ifd) {
  const struct fr_ifd_state *st = st_of(ifd);
  return is_dce(ifd) ? st->fs_t392 : st->fs_t391;
}

void assert_fail(const char *what) { panic("Assertion %s (file %s, line %d) failed!", what, __FILE__, __LINE__); }

// Every DLCI of every unit of the device active or inactive.
void set_all_units(ifd_t *ifd, uint8_t active) {
  for (ifl_t *l = ifl_findnext(ifd, nullptr); l != nullptr; l = ifl_findnext(ifd, l)) fr_set_dlci_flag(&active, l);
}

// The keepalive-down state lifted.
void lift_ka_down(ifd_t *ifd) {
  ifd->ifd_status &= ~IFDF_KA_DOWN;
  if (!dev_down_any(ifd)) {
    ifd_change(ifd, 2);
    set_all_units(ifd, 1);
  }
  if (mlfr_member(ifd) && !dev_down(ifd)) fr_inform_mlfr(ifd, 0);
}

int popcount_low(uint16_t history, int n) {
  int c = 0;
  for (int i = 0; i < n; i++) c += (history >> i) & 1;
  return c;
}

uint8_t next_seq(uint8_t s) { return s == 255 ? 1 : static_cast<uint8_t>(s + 1); }

void count_sent(struct fr_ifd_state *st) {
  st->fs_encap[FR_ENC_SENT]++;
  st->fs_encap[FR_ENC_SENT_TIME] = now_seconds();
}

void send(ifd_t *ifd, struct mbuf *m, uint32_t out_ifl) {
  m->m_flags |= SPPP_M_LINKCTL;
  m->m_pkthdr.rcvif = 0;
  RAW_IF_OUT_IFL(m) = out_ifl;
  count_sent(st_of(ifd));
  if (ifd->ifd_ops.output == nullptr) {
    m_freem(m);
    return;
  }
  (void)ifd->ifd_ops.output(ifd, m);
}

void insert_sorted(ifd_t *ifd) {
  struct fr_ifd_state *st = st_of(ifd);
  ifd_t *after = fr_tail;
  while (after != nullptr && st_of(after)->fs_expire > st->fs_expire) after = st_of(after)->fs_prev;
  st->fs_prev = after;
  st->fs_next = after != nullptr ? st_of(after)->fs_next : fr_head;
  if (after != nullptr)
    st_of(after)->fs_next = ifd;
  else
    fr_head = ifd;
  if (st->fs_next != nullptr)
    st_of(st->fs_next)->fs_prev = ifd;
  else
    fr_tail = ifd;
}

void unlink(ifd_t *ifd) {
  struct fr_ifd_state *st = st_of(ifd);
  if (st->fs_prev != nullptr)
    st_of(st->fs_prev)->fs_next = st->fs_next;
  else
    fr_head = st->fs_next;
  if (st->fs_next != nullptr)
    st_of(st->fs_next)->fs_prev = st->fs_prev;
  else
    fr_tail = st->fs_prev;
  st->fs_next = st->fs_prev = nullptr;
}

void arm(uint32_t tenths) {
  if (fr_expire_time != 0) untimeout(fr_keepalive_expire_timer, nullptr, fr_keepalive_thandle);
  fr_expire_time = now_tenths() + tenths;
  fr_keepalive_thandle = timeout(fr_keepalive_expire_timer, nullptr, static_cast<int>(tenths * static_cast<uint32_t>(hz) / 10));
}

uint8_t in_range(uint8_t v, uint8_t lo, uint8_t hi, uint8_t def) { return v >= lo && v <= hi ? v : def; }

// The key of a two-octet PVC status element (identifier at e[0]).
uint32_t element_key(const uint8_t *e) {
  return static_cast<uint32_t>(e[2]) << 26 | static_cast<uint32_t>(e[3] & 0x78) << 17 | 0x10000;
}

void put_element(uint8_t *e, uint8_t id, uint32_t key, bool active) {
  e[0] = id;
  e[1] = 3;
  e[2] = static_cast<uint8_t>(key >> 26);
  e[3] = static_cast<uint8_t>((key >> 17) | 0x80);
  e[4] = active ? 0x82 : 0x80;
}

void apply_element(struct dlci_node *n, const uint8_t *e, int elen) {
  const bool active = (e[elen - 1] & 0x02) != 0;
  if (active != ((n->dn_ifvc.ifvc_status & DLCI_ACTIVE) != 0)) {
    const uint8_t a = active;
    fr_set_dlci_flag_status(&a, n);
  }
}

void map_set(struct fr_ifd_state *st, uint32_t key) {
  const uint32_t dlci = fr_dlci_number(key);
  if (dlci <= 1023) st->fs_dlci_map[dlci / 8] = static_cast<uint8_t>(st->fs_dlci_map[dlci / 8] | 1u << (dlci % 8));
}

// A DCE's answer to a valid enquiry.
void dce_answer(ifd_t *ifd, const uint8_t *q, uint8_t enq_send_seq, uint8_t enq_recv_seq, bool full) {
  struct fr_ifd_state *st = st_of(ifd);
  const struct fr_lmi_header *t = st->fs_template;
  st->fs_lmi_flags &= ~FR_LMI_DCE_IN_SERVICE;
  if (ifd->ifd_status & IFDF_KA_DOWN) lift_ka_down(ifd);
  if (st->fs_dce_seq == 0)
    st->fs_dce_seq = enq_recv_seq;
  else if (enq_recv_seq != 0 && enq_recv_seq != st->fs_dce_seq)
    st->fs_dce_seq = enq_recv_seq;
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) return;
  uint8_t *p = mtod(m, uint8_t *);
  memcpy(p, kLmiStart, 4);
  memcpy(p + 4, t->status, 4);
  memcpy(p + 8, q + 8, 4);
  st->fs_dce_seq = next_seq(st->fs_dce_seq);
  p[t->send_seq] = st->fs_dce_seq;
  p[t->recv_seq] = enq_send_seq;
  m->m_len = m->m_pkthdr.len = t->first_elem;
  if (full && ifd->ifd_dlci_tree != nullptr) {
    st->fs_lmi[FR_LMI_FULL_ENQ_RCVD]++;
    struct ctx {
      struct mbuf *head, *tail;
      uint8_t id;
      bool failed;
    } c = {m, m, t->pvc_id, false};
    fr_dlci_walk(
        ifd,
        [](struct dlci_node *n, void *arg) {
          auto *c = static_cast<ctx *>(arg);
          ifl_t *l = n->dn_ifl;
          if (c->failed || fr_ifl_is_down(l, FR_IFL_DLCI_DOWN)) return;
          const bool inactive = (l->ifl_status & (0x0002 | FR_IFL_CCCDOWN)) != 0 || fr_bundle_down(l);
          if (m_trailingspace(c->tail) < 5) {
            struct mbuf *more = m_getclust(M_NOWAIT, MT_DATA, 0);
            if (more == nullptr) {
              c->failed = true;
              return;
            }
            more->m_len = 0;
            c->tail->m_next = more;
            c->tail = more;
          }
          put_element(mtod(c->tail, uint8_t *) + c->tail->m_len, c->id, n->dn_dlci, !inactive);
          c->tail->m_len += 5;
          c->head->m_pkthdr.len += 5;
        },
        &c);
    if (c.failed) {
      m_freem(m);
      kern_log(LOG_ERR, "Unable to output LMIs, out of mbufs\n");
      return;
    }
    st->fs_lmi[FR_LMI_FULL_REPLIES]++;
  } else if (!full && ifd->ifd_dlci_tree != nullptr) {
    st->fs_lmi[FR_LMI_LIV_ANSWERED]++;
  }
  st->fs_lmi_flags |= FR_LMI_DCE_IN_SERVICE;
  st->fs_dce_history = 0;
  send(ifd, m, 0);
  st->fs_lmi[FR_LMI_OTHER_REPLIES] = st->fs_encap[FR_ENC_SENT] - st->fs_lmi[FR_LMI_FULL_REPLIES];
}

// A DTE's full status: the elements, in ascending DLCI order, against the
// device's DLCIs in key order.
void apply_full_status(ifd_t *ifd, const uint8_t *msg, int len) {
  struct fr_ifd_state *st = st_of(ifd);
  const struct fr_lmi_header *t = st->fs_template;
  memset(st->fs_dlci_map, 0, sizeof st->fs_dlci_map);
  struct ctx {
    struct fr_ifd_state *st;
    const uint8_t *msg;
    int len, off;
  } c = {st, msg, len, t->first_elem};
  auto element = [](ctx *c, const uint8_t **e, int *elen) {
    if (c->off + 2 > c->len) return false;
    *e = c->msg + c->off;
    *elen = (*e)[1] + 2;
    if (*elen < 5 || c->off + *elen > c->len) return false;
    return true;
  };
  struct walkctx {
    ctx *c;
    decltype(element) *el;
  } w = {&c, &element};
  fr_dlci_walk(
      ifd,
      [](struct dlci_node *n, void *arg) {
        auto *w = static_cast<walkctx *>(arg);
        ctx *c = w->c;
        const uint8_t *e;
        int elen;
        while ((*w->el)(c, &e, &elen)) {
          const uint32_t key = element_key(e);
          if (key > n->dn_dlci) break;
          map_set(c->st, key);
          c->off += elen;
          if (key == n->dn_dlci) {
            const uint32_t was = n->dn_ifvc.ifvc_status;
            n->dn_ifvc.ifvc_status |= DLCI_REPORTED;
            apply_element(n, e, elen);
            // An active-bit change was announced already; a newly reported one alone is announced here.
            if ((was ^ n->dn_ifvc.ifvc_status) == DLCI_REPORTED) ifvc_changed(&n->dn_ifvc);
            return;
          }
        }
        const uint32_t was = n->dn_ifvc.ifvc_status;
        n->dn_ifvc.ifvc_status &= ~DLCI_REPORTED;
        const uint8_t inactive = 0;
        fr_set_dlci_flag_status(&inactive, n);
        if ((was ^ n->dn_ifvc.ifvc_status) == DLCI_REPORTED) ifvc_changed(&n->dn_ifvc);
      },
      &w);
  const uint8_t *e;
  int elen;
  while (element(&c, &e, &elen)) {
    map_set(st, element_key(e));
    c.off += elen;
  }
}

}  // namespace

extern "C" {

void fr_lmi_header_config(void) {
  static const struct fr_lmi_header ansi = {{0x00, 0x75, 0x95, 0x01}, {0x00, 0x7d, 0x95, 0x01}, {0x01, 0x00, 0x03, 0x02},
                                            {0x01, 0x01, 0x03, 0x02}, {0x01, 0x02, 0x07, 0x00}, 14, 12, 13, 10, 0x07};
  static const struct fr_lmi_header itu = {{0x00, 0x75, 0x51, 0x01}, {0x00, 0x7d, 0x51, 0x01}, {0x00, 0x53, 0x02, 0x00},
                                           {0x01, 0x53, 0x02, 0x00}, {0x02, 0x57, 0x00, 0x00}, 13, 11, 12, 9, 0x57};
  lmi_ansi_header = ansi;
  lmi_itu_header = itu;
  lmi_header_opts_initialized = 1;
}

void fr_lmi_q_init(void) {
  if (mtx_initialized(&fr_lmi_q.ifq_mtx)) return;
  mtx_init(&fr_lmi_q.ifq_mtx, "fr_lmi_q", nullptr, MTX_DEF);
  fr_lmi_q.ifq_maxlen = kLmiQueueBytes;
  fr_lmi_q.ifq_maxpkts = kLmiQueuePackets;
}

int fr_alloc_ifd_state(ifd_t *ifd) {
  if (ifd->ifd_fr_state != nullptr) return 0;
  auto *st = static_cast<struct fr_ifd_state *>(malloc(sizeof(struct fr_ifd_state), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (st == nullptr) return ENOMEM;
  if (!lmi_header_opts_initialized) fr_lmi_header_config();
  st->fs_fsl = FR_FSL_FIXED;
  // The DLCIs already there count in the full status.
  fr_dlci_walk(
      ifd, [](struct dlci_node *n, void *arg) {
        auto *s = static_cast<struct fr_ifd_state *>(arg);
        s->fs_fsl = static_cast<uint16_t>(s->fs_fsl + (n->dn_dlci & 0x10000 ? 5 : n->dn_dlci & 0x100 ? 6 : 7));
      },
      st);
  // The defaults, until the configuration gives options.
  st->fs_n392_dce = st->fs_n392_dte = 3;
  st->fs_n393_dce = st->fs_n393_dte = 4;
  st->fs_t392 = 15;
  st->fs_n391 = 6;
  st->fs_t391 = 10;
  st->fs_lmi_type = ifd->ifd_media.ifd_link == IFML_MFR ? FR_LMI_ITU : FR_LMI_ANSI;
  st->fs_template = st->fs_lmi_type == FR_LMI_ITU ? &lmi_itu_header : &lmi_ansi_header;
  ifd->ifd_fr_state = st;
  if (kernel_debug_flags & 0x8)
    kern_log(LOG_DEBUG, "%s: fr ifd state allocated for ifd (%s --> %p)\n", "fr_alloc_ifd_state", ifd->ifd_name,
             static_cast<void *>(ifd));
  return 0;
}

void fr_free_ifd_state(ifd_t *ifd) {
  if (ifd->ifd_fr_state == nullptr) return;
  fr_remove_ifd_from_list(ifd);
  if (kernel_debug_flags & 0x8)
    kern_log(LOG_DEBUG, "%s: freeing fr ifd state for ifd (%s --> %p)\n", "fr_free_ifd_state", ifd->ifd_name,
             static_cast<void *>(ifd));
  free(ifd->ifd_fr_state, M_DEVBUF);
  ifd->ifd_fr_state = nullptr;
}

uint32_t *fr_ifd_encap_stats(ifd_t *ifd) { return ifd->ifd_fr_state != nullptr ? ifd->ifd_fr_state->fs_encap : nullptr; }
uint32_t *fr_ifd_lmi_stats(ifd_t *ifd) { return ifd->ifd_fr_state != nullptr ? ifd->ifd_fr_state->fs_lmi : nullptr; }
uint32_t *fr_ifd_flags(ifd_t *ifd) { return ifd->ifd_fr_state != nullptr ? &ifd->ifd_fr_flags : nullptr; }

int fr_enable_ka_for_ifd(ifd_t *ifd) {
  if (int e = fr_alloc_ifd_state(ifd); e != 0) return e;
  ifd->ifd_reset_ka = fr_reset_ka;
  if (ifl_findnext(ifd, nullptr) != nullptr) fr_add_ifd_to_list(ifd);
  return 0;
}

void fr_disable_ka_for_ifd(ifd_t *ifd) {
  fr_remove_ifd_from_list(ifd);
  ifd->ifd_reset_ka = nullptr;
  fr_free_ifd_state(ifd);
}

void *fr_get_ka_data_from_ifd(ifd_t *ifd) {
  auto *r = reinterpret_cast<uint8_t *>(ifd->ifd_ka_addr);
  if (r == nullptr || r[0] != 8) return nullptr;
  return r + 12 + r[9];
}

void fr_reset_ifd_state(ifd_t *ifd) {
  struct fr_ifd_state *st = st_of(ifd);
  if (st == nullptr) return;
  st->fs_fsl = FR_FSL_FIXED;
  st->fs_dte_seq = st->fs_net_seq = st->fs_dce_seq = 0;
  st->fs_lmi_flags = is_dce(ifd) ? FR_LMI_DCE_IN_SERVICE : 0;
  st->fs_dte_history = st->fs_dce_history = 0;
  memset(st->fs_encap, 0, sizeof st->fs_encap);
  memset(st->fs_lmi, 0, sizeof st->fs_lmi);
  memset(st->fs_dlci_map, 0, sizeof st->fs_dlci_map);
}

void fr_ka_config_dce(ifd_t *ifd, const uint8_t *o) {
  struct fr_ifd_state *st = st_of(ifd);
  if (st == nullptr) return;
  const uint8_t old = st->fs_t392;
  st->fs_n392_dce = o != nullptr ? in_range(o[0], 1, 10, 3) : 3;
  st->fs_n393_dce = o != nullptr ? in_range(o[1], 1, 10, 4) : 4;
  st->fs_t392 = o != nullptr ? in_range(o[2], 5, 30, 15) : 15;
  st->fs_lmi_type = o != nullptr ? (o[7] == FR_LMI_ITU ? FR_LMI_ITU : FR_LMI_ANSI)
                                 : (ifd->ifd_media.ifd_link == IFML_MFR ? FR_LMI_ITU : FR_LMI_ANSI);
  st->fs_template = st->fs_lmi_type == FR_LMI_ITU ? &lmi_itu_header : &lmi_ansi_header;
  if (old != 0 && old != st->fs_t392 && (ifd->ifd_fr_flags & FR_IFD_ON_KA_LIST)) {
    fr_remove_ifd_from_list(ifd);
    fr_add_ifd_to_list(ifd);
  }
}

void fr_ka_config_dte(ifd_t *ifd, const uint8_t *o) {
  struct fr_ifd_state *st = st_of(ifd);
  if (st == nullptr) return;
  const uint8_t old = st->fs_t391;
  st->fs_n391 = o != nullptr ? (o[3] != 0 ? o[3] : 6) : 6;
  st->fs_n392_dte = o != nullptr ? in_range(o[4], 1, 10, 3) : 3;
  st->fs_n393_dte = o != nullptr ? in_range(o[5], 1, 10, 4) : 4;
  st->fs_t391 = o != nullptr ? in_range(o[6], 5, 30, 10) : 10;
  if (!is_dce(ifd)) {
    st->fs_lmi_type = o != nullptr ? (o[7] == FR_LMI_ITU ? FR_LMI_ITU : FR_LMI_ANSI)
                                   : (ifd->ifd_media.ifd_link == IFML_MFR ? FR_LMI_ITU : FR_LMI_ANSI);
    st->fs_template = st->fs_lmi_type == FR_LMI_ITU ? &lmi_itu_header : &lmi_ansi_header;
  }
  if (old != 0 && old != st->fs_t391 && (ifd->ifd_fr_flags & FR_IFD_ON_KA_LIST)) {
    fr_remove_ifd_from_list(ifd);
    fr_add_ifd_to_list(ifd);
  }
}

void fr_ka_config(ifd_t *ifd, ifl_t *, void *data) {
  const auto *opts = static_cast<const uint8_t *>(data);
  // Options inside the device's saved record must lie wholly within it.
  if (const auto *r = reinterpret_cast<const uint8_t *>(ifd->ifd_ka_addr);
      opts != nullptr && r != nullptr && opts >= r && opts < r + 256 && opts + 8 > r + r[0])
    opts = nullptr;
  if (is_dce(ifd)) fr_ka_config_dce(ifd, opts);
  if (!dce_only(ifd)) fr_ka_config_dte(ifd, is_dce(ifd) ? nullptr : opts);
}

void fr_add_ifd_to_list(ifd_t *ifd) {
  struct fr_ifd_state *st = st_of(ifd);
  if (st == nullptr || (ifd->ifd_fr_flags & FR_IFD_ON_KA_LIST)) return;
  if (ifd->ifd_sul != nullptr && !sul_is_ifd_owner(ifd)) return;
  if (kernel_debug_flags & 0x8) kern_log(LOG_DEBUG, "%s: Add ifd (%s) to keepalive list\n", "fr_add_ifd_to_list", ifd->ifd_name);
  uint32_t d = 10 * period(ifd);
  d = d < 2 ? d + d / 4 : d / 2 + d / 4 + static_cast<uint32_t>(random() % (d / 2));
  st->fs_expire = now_tenths() + d;
  insert_sorted(ifd);
  ifd->ifd_fr_flags |= FR_IFD_ON_KA_LIST;
  if (fr_head == ifd && (fr_expire_time == 0 || fr_expire_time > st->fs_expire)) arm(d);
  if (kernel_debug_flags & 0x8) kern_log(LOG_DEBUG, "%s: ifd (%s) added to keepalive list\n", "fr_add_ifd_to_list", ifd->ifd_name);
}

void fr_remove_ifd_from_list(ifd_t *ifd) {
  if (!(ifd->ifd_fr_flags & FR_IFD_ON_KA_LIST) || st_of(ifd) == nullptr) return;
  if (kernel_debug_flags & 0x8)
    kern_log(LOG_DEBUG, "%s: Remove ifd (%s) from keepalive list\n", "fr_remove_ifd_from_list", ifd->ifd_name);
  unlink(ifd);
  ifd->ifd_fr_flags &= ~FR_IFD_ON_KA_LIST;
}

void fr_keepalive_expire_timer(void *) {
  fr_expire_time = 0;
  for (;;) {
    ifd_t *ifd = fr_head;
    if (ifd == nullptr) return;
    struct fr_ifd_state *st = st_of(ifd);
    const uint32_t now = now_tenths();
    if (st->fs_expire > now) {
      arm(st->fs_expire - now);
      return;
    }
    unlink(ifd);
    const uint32_t t = period(ifd);
    st->fs_expire = now + 5 * t + (10 * t) / 4 + (t != 0 ? static_cast<uint32_t>(random() % (5 * t)) : 0);
    insert_sorted(ifd);
    if (backup()) continue;
    if (is_dce(ifd)) fr_LMI_enquiry_proc(ifd);
    if (!dce_only(ifd)) fr_keepalive_proc(ifd);
  }
}

void fr_keepalive_proc(ifd_t *ifd) {
  if (backup()) assert_fail("!IS_REPLICATED()");
  struct fr_ifd_state *st = st_of(ifd);
  if (dte_off(ifd) || dev_down(ifd) || st == nullptr) return;
  st->fs_dte_history = static_cast<uint16_t>(st->fs_dte_history << 1);
  const uint16_t n392mask = static_cast<uint16_t>((1u << st->fs_n392_dte) - 1);
  if (ifd->ifd_status & IFDF_KA_DOWN) {
    if (st->fs_lmi_flags & FR_LMI_OUTSTANDING) {
      st->fs_dte_history |= 1;
    } else if ((st->fs_dte_history & n392mask) == 0) {
      ifd->ifd_status &= ~IFDF_KA_DOWN;
      if (!dev_down_any(ifd)) {
        ifd_change(ifd, 2);
        set_all_units(ifd, 1);
      }
      st->fs_dte_history = 0;
      if (mlfr_member(ifd) && !dev_down(ifd)) fr_inform_mlfr(ifd, 0);
    }
  } else if (st->fs_lmi_flags & FR_LMI_OUTSTANDING) {
    st->fs_dte_history |= 1;
    if (popcount_low(st->fs_dte_history, st->fs_n393_dte) >= st->fs_n392_dte || (ifd->ifd_status & 0x1)) {
      ifd->ifd_status |= IFDF_KA_DOWN;
      if (!dev_down_any(ifd)) ifd_change(ifd, 2);
      if (!is_dce(ifd)) {
        st->fs_lmi[FR_LMI_LINK_DOWNS]++;
        set_all_units(ifd, 0);
      }
      if (mlfr_member(ifd) && !dev_down(ifd)) fr_inform_mlfr(ifd, 8);
    }
  }
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) return;
  const struct fr_lmi_header *t = st->fs_template;
  uint8_t *p = mtod(m, uint8_t *);
  memcpy(p, kLmiStart, 4);
  memcpy(p + 4, t->enquiry, 4);
  st->fs_dte_seq = next_seq(st->fs_dte_seq);
  if (st->fs_n391 != 0 && st->fs_dte_seq % st->fs_n391 != 0) {
    memcpy(p + 8, t->liv, 4);
    st->fs_lmi_flags = static_cast<uint8_t>((st->fs_lmi_flags & ~FR_LMI_ASKED_FULL) | FR_LMI_OUTSTANDING);
    st->fs_lmi[FR_LMI_LIV_SENT]++;
  } else {
    memcpy(p + 8, t->full, 4);
    st->fs_lmi_flags |= FR_LMI_OUTSTANDING | FR_LMI_ASKED_FULL;
    st->fs_lmi[FR_LMI_FULL_SENT]++;
  }
  p[t->send_seq] = st->fs_dte_seq;
  p[t->recv_seq] = st->fs_net_seq;
  m->m_len = m->m_pkthdr.len = t->first_elem;
  send(ifd, m, 0);
}

void fr_LMI_enquiry_proc(ifd_t *ifd) {
  if (backup()) assert_fail("!IS_REPLICATED()");
  struct fr_ifd_state *st = st_of(ifd);
  if (!is_dce(ifd) || st == nullptr) return;
  st->fs_dce_history = static_cast<uint16_t>(st->fs_dce_history << 1);
  if (!(st->fs_lmi_flags & FR_LMI_DCE_IN_SERVICE)) return;
  if (ifd->ifd_status & IFDF_KA_DOWN) {
    st->fs_dce_history |= 1;
    return;
  }
  if (now_seconds() - st->fs_encap[FR_ENC_SENT_TIME] > st->fs_t392) st->fs_dce_history |= 1;
  if (popcount_low(st->fs_dce_history, st->fs_n393_dce) >= st->fs_n392_dce || (ifd->ifd_status & 0x1)) {
    ifd->ifd_status |= IFDF_KA_DOWN;
    st->fs_lmi[FR_LMI_LINK_DOWNS]++;
    if (ifd->ifd_dlci_tree != nullptr) {
      const uint8_t inactive = 0;
      fr_set_dlci_flag_status(&inactive, ifd->ifd_dlci_tree);
    }
    if (!dev_down_any(ifd)) {
      ifd_change(ifd, 2);
      set_all_units(ifd, 0);
    }
    if (mlfr_member(ifd) && !dev_down(ifd)) fr_inform_mlfr(ifd, 8);
  }
}

void fr_recv_LMI(struct mbuf *) {
  for (;;) {
    struct mbuf *m = ifq_dequeue(&fr_lmi_q);
    if (m == nullptr) return;
    {
      mtx_guard g(&fr_lmi_q.ifq_mtx);
      if (fr_lmi_q.ifq_len < 0) {
        printf("ifq_len? %d", fr_lmi_q.ifq_len);
        fr_lmi_q.ifq_len = 0;
      }
    }
    if (backup()) {
      kern_log(LOG_CRIT, "Received LMI when in replicated mode\n");
      m_freem(m);
      continue;
    }
    ifd_t *ifd = ifd_lookup_index(static_cast<uint16_t>(m->m_pkthdr.rcvif));
    struct fr_ifd_state *st = ifd != nullptr ? st_of(ifd) : nullptr;
    if (st == nullptr || dev_down_any(ifd)) {
      m_freem(m);
      continue;
    }
    st->fs_encap[FR_ENC_RCVD]++;
    st->fs_encap[FR_ENC_RCVD_TIME] = now_seconds();
    const struct fr_lmi_header *t = st->fs_template;
    // The whole message in one buffer before any octet is read, so a chain whose first buffer is short is never read past.
    const int len = m->m_pkthdr.len;
    uint8_t *tmp = nullptr;
    uint8_t *q;
    if (m->m_len >= len) {
      q = mtod(m, uint8_t *);
    } else {
      tmp = static_cast<uint8_t *>(malloc(static_cast<size_t>(len), M_DEVBUF, M_NOWAIT));
      if (tmp == nullptr) {
        kern_log(LOG_ERR, "Unable to get %d bytes to process LMIs\n", len);
        m_freem(m);
        continue;
      }
      m_copydata(m, 0, len, tmp);
      q = tmp;
    }
    auto done = [&] {
      if (tmp != nullptr) free(tmp, M_DEVBUF);
      m_freem(m);
    };
    if (len < 4 || memcmp(q, kLmiStart, 4) != 0) {
      done();
      continue;
    }
    if (len < t->first_elem) {
      st->fs_lmi[FR_LMI_INVALID]++;
      done();
      continue;
    }
    const bool async = q[t->behind_report - 1] == 2;
    uint8_t net_send_seq = 0;
    if (!async) {
      // In Q.933 the send sequence number lies within octets 8-11.
      net_send_seq = q[t->send_seq];
      if (st->fs_lmi_type == FR_LMI_ITU) q[t->send_seq] = 0;
    }
    const bool full = memcmp(q + 8, t->full, 4) == 0;
    const bool liv = memcmp(q + 8, t->liv, 4) == 0;
    if (memcmp(q + 4, t->enquiry, 4) == 0) {
      if (!is_dce(ifd))
        st->fs_lmi[full ? FR_LMI_FULL_RCVD : liv ? FR_LMI_LIV_RCVD : FR_LMI_INVALID]++;
      else if (!full && !liv)
        st->fs_lmi[FR_LMI_INVALID]++;
      else
        dce_answer(ifd, q, net_send_seq, q[t->recv_seq], full);
      done();
      continue;
    }
    if (memcmp(q + 4, t->status, 4) != 0) {
      st->fs_lmi[FR_LMI_INVALID]++;
      done();
      continue;
    }
    if (async) {
      fr_keepalive_process_spvc_status(ifd, m);
      st->fs_lmi[FR_LMI_ASYNC_RCVD]++;
      done();
      continue;
    }
    if (full) {
      st->fs_lmi[FR_LMI_FULL_RCVD]++;
      if (!(st->fs_lmi_flags & FR_LMI_OUTSTANDING)) {
        st->fs_lmi[FR_LMI_SEQ_ERRORS]++;
        done();
        continue;
      }
    } else if (liv) {
      st->fs_lmi[FR_LMI_LIV_RCVD]++;
      if (st->fs_lmi_flags & FR_LMI_ASKED_FULL) {
        st->fs_lmi[FR_LMI_SEQ_ERRORS]++;
        done();
        continue;
      }
    } else {
      st->fs_lmi[FR_LMI_INVALID]++;
      done();
      continue;
    }
    if (q[t->recv_seq] != st->fs_dte_seq) {
      st->fs_lmi[FR_LMI_SEQ_ERRORS]++;
      done();
      continue;
    }
    st->fs_net_seq = net_send_seq;
    st->fs_lmi_flags &= ~FR_LMI_OUTSTANDING;
    if (full && ifd->ifd_dlci_tree != nullptr) apply_full_status(ifd, q, len);
    done();
  }
}

void fr_keepalive_spvc_status(ifl_t *ifl, uint32_t hdlci, int active) {
  ifd_t *ifd = ifl->ifl_dev;
  struct fr_ifd_state *st = ifd != nullptr ? st_of(ifd) : nullptr;
  if (st == nullptr || backup()) return;
  if (ifd->ifd_sul != nullptr && !sul_is_ifd_owner(ifd)) return;
  if (dev_down(ifd) || !(ifl->ifl_status & FR_IFL_P2P) || (dte_off(ifd) && !is_dce(ifd))) return;
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) return;
  const struct fr_lmi_header *t = st->fs_template;
  uint8_t *p = mtod(m, uint8_t *);
  memcpy(p, kLmiStart, 4);
  memcpy(p + 4, t->status, 4);
  memcpy(p + 8, t->async, 4);
  put_element(p + t->behind_report, t->pvc_id, fr_dlci_key(hdlci), active != 0);
  m->m_len = m->m_pkthdr.len = t->behind_report + 5;
  send(ifd, m, ifl->ifl_index);
}

void fr_keepalive_process_spvc_status(ifd_t *ifd, struct mbuf *m) {
  struct fr_ifd_state *st = st_of(ifd);
  if (st == nullptr || ifd->ifd_dlci_tree == nullptr) return;
  const struct fr_lmi_header *t = st->fs_template;
  if (m->m_pkthdr.len < t->behind_report + 5) return;
  uint8_t e[5];
  m_copydata(m, t->behind_report, 5, e);
  const uint32_t key = element_key(e);
  struct dlci_node *n = nullptr;
  if (fr_dlci_find(ifd, htonl(key), &n) == nullptr) return;
  apply_element(n, e, 5);
}

int fr_reset_ka(ifd_t *ifd, uint32_t bits) {
  switch (ifd->ifd_media.ifd_link) {
    case IFML_FRAMERELAY: case IFML_FRAMERELAY_CCC: case IFML_MLFR: case IFML_FRAMERELAY_TCC: case IFML_MFR:
    case IFML_FRAMERELAY_EXT_CCC: case IFML_FRAMERELAY_EXT_TCC: case IFML_FRAMERELAY_FLEX: case IFML_FR_ETHER:
    case IFML_FR_ETHER_TCC: case IFML_FR_ETHER_EXT_TCC:
      break;
    default:
      assert_fail("IFML_FRAMERELAY || IFML_FRAMERELAY_CCC || IFML_MLFR || IFML_FRAMERELAY_TCC || IFML_MFR || "
                  "IFML_FRAMERELAY_EXT_CCC || IFML_FRAMERELAY_EXT_TCC || IFML_FRAMERELAY_FLEX || IFML_FR_ETHER || "
                  "IFML_FR_ETHER_TCC || IFML_FR_ETHER_EXT_TCC");
  }
  if (kernel_debug_flags & 0x8)
    kern_log(LOG_DEBUG, "%s:IFD (%s)->(%p) mods (%x)\n", "fr_reset_ka", ifd->ifd_name, static_cast<void *>(ifd), bits);
  struct fr_ifd_state *st = st_of(ifd);
  int result = 0;
  if (st != nullptr) {
    if (mlfr_member(ifd)) {
      if (bits & 0x2)
        fr_inform_mlfr(ifd, 2);
      else if (!dev_down(ifd))
        fr_inform_mlfr(ifd, 0);
    }
    st->fs_dte_history = 0;
  }
  if ((bits & (0x1 | 0x8)) && !(ifd->ifd_sul != nullptr && !sul_is_ifd_owner(ifd))) {
    if (!backup() && (ifd->ifd_status & IFDF_KA_DOWN)) {
      ifd->ifd_status &= ~IFDF_KA_DOWN;
      result = 2;
      if (!dev_down_any(ifd)) set_all_units(ifd, 1);
      if (mlfr_member(ifd) && !dev_down(ifd)) fr_inform_mlfr(ifd, 0);
    } else if (dte_off(ifd) && !is_dce(ifd)) {
      fr_mark_dlci_up(ifd);
    }
  }
  if ((bits & 0x8) && st != nullptr) {
    memset(st->fs_encap + FR_ENC_SENT, 0, 4 * sizeof(uint32_t));
    memset(st->fs_lmi, 0, sizeof st->fs_lmi);
    memset(st->fs_dlci_map, 0, sizeof st->fs_dlci_map);
  }
  return result;
}

void fr_mark_dlci_up(ifd_t *ifd) {
  if (ifd->ifd_dlci_tree == nullptr || !dte_off(ifd) || is_dce(ifd)) return;
  fr_dlci_walk(
      ifd, [](struct dlci_node *n, void *) {
        const uint8_t up = 1;
        fr_set_dlci_flag_status(&up, n);
      },
      nullptr);
}

}  // extern "C"
