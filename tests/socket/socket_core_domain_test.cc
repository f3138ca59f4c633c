// Protocol domains: lookups by type and by protocol with the routing and
// raw fallbacks, protocols registered into spare entries and taken out
// again, the defaults an entry's requests receive, control events, the
// header sizes and their fatal limit, the early-registration warning, and
// the two protocol timers. Test domains stand in for the routing (17) and
// internet (2) families.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "socket_core_support.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/systm.h"

// The timer test moves these counters and calls softclock() by hand, so no real clock is involved.
extern "C" int ticks;
extern "C" int softticks;
extern "C" void softclock(void *);

namespace sockt {
namespace {

// The two control handlers below append here in call order, and SetUp() empties it before each
// test.
std::vector<std::string> events;

// Notes the command and whether a parameter came with it, so a test can tell a call through
// pfctlinput2() with a parameter from one through pfctlinput(). The address is ignored.
void ctl_route(int cmd, struct sockaddr *sa, void *param) {
  events.push_back("route " + std::to_string(cmd) + (param != nullptr ? " param" : ""));
}
void ctl_inet(int cmd, struct sockaddr *sa, void *param) {
  events.push_back("inet " + std::to_string(cmd) + (param != nullptr ? " param" : ""));
}
// Tick values at which the two timer handlers ran; the timer test reads the intervals off these
// lists.
std::vector<int> fast_at, slow_at;
void fast() { fast_at.push_back(ticks); }
void slow() { slow_at.push_back(ticks); }
int inits;
void count_init() { inits++; }

int attach_ok(struct socket *, int, struct thread *) { return 0; }
int rcvd_own(struct socket *, int) { return 0; }

struct pr_usrreqs plain_usrreqs = {.pru_attach = attach_ok};

// Declared ahead because tables and domains point at each other: an entry names its domain, and
// the domain names its table.
extern struct domain routedom, inetdom, dupdom;

// Tests name entries by index, so the order matters. Entry 0, with protocol 0, is what the routing
// fallback returns, and it also carries the two timer handlers.
struct protosw routesw[] = {
    {.pr_type = SOCK_RAW, .pr_domain = &routedom, .pr_protocol = 0, .pr_ctlinput = ctl_route,
     .pr_fasttimo = fast, .pr_slowtimo = slow, .pr_usrreqs = &plain_usrreqs},
    {.pr_type = SOCK_DGRAM, .pr_domain = &routedom, .pr_protocol = 3, .pr_usrreqs = &plain_usrreqs},
};
// Entries 2 and 4 are both raw with protocol 0, so a test can see that the first one wins. Entries
// 5 and 6 are spares for pf_proto_register() to fill. A new entry must not shift these indexes,
// and the end pointer in inetdom must grow with the table.
struct protosw inetsw[] = {
    {.pr_type = SOCK_STREAM, .pr_domain = &inetdom, .pr_protocol = 6, .pr_ctlinput = ctl_inet,
     .pr_usrreqs = &plain_usrreqs},
    {.pr_type = SOCK_DGRAM, .pr_domain = &inetdom, .pr_protocol = 17, .pr_usrreqs = &plain_usrreqs},
    {.pr_type = SOCK_RAW, .pr_domain = &inetdom, .pr_protocol = 0, .pr_usrreqs = &plain_usrreqs},
    {.pr_type = SOCK_RAW, .pr_domain = &inetdom, .pr_protocol = 1, .pr_usrreqs = &plain_usrreqs},
    {.pr_type = SOCK_RAW, .pr_domain = &inetdom, .pr_protocol = 0, .pr_usrreqs = &plain_usrreqs},
    {.pr_type = 0, .pr_domain = &inetdom, .pr_protocol = PROTO_SPACER, .pr_usrreqs = &nousrreqs},
    {.pr_type = 0, .pr_domain = &inetdom, .pr_protocol = PROTO_SPACER, .pr_usrreqs = &nousrreqs},
};
// Two entries alike in type and protocol make a removal ambiguous, which pf_proto_unregister()
// must answer with EMLINK.
struct protosw dupsw[] = {
    {.pr_type = SOCK_DGRAM, .pr_domain = &dupdom, .pr_protocol = 9, .pr_usrreqs = &plain_usrreqs},
    {.pr_type = SOCK_DGRAM, .pr_domain = &dupdom, .pr_protocol = 9, .pr_usrreqs = &plain_usrreqs},
};
// The end pointer is one past the last entry: routesw + 2 for entries 0 and 1.
struct domain routedom = {.dom_family = AF_ROUTE, .dom_name = "route", .dom_protosw = routesw,
                          .dom_protoswNPROTOSW = routesw + 2};
struct domain inetdom = {.dom_family = AF_INET, .dom_name = "internet", .dom_protosw = inetsw,
                         .dom_protoswNPROTOSW = inetsw + 7};
struct domain dupdom = {.dom_family = 45, .dom_name = "dup", .dom_protosw = dupsw, .dom_protoswNPROTOSW = dupsw + 2};

// Runs as the statement of a death test, so the child process takes the panic and the changed
// max_protohdr goes away with it.
void add_with_protohdr(int protohdr) {
  max_protohdr = protohdr;
  static struct domain big = {.dom_family = 47, .dom_name = "big"};
  net_add_domain(&big);
}

class socket_domain : public SocketTest {
 protected:
  // The base SetUp() has to come first because it runs domaininit(), and a domain added before
  // that draws a warning. The domains are globals that stay registered, so they are added once per
  // process and not once per test.
  void SetUp() override {
    SocketTest::SetUp();
    static bool added;
    if (!added) {
      added = true;
      for (struct domain *dp : {&routedom, &inetdom, &dupdom}) net_add_domain(dp);
    }
    events.clear();
  }
};

// Routing falls back whatever the type: protocol 5 as a datagram still yields the raw entry 0. In
// the internet family the fallback is for raw requests, so protocol 99 gives entry 2 when raw and
// null as a datagram.
TEST_F(socket_domain, LookupsByProtocolFallBackForRoutingAndRaw) {
  struct case_ {
    const char *name;
    int family, protocol, type;
    const struct protosw *want;
  } const cases[] = {
      {"routing: any protocol, any type, gets the default", AF_ROUTE, 5, SOCK_DGRAM, &routesw[0]},
      {"routing: exact", AF_ROUTE, 3, SOCK_DGRAM, &routesw[1]},
      {"raw default", AF_INET, 0, SOCK_RAW, &inetsw[2]},
      {"raw, unknown protocol: the first raw default", AF_INET, 99, SOCK_RAW, &inetsw[2]},
      {"raw exact", AF_INET, 1, SOCK_RAW, &inetsw[3]},
      {"datagram, unknown protocol", AF_INET, 99, SOCK_DGRAM, nullptr},
      {"a protocol of another type", AF_INET, 6, SOCK_DGRAM, nullptr},
      {"datagram exact", AF_INET, 17, SOCK_DGRAM, &inetsw[1]},
      {"family 0", 0, 0, SOCK_RAW, nullptr},
      {"no such family", 33, 0, SOCK_RAW, nullptr},
  };
  // Pointers are compared, not contents, because entries 2 and 4 of inetsw have the same type and
  // protocol.
  for (const auto &c : cases) EXPECT_EQ(pffindproto(c.family, c.protocol, c.type), c.want) << c.name;
}

// Type 0 must find nothing, although the two spares carry pr_type 0.
TEST_F(socket_domain, LookupsByTypeTakeTheFirstEntryAndSkipSpares) {
  struct case_ {
    int family, type;
    const struct protosw *want;
  } const cases[] = {{AF_INET, SOCK_RAW, &inetsw[2]}, {AF_INET, SOCK_STREAM, &inetsw[0]},
                     {AF_INET, SOCK_SEQPACKET, nullptr}, {AF_INET, 0, nullptr},
                     {AF_ROUTE, SOCK_DGRAM, &routesw[1]}, {33, SOCK_DGRAM, nullptr}};
  for (const auto &c : cases) EXPECT_EQ(pffindtype(c.family, c.type), c.want) << c.family << "/" << c.type;
}

TEST_F(socket_domain, RegistrationRefusals) {
  struct pr_usrreqs u = {.pru_attach = attach_ok};
  struct case_ {
    const char *name;
    int family;
    struct protosw pr;
    int error;
  } const cases[] = {
      {"family 0", 0, {.pr_type = SOCK_DGRAM, .pr_protocol = 40, .pr_usrreqs = &u}, EPFNOSUPPORT},
      {"type 0", AF_INET, {.pr_type = 0, .pr_protocol = 40, .pr_usrreqs = &u}, EPROTOTYPE},
      {"protocol 0", AF_INET, {.pr_type = SOCK_DGRAM, .pr_protocol = 0, .pr_usrreqs = &u}, EPROTONOSUPPORT},
      {"no requests", AF_INET, {.pr_type = SOCK_DGRAM, .pr_protocol = 40}, ENXIO},
      {"no such family", 33, {.pr_type = SOCK_DGRAM, .pr_protocol = 40, .pr_usrreqs = &u}, EPFNOSUPPORT},
      {"already there", AF_INET, {.pr_type = SOCK_DGRAM, .pr_protocol = 17, .pr_usrreqs = &u}, EEXIST},
  };
  for (const auto &c : cases) {
    // The case table is const while registration takes a modifiable entry, so each case hands in a
    // copy.
    struct protosw pr = c.pr;
    EXPECT_EQ(pf_proto_register(c.family, &pr), c.error) << c.name;
    EXPECT_EQ(inetsw[5].pr_protocol, PROTO_SPACER) << c.name << ": the spare is untouched";
  }
  struct ucase {
    const char *name;
    int family, protocol, type;
    int error;
  } const ucases[] = {
      {"family 0", 0, 17, SOCK_DGRAM, EPFNOSUPPORT},     {"protocol 0", AF_INET, 0, SOCK_DGRAM, EPROTONOSUPPORT},
      {"type 0", AF_INET, 17, 0, EPROTOTYPE},            {"no such family", 33, 17, SOCK_DGRAM, EPFNOSUPPORT},
      {"none", AF_INET, 40, SOCK_DGRAM, EPROTONOSUPPORT}, {"two alike", 45, 9, SOCK_DGRAM, EMLINK},
  };
  for (const auto &c : ucases) EXPECT_EQ(pf_proto_unregister(c.family, c.protocol, c.type), c.error) << c.name;
  // The refusal must come before anything is cleared, so the first twin still has its protocol.
  EXPECT_EQ(dupsw[0].pr_protocol, 9);
}

TEST_F(socket_domain, SpareEntriesAreFilledAndGivenBackInPlace) {
  struct pr_usrreqs u = {.pru_attach = attach_ok, .pru_rcvd = rcvd_own};
  inits = 0;
  struct protosw a = {.pr_type = SOCK_DGRAM, .pr_protocol = 50, .pr_flags = PR_ATOMIC, .pr_init = count_init,
                      .pr_usrreqs = &u};
  struct protosw b = {.pr_type = SOCK_DGRAM, .pr_protocol = 51, .pr_usrreqs = &u};
  struct protosw c = {.pr_type = SOCK_DGRAM, .pr_protocol = 52, .pr_usrreqs = &u};
  // Registration copies the entry into the first spare and runs its pr_init once. The lookup below
  // therefore returns the table slot and not the address of a.
  ASSERT_EQ(pf_proto_register(AF_INET, &a), 0);
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(pffindproto(AF_INET, 50, SOCK_DGRAM), &inetsw[5]);
  // The caller left pr_domain null; registration filled it in.
  EXPECT_EQ(inetsw[5].pr_domain, &inetdom);
  EXPECT_EQ(inetsw[5].pr_flags, PR_ATOMIC);
  ASSERT_EQ(pf_proto_register(AF_INET, &b), 0);
  EXPECT_EQ(pffindproto(AF_INET, 51, SOCK_DGRAM), &inetsw[6]);
  // Both spares are taken by now, so a third protocol has no slot to go to.
  EXPECT_EQ(pf_proto_register(AF_INET, &c), ENOMEM);

  // The requests it left empty were given the defaults, except those a
  // protocol must have (abort, attach, bind, detach, ...).
  EXPECT_EQ(u.pru_rcvd, rcvd_own);
  EXPECT_EQ(u.pru_accept, pru_accept_notsupp);
  EXPECT_EQ(u.pru_connect2, pru_connect2_notsupp);
  EXPECT_EQ(u.pru_rcvoob, pru_rcvoob_notsupp);
  EXPECT_EQ(u.pru_sense, pru_sense_null);
  EXPECT_EQ(u.pru_sosend, sosend);
  EXPECT_EQ(u.pru_soreceive, soreceive);
  EXPECT_EQ(u.pru_sosetlabel, pru_sosetlabel_null);
  EXPECT_EQ(u.pru_abort, nullptr);
  EXPECT_EQ(u.pru_bind, nullptr);
  EXPECT_EQ(u.pru_send, nullptr);

  // Removal turns the slot back into a spare: type 0, the spacer protocol and the refusing
  // requests, with the domain pointer kept so that the slot can be filled again.
  ASSERT_EQ(pf_proto_unregister(AF_INET, 50, SOCK_DGRAM), 0);
  EXPECT_EQ(inetsw[5].pr_type, 0);
  EXPECT_EQ(inetsw[5].pr_protocol, PROTO_SPACER);
  EXPECT_EQ(inetsw[5].pr_flags, 0);
  EXPECT_EQ(inetsw[5].pr_init, nullptr);
  EXPECT_EQ(inetsw[5].pr_usrreqs, &nousrreqs);
  EXPECT_EQ(inetsw[5].pr_domain, &inetdom);
  EXPECT_EQ(pffindproto(AF_INET, 50, SOCK_DGRAM), nullptr);
  ASSERT_EQ(pf_proto_register(AF_INET, &c), 0);
  EXPECT_EQ(pffindproto(AF_INET, 52, SOCK_DGRAM), &inetsw[5]) << "the freed entry is used again";
  // The tables outlive this test. Both slots are given back so that other tests find their spares
  // and no entry still points at the local u.
  EXPECT_EQ(pf_proto_unregister(AF_INET, 52, SOCK_DGRAM), 0);
  EXPECT_EQ(pf_proto_unregister(AF_INET, 51, SOCK_DGRAM), 0);
}

TEST_F(socket_domain, ControlEventsReachTheirFamilies) {
  struct sockaddr route = {.sa_len = 4, .sa_family = AF_ROUTE};
  int param;
  // Without an address there is no family to pick, so no handler runs.
  pfctlinput2(6, nullptr, &param);
  EXPECT_TRUE(events.empty());
  pfctlinput2(7, &route, &param);
  EXPECT_EQ(events, std::vector<std::string>{"route 7 param"});
  events.clear();
  // This variant goes to the handlers of both families, whatever the address says, and passes no
  // parameter.
  pfctlinput(5, &route);
  // Sorted so that the check does not depend on the order of the domain list.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"inet 5", "route 5"}));
}

TEST_F(socket_domain, HeaderSizesFollowTheLargestProtocolHeader) {
  EXPECT_EQ(max_linkhdr, 16);
  EXPECT_EQ(max_hdr, 16 + max_protohdr);
  EXPECT_EQ(max_datalen, MHDRLEN - max_hdr);
  // The sizes are recomputed when a domain is added, so changing max_protohdr has no effect until
  // net_add_domain() runs. With 40 the header total is 16 + 40 = 56, and 148 bytes of data remain
  // out of an MHDRLEN of 204.
  int saved = max_protohdr;
  max_protohdr = 40;
  // Static because the domain stays on the list after the test returns.
  static struct domain empty = {.dom_family = 46, .dom_name = "empty"};
  net_add_domain(&empty);
  EXPECT_EQ(max_hdr, 56);
  EXPECT_EQ(max_datalen, 148);
  max_protohdr = saved;
  // 16 + (MHDRLEN - 16) uses up the whole header mbuf, leaving a max_datalen of 0, the first value
  // that is fatal.
  EXPECT_DEATH(add_with_protohdr(MHDRLEN - 16), "panic: net_init_domain: max_datalen < 1");
}

TEST_F(socket_domain, ADomainAddedBeforeStartUpIsWarnedOfAndStillWorks) {
  // Discards output left from earlier, so that the comparison below sees the warning alone.
  take_kout();
  int saved = domain_init_status;
  domain_init_status = DOMAIN_INIT_NONE;
  static struct protosw earlysw[] = {{.pr_type = SOCK_DGRAM, .pr_protocol = 1, .pr_usrreqs = &plain_usrreqs}};
  static struct domain early = {.dom_family = 48, .dom_name = "early", .dom_protosw = earlysw,
                                .dom_protoswNPROTOSW = earlysw + 1};
  // The table is defined before the domain it belongs to, so this link is made at run time.
  earlysw[0].pr_domain = &early;
  net_add_domain(&early);
  // Put back before the checks, so that later tests do not run with the early status.
  domain_init_status = saved;
  EXPECT_EQ(take_kout(), "WARNING: attempt to net_add_domain(early) before domaininit()\n");
  EXPECT_EQ(pffindtype(48, SOCK_DGRAM), &earlysw[0]);
}

// Last: the timers stay armed on this binary's callout wheel.
TEST_F(socket_domain, TimersRunEveryFifthAndEveryHalfSecond) {
  fast_at.clear();
  slow_at.clear();
  domainfinalize(nullptr);
  EXPECT_EQ(domain_init_status, DOMAIN_INIT_FINAL);
  int start = ticks;
  for (int i = 0; i < 1001; i++) {
    // Starting one tick behind gives softclock() a single tick to process on each pass.
    softticks = ticks;
    ticks++;
    softclock(nullptr);
  }
  // Both handlers first run one tick after arming, then 200 and 500 ticks apart. The 1001 passes
  // are just enough to include the sixth fast run and the third slow one.
  EXPECT_EQ(fast_at, (std::vector<int>{start + 1, start + 201, start + 401, start + 601, start + 801, start + 1001}));
  EXPECT_EQ(slow_at, (std::vector<int>{start + 1, start + 501, start + 1001}));
}

}  // namespace
}  // namespace sockt
