// Codec speed: TLV and IDR encoding, measuring and decoding of a
// routing-socket message with eight info elements, of a link-level socket
// address and of the peer, bulk-report and configuration records, beside a
// plain memcpy of the same number of bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "idl/gencfg_idl.h"
#include "idl/peer_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"

namespace {

// Decoding takes memory from a bump area that each iteration resets.
struct bump {
  alignas(16) uint8_t area[1 << 16];
  uint32_t used = 0;
  static void *alloc(uint32_t size, void *ctx) {
    auto *b = static_cast<bump *>(ctx);
    uint32_t at = (b->used + 15) & ~15u;
    if (at + size > sizeof b->area) return nullptr;
    b->used = at + size;
    return b->area + at;
  }
};

struct message {
  iftlv_opcode ops[2] = {{1, 2}, {3, 4}};
  iftlv_type_id_idx_idl trip[3] = {{5, 1, 2}, {5, 3, 4}, {5, 5, 6}};
  uint8_t name[8] = {'g', 'e', '-', '0', '/', '0', '/', 0};
  rts_msg_info infos[8];
  rts_msg_info *ptrs[8];
  rts_base body;
  rts_msg msg;

  message() {
    memset(infos, 0, sizeof infos);
    infos[0].type = 3;
    infos[0].u.if_opcode.ops = ops;
    infos[0].u.if_opcode.ops_count = 2;
    infos[1].type = 94;
    infos[1].u.ifl_idx.idx = 70;
    infos[2].type = 0x2000007;
    infos[2].u.nh_idx.idx = 1048;
    infos[3].type = 208;
    infos[3].u.mesh_gidx_idl.idx = 3;
    infos[4].type = 104;
    infos[4].u.iftlv_type_id_idx_seq.triples = trip;
    infos[4].u.iftlv_type_id_idx_seq.triples_count = 3;
    infos[5].type = 0x70000FF;
    infos[5].u.iftlv_generic.data = name;
    infos[5].u.iftlv_generic.data_len = sizeof name;
    infos[6].type = 106;
    infos[7].type = 0x9000002;
    for (int i = 0; i < 8; i++) ptrs[i] = &infos[i];
    memset(&body, 0, sizeof body);
    body.hdr.version = 1;
    body.hdr.seqno = 42;
    body.hdr.info = ptrs;
    body.hdr.info_count = 8;
    memset(&msg, 0, sizeof msg);
    msg.u.rts_base = &body;
  }
};

struct link_address {
  uint8_t sdl[24] = {24, IDL_AF_LINK, 1, 0, 7, 0, 0, 0, 6, 3, 4, 5, 'e', 'm', '0', 1, 2, 3, 4, 9, 0, 1, 0, 2};
  sockaddr_idl s;
  link_address() {
    memset(&s, 0, sizeof s);
    s.addr = reinterpret_cast<sockaddr *>(sdl);
  }
};

void MsgTlvEncode(benchmark::State &st) {
  message m;
  std::vector<uint8_t> buf(tlv_encode_rts_msg_0(&m.msg, nullptr, nullptr, 0));
  for (auto _ : st)
    benchmark::DoNotOptimize(tlv_encode_rts_msg_0(&m.msg, nullptr, buf.data(), buf.size()));
  st.SetBytesProcessed(st.iterations() * buf.size());
}

void MsgIdrEncode(benchmark::State &st) {
  message m;
  std::vector<uint8_t> buf(idr_encode_rts_msg_0(&m.msg, nullptr, 0));
  for (auto _ : st) benchmark::DoNotOptimize(idr_encode_rts_msg_0(&m.msg, buf.data(), buf.size()));
  st.SetBytesProcessed(st.iterations() * buf.size());
}

void MsgTlvMeasure(benchmark::State &st) {
  message m;
  uint32_t n = tlv_encode_rts_msg_0(&m.msg, nullptr, nullptr, 0);
  for (auto _ : st) benchmark::DoNotOptimize(tlv_encode_rts_msg_0(&m.msg, nullptr, nullptr, 0));
  st.SetBytesProcessed(st.iterations() * n);
}

void MsgIdrMeasure(benchmark::State &st) {
  message m;
  uint32_t n = idr_encode_rts_msg_0(&m.msg, nullptr, 0);
  for (auto _ : st) benchmark::DoNotOptimize(idr_encode_rts_msg_0(&m.msg, nullptr, 0));
  st.SetBytesProcessed(st.iterations() * n);
}

void MsgTlvDecode(benchmark::State &st) {
  message m;
  std::vector<uint8_t> buf(tlv_encode_rts_msg_0(&m.msg, nullptr, nullptr, 0));
  tlv_encode_rts_msg_0(&m.msg, nullptr, buf.data(), buf.size());
  auto *b = new bump;
  rts_msg out;
  for (auto _ : st) {
    b->used = 0;
    benchmark::DoNotOptimize(tlv_decode_rts_msg_0(&out, nullptr, buf.data(), buf.size(), bump::alloc, b));
  }
  st.SetBytesProcessed(st.iterations() * buf.size());
  delete b;
}

void MsgIdrDecode(benchmark::State &st) {
  message m;
  std::vector<uint8_t> buf(idr_encode_rts_msg_0(&m.msg, nullptr, 0));
  idr_encode_rts_msg_0(&m.msg, buf.data(), buf.size());
  auto *b = new bump;
  rts_msg out;
  for (auto _ : st) {
    b->used = 0;
    benchmark::DoNotOptimize(idr_decode_rts_msg_0(&out, buf.data(), buf.size(), bump::alloc, b));
  }
  st.SetBytesProcessed(st.iterations() * buf.size());
  delete b;
}

void MsgMemcpy(benchmark::State &st) {
  message m;
  std::vector<uint8_t> src(tlv_encode_rts_msg_0(&m.msg, nullptr, nullptr, 0)), dst(src.size());
  for (auto _ : st) {
    memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * src.size());
}

void SdlTlvEncode(benchmark::State &st) {
  link_address a;
  std::vector<uint8_t> buf(tlv_encode_sockaddr_idl_0(&a.s, nullptr, nullptr, 0));
  for (auto _ : st)
    benchmark::DoNotOptimize(tlv_encode_sockaddr_idl_0(&a.s, nullptr, buf.data(), buf.size()));
  st.SetBytesProcessed(st.iterations() * buf.size());
}

void SdlIdrEncode(benchmark::State &st) {
  link_address a;
  std::vector<uint8_t> buf(idr_encode_sockaddr_idl_0(&a.s, nullptr, 0));
  for (auto _ : st) benchmark::DoNotOptimize(idr_encode_sockaddr_idl_0(&a.s, buf.data(), buf.size()));
  st.SetBytesProcessed(st.iterations() * buf.size());
}

void SdlMeasure(benchmark::State &st) {
  link_address a;
  uint32_t n = tlv_encode_sockaddr_idl_0(&a.s, nullptr, nullptr, 0);
  for (auto _ : st) benchmark::DoNotOptimize(tlv_encode_sockaddr_idl_0(&a.s, nullptr, nullptr, 0));
  st.SetBytesProcessed(st.iterations() * n);
}

void SdlTlvDecode(benchmark::State &st) {
  link_address a;
  std::vector<uint8_t> buf(tlv_encode_sockaddr_idl_0(&a.s, nullptr, nullptr, 0));
  tlv_encode_sockaddr_idl_0(&a.s, nullptr, buf.data(), buf.size());
  auto *b = new bump;
  sockaddr_idl out;
  for (auto _ : st) {
    b->used = 0;
    benchmark::DoNotOptimize(tlv_decode_sockaddr_idl_0(&out, nullptr, buf.data(), buf.size(), bump::alloc, b));
  }
  st.SetBytesProcessed(st.iterations() * buf.size());
  delete b;
}

void SdlIdrDecode(benchmark::State &st) {
  link_address a;
  std::vector<uint8_t> buf(idr_encode_sockaddr_idl_0(&a.s, nullptr, 0));
  idr_encode_sockaddr_idl_0(&a.s, buf.data(), buf.size());
  auto *b = new bump;
  sockaddr_idl out;
  for (auto _ : st) {
    b->used = 0;
    benchmark::DoNotOptimize(idr_decode_sockaddr_idl_0(&out, buf.data(), buf.size(), bump::alloc, b));
  }
  st.SetBytesProcessed(st.iterations() * buf.size());
  delete b;
}

void SdlMemcpy(benchmark::State &st) {
  link_address a;
  std::vector<uint8_t> src(tlv_encode_sockaddr_idl_0(&a.s, nullptr, nullptr, 0)), dst(src.size());
  for (auto _ : st) {
    memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * src.size());
}

// Peer information, a bulk report of 256 devices and a configuration blob
// of 1 KiB: the records the peer layers and the routing socket move most.
struct peer_info {
  pfe_msg_peer_info_cmd_idl m;
  peer_info() {
    memset(&m, 0, sizeof m);
    m.uptime_ms = 123456789;
    m.peer_type = 3;
    m.peer_index = 7;
    for (int r = 0; r < 40; r++) memset(m.rcv.types[r].subtype, r + 1, sizeof m.rcv.types[r].subtype);
    memset(m.rcv.ifm, 2, sizeof m.rcv.ifm);
  }
};

struct bulk_mup {
  if_msg_ifd_mup_down devs[256];
  if_msg_ifd_bulk_mup_down m;
  bulk_mup() {
    memset(devs, 0, sizeof devs);
    for (uint32_t i = 0; i < 256; i++) devs[i] = {i + 1, 1 + (i & 1), i * 1000ull, static_cast<uint8_t>(i)};
    m = {devs, 256};
  }
};

struct gencfg {
  uint8_t blob[1024];
  uint8_t key[4] = {1, 0, 0, 0};
  gencfg_msg m;
  gencfg() {
    for (int i = 0; i < 1024; i++) blob[i] = static_cast<uint8_t>(i * 7);
    memset(&m, 0, sizeof m);
    m.major = 3;
    m.minor = 4;
    m.flags = 0x03;
    m.index = 99;
    m.blob = blob;
    m.blob_len = sizeof blob;
    m.key = key;
    m.key_len = sizeof key;
  }
};

template <typename T, typename Enc>
std::vector<uint8_t> encoded(const T &rec, Enc enc) {
  std::vector<uint8_t> buf(enc(&rec, nullptr, 0));
  enc(&rec, buf.data(), buf.size());
  return buf;
}

template <typename Out, typename Dec>
void decode_loop(benchmark::State &st, const std::vector<uint8_t> &buf, Dec dec) {
  auto *b = new bump;
  auto *out = new Out;
  for (auto _ : st) {
    b->used = 0;
    benchmark::DoNotOptimize(dec(out, buf.data(), buf.size(), bump::alloc, b));
  }
  st.SetBytesProcessed(st.iterations() * buf.size());
  delete out;
  delete b;
}

void memcpy_loop(benchmark::State &st, size_t n) {
  std::vector<uint8_t> src(n, 1), dst(n);
  for (auto _ : st) {
    memcpy(dst.data(), src.data(), n);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * n);
}

auto peer_tlv_enc = [](const pfe_msg_peer_info_cmd_idl *r, void *b, uint32_t n) {
  return tlv_encode_pfe_msg_peer_info_cmd_idl_0(r, nullptr, b, n);
};
auto peer_tlv_dec = [](pfe_msg_peer_info_cmd_idl *r, const void *d, uint32_t n, idl_alloc_fn a, void *c) {
  return tlv_decode_pfe_msg_peer_info_cmd_idl_0(r, nullptr, d, n, a, c);
};
auto bulk_tlv_enc = [](const if_msg_ifd_bulk_mup_down *r, void *b, uint32_t n) {
  return tlv_encode_if_msg_ifd_bulk_mup_down_0(r, nullptr, b, n);
};
auto gencfg_tlv_enc = [](const gencfg_msg *r, void *b, uint32_t n) {
  return tlv_encode_gencfg_msg_0(r, nullptr, b, n);
};
auto gencfg_tlv_dec = [](gencfg_msg *r, const void *d, uint32_t n, idl_alloc_fn a, void *c) {
  return tlv_decode_gencfg_msg_0(r, nullptr, d, n, a, c);
};

void PeerInfoMemcpy(benchmark::State &st) {
  peer_info p;
  memcpy_loop(st, encoded(p.m, idr_encode_pfe_msg_peer_info_cmd_idl_0).size());
}
void PeerInfoIdrDecode(benchmark::State &st) {
  peer_info p;
  decode_loop<pfe_msg_peer_info_cmd_idl>(st, encoded(p.m, idr_encode_pfe_msg_peer_info_cmd_idl_0),
                                         idr_decode_pfe_msg_peer_info_cmd_idl_0);
}
void PeerInfoTlvMemcpy(benchmark::State &st) {
  peer_info p;
  memcpy_loop(st, encoded(p.m, peer_tlv_enc).size());
}
void PeerInfoTlvDecode(benchmark::State &st) {
  peer_info p;
  decode_loop<pfe_msg_peer_info_cmd_idl>(st, encoded(p.m, peer_tlv_enc), peer_tlv_dec);
}

void BulkMupMemcpy(benchmark::State &st) {
  bulk_mup p;
  memcpy_loop(st, encoded(p.m, idr_encode_if_msg_ifd_bulk_mup_down_0).size());
}
void BulkMupIdrDecode(benchmark::State &st) {
  bulk_mup p;
  decode_loop<if_msg_ifd_bulk_mup_down>(st, encoded(p.m, idr_encode_if_msg_ifd_bulk_mup_down_0),
                                        idr_decode_if_msg_ifd_bulk_mup_down_0);
}
void BulkMupTlvMemcpy(benchmark::State &st) {
  bulk_mup p;
  memcpy_loop(st, encoded(p.m, bulk_tlv_enc).size());
}
void BulkMupTlvDecode(benchmark::State &st) {
  bulk_mup p;
  decode_loop<if_msg_ifd_bulk_mup_down>(st, encoded(p.m, bulk_tlv_enc),
                                        [](if_msg_ifd_bulk_mup_down *r, const void *d, uint32_t n,
                                           idl_alloc_fn a, void *c) {
                                          return tlv_decode_if_msg_ifd_bulk_mup_down_0(r, nullptr, d, n, a, c);
                                        });
}

void GencfgTlvMemcpy(benchmark::State &st) {
  gencfg g;
  memcpy_loop(st, encoded(g.m, gencfg_tlv_enc).size());
}
void GencfgTlvEncode(benchmark::State &st) {
  gencfg g;
  std::vector<uint8_t> buf = encoded(g.m, gencfg_tlv_enc);
  for (auto _ : st) benchmark::DoNotOptimize(tlv_encode_gencfg_msg_0(&g.m, nullptr, buf.data(), buf.size()));
  st.SetBytesProcessed(st.iterations() * buf.size());
}
void GencfgTlvDecode(benchmark::State &st) {
  gencfg g;
  decode_loop<gencfg_msg>(st, encoded(g.m, gencfg_tlv_enc), gencfg_tlv_dec);
}
void GencfgIdrMemcpy(benchmark::State &st) {
  gencfg g;
  memcpy_loop(st, encoded(g.m, idr_encode_gencfg_msg_0).size());
}
void GencfgIdrEncode(benchmark::State &st) {
  gencfg g;
  std::vector<uint8_t> buf = encoded(g.m, idr_encode_gencfg_msg_0);
  for (auto _ : st) benchmark::DoNotOptimize(idr_encode_gencfg_msg_0(&g.m, buf.data(), buf.size()));
  st.SetBytesProcessed(st.iterations() * buf.size());
}
void GencfgIdrDecode(benchmark::State &st) {
  gencfg g;
  decode_loop<gencfg_msg>(st, encoded(g.m, idr_encode_gencfg_msg_0), idr_decode_gencfg_msg_0);
}

}  // namespace

BENCHMARK(MsgMemcpy);
BENCHMARK(MsgTlvEncode);
BENCHMARK(MsgIdrEncode);
BENCHMARK(MsgTlvMeasure);
BENCHMARK(MsgIdrMeasure);
BENCHMARK(MsgTlvDecode);
BENCHMARK(MsgIdrDecode);
BENCHMARK(SdlMemcpy);
BENCHMARK(SdlTlvEncode);
BENCHMARK(SdlIdrEncode);
BENCHMARK(SdlMeasure);
BENCHMARK(SdlTlvDecode);
BENCHMARK(SdlIdrDecode);
BENCHMARK(PeerInfoMemcpy);
BENCHMARK(PeerInfoIdrDecode);
BENCHMARK(PeerInfoTlvMemcpy);
BENCHMARK(PeerInfoTlvDecode);
BENCHMARK(BulkMupMemcpy);
BENCHMARK(BulkMupIdrDecode);
BENCHMARK(BulkMupTlvMemcpy);
BENCHMARK(BulkMupTlvDecode);
BENCHMARK(GencfgTlvMemcpy);
BENCHMARK(GencfgTlvEncode);
BENCHMARK(GencfgTlvDecode);
BENCHMARK(GencfgIdrMemcpy);
BENCHMARK(GencfgIdrEncode);
BENCHMARK(GencfgIdrDecode);
