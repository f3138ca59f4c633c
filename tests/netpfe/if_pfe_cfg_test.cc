// The configuration TLVs of forwarding-engine devices and units and the
// point changes and APS disable of devices, units and families.
//
// The link layers, the device down state and the interface layer's generic
// point-change handlers are recorded where the forwarding side calls them
// (link wraps that answer as a case scripts, else call the routine the
// kernel links), and so are the changes reported to the interface layer:
// the cases hold whatever those layers become.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "../netrtsock/rts_fixture.h"
#include "kernel_names.h"
#include "test_fmt.h"

#include "idl/rts_idl.h"
#include "net/if_link_tlv_calls.h"
#include "net/if_pic.h"
#include "net/if_pointchange.h"
#include "net/if_pred.h"
#include "net/if_tree.h"
#include "net/if_var_calls.h"
#include "netpfe/if_pfe.h"
#include "netpfe/pic_attrib.h"
#include "netpfe/if_pfe_media.h"
#include "netpfe/if_pfe_msg_calls.h"
#include "netpfe/if_pfe_tlv.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/malloc.h"

namespace cfgt {

// Calls in order, as "name args", and the scripted answers by name.
std::vector<std::string> calls;
// Keys are mostly the wrapped function's name, but some wraps use short ones: "storm", "qstats",
// "tdm change", "uppp_iff bits", "driver 303" for a driver TLV type and "field 0x4" for a unit
// field. A misspelt key goes unnoticed: the wrap simply behaves as if nothing were scripted.
std::map<std::string, int> answers;
// Gates note() and the wraps of the generic point-change handlers, which pass straight to the real
// routine while this is false. The fixture raises it at the end of SetUp and drops it first in
// TearDown, so other suites linked into the same program get the real handlers.
bool recording = false;

using testfmt::fmt;
const char *name(const ifd_t *d) { return d != nullptr ? d->ifd_name : "-"; }
std::string unit(const ifl_t *l) { return l != nullptr ? fmt("%s.%u", name(l->ifl_dev), l->ifl_subunit) : "-"; }
// Dropping notes while recording is off keeps the wraps harmless outside this fixture; otherwise
// the list would grow with calls made by other suites.
void note(const std::string &s) {
  if (recording) calls.push_back(s);
}
// The scripted answer of `what`, or `dflt`.
int answer(const std::string &what, int dflt) {
  // The lookup uses find rather than operator[], because operator[] would insert the key and make
  // scripted() true for a name that was merely asked about.
  auto it = answers.find(what);
  return it != answers.end() ? it->second : dflt;
}
// Presence counts, not the value: a scripted 0 still replaces the real routine. Cases use this to
// silence a handler, or to make a predicate answer false.
bool scripted(const std::string &what) { return answers.count(what) != 0; }

}  // namespace cfgt

using cfgt::answer;
using cfgt::fmt;
using cfgt::note;

// Predicates and status changes of the link layers.
#define CFGT_IS(fn)                                                         \
  extern "C" bool __real_##fn(ifl_t *l);                                    \
  extern "C" bool __wrap_##fn(ifl_t *l) {                                   \
    return cfgt::scripted(#fn) ? answer(#fn, 0) != 0 : __real_##fn(l);      \
  }
// These wraps rely on the linker's symbol wrapping: a call to the plain name lands in __wrap_ and
// __real_ reaches the kernel's routine, so a new name here also needs its wrap option at link
// time. The predicates leave no note, so they never show up in the expected call lists.
CFGT_IS(ether_ifl_is_ccc_tcc_vpls)
CFGT_IS(atm_ifl_is_ccc_tcc_vpls)
CFGT_IS(ccc_ppp_ifl_is_ccc)
CFGT_IS(fr_ifl_is_ccc_tcc)
CFGT_IS(uppp_ifl_is_tcc)
CFGT_IS(tdm_ifl_is_ccc)
CFGT_IS(is_mlfr_lsrha_link)

#define CFGT_STATUS3(fn)                                                    \
  extern "C" int __real_##fn(ifd_t *d, ifl_t *l, uint32_t s);              \
  extern "C" int __wrap_##fn(ifd_t *d, ifl_t *l, uint32_t s) {             \
    note(fmt(#fn " %s %u", cfgt::unit(l).c_str(), s));                     \
    return cfgt::scripted(#fn) ? answer(#fn, 0) : __real_##fn(d, l, s);    \
  }
CFGT_STATUS3(ether_ifl_ccc_status_change)
CFGT_STATUS3(atm_ifl_ccc_status_change)
CFGT_STATUS3(ccc_ppp_ifl_ccc_status_change)
CFGT_STATUS3(uppp_ifl_ccc_status_change)
#define CFGT_STATUS2(fn)                                                    \
  extern "C" int __real_##fn(ifl_t *l, uint32_t s);                        \
  extern "C" int __wrap_##fn(ifl_t *l, uint32_t s) {                       \
    note(fmt(#fn " %s %u", cfgt::unit(l).c_str(), s));                     \
    return cfgt::scripted(#fn) ? answer(#fn, 0) : __real_##fn(l, s);       \
  }
CFGT_STATUS2(fr_ifl_ccc_status_change)
CFGT_STATUS2(lt_ifl_ccc_status_change)
extern "C" int __wrap_tdm_ifl_ccc_status_change(ifd_t *, ifl_t *l, uint32_t s, uint32_t *change) {
  // Unlike its neighbours this wrap has no real routine behind it. It succeeds at all times and
  // hands back change bits through the out parameter, 0 unless "tdm change" is scripted; with 0x20
  // scripted, the caller is expected to report the unit with ifl_change 0x20.
  note(fmt("tdm_ifl_ccc_status_change %s %u", cfgt::unit(l).c_str(), s));
  *change = static_cast<uint32_t>(answer("tdm change", 0));
  return 0;
}
// Notes the call and then runs the real routine without asking for a scripted answer, so the side
// effects of a switchover update, such as a further ifl_change, follow it in the recorded list.
#define CFGT_VOID2(fn, T)                                                   \
  extern "C" void __real_##fn(ifl_t *l, T s);                              \
  extern "C" void __wrap_##fn(ifl_t *l, T s) {                             \
    note(fmt(#fn " %s %u", cfgt::unit(l).c_str(), static_cast<unsigned>(s))); \
    __real_##fn(l, s);                                                      \
  }
CFGT_VOID2(mlfr_ifl_handle_switchover_status_update, uint32_t)
CFGT_VOID2(mlppp_ifl_handle_switchover_status_update, uint32_t)
extern "C" void __real_fr_keepalive_spvc_status(ifl_t *l, uint32_t dlci, int up);
extern "C" void __wrap_fr_keepalive_spvc_status(ifl_t *l, uint32_t dlci, int up) {
  note(fmt("fr_keepalive_spvc_status %s %u %d", cfgt::unit(l).c_str(), dlci, up));
  __real_fr_keepalive_spvc_status(l, dlci, up);
}
extern "C" void __real_fr_set_dlci_flag(const uint8_t *active, ifl_t *l);
extern "C" void __wrap_fr_set_dlci_flag(const uint8_t *active, ifl_t *l) {
  // The flag arrives by pointer; the value it points at is recorded, so an expected
  // "fr_set_dlci_flag ge-0/0/0.0 1" means the circuit is set active.
  note(fmt("fr_set_dlci_flag %s %u", cfgt::unit(l).c_str(), *active));
  __real_fr_set_dlci_flag(active, l);
}
extern "C" bool __real_sul_is_ifd_owner(const ifd_t *d);
// Ownership is scripted because the shared uplink rules branch on it: owner and non-owner take
// different paths for the same token or status item. The query itself is not noted.
extern "C" bool __wrap_sul_is_ifd_owner(const ifd_t *d) {
  return cfgt::scripted("sul_is_ifd_owner") ? answer("sul_is_ifd_owner", 0) != 0 : __real_sul_is_ifd_owner(d);
}
extern "C" bool __real_sul_is_ifl_owner(const ifl_t *l);
extern "C" bool __wrap_sul_is_ifl_owner(const ifl_t *l) {
  return cfgt::scripted("sul_is_ifl_owner") ? answer("sul_is_ifl_owner", 0) != 0 : __real_sul_is_ifl_owner(l);
}

// Item handlers of the PPP and VPLS layers.
extern "C" int __real_uppp_ifl_pointchange_tlv(ifl_t *l, const struct rts_msg_info *i, uint32_t *m);
extern "C" int __wrap_uppp_ifl_pointchange_tlv(ifl_t *l, const struct rts_msg_info *i, uint32_t *m) {
  // The mask bit 0x400 is set before the answer is looked up, so it is present even when a case
  // scripts an error. A caller that reported changes in spite of a failing item would therefore be
  // caught by an extra ifl_change.
  note(fmt("uppp_ifl_pointchange_tlv %s", cfgt::unit(l).c_str()));
  *m |= 0x400;
  return cfgt::scripted("uppp_ifl_pointchange_tlv") ? answer("uppp_ifl_pointchange_tlv", 0)
                                                     : __real_uppp_ifl_pointchange_tlv(l, i, m);
}
// A full replacement with no real routine behind it. The mask bits and the result are scripted
// apart from each other, so a case can have success without bits (family not reported) or bits
// together with an error (the error must win).
extern "C" int __wrap_uppp_iff_pointchange_tlv(ifl_t *, iff_t *f, const struct rts_msg_info *, uint32_t *m) {
  note(fmt("uppp_iff_pointchange_tlv %u", f->iff_af));
  *m |= static_cast<uint32_t>(answer("uppp_iff bits", 0));
  return answer("uppp_iff_pointchange_tlv", 0);
}
// Claims types 161 and 162 for the VPLS handler below. The family case puts in an item of type 161
// to reach that handler and later retypes the same item to 400 to miss it.
extern "C" bool __wrap_vpls_iff_is_vpls_iff_tlv(uint32_t type) { return type == 161 || type == 162; }
extern "C" int __wrap_vpls_iff_pointchange_tlv_idl(iff_t *, struct rts_msg_info *const *, uint32_t index, uint32_t *m) {
  // Records the item's index in the request instead of its type, which shows that the caller
  // passes the whole array and the right position. The 0x8 it adds is what makes the family's
  // change get reported in the first family run.
  note(fmt("vpls_iff_pointchange_tlv_idl %u", index));
  *m |= 0x8;
  return 0;
}
extern "C" int __real_uppp_handle_chap_options(ifl_t *l, const struct if_ppp_chap_options_msg *o);
extern "C" int __wrap_uppp_handle_chap_options(ifl_t *l, const struct if_ppp_chap_options_msg *o) {
  note(fmt("uppp_handle_chap_options %s", cfgt::unit(l).c_str()));
  return cfgt::scripted("uppp_handle_chap_options") ? answer("uppp_handle_chap_options", 0)
                                                     : __real_uppp_handle_chap_options(l, o);
}

// The device down state, the demultiplexing driver, the platform and the
// queue-statistics predicate.
extern "C" void __real_if_pfe_ifd_iffdown(ifd_t *d, int up);
extern "C" void __wrap_if_pfe_ifd_iffdown(ifd_t *d, int up) {
  // Recorded ahead of the real call, so whatever the real routine reports in turn comes later in
  // the list.
  note(fmt("if_pfe_ifd_iffdown %s %d", cfgt::name(d), up));
  __real_if_pfe_ifd_iffdown(d, up);
}
extern "C" int __real_if_pfe_demux_options_proc(ifd_t *d, ifl_t *l, const void *o);
extern "C" int __wrap_if_pfe_demux_options_proc(ifd_t *d, ifl_t *l, const void *o) {
  note(fmt("if_pfe_demux_options_proc %s", cfgt::unit(l).c_str()));
  return cfgt::scripted("if_pfe_demux_options_proc") ? answer("if_pfe_demux_options_proc", 0)
                                                      : __real_if_pfe_demux_options_proc(d, l, o);
}
extern "C" int __real_if_pfe_platform_supports_storm_control(void);
// The answer goes by the short key "storm". Storm control updates are refused with EOPNOTSUPP when
// it is 0, even on a unit that is otherwise fit for them.
extern "C" int __wrap_if_pfe_platform_supports_storm_control(void) {
  return cfgt::scripted("storm") ? answer("storm", 0) : __real_if_pfe_platform_supports_storm_control();
}
extern "C" int __real_if_pfe_ifl_generic_q_stats_needed(ifd_t *d, ifl_t *l);
extern "C" int __wrap_if_pfe_ifl_generic_q_stats_needed(ifd_t *d, ifl_t *l) {
  return cfgt::scripted("qstats") ? answer("qstats", 0) : __real_if_pfe_ifl_generic_q_stats_needed(d, l);
}

// The generic point-change handlers of the interface layer.
extern "C" int __real_ifd_ifl_pointchange_field(ifl_t *l, struct iflconfig_req *r, uint32_t f, uint32_t *b);
extern "C" int __wrap_ifd_ifl_pointchange_field(ifl_t *l, struct iflconfig_req *r, uint32_t f, uint32_t *b) {
  // While a case records, the real handler does not run at all, so the request needs no valid
  // values behind its field bits. The other generic handler wraps below work the same way.
  if (!cfgt::recording) return __real_ifd_ifl_pointchange_field(l, r, f, b);
  // The field leaves a trace in the caller's mask as its bit shifted up by 8: field 0x4 yields 0x4
  // << 8 = 0x400. That happens to be the same bit the PPP item wrap sets.
  note(fmt("ifd_ifl_pointchange_field %#x", f));
  *b |= f << 8;
  // The key carries the field in the same %#x form as the note, so "field 0x4" fails that one
  // field and leaves the others succeeding with 0.
  return answer(fmt("field %#x", f), 0);
}
extern "C" int __real_ifd_ifl_pointchange_flag(ifl_t *l, struct iflconfig_req *r, uint32_t f, uint32_t *b);
extern "C" int __wrap_ifd_ifl_pointchange_flag(ifl_t *l, struct iflconfig_req *r, uint32_t f, uint32_t *b) {
  if (!cfgt::recording) return __real_ifd_ifl_pointchange_flag(l, r, f, b);
  note(fmt("ifd_ifl_pointchange_flag %#x", f));
  return 0;
}
extern "C" int __real_ifd_ifl_pointchange_tlv(uint32_t t, ifl_t *l, struct iflconfig_req *r, const uint8_t *tlv,
                                               const struct rts_msg_info *i, uint32_t *b);
extern "C" int __wrap_ifd_ifl_pointchange_tlv(uint32_t t, ifl_t *l, struct iflconfig_req *r, const uint8_t *tlv,
                                               const struct rts_msg_info *i, uint32_t *b) {
  if (!cfgt::recording) return __real_ifd_ifl_pointchange_tlv(t, l, r, tlv, i, b);
  // The handler accepts either a raw TLV or a decoded item; the word at the end records which of
  // the two forms the caller chose.
  note(fmt("ifd_ifl_pointchange_tlv %u %s", t, tlv != nullptr ? "tlv" : "item"));
  return 0;
}
extern "C" int __real_ifd_ifd_pointchange_flag(ifd_t *d, struct ifdconfig_req *r, uint32_t f, uint32_t *b);
extern "C" int __wrap_ifd_ifd_pointchange_flag(ifd_t *d, struct ifdconfig_req *r, uint32_t f, uint32_t *b) {
  if (!cfgt::recording) return __real_ifd_ifd_pointchange_flag(d, r, f, b);
  note(fmt("ifd_ifd_pointchange_flag %#x", f));
  return 0;
}

// What the forwarding side reports to the interface layer.
extern "C" void __real_ifd_change(ifd_t *d, uint32_t bits);
extern "C" void __wrap_ifd_change(ifd_t *d, uint32_t bits) {
  // Noting before the real call keeps the list in the order the forwarding side made its reports,
  // even if the interface layer calls back from inside.
  note(fmt("ifd_change %s %#x", cfgt::name(d), bits));
  __real_ifd_change(d, bits);
}
extern "C" void __real_ifl_change(ifl_t *l, uint32_t bits);
// Other suites of the program watch unit changes through here.
void (*ifl_change_observer)(ifl_t *l, uint32_t bits);
extern "C" void __wrap_ifl_change(ifl_t *l, uint32_t bits) {
  // The observer is called whether or not this fixture is recording, and before the real change,
  // so it sees the unit as it was when the change was reported. It must be null when no suite is
  // watching.
  if (ifl_change_observer != nullptr) ifl_change_observer(l, bits);
  note(fmt("ifl_change %s %#x", cfgt::unit(l).c_str(), bits));
  __real_ifl_change(l, bits);
}
extern "C" void __real_iff_change(iff_t *f);
extern "C" void __wrap_iff_change(iff_t *f) {
  note(fmt("iff_change %u", f->iff_af));
  __real_iff_change(f);
}

namespace {

using strings = std::vector<std::string>;
using bytes = std::vector<uint8_t>;

// A raw TLV block built TLV by TLV, each padded to 4 bytes; the block is
// held in an allocation of its exact size.
struct block {
  bytes b;
  // Appends one TLV: type and length as little-endian 16-bit words, then the value, then zero
  // padding. A length of -1 is computed as 4 + the value's size; padding is not counted. tlv(301,
  // {9, 9}) gives 2d 01 06 00 09 09 00 00, length 6 in 8 bytes. Any other length is written as
  // given, while the bytes stay as they are, which is how the malformed rows are made.
  block &tlv(uint16_t type, const bytes &value, int len = -1) {
    const uint16_t l = len >= 0 ? static_cast<uint16_t>(len) : static_cast<uint16_t>(4 + value.size());
    b.push_back(static_cast<uint8_t>(type));
    b.push_back(static_cast<uint8_t>(type >> 8));
    b.push_back(static_cast<uint8_t>(l));
    b.push_back(static_cast<uint8_t>(l >> 8));
    b.insert(b.end(), value.begin(), value.end());
    while (b.size() % 4) b.push_back(0);
    return *this;
  }
  // Appends bytes with no header and no padding, so a block can end in the middle of a header. It
  // is also used to join a TLV built elsewhere onto a block.
  block &raw(const bytes &x) {
    b.insert(b.end(), x.begin(), x.end());
    return *this;
  }
  // The descriptor borrows the block's storage. Adding another TLV may move the vector and leave
  // the descriptor dangling, so take it after the block is complete. An empty block yields a null
  // pointer with length 0.
  struct ifd_devinfo_buf desc() { return {b.empty() ? nullptr : b.data(), static_cast<uint16_t>(b.size()), IFINFO_TLVS}; }
};
// Lays the words out low byte first, as the TLV values are read: 11 becomes 0b 00. Most callers
// use it for opcode and value pairs.
bytes u16s(std::initializer_list<uint16_t> v) {
  bytes b;
  for (uint16_t x : v) {
    b.push_back(static_cast<uint8_t>(x));
    b.push_back(static_cast<uint8_t>(x >> 8));
  }
  return b;
}
bytes u32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A decoded message: its header and items (each kept by the message).
struct message {
  struct rts_hdr hdr = {};
  // Items are held through pointers so that the reference add() returns stays valid while later
  // items are added; cases keep such references and edit the item between two parser calls.
  std::vector<std::unique_ptr<struct rts_msg_info>> items;
  std::vector<struct rts_msg_info *> ptrs;
  // The pairs of every opcode item. Growing the outer vector moves the inner ones, and a moved
  // vector keeps its buffer, so the ops pointers already stored in items remain good.
  std::vector<std::vector<struct iftlv_opcode>> ops;
  struct rts_msg_info &add(uint32_t type) {
    items.push_back(std::make_unique<struct rts_msg_info>());
    memset(items.back().get(), 0, sizeof(struct rts_msg_info));
    items.back()->type = type;
    ptrs.push_back(items.back().get());
    // Refreshed on each add because push_back may have moved the pointer array; the header would
    // otherwise keep the old address.
    hdr.info = ptrs.data();
    hdr.info_count = static_cast<uint32_t>(ptrs.size());
    return *items.back();
  }
  void opcodes(uint32_t type, std::vector<struct iftlv_opcode> pairs) {
    ops.push_back(std::move(pairs));
    struct rts_msg_info &i = add(type);
    i.u.if_opcode.ops = ops.back().data();
    i.u.if_opcode.ops_count = static_cast<uint32_t>(ops.back().size());
  }
  // Adds the item that carries a raw TLV block inside a decoded message. It borrows the block's
  // bytes, so the block must outlive the message and must not grow after this call.
  void carrier(block &raw) {
    struct rts_msg_info &i = add(IFINFO_TYPE_GENERIC);
    i.u.iftlv_generic.data = raw.b.data();
    i.u.iftlv_generic.data_len = static_cast<uint32_t>(raw.b.size());
  }
  // The descriptor points at the header inside this object, so the message has to stay in place
  // while the descriptor is used. The kind tells a device message from a unit message; each parser
  // refuses the other's kind with EINVAL.
  struct ifd_devinfo_buf desc(uint8_t kind) { return {&hdr, 4, kind}; }
};

// The device driver's table: every TLV it is offered, answered as scripted.
int driver_tlv(uint32_t type, ifd_t *ifd, const void *raw, const void *item) {
  // The last word tells the form in which the TLV reached the driver. Every type is accepted with
  // 0 unless "driver N" is scripted, so the parsers' own skipping and refusing is what shows up as
  // missing notes.
  note(fmt("driver %u %s", type, raw != nullptr ? "tlv" : item != nullptr ? "item" : "none"));
  return answer(fmt("driver %u", type), 0);
}
const struct if_pfe_driver kDriver = {driver_tlv, nullptr, nullptr};

// Gives each case one device with a forwarding context and the recording driver, plus one unit on
// it, inside a fresh interface hierarchy. The three test suite names below are aliases of it, so
// setup and cleanup are shared.
class if_pfe_cfg : public rtst::Rts {
 protected:
  void SetUp() override {
    rtst::Rts::SetUp();
    h_ = std::make_unique<iftest::hierarchy>();
    cfgt::calls.clear();
    cfgt::answers.clear();
    // Some cases switch the system to replica mode. The old value is kept so that TearDown can put
    // it back even when an ASSERT leaves the case early; the setting is global and would leak into
    // other suites.
    replica_ = qrv_cap_p->replica;
    dev_ = device("ge-0/0/0", 31);
    ifl_ = unit(dev_, 0, 310);
    // Turned on last, so nothing that happens while the default device and unit are built can land
    // in a case's expected list.
    cfgt::recording = true;
  }
  void TearDown() override {
    // Recording stops before the cleanup, since releasing units and tearing down the hierarchy may
    // pass through the wrapped calls.
    cfgt::recording = false;
    cfgt::answers.clear();  // the wrapped calls answer as the kernel's own again
    qrv_cap_p->replica = replica_;
    (void)if_pfe_drv_ether_set_apis(nullptr);
    (void)if_pfe_drv_dl_set_apis(nullptr);
    (void)if_pfe_drv_sul_set_apis(nullptr);
    // Units are released while the hierarchy still exists, because release() reads and clears
    // their fields. The contexts are then unhooked from the devices: ctxs_ owns them, not the
    // hierarchy, which must not be left holding pointers to them.
    for (ifl_t *l : units_) release(l);
    for (auto &c : ctxs_) c.first->ifd_pfe = nullptr;
    h_.reset();
    rtst::Rts::TearDown();
  }
  // Frees what the code under test hung on a unit. Cases also call it between table rows to start
  // again without a context, and TearDown then runs it once more on the same unit, which is why
  // the context pointer is cleared at the end.
  static void release(ifl_t *l) {
    // The timer lives inside the redundancy record, so it has to be stopped before the record is
    // freed; a later expiry would otherwise touch freed memory.
    ifl_redundancy_stop_active_wait_timer(l);
    ifl_free_redundancy_state(l);
    if (struct if_pfe_ifl_context *c = l->ifl_pfe) {
      if (struct if_pfe_ifl_qstats *q = c->qstats) {
        // The four counter blocks go before the record that points at them. The ingress pair is
        // null on a device without ingress queues, hence the null check.
        for (auto *b : {q->egress, q->egress_saved, q->ingress, q->ingress_saved})
          if (b != nullptr) kern_free(b, M_IFL_QSTAT);
        kern_free(q, M_IFLOGICAL);
      }
      kern_free(c, M_DEVBUF);
      l->ifl_pfe = nullptr;
    }
  }
  // A present device with a forwarding context and the test driver.
  ifd_t *device(const char *n, uint16_t index, uint16_t porttype = 1, uint8_t link = 1) {
    // Port type 1 and link type 1 are the plain defaults; cases pass others to reach a special
    // branch, for instance port type 107 for a demux device or 3 for a channel.
    ifd_t *d = h_->device(n, index, IFDF_PRESENT);
    d->ifd_porttype = porttype;
    d->ifd_media.ifd_link = link;
    auto c = std::make_unique<struct if_pfe_ifd_context>();
    memset(c.get(), 0, sizeof *c);
    c->driver = &kDriver;
    // The device gets a plain pointer while ownership moves into ctxs_ on the next line. Moving
    // the unique_ptr does not move the context, so the stored pointer stays valid. A device taken
    // directly from h_ has no context, which one case uses to test the refusal.
    d->ifd_pfe = c.get();
    ctxs_.emplace_back(d, std::move(c));
    return d;
  }
  ifl_t *unit(ifd_t *d, uint32_t subunit, uint32_t index) {
    ifl_t *l = h_->unit(d, subunit, index);
    // Remembered so that TearDown can free whatever a parser attaches to the unit, whichever case
    // made it.
    units_.push_back(l);
    return l;
  }
  // Sets the debug bit with OR, leaving other trace flags alone. The device must have a context,
  // so use it on devices made by device().
  void trace(ifd_t *d) { d->ifd_pfe->opts.trace_flags |= IF_PFE_TRACE_DEBUG; }
  // Runs a raw block through the unit parser, on the default unit if none is given. The device is
  // taken from the unit, so the two always match.
  int unit_block(block &b, ifl_t *l = nullptr) {
    struct ifd_devinfo_buf d = b.desc();
    l = l != nullptr ? l : ifl_;
    return if_pfe_iflconfig_tlv(l->ifl_dev, l, &d);
  }
  int dev_block(block &b, ifd_t *d = nullptr) {
    struct ifd_devinfo_buf desc = b.desc();
    return if_pfe_ifdconfig_tlv(d != nullptr ? d : dev_, &desc);
  }
  // A unit TLV's bytes held exactly (what ASan needs to see a byte past it).
  std::vector<uint16_t> opts() const { return {ifl_->ifl_pfe->opts, ifl_->ifl_pfe->opts + IF_PFE_IFL_OPTS}; }

  std::unique_ptr<iftest::hierarchy> h_;
  std::vector<std::pair<ifd_t *, std::unique_ptr<struct if_pfe_ifd_context>>> ctxs_;
  std::vector<ifl_t *> units_;
  ifd_t *dev_ = nullptr;
  ifl_t *ifl_ = nullptr;
  int32_t replica_ = 0;
};

using if_pfe_cfg_tlv = if_pfe_cfg;
using if_pfe_cfg_point = if_pfe_cfg;

// ---- the device parser ----

TEST_F(if_pfe_cfg_tlv, DeviceRawBlockWalk) {
  // The walk reports malformed lengths in the log but still returns 0; a driver's refusal is what
  // comes back as an error. A TLV of claimed length 40 in a block of 8 bytes is giant and never
  // reaches the driver. After a good TLV of 4 bytes, two bytes are left: too few for a header, so
  // the walk stops, and the device still counts as configured for the first one.
  const struct {
    const char *what;
    block b;
    strings calls;
    const char *log;
    int result;
    bool configured;
  } cases[] = {
      {"zero-length first TLV", block().tlv(300, {}, 0).tlv(301, {1, 2, 3, 4}), {},
       "if_pfe: Zero length TLV (ge-0/0/0)\n", 0, false},
      {"type 104 is skipped", block().tlv(104, u32(1)).tlv(301, {9, 9}), {"driver 301 tlv"}, nullptr, 0, true},
      {"a length below the header ends the walk", block().tlv(301, {}).tlv(302, {1, 2, 3, 4}, 3), {"driver 301 tlv"},
       "if_pfe: Zero length TLV (ge-0/0/0)\n", 0, true},
      {"a header that does not fit", block().tlv(301, {}).raw({0x2e, 0x01}), {"driver 301 tlv"},
       "if_pfe: Zero length TLV (ge-0/0/0)\n", 0, true},
      {"giant TLV", block().tlv(301, {1, 2, 3, 4}, 40), {}, "if_pfe: Giant length TLV (ge-0/0/0): tlv_len 40 length 8\n",
       0, false},
      {"a driver refusal ends the walk", block().tlv(303, {}).tlv(301, {}), {"driver 303 tlv"}, nullptr, 22, false},
  };
  cfgt::answers["driver 303"] = EINVAL;
  for (auto c : cases) {
    cfgt::calls.clear();
    // Cleared per row, because the configured flag set by one row would make the next row's check
    // meaningless.
    dev_->ifd_status = 0;
    // Several rows expect the very same message and the log is not emptied between them, so a row
    // counts occurrences before and after instead of asking whether the text is there.
    const int seen = c.log != nullptr ? log_count(c.log) : 0;
    bytes exact = c.b.b;  // its own allocation
    block held{exact};
    EXPECT_EQ(dev_block(held), c.result) << c.what;
    EXPECT_EQ(cfgt::calls, c.calls) << c.what;
    if (c.log != nullptr) EXPECT_EQ(log_count(c.log), seen + 1) << c.what << "\n" << log_text();
    EXPECT_EQ((dev_->ifd_status & IFDS_TLV_CONFIGURED) != 0, c.configured) << c.what;
  }
}

TEST_F(if_pfe_cfg_tlv, DeviceItemsFillTheOptionRecord) {
  block raw = block().tlv(301, {});
  message m;
  m.carrier(raw);
  // In an item of type 1, opcodes 0 to 7 index the RED bytes. Opcode 0 with 0x1ff shows the
  // narrowing: 0xff is stored. Opcode 12 is logged and passed over without failing the message.
  m.opcodes(1, {{0, 0x1ff}, {7, 7}, {9, 1}, {10, 1}, {12, 5}});
  // In type 2 the opcode is the bucket index; 0 and 5 are the ends of the range and 6 is the first
  // one outside it.
  m.opcodes(2, {{0, 100}, {5, 105}, {6, 1}});
  m.opcodes(3, {{1, 0x2}, {4, 0}});
  // The top byte of an item's type is not part of the type. 0x05000000 | 400 must reach the driver
  // as 400.
  m.add(0x05000000 | 400);
  struct ifd_devinfo_buf d = m.desc(IF_PFE_IFI_IFD_MSG);
  ASSERT_EQ(if_pfe_ifdconfig_tlv(dev_, &d), 0);
  EXPECT_EQ(cfgt::calls, (strings{"driver 301 tlv", "driver 400 item"})) << "the raw block first, low 24 bits";
  const struct if_pfe_ctx_options &o = dev_->ifd_pfe->opts;
  EXPECT_EQ(o.red_opts[0], 0xff);
  EXPECT_EQ(o.red_opts[7], 7);
  EXPECT_EQ(o.bucket[0], 100u);
  EXPECT_EQ(o.bucket[5], 105u);
  EXPECT_EQ(o.trace_flags, 0x2u);
  EXPECT_TRUE(logged("if_pfe: Unknown RED TLV opcode 12 (ge-0/0/0)\n"));
  EXPECT_FALSE(logged("opcode 9 ")) << "opcodes 9 and 10 are accepted";
  EXPECT_TRUE(logged("if_pfe: Unknown Bucket TLV opcode 6 (ge-0/0/0)\n"));
  EXPECT_TRUE(logged("if_pfe: Unknown IF TLV opcode 4 (ge-0/0/0)\n"));
  EXPECT_TRUE(dev_->ifd_status & IFDS_TLV_CONFIGURED);

  // IF opcode 0 takes the device off the engines.
  message rm;
  rm.opcodes(3, {{0, 0}});
  d = rm.desc(IF_PFE_IFI_IFD_MSG);
  cfgt::calls.clear();
  ASSERT_EQ(if_pfe_ifdconfig_tlv(dev_, &d), 0);
  EXPECT_FALSE(dev_->ifd_flags & IFDF_PRESENT);
  EXPECT_TRUE(dev_->ifd_status & IFDS_DOWN);
  EXPECT_EQ(cfgt::calls, strings{"ifd_change ge-0/0/0 0x4002"});
}

TEST_F(if_pfe_cfg_tlv, OptionRecordAndSharedUplinkItems) {
  ifd_t *d = device("ge-0/0/1", 32);
  // The values are all non-zero, so a field left out of the copy shows up in the memcmp against
  // the zeroed context.
  struct if_pfe_ctx_options rec = {{1, 2, 3, 4, 5, 6}, {8, 7, 6, 5, 4, 3, 2, 1}, 0x3, 0xabcd};
  message m;
  memcpy(&m.add(4).u.if_pfe_options, &rec, sizeof rec);
  // Starts with flags 0x6 and the owner bit clear. An owner of 1 gives 0x6 | 0x1 = 0x7 and an
  // owner of 0 gives 0x6 again, so the other two bits must survive both updates.
  struct sul_ifd_rec sul = {0x6, 0};
  d->ifd_sul = &sul;
  struct rts_msg_info &s = m.add(237);
  s.u.if_pfe_sul_info.owner = 1;
  s.u.if_pfe_sul_info.sul_f2 = 0x4321;
  struct ifd_devinfo_buf desc = m.desc(IF_PFE_IFI_IFD_MSG);
  ASSERT_EQ(if_pfe_ifdconfig_tlv(d, &desc), 0);
  EXPECT_EQ(memcmp(&d->ifd_pfe->opts, &rec, sizeof rec), 0) << "the record is replaced whole";
  EXPECT_FALSE(d->ifd_status & IFDS_TLV_CONFIGURED) << "an option record does not mark the device changed";
  EXPECT_EQ(sul.sr_flags, 0x7u);
  EXPECT_EQ(sul.sr_value, 0x4321);
  // The reference still points at the item inside the message, so the same message can be parsed a
  // second time with just the owner changed.
  s.u.if_pfe_sul_info.owner = 0;
  ASSERT_EQ(if_pfe_ifdconfig_tlv(d, &desc), 0);
  EXPECT_EQ(sul.sr_flags, 0x6u);
  // The record lives on this case's stack while the device lives until TearDown, so the link is
  // cut here. Other cases do the same with the records, addresses and driver tables they attach.
  d->ifd_sul = nullptr;
  EXPECT_TRUE(cfgt::calls.empty());

  // Refusals: no context, a kind of neither form, and a raw walk's error
  // that still lets one item through.
  struct ifd_devinfo_buf bad = {nullptr, 0, IF_PFE_IFI_IFL_MSG};
  EXPECT_EQ(if_pfe_ifdconfig_tlv(d, &bad), EINVAL);
  EXPECT_EQ(if_pfe_ifdconfig_tlv(d, nullptr), EINVAL);
  ifd_t *bare = h_->device("ge-0/0/2", 33);
  struct ifd_devinfo_buf none = {nullptr, 0, IFINFO_TLVS};
  EXPECT_EQ(if_pfe_ifdconfig_tlv(bare, &none), EINVAL);
  block raw = block().tlv(303, {});
  message e;
  e.opcodes(2, {{1, 11}});
  e.carrier(raw);
  e.opcodes(2, {{2, 22}});
  cfgt::answers["driver 303"] = ENOSPC;
  desc = e.desc(IF_PFE_IFI_IFD_MSG);
  EXPECT_EQ(if_pfe_ifdconfig_tlv(d, &desc), ENOSPC);
  EXPECT_EQ(d->ifd_pfe->opts.bucket[1], 11u);
  // The 3 comes from the option record copied in earlier; had the second item been applied, it
  // would be 22.
  EXPECT_EQ(d->ifd_pfe->opts.bucket[2], 3u) << "the second item is not reached";
  // The carrier item is one of the items: first in the message, it is the
  // one the error lets through.
  message first;
  first.carrier(raw);
  first.opcodes(2, {{1, 12}});
  desc = first.desc(IF_PFE_IFI_IFD_MSG);
  EXPECT_EQ(if_pfe_ifdconfig_tlv(d, &desc), ENOSPC);
  EXPECT_EQ(d->ifd_pfe->opts.bucket[1], 11u) << "the bucket item after the carrier is not reached";
}

// ---- the unit parser ----

TEST_F(if_pfe_cfg_tlv, UnitRawBlockWalk) {
  // Services options are accepted on units of devices named sp and rsp. On the ge unit the same
  // TLV is logged and passed over, and the walk goes on to the next TLV.
  ifd_t *sp = device("sp-1/0/0", 34);
  ifl_t *spl = unit(sp, 5, 340);
  ifd_t *rsp = device("rsp0", 35);
  ifl_t *rspl = unit(rsp, 1, 350);
  trace(dev_);
  // The expected arrays follow from the opcode: 8 sets option 0, and 11 to 18 set options 1 to 8,
  // that is opcode - 10. So {18, 4} puts 4 in option 8. One TLV applies one pair: {11, 7, 12, 8,
  // 8, 9} sets option 1 to 7 and leaves the rest. Type 4 carries all nine options at once as 18
  // bytes; the length in its message counts the value without the header, so 20 bytes of value are
  // reported as 20 although the TLV's length field says 24.
  struct row {
    const char *what;
    ifl_t *ifl;
    block b;
    int result;
    const char *log;
    std::vector<uint16_t> opts;  // empty: not checked
    uint32_t svc;
  } rows[] = {
      {"three pairs apply one", ifl_, block().tlv(1, u16s({11, 7, 12, 8, 8, 9})), 0, nullptr,
       {0, 7, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"opcode 8 and an unknown opcode", ifl_, block().tlv(1, u16s({8, 5})).tlv(1, u16s({9, 1})), 0,
       "if_pfe: unknown ifl opcode 9", {5, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"type 4 of 20 bytes is skipped", ifl_,
       block().tlv(4, bytes(20, 1)).tlv(1, u16s({18, 4})), 0,
       "if_pfe: (ge-0/0/0.0): tlv type 4: invalid len 20, expected 18\n", {0, 0, 0, 0, 0, 0, 0, 0, 4}, 0},
      {"type 4 of 18 bytes", ifl_, block().tlv(4, u16s({1, 2, 3, 4, 5, 6, 7, 8, 9})), 0, nullptr,
       {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
      {"a short type 4 is skipped too", ifl_, block().tlv(4, bytes(10, 1)).tlv(1, u16s({11, 3})), 0,
       "if_pfe: (ge-0/0/0.0): tlv type 4: invalid len 10, expected 18\n", {0, 3, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"a lone half pair ends the walk", ifl_, block().tlv(1, u16s({11})).tlv(1, u16s({12, 3})), 0,
       "if_pfe: Zero length TLV (ge-0/0/0.0)\n", {0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"skipped types", ifl_, block().tlv(82, u32(1)).tlv(104, {}).tlv(168, {}).tlv(189, {}).tlv(197, {}).tlv(198, {}),
       0, nullptr, {}, 0},
      {"services options on sp", spl, block().tlv(180, u32(0x55)), 0, nullptr, {}, 0x55},
      {"services options on rsp", rspl, block().tlv(180, u32(0x66)), 0, nullptr, {}, 0x66},
      {"services options elsewhere", ifl_, block().tlv(180, u32(0x77)).tlv(1, u16s({13, 2})), 0,
       "ge-0/0/0.0: services options configurable only on a services ifl\n", {0, 0, 0, 2, 0, 0, 0, 0, 0}, 0},
      {"services options of 12 bytes", spl, block().tlv(180, bytes(8, 1)), EINVAL,
       "if_pfe: (sp-1/0/0.5): tlv type 180: invalid len", {}, 0},
      {"services options of 6 bytes", spl, block().tlv(180, {1, 2}).tlv(1, u16s({11, 3})), EINVAL,
       "if_pfe: (sp-1/0/0.5): tlv type 180: invalid len", {0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"an unknown type", ifl_, block().tlv(45, u32(0)).tlv(1, u16s({14, 1})), EOPNOTSUPP, nullptr,
       {0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"giant", ifl_, block().tlv(1, u16s({11, 1}), 64), 0,
       "if_pfe: Giant length TLV (ge-0/0/0.0): tlv_len 64 length 8\n", {0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
  };
  for (row &r : rows) {
    // Dropping the context makes the options start from zeros for every row. The parser has to
    // make a new one, and the rows expect it even when the block itself is refused.
    release(r.ifl);
    r.ifl->ifl_svc_options = 0;
    const int seen = r.log != nullptr ? log_count(r.log) : 0;
    bytes exact = r.b.b;
    block held{exact};
    EXPECT_EQ(unit_block(held, r.ifl), r.result) << r.what;
    ASSERT_NE(r.ifl->ifl_pfe, nullptr) << r.what << ": the parser makes the context";
    if (!r.opts.empty())
      EXPECT_EQ(std::vector<uint16_t>(r.ifl->ifl_pfe->opts, r.ifl->ifl_pfe->opts + IF_PFE_IFL_OPTS), r.opts) << r.what;
    if (r.log != nullptr) EXPECT_EQ(log_count(r.log), seen + 1) << r.what << "\n" << log_text();
    EXPECT_EQ(r.ifl->ifl_svc_options, r.svc) << r.what;
  }
  // A backup that replays the master's requests skips a type it does not
  // know and goes on.
  qrv_cap_p->replica = 1;
  release(ifl_);
  // The same block as the "unknown type" row. There the walk ended with EOPNOTSUPP and option 4
  // stayed 0; here the second TLV is reached and sets it to 1.
  block b = block().tlv(45, u32(0)).tlv(1, u16s({14, 1}));
  EXPECT_EQ(unit_block(b), 0);
  EXPECT_EQ(opts(), (std::vector<uint16_t>{0, 0, 0, 0, 1, 0, 0, 0, 0}));
  // The descriptor's kind.
  struct ifd_devinfo_buf bad = {nullptr, 0, IF_PFE_IFI_IFD_MSG};
  EXPECT_EQ(if_pfe_iflconfig_tlv(dev_, ifl_, &bad), EINVAL);
  EXPECT_TRUE(logged("ifl-tlv: bad ifi type"));
  EXPECT_EQ(if_pfe_iflconfig_tlv(dev_, ifl_, nullptr), EINVAL);
}

TEST_F(if_pfe_cfg_tlv, AcceptSourceMacDialerAndDemux) {
  struct pic pic = {};
  pic.pic_id = 871;
  dev_->ifd_pic = &pic;
  block asm_on = block().tlv(105, u32(1));
  EXPECT_EQ(unit_block(asm_on), 0);
  EXPECT_TRUE(logged("ge-0/0/0: accept-source-mac not configurable on this interface\n"));
  // The capability is bit 0 of byte 36 of the Ethernet capabilities.
  uint8_t caps[37] = {1};
  // The array has 37 bytes so that byte 36 is its last one. With just byte 0 set, a reader that
  // looked at the wrong byte would find the capability and go on to the Ethernet module.
  ASSERT_EQ(attrib_pic_store(872, 7, sizeof caps, caps), 0);
  pic.pic_id = 872;
  EXPECT_EQ(unit_block(asm_on), 0) << "byte 0 is not the capability";
  (void)attrib_pic_delete(872, 7);
  caps[36] = 1;
  ASSERT_EQ(attrib_pic_store(871, 7, sizeof caps, caps), 0);
  pic.pic_id = 871;
  // Static because a lambda that is to become a plain function pointer can't capture; it can reach
  // static storage only. The other driver tables in these cases use static state for the same
  // reason.
  static uint32_t handed;
  static const struct if_pfe_ether_apis ether = {nullptr, nullptr, nullptr,
                                                 [](ifd_t *, ifl_t *, uint32_t *v) {
                                                   handed = *v;
                                                   return 61;
                                                 },
                                                 nullptr};
  EXPECT_EQ(unit_block(asm_on), ENODEV) << "no Ethernet module to apply it";
  EXPECT_TRUE(logged("if_pfe_iflconfig_tlv: Ethernet(ge-0/0/0) driver APIs missing!\n"));
  (void)if_pfe_drv_ether_set_apis(&ether);
  EXPECT_EQ(unit_block(asm_on), 61) << "the Ethernet layer's answer";
  EXPECT_EQ(handed, 1u);
  (void)attrib_pic_delete(871, 7);
  dev_->ifd_pic = nullptr;

  block dial = block().tlv(139, u32(3));
  EXPECT_EQ(unit_block(dial), 0);
  EXPECT_TRUE(logged("if_pfe_iflconfig_tlv: Dialer(ge-0/0/0) driver APIs missing!\n"));
  // The dialer handler is given the whole raw TLV, header included, so byte 4 is the first byte of
  // the value: the 3 from u32(3).
  static const struct if_pfe_dl_apis dl = {{}, [](ifd_t *, ifl_t *l, const void *tlv) {
                                             note(fmt("dialer %s %u", cfgt::unit(l).c_str(),
                                                      static_cast<const uint8_t *>(tlv)[4]));
                                             return 0;
                                           }};
  (void)if_pfe_drv_dl_set_apis(&dl);
  EXPECT_EQ(unit_block(dial), 0);

  block demux = block().tlv(210, u32(9));
  EXPECT_EQ(unit_block(demux), 0);
  EXPECT_TRUE(logged("ge-0/0/0.0: underlying interface configurable only on a demux ifl\n"));
  ifd_t *dm = device("demux0", 36, 107);
  ifl_t *dml = unit(dm, 2, 360);
  // Scripted before the short record is tried. That try must still return EINVAL and leave no
  // note, which shows that the length is checked before the demux layer is called.
  cfgt::answers["if_pfe_demux_options_proc"] = ENOENT;
  EXPECT_EQ(unit_block(demux, dml), EINVAL) << "a demux unit's raw options too short for the record";
  // The raw record: name length, unit, the two sets, then the name.
  bytes raw = u32(9);
  for (uint8_t b : u32(0)) raw.push_back(b);
  // The fixed part is 4 bytes of name length, 4 of unit, then 132 and 324 for the two sets, 464 in
  // all. The name follows with its terminating zero: 8 + 1 = 9 bytes, matching the length of 9 at
  // the start.
  raw.resize(8 + 132 + 324);
  for (char c : std::string("ge-0/0/0")) raw.push_back(static_cast<uint8_t>(c));
  raw.push_back(0);
  // The block is a temporary that lives until the end of the full expression, long enough for the
  // parser to read it.
  EXPECT_EQ(unit_block(block().tlv(210, raw), dml), ENOENT);
  EXPECT_EQ(cfgt::calls, (strings{"dialer ge-0/0/0.0 3", "if_pfe_demux_options_proc demux0.2"}));
}

TEST_F(if_pfe_cfg_tlv, UnitItemsRunToTheEnd) {
  block raw = block().tlv(1, u16s({15, 6}));
  message m;
  m.carrier(raw);
  m.add(132);
  m.add(145);
  m.add(143);
  struct rts_msg_info &st = m.add(217);
  st.u.ifl_st_ctl_struct = {30, 40, 1};
  m.add(999);
  // The failing CHAP item comes before the storm control item, so the EIO has been replaced by the
  // time the message ends.
  cfgt::answers["uppp_handle_chap_options"] = EIO;
  struct ifd_devinfo_buf d = m.desc(IF_PFE_IFI_IFL_MSG);
  // Storm control is refused (45) on this unit: the last result stands.
  EXPECT_EQ(if_pfe_iflconfig_tlv(dev_, ifl_, &d), EOPNOTSUPP);
  EXPECT_EQ(opts()[5], 6) << "the raw block first";
  EXPECT_TRUE(logged("if_pfe_iflconfig_tlv: PPPoE (ge-0/0/0.0) ifl vectors missing!\n"));
  EXPECT_TRUE(logged("ge-0/0/0.0: llc2 options configurable only on an ethernet ifl\n"));
  EXPECT_EQ(cfgt::calls, strings{"uppp_handle_chap_options ge-0/0/0.0"}) << "an error does not stop the items";
  // PPPoE operations take their items with the item's index; their result
  // is not taken.
  static const struct pppoe_ifl_ops pppoe = {{}, [](ifd_t *, ifl_t *, uint32_t index, const struct rts_msg_info *it) {
                                               note(fmt("pppoe %u %u", index, it->type));
                                               return 5;
                                             }};
  ifl_->ifl_pppoe_ops = &pppoe;
  message p;
  p.add(143);
  p.add(133);
  d = p.desc(IF_PFE_IFI_IFL_MSG);
  cfgt::calls.clear();
  EXPECT_EQ(if_pfe_iflconfig_tlv(dev_, ifl_, &d), EIO);
  EXPECT_EQ(cfgt::calls, (strings{"uppp_handle_chap_options ge-0/0/0.0", "pppoe 1 133"}));
  ifl_->ifl_pppoe_ops = nullptr;
}

TEST_F(if_pfe_cfg_tlv, StormControlLevels) {
  // Levels at 100 differ from the requested ones, so the first accepted update must show as a
  // change. One record is the unit's own, the other serves it as a member of an aggregate.
  struct ifl_storm_ctl own = {100, 100, 0}, agg = {100, 100, 0};
  ifl_->ifl_encap = 14;
  cfgt::answers["storm"] = 1;
  // In order: broadcast level 20, unknown unicast level 30, and the flag byte. The checks below
  // read the first through the aggregate record and the second through the unit's own.
  const uint8_t levels[3] = {20, 30, 1};
  EXPECT_EQ(if_pfe_st_ctl_update(ifl_, levels), EOPNOTSUPP) << "no record";
  ifl_->ifl_pfe_attr.ipl_storm = &own;
  ifl_->ifl_pfe_attr.ipl_agg_storm = &agg;
  const struct {
    const char *why;
    std::function<void()> set, undo;
  } refused[] = {
      {"encapsulation 13", [&] { ifl_->ifl_encap = 13; }, [&] { ifl_->ifl_encap = 14; }},
      {"encapsulation 17", [&] { ifl_->ifl_encap = 17; }, [&] { ifl_->ifl_encap = 14; }},
      {"port type 107", [&] { dev_->ifd_porttype = 107; }, [&] { dev_->ifd_porttype = 1; }},
      {"the platform", [] { cfgt::answers["storm"] = 0; }, [] { cfgt::answers["storm"] = 1; }},
  };
  // Each reason is set alone and undone before the next, so a refusal can't be owed to a condition
  // left behind by an earlier row.
  for (const auto &r : refused) {
    r.set();
    EXPECT_EQ(if_pfe_st_ctl_update(ifl_, levels), EOPNOTSUPP) << r.why;
    r.undo();
  }
  EXPECT_TRUE(cfgt::calls.empty());
  for (uint8_t e : {14, 15, 16}) {
    ifl_->ifl_encap = e;
    // Reset for each encapsulation; with the levels of the previous round still in place the
    // update would change nothing and report nothing.
    own = {100, 100, 0};
    cfgt::calls.clear();
    EXPECT_EQ(if_pfe_st_ctl_update(ifl_, levels), 0);
    EXPECT_EQ(own.sc_unk_uni_level, 30);
    EXPECT_EQ(cfgt::calls, strings{"ifl_change ge-0/0/0.0 0x1000"}) << int(e);
  }
  cfgt::calls.clear();
  EXPECT_EQ(if_pfe_st_ctl_update(ifl_, levels), 0);
  EXPECT_TRUE(cfgt::calls.empty()) << "the same levels change nothing";
  dev_->ifd_porttype = 29;
  EXPECT_EQ(if_pfe_st_ctl_update(ifl_, levels), 0);
  EXPECT_EQ(agg.sc_bcast_level, 20) << "an aggregate member's record";
  dev_->ifd_porttype = 1;
  // Both records are on this stack frame, so the unit must not keep pointers to them after the
  // case.
  ifl_->ifl_pfe_attr.ipl_storm = ifl_->ifl_pfe_attr.ipl_agg_storm = nullptr;
}

TEST_F(if_pfe_cfg_tlv, CrossConnectStatusByLinkType) {
  // The status sub-element is the first of type 1 among others.
  block b = block().tlv(82, u16s({3, 9, 1, 6, 1, 7}));
  const uint8_t *tlv = b.b.data();
  // Link types come in pairs that share one predicate and one handler, such as 8 and 46. The
  // handler must receive 6: the TLV holds the pairs (3, 9), (1, 6) and (1, 7), and the first one
  // of type 1 counts.
  const struct {
    uint8_t link;
    const char *pred;
    const char *call;
  } rows[] = {
      {1, "ether_ifl_is_ccc_tcc_vpls", "ether_ifl_ccc_status_change"},
      {68, "ether_ifl_is_ccc_tcc_vpls", "ether_ifl_ccc_status_change"},
      {8, "atm_ifl_is_ccc_tcc_vpls", "atm_ifl_ccc_status_change"},
      {46, "atm_ifl_is_ccc_tcc_vpls", "atm_ifl_ccc_status_change"},
      {9, "ccc_ppp_ifl_is_ccc", "ccc_ppp_ifl_ccc_status_change"},
      {47, "ccc_ppp_ifl_is_ccc", "ccc_ppp_ifl_ccc_status_change"},
      {10, "fr_ifl_is_ccc_tcc", "fr_ifl_ccc_status_change"},
      {67, "fr_ifl_is_ccc_tcc", "fr_ifl_ccc_status_change"},
      {27, "uppp_ifl_is_tcc", "uppp_ifl_ccc_status_change"},
      {29, "uppp_ifl_is_tcc", "uppp_ifl_ccc_status_change"},
      {73, "tdm_ifl_is_ccc", "tdm_ifl_ccc_status_change"},
  };
  for (const auto &r : rows) {
    dev_->ifd_media.ifd_link = r.link;
    // Without scripted answers the real predicates run and find that this unit is no circuit, so
    // the first call of each round has to be refused before a handler is reached.
    cfgt::answers.clear();
    cfgt::calls.clear();
    EXPECT_EQ(if_pfe_ifl_ccc_tcc_info_tlv(dev_, ifl_, tlv), EOPNOTSUPP) << int(r.link) << ": not a circuit unit";
    EXPECT_TRUE(logged(fmt("if_pfe_ifl_ccc_tcc_info_tlv: IFL ge-0/0/0.0: Unexpected TLV - ifd_link %d\n", r.link)));
    EXPECT_TRUE(cfgt::calls.empty()) << int(r.link);
    cfgt::answers[r.pred] = 1;
    cfgt::answers[r.call] = 0;  // the link layer's own handler is not what this case watches
    EXPECT_EQ(if_pfe_ifl_ccc_tcc_info_tlv(dev_, ifl_, tlv), 0) << int(r.link);
    EXPECT_EQ(cfgt::calls, strings{fmt("%s ge-0/0/0.0 6", r.call)}) << int(r.link);
  }
  // Logical tunnels go by the unit's encapsulation; a TDM status change
  // reports the unit.
  dev_->ifd_media.ifd_link = 44;
  cfgt::calls.clear();
  ifl_->ifl_encap = 12;
  EXPECT_EQ(if_pfe_ifl_ccc_tcc_info_tlv(dev_, ifl_, tlv), EOPNOTSUPP);
  ifl_->ifl_encap = 50;
  EXPECT_EQ(if_pfe_ifl_ccc_tcc_info_tlv(dev_, ifl_, tlv), 0);
  dev_->ifd_media.ifd_link = 74;
  // Assigning a new map also drops the answers left from the table above. With a change of 0x20
  // the unit is reported with exactly those bits.
  cfgt::answers = {{"tdm_ifl_is_ccc", 1}, {"tdm change", 0x20}};
  EXPECT_EQ(if_pfe_ifl_ccc_tcc_info_tlv(dev_, ifl_, tlv), 0);
  EXPECT_EQ(cfgt::calls, (strings{"lt_ifl_ccc_status_change ge-0/0/0.0 6", "tdm_ifl_ccc_status_change ge-0/0/0.0 6",
                                  "ifl_change ge-0/0/0.0 0x20"}));
  dev_->ifd_media.ifd_link = 2;
  EXPECT_EQ(if_pfe_ifl_ccc_tcc_info_tlv(dev_, ifl_, tlv), EOPNOTSUPP) << "a link type of no row";
  // The TLV itself.
  block none = block().tlv(82, u16s({2, 1}));
  EXPECT_EQ(if_pfe_ifl_ccc_tcc_info_tlv(dev_, ifl_, none.b.data()), 0) << "no status: nothing to do";
  block wrong = block().tlv(83, u16s({1, 1}));
  EXPECT_EQ(if_pfe_ifl_ccc_tcc_info_tlv(dev_, ifl_, wrong.b.data()), EINVAL);
  EXPECT_TRUE(logged("if_pfe_ifl_ccc_tcc_info_tlv: IFL ge-0/0/0.0: Invalid TLV type - Actual 83, Expected 82\n"));
  block shortt = block().tlv(82, {});
  EXPECT_EQ(if_pfe_ifl_ccc_tcc_info_tlv(dev_, ifl_, shortt.b.data()), EINVAL);
  EXPECT_TRUE(logged("if_pfe_ifl_ccc_tcc_info_tlv: IFL ge-0/0/0.0: Short length TLV - Actual 4, Minimum expected 4\n"));
}

// The 68-byte key of a redundancy TLV: partner name, unit, configured status.
bytes redundancy(const char *partner, uint32_t unit, uint32_t conf) {
  // The name field is 60 bytes, zero filled, so the partner's name must be shorter than that to
  // stay terminated. With two 32-bit words the value is 68 bytes and the TLV 72, the length the
  // parser insists on.
  bytes v(60, 0);
  memcpy(v.data(), partner, strlen(partner));
  for (uint32_t w : {unit, conf}) {
    bytes b = u32(w);
    v.insert(v.end(), b.begin(), b.end());
  }
  return v;
}

TEST_F(if_pfe_cfg_tlv, RedundancyAndSwitchover) {
  ifd_t *other = device("ge-0/0/5", 37);
  ifl_t *partner = unit(other, 3, 370);
  ifl_t *lone = unit(other, 4, 371);
  // The unit's subtype picks the layer that hears of a switchover: 4 goes to the multilink PPP
  // handler, and 2, given to the partner further down, to the multilink frame-relay one.
  ifl_->ifl_subtype = 4;
  // The device is not traced: every changed record is logged all the same.
  block bad = block().tlv(167, bytes(66, 0));
  // A value of 66 bytes makes a length field of 70, though padding rounds the block itself up to
  // 72. The length field is what has to match, and it is checked before a redundancy record is
  // allocated.
  EXPECT_EQ(if_pfe_ifl_redundancy_info_tlv(ifl_, bad.b.data()), EINVAL);
  EXPECT_TRUE(logged("if_pfe_ifl_redundancy_info_tlv: Invalid TLV - ifd_name ge-0/0/0, ifl_subunit 0, tlv_type 167, "
                     "tlv_len 70, expected TLV length 72\n"));
  EXPECT_EQ(ifl_->ifl_redundancy, nullptr);

  // A partner that cannot be found: not working, and the wait starts.
  block b = block().tlv(167, redundancy("ge-0/0/9", 3, 2));
  EXPECT_EQ(unit_block(b), 0);
  auto *st = static_cast<struct ifl_redundancy *>(ifl_->ifl_redundancy);
  ASSERT_NE(st, nullptr);
  EXPECT_STREQ(st->ifr_partner, "ge-0/0/9");
  EXPECT_EQ(st->ifr_state, 2u);
  EXPECT_NE(st->ifr_wait_timer.callout, nullptr) << "the active wait runs";
  EXPECT_TRUE(logged("if_pfe_ifl_redundancy_info_tlv: ge-0/0/0.0: Redundant IFL ge-0/0/9.3, conf_status 2, "
                     "working_status 2\n"));
  EXPECT_EQ(cfgt::calls, strings{"ifl_change ge-0/0/0.0 0x10"});
  cfgt::calls.clear();
  EXPECT_EQ(unit_block(b), 0);
  EXPECT_TRUE(cfgt::calls.empty()) << "the same key changes nothing";
  // Working beside a standby partner: the wait stops.
  ASSERT_EQ(ifl_alloc_redundancy_state(partner), 0);
  auto *pst = static_cast<struct ifl_redundancy *>(partner->ifl_redundancy);
  pst->ifr_state = 2;
  block w = block().tlv(167, redundancy("ge-0/0/5", 3, 1));
  EXPECT_EQ(unit_block(w), 0);
  EXPECT_EQ(st->ifr_state, 1u);
  EXPECT_EQ(st->ifr_wait_timer.callout, nullptr);

  // Switchover.
  block sw1 = block().tlv(175, u32(1));
  EXPECT_EQ(if_pfe_ifl_switchover_status_tlv(lone, sw1.b.data()), EINVAL);
  EXPECT_TRUE(logged("if_pfe_ifl_switchover_status_tlv: IFL redundancy is NOT configured on ge-0/0/5.4\n"));
  // Made working again beforehand, so that its fall to 2 is caused by this unit's switchover and
  // not left over from the step above.
  pst->ifr_state = 1;
  cfgt::calls.clear();
  EXPECT_EQ(if_pfe_ifl_switchover_status_tlv(ifl_, sw1.b.data()), 0);
  EXPECT_EQ(st->ifr_state, 1u);
  EXPECT_EQ(pst->ifr_state, 2u) << "the partner stops working";
  EXPECT_EQ(cfgt::calls, (strings{"mlppp_ifl_handle_switchover_status_update ge-0/0/0.0 1", "ifl_change ge-0/0/0.0 0x10"}));
  cfgt::calls.clear();
  EXPECT_EQ(if_pfe_ifl_switchover_status_tlv(ifl_, sw1.b.data()), 0);
  EXPECT_TRUE(cfgt::calls.empty()) << "the same status is not handed on";
  // Stands for a status of 1 already received on the partner. A status of 0 on this unit then
  // moves it to state 2.
  pst->ifr_words[0] = 1;
  block sw0 = block().tlv(175, u32(0));
  EXPECT_EQ(if_pfe_ifl_switchover_status_tlv(ifl_, sw0.b.data()), 0);
  EXPECT_EQ(st->ifr_state, 2u) << "the partner switched over";
  block sw8 = block().tlv(175, u16s({1}));
  EXPECT_EQ(if_pfe_ifl_switchover_status_tlv(ifl_, sw8.b.data()), EINVAL);
  EXPECT_TRUE(logged("tlv_type 175, tlv_len 6, expected TLV length 8\n"));
  block sw9 = block().tlv(176, u32(1));
  EXPECT_EQ(if_pfe_ifl_switchover_status_tlv(ifl_, sw9.b.data()), EINVAL);
  EXPECT_TRUE(logged("tlv_type 176, expected TLV type 175\n"));

  // The wait's end, by unit kind.
  cfgt::calls.clear();
  if_pfe_ifl_redundancy_active_timeout(ifl_);
  partner->ifl_subtype = 2;
  if_pfe_ifl_redundancy_active_timeout(partner);
  // With this answer the expiry no longer calls the frame-relay update; the unit is changed and
  // reported directly with 0x10. The two earlier expiries each hand status 3 to their layer.
  cfgt::answers["is_mlfr_lsrha_link"] = 1;
  if_pfe_ifl_redundancy_active_timeout(partner);
  EXPECT_EQ(cfgt::calls, (strings{"mlppp_ifl_handle_switchover_status_update ge-0/0/0.0 3",
                                  "mlfr_ifl_handle_switchover_status_update ge-0/0/5.3 3",
                                  "ifl_change ge-0/0/5.3 0x10"}))
      << "a standby frame-relay link without a partner becomes active";
}

TEST_F(if_pfe_cfg_tlv, SharedUplinkTokenRules) {
  static int delete_result;
  static const struct if_pfe_sul_apis sul = {
      [](ifl_t *l) {
        note(fmt("tt_add %s", cfgt::unit(l).c_str()));
        return 0;
      },
      [](ifl_t *l) {
        note(fmt("tt_delete %s", cfgt::unit(l).c_str()));
        return delete_result;
      },
      nullptr, nullptr, nullptr, nullptr};
  struct sul_ifd_rec rec = {};
  struct sul_ifl_state state = {};
  struct rts_msg_info tok = {};
  tok.type = 239;
  EXPECT_EQ(if_pfe_sul_iflconfig_tlv(ifl_, dev_, &tok), EINVAL);
  EXPECT_TRUE(logged("if_pfe_sul_iflconfig_tlv: ge-0/0/0.0: shared uplink TLV recevied but ifd is not shared uplink(0)"));
  dev_->ifd_sul = &rec;
  ifl_->ifl_sul = &state;
  EXPECT_EQ(if_pfe_sul_iflconfig_tlv(ifl_, dev_, &tok), ENODEV);
  EXPECT_TRUE(logged("ge-0/0/0.0 can't find shared uplink vectors\n"));
  (void)if_pfe_drv_sul_set_apis(&sul);
  // A 16-byte link address. The frame-relay calls below report circuit 100, the number at byte 12.
  struct sockaddr_dlci {
    uint8_t b[16];
  } addr = {{16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0}};
  ifl_->ifl_addr = reinterpret_cast<struct sockaddr *>(&addr);
  // The steps build on each other and can't be reordered: each starts from the token and status
  // the one before left. A new token deletes the old one first. When that delete fails, no add
  // follows and the old token stays in force, which is why the withdrawal after it still has
  // something to delete.
  const struct {
    const char *what;
    uint8_t valid;
    uint32_t lo;
    uint16_t hi;
    bool owner;
    int del;
    int result;
    strings calls;
    uint32_t flags;
  } steps[] = {
      {"a first token", 1, 7, 2, false, 0, 0, {"tt_add ge-0/0/0.0", "ifl_change ge-0/0/0.0 0x10"}, 0},
      {"the same token", 1, 7, 2, false, 0, 0, {}, 0},
      {"another token", 1, 8, 2, false, 0, 0,
       {"tt_delete ge-0/0/0.0", "tt_add ge-0/0/0.0", "ifl_change ge-0/0/0.0 0x10"}, 0},
      {"a refused delete", 1, 9, 2, false, EIO, EIO, {"tt_delete ge-0/0/0.0"}, 0},
      {"withdrawn on a non-owner", 0, 0, 0, false, 0, 0,
       {"tt_delete ge-0/0/0.0", "fr_set_dlci_flag ge-0/0/0.0 0", "ifl_change ge-0/0/0.0 0x10"}, 0x8},
      {"again valid", 1, 1, 1, true, 0, 0, {"tt_add ge-0/0/0.0", "ifl_change ge-0/0/0.0 0x10"}, 0x8},
      {"withdrawn on the owner", 0, 0, 0, true, 0, 0,
       {"tt_delete ge-0/0/0.0", "fr_keepalive_spvc_status ge-0/0/0.0 100 0", "fr_set_dlci_flag ge-0/0/0.0 0",
        "ifl_change ge-0/0/0.0 0x10"},
       0xa},
  };
  for (const auto &s : steps) {
    tok.u.if_pfe_sul_tunnel_token = {s.valid, s.lo, s.hi, 0, 0, 0};
    cfgt::answers["sul_is_ifd_owner"] = s.owner;
    delete_result = s.del;
    cfgt::calls.clear();
    EXPECT_EQ(if_pfe_sul_iflconfig_tlv(ifl_, dev_, &tok), s.result) << s.what;
    EXPECT_EQ(cfgt::calls, s.calls) << s.what;
    // Just the low four status bits are compared. Withdrawal leaves 0x8, a new valid token does
    // not clear it, and withdrawal on the owner adds 0x2, giving 0xa.
    EXPECT_EQ(ifl_->ifl_status & 0xf, s.flags) << s.what;
  }
  EXPECT_TRUE(logged("ge-0/0/0.0 not able to send tunnel token add after receiving tx token (5)\n"));
  EXPECT_EQ(state.ss_token_valid, 0);

  // Unit status: down while no token is valid; circuit flags follow on
  // frame relay only.
  struct rts_msg_info status = {};
  status.type = 240;
  cfgt::answers["sul_is_ifl_owner"] = 1;
  EXPECT_EQ(if_pfe_sul_iflconfig_tlv(ifl_, dev_, &status), EINVAL);
  EXPECT_TRUE(logged("if_pfe_sul_iflconfig_tlv: ge-0/0/0.0 rx shared uplink ifl status on owner\n"));
  cfgt::answers["sul_is_ifl_owner"] = 0;
  // Puts a valid token back, since the steps ended with it withdrawn. Without one the unit would
  // count as down whatever status arrives.
  state = {1, 0, 0, 2, 7};
  ifl_->ifl_status = 0x2;
  ifl_->ifl_encap = 10;
  cfgt::calls.clear();
  EXPECT_EQ(if_pfe_sul_iflconfig_tlv(ifl_, dev_, &status), 0) << "up again";
  EXPECT_EQ(ifl_->ifl_status, 0u);
  // The received 0x4 is stored and the unit also gets 0x2 for being down: 0x4 | 0x2 = 0x6. A
  // received 0 had cleared both.
  status.u.if_sul_ifl_status.status = 0x4;
  EXPECT_EQ(if_pfe_sul_iflconfig_tlv(ifl_, dev_, &status), 0) << "down";
  EXPECT_EQ(ifl_->ifl_status, 0x6u);
  EXPECT_EQ(cfgt::calls, (strings{"fr_keepalive_spvc_status ge-0/0/0.0 100 1", "fr_set_dlci_flag ge-0/0/0.0 1",
                                  "ifl_change ge-0/0/0.0 0x1", "fr_keepalive_spvc_status ge-0/0/0.0 100 0",
                                  "fr_set_dlci_flag ge-0/0/0.0 0", "ifl_change ge-0/0/0.0 0x1"}));
  ifl_->ifl_encap = 5;
  status.u.if_sul_ifl_status.status = 0;
  cfgt::calls.clear();
  EXPECT_EQ(if_pfe_sul_iflconfig_tlv(ifl_, dev_, &status), EOPNOTSUPP);
  EXPECT_TRUE(cfgt::calls.empty()) << "the change is not applied";
  EXPECT_TRUE(logged("ge-0/0/0.0 shared uplink ifl status rx with unsupported link encap (5)\n"));

  // Circuit status.
  cfgt::answers["sul_is_ifd_owner"] = 0;
  struct rts_msg_info vc = {};
  vc.type = 241;
  vc.u.if_sul_ifl_vc_status.flags = 0x2;
  EXPECT_EQ(if_pfe_sul_iflconfig_tlv(ifl_, dev_, &vc), EOPNOTSUPP);
  ifl_->ifl_encap = 11;
  cfgt::calls.clear();
  EXPECT_EQ(if_pfe_sul_iflconfig_tlv(ifl_, dev_, &vc), 0);
  EXPECT_EQ(cfgt::calls, strings{"fr_set_dlci_flag ge-0/0/0.0 1"});
  cfgt::answers["sul_is_ifd_owner"] = 1;
  EXPECT_EQ(if_pfe_sul_iflconfig_tlv(ifl_, dev_, &vc), EINVAL);
  struct rts_msg_info other = {};
  other.type = 242;
  EXPECT_EQ(if_pfe_sul_iflconfig_tlv(ifl_, dev_, &other), EINVAL);
  EXPECT_TRUE(logged("if_pfe_sul_iflconfig_tlv: ge-0/0/0.0 invalid TLV type (242)\n"));
  dev_->ifd_sul = nullptr;
  ifl_->ifl_sul = nullptr;
  ifl_->ifl_addr = nullptr;
}

TEST_F(if_pfe_cfg_tlv, UnitConfigurationStepSizesQueueStatistics) {
  dev_->ifd_pfe->queues = 8;
  cfgt::answers["qstats"] = 1;
  ASSERT_EQ(if_pfe_iflconfig_change(ifl_, 0, nullptr), 0);
  ASSERT_NE(ifl_->ifl_pfe, nullptr);
  // Eight egress queues at 480 bytes and 48 more: 8 * 480 + 48 = 3888. The aggregated port below
  // has 4 egress and 4 ingress queues, so again 8 * 480, but with 56, the 8 extra being for the
  // ingress TLV heads.
  EXPECT_EQ(ifl_->ifl_pfe->tlv_stat_size, 3888u);
  const struct if_pfe_ifl_qstats *q = ifl_->ifl_pfe->qstats;
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->egress->qb_count, 8);
  EXPECT_EQ(q->egress_saved->qb_count, 8);
  EXPECT_EQ(q->ingress, nullptr);
  // Ingress queues (an aggregated-Ethernet port has them always).
  ifd_t *ae = device("ae0", 38, 29);
  ae->ifd_pfe->queues = 4;
  ifl_t *ael = unit(ae, 0, 380);
  ASSERT_EQ(if_pfe_iflconfig_change(ael, 0, nullptr), 0);
  EXPECT_EQ(ael->ifl_pfe->tlv_stat_size, 480u * 8 + 56) << "room for the ingress blocks' TLV heads";
  ASSERT_NE(ael->ifl_pfe->qstats->ingress_saved, nullptr);
  EXPECT_EQ(ael->ifl_pfe->qstats->ingress_saved->qb_count, 4);

  // Then the request's TLVs: a decoded message with items, else the raw
  // block.
  block raw = block().tlv(1, u16s({16, 3}));
  struct ifd_devinfo_buf rd = raw.desc();
  struct iflconfig_req req = {};
  req.ilr_info = &rd;
  // Off from here on. The blocks and the size already made for the unit must stand, which the last
  // line checks.
  cfgt::answers["qstats"] = 0;
  ASSERT_EQ(if_pfe_iflconfig_change(ifl_, 0, &req), 0);
  EXPECT_EQ(opts()[6], 3);
  block raw2 = block().tlv(1, u16s({17, 4}));
  message m;
  m.carrier(raw2);
  // The request now holds both forms: the raw descriptor from before and a message with an item.
  // The message must win, shown by option 7 taking the 4 that only raw2 carries.
  req.ilr_msg = reinterpret_cast<struct ifl_msg *>(&m.hdr);
  ASSERT_EQ(if_pfe_iflconfig_change(ifl_, 0, &req), 0);
  EXPECT_EQ(opts()[7], 4);
  EXPECT_EQ(ifl_->ifl_pfe->tlv_stat_size, 3888u) << "sized once";
}

// ---- point changes ----

TEST_F(if_pfe_cfg_point, UnitPointChangeOrderAndMask) {
  block raw = block().tlv(175, u32(1)).tlv(225, {1, 1});
  struct ifd_devinfo_buf rd = raw.desc();
  message m;
  m.carrier(raw);
  m.add(147);
  m.add(239);
  struct iflconfig_req req = {};
  // One bit per field in this word and one per flag in the next. Two of the four bits set here
  // reach the generic handlers, field 0x4 and flag 0x20; flag 0x8 takes its value from ilr_status.
  req.ilr_word_g = 0x1 | 0x4;
  req.ilr_word_h = 0x8 | 0x20;
  req.ilr_status = 0x8;
  req.ilr_info = &rd;
  req.ilr_msg = reinterpret_cast<struct ifl_msg *>(&m.hdr);
  // TLV 175 is refused on a unit without a redundancy record, which would end the point change
  // before the later items.
  ASSERT_EQ(ifl_alloc_redundancy_state(ifl_), 0);
  ASSERT_EQ(if_pfe_iflpointchange(dev_, ifl_, &req), 0);
  // The order is part of the contract: flags, then fields, then the raw TLVs, then the decoded
  // items, and one report at the end with the gathered bits. Item 239 leaves no call. The 0x400 is
  // set by the field wrap and by the PPP wrap alike.
  EXPECT_EQ(cfgt::calls, (strings{"ifd_ifl_pointchange_flag 0x20", "ifd_ifl_pointchange_field 0x4",
                                  "ifd_ifl_pointchange_tlv 225 tlv", "uppp_ifl_pointchange_tlv ge-0/0/0.0",
                                  "ifl_change ge-0/0/0.0 0x401"}));
  EXPECT_EQ(ifl_->ifl_status, 0x8u) << "flag 0x8 is copied";
  EXPECT_EQ(static_cast<struct ifl_redundancy *>(ifl_->ifl_redundancy)->ifr_words[0], 1u) << "TLV 175";

  // The first failing field is returned and nothing is reported.
  cfgt::calls.clear();
  cfgt::answers["field 0x4"] = EINVAL;
  EXPECT_EQ(if_pfe_iflpointchange(dev_, ifl_, &req), EINVAL);
  EXPECT_EQ(cfgt::calls, (strings{"ifd_ifl_pointchange_flag 0x20", "ifd_ifl_pointchange_field 0x4"}));
  // A failing item likewise.
  cfgt::answers.clear();
  cfgt::answers["uppp_ifl_pointchange_tlv"] = EIO;
  cfgt::calls.clear();
  EXPECT_EQ(if_pfe_iflpointchange(dev_, ifl_, &req), EIO);
  EXPECT_EQ(cfgt::calls.back(), "uppp_ifl_pointchange_tlv ge-0/0/0.0");
  // TLV handlers that need the raw form or the item.
  uint32_t mask = 0;
  EXPECT_EQ(if_pfe_iflpointchange_tlv(nullptr, 82, dev_, ifl_, &req, nullptr, &mask), EINVAL);
  EXPECT_EQ(if_pfe_iflpointchange_tlv(nullptr, 175, dev_, ifl_, &req, nullptr, &mask), EINVAL);
  EXPECT_EQ(if_pfe_iflpointchange_tlv(raw.b.data(), 147, dev_, ifl_, &req, nullptr, &mask), EINVAL);
  EXPECT_EQ(if_pfe_iflpointchange_tlv(nullptr, 133, dev_, ifl_, &req, nullptr, &mask), 0);
  // Nothing changed: nothing reported.
  struct iflconfig_req empty = {};
  cfgt::calls.clear();
  EXPECT_EQ(if_pfe_iflpointchange(dev_, ifl_, &empty), 0);
  EXPECT_TRUE(cfgt::calls.empty());
}

TEST_F(if_pfe_cfg_point, DeviceAndFamilyPointChanges) {
  struct ifdconfig_req req = {};
  req.idr_word_a = 0x1;
  req.idr_word_b = 0x6;
  ASSERT_EQ(if_pfe_ifdpointchange(dev_, &req), 0);
  // The flag word 0x6 is taken apart into its bits and handed on one at a time, 0x2 before 0x4.
  EXPECT_EQ(cfgt::calls, (strings{"ifd_ifd_pointchange_flag 0x2", "ifd_ifd_pointchange_flag 0x4",
                                  "ifd_change ge-0/0/0 0x2"}))
      << "a flags-only change reports 0x2";
  // Only type 245 goes on: the applied filters.
  block raw = block().tlv(300, {}).tlv(206, bytes(4, 0));
  struct ifd_devinfo_buf rd = raw.desc();
  message m;
  m.add(IFTLV_APPLY_INFO);
  m.add(170);
  struct ifdconfig_req items = {};
  items.idr_info = &rd;
  items.idr_msg = reinterpret_cast<struct ifdev_msg *>(&m.hdr);
  cfgt::calls.clear();
  ASSERT_EQ(if_pfe_ifdpointchange(dev_, &items), 0);
  EXPECT_EQ(cfgt::calls, strings{"ifd_change ge-0/0/0 0x1011"});
  // The apply item made the device hold filter data of its own, which has to be given back before
  // the hierarchy goes away.
  dfw_free_apply_info(&dev_->ifd_apply_info);

  iff_t *f = h_->family(ifl_, 2);
  message fm;
  fm.add(IFINFO_TYPE_GENERIC);
  fm.add(147);
  fm.add(161);
  fm.add(300);
  struct iffconfig_req freq = {};
  freq.ifr_infos = fm.ptrs.data();
  freq.ifr_ninfos = static_cast<uint8_t>(fm.ptrs.size());
  cfgt::calls.clear();
  ASSERT_EQ(if_pfe_iffpointchange(ifl_, f, &freq), 0);
  EXPECT_EQ(cfgt::calls, (strings{"uppp_iff_pointchange_tlv 2", "vpls_iff_pointchange_tlv_idl 2", "iff_change 2"}));
  // Item 2 was the VPLS one. Retyped, it no longer adds its 0x8, and the PPP wrap adds no bits by
  // default, so the mask stays 0.
  fm.items[2]->type = 400;
  cfgt::calls.clear();
  ASSERT_EQ(if_pfe_iffpointchange(ifl_, f, &freq), 0);
  EXPECT_EQ(cfgt::calls, strings{"uppp_iff_pointchange_tlv 2"}) << "no bits: the family is not reported";
  cfgt::answers["uppp_iff_pointchange_tlv"] = EIO;
  // Bits and an error together: the result must be the error, even though the mask says that
  // something changed.
  cfgt::answers["uppp_iff bits"] = 1;
  EXPECT_EQ(if_pfe_iffpointchange(ifl_, f, &freq), EIO);
}

// ---- APS ----

block aps(uint8_t flags, int len = 8) { return block().tlv(IF_PFE_TLV_APS, {flags, 0x11, 0x22, 0}, len); }

TEST_F(if_pfe_cfg_point, ApsTlvOnAPlainPort) {
  trace(dev_);
  block shortt = block().tlv(IF_PFE_TLV_APS, {0x80, 1});
  struct ifd_devinfo_buf rd = shortt.desc();
  struct ifdconfig_req req = {};
  req.idr_info = &rd;
  // The two-byte value makes a length of 6 where 8 is required: 4 of header plus flags, k1, k2 and
  // a pad byte.
  EXPECT_EQ(if_pfe_aps_ifdpointchange(dev_, &req), EINVAL);
  EXPECT_TRUE(logged("APS pointchange(ge-0/0/0): length mismatch (Got 6, Expected 8)\n"));
  EXPECT_EQ(dev_->ifd_status, 0u) << "before any flag changes";
  EXPECT_TRUE(cfgt::calls.empty());

  // The current state again: only the driver hears of it.
  block same = block().tlv(300, {}).raw(aps(0x00).b);
  // The request points at rd itself, so assigning a new descriptor is enough to make it carry the
  // next block.
  rd = same.desc();
  ASSERT_EQ(if_pfe_aps_ifdpointchange(dev_, &req), 0);
  // TLV 300 ahead of the APS one is not offered to the driver on this path. The flags byte 0x00
  // asks for a device that is enabled, which it already is, so no 0x2 appears among the bits.
  EXPECT_EQ(cfgt::calls, (strings{"driver 206 tlv", "ifd_change ge-0/0/0 0x1001"}));
  EXPECT_EQ(dev_->ifd_status, uint32_t{IFDS_TLV_CONFIGURED});
  EXPECT_TRUE(logged("APS pointchange(ge-0/0/0) aps_flags 0x0, k1 0x11, k2 0x22         req_disable 0 act_disable 0\n"));

  // A request to disable, refused by the driver.
  block off = aps(0x80);
  rd = off.desc();
  dev_->ifd_status = 0;
  cfgt::answers["driver 206"] = EINVAL;
  cfgt::calls.clear();
  ASSERT_EQ(if_pfe_aps_ifdpointchange(dev_, &req), 0);
  // The flag change is reported at once with 0x2, the port goes down, and then the driver is
  // asked. Its refusal does not undo the disable and is not returned; it just keeps 0x1001 out of
  // the final report and the configured flag clear.
  EXPECT_EQ(cfgt::calls, (strings{"ifd_change ge-0/0/0 0x2", "if_pfe_ifd_iffdown ge-0/0/0 0", "driver 206 tlv",
                                  "ifd_change ge-0/0/0 0x2"}));
  EXPECT_TRUE(dev_->ifd_status & IFDS_APS_DISABLE);
  EXPECT_FALSE(dev_->ifd_status & IFDS_TLV_CONFIGURED);
  EXPECT_EQ(if_pfe_check_iff_aps_disable(dev_), 1);
  // A backup that receives replicated state keeps the flag as it is.
  qrv_cap_p->replica = 1;
  const uint8_t enable = 1;
  // The byte is an enable: 1 clears the APS disable flag and 0 sets it. In replica mode it is
  // ignored.
  if_pfe_set_iff_aps_disable(&enable, dev_);
  EXPECT_TRUE(dev_->ifd_status & IFDS_APS_DISABLE);
  qrv_cap_p->replica = 0;
  if_pfe_set_iff_aps_disable(&enable, dev_);
  EXPECT_EQ(if_pfe_check_iff_aps_disable(dev_), 0);
}

TEST_F(if_pfe_cfg_point, ApsDisableOverChannels) {
  ifd_t *c0 = device("t1-0/1/0:0", 40, 3);
  ifd_t *c1 = device("t1-0/1/0:1", 41, 3);
  ifd_t *c3 = device("t1-0/1/0:3", 42, 3);
  ifd_t *c12 = device("t1-0/1/0:12", 43, 3);
  ifd_t *next = device("t1-0/1/1:0", 44, 3);
  const uint8_t off = 0, on = 1;
  // Writes one digit per device in the order given, so a string such as "11110" shows at a glance
  // which channels are disabled and that the next port is not.
  auto disabled = [](std::initializer_list<ifd_t *> ds) {
    std::string s;
    for (ifd_t *d : ds) s += (d->ifd_status & IFDS_APS_DISABLE) ? "1" : "0";
    return s;
  };
  // base:3 is named like base:0: only itself.
  if_pfe_set_iff_aps_disable(&off, c3);
  EXPECT_EQ(disabled({c0, c1, c3, c12, next}), "00100");
  EXPECT_EQ(if_pfe_check_iff_aps_disable(c3), 0) << "base:3 answers with base:0's flag";
  // base:0 takes every following channel of its base.
  cfgt::calls.clear();
  if_pfe_set_iff_aps_disable(&off, c0);
  EXPECT_EQ(disabled({c0, c1, c3, c12, next}), "11110");
  // Channels are visited in name order, so :12 comes before :3. The walk ends at the next base,
  // 0/1/1.
  EXPECT_EQ(cfgt::calls, (strings{"ifd_change t1-0/1/0:0 0x2", "ifd_change t1-0/1/0:1 0x2",
                                  "ifd_change t1-0/1/0:12 0x2", "ifd_change t1-0/1/0:3 0x2"}));
  EXPECT_EQ(if_pfe_check_iff_aps_disable(c1), 1);
  EXPECT_EQ(if_pfe_check_iff_aps_disable(c12), 1) << "another length: its own flag";
  if_pfe_set_iff_aps_disable(&on, c12);
  // Starting from base:12, the walk goes on to base:3, which sorts after it, and clears both; :0
  // and :1 lie before the start and keep their flags.
  EXPECT_EQ(disabled({c0, c1, c3, c12, next}), "11000") << "base:12 and what follows it";
  EXPECT_EQ(if_pfe_check_iff_aps_disable(c1), 1);
  // A channelised port type without ':' is left alone.
  ifd_t *bare = device("ce1-0/2/0", 45, 14);
  if_pfe_set_iff_aps_disable(&off, bare);
  EXPECT_EQ(disabled({bare}), "0");
  EXPECT_EQ(if_pfe_check_iff_aps_disable(bare), 0);
  // A repeated request on a channel still goes down to the port.
  block again = aps(0x80);
  uint32_t mask = 0;
  cfgt::calls.clear();
  ASSERT_EQ(if_pfe_aps_ifdpointchange_handler(c0, again.b.data(), &mask), 0);
  // The driver accepts this time, so its 0x1001 joins the 0x2 of the disable request: 0x1003.
  EXPECT_EQ(mask, 0x1003u);
  EXPECT_EQ(cfgt::calls[4], "if_pfe_ifd_iffdown t1-0/1/0:0 0");

  // A controller sets itself and every device below it; a channel with a
  // parent answers with its root's flag.
  ifd_t *ctl = device("coc12-0/3/0", 46, 40, 38);
  ifd_t *sub = device("coc12-0/3/0.a", 47, 40);
  ifd_t *leaf = device("coc12-0/3/0.a.b", 48, 40);
  // Each device is taken out of the tree while its parent and level change and is then put back.
  // The order of the pairs matters: the leaf's level is computed from the level its parent has
  // just been given.
  for (auto [d, up] : {std::pair{sub, ctl}, std::pair{leaf, sub}}) {
    ifd_remove(d);
    d->ifd_controller = up;
    d->ifd_level = static_cast<uint8_t>(up->ifd_level + 1);
    ifd_add(d);
  }
  if_pfe_set_iff_aps_disable(&off, ctl);
  EXPECT_EQ(disabled({ctl, sub, leaf}), "111");
  // With the device in the middle cleared, the leaf still answers 1, so its direct parent is not
  // the one asked.
  sub->ifd_status &= ~static_cast<uint32_t>(IFDS_APS_DISABLE);
  EXPECT_EQ(if_pfe_check_iff_aps_disable(leaf), 1);
  if_pfe_set_iff_aps_disable(&on, ctl);
  EXPECT_EQ(if_pfe_check_iff_aps_disable(leaf), 0);
  EXPECT_EQ(if_pfe_check_iff_aps_disable(nullptr), 0);
}

}  // namespace
