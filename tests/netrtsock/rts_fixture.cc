/*
 * Prepares the state that each routing-socket case starts from and the requests it sends. SetUp
 * adds the route domain once per process, resets shared kernel state, then records the log length,
 * counts and spare buffers that TearDown and the log queries measure against. Cases open sockets
 * with rts(), send images from legacy() through put_msg() and drain answers with records(). These
 * calls share fixed user-memory areas, so data there lasts only until the area is used again.
 */
#include "support/re_roles.h"
#include "rts_fixture.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "sys/domain.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/ucred.h"

extern "C" {
extern struct domain routedomain;
void net_add_domain(void *);
extern uint32_t peer_update_synchronous_calls;
}

namespace rtst {

bytes legacy(int type, int op, uint32_t len, int version, uint32_t seq) {
  bytes b(len, 0);
  struct rts_hdr_legacy h = {};
  // A negative version takes the one in the table: type 2 reads row 3, and a type past the table
  // falls back to row 0.
  h.rtm_version = static_cast<uint8_t>(version < 0 ? rts_versions[type + 1 < RTM_N_ROWS ? type + 1 : 0] : version);
  h.rtm_type = static_cast<uint8_t>(type);
  h.rtm_op = static_cast<uint8_t>(op);
  h.rtm_len = len;
  h.rtm_seq = seq;
  h.rtm_fixlen = RTS_HDR_LEN;
  // A len below the header size cuts the header short instead of writing past b, so truncated
  // requests can be built.
  memcpy(b.data(), &h, len < sizeof h ? len : sizeof h);
  return b;
}

struct rts_hdr_legacy hdr_of(const bytes &b) {
  struct rts_hdr_legacy h = {};
  memcpy(&h, b.data(), b.size() < sizeof h ? b.size() : sizeof h);
  return h;
}

void Rts::SetUp() {
  SockCall::SetUp();
  static bool added;
  if (!added) {
    added = true;
    net_add_domain(&routedomain);
    rts_filter_kern_init(nullptr);
  }
  set_re_roles(1, 0);
  qrv_cap_p->replica = 0;
  rts_veto = nullptr;
  for (int t = 0; t < RTM_N_TYPES; t++)
    while (rts_msg_locked(t) == 1) rts_msg_unlock(t);
  for (int t = 0; t < RTM_N_ROWS; t++) rts_msgproc_set(t, nullptr, nullptr);
  for (int k = 0; k < RTM_N_KINDS; k++) rts_kind_reg_set(k, nullptr);
  rts_rtcb_filter_fail_log = 0;
  own_pid_ = td()->td_proc->p_pid;
  // Taken after the resets above, so nothing they log is counted against the case.
  log_start_ = kmem::log().size();
  start_ = now();
  spares0_ = rtsm_spares();
}

void Rts::TearDown() {
  td()->td_proc->p_pid = own_pid_;
  scall::sock_cred()->cr_uid = 1001;
  // The message memory's spare buffers outlive a case.
  start_.mbufs += static_cast<uint32_t>(rtsm_spares() - spares0_);
  // With 2 spares at the start and 5 now, both baselines rise by 3; this must come before the base
  // TearDown.
  start_.clusters += static_cast<uint32_t>(rtsm_spares() - spares0_);
  SockCall::TearDown();
}

int Rts::rts(bool root, pid_t pid, int proto) {
  scall::sock_cred()->cr_uid = root ? 0 : 1001;
  td()->td_proc->p_pid = pid != 0 ? pid : own_pid_;
  int fd = sc(sys_socket, {AF_ROUTE, SOCK_SEQPACKET, static_cast<uint32_t>(proto)});
  // The identity goes back at once, so later calls on the socket run as the ordinary user in the
  // fixture's process, whoever opened it.
  td()->td_proc->p_pid = own_pid_;
  scall::sock_cred()->cr_uid = 1001;
  EXPECT_GE(fd, 0);
  return fd;
}

int Rts::put_msg(int fd, const bytes &msg) {
  put(kMsgBuf, msg.data(), msg.size());
  int r = sc(sys_sendto, {static_cast<uint32_t>(fd), ua(kMsgBuf), static_cast<uint32_t>(msg.size()), 0, 0, 0});
  return r < 0 ? r : 0;
}

std::vector<bytes> Rts::records(int fd) {
  std::vector<bytes> out;
  for (;;) {
    // 0x8000 bytes from kRecvBuf end exactly where kProgBuf begins, so a long record cannot
    // overwrite a filter program.
    int n = sc(sys_recvfrom, {static_cast<uint32_t>(fd), ua(kRecvBuf), 0x8000, MSG_DONTWAIT, 0, 0});
    if (n < 0) break;
    out.emplace_back(mem(kRecvBuf), mem(kRecvBuf) + n);
  }
  return out;
}

int Rts::setopt(int fd, int name, const void *v, uint32_t len) {
  put(kOptBuf, v, len);
  return sc(sys_setsockopt, {static_cast<uint32_t>(fd), AF_ROUTE, static_cast<uint32_t>(name), ua(kOptBuf), len});
}

int Rts::getopt(int fd, int name, void *v, uint32_t *len) {
  put(kOptBuf, v, *len);
  // The length word sits 0x400 above the value, so an option longer than 1024 bytes would run into
  // it.
  put_val<uint32_t>(kOptBuf + 0x400, *len);
  int r = sc(sys_getsockopt,
             {static_cast<uint32_t>(fd), AF_ROUTE, static_cast<uint32_t>(name), ua(kOptBuf), ua(kOptBuf + 0x400)});
  *len = get<uint32_t>(kOptBuf + 0x400);
  memcpy(v, mem(kOptBuf), *len);
  return r;
}

std::string Rts::log_text() const {
  std::string s;
  for (size_t i = log_start_; i < kmem::log().size(); i++) s += kmem::log()[i].second;
  return s;
}

int Rts::log_count(const std::string &needle) const {
  int n = 0;
  for (size_t i = log_start_; i < kmem::log().size(); i++)
    if (kmem::log()[i].second.find(needle) != std::string::npos) n++;
  return n;
}

bool Rts::logged(const std::string &needle) const { return log_count(needle) > 0; }

uint32_t prog_builder::entry(uint16_t type, const void *value, uint32_t vlen, uint32_t skip, uint32_t polarity,
                             uint32_t arg) {
  uint32_t off = static_cast<uint32_t>(b.size());
  struct rts_filter_entry e = {};
  e.rfe_skip = skip;
  e.rfe_polarity = polarity;
  e.rfe_arg = arg;
  e.rfe_type = type;
  // The length leaves out the padding added below, which fills a program of 37 bytes up to 48 so
  // that the next entry starts on a 16-byte boundary.
  e.rfe_len = static_cast<uint16_t>(sizeof e + vlen);
  b.insert(b.end(), reinterpret_cast<uint8_t *>(&e), reinterpret_cast<uint8_t *>(&e) + sizeof e);
  if (vlen != 0) b.insert(b.end(), static_cast<const uint8_t *>(value), static_cast<const uint8_t *>(value) + vlen);
  b.resize((b.size() + 15) & ~size_t{15}, 0);
  return off;
}

void prog_builder::skip(uint32_t at, uint32_t parent, uint32_t polarity) {
  // The distance is relative and unsigned, so parent must lie after at: from 16 to 64 it stores
  // 48.
  uint32_t d = parent - at;
  memcpy(&b[at], &d, 4);
  memcpy(&b[at + 4], &polarity, 4);
}

bytes prog_builder::done() {
  // The leading 16 bytes are not counted, and the field's 16 bits limit the rest to 65535.
  uint16_t len = static_cast<uint16_t>(b.size() - 16);
  memcpy(&b[14], &len, 2);
  return b;
}

namespace {
void quiet_open(struct rts_ifcl **, uint64_t *) {}
void quiet_close(struct rts_ifcl **) {}
const rts_ifstate_client_methods quiet_methods = {nullptr, quiet_open, quiet_close};
}  // namespace

void route_clients_init() {
  if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
  // Registered before the loop below, which skips any type that already has methods; the null
  // checks let several cases of one process call this.
  if (client_methods[IFSTATE_CLIENT_USER_DAEMON] == nullptr)
    rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &rtsock_client_methods);
  for (uint32_t t = 1; t < 4; t++)
    if (client_methods[t] == nullptr) rts_ifstate_client_type_register(t, &quiet_methods);
  if (rts_ifstate_methods_of(RTS_IFSTATE_RT) == nullptr) rts_rt_ifstate_init(nullptr);
}

}  // namespace rtst
