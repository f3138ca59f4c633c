// What the peers send: one received packet is split into its sub-messages,
// each copied into the receive buffer and handed to the handler of its IPC
// major type. Also the registry that names the interface-management
// subtypes and tells their reply handler which object a reply is about.

#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_aggr.h"
#include "netpfe/pfe_cp.h"

#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

const struct if_pfe_msg_block_entry *if_pfe_msg_block[IF_PFE_MSG_MAX_SUBTYPE + 1];
uint8_t if_pfe_msg[8 + IF_PFE_MSG_BUF_PAYLOAD];
uint32_t if_pfe_unknown_msgs;

const struct if_pfe_msg_block_entry if_pfe_generic_msg_block[] = {
    {3, 1, "IFD add"},
    {4, 1, "IFD remove"},
    {5, 1, "IFD stats"},
    {6, 1, "IFD cup"},
    {7, 1, "IFD cdown"},
    {8, 1, "IFD mup"},
    {9, 1, "IFD mdown"},
    {90, 0, "IFD bulk mup/down"},
    {183, 0, "IFD bulk negotiated media"},
    {10, 1, "IFD ioctl"},
    {11, 1, "IFD config"},
    {12, 1, "IFD fconfig"},
    {13, 1, "IFD mconfig"},
    {14, 1, "IFD bconfig"},
    {15, 1, "IFD aconfig"},
    {16, 1, "IFD alarm assert"},
    {17, 1, "IFD alarm clear"},
    {91, 0, "IFD bulk alarm assert"},
    {92, 0, "IFD bulk alarm clear"},
    {59, 1, "IFD aps change"},
    {53, 1, "IFD bchip stats"},
    {23, 2, "IFL add"},
    {24, 2, "IFL remove"},
    {25, 2, "IFL stats"},
    {26, 2, "IFL cup"},
    {27, 2, "IFL cdown"},
    {28, 2, "IFL ioctl"},
    {29, 2, "IFL addr add"},
    {30, 2, "IFL addr delete"},
    {31, 2, "IFL maddr add"},
    {32, 2, "IFL maddr delete"},
    {33, 2, "IFL config flags"},
    {34, 2, "IFL config encap"},
    {35, 2, "IFL family add"},
    {36, 2, "IFL family delete"},
    {139, 2, "IFF vpls family stats"},
    {175, 2, "IFL demux add"},
    {176, 2, "IFL demux delete"},
    {177, 2, "IFL demux set prefixes"},
    {82, 2, "IFVC stats"},
    {113, 1, "IFVC open reply"},
    {2, 0, "SLOT detach"},
    {38, 0, "FPC restart"},
    {39, 0, "SCB restart"},
    {58, 0, "Redirect control"},
    {116, 1, "IFVP stats"},
    {117, 1, "IFD queue stats"},
    {127, 1, "IFL queue stats"},
    {129, 2, "IFL alias add"},
    {130, 2, "IFL alias delete"},
    {131, 1, "IFD data ifls up"},
    {132, 1, "IFD data ifls down"},
    {138, 1, "IFD chassis queue stats"},
    {154, 1, "IFD health status"},
    {162, 1, "IFD APS group update"},
    {164, 1, "IFD ingress queue stats"},
    {165, 1, "IFL ingress queue stats"},
    {166, 2, "IFL filter on dot local"},
    {167, 1, "Bulk enable IFD streams"},
    {169, 2, "IFL Layer2 policer stats"},
    {0, 0, nullptr},
};

// The drivers' blocks; each module registers its own when it starts.
const struct if_pfe_msg_block_entry ae_msg_block[] = {
    {87, 2, "Ae add IFL"}, {88, 2, "Ae remove IFL"}, {89, 2, "Ae get info"},
    {174, 1, "Fab set remote chassis info"}, {0, 0, nullptr},
};
const struct if_pfe_msg_block_entry if_pfe_es_msg_block[] = {
    {99, 1, "Generate DH Public Key"}, {100, 1, "Generate DH Shared Key"}, {101, 1, "Generate RSA signature"},
    {103, 1, "Generate DSA signature"}, {102, 1, "Verify DSA signature"},   {104, 1, "Verify RSA signature"},
    {105, 1, "Get ES ifd info"},        {106, 2, "Get ES SA info"},          {0, 0, nullptr},
};
const struct if_pfe_msg_block_entry if_pfe_ce_msg_block[] = {{187, 2, "CE get ifl stats"}, {0, 0, nullptr}};
const struct if_pfe_msg_block_entry if_pfe_tun_msg_block[] = {{64, 1, "Tunnel get info"}, {0, 0, nullptr}};
const struct if_pfe_msg_block_entry rlsq_msg_block[] = {
    {87, 2, "Rlsq add IFL"}, {88, 2, "Rlsq remove IFL"}, {89, 2, "Rlsq get info"}, {0, 0, nullptr},
};
const struct if_pfe_msg_block_entry if_pfe_demux_msg_block[] = {{0, 0, nullptr}};

namespace {

struct major_row {
  uint16_t type;
  bool from_pic;  // a services PIC may send it
  pfe_ipc_handler_t *handler;
};

// Type 3 is dispatched on its error byte before this table is read.
constexpr major_row kMajors[] = {
    {3, true, if_pfe_msg_if_reply},         {6, false, rt_pfe_nh_msg_handler},
    {9, false, rt_pfe_prefix_msg_handler},  {10, true, pfe_msg_handler},
    {11, false, dfw_pfe_msg_handler},       {15, true, rt_pfe_cos_msg_handler},
    {19, true, mon_pfe_msg_handler},        {20, false, re_msg_handler},
    {21, true, pic_msg_handler},            {24, true, l2tp_pic_msg_handler},
    {25, true, cp_pfe_msg_handler},         {27, false, gencfg_pfe_msg_handler},
    {28, true, aggr_pfe_msg_handler},       {30, true, async_opaque_msg_handler},
    {31, false, stp_pfe_msg_handler},       {36, false, bd_pfe_msg_handler},
};

const major_row *major_of(uint16_t type) {
  for (const major_row &r : kMajors)
    if (r.type == type) return &r;
  return nullptr;
}

struct ipc_msg_hdr *msg_buf() { return reinterpret_cast<struct ipc_msg_hdr *>(if_pfe_msg); }

void hdr_to_host(struct ipc_msg_hdr *h) {
  h->type = ntohs(h->type);
  h->subtype = ntohs(h->subtype);
  h->length = ntohs(h->length);
}

int dispatch(struct ipc_msg_hdr *msg, int index) {
  if (msg->type == 3 && msg->error != 0) return if_pfe_msg_if_error(msg);
  const major_row *r = major_of(msg->type);
  if (r == nullptr) {
    if_pfe_unknown_msgs++;
    kern_log(LOG_ERR, "%s: recvd unknown message %d\n", "if_pfe_msg_handler", msg->type);
    return EINVAL;
  }
  return r->handler(msg, index);
}

// One sub-message off the front of the chain into the receive buffer.
int next_submsg(struct mbuf *m, int *remaining) {
  struct ipc_msg_hdr *h = msg_buf();
  if (m_copydata_nopanic(m, 0, sizeof(*h), h) != 0) return EINVAL;
  m_adj(m, sizeof(*h));
  hdr_to_host(h);
  if (h->length > IF_PFE_MSG_BUF_PAYLOAD) return E2BIG;
  *remaining -= h->length + sizeof(*h);
  if (*remaining < 0) return EINVAL;
  if (m_copydata_nopanic(m, 0, h->length, h + 1) != 0) return EINVAL;
  m_adj(m, h->length);
  return 0;
}

}  // namespace

int if_pfe_msg_handler(struct mbuf *m, int index) {
  struct pfe_peer *peer = pfe_index_to_peer(index);
  if (m == nullptr) return EINVAL;
  if (m->m_len < static_cast<int>(sizeof(struct ipc_msg_hdr)) &&
      (m = m_pullup(m, sizeof(struct ipc_msg_hdr))) == nullptr)
    return ENOBUFS;
  auto *outer = mtod(m, struct ipc_msg_hdr *);
  if (outer == nullptr) {
    kern_log(LOG_DEBUG, "if_pfe_msg_handler: header == NULL\n");
    m_freem(m);
    return EINVAL;
  }
  hdr_to_host(outer);
  if (outer->type != IPC_MSG_TYPE_HEADER) {
    kern_log(LOG_DEBUG, "if_pfe_msg_handler: header.type != IPC_MSG_TYPE_HEADER\n");
    m_freem(m);
    return 0;
  }
  int remaining = outer->length;
  m_adj(m, sizeof(struct ipc_msg_hdr));
  int error = 0;
  while (remaining > 0 && error == 0) {
    if ((error = next_submsg(m, &remaining)) != 0) break;
    struct ipc_msg_hdr *msg = msg_buf();
    if (!if_pfe_pic_check_msg_types(peer, msg)) continue;
    pfe_ipc_stats_rx_increment(peer, msg->type, msg->subtype);
    error = dispatch(msg, index);
  }
  m_freem(m);
  return error;
}

int if_pfe_pic_check_msg_types(struct pfe_peer *peer, const struct ipc_msg_hdr *msg) {
  if (peer == nullptr || msg == nullptr) return 0;
  if (peer->peer_class != PFE_PEER_CLASS_PIC) return 1;
  if (const major_row *r = major_of(msg->type); r != nullptr && r->from_pic) return 1;
  kern_log(LOG_ERR, "if_pfe_msg_handler error: Received msg type %d from PIC %d\n", msg->type, peer->peer_index);
  return 0;
}

int if_pfe_msg_register(const struct if_pfe_msg_block_entry *block) {
  if (block == nullptr) return 0;
  for (const struct if_pfe_msg_block_entry *e = block; e->subtype >= 1 && e->subtype <= IF_PFE_MSG_MAX_SUBTYPE; e++)
    if_pfe_msg_block[e->subtype] = e;
  return 0;
}

void if_pfe_msg_init(void) { if_pfe_msg_register(if_pfe_generic_msg_block); }

const struct if_pfe_msg_block_entry *if_pfe_msg_lookup(uint32_t subtype) {
  return subtype <= IF_PFE_MSG_MAX_SUBTYPE ? if_pfe_msg_block[subtype] : nullptr;
}

int if_pfe_msg_if_error(const struct ipc_msg_hdr *msg) {
  const struct if_pfe_msg_block_entry *e = if_pfe_msg_lookup(msg->subtype);
  kern_log(LOG_CRIT, "if_pfe: Error %d (%s) on IF command %d (%s)\n", msg->error,
           pfe_ipc_get_error_string(msg->error), msg->subtype, e != nullptr ? e->name : "Unknown");
  return 0;
}
