// The link-services multilink module is a loadable platform module this
// board does not have; this is the board's own small layer in its place: the
// member fields and multilink parts of its devices live in a small table
// here, the multilink table records what it is asked, and health events and
// link changes are delivered when a caller asks for them.

#include "net/if_ml_platform.h"

#include "sys/mbuf.h"

#include "netpfe/if_pfe_agg.h"
#include "netpfe/if_pfe_media.h"
#include "netpfe/if_rlsq.h"
#include "sys/libkern.h"

namespace {

constexpr int kDevices = 64;

struct ml_dev {
  ifd_t *ifd;
  struct ml_member_fields mfr, mlp;
  struct ml_bundle_part bundle;
};
ml_dev devices[kDevices];

ml_dev *dev_of(ifd_t *ifd, bool make) {
  ml_dev *free_one = nullptr;
  for (ml_dev &d : devices) {
    if (d.ifd == ifd) return &d;
    if (d.ifd == nullptr && free_one == nullptr) free_one = &d;
  }
  if (!make || free_one == nullptr) return nullptr;
  *free_one = {};
  free_one->ifd = ifd;
  return free_one;
}

struct ml_interim_call *record(int slot, const void *obj, uintptr_t a1, uintptr_t a2) {
  if (ml_interim_ncalls >= ML_INTERIM_CALLS) return nullptr;
  struct ml_interim_call &c = ml_interim_calls[ml_interim_ncalls++];
  c = {slot, obj, a1, a2, {}};
  return &c;
}

int add(void *, int, unsigned, const char *, struct ifdconfig_req *req, ifd_t **) {
  (void)record(0, req, 0, 0);
  return ml_interim_slot_result[0];
}
int config_request(ifd_t *ifd, int a, int code, const void *buf, int) {
  struct ml_interim_call *c = record(7, ifd, static_cast<uintptr_t>(a), static_cast<uintptr_t>(code));
  if (c != nullptr && buf != nullptr) memcpy(c->msg, buf, sizeof c->msg);
  return ml_interim_slot_result[7];
}
void setup_pifd_param(ifd_t *bundle, ifd_t *member) {
  (void)record(9, bundle, reinterpret_cast<uintptr_t>(member), 0);
}
void bundle_state(ifd_t *bundle, int idle) { (void)record(10, bundle, static_cast<uintptr_t>(idle), 0); }
int ifl_config(ifl_t *ifl, const void *, int op, uint8_t *, int) {
  (void)record(12, ifl, static_cast<uintptr_t>(op), 0);
  return ml_interim_slot_result[12];
}
void iff_notice(ifl_t *ifl, int op) { (void)record(15, ifl, static_cast<uintptr_t>(op), 0); }
int ifd_change_op(ifd_t *ifd, const void *, int op, int) {
  (void)record(16, ifd, static_cast<uintptr_t>(op), 0);
  return ml_interim_slot_result[16];
}

// Data slots: addresses a bundle keeps, distinct so a test can tell them.
char data_words[6];

}  // namespace

extern "C" {

const struct if_pfe_ml_apis ml_interim_apis = {
    .ifd_add = add,
    .ifd_iflconfig = &data_words[0],
    .ifd_iffconfig = &data_words[1],
    .ifd_stat = &data_words[2],
    .bundle_data = &data_words[3],
    .bundle_op = &data_words[4],
    .ifl_info = &data_words[5],
    .config_request = config_request,
    .ml_update = nullptr,
    .setup_pifd_param = setup_pifd_param,
    .bundle_state = bundle_state,
    .ifl_ml_byte = nullptr,
    .ifl_config = ifl_config,
    .dlci_root = &data_words[0],
    .bundle_flags = &data_words[1],
    .iff_notice = iff_notice,
    .ifd_change = ifd_change_op,
    .ls_update = nullptr,
    .mfr_data = &data_words[2],
    .mfr_stp_op = &data_words[3],
};
struct ml_interim_call ml_interim_calls[ML_INTERIM_CALLS];
int ml_interim_ncalls;
int ml_interim_slot_result[20];
uint16_t ml_interim_mrru = 1500;

void ml_interim_reset(void) {
  ml_interim_ncalls = 0;
  memset(ml_interim_slot_result, 0, sizeof ml_interim_slot_result);
  ml_interim_mrru = 1500;
  ml_debug_flags = 0;
  for (ml_dev &d : devices) d = {};
}

int ml_interim_count(int slot) {
  int n = 0;
  for (int i = 0; i < ml_interim_ncalls; i++) n += ml_interim_calls[i].slot == slot;
  return n;
}

struct ml_member_fields *ml_ifd_member_fields(ifd_t *ifd, int encap) {
  if (ifd == nullptr || (encap != ML_ENCAP_MFR && encap != ML_ENCAP_MLPPP)) return nullptr;
  ml_dev *d = dev_of(ifd, true);
  if (d == nullptr) return nullptr;
  return encap == ML_ENCAP_MFR ? &d->mfr : &d->mlp;
}

struct ml_bundle_part *ml_ifd_bundle_part(ifd_t *ifd) {
  ml_dev *d = dev_of(ifd, true);
  return d != nullptr ? &d->bundle : nullptr;
}

void ml_ifd_forget(ifd_t *ifd) {
  if (ml_dev *d = dev_of(ifd, false); d != nullptr) *d = {};
}



int ml_interim_deliver_event(ifd_t *member, int event) { return if_pfe_rlsq_process_event(member, event); }
void ml_interim_link_change(ifd_t *member) { agg_linkstate_ifd_change(member); }
void ml_interim_unit_change(ifl_t *member) { agg_linkstate_ifl_change(member); }

}  // extern "C"
