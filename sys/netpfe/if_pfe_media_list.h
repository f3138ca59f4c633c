#pragma once
// The media registry of forwarding-engine devices: the operations tables
// that media modules register under ids 0 to 9, the per-device media lists
// that hold one object per media kind, and the routing of a device's
// configuration, messages, alarms and statistics TLVs to those objects.

#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ipc_msg_hdr;
struct pfe_peer;
struct if_pass_thru_subs;

#define IF_PFE_MEDIA_MAX 10

// A media module's operations; any may be NULL.
struct if_pfe_media_ops {
  void *(*create)(void *arg);                                                    // 0
  void (*destroy)(void *obj);                                                    // 1
  int (*handles_option)(void *obj, uint16_t option);                            // 2
  int (*config_tlv)(int type, void *b, void *obj, void *c, void *d);             // 3
  int (*get_option)(void *obj, uint16_t option, int arg, uint32_t *value);       // 4
  int (*set_option)(void *obj, uint16_t option, void *a, void *b);               // 5
  int (*send_tlv)(void *a, void *obj, void *b, uint32_t v1, uint32_t v2);        // 6
  int (*pass_thru_send)(void *obj, struct if_pass_thru_subs *rec, struct pfe_peer *peer, uint32_t v1,
                        uint32_t v2);                                            // 7
  int (*request_info)(void *a, void *obj, void *b);                              // 8
  int (*alarm)(ifd_t *ifd, void *obj, const uint8_t *body, int asserted, uint32_t value);  // 9
  int (*handles_subtype)(void *obj, uint16_t subtype);                           // 10
  int (*ifd_ipc)(ifd_t *ifd, void *obj, struct ipc_msg_hdr *msg, void *b);       // 11
  uint32_t (*tlv_len)(void *obj, int a, int b);                                  // 12
  void (*put_tlv)(void *obj, int a, uint8_t *buf, uint32_t *len);                // 13
  void (*clear_stats)(void *obj);                                                // 14
  int (*force_down)(ifd_t *ifd, void *obj, void *a, void *b);                    // 15
};

struct if_pfe_media_entry {
  uint32_t id;
  void *obj;
};

// A device's media list (device memory): entries 0 .. count - 1 in the
// order they were added.
struct if_pfe_media_list {
  struct if_pfe_media_entry entries[IF_PFE_MEDIA_MAX];
  uint8_t count;
};

// Per-media values of a send: {media id, value 1, value 2}.
struct if_pfe_media_triple {
  uint32_t id, v1, v2;
};
// Per-media values of an alarm: {media id, value}.
struct if_pfe_media_pair {
  uint32_t id, value;
};

__BEGIN_DECLS
int if_pfe_media_register(uint32_t media_id, const struct if_pfe_media_ops *ops);

struct if_pfe_media_list *if_pfe_media_alloc(const uint32_t *ids, int count, void *arg);
struct if_pfe_media_list *if_pfe_media_alloc_from_mstr(uint32_t set, void *arg);
int if_pfe_media_add(struct if_pfe_media_list *list, const uint32_t *ids, int count, void *arg);
int if_pfe_media_add_from_mstr(struct if_pfe_media_list *list, uint32_t set, void *arg);
void if_pfe_media_free(void *list);

uint32_t if_pfe_media_get_tlv_len(const struct if_pfe_media_list *list, int a, int b);
uint32_t if_pfe_media_get_stat_tlv_buf_len(const struct if_pfe_media_list *list);
uint32_t if_pfe_media_put_tlv(const struct if_pfe_media_list *list, int a, uint8_t *buf);

int if_pfe_media_send_tlv_all_media(void *a, const struct if_pfe_media_list *list, void *b,
                                    const struct if_pfe_media_triple *triples, int count);
int if_pfe_media_send_tlv_one_media(void *a, const struct if_pfe_media_list *list, void *b, uint32_t media_id,
                                    uint32_t v1, uint32_t v2);
int if_pfe_media_request_media_info(void *a, const struct if_pfe_media_list *list, void *b);
void if_pfe_media_clear_stats(const struct if_pfe_media_list *list);

int if_pfe_media_config_tlv(int type, void *b, const struct if_pfe_media_list *list, void *c, void *d);
// `if_pfe_media_get_config_opt_value` is declared in netpfe/if_pfe_media.h.
int if_pfe_media_set_config_opt_value(const struct if_pfe_media_list *list, int option, void *a, void *b);

int if_pfe_media_handle_ifd_ipcs(ifd_t *ifd, const struct if_pfe_media_list *list, struct ipc_msg_hdr *msg, void *b,
                                 const struct if_pfe_media_pair *pairs, int count);
int if_pfe_media_force_media_down(ifd_t *ifd, const struct if_pfe_media_list *list, uint32_t media_id, void *a,
                                  void *b);
int if_pfe_media_svcs_avail(const void *list, int media_id);

int if_pfe_media_send_ifss_pass_thru(ifd_t *ifd, const struct if_pfe_media_list *list, struct pfe_peer *peer,
                                     const struct if_pfe_media_triple *triples, int count);
int if_pfe_media_send_input_if_ifss(ifd_t *ifd, struct pfe_peer *peer);
// The sender of a queued pass-through update: (peer and arguments, record, op).
int if_msg_send_media_pass_thru(void *context, struct rts_ifs_subs *node, int op);
__END_DECLS
