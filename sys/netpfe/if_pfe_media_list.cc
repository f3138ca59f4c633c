// Media kinds of forwarding-engine devices. Media modules loaded at run
// time register one operations table per media id; a device's media list
// holds an object of each kind it carries, and the forwarding side hands
// the device's options, TLVs, messages and alarms to those objects. No
// media registers from within the kernel.

#include "netpfe/if_pfe_media_list.h"

#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_controller_op.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netpfe/if_pfe_media.h"
#include "netpfe/pfe_peer.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

const struct if_pfe_media_ops *reg_medias[IF_PFE_MEDIA_MAX];

constexpr uint16_t kAlarmAssert = 16;  // "IFD alarm assert"
constexpr uint16_t kAlarmClear = 17;   // "IFD alarm clear"

const struct if_pfe_media_ops *ops_of(uint32_t id) { return id < IF_PFE_MEDIA_MAX ? reg_medias[id] : nullptr; }

// The ids of a media set word, lowest first; bits above 9 are not media.
int ids_of_set(uint32_t set, uint32_t *ids) {
  int n = 0;
  for (uint32_t i = 0; i < IF_PFE_MEDIA_MAX; i++)
    if (set & (1u << i)) ids[n++] = i;
  return n;
}

// Creates the objects of `ids` into the list from entry `from` on: the
// number created, or -1 after releasing what this call made (as plain
// memory: a half-made set is not handed to the modules' destructors).
int create_objects(struct if_pfe_media_list *list, int from, const uint32_t *ids, int count, void *arg,
                   const char *fn) {
  for (int i = 0; i < count; i++) {
    const struct if_pfe_media_ops *ops = ops_of(ids[i]);
    const char *why = nullptr;
    void *obj = nullptr;
    if (ops == nullptr) {
      kern_log(LOG_ERR, "%s: Media %u is not registered.", fn, ids[i]);
      why = "unregistered";
    } else if (ops->create != nullptr && (obj = ops->create(arg)) == nullptr) {
      kern_log(LOG_ERR, "%s: Unable to allocate media object for media %u.", fn, ids[i]);
      why = "no object";
    }
    if (why != nullptr) {
      for (int k = from; k < from + i; k++) {
        if (list->entries[k].obj != nullptr) free(list->entries[k].obj, M_DEVBUF);
        list->entries[k] = {};
      }
      return -1;
    }
    list->entries[from + i] = {ids[i], obj};
  }
  return count;
}

// The first media in list order whose slot 2 takes the option.
const struct if_pfe_media_entry *option_taker(const struct if_pfe_media_list *list, int option,
                                              const struct if_pfe_media_ops **ops) {
  for (int i = 0; i < list->count; i++) {
    const struct if_pfe_media_entry *e = &list->entries[i];
    const struct if_pfe_media_ops *o = ops_of(e->id);
    if (o != nullptr && o->handles_option != nullptr && o->handles_option(e->obj, static_cast<uint16_t>(option))) {
      *ops = o;
      return e;
    }
  }
  return nullptr;
}

// The first media in list order whose slot 10 takes the subtype.
const struct if_pfe_media_entry *subtype_taker(const struct if_pfe_media_list *list, uint16_t subtype,
                                               const struct if_pfe_media_ops **ops) {
  for (int i = 0; i < list->count; i++) {
    const struct if_pfe_media_entry *e = &list->entries[i];
    const struct if_pfe_media_ops *o = ops_of(e->id);
    if (o != nullptr && o->handles_subtype != nullptr && o->handles_subtype(e->obj, subtype)) {
      *ops = o;
      return e;
    }
  }
  return nullptr;
}

const struct if_pfe_media_triple *triple_of(uint32_t id, const struct if_pfe_media_triple *t, int n) {
  for (int i = 0; t != nullptr && i < n; i++)
    if (t[i].id == id) return &t[i];
  return nullptr;
}

// What a queued pass-through update carries to its sender.
struct pass_thru_args {
  const struct if_pfe_media_list *list;
  const struct if_pfe_media_triple *triples;
  int count;
};
// The context the replication layer hands a sender queued with arguments.
struct peer_and_args {
  struct pfe_peer *peer;
  void *arg;
};

int input_if_send(void *peer, struct rts_ifs_subs *node, int) {
  const auto *r = reinterpret_cast<const struct if_input_if_req *>(node);
  struct if_pfe_ioctl_rec rec = {};
  rec.ifd_index = r->ii_ifd_index;
  rec.fpc_slot = r->ii_fpc_slot;
  rec.pic = r->ii_pic;
  rec.kind = r->ii_code;
  memcpy(rec.body, r->ii_record, sizeof rec.body < sizeof r->ii_record ? sizeof rec.body : sizeof r->ii_record);
  return if_msg_input_if_ioctl_update(static_cast<struct pfe_peer *>(peer), &rec);
}

}  // namespace

extern "C" {

int if_pfe_media_register(uint32_t media_id, const struct if_pfe_media_ops *ops) {
  if (media_id >= IF_PFE_MEDIA_MAX) return EINVAL;
  if (reg_medias[media_id] != nullptr) return EEXIST;
  reg_medias[media_id] = ops;
  return 0;
}

// ---- lists ----

struct if_pfe_media_list *if_pfe_media_alloc(const uint32_t *ids, int count, void *arg) {
  if (count < 0 || count > IF_PFE_MEDIA_MAX) return nullptr;
  auto *list = static_cast<struct if_pfe_media_list *>(malloc(sizeof(struct if_pfe_media_list), M_DEVBUF,
                                                              M_NOWAIT | M_ZERO));
  if (list == nullptr) return nullptr;
  if (create_objects(list, 0, ids, count, arg, "if_pfe_media_alloc") < 0) {
    free(list, M_DEVBUF);
    return nullptr;
  }
  list->count = static_cast<uint8_t>(count);
  return list;
}

struct if_pfe_media_list *if_pfe_media_alloc_from_mstr(uint32_t set, void *arg) {
  uint32_t ids[IF_PFE_MEDIA_MAX];
  const int n = ids_of_set(set, ids);
  return if_pfe_media_alloc(ids, n, arg);
}

int if_pfe_media_add(struct if_pfe_media_list *list, const uint32_t *ids, int count, void *arg) {
  if (list == nullptr || count < 0) return EINVAL;
  // The list has ten entries: an add that would pass them keeps the list
  // as it is.
  if (list->count + count > IF_PFE_MEDIA_MAX) return ENOMEM;
  if (create_objects(list, list->count, ids, count, arg, "if_pfe_media_add") < 0) return ENOMEM;
  list->count = static_cast<uint8_t>(list->count + count);
  return 0;
}

int if_pfe_media_add_from_mstr(struct if_pfe_media_list *list, uint32_t set, void *arg) {
  uint32_t ids[IF_PFE_MEDIA_MAX];
  const int n = ids_of_set(set, ids);
  return if_pfe_media_add(list, ids, n, arg);
}

void if_pfe_media_free(void *l) {
  auto *list = static_cast<struct if_pfe_media_list *>(l);
  if (list == nullptr) return;
  for (int i = 0; i < list->count; i++) {
    struct if_pfe_media_entry *e = &list->entries[i];
    const struct if_pfe_media_ops *ops = ops_of(e->id);
    if (ops != nullptr && ops->destroy != nullptr)
      ops->destroy(e->obj);
    else if (e->obj != nullptr)
      free(e->obj, M_DEVBUF);
  }
  free(list, M_DEVBUF);
}

// ---- statistics TLVs ----

uint32_t if_pfe_media_get_tlv_len(const struct if_pfe_media_list *list, int a, int b) {
  uint32_t sum = 0;
  for (int i = 0; list != nullptr && i < list->count; i++) {
    const struct if_pfe_media_ops *ops = ops_of(list->entries[i].id);
    if (ops != nullptr && ops->tlv_len != nullptr) sum += ops->tlv_len(list->entries[i].obj, a, b);
  }
  return sum;
}

uint32_t if_pfe_media_get_stat_tlv_buf_len(const struct if_pfe_media_list *list) {
  return if_pfe_media_get_tlv_len(list, 0, 1) + if_pfe_media_get_tlv_len(list, 1, 1);
}

uint32_t if_pfe_media_put_tlv(const struct if_pfe_media_list *list, int a, uint8_t *buf) {
  uint32_t total = 0;
  for (int i = 0; list != nullptr && i < list->count; i++) {
    const struct if_pfe_media_ops *ops = ops_of(list->entries[i].id);
    if (ops == nullptr || ops->put_tlv == nullptr) continue;
    uint32_t len = 0;
    ops->put_tlv(list->entries[i].obj, a, buf + total, &len);
    total += len;
  }
  return total;
}

void if_pfe_media_clear_stats(const struct if_pfe_media_list *list) {
  for (int i = 0; list != nullptr && i < list->count; i++) {
    const struct if_pfe_media_ops *ops = ops_of(list->entries[i].id);
    if (ops != nullptr && ops->clear_stats != nullptr) ops->clear_stats(list->entries[i].obj);
  }
}

// ---- sends ----

int if_pfe_media_send_tlv_all_media(void *a, const struct if_pfe_media_list *list, void *b,
                                    const struct if_pfe_media_triple *triples, int count) {
  for (int i = 0; list != nullptr && i < list->count; i++) {
    const struct if_pfe_media_entry *e = &list->entries[i];
    const struct if_pfe_media_ops *ops = ops_of(e->id);
    if (ops == nullptr || ops->send_tlv == nullptr) continue;
    const struct if_pfe_media_triple *t = triple_of(e->id, triples, count);
    if (int r = ops->send_tlv(a, e->obj, b, t != nullptr ? t->v1 : 0, t != nullptr ? t->v2 : 0); r != 0) return r;
  }
  return 0;
}

int if_pfe_media_send_tlv_one_media(void *a, const struct if_pfe_media_list *list, void *b, uint32_t media_id,
                                    uint32_t v1, uint32_t v2) {
  for (int i = 0; list != nullptr && i < list->count; i++) {
    const struct if_pfe_media_entry *e = &list->entries[i];
    const struct if_pfe_media_ops *ops = ops_of(e->id);
    if (e->id != media_id || ops == nullptr || ops->send_tlv == nullptr) continue;
    if (int r = ops->send_tlv(a, e->obj, b, v1, v2); r != 0) return r;
  }
  return 0;
}

int if_pfe_media_request_media_info(void *a, const struct if_pfe_media_list *list, void *b) {
  for (int i = 0; list != nullptr && i < list->count; i++) {
    const struct if_pfe_media_ops *ops = ops_of(list->entries[i].id);
    if (ops == nullptr || ops->request_info == nullptr) continue;
    if (int r = ops->request_info(a, list->entries[i].obj, b); r != 0) return r;
  }
  return 0;
}

// ---- options and TLVs ----

int if_pfe_media_config_tlv(int type, void *b, const struct if_pfe_media_list *list, void *c, void *d) {
  if (list == nullptr) return ENOENT;
  const struct if_pfe_media_ops *ops = nullptr;
  const struct if_pfe_media_entry *e = option_taker(list, type, &ops);
  if (e == nullptr || ops->config_tlv == nullptr) return ENOENT;
  return ops->config_tlv(type, b, e->obj, c, d);
}

int if_pfe_media_get_config_opt_value(const void *l, int option, int arg, uint32_t *value) {
  const auto *list = static_cast<const struct if_pfe_media_list *>(l);
  if (list == nullptr) return 0;
  const struct if_pfe_media_ops *ops = nullptr;
  const struct if_pfe_media_entry *e = option_taker(list, option, &ops);
  if (e == nullptr || ops->get_option == nullptr) return ENOENT;
  return ops->get_option(e->obj, static_cast<uint16_t>(option), arg, value);
}

int if_pfe_media_set_config_opt_value(const struct if_pfe_media_list *list, int option, void *a, void *b) {
  if (list == nullptr) return 0;
  const struct if_pfe_media_ops *ops = nullptr;
  const struct if_pfe_media_entry *e = option_taker(list, option, &ops);
  if (e == nullptr || ops->set_option == nullptr) return ENOENT;
  return ops->set_option(e->obj, static_cast<uint16_t>(option), a, b);
}

// ---- device messages ----

int if_pfe_media_handle_ifd_ipcs(ifd_t *ifd, const struct if_pfe_media_list *list, struct ipc_msg_hdr *msg, void *b,
                                 const struct if_pfe_media_pair *pairs, int count) {
  const uint16_t subtype = msg->subtype;
  const int n = list != nullptr ? list->count : 0;
  if (subtype == kAlarmAssert || subtype == kAlarmClear) {
    const uint8_t *body = reinterpret_cast<const uint8_t *>(msg) + sizeof(struct ipc_msg_hdr);
    const int asserted = subtype == kAlarmAssert;
    // Every media hears of the alarm; one media's failure only shows in
    // the log.
    for (int i = 0; i < n; i++) {
      const struct if_pfe_media_entry *e = &list->entries[i];
      const struct if_pfe_media_ops *ops = ops_of(e->id);
      if (ops == nullptr || ops->alarm == nullptr) continue;
      uint32_t value = 0xffffffffu;
      for (int k = 0; pairs != nullptr && k < count; k++)
        if (pairs[k].id == e->id) {
          value = pairs[k].value;
          break;
        }
      if (int r = ops->alarm(ifd, e->obj, body, asserted, value); r != 0)
        kern_log(LOG_WARNING, "%s: Alarm Handling for media %u returned err %d on Alarm %s.\n", ifd->ifd_name,
                 static_cast<unsigned>(i), r, asserted ? "Assert" : "Clear");
    }
    return 0;
  }
  for (int i = 0; i < n; i++) {
    const struct if_pfe_media_entry *e = &list->entries[i];
    const struct if_pfe_media_ops *ops = ops_of(e->id);
    if (ops != nullptr && ops->handles_subtype != nullptr && ops->ifd_ipc != nullptr &&
        ops->handles_subtype(e->obj, subtype))
      return ops->ifd_ipc(ifd, e->obj, msg, b);
  }
  kern_log(LOG_WARNING, "%s: %s Unable to find handler for message subtype %u.\n", "if_pfe_media_handle_ifd_ipcs",
           ifd->ifd_name, static_cast<unsigned>(subtype));
  return ENOENT;
}

int if_pfe_media_force_media_down(ifd_t *ifd, const struct if_pfe_media_list *list, uint32_t media_id, void *a,
                                  void *b) {
  for (int i = 0; list != nullptr && i < list->count; i++) {
    const struct if_pfe_media_entry *e = &list->entries[i];
    if (e->id != media_id) continue;
    const struct if_pfe_media_ops *ops = ops_of(e->id);
    if (ops == nullptr || ops->force_down == nullptr) return ENOENT;
    return ops->force_down(ifd, e->obj, a, b);
  }
  return ENOENT;
}

int if_pfe_media_svcs_avail(const void *l, int media_id) {
  const auto *list = static_cast<const struct if_pfe_media_list *>(l);
  for (int i = 0; list != nullptr && i < list->count; i++)
    if (list->entries[i].id == static_cast<uint32_t>(media_id)) return 1;
  return 0;
}

// ---- pass-through updates ----

int if_msg_send_media_pass_thru(void *context, struct rts_ifs_subs *node, int) {
  const auto *c = static_cast<const struct peer_and_args *>(context);
  const auto *a = static_cast<const struct pass_thru_args *>(c->arg);
  auto *rec = reinterpret_cast<struct if_pass_thru_subs *>(node);
  const struct if_pfe_media_ops *ops = nullptr;
  const struct if_pfe_media_entry *e = a->list != nullptr ? subtype_taker(a->list, rec->pt_number, &ops) : nullptr;
  if (e == nullptr || ops->pass_thru_send == nullptr) return ENOENT;
  const struct if_pfe_media_triple *t = triple_of(e->id, a->triples, a->count);
  return ops->pass_thru_send(e->obj, rec, c->peer, t != nullptr ? t->v1 : 0, t != nullptr ? t->v2 : 0);
}

int if_pfe_media_send_ifss_pass_thru(ifd_t *ifd, const struct if_pfe_media_list *list, struct pfe_peer *peer,
                                     const struct if_pfe_media_triple *triples, int count) {
  struct pass_thru_args args = {list, triples, count};
  return peer_ifs_substruct_update_with_args(peer, ifd->ifd_ifstate, IF_SUBS_MEDIA_PASS_THRU, &args,
                                             if_msg_send_media_pass_thru);
}

int if_pfe_media_send_input_if_ifss(ifd_t *ifd, struct pfe_peer *peer) {
  return peer_ifs_substruct_update(peer, ifd->ifd_ifstate, IF_SUBS_INPUT_IF, input_if_send);
}

}  // extern "C"
