// The routing-engine update vector: its slots by object type, the steps
// every slot shares (what is skipped and how the backup's acknowledgement
// chain moves past it, the handle in both encodings, deletes that want an
// acknowledgement), and the slots of interface objects, IPsec SAs and ATM
// circuits, read back at the far end of a real connection.

#include <gtest/gtest.h>

#include "re_update_fixture.h"

#include <algorithm>

#include "net/if_atm.h"
#include "netkey/ipsec_sadb.h"
#include "netpfe/if_pfe_multiservice.h"
#include "netpfe/rt_pfe_agg.h"
#include "netrtsock/rts_ifvc_ifstate.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_sadb.h"
#include "sys/qorvsys.h"
#include "sys/syslog.h"

// The backup engine's aggregate routines, as the slave slots call them.
struct agg_call {
  int op;
  void *object;
};
// Both lists belong to the whole test program and keep growing, so a test that counts calls has to
// clear them first. The peer argument is not recorded.
static std::vector<agg_call> agg_ifl_calls, agg_iff_calls;
// The __wrap_ prefix is the name the GNU linker's --wrap option redirects calls to, so the code
// under test lands here in place of the real routine. extern "C" keeps the name unmangled; without
// it the redirected symbol would not be found.
extern "C" void __wrap_rt_pfe_agg_slave_update_ifl(struct pfe_peer *, int op, struct ifl *ifl) {
  agg_ifl_calls.push_back({op, ifl});
}
extern "C" void __wrap_rt_pfe_agg_slave_update_iff(struct pfe_peer *, int op, struct iff *iff) {
  agg_iff_calls.push_back({op, iff});
}

namespace tnpt {
namespace {

using re_update_vector = ReUpdate;
using re_update_if = ReUpdate;

// The flag stays in the record once set, so a test clears it before the call whose acknowledgement
// it wants to see.
bool ack_seen(const struct rts_ifstate *r) { return (r->rts_ifs_ident.flags & IFS_SLAVE_SEEN) != 0; }

// ---- the vector ----

TEST_F(re_update_vector, SlotsOfTheObjectTypes) {
  struct {
    int type;
    peer_update_fn *slot;
  } const cases[] = {
      {0, ifd_re_update},   {1, ifl_re_update},   {2, iff_re_update},   {3, ifa_re_update},
      {4, rtb_re_update},   {5, rt_re_update},    {6, rnh_re_update},   {8, ntbl_re_update},
      {22, ifvp_re_update}, {23, sadb_re_update}, {24, ifvc_re_update}, {44, mesh_group_re_update},
  };
  // The object type is the index itself, with no offset, so moving an entry in the vector changes
  // which objects it serves.
  for (const auto &c : cases) EXPECT_EQ(re_peer_update_vector[c.type], c.slot) << "type " << c.type;
  // Only the types listed here must be empty. A type in neither list, such as 7 or 27, is not
  // checked, so filling its slot does not fail this test.
  for (int t : {25, 26, 28, 30, 31, 32, 33, 36, 40, 42, 43, 45, 49})
    EXPECT_EQ(re_peer_update_vector[t], nullptr) << "type " << t << " never goes to routing engines";
  EXPECT_EQ(pfe_slave_update_vector[1], ifl_slave_re_update);
  EXPECT_EQ(pfe_slave_update_vector[2], iff_slave_re_update);
}

// Every form the ISSU state and the debug switch ask for carries the
// master's record in the word after the header, and the backup's
// acknowledgement of that word finds the record again.
TEST_F(re_update_vector, HandleFollowsTheHeaderInBothEncodings) {
  struct pfe_peer *p = engine(PFE_PEER_TYPE_SLAVE);
  ifd_t *d = device("ge-0/0/1", 11);
  struct rts_ifstate *rec = d->ifd_ifstate;
  struct form_case {
    int issu, debug_tlv;
    // The cases stand on both sides of each boundary: 63 gives the plain form, 64 and 191 the TLV
    // form, 192 the plain form again. The last case has ISSU state 0, which alone would be plain,
    // so the TLV form there comes from the debug switch.
    bool tlv;
  } const cases[] = {{63, 0, false}, {64, 0, true}, {191, 0, true}, {192, 0, false}, {0, 1, true}};
  for (const form_case &c : cases) {
    SCOPED_TRACE(testing::Message() << "issu " << c.issu << " debug " << c.debug_tlv);
    issu_state = c.issu;
    debug_use_tlv_encoding = c.debug_tlv;
    // The last argument is the address of the owner's pointer to its record; the tests pass null
    // there once the object is gone. A result of 1 means the record was consumed, whether or not a
    // message went out.
    EXPECT_EQ(ifd_re_update(p, IFS_MSG_ADD, rec, &d->ifd_ifstate), 1);
    // heard() hands over what has arrived since the previous call, so each pass of the loop
    // expects exactly one message.
    std::vector<re_heard> got = heard(p);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, RE_IPC_IF);
    EXPECT_EQ(got[0].subtype, RE_IFD_SUBTYPE);
    EXPECT_EQ(got[0].tlv(), c.tlv);
    re_decoded m = decode(got[0]);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.op, IFS_MSG_ADD);
    EXPECT_EQ(m.handle, re_update_handle(rec));
    EXPECT_EQ(rts_slave_ack_record_of_cookie(m.handle), rec);
  }
  // Flipping the lowest bit gives a handle that differs from a valid one by 1, so the lookup has
  // to match the whole word and not the nearest record.
  EXPECT_EQ(rts_slave_ack_record_of_cookie(re_update_handle(rec) ^ 1), nullptr) << "no record has that handle";
}

// Replication carries a services card's password whole: the backup
// engine configures the same card.
TEST_F(re_update_vector, ReplicationCarriesTheCardPasswordWhole) {
  struct pfe_peer *p = engine(PFE_PEER_TYPE_SLAVE);
  ifd_t *d = device("sp-0/1/0", 12);
  struct if_pfe_ifd_context ctx = {};
  struct if_pfe_multiservice_area area = {};
  // The length is what bounds the password: eight characters are copied and no terminator with
  // them.
  area.ms.password.len = 8;
  memcpy(area.ms.password.text, "c4rdpass", 8);
  ctx.drv_state = &area;
  d->ifd_pfe = &ctx;
  d->ifd_ops.devinfo = if_pfe_multiservice_devinfo;
  rts_ifd_ifstate_change(d, 1, nullptr);  // the full device message
  EXPECT_EQ(ifd_re_update(p, IFS_MSG_CHG, d->ifd_ifstate, &d->ifd_ifstate), 1);
  std::vector<re_heard> got = heard(p);
  ASSERT_EQ(got.size(), 1u);
  const std::string secret = "c4rdpass";
  // The search covers the whole body and not a fixed offset, so the test holds wherever the
  // encoding places the card's data.
  EXPECT_NE(std::search(got[0].body.begin(), got[0].body.end(), secret.begin(), secret.end()), got[0].body.end());
  // The device was pointed at ctx, and through it at area, both locals of this test. The pointers
  // are taken out before those locals go out of scope.
  d->ifd_pfe = nullptr;
  d->ifd_ops.devinfo = nullptr;
}

// A skipped record moves the backup's chain on only for the backup peer;
// for a line-card-chassis engine the chain is not its to move.
TEST_F(re_update_vector, SkippedRecordsAdvanceOnlyTheBackupsChain) {
  struct pfe_peer *backup = engine(PFE_PEER_TYPE_SLAVE);
  struct pfe_peer *lcc = engine(PFE_PEER_TYPE_LCC_RE, 1);
  // The slots move the chain of the peer held in slave_peer, so the checks on backup below mean
  // something only if this is the same peer.
  ASSERT_EQ(slave_peer, backup);
  ifd_t *four = device("ge-0/0/4", 4);
  ifl_t *priv = unit(device("ge-0/0/5", 15), 0, 50, true);
  // A unit of the local device (index 0), its family and address.
  ifd_t *local_dev = device("local-0", 16);
  ifl_t *local = unit(local_dev, 1, 51);
  iff_t *local_inet = family(local, 2);
  ifa_t *local_addr = address(family(local, 6));
  // The index becomes 0 only after the unit, families and address have been built under 16, and
  // the undo entry puts 16 back.
  local_dev->ifd_index = 0;
  undo_.push_back([local_dev] { local_dev->ifd_index = 16; });
  struct skip_case {
    const char *what;
    peer_update_fn *slot;
    // The address of the record pointer inside the object. The record is read through it, which
    // lets one table serve devices, units, families and addresses.
    struct rts_ifstate **owner;
  } const cases[] = {
      {"ifd 4", ifd_re_update, &four->ifd_ifstate},
      {"private ifl", ifl_re_update, &priv->ifl_ifstate},
      {"ifl of the local device", ifl_re_update, &local->ifl_ifstate},
      {"iff of the local device", iff_re_update, &local_inet->iff_ifstate},
      {"ifa of the local device", ifa_re_update, &local_addr->ifa_ifstate},
  };
  for (const skip_case &c : cases) {
    SCOPED_TRACE(c.what);
    struct rts_ifstate *rec = *c.owner;
    rec->rts_ifs_ident.flags &= static_cast<uint8_t>(~IFS_SLAVE_SEEN);
    // The flag is cleared and the chain set to wait at this very record, so any change seen
    // afterwards was made by the slot calls that follow.
    backup->peer_slave_next_ack = rec;
    // The line-card-chassis engine goes first. Had the backup gone first, the flag would already
    // be set and the chain moved, and nothing could be told from this call.
    EXPECT_EQ(c.slot(lcc, IFS_MSG_ADD, rec, c.owner), 1) << "consumed";
    EXPECT_EQ(backup->peer_slave_next_ack, rec) << "not the line-card engine's to move";
    EXPECT_FALSE(ack_seen(rec));
    EXPECT_EQ(c.slot(backup, IFS_MSG_ADD, rec, c.owner), 1);
    EXPECT_TRUE(ack_seen(rec)) << "acknowledged for the backup";
    EXPECT_NE(backup->peer_slave_next_ack, rec) << "the chain moved past it";
  }
  EXPECT_TRUE(heard(backup).empty());
  EXPECT_TRUE(heard(lcc).empty());
  // The same record offered while the chain waits elsewhere is not marked.
  ifd_t *other = device("ge-0/0/6", 4);
  other->ifd_ifstate->rts_ifs_ident.flags &= static_cast<uint8_t>(~IFS_SLAVE_SEEN);
  // Both devices have index 4, so this one is skipped as well. What differs from the loop is that
  // the chain waits at the other device's record: the slot still returns 1 but leaves the flag
  // clear.
  backup->peer_slave_next_ack = four->ifd_ifstate;
  EXPECT_EQ(ifd_re_update(backup, IFS_MSG_ADD, other->ifd_ifstate, &other->ifd_ifstate), 1);
  EXPECT_FALSE(ack_seen(other->ifd_ifstate));
}

// Deletes of devices and units sent to a line-card-chassis engine want its
// acknowledgement before it gets more; the backup's do not.
TEST_F(re_update_vector, DeletesWantAnAcknowledgementFromLineCardChassisEnginesOnly) {
  for (uint32_t type : {PFE_PEER_TYPE_SLAVE, PFE_PEER_TYPE_LCC_RE}) {
    SCOPED_TRACE(type);
    struct pfe_peer *p = engine(type, type == PFE_PEER_TYPE_LCC_RE ? 2 : 0);
    ifd_t *d = device(type == PFE_PEER_TYPE_LCC_RE ? "ge-0/1/1" : "ge-0/1/0", static_cast<uint16_t>(20 + type));
    ifl_t *l = unit(d, 0, 60 + type);
    // The records are kept in locals because the deletes come after the detach, when the slots get
    // the record alone and a null owner.
    struct rts_ifstate *lrec = l->ifl_ifstate, *drec = d->ifd_ifstate;
    seen(p, lrec);
    seen(p, drec);
    rts_ifl_ifstate_detach(l);
    rts_ifd_ifstate_detach(d);
    EXPECT_EQ(ifl_re_update(p, IFS_MSG_DEL, lrec, nullptr), 1);
    EXPECT_EQ(p->peer_ack_required, type == PFE_PEER_TYPE_LCC_RE ? 1 : 0);
    // Reset between the two deletes; otherwise the value left by the unit's delete would satisfy
    // the check on the device's.
    p->peer_ack_required = 0;
    EXPECT_EQ(ifd_re_update(p, IFS_MSG_DEL, drec, nullptr), 1);
    EXPECT_EQ(p->peer_ack_required, type == PFE_PEER_TYPE_LCC_RE ? 1 : 0);
    std::vector<re_heard> got = heard(p);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].subtype, RE_IFL_SUBTYPE);
    EXPECT_EQ(decode(got[0]).op, IFS_MSG_DEL);
    EXPECT_EQ(got[1].subtype, RE_IFD_SUBTYPE);
    EXPECT_EQ(decode(got[1]).op, IFS_MSG_DEL);
    EXPECT_EQ(decode(got[1]).handle, re_update_handle(drec));
    p->peer_ack_required = 0;
  }
}

// The unit and family messages, and a device that went down before its
// change was offered: the first is sent from the live object, the second
// from the record alone.
TEST_F(re_update_vector, UnitsAndFamiliesGoWithTheirOwnSubtypes) {
  struct pfe_peer *p = engine(PFE_PEER_TYPE_SLAVE);
  ifd_t *d = device("ge-0/2/0", 30);
  ifl_t *l = unit(d, 3, 70);
  iff_t *f = family(l, 2);
  EXPECT_EQ(ifl_re_update(p, IFS_MSG_ADD, l->ifl_ifstate, &l->ifl_ifstate), 1);
  EXPECT_EQ(iff_re_update(p, IFS_MSG_ADD, f->iff_ifstate, &f->iff_ifstate), 1);
  struct rts_ifstate *frec = f->iff_ifstate;
  seen(p, frec);
  rts_iff_ifstate_detach(f);
  EXPECT_EQ(iff_re_update(p, IFS_MSG_DEL, frec, nullptr), 1);
  // A null owner with an operation other than delete leaves nothing to build a message from, so
  // the record is consumed silently. Four calls therefore give three messages: unit add, family
  // add, family delete.
  EXPECT_EQ(iff_re_update(p, IFS_MSG_CHG, frec, nullptr), 1) << "gone and no delete: skipped";
  std::vector<re_heard> got = heard(p);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].subtype, RE_IFL_SUBTYPE);
  EXPECT_EQ(got[1].subtype, RE_IFF_SUBTYPE);
  EXPECT_EQ(got[2].subtype, RE_IFF_SUBTYPE);
  EXPECT_EQ(decode(got[0]).handle, re_update_handle(l->ifl_ifstate));
  EXPECT_EQ(decode(got[2]).op, IFS_MSG_DEL);
  EXPECT_EQ(decode(got[2]).handle, re_update_handle(frec));
}

// A routine result of 0 leaves the record with the peer's client and the
// proxy offers it again; a consumed one is gone for that client.
TEST_F(re_update_vector, PeerLayerDeliversThroughTheVector) {
  peer_update_fn *const *saved = peer_update_vectors[PFE_PEER_CLASS_RE];
  // peer_deliver_msg finds the slot through the table registered for the peer's class, so the
  // vector has to be registered before the record is delivered. The tests above that call a slot
  // directly do not need this.
  peer_update_vector_register(PFE_PEER_CLASS_RE, re_peer_update_vector);
  struct pfe_peer *p = engine(PFE_PEER_TYPE_SLAVE);
  ifd_t *d = device("ge-0/3/0", 31);
  ASSERT_NE(rts_ifstate_ops(d->ifd_ifstate, p->peer_ifs_client), 0) << "pending for the peer";
  EXPECT_EQ(peer_deliver_msg(p, d->ifd_ifstate), 1);
  // The work counters per object type start at PFE_WORK_PER_TYPE, with the type added as offset;
  // one delivered device counts once.
  EXPECT_EQ(p->peer_work[PFE_WORK_PER_TYPE + RTS_IFSTATE_IFD], 1u);
  std::vector<re_heard> got = heard(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subtype, RE_IFD_SUBTYPE);
  peer_update_vector_register(PFE_PEER_CLASS_RE, saved);
}

// ---- addresses ----

// The address record's state byte decides what an add or change sends:
// the address (3/112), its destination (3/124), both or neither.
TEST_F(re_update_if, AddressStateDecidesTheMessages) {
  struct pfe_peer *p = engine(PFE_PEER_TYPE_SLAVE);
  iff_t *f = family(unit(device("ge-0/4/0", 40), 0, 80), 2);
  struct state_case {
    const char *what;
    int op;
    // The byte before and after the call. In these cases 0x02 asks for the address on a change and
    // is cleared; 0x01 asks for the destination and turns into 0x08; 0x08 sends the destination
    // with an add and stays. 0x04 beside 0x02 holds the change back and leaves both bits. So a
    // change with 0x03 sends both messages and ends at 0x08.
    uint8_t state, after;
    std::vector<uint16_t> subtypes;
  } const cases[] = {
      {"add", IFS_MSG_ADD, 0x00, 0x00, {RE_IFA_SUBTYPE}},
      {"add with the destination", IFS_MSG_ADD, 0x08, 0x08, {RE_IFA_SUBTYPE, RE_IFDEST_SUBTYPE}},
      {"add with the destination pending", IFS_MSG_ADD, 0x01, 0x08, {RE_IFA_SUBTYPE, RE_IFDEST_SUBTYPE}},
      {"change", IFS_MSG_CHG, 0x02, 0x00, {RE_IFA_SUBTYPE}},
      {"change of the local side only", IFS_MSG_CHG, 0x06, 0x06, {}},
      {"change without a mark", IFS_MSG_CHG, 0x00, 0x00, {}},
      {"change of the destination", IFS_MSG_CHG, 0x01, 0x08, {RE_IFDEST_SUBTYPE}},
      {"change of both", IFS_MSG_CHG, 0x03, 0x08, {RE_IFA_SUBTYPE, RE_IFDEST_SUBTYPE}},
      {"unknown operation", 4, 0x0b, 0x0b, {}},
  };
  for (const state_case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new address, so marks left by one case cannot reach the next.
    ifa_t *a = address(f);
    uint8_t *state = rts_ifa_ifstate_state(a->ifa_ifstate);
    *state = c.state;
    // The log keeps lines from earlier cases, so the difference is compared and not the total.
    const int logged_before = log_count("ifa_re_update: msg and msg2 are both NULL\n");
    EXPECT_EQ(ifa_re_update(p, c.op, a->ifa_ifstate, &a->ifa_ifstate), 1);
    EXPECT_EQ(*state, c.after);
    std::vector<re_heard> got = heard(p);
    std::vector<uint16_t> subtypes;
    for (const re_heard &h : got) {
      subtypes.push_back(h.subtype);
      EXPECT_EQ(decode(h).handle, re_update_handle(a->ifa_ifstate));
    }
    // The comparison includes the order: where both are sent, the address has to arrive before its
    // destination.
    EXPECT_EQ(subtypes, c.subtypes);
    // Sending nothing is logged for an add or change only. Operation 4 sends nothing either, but
    // it must leave the log as well as the state byte alone.
    const bool none = c.subtypes.empty() && c.op != 4;
    EXPECT_EQ(log_count("ifa_re_update: msg and msg2 are both NULL\n") - logged_before, none ? 1 : 0);
  }
}

// While another routing-engine client still has the change to read, the
// marks stay for it.
TEST_F(re_update_if, AddressMarksStayWhileAnotherEngineHasTheChangePending) {
  struct pfe_peer *p = engine(PFE_PEER_TYPE_SLAVE);
  iff_t *f = family(unit(device("ge-0/4/1", 41), 0, 81), 2);
  ifa_t *a = address(f);
  struct rts_ifcl *other = engine(PFE_PEER_TYPE_LCC_RE, 6)->peer_ifs_client;
  // The change is raised after the second engine's client exists, so that it is pending for that
  // client too; the next line makes sure of it.
  rts_ifstate_chg(a->ifa_ifstate, nullptr, 0);
  ASSERT_NE(rts_ifstate_ops_per_client(a->ifa_ifstate, IFS_OP_CHG, other->rts_ifcl_id), 0);
  uint8_t *state = rts_ifa_ifstate_state(a->ifa_ifstate);
  *state = 0x03;
  EXPECT_EQ(ifa_re_update(p, IFS_MSG_CHG, a->ifa_ifstate, &a->ifa_ifstate), 1);
  EXPECT_EQ(*state, 0x03) << "both marks wait for the other client";
  EXPECT_EQ(heard(p).size(), 2u);
  rts_ifstate_clear_ops(a->ifa_ifstate, other);
  // The marks were still set, so this call sends both messages again before it turns 0x03 into
  // 0x08.
  EXPECT_EQ(ifa_re_update(p, IFS_MSG_CHG, a->ifa_ifstate, &a->ifa_ifstate), 1);
  EXPECT_EQ(*state, 0x08) << "the last reader clears them; the destination goes with the next add";
}

// State 0x09 holds 0x01 and 0x08, either of which brings out the destination on an add. A delete
// ignores them and sends one message.
TEST_F(re_update_if, AddressDeleteSendsTheAddressOnly) {
  struct pfe_peer *p = engine(PFE_PEER_TYPE_SLAVE);
  ifa_t *a = address(family(unit(device("ge-0/4/2", 42), 0, 82), 2));
  struct rts_ifstate *rec = a->ifa_ifstate;
  *rts_ifa_ifstate_state(rec) = 0x09;
  seen(p, rec);
  rts_ifa_ifstate_detach(a);
  EXPECT_EQ(ifa_re_update(p, IFS_MSG_DEL, rec, nullptr), 1);
  std::vector<re_heard> got = heard(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subtype, RE_IFA_SUBTYPE);
  EXPECT_EQ(decode(got[0]).op, IFS_MSG_DEL);
}

// ---- IPsec SAs ----

class re_update_if_sa : public ReUpdate {
 protected:
  void SetUp() override {
    ReUpdate::SetUp();
    // The SADB methods stay registered from one test to the next, so they are set up only when
    // none are there yet.
    if (rts_ifstate_methods_of(RTS_IFS_SADB) == nullptr) rts_ipsec_ifstate_init(nullptr);
    saved_fips_ = fips_level;
  }
  void TearDown() override {
    // SAs that a test has detached itself have a null sa_ifs and are passed over. The rest are
    // detached while their memory still exists, before sas_ frees it.
    for (auto &sa : sas_)
      if (sa->sa_ifs != nullptr) (void)rts_sadb_ifstate_detach(sa.get());
    fips_level = saved_fips_;
    ReUpdate::TearDown();
  }
  struct ipsec_sa *sa(uint16_t type, uint16_t index) {
    // Each SA is allocated on its own, so the pointers handed out stay valid when the vector
    // grows.
    auto &s = sas_.emplace_back(std::make_unique<struct ipsec_sa>());
    *s = {};
    s->sa_index = index;
    s->sa_type = type;
    s->sa_dir = 2;
    s->sa_proto = 50;
    s->sa_spi = htonl(0x1234);
    // EXPECT is used because googletest's ASSERT macros return without a value, which a function
    // returning a pointer does not allow.
    EXPECT_EQ(rts_sadb_ifstate_attach(s.get()), 0);
    return s.get();
  }
  std::vector<std::unique_ptr<struct ipsec_sa>> sas_;
  int saved_fips_ = 0;
};

TEST_F(re_update_if_sa, LegacyMessageWithTheHandleAtByte24) {
  struct pfe_peer *p = engine(PFE_PEER_TYPE_SLAVE);
  struct ipsec_sa *s = sa(1, 7);
  EXPECT_EQ(sadb_re_update(p, IFS_MSG_ADD, s->sa_ifs, &s->sa_ifs), 1);
  std::vector<re_heard> got = heard(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, RE_IPC_IF);
  EXPECT_EQ(got[0].subtype, RE_SADB_SUBTYPE);
  // The body is the SA message for replication with the handle written in.
  bytes want(rts_sadbmlen(s, 1));
  // The length written must equal the length announced; otherwise the comparison below would
  // include bytes that were never filled in.
  ASSERT_EQ(rts_sadbmput(IFS_MSG_ADD, 0, s, want.data(), 1), want.size());
  const uint32_t handle = re_update_handle(s->sa_ifs);
  memcpy(want.data() + RE_LEGACY_HANDLE_OFFSET, &handle, 4);
  EXPECT_EQ(got[0].body, want);
  // On a little-endian host htonl(0x1234) is stored as 0x34120000, and swapped it becomes
  // 0x00001234, the value expected at byte 56.
  EXPECT_EQ(got[0].word(56), __builtin_bswap32(s->sa_spi)) << "the SPI byte-swapped for replication";
  // The delete comes from the record's identity.
  struct rts_ifstate *rec = s->sa_ifs;
  seen(p, rec);
  ASSERT_EQ(rts_sadb_ifstate_detach(s), 0);
  EXPECT_EQ(sadb_re_update(p, IFS_MSG_DEL, rec, nullptr), 1);
  got = heard(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subtype, RE_SADB_SUBTYPE);
  EXPECT_EQ(got[0].word(RE_LEGACY_HANDLE_OFFSET), re_update_handle(rec));
}

// Each case has one reason to be skipped: the FIPS level, an SA of type 4, or a change operation.
// The first and third use the same SA, so its flag is cleared again on each pass.
TEST_F(re_update_if_sa, NeverUnderFipsNorPrivateNorChanges) {
  struct pfe_peer *p = engine(PFE_PEER_TYPE_SLAVE);
  struct ipsec_sa *plain = sa(1, 8), *priv = sa(4, 9);
  struct {
    const char *what;
    int fips, op;
    struct ipsec_sa *s;
  } const cases[] = {
      {"FIPS level 1", 1, IFS_MSG_ADD, plain},
      {"private SA", 0, IFS_MSG_ADD, priv},
      {"change", 0, IFS_MSG_CHG, plain},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fips_level = c.fips;
    p->peer_slave_next_ack = c.s->sa_ifs;
    c.s->sa_ifs->rts_ifs_ident.flags &= static_cast<uint8_t>(~IFS_SLAVE_SEEN);
    EXPECT_EQ(sadb_re_update(p, c.op, c.s->sa_ifs, &c.s->sa_ifs), 1);
    EXPECT_TRUE(heard(p).empty());
    EXPECT_TRUE(ack_seen(c.s->sa_ifs)) << "skipped, so the backup's chain moves on";
  }
}

// ---- ATM circuits ----

TEST_F(re_update_if, CircuitDeleteReachesThePeerAsADelete) {
  struct pfe_peer *p = engine(PFE_PEER_TYPE_SLAVE);
  ifl_t *l = unit(device("at-0/0/0", 43), 0, 83);
  static struct ifvc vc;
  // The circuit is static and keeps its contents when the test is repeated in one process, so it
  // is emptied first.
  vc = {};
  vc.ifvc_ifl = l;
  vc.ifvc_num = 5;
  rts_ifvc_ifstate_attach(&vc);
  struct rts_ifstate *rec = vc.ifvc_ifstate;
  EXPECT_EQ(ifvc_re_update(p, IFS_MSG_ADD, rec, &vc.ifvc_ifstate), 1);
  // The call returns 1 as for a sent record, but no message follows: the three calls give two
  // messages, the add and the delete.
  EXPECT_EQ(ifvc_re_update(p, 4, rec, &vc.ifvc_ifstate), 1) << "no other operation is sent";
  seen(p, rec);
  rts_ifvc_ifstate_detach(&vc);
  EXPECT_EQ(ifvc_re_update(p, IFS_MSG_DEL, rec, nullptr), 1);
  std::vector<re_heard> got = heard(p);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].subtype, RE_IFVC_SUBTYPE);
  EXPECT_EQ(decode(got[0]).op, IFS_MSG_ADD);
  EXPECT_EQ(got[1].subtype, RE_IFVC_SUBTYPE);
  EXPECT_EQ(decode(got[1]).op, IFS_MSG_DEL);
  EXPECT_EQ(decode(got[1]).handle, re_update_handle(rec));
}

// ---- the backup engine's slots ----

TEST_F(re_update_if, BackupSlotsHandAggregatesToTheirDrivers) {
  agg_ifl_calls.clear();
  agg_iff_calls.clear();
  ifl_t *bundle = unit(device("ae0", 44, 29), 0, 84);
  ifl_t *plain = unit(device("ge-0/5/0", 45, 1), 0, 85);
  for (ifl_t *l : {bundle, plain})
    EXPECT_EQ(ifl_slave_re_update(nullptr, IFS_MSG_ADD, l->ifl_ifstate, &l->ifl_ifstate), 1);
  // The bundle would go to the driver if its owner were given; with a null owner the slot returns
  // 1 without a call, so the count stays at one.
  EXPECT_EQ(ifl_slave_re_update(nullptr, IFS_MSG_CHG, bundle->ifl_ifstate, nullptr), 1) << "gone: nothing";
  ASSERT_EQ(agg_ifl_calls.size(), 1u);
  EXPECT_EQ(agg_ifl_calls[0].object, bundle);
  // Both families sit on the plain unit, so the family number decides here: 45 goes to the
  // aggregate driver and 2 does not.
  iff_t *member = family(plain, 45), *inet = family(plain, 2);
  for (iff_t *f : {member, inet})
    EXPECT_EQ(iff_slave_re_update(nullptr, IFS_MSG_CHG, f->iff_ifstate, &f->iff_ifstate), 1);
  ASSERT_EQ(agg_iff_calls.size(), 1u);
  EXPECT_EQ(agg_iff_calls[0].object, member);
  EXPECT_EQ(agg_iff_calls[0].op, IFS_MSG_CHG);
}

}  // namespace
}  // namespace tnpt
