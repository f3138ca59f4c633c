// Services PIC vectors. Services PICs need no channels: their records
// differ from the generic one only in the TLV changes they take and, on
// korrin PICs in mode 4, in an options record the multiservice driver
// copies into its bundle messages.

#include "netpfe/pic_pfe.h"

#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"

static_assert(sizeof(struct pic_korrin_options) == PIC_KORRIN_OPTIONS_LEN);

namespace {

constexpr uint16_t kWistrel[] = {659, 665, 697};
constexpr uint16_t kKorrin[] = {678, 679, 680, 724};
constexpr uint16_t kVandet = 1596;

template <size_t N>
bool one_of(const uint16_t (&t)[N], uint16_t id) {
  for (uint16_t x : t)
    if (x == id) return true;
  return false;
}

// The common add, then the family's point-change hook.
int add_with_pointchange(const struct pic_request *req, int (*hook)(struct pic *, const struct pic_request *)) {
  struct pic *p = nullptr;
  if (int e = pic_pfe_add(req, &p); e != 0) return e;
  p->pic_pointchange = hook;
  return 0;
}

void set_online(struct pic *p, const void *v) {
  if (*static_cast<const uint8_t *>(v) != 0) p->pic_flags |= PIC_ONLINE;
  else p->pic_flags &= ~PIC_ONLINE;
}

}  // namespace

extern "C" {

const struct pic_vector pic_vector_wistrel = {pic_pfe_add_wistrel, pic_pfe_serv_send_ifd_ipc_wistrel,
                                              pic_pfe_serv_send_ifl_ipc_wistrel, nullptr, nullptr};
const struct pic_vector pic_vector_korrin = {pic_pfe_add_korrin, nullptr, nullptr, nullptr, nullptr};
const struct pic_vector pic_vector_vandet = {pic_pfe_add_vandet, nullptr, nullptr, nullptr, nullptr};

const struct pic_vector *pic_pfe_serv_get_vectors(uint16_t type_id) {
  if (one_of(kWistrel, type_id)) return &pic_vector_wistrel;
  if (one_of(kKorrin, type_id)) return &pic_vector_korrin;
  if (type_id == kVandet) return &pic_vector_vandet;
  return nullptr;
}

int pic_pfe_serv_send_ifd_ipc_wistrel(const ifd_t *, struct pic_addr) { return 1; }
int pic_pfe_serv_send_ifl_ipc_wistrel(const ifl_t *, struct pic_addr) { return 1; }

int pic_pfe_add_wistrel(const struct pic_request *req) {
  return add_with_pointchange(req, pic_pfe_pointchange_wistrel);
}

int pic_pfe_add_vandet(const struct pic_request *req) { return add_with_pointchange(req, pic_pfe_pointchange_vandet); }

int pic_pfe_pointchange_wistrel(struct pic *p, const struct pic_request *req) {
  if (p == nullptr) return ENOENT;
  if (int e = pic_pfe_req_check(req); e != 0) return e;
  int applied = 0;
  for (uint8_t i = 0; i < req->ninfo; i++) {
    uint32_t type = 0;
    const void *v = pic_pfe_req_tlv(req, i, &type, 1);
    if (v == nullptr) continue;
    if (type == PIC_TLV_MODE) {
      p->pic_mode = *static_cast<const uint8_t *>(v);
      applied++;
    } else if (type == PIC_TLV_ONLINE) {
      set_online(p, v);
      applied++;
    }
  }
  if (applied != 0) pic_pfe_change(p);
  return 0;
}

int pic_pfe_pointchange_vandet(struct pic *p, const struct pic_request *req) {
  if (p == nullptr) return ENOENT;
  if (int e = pic_pfe_req_check(req); e != 0) return e;
  p->pic_flags &= ~PIC_VANDET_MARK;
  int applied = 0;
  for (uint8_t i = 0; i < req->ninfo; i++) {
    uint32_t type = 0;
    const void *v = pic_pfe_req_tlv(req, i, &type, 1);  // the mark has no value to read
    if (type == PIC_TLV_ONLINE && v != nullptr) {
      set_online(p, v);
      applied++;
    } else if (type == PIC_TLV_VANDET) {
      p->pic_flags |= PIC_VANDET_MARK;
      applied++;
    }
  }
  if (applied != 0) pic_pfe_change(p);
  return 0;
}

int pic_pfe_add_korrin(const struct pic_request *req) {
  struct pic *p = nullptr;
  if (int e = pic_pfe_add(req, &p); e != 0) return e;
  if (req->app_mode != PIC_APP_MODE_KORRIN) return 0;
  const void *opts = nullptr;
  for (uint8_t i = 0; i < req->ninfo && opts == nullptr; i++) {
    uint32_t type = 0;
    const void *v = pic_pfe_req_tlv(req, i, &type, PIC_KORRIN_OPTIONS_LEN);
    if (type == PIC_TLV_KORRIN) opts = v;
  }
  if (opts == nullptr) return 0;
  auto *o = static_cast<struct pic_korrin_options *>(malloc(sizeof(struct pic_korrin_options), M_PIC, M_NOWAIT));
  if (o == nullptr) {
    // A failed add leaves nothing behind: the record goes as on a delete.
    (void)pic_pfe_config_generic(RTM_OP_DELETE, p, req);
    return ENOMEM;
  }
  memcpy(o, opts, sizeof *o);
  p->pic_context = o;
  p->pic_config = pic_pfe_config_korrin;
  return 0;
}

int pic_pfe_config_korrin(int op, struct pic *p, const struct pic_request *req) {
  if (op == RTM_OP_DELETE && p != nullptr) {
    if (p->pic_ndevs != 0) return ENOTEMPTY;
    free(p->pic_context, M_PIC);
    p->pic_context = nullptr;
  }
  return pic_pfe_config_generic(op, p, req);
}

const struct pic_korrin_options *pic_pfe_korrin_options(const struct pic *p) {
  if (p == nullptr || p->pic_config != pic_pfe_config_korrin) return nullptr;
  return static_cast<const struct pic_korrin_options *>(p->pic_context);
}

const struct pic_korrin_options *pic_pfe_serv_get_options_korrin(uint32_t fpc_slot, uint32_t pic_slot) {
  return pic_pfe_korrin_options(pic_find(fpc_slot, pic_slot));
}

}  // extern "C"
