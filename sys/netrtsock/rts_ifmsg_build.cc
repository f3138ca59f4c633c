// The shared steps of building device and unit messages. Every record is
// carved from the message's own memory, so that freeing the message's
// list frees everything it points at.

#include "netrtsock/rts_ifmsg_build.h"

#include <cstddef>

#include "idl/dfwinfo_idl.h"
#include "idl/ifopt_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "netrtsock/rts_dfw_apply.h"
#include "netrtsock/rtsm.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

namespace {

// Supplies the allocation, copy and append steps from which the interface messages are put
// together. Each helper takes the message's mbuf list and sets the caller's pointer and length
// only after the bytes are in place. Infos are made in two steps: one helper allocates and fills
// the record, then rts_ifmsg_info_add enters it in the header, subject to the limit on infos.
// Nothing is freed here on failure, because whatever was carved already belongs to the list its
// owner frees.
constexpr uint32_t round4(uint32_t n) { return (n + 3u) & ~3u; }

// An info record holds its type and the one union member it uses; the
// data it points at follows it.
constexpr uint32_t kGenericHead = round4(offsetof(struct rts_msg_info, u) + sizeof(struct iftlv_generic));
constexpr uint32_t kApplyHead = round4(offsetof(struct rts_msg_info, u) + sizeof(struct dfw_apply_info));
// rts_ifmsg_apply_info copies raw entries over an array of these records, which works only while
// both have the same size.
static_assert(sizeof(struct dfw_bind) == DFW_APPLY_ENTRY_LEN);

// Looks at no more than 60 bytes, so a name filling all of them without a NUL counts as 60; NULL
// counts as 0.
uint32_t name_len(const char *name) { return name != nullptr ? static_cast<uint32_t>(strnlen(name, RTS_IFMSG_NAMELEN)) : 0; }

}  // namespace

extern "C" void *rts_ifmsg_alloc(struct mbuf **m, uint32_t len) {
  constexpr uintptr_t kAlign = alignof(struct rts_msg_info);
  // Asks for a little more and moves the start up to the alignment, which is enough as long as the
  // allocator returns multiples of 4. With an alignment of 8, 10 bytes become a request for 16,
  // and a block at 0x1004 is used from 0x1008.
  auto *p = static_cast<uint8_t *>(rtsm_mbuf_alloc(m, round4(len) + kAlign - 4, 0));
  if (p == nullptr) return nullptr;
  return reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(p) + kAlign - 1) & ~(kAlign - 1));
}

extern "C" void rts_ifmsg_put_name(struct mbuf **m, const char *name, uint8_t **out, uint32_t *len) {
  uint32_t n = name_len(name);
  if (name == nullptr) return;
  // Leaves room for the NUL: a 60-byte name keeps 59 characters and gets length 60, while "abc"
  // takes 4 bytes and gets length 4.
  if (n > RTS_IFMSG_NAMELEN - 1) n = RTS_IFMSG_NAMELEN - 1;
  auto *p = static_cast<uint8_t *>(rtsm_mbuf_alloc(m, round4(n + 1), 0));
  if (p == nullptr) return;
  memcpy(p, name, n);
  p[n] = 0;
  *out = p;
  *len = n + 1;
}

extern "C" bool rts_ifmsg_name_ok(const uint8_t *name, uint32_t len) {
  if (name == nullptr || len == 0) return true;
  // The bound is tested first, so the last byte is read only for a plausible length: 61 can pass,
  // 62 cannot. An earlier NUL inside the name is not refused.
  return len <= RTS_IFMSG_NAMELEN + 1 && name[len - 1] == '\0';
}

extern "C" uint32_t rts_ifmsg_name_words(const char *name) {
  uint32_t n = name_len(name);
  // Below 60 the formula covers the characters, the NUL and the padding: 3 gives 1 word, 4 gives
  // 2, 59 gives 15. A NULL name still counts as 1.
  return n == RTS_IFMSG_NAMELEN ? 16 : (n + 4) / 4;
}

extern "C" void rts_ifmsg_put_addr(struct mbuf **m, const struct sockaddr *sa, struct sockaddr_idl **out,
                                   uint32_t *count) {
  *count = 0;
  if (sa == nullptr || sa->sa_len == 0) return;
  // The element holds a pointer and needs the aligned allocator; the address bytes behind it do
  // not. If the copy fails, the element stays unused in the message's memory and count remains 0.
  auto *el = static_cast<struct sockaddr_idl *>(rts_ifmsg_alloc(m, sizeof(struct sockaddr_idl)));
  if (el == nullptr) return;
  auto *copy = static_cast<struct sockaddr *>(rtsm_mbuf_alloc(m, round4(sa->sa_len), 0));
  if (copy == nullptr) return;
  memcpy(copy, sa, sa->sa_len);
  el->addr = copy;
  *out = el;
  *count = 1;
}

extern "C" struct rts_msg_info *rts_ifmsg_generic_info(struct mbuf **m, uint32_t len) {
  auto *info = static_cast<struct rts_msg_info *>(rts_ifmsg_alloc(m, kGenericHead + round4(len)));
  if (info == nullptr) return nullptr;
  info->type = RTS_INFO_GENERIC;
  // The data lies in the same allocation, right behind the head, so the two cannot be separated.
  info->u.iftlv_generic.data = reinterpret_cast<uint8_t *>(info) + kGenericHead;
  info->u.iftlv_generic.data_len = len;
  return info;
}

extern "C" struct rts_msg_info *rts_ifmsg_find_generic(const struct rts_hdr *hdr) {
  if (hdr->info == nullptr) return nullptr;
  for (uint32_t i = 0; i < hdr->info_count; i++)
    if (hdr->info[i] != nullptr && hdr->info[i]->type == RTS_INFO_GENERIC) return hdr->info[i];
  return nullptr;
}

extern "C" int rts_ifmsg_apply_info(struct rts_hdr *hdr, const void *apply_list, struct mbuf **m) {
  const uint8_t *entries = nullptr;
  uint32_t n = apply_list != nullptr ? dfw_apply_info_entries(apply_list, &entries) : 0;
  // Having no filters is a success, and the header gets no empty info.
  if (n == 0 || entries == nullptr) return 0;
  auto *info = static_cast<struct rts_msg_info *>(rts_ifmsg_alloc(m, kApplyHead + n * DFW_APPLY_ENTRY_LEN));
  if (info == nullptr) return ENOMEM;
  info->type = RTS_INFO_DFW_APPLY;
  auto *binds = reinterpret_cast<struct dfw_bind *>(reinterpret_cast<uint8_t *>(info) + kApplyHead);
  memcpy(binds, entries, n * DFW_APPLY_ENTRY_LEN);
  info->u.dfw_apply_info.binds = binds;
  info->u.dfw_apply_info.binds_count = n;
  return rts_ifmsg_info_add(hdr, info, m);
}

extern "C" struct rts_msg_info *rts_ifmsg_new_info(struct mbuf **list, uint32_t type, uint32_t extra) {
  auto *info = static_cast<struct rts_msg_info *>(rts_idl_alloc(sizeof(struct rts_msg_info) + extra, list));
  if (info == nullptr) return nullptr;
  memset(info, 0, sizeof(struct rts_msg_info) + extra);
  info->type = type;
  return info;
}

// Accepts NULL so that a caller can pass the result of rts_ifmsg_new_info straight in and test for
// failure once.
extern "C" int rts_ifmsg_add_new_info(struct mbuf **list, struct rts_msg_info *info) {
  if (info == nullptr) return ENOMEM;
  // The header is taken from the start of the list's first buffer, so the message being built has
  // to be the first one there.
  return rts_ifmsg_info_add(mtod(*list, struct rts_hdr *), info, list) != 0 ? ENOMEM : 0;
}

extern "C" int rts_ifmsg_info_add(struct rts_hdr *hdr, struct rts_msg_info *info, struct mbuf **m) {
  // Refuses a full array before rtsm_info_add is asked to extend it.
  if (hdr->info != nullptr && hdr->info_count >= RTSM_MAX_INFO) return ENOMEM;
  return rtsm_info_add(hdr, info, m);
}

extern "C" void rts_ifmsg_append(struct mbuf **list, struct mbuf *m) {
  while (*list != nullptr) list = &(*list)->m_nextpkt;
  *list = m;
}
