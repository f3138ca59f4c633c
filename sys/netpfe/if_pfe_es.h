#pragma once
// The encryption-services card driver ("es-" devices): device creation on
// the forwarding side, the per-device pool of SA cookies (encrypt cookies
// even, decrypt cookies odd, c and c ^ 1 mates), the public-key requests
// to the card (3, 99-104) and their answers, the card's IPsec counters
// (3, 105 device, 3, 106 per SA), and the SA download to the cards.

#include "net/if_queue.h"
#include "net/if_var.h"
#include "netpfe/if_pfe.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ifdconfig_req;
struct iflconfig_req;
struct ipc_msg_hdr;
struct module;
struct pfe_peer;
struct pfestat_req;
struct ipsec_sa;

#define IF_PFE_ES_PORTTYPE 31
#define IF_PFE_ES_COOKIES 2048
#define IF_PFE_ES_POOL_BYTES (IF_PFE_ES_COOKIES / 8)
#define IF_PFE_ES_COOKIE_NONE IF_PFE_ES_COOKIES
#define IF_PFE_ES_MTU 3900
#define IF_PFE_ES_SPEED 800000000ull
#define IF_PFE_ES_RATE 1250000
#define IF_PFE_ES_QUEUE_MAX 4166
#define IF_PFE_ES_TLV_STAT_SIZE 10428

// Subtypes of the card's messages.
#define IF_MSG_ES_DH_PUBLIC 99
#define IF_MSG_ES_DH_SHARED 100
#define IF_MSG_ES_RSA_SIGN 101
#define IF_MSG_ES_RSA_VERIFY 102
#define IF_MSG_ES_DSA_SIGN 103
#define IF_MSG_ES_DSA_VERIFY 104
#define IF_MSG_ES_IFD_INFO 105
#define IF_MSG_ES_SA_INFO 106

// The SA message (3, 10): its length, where its key blocks and its
// authentication key lie.
#define IF_PFE_ES_SA_MSG_LEN 104
#define IF_PFE_ES_SA_KEYS 26
#define IF_PFE_ES_SA_AUTH_KEY 66
#define IF_PFE_ES_SA_AUTH_MAX 24
#define IF_PFE_ES_SA_KEY_END 90

#define IF_PFE_ES_IFD_INFO_REQ_LEN 12
#define IF_PFE_ES_SA_INFO_REQ_LEN 16
#define IF_PFE_ES_IFD_INFO_REPLY_LEN 16
#define IF_PFE_ES_SA_INFO_REPLY_LEN 28

// The card's IPsec counters of a device: as last reported, and as saved
// at the last clear.
struct if_pfe_es_counters {
  uint32_t replay_err, auth_fail;
  uint32_t saved_replay_err, saved_auth_fail;
};

// The one allocation of an encryption-services device.
struct if_pfe_es_dev {
  ifd_t ed_ifd;
  uint8_t *ed_pool;  // the cookie pool, IF_PFE_ES_POOL_BYTES
  struct if_pfe_es_counters ed_counters;
  struct ifqueue ed_snd;  // only its packet limit is set
  uint32_t ed_rate;
  uint64_t ed_speed;
};

__BEGIN_DECLS
extern const struct if_pfe_driver if_pfe_es_driver;
extern struct ifd_add_entry ifd_add_if_pfe_es;

int if_pfe_es_modevent(struct module *mod, int event, void *data);
void if_pfe_es_attach(void);
int if_pfe_es_ifd_add(void *tmpl, int unused, unsigned namelen, const char *name, struct ifdconfig_req *req,
                      ifd_t **out);

int if_pfe_es_ifdconfig_tlv(uint32_t type, ifd_t *ifd, const void *raw, const void *item);
int if_pfe_es_ifdstat_ipc(ifd_t *ifd, void *msg, int index);
int if_pfe_es_iflstat_ipc(ifd_t *ifd, ifl_t *ifl, void *msg, int index);
int if_pfe_es_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);
int if_pfe_es_iflconfig(ifl_t *ifl, int op, struct iflconfig_req *req);
int if_pfe_es_ifdupdate(ifd_t *ifd, struct pfe_peer *peer, int op);
int if_pfe_es_devinfo(ifd_t *ifd, void *request);

// The device's cookie pool (through the context's first private pointer)
// and counters (the second); NULL for other devices.
uint8_t *if_pfe_es_pool_of(ifd_t *ifd);
struct if_pfe_es_counters *if_pfe_es_counters_of(ifd_t *ifd);

// encrypt: the SA is outbound. *cookie in: the master's on an engine that
// takes replicated state; out: the cookie, IF_PFE_ES_COOKIE_NONE on error.
int if_pfe_es_cookie_alloc(uint8_t *pool, iff_t *iff, int encrypt, uint16_t *cookie);
int if_pfe_es_cookie_remove(uint8_t *pool, uint16_t cookie);

// A public-key request: `request` is the body the IPsec layer built for
// the subtype (99-104), at least the subtype's body length.
int if_pfe_es_pkcs_op(uint8_t *request, const char *name, int subtype);
// Its body length, 0 for another subtype.
uint32_t if_pfe_es_pkcs_len(int subtype);

struct ifallstats;
int if_pfe_es_stat(ifd_t *ifd, int level, ifl_t *ifl, int type, void *out);
int if_pfe_es_iflstat(ifd_t *ifd, int level, ifl_t *ifl, struct ifallstats *rec);
int if_pfe_es_ifdstat(ifd_t *ifd, int level, struct ifallstats *rec);
int if_pfe_es_get_info(ifd_t *ifd, struct pfestat_req *req);

// The SA download. The SA database takes (op 1) and returns (op 3) an SA's
// cookie; the update slot 23 replicates each SA to the peers.
struct rts_ifstate;
struct if_tunnel;
int if_pfe_es_sadb_config(struct ipsec_sa *sa, int op);
int if_pfe_es_remove_cookie(struct ipsec_sa *sa);
int sadb_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int if_pfe_es_sa_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
int if_pfe_es_pass_through_sa_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner);
// The tunnel layer sets (1), changes (2) or removes (3) the encapsulating
// unit (the next hop's) of an IPsec family's tunnel.
int if_pfe_es_tunnel_set_encap_ifl(struct if_tunnel *tun, ifl_t *nh_ifl, int op);
// The encapsulating unit of an IPsec family's tunnel, NULL when none.
ifl_t *if_pfe_es_tunnel_encap_ifl(const struct if_tunnel *tun);
// The device's channel-removal slot.
int if_pfe_es_remove_channel(ifl_t *ifl, uint16_t cookie, int encrypt);
int if_msg_es_get_sa_info(ifd_t *ifd, ifl_t *ifl, struct pfestat_req *req);
__END_DECLS
