#pragma once
// Filter programs through routing sockets: the filter kind's start-up run
// once, encoded filter requests, the filter messages read back, and
// program images from the filter tests' assembler.
#include <cstring>
#include <string>
#include <vector>

#include "../net/dfw_builder.h"
#include "idl/filter_idl.h"
#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "libkern/itable.h"
#include "net/dfw.h"
#include "net/dfw_store.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_dfw_msg.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "rts_fixture.h"

extern "C" void rts_dfw_msg_init(void *);
extern "C" const struct rts_ifstate_methods rts_dfw_methods;

namespace rtst {

// One filter request.
struct f14 {
  int op = RTM_OP_ADD;
  int af = 2;
  uint32_t index = 7, total = 0, offset = 0;
  uint8_t piece = 0;
  bytes data;
  uint32_t seq = 3;
};

inline bytes req14(const f14 &f) {
  dfw_msg m = {};
  m.hdr.version = RTS_DFW_VERSION;
  m.hdr.type = RTS_DFW_MSGTYPE;
  m.hdr.op = static_cast<uint8_t>(f.op);
  m.hdr.seqno = f.seq;
  m.af = static_cast<uint8_t>(f.af);
  m.total_len = f.total;
  m.offset = f.offset;
  m.index = f.index;
  m.piece = f.piece;
  bytes data = f.data;
  if (!data.empty()) {
    m.data = data.data();
    m.data_len = static_cast<uint32_t>(data.size());
  }
  struct rts_msg msg = {};
  msg.type = RTS_DFW_MSGTYPE;
  msg.u.dfw_msg = &m;
  bytes out(data.size() + 1024);
  out.resize(idr_encode_rts_msg_0(&msg, out.data(), static_cast<uint32_t>(out.size())));
  return out;
}

// A filter message as a socket received it.
struct seen14 {
  int op;
  uint32_t seq;
  int af;
  uint32_t index, total, offset;
  uint8_t piece;
  bytes data;
};

// A valid program with `counters` counters and `policers` policers.
inline dfwb::Program program(const std::string &name, int counters = 0, int policers = 0, uint8_t kind = 0) {
  dfwb::Program p;
  p.name = name;
  p.kind = kind;
  p.code = {dfwb::term(0)};
  p.actions = {{.code = 0, .term_word = 0}};
  for (int i = 0; i < counters; i++) p.counters.push_back({"c" + std::to_string(i)});
  for (int i = 0; i < policers; i++) p.policers.push_back({"p" + std::to_string(i), 1000, 1000});
  return p;
}

class RtsDfw : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (client_methods[IFSTATE_CLIENT_USER_DAEMON] == nullptr)
      rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &rtsock_client_methods);
    if (rts_ifstate_methods_of(RTS_IFS_DFW) == nullptr) rts_dfw_ifstate_init(nullptr);
    rts_dfw_msg_init(nullptr);
    dfw_init();
  }
  void TearDown() override {
    uint32_t i = 0;
    while (itable32_getnext(dfw_tables, nullptr, &i, ITABLE_WALK_ALL) != nullptr)
      if (dfw_request(DFW_OP_DELETE, 2, i, 0, nullptr, nullptr, nullptr, nullptr) != 0) break;
    Rts::TearDown();
  }
  static dfw_t *installed(uint32_t index) { return static_cast<dfw_t *>(itable32_lookup(dfw_tables, &index)); }

  std::vector<seen14> dfws(int fd) {
    std::vector<seen14> out;
    for (const bytes &r : records(fd)) {
      struct rts_msg got = {};
      struct mbuf *mem = nullptr;
      EXPECT_GT(idr_decode_rts_msg_0(&got, r.data(), static_cast<uint32_t>(r.size()), rts_idl_alloc, &mem), 0);
      if (got.type == RTS_DFW_MSGTYPE && got.u.dfw_msg != nullptr) {
        const dfw_msg *m = got.u.dfw_msg;
        out.push_back({m->hdr.op, m->hdr.seqno, m->af, m->index, m->total_len, m->offset, m->piece,
                       m->data != nullptr ? bytes(m->data, m->data + m->data_len) : bytes()});
      }
      rtsm_mbuf_free(mem);
    }
    return out;
  }
  // Sends an image in chunks of at most `chunk` bytes: the last answer.
  int upload(int fd, uint32_t index, const bytes &img, size_t chunk, int op = RTM_OP_ADD) {
    int e = 0;
    for (size_t off = 0; off < img.size() && e == 0; off += chunk) {
      f14 f;
      f.op = op;
      f.index = index;
      f.total = static_cast<uint32_t>(img.size());
      f.offset = static_cast<uint32_t>(off);
      f.data.assign(img.begin() + off, img.begin() + std::min(img.size(), off + chunk));
      e = put_msg(fd, req14(f));
    }
    return e;
  }
  // A subscriber in another process (a request's own process does not
  // hear of its changes unless it asks).
  int listener() {
    int fd = rts(true, 4242);
    EXPECT_EQ(setopt_v<uint64_t>(fd, 1, 1ull << RTS_KIND_DFW), 0);
    return fd;
  }
  int async_socket() {
    int fd = listener();
    EXPECT_EQ(setopt_v<uint32_t>(fd, 7, RTS_ASYNC_IFSTATE), 0);
    return fd;
  }
};

}  // namespace rtst
