// The kernel session database. Daemons create client sessions through the
// routing socket; each is bound to one logical unit and owns its service
// sessions. Units find their sessions through the unit-to-session table,
// whose entry is the unit's first session; the others hang off it on
// ks_next_on_ifl. Requests run under Giant, so nothing here locks.

#include "net/if_session.h"

#include "sys/errno.h"
#include "sys/systm.h"


struct itable64 *ksdb_client_session_table;
struct itable64 *ksdb_service_session_table;
struct itable32 *ksdb_ifl2sid_table;
int ksdb_is_populated;

namespace {

// itable64 indexes travel as two words, low word first.
struct key64 {
  uint32_t w[2];
  explicit key64(uint64_t v) : w{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)} {}
};

struct ksdb_service_session *service_get(uint64_t id) {
  key64 k(id);
  return static_cast<ksdb_service_session *>(itable64_lookup(ksdb_service_session_table, k.w));
}

void service_free(struct ksdb_service_session *kss) {
  key64 k(kss->kss_id);
  itable64_remove(ksdb_service_session_table, k.w);
  free(kss, M_KSDB_SERVICE);
}

void services_free(struct ksdb_client_session *ks) {
  while (struct ksdb_service_session *kss = ks->ks_services) {
    ks->ks_services = kss->kss_next;
    service_free(kss);
  }
  ks->ks_nservices = 0;
}

void unbind(struct ksdb_client_session *ks) {
  uint32_t ifl = ks->ks_ifl;
  auto *first =
      static_cast<ksdb_client_session *>(itable32_lookup(ksdb_ifl2sid_table, &ifl));
  if (first == ks) {
    if (ks->ks_next_on_ifl != nullptr)
      itable32_replace(ksdb_ifl2sid_table, &ifl, ks->ks_next_on_ifl);
    else
      itable32_remove(ksdb_ifl2sid_table, &ifl);
  } else {
    for (struct ksdb_client_session *p = first; p != nullptr; p = p->ks_next_on_ifl) {
      if (p->ks_next_on_ifl == ks) {
        p->ks_next_on_ifl = ks->ks_next_on_ifl;
        break;
      }
    }
  }
  ks->ks_next_on_ifl = nullptr;
}

void session_free(struct ksdb_client_session *ks) {
  key64 k(ks->ks_id);
  itable64_remove(ksdb_client_session_table, k.w);
  services_free(ks);
  free(ks, M_KSDB_CLIENT);
}

// Frees every session of the unit whose first session is `first`, each
// after `before_free` has seen it, and then the unit's entry.
template <typename Fn>
void unit_sessions_free(uint32_t ifl, struct ksdb_client_session *first, Fn before_free) {
  while (first != nullptr) {
    struct ksdb_client_session *next = first->ks_next_on_ifl;
    before_free(first);
    session_free(first);
    first = next;
  }
  itable32_remove(ksdb_ifl2sid_table, &ifl);
}

void report_and_detach(struct ksdb_client_session *ks) {
  rts_ksdb_report(3, ks);
  rts_ksdb_ifstate_detach(ks);
}

// The session after `id` in id order; the first one for id 0.
struct ksdb_client_session *next_by_id(uint64_t id) {
  key64 k(id);
  uint32_t out[2];
  return static_cast<ksdb_client_session *>(itable64_getnext(
      ksdb_client_session_table, id != 0 ? k.w : nullptr, out, ITABLE_WALK_ALL));
}

// The first session of the first unit after `ifl` that has sessions.
struct ksdb_client_session *next_unit_first(const uint32_t *ifl, uint32_t *out_ifl) {
  return static_cast<ksdb_client_session *>(
      itable32_getnext(ksdb_ifl2sid_table, ifl, out_ifl, ITABLE_WALK_ALL));
}

}  // namespace

extern "C" void ksdb_init(void) {
  ksdb_client_session_table = itable64_create(nullptr, nullptr);
  if (ksdb_client_session_table == nullptr)
    panic("Unable to create tree for storing client sessions\n");
  ksdb_service_session_table = itable64_create(nullptr, nullptr);
  if (ksdb_service_session_table == nullptr)
    panic("Unable to create tree for storing service sessions\n");
  ksdb_ifl2sid_table = itable32_create(0, 0);
  if (ksdb_ifl2sid_table == nullptr)
    panic("Unable to create table for ifl to session id mapping\n");
}

extern "C" int ksdb_client_session_add(uint64_t id, uint32_t ifl,
                                       struct ksdb_client_session **out) {
  if (ksdb_client_session_get(id) != nullptr) return EEXIST;
  auto *ks = static_cast<ksdb_client_session *>(
      malloc(sizeof(ksdb_client_session), M_KSDB_CLIENT, M_NOWAIT | M_ZERO));
  if (ks == nullptr) return ENOMEM;
  ks->ks_id = id;
  ks->ks_ifl = ifl;
  key64 k(id);
  if (int err = itable64_insert(ksdb_client_session_table, ks, k.w); err != 0) {
    free(ks, M_KSDB_CLIENT);
    return err;
  }
  struct ksdb_client_session *first = ksdb_client_session_get_by_ifl_idx(ifl);
  if (first != nullptr) {
    ks->ks_next_on_ifl = first->ks_next_on_ifl;
    first->ks_next_on_ifl = ks;
  } else if (int err = itable32_insert(ksdb_ifl2sid_table, ks, &ifl); err != 0) {
    itable64_remove(ksdb_client_session_table, k.w);
    free(ks, M_KSDB_CLIENT);
    return err;
  }
  ksdb_is_populated = 1;
  if (out != nullptr) *out = ks;
  return 0;
}

extern "C" struct ksdb_client_session *ksdb_client_session_get(uint64_t id) {
  key64 k(id);
  return static_cast<ksdb_client_session *>(itable64_lookup(ksdb_client_session_table, k.w));
}

extern "C" struct ksdb_client_session *ksdb_client_session_get_by_ifl_idx(uint32_t ifl) {
  return static_cast<ksdb_client_session *>(itable32_lookup(ksdb_ifl2sid_table, &ifl));
}

extern "C" uint32_t ksdb_client_session_ifl_index(const void *ks) {
  return static_cast<const ksdb_client_session *>(ks)->ks_ifl;
}

extern "C" int ksdb_client_session_delete(uint64_t id) {
  struct ksdb_client_session *ks = ksdb_client_session_get(id);
  if (ks == nullptr) return ENOENT;
  unbind(ks);
  session_free(ks);
  return 0;
}

extern "C" void ksdb_client_session_delete_by_ifl_idx(uint32_t ifl) {
  unit_sessions_free(ifl, ksdb_client_session_get_by_ifl_idx(ifl),
                     [](struct ksdb_client_session *) {});
}

extern "C" int ksdb_service_delete(uint64_t id) {
  struct ksdb_service_session *kss = service_get(id);
  if (kss == nullptr) return ENOENT;
  struct ksdb_client_session *ks = kss->kss_client;
  for (struct ksdb_service_session **pp = &ks->ks_services; *pp != nullptr;
       pp = &(*pp)->kss_next) {
    if (*pp == kss) {
      *pp = kss->kss_next;
      ks->ks_nservices--;
      break;
    }
  }
  service_free(kss);
  return 0;
}

extern "C" int ksdb_service_session_update(const struct ksdb_service_entry *entry,
                                           struct ksdb_client_session *client) {
  if (!ksdb_is_populated || client == nullptr) return EINVAL;
  struct ksdb_service_session *kss = service_get(entry->kse_id);
  if (kss != nullptr) {
    if (kss->kss_client != client) return EINVAL;
    // An entry that sets and changes nothing is how a daemon removes a service.
    if ((entry->kse_change_mask & entry->kse_value_mask) == 0)
      return ksdb_service_delete(entry->kse_id);
  }
  bool fresh = kss == nullptr;
  if (fresh) {
    kss = static_cast<ksdb_service_session *>(
        malloc(sizeof(ksdb_service_session), M_KSDB_SERVICE, M_WAITOK | M_ZERO));
    if (kss == nullptr) return ENOMEM;
    kss->kss_id = entry->kse_id;
    kss->kss_client = client;
  }
  if (entry->kse_value_mask & KSDB_ATTR_A) {
    kss->kss_attr_a = entry->kse_attr_a;
    kss->kss_flags |= KSDB_ATTR_A;
  } else if (entry->kse_change_mask & KSDB_ATTR_A) {
    kss->kss_flags &= ~KSDB_ATTR_A;
  }
  if (entry->kse_value_mask & KSDB_ATTR_B) {
    kss->kss_attr_b = static_cast<uint16_t>(entry->kse_attr_b);
    kss->kss_flags |= KSDB_ATTR_B;
  } else if (entry->kse_change_mask & KSDB_ATTR_B) {
    kss->kss_flags &= ~KSDB_ATTR_B;
  }
  if (!fresh) return 0;
  key64 k(kss->kss_id);
  if (int err = itable64_insert(ksdb_service_session_table, kss, k.w); err != 0) {
    free(kss, M_KSDB_SERVICE);
    return err;
  }
  kss->kss_next = client->ks_services;
  client->ks_services = kss;
  client->ks_nservices++;
  return 0;
}

extern "C" int ksdb_add_req(const struct ksdb_req *req, struct ksdb_client_session **out) {
  if (req->kr_client_id == 0 || req->kr_ifl == 0) return EINVAL;
  struct ksdb_client_session *ks;
  if (int err = ksdb_client_session_add(req->kr_client_id, req->kr_ifl, &ks); err != 0)
    return err;
  for (uint16_t i = 0; i < req->kr_nservices; i++) {
    if (int err = ksdb_service_session_update(&req->kr_services[i], ks); err != 0) {
      (void)ksdb_client_session_delete(ks->ks_id);
      return err;
    }
  }
  rts_ksdb_report(1, ks);
  rts_ksdb_ifstate_attach(ks);
  if (out != nullptr) *out = ks;
  return 0;
}

extern "C" int ksdb_change_req(const struct ksdb_req *req, struct ksdb_client_session **out) {
  if (req->kr_nservices == 0 || req->kr_services == nullptr) return EINVAL;
  struct ksdb_client_session *ks = nullptr;
  if (req->kr_client_id != 0) {
    ks = ksdb_client_session_get(req->kr_client_id);
  } else if (struct ksdb_service_session *kss = service_get(req->kr_services[0].kse_id)) {
    ks = kss->kss_client;
  }
  if (ks == nullptr) return ENOENT;
  if (req->kr_ifl != 0 && req->kr_ifl != ks->ks_ifl) return EINVAL;
  for (uint16_t i = 0; i < req->kr_nservices; i++) {
    if (int err = ksdb_service_session_update(&req->kr_services[i], ks); err != 0) return err;
  }
  rts_ksdb_report(2, ks);
  rts_ksdb_ifstate_change(ks);
  if (out != nullptr) *out = ks;
  return 0;
}

extern "C" int ksdb_get_req(const struct ksdb_req *req, struct ksdb_client_session **out) {
  struct ksdb_client_session *ks;
  if (req->kr_client_id != 0)
    ks = ksdb_client_session_get(req->kr_client_id);
  else if (req->kr_ifl != 0)
    ks = ksdb_client_session_get_by_ifl_idx(req->kr_ifl);
  else
    ks = next_by_id(0);
  if (ks == nullptr) return ENOENT;
  if (out != nullptr) *out = ks;
  return 0;
}

extern "C" int ksdb_getnext_req(const struct ksdb_req *req, struct ksdb_client_session **out) {
  struct ksdb_client_session *ks;
  if (req->kr_ifl != 0 && req->kr_client_id != 0) {
    ks = ksdb_client_session_get(req->kr_client_id);
    if (ks == nullptr || ks->ks_ifl != req->kr_ifl) return ENOENT;
    ks = ks->ks_next_on_ifl;
  } else if (req->kr_ifl != 0) {
    uint32_t ifl;
    ks = next_unit_first(&req->kr_ifl, &ifl);
  } else {
    ks = next_by_id(req->kr_client_id);
  }
  if (ks == nullptr) return ENOENT;
  if (out != nullptr) *out = ks;
  return 0;
}

// Deleted sessions are freed before the call returns, so *out is left alone.
extern "C" int ksdb_delete_req(const struct ksdb_req *req, struct ksdb_client_session **) {
  if (req->kr_client_id != 0) {
    struct ksdb_client_session *ks = ksdb_client_session_get(req->kr_client_id);
    if (ks == nullptr) return ENOENT;
    report_and_detach(ks);
    return ksdb_client_session_delete(req->kr_client_id);
  }
  if (req->kr_ifl != 0) {
    struct ksdb_client_session *first = ksdb_client_session_get_by_ifl_idx(req->kr_ifl);
    if (first == nullptr) return ENOENT;
    unit_sessions_free(req->kr_ifl, first, report_and_detach);
    return 0;
  }
  uint32_t ifl;
  while (struct ksdb_client_session *first = next_unit_first(nullptr, &ifl))
    unit_sessions_free(ifl, first, report_and_detach);
  return 0;
}
