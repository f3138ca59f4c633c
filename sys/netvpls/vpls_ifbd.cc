// Interface bridge-domain nodes: the implicit node of a unit of one bridge
// domain, a trunk's tree of explicit nodes, their generations and optional
// values, membership in their bridge domains, the walks and the debug
// dumps under debug.ifbd.

#include "netvpls/vpls_ifbd.h"

#include "net/if_irb.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_ifbd.h"
#include "netvpls/stp_idx.h"
#include "netvpls/vpls_bd.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

int ifbd_kernel_loglevel_debug;
uint32_t ifbd_generation = 129;
uint32_t priv_ifbd_generation = 1;

namespace {

constexpr uint16_t kTreeKeyLen = sizeof(((ifbd_t *)nullptr)->ifbd_tree_key);
constexpr uint16_t kBdAny = 0xffff;
constexpr size_t kIflNameMax = 60;

uint16_t dump_bd_index = kBdAny;
char dump_ifl_name[kIflNameMax + 1];
char dump_summary_name[kIflNameMax + 1];

void tree_key(uint8_t out[8], const struct vpls_ifbd_key &k) {
  out[0] = static_cast<uint8_t>(k.ifl >> 24);
  out[1] = static_cast<uint8_t>(k.ifl >> 16);
  out[2] = static_cast<uint8_t>(k.ifl >> 8);
  out[3] = static_cast<uint8_t>(k.ifl);
  out[4] = static_cast<uint8_t>(k.bd_index >> 8);
  out[5] = static_cast<uint8_t>(k.bd_index);
  out[6] = out[7] = 0;
}

ifbd_t *of_node(struct patnode *n) { return reinterpret_cast<ifbd_t *>(n); }

bool dbg() { return ifbd_kernel_loglevel_debug != 0; }

const char *dev_name(const ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "Unknown";
}

void ifl_name(uint32_t index, char *buf, size_t len) {
  const ifl_t *ifl = ifl_lookup_index(index);
  snprintf(buf, len, "%s.%d", dev_name(ifl), ifl != nullptr ? static_cast<int>(ifl->ifl_subunit) : 0);
}

// Takes the node out of its unit: the single-node pointer or the tree.
void unhook(struct vpls_iff_aux *aux, ifbd_t *b) {
  if (aux->viff_single_bd) {
    if (aux->viff_ifbd == b) aux->viff_ifbd = nullptr;
    return;
  }
  if (!patricia_delete(&aux->viff_ifbd_tree, &b->ifbd_node) && dbg()) {
    char name[IFD_NAMELEN + 16];
    ifl_name(aux->ifl, name, sizeof name);
    kern_log(LOG_ERR, "%s: Spurios Delete Element received on patroot of iff <%s>\n", "ifbd_delete_node", name);
  }
}

}  // namespace

extern "C" {

void ifbd_default_key_create(struct vpls_ifbd_key *key, uint32_t ifl, uint16_t bd_index) {
  key->ifl = ifl;
  key->bd_index = bd_index;
  key->pad = 0;
}

void ifbdparms_set_default_values(struct ifbd_params *p, size_t size) {
  memset(p, 0, size);
  if (size < sizeof *p) return;
  p->setting1 = 0;
  p->setting2 = 0;
  p->stp_index = IFBD_STP_NONE;
}

void ifbd_assign_gen_num(ifbd_t *b, uint32_t generation) {
  if (!b->explicit_) {
    b->generation = priv_ifbd_generation++;
  } else if (qrv_backup_replicated()) {
    b->generation = generation;
    if (ifbd_generation < generation) ifbd_generation = generation;
  } else if (b->generation == 0) {
    b->generation = ifbd_generation++;
  }
}

void vpls_ifbd_chg_opt_values(const struct ifbd_params *p, ifbd_t *b) {
  b->flags = static_cast<uint16_t>((b->flags & ~p->opt_select) | (p->opts & p->opt_select));
  struct sel {
    uint16_t bit;
    uint8_t flag;
  };
  static constexpr sel kSel[] = {{IFBD_SEL_SEQ, IFBD_F_SEQ},
                                 {IFBD_SEL_SETTING1, IFBD_F_SETTING1},
                                 {IFBD_SEL_SETTING2, IFBD_F_SETTING2},
                                 {IFBD_SEL_STP, IFBD_F_STP},
                                 {IFBD_SEL_SETTING4, IFBD_F_SETTING4}};
  for (const sel &s : kSel) {
    if (!(p->value_select & s.bit)) continue;
    b->bflags |= s.flag;
    switch (s.bit) {
      case IFBD_SEL_SEQ:
        // A backup takes the master's number; the master adds to its own.
        b->seq = qrv_backup_replicated() ? p->seq : static_cast<uint16_t>(b->seq + p->seq);
        break;
      case IFBD_SEL_SETTING1:
        b->setting1 = p->setting1;
        break;
      case IFBD_SEL_SETTING2:
        b->setting2 = p->setting2;
        break;
      case IFBD_SEL_STP:
        b->stp_index = p->stp_index;
        break;
      default:
        b->setting4 = p->setting4;
        break;
    }
  }
  for (const sel &s : kSel) {
    if (!(p->default_select & s.bit)) continue;
    b->bflags &= static_cast<uint8_t>(~s.flag);
    switch (s.bit) {
      case IFBD_SEL_SEQ:
        b->seq = 0;
        break;
      case IFBD_SEL_SETTING1:
        b->setting1 = 0;
        break;
      case IFBD_SEL_SETTING2:
        b->setting2 = 0;
        break;
      case IFBD_SEL_STP:
        b->stp_index = IFBD_STP_NONE;
        break;
      default:
        b->setting4 = 0;
        break;
    }
  }
  b->setting3 = p->setting3;
}

uint16_t ifbd_effective_stp_index(const ifbd_t *b) {
  if (b->bflags & IFBD_F_STP) return b->stp_index;
  return b->aux != nullptr ? b->aux->stp_index : IFBD_STP_NONE;
}

int ifbd_create_node(struct vpls_iff_aux *aux, const struct ifbd_params *p, struct bridge_domain *bd, ifbd_t **out,
                     int explicit_) {
  char name[IFD_NAMELEN + 16];
  auto *b = static_cast<ifbd_t *>(malloc(sizeof(ifbd_t), M_IFBD, M_NOWAIT | M_ZERO));
  if (b == nullptr) {
    if (dbg()) kern_log(LOG_ERR, "%s: No memory to create IFBD\n", "ifbd_create_node");
    return ENOMEM;
  }
  b->irb_nhq = nullptr;
  b->key = p->key;
  b->key.pad = 0;
  b->stp_index = IFBD_STP_NONE;
  if (aux->viff_single_bd) {
    if (aux->viff_ifbd != nullptr) {
      free(b, M_IFBD);
      return EEXIST;
    }
    aux->viff_ifbd = b;
  } else {
    tree_key(b->ifbd_tree_key, b->key);
    patricia_node_init_length(&b->ifbd_node, kTreeKeyLen);
    if (!patricia_add(&aux->viff_ifbd_tree, &b->ifbd_node)) {
      if (dbg()) {
        ifl_name(aux->ifl, name, sizeof name);
        kern_log(LOG_ERR, "%s: Failed to add ifbd_t <%p> to the patriciatree of the iff <%s> <%p>\n",
                 "ifbd_create_node", static_cast<void *>(b), name, static_cast<void *>(aux));
      }
      free(b, M_IFBD);
      return EEXIST;
    }
  }
  b->aux = aux;
  b->vlan = p->vlan;
  b->bd = bd;
  b->value_e = bd->bd_irb;
  if (int error = bd_ifbd_attach(bd, b); error != 0) {
    unhook(aux, b);
    if (dbg()) {
      ifl_name(aux->ifl, name, sizeof name);
      kern_log(LOG_DEBUG, "%s: Failed to create ifbd on <%s>. [err: %d]\n", "ifbd_create_node", name, error);
    }
    free(b, M_IFBD);
    return error;
  }
  b->explicit_ = explicit_ != 0;
  ifbd_assign_gen_num(b, p->generation);
  vpls_ifbd_chg_opt_values(p, b);
  (void)vpls_ifbd_stp_attach(b);
  if (b->explicit_) {
    (void)rts_ifbd_report(1, b);
    rts_ifbd_ifstate_attach(b);
  } else if (dbg()) {
    kern_log(LOG_DEBUG, "%s: Implicit IFBD hiding off world\n", "ifbd_create_node");
  }
  if (out != nullptr) *out = b;
  return 0;
}

int ifbd_delete_node(ifbd_t *b, int quiet) {
  if (b == nullptr) {
    if (dbg()) kern_log(LOG_DEBUG, "%s: Spurios Delete of non-existant IFBD\n", "ifbd_delete_node");
    return 0;
  }
  struct vpls_iff_aux *aux = b->aux;
  KASSERT(aux != nullptr, ("vpls_iff != NULL"));
  char name[IFD_NAMELEN + 16];
  if (b->explicit_) {
    if (!quiet) (void)rts_ifbd_report(3, b);
    rts_ifbd_ifstate_detach(b);
  }
  (void)vpls_ifbd_stp_detach(b);
  struct bridge_domain *bd = b->bd;
  if (bd != nullptr) {
    if (bd_ifbd_detach(bd, b) != 0 && dbg()) {
      ifl_name(aux->ifl, name, sizeof name);
      kern_log(LOG_ERR, "%s: Failed to part iff <%s> bd <%s> relation", "ifbd_delete_node", name, bd->bd_name);
    }
  } else if (dbg()) {
    ifl_name(aux->ifl, name, sizeof name);
    kern_log(LOG_DEBUG, "%s: No bridge domain attached to ifbd <%s>\n", "ifbd_delete_node", name);
  }
  unhook(aux, b);
  b->aux = nullptr;
  if (b->irb_nhq != nullptr) {
    const ifl_t *ifl = ifl_lookup_index(b->key.ifl);
    kern_log(LOG_ERR, "%s: NHID Q not empty for ifbd  <%s.%u>,%d \n", "ifbd_delete_node", dev_name(ifl),
             ifl != nullptr ? unsigned(ifl->ifl_subunit) : 0u, int(b->key.bd_index));
    // They would name a binding that is gone: a later removal of one of
    // them finds none.
    irb_release_ifbd_nhids(b);
  }
  const bool offer = bd != nullptr && b->explicit_;
  if (bd != nullptr && !b->explicit_)
    KASSERT(bd->bd_index == aux->viff_def_bd_index, ("bd->bd_index == vpls_iff->viff_def_bd_index"));
  free(b, M_IFBD);
  // A domain marked deleted goes with its last explicit member.
  if (offer) (void)bd_try_delete(bd);
  return 0;
}

ifbd_t *ifbd_get_by_iff_aux(struct vpls_iff_aux *aux, const struct vpls_ifbd_key *key, int op) {
  char name[IFD_NAMELEN + 16];
  switch (op) {
    case 4: {
      if (aux->viff_single_bd) return aux->viff_ifbd;
      uint8_t k[8];
      struct vpls_ifbd_key exact = *key;
      exact.pad = 0;
      tree_key(k, exact);
      return of_node(patricia_get(&aux->viff_ifbd_tree, kTreeKeyLen, k));
    }
    case 5: {
      if (aux->viff_single_bd) {
        if (dbg()) {
          ifl_name(aux->ifl, name, sizeof name);
          kern_log(LOG_DEBUG, "%s: The IFF <%s> is non-trunk\n", "ifbd_get_by_iff_aux", name);
        }
        return nullptr;
      }
      if (key->bd_index == kBdAny) return of_node(patricia_find_next(&aux->viff_ifbd_tree, nullptr));
      uint8_t k[8];
      tree_key(k, *key);
      return of_node(patricia_getnext(&aux->viff_ifbd_tree, kTreeKeyLen, k, false));
    }
    default:
      if (dbg()) kern_log(LOG_DEBUG, "%s: Invalid operation <%d>\n", "ifbd_get_by_iff_aux", op);
      return nullptr;
  }
}

ifbd_t *ifbd_lookup(const struct vpls_ifbd_key *key, int op) {
  struct vpls_iff_aux *aux = vpls_iff_aux_table(key->ifl);
  if (aux == nullptr) {
    if (dbg()) kern_log(LOG_ERR, "%s: No vpls_iff_aux found for ifl index <%u>\n", "ifbd_lookup", key->ifl);
    return nullptr;
  }
  return ifbd_get_by_iff_aux(aux, key, op);
}

ifbd_t *ifbd_get_by_bd(struct bridge_domain *bd, const struct vpls_ifbd_key *key, int op) {
  if (bd != nullptr)
    for (ifbd_t *m = bd->bd_members; m != nullptr; m = m->ifbd_bd_next) {
      if (m->key.ifl != key->ifl || m->key.bd_index != key->bd_index) continue;
      if (op == 4) return m;
      if (op == 5) return m->ifbd_bd_next;
      return nullptr;
    }
  if (dbg()) kern_log(LOG_DEBUG, "%s: No ifbd found for the key <%d.%u>\n", "ifbd_get_by_bd", key->bd_index, key->ifl);
  return nullptr;
}

int vpls_ifbd_config(struct vpls_iff_aux *aux, int op, const struct ifbd_params *p, ifbd_t **out) {
  struct vpls_ifbd_key key = p->key;
  key.pad = 0;
  ifbd_t *b = ifbd_get_by_iff_aux(aux, &key, 4);
  char name[IFD_NAMELEN + 16];
  if (dbg()) ifl_name(aux->ifl, name, sizeof name);
  switch (op) {
    case 1: {
      if (b != nullptr) {
        if (dbg())
          kern_log(LOG_DEBUG, "%s: IFBD already exists iff <%s> bd <%s>\n", "vpls_ifbd_config", name,
                   b->bd != nullptr ? b->bd->bd_name : "NULL");
        return EEXIST;
      }
      struct bridge_domain *bd = bd_lookup_index(key.bd_index);
      if (bd == nullptr) {
        if (dbg()) kern_log(LOG_DEBUG, "%s: No Bridge Domain exists with Index: %d\n", "vpls_ifbd_config", key.bd_index);
        return EINVAL;
      }
      struct ifbd_params q = *p;
      q.key = key;
      if (int error = ifbd_create_node(aux, &q, bd, &b, 1); error != 0) return error;
      break;
    }
    case 2:
      if (b == nullptr) {
        if (dbg())
          kern_log(LOG_DEBUG, "%s: No IFBD exists for iff <%s>, BD-ID <%d>\n", "vpls_ifbd_config", name, key.bd_index);
        return ENOENT;
      }
      (void)vpls_ifbd_stp_detach(b);
      vpls_ifbd_chg_opt_values(p, b);
      (void)vpls_ifbd_stp_attach(b);
      rts_ifbd_change_unlocked(b);
      break;
    case 3:
      if (b == nullptr) {
        if (dbg())
          kern_log(LOG_DEBUG, "%s: IFBD no longer exists for iff <%s> and BD Index <%d>\n", "vpls_ifbd_config", name,
                   key.bd_index);
      } else {
        (void)ifbd_delete_node(b, 0);
      }
      b = nullptr;
      break;
    default:
      return EINVAL;
  }
  if (out != nullptr) *out = b;
  return 0;
}

struct rts_ifstate *ifbd_get_stp_ifstate(const ifbd_t *b) {
  const uint16_t idx = ifbd_effective_stp_index(b);
  const struct stp_entry *e = idx != IFBD_STP_NONE ? stp_lookup_idx(idx) : nullptr;
  return e != nullptr ? e->ifs : nullptr;
}

int vpls_ifbd_bd_list_walk(uint16_t bd_index, int (*fn)(ifbd_t *, void *), void *arg) {
  struct bridge_domain *bd = bd_lookup_index(bd_index);
  if (fn == nullptr || bd == nullptr) {
    if (dbg())
      kern_log(LOG_DEBUG, "%s: No BD <%p> not found for BD index %d\n", "vpls_ifbd_bd_list_walk",
               static_cast<void *>(bd), bd_index);
    return EINVAL;
  }
  for (ifbd_t *m = bd->bd_members, *next; m != nullptr; m = next) {
    next = m->ifbd_bd_next;
    if (int r = fn(m, arg)) {
      kern_log(LOG_ERR, "%s: Error encounted while walking with handler%p on bd <%s>\n", "vpls_ifbd_bd_list_walk",
               reinterpret_cast<void *>(fn), bd->bd_name);
      return r;
    }
  }
  return 0;
}

}  // extern "C"

int vpls_ifbd_auxtree_walk(struct vpls_iff_aux *aux, int (*fn)(ifbd_t *, void *), void *arg) {
  if (fn == nullptr) {
    if (dbg()) kern_log(LOG_DEBUG, "%s: Handler <%p> not found\n", "vpls_ifbd_auxtree_walk", nullptr);
    return EINVAL;
  }
  if (aux == nullptr) return ENOENT;
  if (aux->viff_single_bd) {
    if (aux->viff_ifbd == nullptr) {
      if (dbg()) kern_log(LOG_DEBUG, "%s: Spurios walk on non-existant IFBD\n", "vpls_ifbd_auxtree_walk");
      return 1;
    }
    return fn(aux->viff_ifbd, arg);
  }
  for (struct patnode *n = patricia_find_next(&aux->viff_ifbd_tree, nullptr), *next; n != nullptr; n = next) {
    next = patricia_find_next(&aux->viff_ifbd_tree, n);
    if (int r = fn(of_node(n), arg)) {
      if (dbg()) {
        char name[IFD_NAMELEN + 16];
        ifl_name(aux->ifl, name, sizeof name);
        kern_log(LOG_DEBUG, "%s: Error encounted while walking with handler%p on iff <%s>\n",
                 "vpls_ifbd_auxtree_walk", reinterpret_cast<void *>(fn), name);
      }
      return r;
    }
  }
  return 0;
}

namespace {

struct sysctl_req *out_req;

int out(const char *text) { return SYSCTL_OUT(out_req, text, strlen(text)) != 0 ? EINVAL : 0; }

int name_line(const ifbd_t *b, bool newlines) {
  char line[IFD_NAMELEN + 128];
  if (ifl_lookup_index(b->key.ifl) == nullptr) {
    snprintf(line, sizeof line, "IFL does not exist for index: %u\n", b->key.ifl);
    return out(line);
  }
  char name[IFD_NAMELEN + 16];
  ifl_name(b->key.ifl, name, sizeof name);
  snprintf(line, sizeof line, "IFBD IFL Name: %-9s %sIFBD IFL Index: %-5u IFBD BD Index: %-4d %s", name,
           newlines ? "\n" : "", b->key.ifl, b->key.bd_index, newlines ? "\n" : "");
  return out(line);
}

int sysctl_print_ifbd_info(ifbd_t *b, void *) {
  char line[BD_DESCRSIZ + 160];
  if (int e = name_line(b, true)) return e;
  snprintf(line, sizeof line, "IFBD BD Name: %s\nIFBD VLAN ID: %u\n", b->bd != nullptr ? b->bd->bd_descr : "NULL",
           b->vlan);
  if (int e = out(line)) return e;
  snprintf(line, sizeof line,
           "IFBD Type: %s\nIFBD Generation Index: %u\nIFBD Flags: %u\nIFBD STP Index: %u.%s\nIFBD Sequence Number: "
           "%u\n",
           b->explicit_ ? "Explicit" : "Implicit", b->generation, b->flags, ifbd_effective_stp_index(b),
           (b->bflags & IFBD_F_STP) ? "" : "[INHERITED]", b->seq);
  if (int e = out(line)) return e;
  snprintf(line, sizeof line,
           "IFBD BD PTR: 0x%p\nIFBD IFF AUX PTR: 0x%p\nIFBD IFSTATE PTR: 0x%p\nIFBD Patricia Node: 0x%p\n\n",
           static_cast<void *>(b->bd), static_cast<void *>(b->aux), static_cast<void *>(b->ifs),
           static_cast<void *>(&b->ifbd_node));
  return out(line);
}

int sysctl_print_ifbd_brief(ifbd_t *b, void *) {
  if (int e = name_line(b, false)) return e;
  char line[BD_DESCRSIZ + 64];
  snprintf(line, sizeof line, " IFBD VLAN ID: %-5u \nIFBD BD Name: %-13s\n", b->vlan,
           b->bd != nullptr ? b->bd->bd_descr : "NULL");
  return out(line);
}

int read_name(struct sysctl_req *req, char *dst) {
  char text[kIflNameMax + 2] = {};
  const size_t n = req->newlen > kIflNameMax ? kIflNameMax : req->newlen;
  if (int error = SYSCTL_IN(req, text, n); error != 0) return error;
  text[n] = '\0';
  if (char *nl = strchr(text, '\n')) *nl = '\0';
  strlcpy(dst, text, kIflNameMax + 1);
  return 0;
}

int print_unit(ifl_t *ifl, int (*printer)(ifbd_t *, void *)) {
  struct vpls_iff_aux *aux = vpls_iff_aux_table(ifl->ifl_index);
  if (aux == nullptr) return 0;
  const int r = vpls_ifbd_auxtree_walk(aux, printer, nullptr);
  return r == 1 ? 0 : r;
}

// The nodes of "device.unit", or of every unit of "device".
int sysctl_walk_ifl_for_ifbds(const char *name, int (*printer)(ifbd_t *, void *)) {
  const unsigned len = static_cast<unsigned>(strlen(name));
  if (strchr(name, '.') != nullptr) {
    ifl_t *ifl = ifunit(name, len);
    return ifl != nullptr ? print_unit(ifl, printer) : ENOENT;
  }
  ifd_t *ifd = ifd_find(name, len);
  if (ifd == nullptr) return ENOENT;
  for (ifl_t *ifl = ifl_findnext(ifd, nullptr); ifl != nullptr; ifl = ifl_findnext(ifd, ifl))
    if (int r = print_unit(ifl, printer)) return r;
  return 0;
}

}  // namespace

// debug.ifbd.dump_bd: a write names a bridge domain in decimal; a read
// shows every member node of it and forgets the index.
int sysctl_ifbd_dump_bdindex(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  (void)arg1;
  (void)arg2;
  if (req->newptr != nullptr) {
    char text[8] = {};
    if (req->newlen >= sizeof text) return EINVAL;
    if (int error = SYSCTL_IN(req, text, req->newlen); error != 0) return error;
    uint32_t v = 0;
    const char *c = text;
    if (*c < '0' || *c > '9') return EINVAL;
    for (; *c >= '0' && *c <= '9'; c++) v = v * 10 + static_cast<uint32_t>(*c - '0');
    if ((*c != '\0' && *c != '\n') || v > kBdAny) return EINVAL;
    dump_bd_index = static_cast<uint16_t>(v);
    return 0;
  }
  out_req = req;
  int error = 0;
  if (bd_lookup_index(dump_bd_index) != nullptr)
    error = vpls_ifbd_bd_list_walk(dump_bd_index, sysctl_print_ifbd_info, nullptr);
  if (req->oldptr != nullptr) dump_bd_index = kBdAny;
  return error;
}

// debug.ifbd.dump_ifl: a write names a unit "device.unit"; a read shows
// every node of it (ENOENT for no such unit).
int sysctl_ifbd_dump_iflname(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  (void)arg1;
  (void)arg2;
  if (req->newptr != nullptr) return read_name(req, dump_ifl_name);
  out_req = req;
  const int error = dump_ifl_name[0] != '\0' ? sysctl_walk_ifl_for_ifbds(dump_ifl_name, sysctl_print_ifbd_info) : 0;
  if (req->oldptr != nullptr) dump_ifl_name[0] = '\0';
  return error;
}

// debug.ifbd.dump_ifl_summary: a device or one unit of it; a read shows a
// summary of every node of its units.
int sysctl_ifbd_dump_brief_iflname(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  (void)arg1;
  (void)arg2;
  if (req->newptr != nullptr) {
    if (int error = read_name(req, dump_summary_name); error != 0) return error;
    if (strchr(dump_summary_name, '.') == nullptr) return dump_summary_name[0] != '\0' ? 0 : EINVAL;
    unsigned devlen = 0;
    uint32_t unit = 0;
    if (int error = if_fullname(dump_summary_name, static_cast<unsigned>(strlen(dump_summary_name)), &devlen, &unit)) {
      dump_summary_name[0] = '\0';
      return error;
    }
    return 0;
  }
  out_req = req;
  const int error =
      dump_summary_name[0] != '\0' ? sysctl_walk_ifl_for_ifbds(dump_summary_name, sysctl_print_ifbd_brief) : 0;
  if (req->oldptr != nullptr) dump_summary_name[0] = '\0';
  return error;
}

SYSCTL_NODE(_debug, OID_AUTO, ifbd, CTLFLAG_RW, nullptr, "interface bridge-domain nodes");
SYSCTL_INT(_debug_ifbd, OID_AUTO, kernel_loglevel_debug, CTLFLAG_RW, &ifbd_kernel_loglevel_debug, 0,
           "interface bridge-domain node trace messages");
SYSCTL_PROC(_debug_ifbd, OID_AUTO, dump_bd, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, sysctl_ifbd_dump_bdindex, "A",
            "the member nodes of a bridge domain");
SYSCTL_PROC(_debug_ifbd, OID_AUTO, dump_ifl, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, sysctl_ifbd_dump_iflname, "A",
            "the nodes of a logical unit");
SYSCTL_PROC(_debug_ifbd, OID_AUTO, dump_ifl_summary, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
            sysctl_ifbd_dump_brief_iflname, "A", "a summary of the nodes of a device's units");
