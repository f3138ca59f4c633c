// The SAs that encryption-services cards process, downloaded to the
// forwarding engines of their device's slot: a cookie from the device's
// pool per SA, the SA's add and delete messages (3, 10) with its keys, and
// per peer the SA's channel (the cookie the card links to the IPsec unit,
// and for outbound SAs to the tunnel's encapsulating unit).
//
// Key bytes live only as long as the message that carries them is being
// built and sent: the derived key blocks and the built message are wiped
// before their memory is released, the message leaves the peer's
// coalescing buffer at once in buffers marked to be zeroed when freed
// (with every copy the transport makes of them), and no key reaches a log
// or trace line.

#include "netpfe/if_pfe_es.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_tree.h"
#include "net/if_tunnel.h"
#include "netkey/ipsec_if.h"
#include "netkey/ipsec_sadb.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_sadb.h"
#include "platform/qrv_syscaps.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr int kMajor = 3;
constexpr int kSaSubtype = 10;
constexpr uint32_t kSaLen = IF_PFE_ES_SA_MSG_LEN;
constexpr uint8_t kKindSaProcessed = 2;
constexpr uint8_t kProtoAh = 51;

void put32(uint8_t *p, uint32_t v) {
  v = htonl(v);
  memcpy(p, &v, 4);
}
void put16(uint8_t *p, uint16_t v) {
  v = htons(v);
  memcpy(p, &v, 2);
}

// Zeroes memory the compiler may not leave out.
void wipe(void *p, size_t n) {
  volatile auto *b = static_cast<volatile uint8_t *>(p);
  for (size_t i = 0; i < n; i++) b[i] = 0;
}

struct rts_sadb_ifstate *rec_of(struct rts_ifstate *ifs) {
  return reinterpret_cast<struct rts_sadb_ifstate *>(ifs);
}

struct ipsec_sa *sa_of(void *owner) {
  auto **slot = static_cast<struct rts_ifstate **>(owner);
  return slot != nullptr && *slot != nullptr ? ipsec_sa_of_slot(slot) : nullptr;
}

bool inbound(uint32_t dir) { return dir == SADB_DIR_IN; }
bool pass_through(uint32_t dir) { return dir != SADB_DIR_IN && dir != SADB_DIR_OUT; }

// The address word of an SA: inbound SAs their source's, outbound SAs
// their destination's IPv4 address read as a host-order word; 0 for an
// empty record.
uint32_t address_word(uint32_t dir, const uint8_t *src, const uint8_t *dst) {
  const uint8_t *rec = inbound(dir) ? src : dst;
  if (rec[0] == 0) return 0;
  uint32_t v;
  memcpy(&v, rec + 4, 4);
  return v;
}

uint8_t ah_byte(uint32_t second_word, uint8_t proto) {
  if (second_word != 0) return 2;
  return proto == kProtoAh ? 1 : 0;
}
uint8_t enc_alg(uint16_t code) { return code == 2 ? 1 : code == 3 ? 2 : 0; }
uint8_t auth_alg(uint16_t code) { return code == 2 ? 2 : code == 3 ? 1 : 0; }

ifd_t *device_of(iff_t *iff) { return iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr; }

// Sends a built SA message as peer_send does, wiping the message before its
// memory goes back, and flushes the peer so that the bytes do not wait in
// its coalescing buffer.
int send_wiped(struct pfe_peer *peer, void *payload) {
  struct ipc_msg_hdr *h = peer_ipc_hdr(payload);
  const uint32_t len = h->length;
  int error = 0;
  if (if_pfe_state_active(peer)) {
    h->type = htons(kMajor);
    h->subtype = htons(kSaSubtype);
    h->length = htons(static_cast<uint16_t>(len));
    error = peer_send_ipc_wiped(peer, h, static_cast<int>(sizeof(struct ipc_msg_hdr) + len));
    if (error == 0) {
      pfe_ipc_stats_tx_increment(peer, kMajor, kSaSubtype);
      (void)peer_flush(peer);
    }
  }
  wipe(payload, len);
  peer_free_ipc(payload);
  return error;
}

int sa_send(struct pfe_peer *peer, uint8_t *b, const char *who) {
  const int e = send_wiped(peer, b);
  if (e != 0) kern_log(LOG_DEBUG, "CRYPTO:%s - PFE SA op: error:%d\n", who, e);
  return e;
}

}  // namespace

extern "C" {

// ---- cookies ----

int if_pfe_es_sadb_config(struct ipsec_sa *sa, int op) {
  if (sa == nullptr) return EINVAL;
  if ((op != 1 && op != 3) || sa->sa_type != kKindSaProcessed) return 0;
  kern_log(LOG_DEBUG, "CRYPTO:%s: op:%d SA:%s, spi:%x, proto:%d\n", "if_pfe_es_sadb_config", op, sa->sa_name,
           sa->sa_spi, sa->sa_proto);
  iff_t *iff = ipsec_sa_iff(sa);
  if (iff == nullptr) {
    if (op == 1)
      kern_log(LOG_ERR, "CRYPTO:%s: No iff configured, SA index %d.\n", "if_pfe_es_sadb_config", sa->sa_index);
    return ENXIO;
  }
  ifd_t *ifd = device_of(iff);
  uint8_t *pool = if_pfe_es_pool_of(ifd);
  if (pool == nullptr) {
    kern_log(LOG_ERR, "CRYPTO: Failed to get config  for ifd %s\n", ifd != nullptr ? ifd->ifd_name : "");
    return EINVAL;
  }
  const int encrypt = inbound(sa->sa_dir) ? 0 : 1;
  if (op == 3) {
    (void)ipsec_if_delete_sadb_cookie(iff, sa, encrypt);
    return if_pfe_es_cookie_remove(pool, sa->sa_cookie);
  }
  uint16_t cookie = 0;
  if (qrv_cap_p->replica) {
    struct rtcb *rp = current_rtcb;
    const bool addi = rp != nullptr && rp->rtcb_addi_valid && rp->rtcb_addi != nullptr;
    if (addi && rp->rtcb_type != RTM_SADB)
      panic("Assertion %s (file %s, line %d) failed!", "addi && current_rtcb->rtcb_type == 41", __FILE__, __LINE__);
    // The master's cookie is slot 4 of the message's replication list.
    if (addi) cookie = static_cast<uint16_t>(static_cast<const struct if_idx_obj *>(rp->rtcb_addi)[4].io_value);
  }
  if (int e = if_pfe_es_cookie_alloc(pool, iff, encrypt, &cookie); e != 0) {
    kern_log(LOG_ERR, "Could not allocate cookie: sa %d cookie %d\n", sa->sa_index, cookie);
    return e;
  }
  sa->sa_cookie = cookie;
  if (sa->sa_ifs != nullptr) rec_of(sa->sa_ifs)->cookie = cookie;
  (void)ipsec_if_set_sadb_cookie(iff, sa, encrypt);
  return 0;
}

int if_pfe_es_remove_cookie(struct ipsec_sa *sa) {
  if (sa == nullptr || sa->sa_type != kKindSaProcessed) return 0;
  iff_t *iff = ipsec_sa_iff(sa);
  if (iff == nullptr) {
    kern_log(LOG_ERR, "CRYPTO:%s: No iff configured, SA index %d.\n", "if_pfe_es_remove_cookie", sa->sa_index);
    return ENXIO;
  }
  ifd_t *ifd = device_of(iff);
  uint8_t *pool = if_pfe_es_pool_of(ifd);
  if (pool == nullptr) {
    kern_log(LOG_ERR, "CRYPTO: Failed to get config  for ifd %s\n", ifd != nullptr ? ifd->ifd_name : "");
    return EINVAL;
  }
  return if_pfe_es_cookie_remove(pool, sa->sa_cookie);
}

// ---- the SA messages ----

int if_pfe_es_sa_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  if (ipsec_module_vector == nullptr) return 0;
  if (op != 1 && op != 3) {
    kern_log(LOG_ERR, "CRYPTO : Invalid op for sadb_update %d op\n", op);
    return 0;
  }
  struct rts_sadb_ifstate *r = rec_of(ifs);
  if (op == 1) {
    struct ipsec_sa *sa = sa_of(owner);
    iff_t *iff = ipsec_sa_iff(sa);
    if (sa == nullptr || iff == nullptr) {
      kern_log(LOG_ERR, "CRYPTO:%s: No iff configured.\n", "if_pfe_es_sa_update");
      return 0;
    }
    if (sa->sa_cookie == SADB_INDEX_NONE)
      panic("Assertion %s (file %s, line %d) failed!", "ifl_cookie_id != (u_int16_t)-1", __FILE__, __LINE__);
    ifd_t *ifd = device_of(iff);
    const uint8_t fpc = ifd->ifd_media.ifm_fpc_slot;
    if (!peer_need_send(peer, kMajor, kSaSubtype, fpc, 0, 1)) return 0;
    auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, kMajor, kSaSubtype, kSaLen));
    if (b == nullptr) return ENOMEM;
    memset(b, 0, kSaLen);
    const bool out = sa->sa_dir == SADB_DIR_OUT;
    put32(b, ifd->ifd_index);
    b[4] = 1;
    memcpy(b + 8, &sa->sa_spi, 4);
    memcpy(b + 12, &sa->sa_aux_spi, 4);
    put32(b + 16, sa->sa_mode == 0 ? 1 : sa->sa_mode == 32 ? 3 : 0);
    put16(b + 20, sa->sa_cookie);
    put32(b + 22, address_word(sa->sa_dir, sa->sa_local, sa->sa_remote));
    if (out)
      kern_log(LOG_DEBUG, "CRYPTO:%s - Adding Encrypt SA with index:%d sequence number: %d\n", "if_pfe_es_sa_update",
               sa->sa_index, static_cast<int>(sa->sa_replay));
    else
      kern_log(LOG_DEBUG, "CRYPTO:%s - Adding Decrypt SA with index:%d\n", "if_pfe_es_sa_update", sa->sa_index);
    int error = 0;
    if (sa->sa_has_enc) {
      uint8_t blocks[2 * IPSEC_KEY_BLOCK_LEN] = {};
      if (ipsec_module_vector->key_blocks != nullptr)
        error = ipsec_module_vector->key_blocks(&sa->sa_enc, blocks, blocks + IPSEC_KEY_BLOCK_LEN);
      memcpy(b + IF_PFE_ES_SA_KEYS, blocks, sizeof blocks);
      wipe(blocks, sizeof blocks);
    }
    uint8_t auth_len = 0;
    if (sa->sa_has_auth) {
      const uint32_t n = sa->sa_auth.bits / 8;
      auth_len = static_cast<uint8_t>(n);
      memcpy(b + IF_PFE_ES_SA_AUTH_KEY, sa->sa_auth.key, n < IF_PFE_ES_SA_AUTH_MAX ? n : IF_PFE_ES_SA_AUTH_MAX);
    }
    const uint8_t ea = sa->sa_has_enc ? enc_alg(sa->sa_enc.word) : 0;
    const uint8_t aa = sa->sa_has_auth ? auth_alg(sa->sa_auth.word) : 0;
    b[90] = ah_byte(sa->sa_aux_spi, sa->sa_proto);
    b[91] = sa->sa_has_enc ? static_cast<uint8_t>(sa->sa_enc.bits / 8) : 0;
    b[92] = ea;
    b[93] = auth_len;
    b[94] = aa;
    b[95] = out ? 1 : 0;
    b[97] = aa != 0 ? 1 : 0;
    b[98] = 1;
    b[99] = ea != 0 ? 1 : 0;
    if (out) put32(b + 100, sa->sa_replay);
    if (error != 0) {
      // No message with half-made keys.
      wipe(b, kSaLen);
      peer_free_ipc(b);
      return error;
    }
    return sa_send(peer, b, "if_pfe_es_sa_update");
  }
  const struct sadb_del_ident *d = r->del_ident;
  if (d == nullptr) return 0;
  if (!peer_need_send(peer, kMajor, kSaSubtype, d->fpc, 0, 1)) return 0;
  auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, kMajor, kSaSubtype, kSaLen));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, kSaLen);
  put32(b, d->ifd_index);
  b[4] = 2;
  memcpy(b + 8, &d->spi, 4);
  put16(b + 12, r->cookie);
  put32(b + 14, address_word(d->dir, d->local, d->remote));
  b[18] = ah_byte(d->aux_spi, d->proto);
  if (d->dir == SADB_DIR_OUT)
    kern_log(LOG_DEBUG, "CRYPTO:%s - Deleting Encrypt SA withindex:%d\n", "if_pfe_es_sa_update", d->index);
  else
    kern_log(LOG_DEBUG, "CRYPTO:%s - Deleting Decrypt SA with index:%d\n", "if_pfe_es_sa_update", d->index);
  return sa_send(peer, b, "if_pfe_es_sa_update");
}

int if_pfe_es_pass_through_sa_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  struct rts_sadb_ifstate *r = rec_of(ifs);
  uint8_t fpc = 0;
  uint32_t ifd_index = 0;
  uint16_t cookie = 0;
  if (op == 1) {
    struct ipsec_sa *sa = sa_of(owner);
    iff_t *iff = ipsec_sa_iff(sa);
    if (sa == nullptr || iff == nullptr) {
      kern_log(LOG_ERR, "CRYPTO:%s: No iff configured.\n", "if_pfe_es_pass_through_sa_update");
      return 0;
    }
    if (sa->sa_cookie == SADB_INDEX_NONE)
      panic("Assertion %s (file %s, line %d) failed!", "ifl_cookie_id != (u_int16_t)-1", __FILE__, __LINE__);
    ifd_t *ifd = device_of(iff);
    fpc = ifd->ifd_media.ifm_fpc_slot;
    ifd_index = ifd->ifd_index;
    cookie = sa->sa_cookie;
  } else {
    if (r->del_ident == nullptr) return 0;
    fpc = r->del_ident->fpc;
    ifd_index = r->del_ident->ifd_index;
    cookie = r->cookie;
  }
  if (!peer_need_send(peer, kMajor, kSaSubtype, fpc, 0, 1)) return 0;
  auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, kMajor, kSaSubtype, kSaLen));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, kSaLen);
  put32(b, ifd_index);
  if (op == 1) {
    b[4] = 1;
    put16(b + 20, cookie);
    b[95] = 1;
  } else {
    b[4] = 2;
    put16(b + 12, cookie);
  }
  return sa_send(peer, b, "if_pfe_es_pass_through_sa_update");
}

// ---- the update slot ----

int sadb_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  struct rts_sadb_ifstate *r = rec_of(ifs);
  if (r->replaced) op = 3;
  struct ipsec_sa *sa = op == 3 ? nullptr : sa_of(owner);
  const struct sadb_del_ident *d = r->del_ident;
  if (op == 3 ? d == nullptr || d->type != kKindSaProcessed : sa == nullptr || sa->sa_type != kKindSaProcessed)
    return 1;
  const uint32_t dir = op == 3 ? d->dir : sa->sa_dir;
  if (sa != nullptr) r->cookie = sa->sa_cookie;
  const uint16_t cookie = r->cookie;
  const uint32_t ifl_index = op == 3 ? d->ifl : sa->sa_ifl;
  ifl_t *unit = nullptr;
  const struct if_tunnel *tun = nullptr;
  uint8_t fpc = op == 3 ? d->fpc : 0;
  if (op != 3) {
    unit = ifl_lookup_index(ifl_index);
    iff_t *iff = ipsec_sa_iff(sa);
    tun = ipsec_get_tunnel_from_iff(iff);
    if (unit != nullptr && unit->ifl_dev != nullptr) fpc = unit->ifl_dev->ifd_media.ifm_fpc_slot;
  }
  const bool is_in = inbound(dir), is_pass = pass_through(dir);
  kern_log(LOG_DEBUG, "CRYPTO: %s: **********\n", "sadb_pfe_update");
  kern_log(LOG_DEBUG, "CRYPTO:%s: ifl %u op %d cookie %d is_en %d is_pass %d\n", "sadb_pfe_update", ifl_index, op,
           cookie, is_in ? 0 : 1, is_pass ? 1 : 0);
  int error = 0;
  if (op == 1 || op == 3)
    error =
        is_pass ? if_pfe_es_pass_through_sa_update(peer, op, ifs, owner) : if_pfe_es_sa_update(peer, op, ifs, owner);
  if (error == 0) {
    const int li = peer->peer_listener_index;
    const uint64_t bit = li >= 0 && li < SADB_SLOTS ? 1ull << li : 0;
    uint16_t *slot = bit != 0 ? &r->slots[li] : nullptr;
    const bool wanted = r->inbound != 0;
    ifl_t *encap = if_pfe_es_tunnel_encap_ifl(tun);
    auto add = [&](ifl_t *with) {
      if (unit == nullptr || slot == nullptr) return 0;
      const int e = if_msg_es_ifl_channel_add(unit, cookie, with, peer);
      if (e == 0) {
        r->mask |= bit;
        *slot = cookie;
      }
      return e;
    };
    auto del = [&](uint16_t channel) {
      const int e = if_msg_es_ifl_channel_delete(ifl_index, channel, peer, fpc);
      if (e == 0) {
        r->mask &= ~bit;
        *slot = SADB_INDEX_NONE;
      }
      return e;
    };
    const bool held = bit != 0 && (r->mask & bit);
    if (is_in) {
      if (op == 1) {
        if (wanted)
          error = add(nullptr);
        else
          r->mask &= ~bit;
      } else if (op == 3 && held) {
        error = del(*slot);
      }
    } else {
      if (op == 1) {
        if (wanted) {
          error = add(encap);
        } else if (slot != nullptr) {
          r->mask &= ~bit;
          *slot = SADB_INDEX_NONE;
        }
      } else if (op == 2) {
        if (held) error = del(*slot);
        if (error == 0 && wanted) error = add(encap);
      } else if (op == 3 && held) {
        error = del(cookie);
      }
    }
  }
  if (op == 3 && error == 0) peer_set_ack_required(peer);
  rts_ifstate_log_consumer(rts_ifstate_log_consumer_id, &ifs->rts_ifs_ident, "%s: op %d error %d", "sadb_pfe_update",
                           op, error);
  return error == 0 ? 1 : 0;
}

// ---- channels of outbound SAs ----

ifl_t *if_pfe_es_tunnel_encap_ifl(const struct if_tunnel *tun) {
  return tun != nullptr && tun->tun_encap_valid && tun->tun_encap_ifl != 0 ? ifl_lookup_index(tun->tun_encap_ifl)
                                                                             : nullptr;
}

int if_pfe_es_tunnel_set_encap_ifl(struct if_tunnel *tun, ifl_t *nh_ifl, int op) {
  if (tun == nullptr || tun->tun_ifl == nullptr || (nh_ifl == nullptr && op != 3)) return 0;
  iff_t *iff = iff_find(tun->tun_ifl, IF_AF_INET);
  if (iff == nullptr) {
    kern_log(LOG_DEBUG, "CRYPTO: %s: No iff configured\n", "if_pfe_es_tunnel_set_encap_ifl");
    return 0;
  }
  const uint16_t enc = ipsec_get_sa_index_from_iff(iff, SADB_DIR_OUT),
                 dec = ipsec_get_sa_index_from_iff(iff, SADB_DIR_IN);
  if (enc == SADB_INDEX_NONE) {
    kern_log(LOG_DEBUG, "CRYPTO: %s: No SA configured\n", "if_pfe_es_tunnel_set_encap_ifl");
    return 0;
  }
  struct ipsec_sa *sa = ipsec_get_sadb_entry_from_iff(iff, enc, 1);
  if (sa == nullptr) {
    kern_log(LOG_DEBUG, "CRYPTO: %s: could not locate SA with encrypt_cookie %d decrypt cookie %d ifl %u\n",
             "if_pfe_es_tunnel_set_encap_ifl", enc, dec, tun->tun_ifl->ifl_index);
    return 0;
  }
  if (op == 2 && if_pfe_es_tunnel_encap_ifl(tun) == nullptr) op = 1;
  kern_log(LOG_DEBUG, "CRYPTO: %s: op %d encrypt_cookie %d ifl %u encap_ifl %u\n", "if_pfe_es_tunnel_set_encap_ifl", op,
           enc, tun->tun_ifl->ifl_index, nh_ifl != nullptr ? nh_ifl->ifl_index : 0xffffffffu);
  struct rts_sadb_ifstate *r = sa->sa_ifs != nullptr ? rec_of(sa->sa_ifs) : nullptr;
  if (op == 1 || op == 2) {
    tun->tun_encap_ifl = nh_ifl->ifl_index;
    tun->tun_encap_valid = 1;
    if (r != nullptr) r->inbound = 1;
  } else if (op == 3) {
    tun->tun_encap_ifl = 0;
    tun->tun_encap_valid = 0;
    if (r != nullptr) r->inbound = 0;
  }
  sadb_change(sa, 2);
  return 0;
}

int if_pfe_es_remove_channel(ifl_t *ifl, uint16_t cookie, int encrypt) {
  iff_t *iff = ifl != nullptr ? iff_find(ifl, IF_AF_INET) : nullptr;
  if (iff == nullptr) {
    kern_log(LOG_DEBUG, "CRYPTO: %s: No iff configured\n", "if_pfe_es_remove_channel");
    return 0;
  }
  struct ipsec_sa *sa = ipsec_get_sadb_entry_from_iff(iff, cookie, encrypt);
  if (sa == nullptr) {
    kern_log(LOG_DEBUG, "CRYPTO: %s: could not locate SA with channel index %d ifl %u\n", "if_pfe_es_remove_channel",
             cookie, ifl->ifl_index);
    return 0;
  }
  if (sa->sa_ifs != nullptr) rec_of(sa->sa_ifs)->inbound = 0;
  sadb_change(sa, 2);
  return 0;
}

}  // extern "C"
