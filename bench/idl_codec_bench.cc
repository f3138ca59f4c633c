// Codec speed: TLV and IDR encoding, measuring and decoding of a
// routing-socket message with eight info elements and of a link-level
// socket address, beside a plain memcpy of the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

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
