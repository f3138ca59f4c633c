// Codec speed: TLV and IDR encoding, measuring and decoding of a
// routing-socket message with eight info elements, of a link-level socket
// address, of a route with a unicast list of four labelled members, of a
// multicast next hop with 32 members, of interface device, logical-interface
// and circuit reports and of the peer, bulk-report and
// configuration records, beside a plain memcpy of the same bytes in the
// same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "idl/gencfg_idl.h"
#include "idl/ifinfo_idl.h"
#include "idl/ifmsg_idl.h"
#include "idl/ifvc_idl.h"
#include "idl/peer_idl.h"
#include "idl/nexthop_idl.h"
#include "idl/nhinfo_idl.h"
#include "idl/route_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"

#include "idl/ifopt_atm_idl.h"
#include "idl/ifopt_dev_idl.h"
#include "idl/ifopt_eth_idl.h"
#include "idl/ifopt_lacp_idl.h"
#include "idl/ifopt_llc2_idl.h"

namespace {

// Decoding takes memory from a bump area that each iteration resets.
struct bump {
  // The alignment of the area is what turns the multiples of 16 handed out by alloc into addresses
  // aligned to 16.
  alignas(16) uint8_t area[1 << 16];
  // Offset of the first free byte. Setting it to 0 releases everything at once; there is no
  // freeing of single blocks, so pointers from an earlier decode are overwritten by the next.
  uint32_t used = 0;
  // Matches the decoders' allocator callback, with the bump itself passed as ctx. The offset is
  // rounded up to 16 first: with 20 bytes used, the next block starts at 32. A request that does
  // not fit returns null and leaves used unchanged.
  static void *alloc(uint32_t size, void *ctx) {
    auto *b = static_cast<bump *>(ctx);
    uint32_t at = (b->used + 15) & ~15u;
    if (at + size > sizeof b->area) return nullptr;
    b->used = at + size;
    return b->area + at;
  }
};

// A message made of pointers into itself: msg leads to body, body to ptrs, ptrs to infos, and some
// infos to ops, trip or name. A copy would still point into the source, so each benchmark builds
// its own and keeps it alive while encoding.
struct message {
  iftlv_opcode ops[2] = {{1, 2}, {3, 4}};
  iftlv_type_id_idx_idl trip[3] = {{5, 1, 2}, {5, 3, 4}, {5, 5, 6}};
  uint8_t name[8] = {'g', 'e', '-', '0', '/', '0', '/', 0};
  rts_msg_info infos[8];
  rts_msg_info *ptrs[8];
  rts_base body;
  rts_msg msg;

  message() {
    // Zeroes the whole of each union, so fields not set below have a known value and the encoded
    // bytes are the same in every run.
    memset(infos, 0, sizeof infos);
    // The type must agree with the union member filled beside it, since the union itself does not
    // record which one is in use.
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
    // The last two elements set only a type; their payload stays zero from the memset.
    infos[6].type = 106;
    infos[7].type = 0x9000002;
    // The header takes an array of pointers rather than an array of elements, hence this second
    // table.
    for (int i = 0; i < 8; i++) ptrs[i] = &infos[i];
    memset(&body, 0, sizeof body);
    body.hdr.version = 1;
    body.hdr.seqno = 42;
    body.hdr.info = ptrs;
    body.hdr.info_count = 8;
    // msg.type stays 0 here, and the body goes in as rts_base; the other message structs set both
    // a type and its matching body pointer.
    memset(&msg, 0, sizeof msg);
    msg.u.rts_base = &body;
  }
};

struct link_address {
  // The first byte repeats the array size, 24, so the two must change together.
  uint8_t sdl[24] = {24, IDL_AF_LINK, 1, 0, 7, 0, 0, 0, 6, 3, 4, 5, 'e', 'm', '0', 1, 2, 3, 4, 9, 0, 1, 0, 2};
  sockaddr_idl s;
  link_address() {
    memset(&s, 0, sizeof s);
    // The record only refers to the raw address bytes, so sdl has to outlive every encoding of s.
    s.addr = reinterpret_cast<sockaddr *>(sdl);
  }
};

// A route to a /24 whose next hop is a unicast list of four members, each
// with an IPv4 gateway and label data.
struct route {
  // Pointed to by body.dest, whose plen counts bits (24) while addr_len counts the bytes supplied
  // (4).
  uint8_t dest[4] = {10, 1, 2, 0};
  // One raw 16-byte address for each member, reached through the gw entry with the same index.
  uint8_t inet[4][16];
  sockaddr_idl gw[4];
  rnhlist_info members[4];
  rt_msg body;
  rts_msg msg;

  route() {
    memset(gw, 0, sizeof gw);
    memset(members, 0, sizeof members);
    for (int i = 0; i < 4; i++) {
      // Only the last octet differs, running from 1 to 4; the bytes not listed are zero.
      uint8_t a[16] = {16, 2, 0, 0, 192, 0, 2, static_cast<uint8_t>(1 + i)};
      memcpy(inet[i], a, 16);
      gw[i].addr = reinterpret_cast<sockaddr *>(inet[i]);
      // Must stay in step with info_len below, which is the sum over the four members: 4 * 108 =
      // 432.
      members[i].len = 108;
      members[i].type = 2;
      members[i].nh.idx = 100 + i;
      members[i].ipnh.idx = 100 + i;
      members[i].weight = 1;
      members[i].tag.tag.op = 1;
      // The label goes in through the setter after the tag's op is set, giving labels 16 to 19 for
      // the four members.
      tag_int_set_label1(&members[i].tag.tag, 16 + i);
      // Each member has a gateway list of one entry, so the pointer refers to a single element and
      // gw_count is 1.
      members[i].gw = &gw[i];
      members[i].gw_count = 1;
    }
    memset(&body, 0, sizeof body);
    body.hdr.version = 1;
    body.hdr.type = 2;
    body.af = 2;
    body.nh_type = 3;
    body.nh.idx = 99;
    body.dest.plen = 24;
    body.dest.addr = dest;
    // Length of the address bytes at dest; it is separate from the prefix length, so a shorter
    // prefix would not shrink it by itself.
    body.dest.addr_len = 4;
    // Selects the unicast list in the info union, the member filled on the next lines.
    body.info.type = 3;
    body.info.u.rnh_info_unilist.members = members;
    body.info.u.rnh_info_unilist.members_count = 4;
    body.info_len = 4 * 108;
    memset(&msg, 0, sizeof msg);
    // The same number as hdr.type above: the outer type picks the body pointer, and the header
    // carries its own copy.
    msg.type = 2;
    msg.u.rt_msg = &body;
  }
};

// A multicast next hop with 32 members.
struct multicast {
  // Lives outside body and is reached by pointer, whereas the member indexes are stored in an
  // array inside body. Both hold 32 entries.
  uint32_t ifls[32];
  rnh_msg body;
  rts_msg msg;

  multicast() {
    memset(&body, 0, sizeof body);
    body.hdr.version = 1;
    body.hdr.type = 10;
    body.nh.idx = 5000;
    body.af = 2;
    body.type = 10;
    // Fills the two lists in parallel: entry 0 pairs interface 70 with next hop 200, entry 31
    // pairs 101 with 231.
    for (int i = 0; i < 32; i++) {
      ifls[i] = 70 + i;
      body.members[i].idx = 200 + i;
    }
    // Must match the number of members filled above and the interface count below; all three are
    // 32.
    body.member_count = 32;
    body.info.type = 1;
    body.info.u.rnh_info_iflist.ifls = ifls;
    body.info.u.rnh_info_iflist.ifls_count = 32;
    memset(&msg, 0, sizeof msg);
    msg.type = 10;
    msg.u.rnh_msg = &body;
  }
};

// Interface reports: a device with a link-level address carrying a 6-byte
// MAC, one media record and two header options; a logical interface with
// its device name, settings and forwarding-engine address.
struct ifdev_report {
  // Header (no option, index 7, type 6, 8 name bytes, 6 address bytes),
  // the name without its NUL, the MAC.
  uint8_t addr[26] = {26, IDL_AF_LINK, 0, 0, 7, 0, 0, 0, 6, 8, 6, 0, 'g', 'e',
                      '-', '0', '/', '0', '/', '0', 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  // Keeps its NUL, so sizeof name is 9, one more than the 8 name bytes inside addr. Both spell the
  // same device name.
  uint8_t name[9] = {'g', 'e', '-', '0', '/', '0', '/', '0', 0};
  sockaddr_idl sa;
  ifmedia media;
  rts_msg_info infos[2];
  rts_msg_info *ptrs[2];
  ifdev_msg body;
  rts_msg msg;

  // As in the other reports, each record is zeroed before its fields are set, because a memset
  // placed later would wipe the pointers already stored.
  ifdev_report() {
    memset(&sa, 0, sizeof sa);
    sa.addr = reinterpret_cast<sockaddr *>(addr);
    memset(&media, 0, sizeof media);
    media.speed = 1000000000ull;
    media.mtu = 1514;
    media.slot = 2;
    media.pic = 1;
    media.up_hold = 100;
    memset(infos, 0, sizeof infos);
    infos[0].type = 217;
    // Assigns the whole struct at once; the type on the line above has to name this union member.
    infos[0].u.ifl_st_ctl_struct = {100, 100, 0};
    infos[1].type = 243;
    infos[1].u.in6_addr_flags.flags = 0x40;
    ptrs[0] = &infos[0];
    ptrs[1] = &infos[1];
    memset(&body, 0, sizeof body);
    body.hdr.version = 103;
    body.hdr.type = 5;
    body.hdr.info = ptrs;
    // Counts the entries of ptrs, not bytes; the name length below counts bytes, including the
    // NUL.
    body.hdr.info_count = 2;
    body.index = 7;
    body.flags = 0x8001;
    body.generation = 12;
    body.snmp_index = 501;
    body.name = name;
    body.name_len = sizeof name;
    body.addr = &sa;
    // The address and media lists are single records passed by address, so each count is 1.
    body.addr_count = 1;
    body.media = &media;
    body.media_count = 1;
    memset(&msg, 0, sizeof msg);
    msg.type = 5;
    msg.u.ifdev_msg = &body;
  }
};

struct ifl_report {
  // These three byte arrays are referenced by body, not copied by this constructor, so they are
  // members and live as long as the report.
  uint8_t name[9] = {'g', 'e', '-', '0', '/', '0', '/', '0', 0};
  uint8_t settings[8] = {0xDC, 0x05, 0, 0, 1, 2, 3, 4};
  uint8_t pfe[4] = {0x80, 0, 0, 0x12};
  ifl_msg body;
  rts_msg msg;

  ifl_report() {
    memset(&body, 0, sizeof body);
    body.hdr.version = 103;
    body.hdr.type = 6;
    body.unit = 0;
    body.ifd_index = 7;
    body.ifl.idx = 70;
    body.snmp_index = 502;
    body.generation = 40;
    body.ifd_name = name;
    body.ifd_name_len = sizeof name;
    body.settings = settings;
    body.settings_len = sizeof settings;
    body.bandwidth = 1000000000ull;
    body.pfe_addr = pfe;
    body.pfe_addr_len = sizeof pfe;
    // Set next to the address and its length: the record carries the presence of the address as a
    // field of its own.
    body.pfe_addr_found = 1;
    memset(&msg, 0, sizeof msg);
    msg.type = 6;
    msg.u.ifl_msg = &body;
  }
};

// A circuit reply with eight queues: settings and both counter blocks of
// each form, the circuit counters and the two 64-bit values.
struct ifvc_report {
  // The circuit report stores each block once, and body refers to it by pointer and count. Several
  // blocks are referred to twice, so the encoded message is larger than the data held here.
  uint8_t name[9] = {'a', 't', '-', '1', '/', '0', '/', '0', 0};
  vpci_shape_1 shape = {1000, 800, 32, 0, 1, 2};
  vpci_oam_1 oam = {10, 3, 5};
  atmoam_stat oam_stats;
  ifvcstats stats;
  ifvcdstats dstats;
  idl_u64 v30 = 30, v31 = 31;
  vpci_qinfo queues[8];
  cosq_stats qstats[8];
  ifvcqdstats qdstats[8];
  ifvc_msg body;
  rts_msg msg;

  ifvc_report() {
    memset(&oam_stats, 0, sizeof oam_stats);
    oam_stats.lb_sent = 100;
    memset(&stats, 0, sizeof stats);
    // 2^40 does not fit in 32 bits, so the counter exercises the full 64-bit field.
    stats.ibytes = 1ull << 40;
    stats.flags = 5;
    memset(&dstats, 0, sizeof dstats);
    // Gives the eight queues differing values: weights run from 10 to 17, q1 from 0 to 7000 and q6
    // from 0 to 7.
    for (int i = 0; i < 8; i++) {
      memset(&queues[i], 0, sizeof queues[i]);
      queues[i].cos.queue = static_cast<uint8_t>(i);
      queues[i].cos.weight = 10 + i;
      queues[i].red.high_fill = 90;
      memset(&qstats[i], 0, sizeof qstats[i]);
      qstats[i].q1 = 1000 * i;
      memset(&qdstats[i], 0, sizeof qdstats[i]);
      qdstats[i].q6 = i;
    }
    memset(&body, 0, sizeof body);
    body.hdr.version = 110;
    body.hdr.type = 27;
    body.ifl.idx = 71;
    // The four bits are disjoint and combine to 0x4830.
    body.flags = 0x4000 | 0x0800 | 0x0020 | 0x0010;
    body.vc = 32;
    body.ifd_name = name;
    body.ifd_name_len = sizeof name;
    body.shape = &shape;
    body.shape_count = 1;
    body.oam = &oam;
    body.oam_count = 1;
    body.oam_stats = &oam_stats;
    body.oam_stats_count = 1;
    body.stats = &stats;
    body.stats_count = 1;
    // The second counter block reuses the storage of the first. That is enough for a benchmark,
    // since encoding only reads it, but both forms always carry equal values.
    body.stats2 = &stats;
    body.stats2_count = 1;
    body.dstats = &dstats;
    body.dstats_count = 1;
    body.vc_f30 = &v30;
    body.vc_f30_count = 1;
    body.vc_f31 = &v31;
    body.vc_f31_count = 1;
    body.queues = queues;
    body.queues_count = 8;
    body.qstats = qstats;
    body.qstats_count = 8;
    // Shares the eight entries of qstats in the same way; qdstats2 below does so with qdstats.
    body.qstats2 = qstats;
    body.qstats2_count = 8;
    body.qdstats = qdstats;
    body.qdstats_count = 8;
    body.qdstats2 = qdstats;
    body.qdstats2_count = 8;
    memset(&msg, 0, sizeof msg);
    msg.type = 27;
    msg.u.ifvc_msg = &body;
  }
};

// Wire buffers of the message benchmarks: one place, cache-line aligned,
// whichever benchmark runs and whatever the heap did before it.
struct placed {
  // Upper limit for one encoded message. A larger one aborts in the constructor instead of running
  // past the static buffer.
  static constexpr size_t kSize = 1 << 16;
  // Two separate static buffers, shared by all instantiations. The second exists so that the copy
  // benchmark has a source that does not overlap its destination.
  alignas(64) static inline uint8_t wire[kSize], copy[kSize];
  uint8_t *p;
  size_t n;
  // Only a view: two objects made with the same buffer share its bytes. Zeroing the first n bytes
  // clears what an earlier benchmark left there and touches the memory before timing starts.
  explicit placed(size_t n, uint8_t *at = wire) : p(at), n(n) {
    if (n > kSize) abort();
    memset(p, 0, n);
  }
  uint8_t *data() { return p; }
  size_t size() const { return n; }
};

// Decoded memory of the message benchmarks, in one place too.
bump decode_area;

// The four codec runs and the copy over one message of either kind.
template <typename M>
void BodyTlvEncode(benchmark::State &st) {
  M m;
  // Called with a null buffer and size 0, the encoder only returns the length needed, which then
  // sizes the view for the real encoding.
  placed buf(tlv_encode_rts_msg_0(&m.msg, nullptr, nullptr, 0));
  for (auto _ : st)
    benchmark::DoNotOptimize(tlv_encode_rts_msg_0(&m.msg, nullptr, buf.data(), buf.size()));
  // The rate is per encoded byte of this form. TLV and IDR lengths can differ for one message, so
  // compare each with a copy of its own length.
  st.SetBytesProcessed(st.iterations() * buf.size());
}

template <typename M>
void BodyIdrEncode(benchmark::State &st) {
  M m;
  // Measures first as the TLV run does; the IDR encoder takes no second pointer argument.
  placed buf(idr_encode_rts_msg_0(&m.msg, nullptr, 0));
  for (auto _ : st) benchmark::DoNotOptimize(idr_encode_rts_msg_0(&m.msg, buf.data(), buf.size()));
  st.SetBytesProcessed(st.iterations() * buf.size());
}

template <typename M>
void BodyTlvDecode(benchmark::State &st) {
  M m;
  placed buf(tlv_encode_rts_msg_0(&m.msg, nullptr, nullptr, 0));
  // Encodes once outside the loop, so the decoder reads real input and only decoding is timed.
  tlv_encode_rts_msg_0(&m.msg, nullptr, buf.data(), buf.size());
  bump *b = &decode_area;
  // Reused by every iteration. After a decode its pointers may lead into decode_area, so its
  // contents last only until the next reset of used.
  rts_msg out;
  for (auto _ : st) {
    // Without this reset the allocations of successive iterations would add up until alloc
    // returned null.
    b->used = 0;
    benchmark::DoNotOptimize(tlv_decode_rts_msg_0(&out, nullptr, buf.data(), buf.size(), bump::alloc, b));
  }
  st.SetBytesProcessed(st.iterations() * buf.size());
}

template <typename M>
void BodyIdrDecode(benchmark::State &st) {
  M m;
  // The measured length sizes the buffer and the next line fills it; constructing the view alone
  // leaves it zeroed.
  placed buf(idr_encode_rts_msg_0(&m.msg, nullptr, 0));
  idr_encode_rts_msg_0(&m.msg, buf.data(), buf.size());
  bump *b = &decode_area;
  rts_msg out;
  for (auto _ : st) {
    // Starts each decode at the same offset, so every iteration writes to the same memory.
    b->used = 0;
    benchmark::DoNotOptimize(idr_decode_rts_msg_0(&out, buf.data(), buf.size(), bump::alloc, b));
  }
  st.SetBytesProcessed(st.iterations() * buf.size());
}

// Copies as many bytes as the TLV form (arg 0) or the IDR form (arg 1).
template <typename M>
void BodyMemcpy(benchmark::State &st) {
  // Built only to learn the encoded length.
  M m;
  size_t n = st.range(0) ? idr_encode_rts_msg_0(&m.msg, nullptr, 0)
                         : tlv_encode_rts_msg_0(&m.msg, nullptr, nullptr, 0);
  // The source goes into the second buffer, because both views would otherwise be the same memory.
  // It holds zeros rather than the message; only the length matters for the copy.
  placed src(n, placed::copy), dst(n);
  for (auto _ : st) {
    memcpy(dst.data(), src.data(), src.size());
    // Makes the compiler assume that the copied bytes are read, so it cannot drop the memcpy.
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * src.size());
}

// The message runs without a body use heap buffers, unlike the Body templates, which all work in
// the static ones.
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

// Times the length calculation alone: the null buffer means no output is written. The byte rate is
// computed from the length that a real encoding would have.
void MsgTlvMeasure(benchmark::State &st) {
  message m;
  uint32_t n = tlv_encode_rts_msg_0(&m.msg, nullptr, nullptr, 0);
  for (auto _ : st) benchmark::DoNotOptimize(tlv_encode_rts_msg_0(&m.msg, nullptr, nullptr, 0));
  st.SetBytesProcessed(st.iterations() * n);
}

// The result is kept with DoNotOptimize because the returned length is the only product of the
// call.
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
  // On the heap because the bump carries its whole 64 KiB area inside the object.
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
    // Drops the previous iteration's decoded data in one step.
    b->used = 0;
    benchmark::DoNotOptimize(idr_decode_rts_msg_0(&out, buf.data(), buf.size(), bump::alloc, b));
  }
  st.SetBytesProcessed(st.iterations() * buf.size());
  delete b;
}

void MsgMemcpy(benchmark::State &st) {
  message m;
  // dst can take its size from src because declarators in one declaration are initialised from
  // left to right. The length is that of the TLV form; the IDR runs of this message have no copy
  // of their own length.
  std::vector<uint8_t> src(tlv_encode_rts_msg_0(&m.msg, nullptr, nullptr, 0)), dst(src.size());
  for (auto _ : st) {
    memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * src.size());
}

// The address runs follow the message runs step by step, on a small record, where the fixed cost
// of a call weighs more per byte.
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

// Measures the TLV form only.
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
  // Created before the loop and deleted after it, so neither allocation is timed.
  auto *b = new bump;
  sockaddr_idl out;
  for (auto _ : st) {
    b->used = 0;
    benchmark::DoNotOptimize(idr_decode_sockaddr_idl_0(&out, buf.data(), buf.size(), bump::alloc, b));
  }
  st.SetBytesProcessed(st.iterations() * buf.size());
  delete b;
}

// Copies as many bytes as the TLV form of the address has.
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
  // Holds its data in fixed arrays, so unlike the records above nothing here has to point back
  // into the object.
  pfe_msg_peer_info_cmd_idl m;
  peer_info() {
    memset(&m, 0, sizeof m);
    m.uptime_ms = 123456789;
    m.peer_type = 3;
    m.peer_index = 7;
    // Fills every byte of row r with r + 1, so the 40 rows hold 1 to 40 and no row is zero.
    for (int r = 0; r < 40; r++) memset(m.rcv.types[r].subtype, r + 1, sizeof m.rcv.types[r].subtype);
    memset(m.rcv.ifm, 2, sizeof m.rcv.ifm);
  }
};

// m refers to devs by pointer and count, so the array must live as long as m and the struct must
// not be copied.
struct bulk_mup {
  if_msg_ifd_mup_down devs[256];
  if_msg_ifd_bulk_mup_down m;
  bulk_mup() {
    memset(devs, 0, sizeof devs);
    // Every entry differs: for i = 3 it is {4, 2, 3000, 3}. The largest i, 255, still fits the
    // last, 8-bit field.
    for (uint32_t i = 0; i < 256; i++) devs[i] = {i + 1, 1 + (i & 1), i * 1000ull, static_cast<uint8_t>(i)};
    m = {devs, 256};
  }
};

struct gencfg {
  uint8_t blob[1024];
  uint8_t key[4] = {1, 0, 0, 0};
  gencfg_msg m;
  gencfg() {
    // Keeps the low 8 bits of i * 7: i = 36 gives 252 and i = 37 gives 259 - 256 = 3. As 7 is odd,
    // each run of 256 bytes holds every byte value once.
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

// Runs the encoder twice, once with a null buffer for the length and once to write. Any callable
// taking record, buffer and size will do, which the IDR encoders already are; the TLV ones need an
// adapter for their extra argument.
template <typename T, typename Enc>
std::vector<uint8_t> encoded(const T &rec, Enc enc) {
  std::vector<uint8_t> buf(enc(&rec, nullptr, 0));
  enc(&rec, buf.data(), buf.size());
  return buf;
}

// Out has to be named by the caller, since it cannot be deduced from the arguments; Dec is
// deduced. The input is encoded by the caller, outside the timed loop.
template <typename Out, typename Dec>
void decode_loop(benchmark::State &st, const std::vector<uint8_t> &buf, Dec dec) {
  auto *b = new bump;
  // The output record is on the heap because some of the records contain large fixed arrays.
  auto *out = new Out;
  for (auto _ : st) {
    b->used = 0;
    benchmark::DoNotOptimize(dec(out, buf.data(), buf.size(), bump::alloc, b));
  }
  st.SetBytesProcessed(st.iterations() * buf.size());
  delete out;
  delete b;
}

// Baseline for a given length. The source is filled with 1 instead of a real encoding, as the
// callers pass only a size.
void memcpy_loop(benchmark::State &st, size_t n) {
  std::vector<uint8_t> src(n, 1), dst(n);
  for (auto _ : st) {
    memcpy(dst.data(), src.data(), n);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * n);
}

// The adapters below pass null for the second TLV argument, which leaves the same parameter list
// as the IDR functions, so encoded and decode_loop serve both forms.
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

// Encodes the record just to obtain the IDR length; the TLV form has a separate copy run below.
void PeerInfoMemcpy(benchmark::State &st) {
  peer_info p;
  memcpy_loop(st, encoded(p.m, idr_encode_pfe_msg_peer_info_cmd_idl_0).size());
}
void PeerInfoIdrDecode(benchmark::State &st) {
  peer_info p;
  // The temporary vector lives until the full expression ends, so it stays valid for the whole of
  // decode_loop.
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
// The bulk and peer records are timed for decoding and copying only; encoding runs once, to make
// the input or find the length.
void BulkMupTlvMemcpy(benchmark::State &st) {
  bulk_mup p;
  memcpy_loop(st, encoded(p.m, bulk_tlv_enc).size());
}
void BulkMupTlvDecode(benchmark::State &st) {
  bulk_mup p;
  decode_loop<if_msg_ifd_bulk_mup_down>(st, encoded(p.m, bulk_tlv_enc),
                                        [](if_msg_ifd_bulk_mup_down *r, const void *d, uint32_t n,
                                           idl_alloc_fn a, void *c) {
                                          // Same adapter as the named ones above, written in place
                                          // because this is its only use.
                                          return tlv_decode_if_msg_ifd_bulk_mup_down_0(r, nullptr, d, n, a, c);
                                        });
}

void GencfgTlvMemcpy(benchmark::State &st) {
  gencfg g;
  memcpy_loop(st, encoded(g.m, gencfg_tlv_enc).size());
}
void GencfgTlvEncode(benchmark::State &st) {
  gencfg g;
  // Starts out holding a finished encoding; each iteration then overwrites it with the same bytes,
  // so the buffer has the exact size needed.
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

// Interface option records: the LLC2 block (five levels of fixed arrays),
// the ATM options (a run of 256 paths) and a header carrying the Ethernet,
// device and LACP port options.
struct llc2_opts {
  using T = if_llc2_options;
  // The Opt templates expect this shape from each options struct: a type T, a record m and the
  // four static functions tenc, tdec, ienc and idec with identical parameter lists for both forms.
  T m;
  llc2_opts() {
    memset(&m, 0, sizeof m);
    // Sets one value at several nesting depths of each of the 10 groups; all other entries stay
    // zero but are still part of the record.
    for (int g = 0; g < 10; g++) {
      m.groups[g].o1 = g;
      m.groups[g].track.intfs[0].value = 1;
      m.groups[g].macs[4].first[0] = 2;
    }
  }
  // Wrapped as a static function so that it can be passed by name as C::tenc, with the extra TLV
  // argument fixed to null.
  static uint32_t tenc(const T *r, void *b, uint32_t n) { return tlv_encode_if_llc2_options_0(r, nullptr, b, n); }
  static int32_t tdec(T *r, const void *d, uint32_t n, idl_alloc_fn a, void *c) {
    return tlv_decode_if_llc2_options_0(r, nullptr, d, n, a, c);
  }
  static uint32_t ienc(const T *r, void *b, uint32_t n) { return idr_encode_if_llc2_options_0(r, b, n); }
  static int32_t idec(T *r, const void *d, uint32_t n, idl_alloc_fn a, void *c) {
    return idr_decode_if_llc2_options_0(r, d, n, a, c);
  }
};

struct atm_opts {
  using T = atm_options;
  T m;
  atm_opts() {
    memset(&m, 0, sizeof m);
    // 255 is also the last index of the 256 paths filled below.
    m.max_vpi = 255;
    // Runs from 0 in steps of 16 up to 255 * 16 = 4080, well within 16 bits.
    for (int i = 0; i < 256; i++) m.vpis[i].max_vci = static_cast<uint16_t>(i * 16);
  }
  static uint32_t tenc(const T *r, void *b, uint32_t n) { return tlv_encode_atm_options_0(r, nullptr, b, n); }
  static int32_t tdec(T *r, const void *d, uint32_t n, idl_alloc_fn a, void *c) {
    return tlv_decode_atm_options_0(r, nullptr, d, n, a, c);
  }
  static uint32_t ienc(const T *r, void *b, uint32_t n) { return idr_encode_atm_options_0(r, b, n); }
  static int32_t idec(T *r, const void *d, uint32_t n, idl_alloc_fn a, void *c) {
    return idr_decode_atm_options_0(r, d, n, a, c);
  }
};

struct ifopt_header {
  using T = rts_msg;
  // Here the record m is the end of a chain of pointers through body and ptrs to these elements,
  // so the object has to stay where it was constructed.
  rts_msg_info infos[3];
  rts_msg_info *ptrs[3];
  rts_base body;
  T m;
  ifopt_header() {
    memset(infos, 0, sizeof infos);
    // Three option blocks of different types in one header, each setting a few fields and leaving
    // the rest zero.
    infos[0].type = 33;
    infos[0].u.if_pfe_ge_options.o19 = 1;
    infos[0].u.if_pfe_ge_options.o17 = 1500;
    infos[1].type = 4;
    infos[1].u.if_pfe_options.bucket1.w1 = 1000;
    infos[1].u.if_pfe_options.flags = 1;
    infos[2].type = 112;
    infos[2].u.lacp_port_options.actor_state = 0x3D;
    infos[2].u.lacp_port_options.partner_key = 7;
    for (int i = 0; i < 3; i++) ptrs[i] = &infos[i];
    memset(&body, 0, sizeof body);
    body.hdr.version = 1;
    body.hdr.type = 5;
    body.hdr.info = ptrs;
    body.hdr.info_count = 3;
    memset(&m, 0, sizeof m);
    // Only the body pointer is set; the type of the message itself stays 0, while the header
    // inside carries 5.
    m.u.rts_base = &body;
  }
  static uint32_t tenc(const T *r, void *b, uint32_t n) { return tlv_encode_rts_msg_0(r, nullptr, b, n); }
  static int32_t tdec(T *r, const void *d, uint32_t n, idl_alloc_fn a, void *c) {
    return tlv_decode_rts_msg_0(r, nullptr, d, n, a, c);
  }
  static uint32_t ienc(const T *r, void *b, uint32_t n) { return idr_encode_rts_msg_0(r, b, n); }
  static int32_t idec(T *r, const void *d, uint32_t n, idl_alloc_fn a, void *c) {
    return idr_decode_rts_msg_0(r, d, n, a, c);
  }
};

// Arg 0: TLV form, 1: IDR form.
template <typename C>
void OptMemcpy(benchmark::State &st) {
  // The options struct is heap-allocated, since a record such as the one with 256 paths is held
  // inside it by value.
  auto *c = new C;
  memcpy_loop(st, st.range(0) ? encoded(c->m, C::ienc).size() : encoded(c->m, C::tenc).size());
  delete c;
}
template <typename C>
void OptEncode(benchmark::State &st) {
  auto *c = new C;
  bool is_idr = st.range(0);
  // Takes the buffer from the encoder of the chosen form, so its size is exact for the calls in
  // the loop.
  std::vector<uint8_t> buf = is_idr ? encoded(c->m, C::ienc) : encoded(c->m, C::tenc);
  for (auto _ : st) {
    // The form is chosen inside the loop, which adds the same small, predictable branch to both
    // runs.
    uint32_t n = is_idr ? C::ienc(&c->m, buf.data(), buf.size()) : C::tenc(&c->m, buf.data(), buf.size());
    benchmark::DoNotOptimize(n);
    // Forces the bytes written to buf to count as used, not only the returned length.
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * buf.size());
  delete c;
}
template <typename C>
void OptDecode(benchmark::State &st) {
  auto *c = new C;
  // The typename keyword is needed because T depends on C. The form picks both the encoder that
  // makes the input and its matching decoder; mixing them would feed one format to the other's
  // decoder.
  if (st.range(0)) decode_loop<typename C::T>(st, encoded(c->m, C::ienc), C::idec);
  else decode_loop<typename C::T>(st, encoded(c->m, C::tenc), C::tdec);
  delete c;
}

}  // namespace

// Each registration gives two runs, /0 for TLV and /1 for IDR, so a copy, an encode and a decode
// with the same suffix belong together.
BENCHMARK_TEMPLATE(OptMemcpy, llc2_opts)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(OptEncode, llc2_opts)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(OptDecode, llc2_opts)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(OptMemcpy, atm_opts)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(OptEncode, atm_opts)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(OptDecode, atm_opts)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(OptMemcpy, ifopt_header)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(OptEncode, ifopt_header)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(OptDecode, ifopt_header)->Arg(0)->Arg(1);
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
// Only the copy takes an argument here; encoding and decoding have a separate function for each
// form, so /0 is the baseline of the Tlv runs and /1 that of the Idr runs.
BENCHMARK_TEMPLATE(BodyMemcpy, route)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BodyTlvEncode, route);
BENCHMARK_TEMPLATE(BodyIdrEncode, route);
BENCHMARK_TEMPLATE(BodyTlvDecode, route);
BENCHMARK_TEMPLATE(BodyIdrDecode, route);
BENCHMARK_TEMPLATE(BodyMemcpy, multicast)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BodyTlvEncode, multicast);
BENCHMARK_TEMPLATE(BodyIdrEncode, multicast);
BENCHMARK_TEMPLATE(BodyTlvDecode, multicast);
BENCHMARK_TEMPLATE(BodyIdrDecode, multicast);
// Interface reports.
BENCHMARK_TEMPLATE(BodyMemcpy, ifdev_report)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BodyTlvEncode, ifdev_report);
BENCHMARK_TEMPLATE(BodyIdrEncode, ifdev_report);
BENCHMARK_TEMPLATE(BodyTlvDecode, ifdev_report);
BENCHMARK_TEMPLATE(BodyIdrDecode, ifdev_report);
BENCHMARK_TEMPLATE(BodyMemcpy, ifl_report)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BodyTlvEncode, ifl_report);
BENCHMARK_TEMPLATE(BodyIdrEncode, ifl_report);
BENCHMARK_TEMPLATE(BodyTlvDecode, ifl_report);
BENCHMARK_TEMPLATE(BodyIdrDecode, ifl_report);
BENCHMARK_TEMPLATE(BodyMemcpy, ifvc_report)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BodyTlvEncode, ifvc_report);
BENCHMARK_TEMPLATE(BodyIdrEncode, ifvc_report);
BENCHMARK_TEMPLATE(BodyTlvDecode, ifvc_report);
BENCHMARK_TEMPLATE(BodyIdrDecode, ifvc_report);
