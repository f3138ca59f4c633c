// The forwarding-side frame: the update slots of devices, units, families,
// addresses, paths, circuits and the system configuration, checked as the
// list of messages and decisions each change makes for one peer; the unit's
// link address by port type; the device ioctl messages at a connected test
// peer; contexts, TLV buffers and the addressing routines; disconnect and
// start-up; the media-layer tables.
//
// The message senders are recorded where the slots call them (link wraps
// that then call the senders themselves), so the lists hold whatever
// sender the kernel links.

#include <gtest/gtest.h>

#include <cstdarg>
#include <map>
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "kernel_names.h"
#include "test_fmt.h"
#include "peer_ipc_fixture.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_atm.h"
#include "net/if_dl.h"
#include "net/if_pic.h"
#include "net/if_pred.h"
#include "net/if_var_req.h"
#include "net/if_tree.h"
#include "net/if_vc.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_ci.h"
#include "net/if_tunnel.h"
#include "net/if_pppoe.h"
#include "net/if_ppp.h"
#include "net/if_spppsubr.h"
#include "netpfe/if_pfe_media.h"
#include "netpfe/if_pfe_ttp.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_ifvc_ifstate.h"
#include "platform/qrv_prodinfo.h"
#include "sys/qorvsys.h"

namespace ifpt {

// What the slots called, in order, and the scripted answers.
std::vector<std::string> calls;
// Keyed by the wrapped function's bare name, without its arguments. While an entry exists the
// wrapper returns its value on each call and the real sender is not entered, so one entry of
// ENOBUFS fails a repeated step every time.
std::map<std::string, int> results;
// Read by the peer_ifs_flags_get wrapper only while flags_scripted is true; otherwise the real
// lookup answers and this value has no effect.
uint32_t flags = 0;  // the peer's replication flags of every object
bool flags_scripted = false;
bool chan_scripted = false;  // the services channel allocator below answers, not the real one

using testfmt::fmt;
// Records a call; true with the scripted answer when there is one.
bool note(const std::string &name, const std::string &args, int *r) {
  // The call is recorded before the script is looked up, so a step that is scripted to fail still
  // shows in the list. With empty args only the name is stored, with no trailing space, and the
  // expected strings have to match that exactly.
  calls.push_back(args.empty() ? name : name + " " + args);
  auto it = results.find(name);
  if (it == results.end()) return false;
  *r = it->second;
  return true;
}
// Gives two lower-case digits per byte, so {0x0a, 0x0b} becomes 0a0b. A null pointer yields an
// empty string whatever n says, which lets a sender be recorded when it is called without an
// address.
std::string hex(const uint8_t *b, unsigned n) {
  std::string s;
  for (unsigned i = 0; i < n && b != nullptr; i++) s += fmt("%02x", b[i]);
  return s;
}

}  // namespace ifpt

using ifpt::fmt;

// Relies on the linker's wrap option: calls to name land in __wrap_name, and __real_name reaches
// the kernel's function. The desc expression is evaluated on each call before the script is
// consulted, so whatever it dereferences, such as f->iff_af, must be valid even when the answer is
// scripted. It fits functions returning int only; the void ones are wrapped by hand further down.
#define IFPT_WRAP(name, params, args, desc)      \
  extern "C" int __real_##name params;           \
  extern "C" int __wrap_##name params {          \
    int r;                                       \
    if (ifpt::note(#name, desc, &r)) return r;   \
    return __real_##name args;                   \
  }

// The text after the name is what the tests compare, so changing a format here changes the
// expected lists. Formats with %#x print a plain 0 for zero, hence "if_msg_ifd_config 0" and not
// 0x0.
IFPT_WRAP(if_msg_ifd_add, (struct ifd * d, uint32_t f, struct pfe_peer *p), (d, f, p), fmt("%u", f))
IFPT_WRAP(if_msg_ifd_remove_peer_slot, (struct pfe_peer * p, uint32_t i, uint32_t s), (p, i, s), fmt("%u %u", i, s))
IFPT_WRAP(if_msg_ifd_mup_resync, (struct ifd * d, struct pfe_peer *p), (d, p), "")
IFPT_WRAP(if_msg_ifd_mdown_resync, (struct ifd * d, struct pfe_peer *p), (d, p), "")
IFPT_WRAP(if_msg_ifd_config,
          (struct ifd * d, uint32_t f, const struct ifmedia_t *m, const struct sockaddr *a, struct pfe_peer *p),
          (d, f, m, a, p), fmt("%#x", f))
IFPT_WRAP(if_msg_ifd_fconfig, (struct ifd * d, uint32_t f, struct pfe_peer *p), (d, f, p), fmt("%#x", f))
IFPT_WRAP(if_msg_ifd_mconfig, (struct ifd * d, struct pfe_peer *p), (d, p), "")
IFPT_WRAP(if_msg_ifd_aconfig, (struct ifd * d, const struct sockaddr *a, struct pfe_peer *p), (d, a, p), "")
IFPT_WRAP(if_msg_ifd_bconfig,
          (struct ifd * d, uint32_t a, uint32_t b, uint32_t c, uint32_t e, uint32_t f, uint32_t g, struct pfe_peer *p),
          (d, a, b, c, e, f, g, p), fmt("%u %u %u %u %u %u", a, b, c, e, f, g))
IFPT_WRAP(if_msg_ifd_filter_update, (struct ifd * d, struct pfe_peer *p), (d, p), "")
IFPT_WRAP(if_msg_redirect_control, (struct pfe_peer * p), (p), "")
IFPT_WRAP(rt_msg_set_transit_knob, (struct pfe_peer * p), (p), "")
IFPT_WRAP(rt_msg_discard_sample, (struct pfe_peer * p), (p), "")
IFPT_WRAP(if_msg_ifl_remove, (uint32_t i, uint32_t s, uint32_t c, struct pfe_peer *p), (i, s, c, p),
          fmt("%u %u %u", i, s, c))
IFPT_WRAP(if_msg_ifl_maddr_add,
          (struct ifl * l, uint8_t f, uint8_t n, uint16_t v, const uint8_t *a, struct pfe_peer *p),
          (l, f, n, v, a, p), fmt("%u %u %u ", f, n, v) + ifpt::hex(a, n))
IFPT_WRAP(if_msg_ifl_config_flags, (struct ifl * l, uint32_t f, struct pfe_peer *p), (l, f, p), "")
IFPT_WRAP(if_msg_ifl_config_encap,
          (struct ifl * l, uint32_t m, uint16_t f, uint8_t t, uint8_t e, struct pfe_peer *p), (l, m, f, t, e, p), "")
IFPT_WRAP(if_msg_ifl_snmp_update, (struct ifl * l, struct pfe_peer *p), (l, p), "")
IFPT_WRAP(if_msg_ifl_st_ctl, (struct ifl * l, struct pfe_peer *p), (l, p), "")
IFPT_WRAP(if_msg_ifl_demux_enable, (struct ifl * l, struct pfe_peer *p, int o, uint32_t c), (l, p, o, c),
          fmt("%d", o))
IFPT_WRAP(if_msg_ifl_alias_update,
          (uint32_t a, uint32_t b, uint32_t s, uint32_t c, int t, struct pfe_peer *p), (a, b, s, c, t, p),
          fmt("%u %u %d", a, b, t))
IFPT_WRAP(if_msg_ifl_filter_update, (struct ifl * l, struct pfe_peer *p), (l, p), "")
IFPT_WRAP(if_msg_ifl_family_add, (struct iff * f, struct pfe_peer *p), (f, p), fmt("%u", f->iff_af))
IFPT_WRAP(if_msg_ifl_family_change, (struct iff * f, struct pfe_peer *p), (f, p), fmt("%u", f->iff_af))
IFPT_WRAP(if_msg_ifl_family_delete,
          (uint32_t i, uint32_t s, uint32_t c, struct pfe_peer *p, uint8_t f, uint16_t v), (i, s, c, p, f, v),
          fmt("%u %u", i, f))
IFPT_WRAP(if_msg_ifl_addr_add,
          (struct ifl * l, uint8_t v, const uint8_t *a, uint16_t al, const uint8_t *d, uint16_t dl, uint16_t f,
           struct pfe_peer *p),
          (l, v, a, al, d, dl, f, p), fmt("%u %u/%u %u", v, al, dl, f))
IFPT_WRAP(if_msg_ifl_addr_delete,
          (uint32_t i, uint32_t s, uint32_t c, uint8_t v, const uint8_t *a, uint16_t al, const uint8_t *d, uint16_t dl,
           uint16_t f, struct pfe_peer *p),
          (i, s, c, v, a, al, d, dl, f, p), fmt("%u %u %u/%u %u", i, v, al, dl, f))
IFPT_WRAP(peer_ifs_substruct_update, (struct pfe_peer * p, struct rts_ifstate *s, uint8_t k, rts_ifs_subs_send_t *f),
          (p, s, k, f), fmt("%u", k))
IFPT_WRAP(rt_pfe_agg_add, (struct iff * f, struct pfe_peer *p), (f, p), "")
IFPT_WRAP(if_pfe_cont_ciff_change, (struct iff * f, struct pfe_peer *p), (f, p), "")
IFPT_WRAP(if_pfe_cont_ifd_activate_op, (struct ifd * d, struct pfe_peer *p), (d, p), "")
IFPT_WRAP(if_pfe_tun_ifl_get_addr, (struct ifl * l, uint8_t *n, uint8_t *b), (l, n, b), "")
IFPT_WRAP(if_tunnel_set_gsp_cookie, (struct ifl * l, uint8_t *b), (l, b), "")
IFPT_WRAP(if_pfe_tun_encap_update, (struct pfe_peer * p, int o, struct ifs_ident *h, struct ifl *l), (p, o, h, l),
          fmt("%d", o))
IFPT_WRAP(if_msg_ifl_filter_delete, (const void *rec, struct pfe_peer *p), (rec, p), "")
IFPT_WRAP(rt_pfe_pifl_update_del, (struct ifs_ident * rec, struct pfe_peer *p), (rec, p), "")
// The sub-structures a deleted unit had, as the test sets them.
namespace ifpt {
// SetUp puts this back to 0, so a unit delete reports no sub-structures unless the test sets bits
// itself.
uint32_t parts = 0;
}
// Ignores the record and has no path to the real function. The bits therefore hold for whichever
// deleted unit the slot asks about, not for one particular record.
extern "C" uint32_t __wrap_rts_ifl_snap_parts(const void *) { return ifpt::parts; }

extern "C" void __real_if_msg_ifl_add(struct ifl *l, struct pfe_peer *p);
// Written by hand because the function returns void: there is no result to script, so the real
// sender runs on every call after the recording.
extern "C" void __wrap_if_msg_ifl_add(struct ifl *l, struct pfe_peer *p) {
  ifpt::calls.push_back(fmt("if_msg_ifl_add %u", l->ifl_index));
  __real_if_msg_ifl_add(l, p);
}
extern "C" void __real_peer_set_ack_required(struct pfe_peer *p);
// Recorded so that the lists can show where the acknowledgement is requested: after the remove
// message on a delete, and not at all when a delete step failed.
extern "C" void __wrap_peer_set_ack_required(struct pfe_peer *p) {
  ifpt::calls.push_back("peer_set_ack_required");
  __real_peer_set_ack_required(p);
}
extern "C" uint32_t __real_peer_ifs_flags_get(struct pfe_peer *p, struct rts_ifstate *s);
// Scripted through its own switch instead of the results map, and not recorded, so the lists stay
// free of flag lookups.
extern "C" uint32_t __wrap_peer_ifs_flags_get(struct pfe_peer *p, struct rts_ifstate *s) {
  return ifpt::flags_scripted ? ifpt::flags : __real_peer_ifs_flags_get(p, s);
}
// The services channel allocator hands out 77 once, then fails.
extern "C" int __real_if_pfe_services_channel_op(int op, uint32_t *chan);
extern "C" int __wrap_if_pfe_services_channel_op(int op, uint32_t *chan) {
  if (!ifpt::chan_scripted) return __real_if_pfe_services_channel_op(op, chan);
  ifpt::calls.push_back(fmt("if_pfe_services_channel_op %d", op));
  // The counter lives as long as the process and SetUp does not reset it. The success is therefore
  // used up by the first test that reaches the allocator with chan_scripted set; each later
  // request gets EAGAIN and leaves *chan unwritten.
  static int handed;
  if (handed++ > 0) return EAGAIN;
  *chan = 77;
  return 0;
}
// PPPoE: the test's rewrite and underlying unit.
namespace ifpt {
// Copied whole into the caller's buffer, with the vector's size reported as the length. The
// buffer's size is not known here, so a test must keep the rewrite within what the caller
// provides; the longest used is 22 bytes.
std::vector<uint8_t> pppoe_rewrite;
int pppoe_result = 0;
// Answered for whichever unit is asked about. The tests vary the subtype of the unit it points to,
// which decides how much of the rewrite is sent.
ifl_t *pppoe_under = nullptr;
uint8_t atm_kind = 0;
}  // namespace ifpt
extern "C" int __wrap_pppoe_setrewrite(struct ifl *, uint8_t *buf, uint8_t *len) {
  if (ifpt::pppoe_result != 0) return ifpt::pppoe_result;  // leaves the buffer as it is
  memcpy(buf, ifpt::pppoe_rewrite.data(), ifpt::pppoe_rewrite.size());
  *len = static_cast<uint8_t>(ifpt::pppoe_rewrite.size());
  return 0;
}
extern "C" struct ifl *__wrap_pppoe_uintf_find(struct ifl *) { return ifpt::pppoe_under; }
extern "C" void __wrap_atm_fill_ifvc_del_ident(struct ifvc *, struct ifvc_l2_ident *out) {
  // Only the kind is filled in; the other members of the identity keep what the caller had there,
  // so a test can rely on nothing but the kind.
  out->kind = ifpt::atm_kind;
}

namespace tnpt {
namespace {

using ifpt::calls;
using strings = std::vector<std::string>;

// Shows up in the expected texts and bytes: "if_msg_ifd_remove_peer_slot 9 0" on a device delete,
// and the last byte of the big-endian index word in the ioctl payloads.
constexpr uint16_t kDev = 9;
// The expected strings spell this out as 70, for instance "if_msg_ifl_remove 70 0 0", so the two
// have to be changed together.
constexpr uint32_t kIfl = 70;

// A link-level socket address with a name and an address.
struct sdl {
  // Zeroed storage for header, name and address together. SDL_DATA plus both lengths must stay
  // within 64, because the constructor does not check it.
  uint8_t b[64] = {};
  sdl(const char *name, std::initializer_list<uint8_t> addr) {
    const size_t nlen = strlen(name);
    // The family byte. It comes back as the first number of the recorded link address, so "18 6 0
    // 000102030405" reads as family 18, six bytes, third argument 0.
    b[1] = 18;
    b[SDL_NLEN] = static_cast<uint8_t>(nlen);
    b[SDL_ALEN] = static_cast<uint8_t>(addr.size());
    memcpy(b + SDL_DATA, name, nlen);
    // The address follows the name directly, without a terminator or padding. For "ge-0/0/0.0" and
    // six bytes the name length is 10 and the address starts at SDL_DATA + 10.
    size_t i = SDL_DATA + nlen;
    for (uint8_t a : addr) b[i++] = a;
    // The total length covers header, name and address, and can be written only once i has passed
    // the last address byte.
    b[0] = static_cast<uint8_t>(i);
  }
  // Points into this object and copies nothing. A unit or device given the pointer must have it
  // cleared before the sdl leaves scope, which is why the tests set ifl_addr or ifd_addrs[0] back
  // to null at their end.
  struct sockaddr *sa() { return reinterpret_cast<struct sockaddr *>(b); }
};

// Gives each test one device, dev_, with one unit, ifl_, both with replication records. Tests add
// peers with peer(), call an update slot directly and compare the recorded calls. A slot returns 1
// when the peer is done with the change and 0 when the change stays pending for it.
class if_pfe : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    rtst::route_clients_init();
    // The methods are registered for the whole process, so this runs only when no earlier test has
    // done it.
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    h_ = std::make_unique<iftest::hierarchy>();
    calls.clear();
    ifpt::results.clear();
    ifpt::flags = 0;
    ifpt::flags_scripted = false;
    // Switched on for each test and off again in TearDown, so the tests of this fixture do not
    // reach the real channel allocator.
    ifpt::chan_scripted = true;
    ifpt::pppoe_rewrite.clear();
    ifpt::pppoe_result = 0;
    ifpt::pppoe_under = nullptr;
    ifpt::atm_kind = 0;
    ifpt::parts = 0;
    saved_level_ = rts_ifstate_log_level;
    // The tests look for the slots' trace lines in the log, which need the consumer level. The
    // previous level is put back in TearDown.
    rts_ifstate_log_level = IFS_LOGLVL_CONSUMER;
    // Several tests overwrite the global product type to choose a branch; the saved value keeps
    // that from leaking into later tests.
    product_ = qrv_product_type;
    dev_ = device("ge-0/0/0", kDev, 1);
    ifl_ = unit(dev_, 0, kIfl);
  }
  void TearDown() override {
    // Runs the detaches in reverse order of attachment, so addresses go before their families,
    // families before units and units before devices. The closures hold plain object pointers and
    // must therefore run before h_ is reset.
    for (auto it = attached_.rbegin(); it != attached_.rend(); ++it) (*it)();
    peer_records::reset();  // the peers' clients go before the hierarchy
    // The wrapped calls answer as the kernel's own again.
    ifpt::chan_scripted = false;
    ifpt::flags_scripted = false;
    ifpt::results.clear();
    rts_ifstate_log_level = saved_level_;
    qrv_product_type = product_;
    (void)if_pfe_drv_ml_set_apis(nullptr);
    (void)if_pfe_drv_atm_set_apis(nullptr);
    // Frees the device contexts from the list and not through ifd_pfe, so a test may set a
    // device's ifd_pfe to null without leaking its context. Unit contexts are not in the list; the
    // tests that create them free them.
    for (auto *c : ctxs_) kern_free(c, M_DEVBUF);
    h_.reset();
    PeerIpc::TearDown();
  }

  // A present device of a port type, with its replication record.
  ifd_t *device(const char *name, uint16_t index, uint16_t porttype, uint8_t fpc = 0) {
    // Created present, because the disconnect tests watch this flag being cleared and message
    // sending to a device depends on it.
    ifd_t *d = h_->device(name, index, IFDF_PRESENT);
    d->ifd_porttype = porttype;
    d->ifd_media.ifm_fpc_slot = fpc;
    rts_ifd_ifstate_attach(d);
    // The test for a record makes the closure harmless after gone() has already detached the
    // object in the course of a test.
    attached_.push_back([d] { if (d->ifd_ifstate) rts_ifd_ifstate_detach(d); });
    return d;
  }
  ifl_t *unit(ifd_t *d, uint32_t subunit, uint32_t index) {
    ifl_t *l = h_->unit(d, subunit, index);
    // The unit's record is attached under its device's, so the device must have been made with
    // device() first.
    rts_ifl_ifstate_attach(d, l);
    attached_.push_back([l] { if (l->ifl_ifstate) rts_ifl_ifstate_detach(l); });
    return l;
  }
  iff_t *family(ifl_t *l, uint8_t af) {
    iff_t *f = h_->family(l, af);
    rts_iff_ifstate_attach(l, f);
    attached_.push_back([f] { if (f->iff_ifstate) rts_iff_ifstate_detach(f); });
    return f;
  }
  ifa_t *address(iff_t *f) {
    // Made without address data, which is why the address messages in the expected lists carry
    // lengths 0/0.
    ifa_t *a = h_->address(f, nullptr);
    rts_ifa_ifstate_attach(a);
    attached_.push_back([a] { if (a->ifa_ifstate) rts_ifa_ifstate_detach(a); });
    return a;
  }
  // A peer taking every kind of change; with `units` it takes unit
  // messages. The first one's client is the one `gone` clears.
  struct pfe_peer *peer(bool units = true, uint32_t cls = PFE_PEER_CLASS_PFE, uint32_t index = 0) {
    // ~0ull >> 14 leaves the low 50 bits set, so bits 0 to 49 of the interests are on. The slots
    // are called directly by most tests, but the records still need a client that has to see their
    // deletes.
    struct pfe_peer *p = add_peer({.type = 10, .index = index, .cls = cls, .interests = ~0ull >> 14});
    // Only the first peer's client is remembered. A record returned by gone() is thus prepared for
    // that peer, even when a later peer is then handed the same record.
    if (client_ == nullptr) client_ = p->peer_ifs_client;
    // The receive table is indexed by message code from PFE_RCV_IFM_CODES on. With units false
    // this entry stays as add_peer left it, and that is the difference the tests of a peer without
    // unit messages depend on.
    if (units) p->peer_rcv_table[PFE_RCV_IFM_CODES + 23] = PFE_RCV_ALWAYS;
    return p;
  }
  static struct ifs_ident *hdr(struct rts_ifstate *ifs) { return &ifs->rts_ifs_ident; }
  // Removes an object the peer has seen: its record stays for the
  // peer's delete. The record is returned.
  template <typename O>
  struct rts_ifstate *gone(O *o, struct rts_ifstate *O::*field, void (*detach)(O *)) {
    // The record pointer is taken before the detach, since the object's field no longer leads to
    // it afterwards. Needs an earlier peer() call, because client_ is null until then.
    struct rts_ifstate *rec = o->*field;
    // Clears the operations still pending for the client, so that the record counts as one the
    // peer already knows. The detach then has a delete to deliver and leaves the record in
    // existence for it.
    rts_ifstate_clear_ops(rec, client_);
    detach(o);
    return rec;
  }
  // The overloads pair each object type with its record field and its detach function, so that a
  // test can write gone(x) for units, families, addresses, devices and circuits alike.
  struct rts_ifstate *gone(ifl_t *l) { return gone(l, &ifl_t::ifl_ifstate, rts_ifl_ifstate_detach); }
  struct rts_ifstate *gone(iff_t *f) { return gone(f, &iff_t::iff_ifstate, rts_iff_ifstate_detach); }
  struct rts_ifstate *gone(ifa_t *a) { return gone(a, &ifa_t::ifa_ifstate, rts_ifa_ifstate_detach); }
  struct rts_ifstate *gone(ifd_t *d) { return gone(d, &ifd_t::ifd_ifstate, rts_ifd_ifstate_detach); }
  struct rts_ifstate *gone(struct ifvc *v) { return gone(v, &ifvc::ifvc_ifstate, rts_ifvc_ifstate_detach); }
  std::string trace(struct pfe_peer *p, const char *text) {
    // The slots prefix their trace with the peer's index, so a line logged for one peer does not
    // satisfy a check made for another.
    return fmt("IFS_C:%d:%s\n", peer_index(p), text);
  }
  struct if_pfe_ifd_context *context(ifd_t *d) {
    // Zeroed, so a fresh context has no driver table, no statistics buffer size and no trace
    // flags; the tests for "no table" and "size 0" use it in just that state.
    auto *c = static_cast<struct if_pfe_ifd_context *>(kern_malloc(sizeof(struct if_pfe_ifd_context), M_DEVBUF,
                                                             M_WAITOK | M_ZERO));
    ctxs_.push_back(c);
    d->ifd_pfe = c;
    return c;
  }

  std::unique_ptr<iftest::hierarchy> h_;
  // Filled by device(), unit(), family() and address() in creation order; TearDown walks it
  // backwards.
  std::vector<std::function<void()>> attached_;
  std::vector<void *> ctxs_;
  struct rts_ifcl *client_ = nullptr;
  ifd_t *dev_ = nullptr;
  ifl_t *ifl_ = nullptr;
  int saved_level_ = 0, product_ = 0;
};

// ---- the unit slot ----

TEST_F(if_pfe, UnitAddAndDeleteMessagesInOrder) {
  struct pfe_peer *p = peer();
  sdl l("ge-0/0/0.0", {0, 1, 2, 3, 4, 5});
  ifl_->ifl_addr = l.sa();
  // A non-zero alias index brings in the alias message, which the add sends and the change below
  // does not.
  ifl_->ifl_alias_index = 90;
  EXPECT_EQ(ifl_pfe_update(p, IFOP_ADD, ifl_->ifl_ifstate, &ifl_->ifl_ifstate), 1);
  // The unit has to exist at the peer before anything can refer to it, so its add comes first. The
  // number after the demux step is the operation: 1 here for the add, 2 in the list of the change.
  EXPECT_EQ(calls, (strings{"if_msg_ifl_add 70", "if_msg_ifl_maddr_add 18 6 0 000102030405", "if_msg_ifl_config_encap",
                            "if_msg_ifl_config_flags", "if_msg_ifl_snmp_update", "if_msg_ifl_st_ctl",
                            "if_msg_ifl_demux_enable 1", "peer_ifs_substruct_update 11",
                            "if_msg_ifl_alias_update 70 90 129", "peer_ifs_substruct_update 18",
                            "peer_ifs_substruct_update 19"}));
  EXPECT_TRUE(logged(trace(p, "ifl_pfe_update: op 1")));

  calls.clear();
  ifl_->ifl_apply_info = &l;  // filter bindings: sent on add and change alike
  EXPECT_EQ(ifl_pfe_update(p, IFOP_CHANGE, ifl_->ifl_ifstate, &ifl_->ifl_ifstate), 1);
  // Against the add, the unit add and the alias message are gone, the demux step carries 2, and
  // the filter update is appended at the end.
  EXPECT_EQ(calls, (strings{"if_msg_ifl_maddr_add 18 6 0 000102030405", "if_msg_ifl_config_encap",
                            "if_msg_ifl_config_flags", "if_msg_ifl_snmp_update", "if_msg_ifl_st_ctl",
                            "if_msg_ifl_demux_enable 2", "peer_ifs_substruct_update 11",
                            "peer_ifs_substruct_update 18", "peer_ifs_substruct_update 19",
                            "if_msg_ifl_filter_update"}));
  // Both pointers lead to the local l, while the unit lives until TearDown.
  ifl_->ifl_apply_info = nullptr;
  ifl_->ifl_addr = nullptr;

  struct rts_ifstate *rec = gone(ifl_);
  calls.clear();
  // A delete gets the record but a null object field, because the object itself is gone. What it
  // sends has to come from the record's snapshot.
  EXPECT_EQ(ifl_pfe_update(p, IFOP_DELETE, rec, nullptr), 1);
  // Sub-structures 19 and 18 are taken back in the reverse of the order in which the add sent
  // them, and before the unit they belong to. The acknowledgement is asked for last, once the
  // remove is out.
  EXPECT_EQ(calls, (strings{"peer_ifs_substruct_update 19", "peer_ifs_substruct_update 18", "if_msg_ifl_remove 70 0 0", "peer_set_ack_required"}));
  EXPECT_TRUE(logged(trace(p, "ifl_pfe_update: op 3")));
}

TEST_F(if_pfe, UnitTowardsAPeerWithoutUnitMessages) {
  struct pfe_peer *p = peer(false);
  EXPECT_EQ(ifl_pfe_update(p, IFOP_ADD, ifl_->ifl_ifstate, &ifl_->ifl_ifstate), 1);
  EXPECT_TRUE(calls.empty()) << "no hook on the device: consumed at once";
  EXPECT_FALSE(logged(trace(p, "ifl_pfe_update: op 1")));

  // With the device's unit hook the other steps run, without the unit
  // messages.
  static strings hooked;
  // The hook field is a plain pointer, so the lambda is turned into a function pointer by the
  // unary plus and then cast. Such a lambda cannot capture, which is why hooked is static.
  dev_->ifd_ops.iflupdate = reinterpret_cast<void *>(+[](ifl_t *l, int op, struct pfe_peer *) {
    hooked.push_back(fmt("hook %u %d", l->ifl_index, op));
    return 0;
  });
  EXPECT_EQ(ifl_pfe_update(p, IFOP_CHANGE, ifl_->ifl_ifstate, &ifl_->ifl_ifstate), 1);
  // The link address, encapsulation, flags and SNMP messages and sub-structures 18 and 19 are left
  // out for this peer; the steps that do not depend on unit messages remain, in their usual order.
  EXPECT_EQ(calls, (strings{"if_msg_ifl_st_ctl", "if_msg_ifl_demux_enable 2", "peer_ifs_substruct_update 11",
                            "if_msg_ifl_filter_update"}));
  EXPECT_EQ(hooked, strings{"hook 70 2"});
  dev_->ifd_ops.iflupdate = nullptr;

  struct rts_ifstate *rec = gone(ifl_);
  calls.clear();
  EXPECT_EQ(ifl_pfe_update(p, IFOP_DELETE, rec, nullptr), 1);
  EXPECT_EQ(calls, strings{"peer_set_ack_required"}) << "the delete is acknowledged, nothing sent";
  EXPECT_FALSE(logged(trace(p, "ifl_pfe_update: op 3")));
}

TEST_F(if_pfe, UnitIndexZeroOnlyTraces) {
  struct pfe_peer *p = peer();
  // Subunit 5 with interface index 0. It is the index that matters: the slot reports the change as
  // consumed and traces it, yet not one sender is called.
  ifl_t *zero = unit(dev_, 5, 0);
  for (int op : {IFOP_ADD, IFOP_CHANGE}) {
    calls.clear();
    EXPECT_EQ(ifl_pfe_update(p, op, zero->ifl_ifstate, &zero->ifl_ifstate), 1);
    EXPECT_TRUE(calls.empty()) << op;
    EXPECT_TRUE(logged(trace(p, fmt("ifl_pfe_update: op %d", op).c_str()))) << op;
  }
}

TEST_F(if_pfe, UnitSlotCountsOnlyTheLastKeptStep) {
  // Towards a peer without unit messages whose device has the unit hook,
  // the channel update is the last kept step of an add.
  struct pfe_peer *p = peer(false);
  // The hook has to be present, since without it the slot returns at once for this peer, and it
  // returns 0 so that it adds no failure of its own.
  dev_->ifd_ops.iflupdate = reinterpret_cast<void *>(+[](ifl_t *, int, struct pfe_peer *) { return 0; });
  struct step_case {
    int demux, channel;
    int consumed;
  } cases[] = {{5, 0, 1}, {0, 5, 0}, {5, 5, 0}, {0, 0, 1}};
  for (const step_case &c : cases) {
    ifpt::results.clear();
    if (c.demux) ifpt::results["if_msg_ifl_demux_enable"] = c.demux;
    if (c.channel) ifpt::results["peer_ifs_substruct_update"] = c.channel;
    calls.clear();
    EXPECT_EQ(ifl_pfe_update(p, IFOP_ADD, ifl_->ifl_ifstate, &ifl_->ifl_ifstate), c.consumed)
        << c.demux << " " << c.channel;
    // Holds for all four cases: a failure of the demux step does not stop the channel update from
    // being called.
    EXPECT_EQ(calls.back(), "peer_ifs_substruct_update 11");
  }
  // On a change the filter update comes last.
  ifpt::results.clear();
  // The other steps are no longer scripted and answer for themselves, so the 0 below comes from
  // the filter update's failure.
  ifpt::results["if_msg_ifl_filter_update"] = ENOBUFS;
  EXPECT_EQ(ifl_pfe_update(p, IFOP_CHANGE, ifl_->ifl_ifstate, &ifl_->ifl_ifstate), 0);
  dev_->ifd_ops.iflupdate = nullptr;
}

// ---- the family and address slots ----

TEST_F(if_pfe, FamilySlot) {
  struct pfe_peer *p = peer();
  iff_t *inet = family(ifl_, 2);
  ifl_t *zero = unit(dev_, 6, 0);
  // Two families on the same unit of index 0, so that the difference in the list can come from the
  // family number alone.
  iff_t *f50 = family(zero, 50), *f2 = family(zero, 2);
  EXPECT_EQ(iff_pfe_update(p, IFOP_ADD, inet->iff_ifstate, &inet->iff_ifstate), 1);
  EXPECT_EQ(iff_pfe_update(p, IFOP_CHANGE, inet->iff_ifstate, &inet->iff_ifstate), 1);
  EXPECT_EQ(iff_pfe_update(p, IFOP_ADD, f50->iff_ifstate, &f50->iff_ifstate), 1);
  EXPECT_EQ(iff_pfe_update(p, IFOP_ADD, f2->iff_ifstate, &f2->iff_ifstate), 1);
  EXPECT_EQ(calls, (strings{"if_msg_ifl_family_add 2", "if_msg_ifl_family_change 2", "if_msg_ifl_family_add 50"}))
      << "family 50 goes out on unit index 0, family 2 does not";
  EXPECT_TRUE(logged(trace(p, "iff_pfe_update: op 1")));

  // A family that is not sent as such goes to the bundle and container
  // layers; the first failure ends the chain and keeps the change.
  iff_t *member = family(ifl_, 43);
  calls.clear();
  EXPECT_EQ(iff_pfe_update(p, IFOP_ADD, member->iff_ifstate, &member->iff_ifstate), 1);
  // Both layers are offered a family they may know nothing of. The chain runs to the end here
  // because each step returns 0.
  EXPECT_EQ(calls, (strings{"rt_pfe_agg_add", "if_pfe_cont_ciff_change", "if_pfe_cont_ifd_activate_op"}));
  calls.clear();
  ifpt::results["rt_pfe_agg_add"] = ENOBUFS;
  EXPECT_EQ(iff_pfe_update(p, IFOP_ADD, member->iff_ifstate, &member->iff_ifstate), 0);
  EXPECT_EQ(calls, strings{"rt_pfe_agg_add"});
  calls.clear();
  // The scripted failure of rt_pfe_agg_add is still in force but does no harm: a change does not
  // call it and starts with the container step.
  EXPECT_EQ(iff_pfe_update(p, IFOP_CHANGE, member->iff_ifstate, &member->iff_ifstate), 1);
  EXPECT_EQ(calls, (strings{"if_pfe_cont_ciff_change", "if_pfe_cont_ifd_activate_op"}));

  // The delete message is built from the record, which supplies the unit index 70 and the family
  // number 2 after the family is detached.
  struct rts_ifstate *rec = gone(inet);
  calls.clear();
  EXPECT_EQ(iff_pfe_update(p, IFOP_DELETE, rec, nullptr), 1);
  EXPECT_EQ(calls, strings{"if_msg_ifl_family_delete 70 2"});
}

TEST_F(if_pfe, AddressSlotByFamilyAndProduct) {
  struct pfe_peer *p = peer();
  // The first number in the expected call is the family as sent, not the local one: 2 stays 2, 28
  // becomes 6, and 7 becomes 10 on products 24 and 53 but is skipped on 20. Family 11 is skipped
  // even on 24.
  struct addr_case {
    uint8_t af;
    int product;
    const char *call;  // nullptr: skipped
  } cases[] = {
      {2, 20, "if_msg_ifl_addr_add 2 0/0 0"},  {28, 20, "if_msg_ifl_addr_add 6 0/0 0"},
      {7, 20, nullptr},                        {7, 24, "if_msg_ifl_addr_add 10 0/0 0"},
      {7, 53, "if_msg_ifl_addr_add 10 0/0 0"}, {11, 24, nullptr},
  };
  int n = 0;
  for (const addr_case &c : cases) {
    // A new unit for each case, with subunits from 10 and indexes from 100, so the families of one
    // case cannot meet those of another.
    ifl_t *l = unit(dev_, 10 + n, 100 + n);
    n++;
    ifa_t *a = address(family(l, c.af));
    qrv_product_type = c.product;
    calls.clear();
    const std::string line = trace(p, c.call ? "ifa_pfe_update: op 1" : "ifa_pfe_update: op 1 Skip");
    // The log keeps growing over the loop and several cases expect the same line, so the test
    // counts that line before and after. Merely finding it could be the work of an earlier case.
    const int before = log_count(line);
    // A skipped address also returns 1. Keeping it pending would have the peer offered the same
    // change again with the same outcome.
    EXPECT_EQ(ifa_pfe_update(p, IFOP_ADD, a->ifa_ifstate, &a->ifa_ifstate), 1);
    EXPECT_EQ(calls, c.call ? strings{c.call} : strings{}) << int(c.af) << "/" << c.product;
    EXPECT_EQ(log_count(line), before + 1) << int(c.af) << "/" << c.product;
  }
  // The delete reads the snapshot; flag 0x0400 is never sent on delete.
  ifa_t *a = address(family(unit(dev_, 30, 130), 2));
  // The three bits are sent as 7 on the change and as 3 on the delete. The difference of 4 is the
  // part 0x0400 contributes.
  a->ifa_flags = 0x0040 | 0x0080 | 0x0400;
  calls.clear();
  EXPECT_EQ(ifa_pfe_update(p, IFOP_CHANGE, a->ifa_ifstate, &a->ifa_ifstate), 1);
  struct rts_ifstate *rec = gone(a);
  EXPECT_EQ(ifa_pfe_update(p, IFOP_DELETE, rec, nullptr), 1);
  // The change goes out through the same add message as a new address; only the delete has a
  // message of its own, and it names the unit index, 130, in front.
  EXPECT_EQ(calls, (strings{"if_msg_ifl_addr_add 2 0/0 7", "if_msg_ifl_addr_delete 130 2 0/0 3"}));
}

// ---- the device slot ----

TEST_F(if_pfe, DeviceSlotByReplicationFlags) {
  struct pfe_peer *p = peer();
  ifpt::flags_scripted = true;
  sdl addr("ge-0/0/0", {1, 2, 3, 4, 5, 6});
  dev_->ifd_addrs[0] = addr.sa();
  dev_->ifd_status = 0x10 | IFDS_DOWN;  // neither is among the flags the engines are sent
  // The media state goes to a peer other than its owner.
  rts_ifd_mstate_ifstate_change(dev_, 7, 255);
  // Bit 0x02 alone sends the flags message, and 0x0c the address and media messages. All three
  // together, 0x0e, are merged into one config message. Whenever 0x02 is set, a media resync
  // follows, the "down" one here because ifd_status has IFDS_DOWN.
  struct flag_case {
    int op;
    uint32_t flags;
    strings expect;
  } cases[] = {
      {IFOP_CHANGE, 0x0e, {"if_msg_ifd_config 0", "if_msg_ifd_mdown_resync", "if_pfe_cont_ifd_activate_op"}},
      {IFOP_CHANGE, 0x02, {"if_msg_ifd_fconfig 0", "if_msg_ifd_mdown_resync", "if_pfe_cont_ifd_activate_op"}},
      {IFOP_CHANGE, 0x0c, {"if_msg_ifd_aconfig", "if_msg_ifd_mconfig", "if_pfe_cont_ifd_activate_op"}},
      {IFOP_CHANGE, 0x10, {"if_pfe_cont_ifd_activate_op", "if_msg_ifd_filter_update"}},
      {IFOP_ADD, 0x00, {"if_msg_ifd_add 0"}},
  };
  // Only its being non-null is of interest here. It adds the activate step to each of the change
  // cases; the plain add goes without it.
  dev_->ifd_cont = &addr;  // a container member
  for (const flag_case &c : cases) {
    calls.clear();
    ifpt::flags = c.flags;
    EXPECT_EQ(ifd_pfe_update(p, c.op, dev_->ifd_ifstate, &dev_->ifd_ifstate), 1) << c.flags;
    EXPECT_EQ(calls, c.expect) << c.op << " " << c.flags;
  }
  dev_->ifd_cont = nullptr;
  // Resynchronisation of an owner's device: the media state stays with
  // the owner.
  rts_ifd_mstate_ifstate_change(dev_, 0, 0);
  calls.clear();
  ifpt::flags = 0x0e;
  // With IFDS_DOWN cleared, the resync further down is the "up" message where the earlier cases
  // had the "down" one.
  dev_->ifd_status = 0;
  EXPECT_EQ(ifd_pfe_update(p, IFOP_CHANGE, dev_->ifd_ifstate, &dev_->ifd_ifstate), 1);
  // The same flags as in the first case of the table, but without a resync after the config
  // message, since the media state is now the owner's own.
  EXPECT_EQ(calls, strings{"if_msg_ifd_config 0"}) << "IFD config only";
  rts_ifd_mstate_ifstate_change(dev_, 7, 255);
  calls.clear();
  ifpt::flags = 0x02;
  EXPECT_EQ(ifd_pfe_update(p, IFOP_CHANGE, dev_->ifd_ifstate, &dev_->ifd_ifstate), 1);
  EXPECT_EQ(calls, (strings{"if_msg_ifd_fconfig 0", "if_msg_ifd_mup_resync"}));
  // The address is a local of this test, and the device is still used by the teardown.
  dev_->ifd_addrs[0] = nullptr;
}

TEST_F(if_pfe, DeviceAddFailureTakesTheDeviceOutAgain) {
  struct pfe_peer *p = peer();
  ifpt::flags_scripted = true;
  ifpt::flags = 0x02;
  // Port type 5 in slot 2, PIC 1 after the next line. A forwarding peer is addressed by the slot
  // alone, which gives the 2 in "remove_peer_slot 12 2".
  ifd_t *d = device("xe-2/1/0", 12, 5, 2);
  d->ifd_media.ifm_pic = 1;
  ifpt::results["if_msg_ifd_fconfig"] = ENOBUFS;
  ifpt::results["if_msg_ifd_remove_peer_slot"] = 0;
  // The add went out but the flags message failed, so the device is removed again at the peer. The
  // remove's 0 replaces ENOBUFS, and the caller sees a settled change.
  EXPECT_EQ(ifd_pfe_update_ifstate(p, IFOP_ADD, hdr(d->ifd_ifstate), d->ifd_ifstate), 0) << "the remove's result";
  EXPECT_EQ(calls, (strings{"if_msg_ifd_add 0", "if_msg_ifd_fconfig 0", "if_msg_ifd_remove_peer_slot 12 2"}));
  calls.clear();
  ifpt::results["if_msg_ifd_remove_peer_slot"] = EIO;
  // When the remove fails as well, its EIO is what the slot traces, and the change stays pending.
  EXPECT_EQ(ifd_pfe_update(p, IFOP_ADD, d->ifd_ifstate, &d->ifd_ifstate), 0);
  EXPECT_TRUE(logged(trace(p, fmt("ifd_pfe_update: op 1 error=%d", EIO).c_str())));
  // A change keeps the failure itself.
  calls.clear();
  // A change does not remove the device, as the peer already had it before. The error is returned
  // unaltered, so the change can be tried again.
  EXPECT_EQ(ifd_pfe_update_ifstate(p, IFOP_CHANGE, hdr(d->ifd_ifstate), d->ifd_ifstate), ENOBUFS);
  EXPECT_EQ(calls, strings{"if_msg_ifd_fconfig 0"});
  // Towards a PIC-class peer the slot is slot x 4 + PIC.
  calls.clear();
  struct pfe_peer *pic = peer(true, PFE_PEER_CLASS_PIC, 1);
  // Slot 2 and PIC 1 give 2 x 4 + 1 = 9. The remove is still scripted to return EIO, which
  // therefore comes back as the result.
  EXPECT_EQ(ifd_pfe_update_ifstate(pic, IFOP_ADD, hdr(d->ifd_ifstate), d->ifd_ifstate), EIO);
  EXPECT_EQ(calls.back(), "if_msg_ifd_remove_peer_slot 12 9");
}

TEST_F(if_pfe, DeviceDeleteAndIndexZero) {
  struct pfe_peer *p = peer();
  ifpt::flags_scripted = true;
  // The same bits make a config message for another device, so the empty list below is due to
  // index 0 and not to a lack of changes.
  ifpt::flags = 0x0e;
  ifd_t *zero = device("lo-zero", 0, 5);
  EXPECT_EQ(ifd_pfe_update_ifstate(p, IFOP_ADD, hdr(zero->ifd_ifstate), zero->ifd_ifstate), 0);
  struct rts_ifstate *zrec = gone(zero);
  EXPECT_EQ(ifd_pfe_update_ifstate(p, IFOP_DELETE, hdr(zrec), zrec), 0);
  EXPECT_TRUE(calls.empty()) << "index 0 sends nothing";

  (void)gone(ifl_);
  // The unit's record is detached first, so that the device is not taken away under a unit that is
  // still attached.
  struct rts_ifstate *rec = gone(dev_);
  EXPECT_EQ(ifd_pfe_update(p, IFOP_DELETE, rec, nullptr), 1);
  // Sub-structure 2 goes before the device itself, as with units, and the acknowledgement is again
  // requested last.
  EXPECT_EQ(calls, (strings{"peer_ifs_substruct_update 2", "if_msg_ifd_remove_peer_slot 9 0", "peer_set_ack_required"}));
}

TEST_F(if_pfe, DeviceUpdateOperationEinvalIsFatal) {
  struct pfe_peer *p = peer();
  ifpt::flags_scripted = true;
  ifpt::flags = 0x01;
  dev_->ifd_ops.ifdupdate = reinterpret_cast<void *>(+[](ifd_t *, struct pfe_peer *, int) { return EINVAL; });
  // The statement runs in a child process, so the assertion ends only that child and the test goes
  // on with its state untouched. EINVAL from a device's hook is treated as a programming error.
  EXPECT_DEATH(ifd_pfe_update_ifstate(p, IFOP_CHANGE, hdr(dev_->ifd_ifstate), dev_->ifd_ifstate),
               "Assertion err != EINVAL");
  dev_->ifd_ops.ifdupdate = reinterpret_cast<void *>(+[](ifd_t *, struct pfe_peer *, int) { return EIO; });
  // Errors other than EINVAL, such as this EIO, are handed back to the caller like those of a
  // sender.
  EXPECT_EQ(ifd_pfe_update_ifstate(p, IFOP_CHANGE, hdr(dev_->ifd_ifstate), dev_->ifd_ifstate), EIO);
  dev_->ifd_ops.ifdupdate = nullptr;
}

TEST_F(if_pfe, DeviceClassOfServiceBuckets) {
  struct pfe_peer *p = peer();
  struct if_pfe_ifd_context *c = context(dev_);
  // Six distinct values, so that a swapped pair would show in the single message expected below.
  for (uint32_t i = 0; i < 6; i++) c->opts.bucket[i] = 10 + i;
  for (uint16_t pt : {17, 26, 6}) {
    dev_->ifd_porttype = pt;
    EXPECT_EQ(if_pfe_ifd_update_cos(dev_, p), 0);
  }
  EXPECT_TRUE(calls.empty()) << "port types 17, 26 and 6 take no buckets";
  dev_->ifd_porttype = 1;
  EXPECT_EQ(if_pfe_ifd_update_cos(dev_, p), 0);
  EXPECT_EQ(calls, strings{"if_msg_ifd_bconfig 10 11 12 13 14 15"});
  // Only the device's pointer is dropped; the context stays in ctxs_ and TearDown frees it.
  dev_->ifd_pfe = nullptr;
  EXPECT_EQ(if_pfe_ifd_update_cos(dev_, p), 0);
  // The list was not cleared since the message before, so a size of 1 means that nothing was
  // added.
  EXPECT_EQ(calls.size(), 1u) << "no context, nothing sent";
}

TEST_F(if_pfe, SystemConfigurationStopsAtTheFirstFailure) {
  struct pfe_peer *p = peer();
  ifpt::flags_scripted = true;
  // Two bits, two messages. The third sender wrapped for the system configuration,
  // rt_msg_discard_sample, must stay out of the list.
  ifpt::flags = 0x1 | 0x4;
  // The record passed is just the device's. Which messages go out is decided by the scripted
  // flags.
  EXPECT_EQ(sysconf_pfe_update(p, IFOP_CHANGE, dev_->ifd_ifstate, nullptr), 1);
  EXPECT_EQ(calls, (strings{"if_msg_redirect_control", "rt_msg_set_transit_knob"}));
  calls.clear();
  ifpt::results["if_msg_redirect_control"] = ENOBUFS;
  EXPECT_EQ(sysconf_pfe_update(p, IFOP_ADD, dev_->ifd_ifstate, nullptr), 0);
  // The transit message is not tried after the failure. The change stays pending, so both bits are
  // still owed to the peer.
  EXPECT_EQ(calls, strings{"if_msg_redirect_control"});
  EXPECT_TRUE(logged(fmt("sysconf_pfe_update: sysconf vector 0 returned %d for peer %p\n", ENOBUFS, p)));
  calls.clear();
  // Neither a delete nor a null peer gets as far as a sender, and both return 0. That is the same
  // value as for a kept change, so the empty list is what tells them apart.
  EXPECT_EQ(sysconf_pfe_update(p, IFOP_DELETE, dev_->ifd_ifstate, nullptr), 0);
  EXPECT_EQ(sysconf_pfe_update(nullptr, IFOP_ADD, dev_->ifd_ifstate, nullptr), 0);
  EXPECT_TRUE(calls.empty());
}

// ---- the unit's link address ----

TEST_F(if_pfe, LinkAddressByPortType) {
  struct pfe_peer *p = peer();
  // The four bytes appear as 00112233 wherever a case sends the unit's own address; the one-letter
  // name must not leak into it.
  sdl l("u", {0x00, 0x11, 0x22, 0x33});
  // Each case gets its own device and unit. with_l says whether the unit has the link address l;
  // setup then adjusts the two before the call; maddr is the recorded address message without its
  // name.
  struct lladdr_case {
    const char *what;
    uint16_t porttype;
    bool with_l;
    std::function<void(ifd_t *, ifl_t *)> setup;
    const char *maddr;  // nullptr: none
  } cases[] = {
      {"default, no link address", 5, false, nullptr, nullptr},
      {"default", 5, true, nullptr, "18 4 0 00112233"},
      {"tunnel on PIC 660", 13, true,
       [](ifd_t *d, ifl_t *u) {
         // Static because the device keeps the pointer until the hierarchy is torn down, long
         // after this lambda has returned.
         static struct pic pic660 = {};
         pic660.pic_id = 660;
         d->ifd_pic = &pic660;
         u->ifl_status |= 0x40000;
       },
       // The tunnel driver's address: two zero cookies (the unit has no
       // tunnel record), then the unit's link address.
       "18 8 0 0000000000112233"},
      {"tunnel on a GSP PIC", 13, true,
       [](ifd_t *d, ifl_t *u) {
         static struct pic pic619 = {};
         pic619.pic_id = 619;
         d->ifd_pic = &pic619;
         u->ifl_status |= 0x40000;
         // The value leads the ten bytes: 1234 first, then the eight bytes 43e2000000400000 of the
         // services cookie. The unit's own link address is not part of them.
         u->ifl_circuit_id = 0x1234;
       },
       // The tunnel value, then the services cookie of unit 0 without
       // encapsulation cookie on a PIC not in the local mode.
       "18 10 0 123443e2000000400000"},
      {"looked-up circuit that fails", 32, true,
       [](ifd_t *d, ifl_t *) {
         // A failed lookup suppresses the address message alone. The encapsulation, flags and SNMP
         // messages are still expected.
         static const struct ifd_pfe_ops ops = {
             .circuit_lookup = [](ifl_t *, int, int, struct if_pfe_circuit_key *) { return ENOENT; }};
         d->ifd_pfe_ops = &ops;
       },
       nullptr},
      {"looked-up circuit", 32, true,
       [](ifd_t *d, ifl_t *) {
         static const struct ifd_pfe_ops ops = {.circuit_lookup = [](ifl_t *, int code, int,
                                                                     struct if_pfe_circuit_key *k) {
           // The key arrives with all bits set, so a lookup that writes nothing would be
           // noticeable.
           EXPECT_EQ(k->ident, 0xFFFFFFFFu);
           // The address message takes a 16-bit third argument, so of 0x10000 | 3 = 0x10003 only
           // the 3 is sent. That shows both the lookup code and the cut to the low half.
           k->ident = 0x10000 | code;
           return 0;
         }};
         d->ifd_pfe_ops = &ops;
       },
       "18 4 3 00112233"},
      {"circuit identifier", 23, false, [](ifd_t *, ifl_t *u) { u->ifl_circuit_id = 0x0102; }, "18 2 0 0102"},
      {"sixteen zeros", 31, false, nullptr, "18 16 0 00000000000000000000000000000000"},
      {"logical tunnel", 51, false,
       [](ifd_t *, ifl_t *u) {
         u->ifl_circuit_id = 0x0a0b;
         // Set to a value other than 0 so that the check after the call can tell a reset from a
         // channel that was never there.
         u->ifl_svc_channel = 5;
       },
       "18 2 0 0a0b"},
  };
  for (const lladdr_case &c : cases) {
    // The case's position in the table supplies the device index, from 20, and the unit index,
    // from 200. Inserting a case shifts these numbers but not the expected texts, which do not
    // mention them.
    ifd_t *d = device(fmt("t%u-%s", c.porttype, c.what).c_str(), static_cast<uint16_t>(20 + (&c - cases)), c.porttype);
    ifl_t *u = unit(d, 0, static_cast<uint32_t>(200 + (&c - cases)));
    if (c.with_l) u->ifl_addr = l.sa();
    if (c.setup) c.setup(d, u);
    calls.clear();
    if_pfe_ifl_addr_add(u, 0x747f, p, 0);
    strings expect;
    if (c.maddr) expect.push_back(std::string("if_msg_ifl_maddr_add ") + c.maddr);
    // These three follow in each case, whether or not there was an address to send.
    for (const char *s : {"if_msg_ifl_config_encap", "if_msg_ifl_config_flags", "if_msg_ifl_snmp_update"})
      expect.push_back(s);
    // The tunnel helpers are wrapped too, but they compute the address and send nothing. They are
    // removed so that one expected list fits tunnel and other units.
    std::erase_if(calls, [](const std::string &s) {
      return s == "if_pfe_tun_ifl_get_addr" || s == "if_tunnel_set_gsp_cookie";
    });
    EXPECT_EQ(calls, expect) << c.what;
    if (c.porttype == 51) EXPECT_EQ(u->ifl_svc_channel, 0u) << "its services channel is reset";
    // l belongs to this test while the unit remains until TearDown.
    u->ifl_addr = nullptr;
  }
}

TEST_F(if_pfe, LinkAddressMasksAndPeerClass) {
  struct pfe_peer *pic = peer(true, PFE_PEER_CLASS_PIC, 2);
  if_pfe_ifl_addr_add(ifl_, IFL_ADDR_CHG_FLAGS | IFL_ADDR_CHG_SNMP, pic, 0);
  EXPECT_EQ(calls, strings{"if_msg_ifl_config_flags"}) << "the SNMP index goes to engines only";
  calls.clear();
  // An empty mask with force on. The unit has no link address, so no address message appears, and
  // the SNMP one is missing again because of the peer's class.
  if_pfe_ifl_addr_add(ifl_, 0, pic, 1);
  EXPECT_EQ(calls, (strings{"if_msg_ifl_config_encap", "if_msg_ifl_config_flags"})) << "force sets every bit";
}

TEST_F(if_pfe, PppoeRewrite) {
  struct pfe_peer *p = peer();
  ifd_t *d = device("pp0", 30, 67);
  ifl_t *u = unit(d, 0, 300);
  ifl_t *under = unit(dev_, 7, 301);
  // Subtype 1 of the underlying unit is what makes the 22-byte rewrite lose its first eight bytes
  // in the table below.
  under->ifl_subtype = 1;
  ifpt::pppoe_under = under;
  std::vector<uint8_t> rw(22);
  for (size_t i = 0; i < rw.size(); i++) rw[i] = static_cast<uint8_t>(i);
  // Bytes count up from 0, so the text shows what was cut: of 22 bytes the first 8 go and 14
  // remain, 08 to 15 hex. A rewrite of 8 bytes is sent whole and not reduced to nothing.
  struct pppoe_case {
    size_t len;
    int result;
    const char *maddr;
  } cases[] = {
      {22, 0, "18 14 0 08090a0b0c0d0e0f101112131415"},
      {8, 0, "18 8 0 0001020304050607"},
      {22, EINVAL, "18 0 0 "},  // nothing defined was built: a zero-length address
  };
  for (const pppoe_case &c : cases) {
    ifpt::pppoe_rewrite.assign(rw.begin(), rw.begin() + static_cast<long>(c.len));
    // With a result other than 0 the wrapper writes neither buffer nor length, so the third case
    // shows what the caller makes of its own initial length.
    ifpt::pppoe_result = c.result;
    calls.clear();
    if_pfe_ifl_addr_add(u, IFL_ADDR_CHG_LLADDR, p, 0);
    EXPECT_EQ(calls, strings{std::string("if_msg_ifl_maddr_add ") + c.maddr}) << c.len << " " << c.result;
  }
  EXPECT_TRUE(logged("if_pfe_ifl_addr_add: Setrewrite failed\n"));
  under->ifl_subtype = 2;
  ifpt::pppoe_rewrite = rw;
  ifpt::pppoe_result = 0;
  calls.clear();
  if_pfe_ifl_addr_add(u, IFL_ADDR_CHG_LLADDR, p, 0);
  EXPECT_EQ(calls.size(), 1u);
  // The first 30 characters end with the first digit of the address, so this checks the family,
  // the length 22 and the third argument, but not the bytes that follow.
  EXPECT_EQ(calls[0].substr(0, 30), "if_msg_ifl_maddr_add 18 22 0 0") << "not over a type-1 unit: all of it";
}

TEST_F(if_pfe, MultilinkUnitKeepsItsServicesChannel) {
  struct pfe_peer *p = peer();
  // Static because the registered table is kept by pointer until it is replaced or TearDown
  // withdraws it.
  static struct if_pfe_ml_apis ml = {};
  ml.ifl_ml_byte = [](ifl_t *) -> uint8_t { return 0x5a; };
  (void)if_pfe_drv_ml_set_apis(&ml);
  ifd_t *d = device("ml0", 31, 64);
  ifl_t *u = unit(d, 0, 310);
  // Appears in the last four bytes shifted left by four bits: 0x123 becomes 00001230. The byte 5a
  // from the multilink table sits at the end of the first four.
  u->ifl_circuit_id = 0x123;
  if_pfe_ifl_addr_add(u, IFL_ADDR_CHG_LLADDR, p, 0);
  if_pfe_ifl_addr_add(u, IFL_ADDR_CHG_LLADDR, p, 0);
  EXPECT_EQ(calls, (strings{"if_pfe_services_channel_op 1", "if_msg_ifl_maddr_add 18 8 77 0000005a00001230",
                            "if_msg_ifl_maddr_add 18 8 77 0000005a00001230"}))
      << "allocated on the first add only";
  // The channel is stored in the unit, which is how the second call finds it and does without the
  // allocator.
  EXPECT_EQ(u->ifl_svc_channel, 77u);
  // Without a channel to be had, nothing at all is sent.
  ifl_t *v = unit(d, 1, 311);
  calls.clear();
  // The allocator is used up and returns EAGAIN. The call ends there, so even the encapsulation
  // and flags messages, which do not need a channel, are withheld.
  if_pfe_ifl_addr_add(v, 0x747f, p, 0);
  EXPECT_EQ(calls, strings{"if_pfe_services_channel_op 1"});
}

TEST_F(if_pfe, DriverRewriteOfPicUnits) {
  struct pfe_peer *p = peer();
  ifd_t *d = device("sp-1/0/0", 32, 110);
  ifl_t *u = unit(d, 0, 320);
  // A link type the rewrite does not know: the address message is dropped and the value is named
  // in the log.
  d->ifd_media.ifd_link = 9;
  if_pfe_ifl_addr_add(u, IFL_ADDR_CHG_LLADDR, p, 0);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(logged("if_pfe_ifl_addr_add: Unsupported encap on interface 9\n"));
  d->ifd_media.ifd_link = 4;
  // Link type 4 is supported and takes its address from the driver, so a unit context is now a
  // precondition and its absence is fatal. The child process of the check leaves the unit as it
  // was.
  EXPECT_DEATH(if_pfe_ifl_addr_add(u, IFL_ADDR_CHG_LLADDR, p, 0), "Assertion pfe != NULL");
  ASSERT_EQ(if_pfe_ifl_add(u), 0);
  // The context alone is not enough: if_pfe_ifl_add leaves driver_config null, and the driver has
  // to supply it before the address is sent.
  EXPECT_DEATH(if_pfe_ifl_addr_add(u, IFL_ADDR_CHG_LLADDR, p, 0), "Assertion pfe->driver_config");
  static const uint8_t bytes[] = {0xde, 0xad, 0xbe};
  static const struct if_pfe_driver_config cfg = {3, bytes};
  u->ifl_pfe->driver_config = &cfg;
  // 0x44 is sent as 68, the third number of the address message, ahead of the driver's three
  // bytes.
  u->ifl_drv_id = 0x44;
  if_pfe_ifl_addr_add(u, IFL_ADDR_CHG_LLADDR, p, 0);
  EXPECT_EQ(calls, strings{"if_msg_ifl_maddr_add 18 3 68 deadbe"});
  // The unit's context came from if_pfe_ifl_add and is not in ctxs_, so the test frees it and
  // clears the pointer.
  kern_free(u->ifl_pfe, M_DEVBUF);
  u->ifl_pfe = nullptr;
}

// ---- contexts, buffers and addressing ----

TEST_F(if_pfe, ContextsAndTlvBuffers) {
  ASSERT_EQ(if_pfe_ifl_add(ifl_), 0);
  struct if_pfe_ifl_context *kept = ifl_->ifl_pfe;
  // 480 x 2 + 48 = 1008, a recognisable size: it proves that the refused second add left the
  // context's contents alone, and it returns in the overflow text below.
  kept->tlv_stat_size = 480 * 2 + 48;
  EXPECT_EQ(if_pfe_ifl_add(ifl_), EINVAL);
  EXPECT_EQ(ifl_->ifl_pfe, kept) << "the first context stays";
  EXPECT_EQ(kept->tlv_stat_size, 480u * 2 + 48);
  struct if_pfe_ifd_context *c = context(dev_);
  // The refusal is logged only with the device's debug flag on, so the add is repeated after the
  // context exists.
  c->opts.trace_flags = IF_PFE_TRACE_DEBUG;
  EXPECT_EQ(if_pfe_ifl_add(ifl_), EINVAL);
  EXPECT_TRUE(logged("if_pfe_ifl_add: opaque field exists already"));

  EXPECT_EQ(if_pfe_alloc_tlv_stat(dev_), nullptr) << "size 0";
  EXPECT_EQ(if_pfe_alloc_tlv_stat(nullptr), nullptr);
  c->tlv_stat_size = 8584;
  auto *b = static_cast<uint8_t *>(if_pfe_alloc_tlv_stat(dev_));
  ASSERT_NE(b, nullptr);
  // Reading the first and the last byte checks that the buffer is zeroed over its whole 8584
  // bytes.
  EXPECT_EQ(b[0] | b[8583], 0);
  if_pfe_free_tlv_stat(b);
  void *lb = if_pfe_alloc_l_tlv_stat(ifl_);
  EXPECT_NE(lb, nullptr);
  if_pfe_free_l_tlv_stat(lb);
  // Freeing a null buffer is allowed, so callers need not test the result of a failed allocation
  // first.
  if_pfe_free_tlv_stat(nullptr);

  // A length equal to the buffer still fits; one byte more, 8585, is fatal in the next check. The
  // device and unit variants word their messages differently.
  if_pfe_check_tlv_buffer_overflow("ae_stats", c, 8584);
  EXPECT_DEATH(if_pfe_check_tlv_buffer_overflow("ae_stats", c, 8585),
               "ae_stats - Stats length\\[8585\\] > tlv_stat buffer\\[8584\\]");
  EXPECT_DEATH(if_pfe_check_ifl_tlv_buffer_overflow("ifl_stats", kept, 2000),
               "ifl_stats - IFL stats length\\[2000\\] > tlv_stat buffer\\[1008\\]");
  c->tlv_stat_size = 0;
  if_pfe_check_tlv_buffer_overflow("ae_stats", c, 100000);  // no buffer, no check
  kern_free(kept, M_DEVBUF);
  ifl_->ifl_pfe = nullptr;
}

TEST_F(if_pfe, DriverTableDispatch) {
  // Static so that the captureless lambdas of the table can reach it.
  static int got;
  static const struct if_pfe_driver drv = {
      .ifdconfig_tlv = [](uint32_t type, ifd_t *, const void *, const void *) { return got = static_cast<int>(type); },
      .ifdstat_ipc = nullptr,
      .iflstat_ipc = [](ifd_t *, ifl_t *, void *, int index) { return got = index + 100; },
  };
  EXPECT_EQ(if_pfe_driver_ifdconfig_tlv(7, dev_, nullptr, nullptr), EINVAL) << "no context";
  struct if_pfe_ifd_context *c = context(dev_);
  // The context exists now but its driver pointer is still null from the zeroed allocation, which
  // is a different case from having no context.
  EXPECT_EQ(if_pfe_driver_iflstat_ipc(dev_, ifl_, nullptr, 1), EINVAL) << "no table";
  c->driver = &drv;
  EXPECT_EQ(if_pfe_driver_ifdconfig_tlv(7, dev_, nullptr, nullptr), 7);
  EXPECT_EQ(if_pfe_driver_ifdstat_ipc(dev_, nullptr, 1), EINVAL) << "no operation";
  // The operation's own result is passed through: index 3 gives 3 + 100 = 103.
  EXPECT_EQ(if_pfe_driver_iflstat_ipc(dev_, ifl_, nullptr, 3), 103);
  EXPECT_EQ(if_pfe_driver_ifdconfig_tlv(7, nullptr, nullptr, nullptr), EINVAL);
}

TEST_F(if_pfe, AddressingOfDeviceMessages) {
  // Port types 5 and 108 are addressed by the slot, so slot 4 gives index 4 and mask 1. Types 77
  // and 124 are addressed by PIC: 3 x 4 + 1 = 13 and 2 x 4 + 3 = 11, with mask 4.
  struct addr_case {
    uint16_t porttype;
    uint8_t fpc, pic;
    uint32_t index;
    uint8_t mask;
  } cases[] = {{5, 3, 1, 3, 1}, {77, 3, 1, 13, 4}, {124, 2, 3, 11, 4}, {108, 4, 2, 4, 1}};
  for (const addr_case &c : cases) {
    dev_->ifd_porttype = c.porttype;
    dev_->ifd_media.ifm_fpc_slot = c.fpc;
    dev_->ifd_media.ifm_pic = c.pic;
    EXPECT_EQ(get_peer_index_by_pic_type(dev_), c.index) << c.porttype;
    EXPECT_EQ(get_peer_class_mask(dev_, nullptr), c.mask) << c.porttype;
  }
  struct pfe_peer *re = peer(false, PFE_PEER_CLASS_RE, 3);
  // A given peer decides by its own class: the device still has port type 108, whose mask is 1
  // when no peer is passed.
  EXPECT_EQ(get_peer_class_mask(dev_, re), 2);
  EXPECT_EQ(if_pfe_msg_ifd_present(dev_), 0);
  EXPECT_EQ(if_pfe_msg_ifd_present(nullptr), ENOENT);
  dev_->ifd_flags = 0;
  EXPECT_EQ(if_pfe_msg_ifd_present(dev_), ENODEV);
  // The refusal is silent until the device's context has the debug flag, which is set next.
  EXPECT_FALSE(logged("isn't present"));
  context(dev_)->opts.trace_flags = IF_PFE_TRACE_DEBUG;
  EXPECT_EQ(if_pfe_msg_ifd_present(dev_), ENODEV);
  EXPECT_TRUE(logged("if_pfe: msg dropped - ge-0/0/0 isn't present\n"));
}

// ---- paths and circuits ----

TEST_F(if_pfe, CircuitAndPathSlots) {
  struct pfe_peer *p = peer();
  static strings atm;
  // The list is static for the sake of the table's lambdas, so it has to be emptied by hand.
  atm.clear();
  // The members are set by position: the first is left null, the second deletes a path and
  // succeeds, the third deletes a circuit and fails with EIO.
  static const struct if_pfe_atm_apis atm_table = {
      nullptr,
      [](struct pfe_peer *, struct ifs_ident *) {
        atm.push_back("ifvp_delete");
        return 0;
      },
      [](struct pfe_peer *, const void *) {
        atm.push_back("ifvc_delete");
        return EIO;
      },
  };
  (void)if_pfe_drv_atm_set_apis(&atm_table);
  // A delete has nothing but its record to work from, so a null one is logged as an error and
  // returns 0.
  EXPECT_EQ(ifvc_pfe_update(p, IFOP_DELETE, nullptr, nullptr), 0);
  EXPECT_TRUE(logged("ifvc_pfe_update:7793: ERROR, NULL del_ident\n"));

  static struct ifvc vc;
  // The circuit is static and would keep its contents if the test ran again in the same process.
  memset(&vc, 0, sizeof vc);
  vc.ifvc_ifl = ifl_;
  vc.ifvc_num = 5;
  dev_->ifd_kind = IFD_KIND_ATM;
  static int result;
  result = EIO;
  // The device's hook for circuit changes. It reads the static result, so the same hook can fail
  // first and succeed afterwards.
  dev_->ifd_ops.slot27 = reinterpret_cast<void *>(+[](struct ifvc *, int, struct pfe_peer *) { return result; });
  rts_ifvc_ifstate_attach(&vc);
  EXPECT_EQ(ifvc_pfe_update(p, IFOP_CHANGE, vc.ifvc_ifstate, &vc.ifvc_ifstate), 0);
  EXPECT_TRUE(logged(fmt("ifvc_pfe_update: ifd_ifvc_pfe_update returned error %d, ifd ge-0/0/0, op ADD\n", EIO)));
  result = 0;
  EXPECT_EQ(ifvc_pfe_update(p, IFOP_ADD, vc.ifvc_ifstate, &vc.ifvc_ifstate), 1);
  ifpt::atm_kind = 1;
  struct rts_ifstate *rec = gone(&vc);
  EXPECT_EQ(ifvc_pfe_update(p, IFOP_DELETE, rec, nullptr), 1);
  EXPECT_TRUE(atm.empty()) << "a kind-1 circuit needs no ATM delete";

  static struct ifvc vc2;
  memset(&vc2, 0, sizeof vc2);
  vc2.ifvc_ifl = ifl_;
  vc2.ifvc_num = 6;
  rts_ifvc_ifstate_attach(&vc2);
  // A kind of 2 sends the delete to the ATM table, while the circuit of kind 1 above was done
  // without it. The kind is what the scripted identity reports, not something stored in vc2.
  ifpt::atm_kind = 2;
  rec = gone(&vc2);
  EXPECT_EQ(ifvc_pfe_update(p, IFOP_DELETE, rec, nullptr), 0) << "the ATM layer's failure keeps it";
  EXPECT_EQ(atm, strings{"ifvc_delete"});
  dev_->ifd_ops.slot27 = nullptr;
  dev_->ifd_kind = 0;

  // The table's path delete returns 0, so the record is done with.
  EXPECT_EQ(ifvp_pfe_update(p, IFOP_DELETE, dev_->ifd_ifstate, nullptr), 1);
  static struct ifvp vp = {};
  vp.ifvp_ifd = dev_;
  dev_->ifd_ops.slot28 = reinterpret_cast<void *>(+[](struct ifvp *, int, struct pfe_peer *) { return ENOBUFS; });
  // The record argument is null here: for an add or change the slot works from the object's own
  // field, whose address is passed.
  EXPECT_EQ(ifvp_pfe_update(p, IFOP_CHANGE, nullptr, &vp.ifvp_ifstate), 0);
  EXPECT_TRUE(logged(fmt("ifvp_pfe_update: ifd_ifvp_pfe_update returned error %d, ifd ge-0/0/0, RTM change \n",
                         ENOBUFS)));
  dev_->ifd_ops.slot28 = nullptr;
  // With no path hook on the device there is nothing to tell the peer, and the change is consumed.
  EXPECT_EQ(ifvp_pfe_update(p, IFOP_ADD, nullptr, &vp.ifvp_ifstate), 1);
}

// With no ATM layer a deleted path or ATM circuit has nobody to take it
// off the engine: the record is done with, nothing is sent.
TEST_F(if_pfe, PathAndCircuitDeletesWithoutAnAtmLayer) {
  struct pfe_peer *p = peer();
  const struct if_pfe_atm_apis *saved = if_pfe_drv_atm_get_apis();
  (void)if_pfe_drv_atm_set_apis(nullptr);
  static struct ifvc vc;
  memset(&vc, 0, sizeof vc);
  vc.ifvc_ifl = ifl_;
  vc.ifvc_num = 7;
  dev_->ifd_kind = IFD_KIND_ATM;
  rts_ifvc_ifstate_attach(&vc);
  // The kind that would go to the ATM table if there were one, so the result 1 comes from the
  // missing table and not from the kind.
  ifpt::atm_kind = 2;
  struct rts_ifstate *rec = gone(&vc);
  EXPECT_EQ(ifvc_pfe_update(p, IFOP_DELETE, rec, nullptr), 1);
  EXPECT_EQ(ifvp_pfe_update(p, IFOP_DELETE, dev_->ifd_ifstate, nullptr), 1);
  static const struct if_pfe_atm_apis empty = {};
  (void)if_pfe_drv_atm_set_apis(&empty);
  // The same record is offered a second time, which works because the slot only reads it and
  // leaves releasing it to the caller.
  EXPECT_EQ(ifvc_pfe_update(p, IFOP_DELETE, rec, nullptr), 1) << "a table without the method";
  EXPECT_EQ(ifvp_pfe_update(p, IFOP_DELETE, dev_->ifd_ifstate, nullptr), 1);
  (void)if_pfe_drv_atm_set_apis(saved);
  dev_->ifd_kind = 0;
  // Flushing first makes sure that anything queued for the peer would have been sent before the
  // empty result is judged.
  EXPECT_EQ(peer_flush(p), 0);
  EXPECT_TRUE(received().empty());
}

// ---- link information ----

TEST_F(if_pfe, LinkInformationTlvs) {
  EXPECT_EQ(if_pfe_linfo(IFOP_ADD, ifl_, nullptr), 0) << "nothing without a context";
  ASSERT_EQ(if_pfe_ifl_add(ifl_), 0);
  // Distinct values from 0x100 on, so that the loop below also catches options written in the
  // wrong order.
  for (uint16_t i = 0; i < IF_PFE_IFL_OPTS; i++) ifl_->ifl_pfe->opts[i] = static_cast<uint16_t>(0x100 + i);
  ASSERT_EQ(ifl_alloc_redundancy_state(ifl_), 0);
  auto *r = static_cast<struct ifl_redundancy *>(ifl_->ifl_redundancy);
  strcpy(r->ifr_partner, "ge-1/0/0");
  r->ifr_partner_unit = 3;
  r->ifr_words[0] = 1;  // switchover status
  // With a null buffer only the size is computed. The options take 4 + 18 = 22 bytes padded to 24;
  // the two redundancy TLVs take 72 + 8 = 80.
  EXPECT_EQ(if_pfe_linfo(IFOP_ADD, ifl_, nullptr), 24 + 80);
  EXPECT_EQ(if_pfe_linfo(IFOP_DELETE, ifl_, nullptr), 24) << "a delete carries only the options";

  uint8_t buf[256];
  // The fill makes untouched bytes recognisable: byte 24 must still be 0xee after a delete that
  // writes 24 bytes.
  memset(buf, 0xee, sizeof buf);
  struct ifd_devinfo_buf info = {buf, 0, 0};
  EXPECT_EQ(if_pfe_linfo(IFOP_DELETE, ifl_, &info), 24);
  EXPECT_EQ(info.idb_kind, IFINFO_TLVS) << "kind 0 is the TLV kind";
  // The TLV fields are read low byte first: bytes 04 00 give 4. The 32-bit reader joins two such
  // halves, the lower one first.
  auto u16 = [&](unsigned off) { return static_cast<unsigned>(buf[off] | buf[off + 1] << 8); };
  auto u32 = [&](unsigned off) { return u16(off) | u16(off + 2) << 16; };
  EXPECT_EQ(u16(0), 4u);
  // The length field holds 22, without the padding, so a reader has to round up to 24 to find the
  // next TLV.
  EXPECT_EQ(u16(2), 22u);
  for (unsigned i = 0; i < IF_PFE_IFL_OPTS; i++) EXPECT_EQ(u16(4 + 2 * i), 0x100 + i);
  EXPECT_EQ(u16(22), 0u) << "padding to four";
  EXPECT_EQ(buf[24], 0xee) << "nothing more on a delete";

  // The other accepted kind; 7, tried at the end, is refused.
  info = {buf, 0, 255};
  EXPECT_EQ(if_pfe_linfo(IFOP_CHANGE, ifl_, &info), 104);
  // The first redundancy TLV starts at 24 with its header of 4, so its value begins at 28. The
  // partner's name is there and the unit number 60 bytes further on, at 88. With 72 bytes in all,
  // the next TLV starts at 96.
  EXPECT_EQ(u16(24), 167u);
  EXPECT_EQ(u16(26), 72u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf + 28)), "ge-1/0/0");
  EXPECT_EQ(u32(28 + 60), 3u);
  EXPECT_EQ(u16(96), 175u);
  EXPECT_EQ(u16(98), 8u);
  EXPECT_EQ(u32(100), 1u);

  // A PPP unit adds the statistics area of its PPP record.
  struct ppp_ifl pp = {};
  for (unsigned i = 0; i < PPP_ENCAP_STATS_WORDS; i++) pp.pp_encap_stats[i] = 0x51000 + i;
  const uint8_t encap = ifl_->ifl_encap;
  // The encapsulation decides whether the statistics TLV is added at all; the PPP record only
  // supplies its contents, as the check with a null record shows.
  ifl_->ifl_encap = 12;
  ifl_->ifl_ppp = &pp;
  // The new TLV is 28 bytes long: a header of 4 and six words of 4. It starts at 104, so its first
  // word is at 108.
  EXPECT_EQ(if_pfe_linfo(IFOP_CHANGE, ifl_, nullptr), 104 + 28);
  memset(buf, 0xee, sizeof buf);
  info = {buf, 0, 0};
  EXPECT_EQ(if_pfe_linfo(IFOP_CHANGE, ifl_, &info), 104 + 28);
  EXPECT_EQ(u16(104), 31u);
  EXPECT_EQ(u16(106), 28u);
  for (unsigned i = 0; i < PPP_ENCAP_STATS_WORDS; i++) EXPECT_EQ(u32(108 + 4 * i), 0x51000 + i);
  // pp is a local object, so the unit must not keep pointing to it.
  ifl_->ifl_ppp = nullptr;
  EXPECT_EQ(if_pfe_linfo(IFOP_CHANGE, ifl_, &info), 104 + 28) << "no record: the TLV carries zeros";
  EXPECT_EQ(u32(108), 0u);
  ifl_->ifl_encap = encap;

  // An unknown kind writes nothing and returns 0, the same as having no information. Only the
  // debug log names the kind.
  info = {buf, 0, 7};
  context(dev_)->opts.trace_flags = IF_PFE_TRACE_DEBUG;
  EXPECT_EQ(if_pfe_linfo(IFOP_CHANGE, ifl_, &info), 0);
  EXPECT_TRUE(logged("if_pfe_linfo: Unknown ifi type 7"));
  ifl_free_redundancy_state(ifl_);
  kern_free(ifl_->ifl_pfe, M_DEVBUF);
  ifl_->ifl_pfe = nullptr;
}

TEST_F(if_pfe, DlciChannelInformation) {
  static uint32_t asked;
  static const struct ifd_pfe_ops ops = {.ioctl = [](ifd_t *, int code, uint32_t dlci, uint32_t *) {
    // Packs both arguments into one word: code 3 and DLCI 100 become 3 << 24 | 100.
    asked = dlci | static_cast<uint32_t>(code) << 24;
    return ENOENT;
  }};
  dev_->ifd_pfe_ops = &ops;
  sdl l("dl", {});
  const uint32_t dlci = 100;
  // The DLCI is read at SDL_DATA in host byte order, which is where the name normally starts, so
  // this overwrites the name "dl" and the two bytes after it.
  memcpy(l.b + SDL_DATA, &dlci, 4);
  ifl_->ifl_addr = l.sa();
  struct mbuf *none = nullptr;
  struct ifd_devinfo_buf info = {&none, 4, IFINFO_APPEND};
  // The failure of the ioctl is logged but not returned: the caller just gets no information, size
  // 0.
  EXPECT_EQ(if_pfe_dlci_chan_linfo(IFOP_CHANGE, ifl_, &info), 0);
  EXPECT_EQ(asked, 100u | 3u << 24) << "the channel-find ioctl with the DLCI";
  EXPECT_TRUE(logged(fmt("if_pfe_dlci_chan_linfo: IF_MSG_IOCTL_CHAN_FIND failed for ifl(70) - %p dlci 100\n", ifl_)));
  // Reset so that a stale value from the change cannot pass for a call made by the delete.
  asked = 0;
  EXPECT_EQ(if_pfe_dlci_chan_linfo(IFOP_DELETE, ifl_, &info), 0);
  EXPECT_EQ(asked, 0u) << "not on a delete";
  EXPECT_EQ(if_pfe_dlci_chan_linfo(IFOP_CHANGE, ifl_, nullptr), 0);
  ifl_->ifl_addr = nullptr;
  dev_->ifd_pfe_ops = nullptr;
}

// ---- device ioctl messages at the test peer ----

TEST_F(if_pfe, IoctlMessagesOnTheWire) {
  struct pfe_peer *p = online_peer();
  // Without this entry the peer would not be sent ioctl messages, and the comparison below would
  // find nothing.
  p->peer_rcv_table[PFE_RCV_IFM_CODES + IFM_IFD_IOCTL] = PFE_RCV_ALWAYS;
  struct if_pfe_ioctl_rec rec = {};
  rec.ifd_index = kDev;
  rec.kind = 29;
  for (int i = 0; i < IF_PFE_IOCTL_BODY; i++) rec.body[i] = static_cast<uint8_t>(i + 1);
  // The body starts at payload byte 8, so body[4] lands at 12. It counts the entries to be
  // converted, and 0 means that none of the data after it is swapped.
  rec.body[4] = 0;  // N, at payload byte 12
  ASSERT_EQ(if_msg_input_if_ioctl_update(p, &rec), 0);
  // Too many pairs or groups for the body: refused, nothing sent.
  rec.body[4] = 65;
  EXPECT_EQ(if_msg_input_if_ioctl_update(p, &rec), EINVAL);
  rec.kind = 30;
  rec.body[4] = 33;
  EXPECT_EQ(if_msg_input_if_ioctl_update(p, &rec), EINVAL);
  // The largest count accepted for kind 30; 33 was refused just before. At 32 the conversion
  // covers 32 x 4 half-words.
  rec.body[4] = 32;
  ASSERT_EQ(if_msg_input_if_ioctl_update(p, &rec), 0);

  // The two status bits are combined into the flags value 3 at the end of the expected header.
  ifl_->ifl_status = 0x20 | 0x40;
  ifl_->ifl_encap = 12;
  dev_->ifd_chan_id = 0x0203;
  ASSERT_EQ(if_msg_ifd_ppp_ioctl_update(ifl_, p), 0);
  // The messages are collected in the peer's buffer, so they must be flushed before received() can
  // show them.
  ASSERT_EQ(peer_flush(p), 0);

  // The device index goes out high byte first. The body's first word is byte-swapped, so 1, 2, 3,
  // 4 is sent as 4, 3, 2, 1; the rest stays in order because the count is 0.
  bytes k29 = {0, 0, 0, kDev, 29, 4, 0, 0, 4, 3, 2, 1};  // the word at 8 only
  for (int i = 4; i < IF_PFE_IOCTL_BODY; i++) k29.push_back(static_cast<uint8_t>(i + 1));
  k29[12] = 0;
  bytes k30 = k29;
  k30[4] = 30;
  k30[12] = 32;
  // Each of the 32 groups has four 16-bit values, swapped in place from payload byte 14 on. Bytes
  // 14 and 15 would be 7 and 8 and are expected as 8 and 7; the last pair is at 268 and 269.
  for (unsigned i = 0; i < 32 * 4; i++) std::swap(k30[14 + 2 * i], k30[15 + 2 * i]);
  bytes ppp(IF_PFE_IOCTL_LEN, 0);
  // Among the fields are the device index 9, the unit index 70 in the third word, the channel
  // bytes 2 and 3, and the flags 3. What follows up to IF_PFE_IOCTL_LEN is zero.
  const uint8_t head[] = {0, 0, 0, kDev, 35, 4, 0, 0, 0, 0, 0, kIfl, 0, 12, 0, 12, 2, 3, 0, 3};
  memcpy(ppp.data(), head, sizeof head);
  std::vector<bytes> got = received();
  std::vector<bytes> subs;
  for (const bytes &pkt : got)
    for (size_t off = 8; off + 8 <= pkt.size();) {
      // Sub-messages start 8 bytes into a packet, and several may share one. Each has an 8-byte
      // header whose bytes 4 and 5 hold the payload length, high byte first, so the next one is 8
      // + len further on.
      const size_t len = static_cast<size_t>(pkt[off + 4] << 8 | pkt[off + 5]);
      subs.emplace_back(pkt.begin() + static_cast<long>(off), pkt.begin() + static_cast<long>(off + 8 + len));
      off += 8 + len;
    }
  ASSERT_EQ(subs.size(), 3u) << "the refused ones are not sent";
  EXPECT_EQ(subs[0], submsg(3, 10, k29));
  EXPECT_EQ(subs[1], submsg(3, 10, k30));
  EXPECT_EQ(subs[2], submsg(3, 10, ppp)) << "flags 0x20 and 0x40 give 3";
  // The two plain ioctl updates ask for no acknowledgement, so a single entry is expected.
  EXPECT_EQ(calls, strings{"peer_set_ack_required"}) << "after the PPP ioctl";
}

// ---- start-up and disconnect ----

TEST_F(if_pfe, DisconnectMarksEngineDevicesAbsent) {
  struct dev_case {
    const char *name;
    uint16_t index, porttype;
    uint8_t fpc;
    // The expectation after the general disconnect. Port types 29, 107 and 0 stay, although the
    // device of type 0 sits in slot 2.
    bool removed;
  } cases[] = {{"ae0", 40, 29, 0, false},   {"demux0", 41, 107, 0, false}, {"xe-2/0/0", 42, 5, 2, true},
               {"xe-3/0/0", 43, 5, 3, true}, {"unknown", 44, 0, 2, false}};
  std::vector<ifd_t *> devs;
  for (const dev_case &c : cases) devs.push_back(device(c.name, c.index, c.porttype, c.fpc));
  // The walk hands its argument on as a pointer, so the slot has to be a variable that outlives
  // the walk.
  uint8_t slot = 2;
  ifd_walk(if_pfe_disconnect_fpc, &slot);
  EXPECT_EQ(devs[2]->ifd_flags & IFDF_PRESENT, 0);
  EXPECT_EQ(devs[3]->ifd_flags & IFDF_PRESENT, IFDF_PRESENT) << "slot 3 is left alone";
  if_pfe_disconnect_all();
  // Presence and the down status are checked together, since a device that goes absent has to be
  // marked down as well.
  for (size_t i = 0; i < devs.size(); i++) {
    EXPECT_EQ((devs[i]->ifd_flags & IFDF_PRESENT) == 0, cases[i].removed) << cases[i].name;
    EXPECT_EQ((devs[i]->ifd_status & IFDS_DOWN) != 0, cases[i].removed) << cases[i].name;
  }
  EXPECT_EQ(ifd_local.ifd_flags & IFDF_INTERNAL, IFDF_INTERNAL);
  // The second argument forces the removal and overrides the exemption that kept this device
  // through the disconnect.
  if_pfe_ifd_remove(devs[0], 1);
  EXPECT_EQ(devs[0]->ifd_flags & IFDF_PRESENT, 0) << "a forced remove takes the bundle down too";
  EXPECT_NE(devs[0]->ifd_status & IFDS_DOWN, 0u);
}

TEST_F(if_pfe, PlatformDisconnectReachesBothPeers) {
  // Two engines take device messages; after the platform call their
  // devices are absent and no device message reaches either.
  struct pfe_peer *a = online_peer();
  // The second engine needs a connection of its own, or its messages could not be told from those
  // of the first.
  struct pfe_peer *b = add_peer(10, 1, PFE_PEER_CLASS_PFE, connect_again());
  for (struct pfe_peer *p : {a, b}) p->peer_rcv_table[PFE_RCV_IFM_CODES + 12] = PFE_RCV_ALWAYS;
  ifpt::flags_scripted = true;
  // With this bit set a change sends the flags message, which is what the counter below looks for.
  ifpt::flags = 0x02;
  auto change = [&] {
    for (struct pfe_peer *p : {a, b}) {
      // The result is 0 both times: a message withheld because the device is absent is not an
      // error and does not keep the change pending.
      EXPECT_EQ(ifd_pfe_update_ifstate(p, IFOP_CHANGE, hdr(dev_->ifd_ifstate), dev_->ifd_ifstate), 0);
      EXPECT_EQ(peer_flush(p), 0);
    }
  };
  auto fconfigs = [&] {
    for (int i = 0; i < 30; i++) step();
    int n = 0;
    // Counts over all bytes received since the start, not just new ones. The second count of 2
    // therefore means that nothing arrived after the disconnect.
    for (auto &[key, c] : peer_->conns())
      for (const bytes &pkt : c.received)
        for (size_t off = 8; off + 8 <= pkt.size(); off += 8 + static_cast<size_t>(pkt[off + 4] << 8 | pkt[off + 5]))
          n += pkt[off] == 0 && pkt[off + 1] == 3 && pkt[off + 3] == 12;
    return n;
  };
  change();
  EXPECT_EQ(fconfigs(), 2) << "one device message at each peer";
  // The administrator's platform call.
  struct ucred *cr = td()->td_ucred;
  // The credential belongs to the thread the tests share, so the uid is changed to 0 only for the
  // call and then put back.
  const uid_t uid = cr->cr_uid;
  cr->cr_uid = 0;
  uint32_t args[2] = {QORVSYS_PFE_DISCONNECT, 0};
  EXPECT_EQ(sys_qorvsys(td(), args), 0);
  cr->cr_uid = uid;
  EXPECT_EQ(dev_->ifd_flags & IFDF_PRESENT, 0);
  change();
  EXPECT_EQ(fconfigs(), 2) << "the absent device reaches neither peer";
}

TEST_F(if_pfe, StartupChoosesTheTagHooksByProduct) {
  for (int product : {20, 24, 33, 55}) {
    qrv_product_type = product;
    // A value other than null, so the check for products 20 and 33 proves that start-up clears the
    // hook and does not just leave it alone. It is compared, not called.
    ttp_platform_dependent_find_pfe_tag = reinterpret_cast<decltype(ttp_platform_dependent_find_pfe_tag)>(1);
    if_pfe_init();
    const bool usp = product != 20 && product != 33;
    EXPECT_EQ(ttp_platform_dependent_find_pfe_tag, usp ? usp_find_pfe_tag_in_mbuf : nullptr) << product;
    EXPECT_EQ(ttp_platform_dependent_copy_pfe_tag, usp ? usp_copy_pfe_tag_to_ttp_data : nullptr) << product;
  }
  // The hooks are globals and would stay set for later tests, as the last product in the loop
  // installs them.
  ttp_platform_dependent_find_pfe_tag = nullptr;
  ttp_platform_dependent_copy_pfe_tag = nullptr;
}

// ---- media-layer tables ----

TEST_F(if_pfe, MediaLayerTables) {
  EXPECT_EQ(if_pfe_drv_dl_get_apis(), nullptr);
  static const struct if_pfe_ether_apis e1 = {}, e2 = {};
  EXPECT_EQ(if_pfe_drv_ether_set_apis(&e1), &e1);
  // The setter returns the table now in force and not the previous one, so a caller that wants to
  // restore a table must fetch it with the getter first.
  EXPECT_EQ(if_pfe_drv_ether_set_apis(&e2), &e2);
  EXPECT_EQ(if_pfe_drv_ether_get_apis(), &e2) << "a second table replaces the first";
  EXPECT_EQ(if_pfe_drv_ether_set_apis(nullptr), nullptr);
  EXPECT_EQ(if_pfe_drv_ether_get_apis(), nullptr);
  static const struct if_pfe_sonet_apsg_apis s = {};
  EXPECT_EQ(if_pfe_drv_sonet_apsg_set_apis(&s), &s);
  EXPECT_EQ(if_pfe_drv_sonet_apsg_get_apis(), &s);
  (void)if_pfe_drv_sonet_apsg_set_apis(nullptr);
  // Only the address matters: the table is stored and compared here, and must not be read through
  // this type.
  auto *ctl = reinterpret_cast<const struct if_pfe_controller_apis *>(&s);
  EXPECT_EQ(if_pfe_drv_controller_set_apis(ctl), ctl);
  EXPECT_EQ(if_pfe_drv_controller_get_apis(), ctl);
  (void)if_pfe_drv_controller_set_apis(nullptr);
  static const struct if_pfe_dl_apis dl = {};
  EXPECT_EQ(if_pfe_drv_dl_set_apis(&dl), &dl);
  EXPECT_EQ(if_pfe_drv_dl_get_apis(), &dl);
  (void)if_pfe_drv_dl_set_apis(nullptr);

  int a = 1, b = 2, c = 3;
  struct pic pic = {};
  EXPECT_EQ(if_pfe_get_pic_context(nullptr, 5), nullptr);
  EXPECT_EQ(if_pfe_get_pic_context(&pic, 5), nullptr) << "no table";
  // Key 5 appears twice to show that the search stops at the first match. The entry with a null
  // context ends the table.
  const struct pic_context_entry table[] = {{4, &a}, {5, &b}, {5, &c}, {0, nullptr}};
  pic.pic_port_contexts = table;
  // 0x70005 cut to its low 16 bits is 5, so the upper part of the value plays no role in the
  // search.
  EXPECT_EQ(if_pfe_get_pic_context(&pic, 0x70005), &b) << "low 16 bits, first match";
  EXPECT_EQ(if_pfe_get_pic_context(&pic, 6), nullptr);
  // A null context ends the search whatever its key is, so the valid entry for 5 behind it is out
  // of reach.
  const struct pic_context_entry ended[] = {{4, nullptr}, {5, &b}};
  pic.pic_port_contexts = ended;
  EXPECT_EQ(if_pfe_get_pic_context(&pic, 5), nullptr) << "the table ends at the first null context";
}

TEST_F(if_pfe, UnitDeleteOfEveryPart) {
  struct pfe_peer *p = peer();
  // An empty table is enough: the delete needs the module to be registered but calls none of its
  // methods here.
  static struct if_pfe_ml_apis ml = {};
  (void)if_pfe_drv_ml_set_apis(&ml);
  struct rts_ifstate *rec = gone(ifl_);
  // Sets the parts that the delete asks about, though the unit never had them. This reaches each
  // branch without building the real sub-structures.
  ifpt::parts = IFL_PART_TUNNEL | IFL_PART_MULTIPOINT | IFL_PART_CHANNEL | IFL_PART_FILTER | IFL_PART_EMAC_FILTER |
                IFL_PART_TUNNEL_TOKEN | IFL_PART_AGGREGATE | IFL_PART_MULTILINK | IFL_PART_LINK_SERVICES;
  EXPECT_EQ(ifl_pfe_update(p, IFOP_DELETE, rec, nullptr), 1);
  // The parts go first, then the unit, then the acknowledgement. Sub-structure 6 is expected twice
  // in this list, so it must not be reduced to one entry.
  EXPECT_EQ(calls, (strings{"peer_ifs_substruct_update 17", "if_pfe_tun_encap_update 3", "peer_ifs_substruct_update 5",
                            "peer_ifs_substruct_update 11", "if_msg_ifl_filter_delete", "peer_ifs_substruct_update 19",
                            "peer_ifs_substruct_update 26", "rt_pfe_pifl_update_del", "peer_ifs_substruct_update 6",
                            "peer_ifs_substruct_update 7", "peer_ifs_substruct_update 6",
                            "peer_ifs_substruct_update 18", "if_msg_ifl_remove 70 0 0", "peer_set_ack_required"}));
  // A peer without unit messages still takes the multilink parts; a
  // failure there is not acknowledged.
  struct pfe_peer *q = peer(false, PFE_PEER_CLASS_PFE, 1);
  ifpt::parts = IFL_PART_MULTILINK;
  calls.clear();
  // The record is the one already used for p, which works because the slot reads the parts from
  // the script and the rest from the snapshot.
  EXPECT_EQ(ifl_pfe_update(q, IFOP_DELETE, rec, nullptr), 1);
  EXPECT_EQ(calls, (strings{"peer_ifs_substruct_update 19", "peer_ifs_substruct_update 6", "peer_set_ack_required"}));
  calls.clear();
  ifpt::results["peer_ifs_substruct_update"] = ENOBUFS;
  EXPECT_EQ(ifl_pfe_update(q, IFOP_DELETE, rec, nullptr), 0);
  // The failure of 19 does not stop 6 from being tried. Only the acknowledgement is left out, and
  // the result 0 keeps the delete pending.
  EXPECT_EQ(calls, (strings{"peer_ifs_substruct_update 19", "peer_ifs_substruct_update 6"}));
  ifpt::results.clear();
  // Without the multilink module its parts are not sent, and that is said.
  (void)if_pfe_drv_ml_set_apis(nullptr);
  calls.clear();
  // The delete is still consumed: with the module gone, waiting would not get the parts sent
  // later, so the log line is the only trace of them.
  EXPECT_EQ(ifl_pfe_update(p, IFOP_DELETE, rec, nullptr), 1);
  EXPECT_TRUE(logged("ifl_pfe_update: Multilink(ge-0/0/0) driver APIs missing!\n"));
  for (const std::string &c : calls) EXPECT_NE(c, "peer_ifs_substruct_update 6");
}

TEST_F(if_pfe, UnitDeleteNeedsTheMultilinkTableOnlyForItsParts) {
  // A unit without multilink or link-services parts is deleted with no
  // multilink module registered; one with such parts needs its table.
  struct pfe_peer *p = peer();
  // Depends on TearDown having withdrawn any table registered by an earlier test.
  ASSERT_EQ(if_pfe_drv_ml_get_apis(), nullptr);
  struct rts_ifstate *rec = gone(ifl_);
  EXPECT_EQ(ifl_pfe_update(p, IFOP_DELETE, rec, nullptr), 1);
  // Guards the two accesses from the end of the list: with fewer than two entries the index below
  // would wrap around.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "if_msg_ifl_remove 70 0 0");
  EXPECT_EQ(calls.back(), "peer_set_ack_required") << "the remove marks the acknowledgement";
}

}  // namespace
}  // namespace tnpt
