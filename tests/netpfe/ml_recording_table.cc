// The multilink table the tests register in place of the multilink
// module's (see ml_recording_table.h).

#include "ml_recording_table.h"

#include "net/if_mlsubr.h"
#include "sys/libkern.h"

namespace {

// Stands in for a multilink module by logging calls made through a function table and returning
// answers the test has scripted. The slot functions pass their arguments to record, which fills
// the next entry of a fixed array; once that is full, further calls go unlogged and record gives
// null, yet the scripted answers still come back. Tests reset the shared state, script answers,
// run the driver, then read the log.
struct ml_recorded_call *record(int slot, const void *obj, uintptr_t a1, uintptr_t a2) {
  if (ml_recorded_ncalls >= ML_RECORDED_CALLS) return nullptr;
  struct ml_recorded_call &c = ml_recorded_calls[ml_recorded_ncalls++];
  // Overwrites the whole entry, clearing msg too, so nothing from before a reset shows through.
  c = {slot, obj, a1, a2, {}};
  return &c;
}

int add(void *, int, unsigned, const char *, struct ifdconfig_req *req, ifd_t **) {
  (void)record(0, req, 0, 0);
  return ml_recording_slot_result[0];
}
int config_request(ifd_t *ifd, int a, int code, const void *buf, int) {
  struct ml_recorded_call *c = record(7, ifd, static_cast<uintptr_t>(a), static_cast<uintptr_t>(code));
  // Copies 16 bytes whatever length the caller passed, so buf must have that many readable.
  if (c != nullptr && buf != nullptr) memcpy(c->msg, buf, sizeof c->msg);
  return ml_recording_slot_result[7];
}
void setup_pifd_param(ifd_t *bundle, ifd_t *member) {
  (void)record(9, bundle, reinterpret_cast<uintptr_t>(member), 0);
}
void bundle_state(ifd_t *bundle, int idle) { (void)record(10, bundle, static_cast<uintptr_t>(idle), 0); }
int ifl_config(ifl_t *ifl, const void *, int op, uint8_t *, int) {
  (void)record(12, ifl, static_cast<uintptr_t>(op), 0);
  return ml_recording_slot_result[12];
}
void iff_notice(ifl_t *ifl, int op) { (void)record(15, ifl, static_cast<uintptr_t>(op), 0); }
int ifd_change_op(ifd_t *ifd, const void *, int op, int) {
  (void)record(16, ifd, static_cast<uintptr_t>(op), 0);
  return ml_recording_slot_result[16];
}

// Data slots: addresses a bundle keeps, distinct so a test can tell them.
char data_words[6];

}  // namespace

extern "C" {

// The numbers given to record are positions in this table, counted from 0: config_request is 7,
// ifd_change 16. Null slots record nothing.
const struct if_pfe_ml_apis ml_recording_apis = {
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
struct ml_recorded_call ml_recorded_calls[ML_RECORDED_CALLS];
int ml_recorded_ncalls;
// Indexed by slot number; zero, the value after a reset, reports success.
int ml_recording_slot_result[20];

void ml_recording_reset(void) {
  ml_recorded_ncalls = 0;
  memset(ml_recording_slot_result, 0, sizeof ml_recording_slot_result);
  ml_debug_flags = 0;
}

// Counts logged calls only: slots 7, 9, 7 give 2 for slot 7.
int ml_recorded_count(int slot) {
  int n = 0;
  for (int i = 0; i < ml_recorded_ncalls; i++) n += ml_recorded_calls[i].slot == slot;
  return n;
}

}  // extern "C"
