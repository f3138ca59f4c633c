// Interface-management messages towards the forwarding engines: what a
// device, a logical unit, its families and addresses and their channels,
// tunnels and filters look like to an engine. Each sender asks whether the
// peer (or, with none given, which peers) wants the message for the slot
// the object lives on, builds it with every field big-endian at its fixed
// offset and hands it to the peer layer.

#include "netpfe/if_pfe_ifmsg.h"

#include "idl/ifmsg_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_atm.h"
#include "net/if_dev.h"
#include "net/if_pic.h"
#include "net/if_pred.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_unnumbered.h"
#include "net/if_var.h"
#include "net/if_var_calls.h"
#include "netinet/ip_var.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_chansubr.h"
#include "netpfe/if_pfe_msg_calls.h"
#include "netpfe/dfw_pfe.h"
#include "netpfe/if_pfe_ttp.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pic_attrib.h"
#include "netpfe/pfe_platform.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// The device's media description read as the message record it is.
static_assert(sizeof(struct ifmedia) == sizeof(ifmedia_t));
// media_of() reads one type through the other, so the two layouts must change together. Equal size
// would not catch two fields that had swapped places, so the slot and port type are pinned as
// well.
static_assert(offsetof(ifmedia_t, ifm_fpc_slot) == offsetof(struct ifmedia, slot));
static_assert(offsetof(ifmedia_t, ifm_porttype) == offsetof(struct ifmedia, port_type));

namespace {

// Both link values count as Ethernet in ether_like(), while storm control in if_msg_ifl_st_ctl()
// accepts just this first one.
constexpr int kIfdLinkEther = 3;
constexpr int kIfdLinkEther2 = 9;
constexpr uint16_t kMediaAggMember = 29;
// Units on this media type get no demultiplexing or storm-control message, and if_msg_ifd_add()
// may describe such a device with the peer's own slot.
constexpr uint16_t kMediaVlanDemux = 107;
constexpr uint16_t kMediaIrb = 80;
// Passed as the slot by senders that also pass 0 for the check argument, where the message is not
// tied to one slot.
constexpr uint32_t kAnySlot = 255;
// In the config message 64 bytes fill offsets 18 to 81, right up to the selector at 82. In maddr
// they fill 12 to 75, the end of its 76 bytes. A larger value would overrun both.
constexpr uint32_t kLinkAddrMax = 64;  // the link-address fields of config and maddr
// Twenty bytes fit the narrowest prefix fields: 15 to 34 and 35 to 54 in the address messages, and
// 14 to 33 in the family message.
constexpr uint32_t kPrefixMax = 20;

const struct ifmedia *media_of(const ifd_t *ifd) { return reinterpret_cast<const struct ifmedia *>(&ifd->ifd_media); }
uint32_t fpc_of(const ifd_t *ifd) { return ifd->ifd_media.ifm_fpc_slot; }
uint32_t pic_of(const ifd_t *ifd) { return media_of(ifd)->pic; }
uint16_t media_type(const ifd_t *ifd) { return ifd->ifd_media.ifm_porttype; }
uint8_t link_type(const ifd_t *ifd) { return ifd->ifd_media.ifd_link; }
bool ether_like(const ifd_t *ifd) { return link_type(ifd) == kIfdLinkEther || link_type(ifd) == kIfdLinkEther2; }
bool is_pic_peer(const struct pfe_peer *peer) { return peer != nullptr && peer->peer_class == PFE_PEER_CLASS_PIC; }
// Class 2 gives 0x04. The mask is one byte wide, so a class of 8 or more would give 0.
uint8_t own_class_bit(const struct pfe_peer *peer) { return static_cast<uint8_t>(1u << peer->peer_class); }
bool traced(const ifd_t *ifd) { return ifd != nullptr && if_pfe_ifd_trace(ifd); }

// The slot a message about something on (fpc, pic) names for the peer.
uint32_t peer_slot(uint32_t fpc, uint32_t pic, const struct pfe_peer *peer) {
  // FPC 3 with PIC 2 is slot 14 for a PIC-class peer and slot 3 for any other. if_msg_ifd_add()
  // and if_pfe_check_ok_to_send_msg() rely on the same numbering.
  return is_pic_peer(peer) ? fpc * 4 + pic : fpc;
}

// A payload being filled: every multi-byte field is written big-endian.
class wire {
 public:
  // Keeps the pointer but no length, so nothing bounds a write. A sender must ask for a length
  // that covers its highest offset plus that field's width.
  explicit wire(void *p) : p_(static_cast<uint8_t *>(p)) {}
  void u8(int off, uint32_t v) { p_[off] = static_cast<uint8_t>(v); }
  // Takes the low 16 bits and drops the rest without notice: 0x12345 is written as 0x23, 0x45.
  // Byte-wise stores also make odd offsets such as 15 or 35 usable on any machine.
  void u16(int off, uint32_t v) {
    p_[off] = static_cast<uint8_t>(v >> 8);
    p_[off + 1] = static_cast<uint8_t>(v);
  }
  void u32(int off, uint32_t v) {
    u16(off, v >> 16);
    u16(off + 2, v & 0xffff);
  }
  void u64(int off, uint64_t v) {
    u32(off, static_cast<uint32_t>(v >> 32));
    u32(off + 4, static_cast<uint32_t>(v));
  }
  void bytes(int off, const void *src, size_t n) {
    // Callers pass a null source with length 0 for an absent address or absent family data, and
    // memcpy must not be given a null pointer even for zero bytes.
    if (n != 0) memcpy(p_ + off, src, n);
  }
  // For helpers that write into the payload themselves, such as the VPLS and filter builders.
  uint8_t *at(int off) { return p_ + off; }

 private:
  uint8_t *p_;
};

// Who a message goes to: the one peer given, or every active peer that
// takes it for the slot.
struct target {
  struct pfe_peer *peer;
  // Has a meaning just when peer is null; for a single peer it stays 0 and send_to() does not read
  // it.
  uint64_t mask;
};

// Answers whether anybody wants the message and records in t whom to send it to. It runs before
// the payload is built, so nothing is allocated for a message without a taker.
bool wanted(struct pfe_peer *peer, int type, int subtype, uint32_t slot, int check, uint8_t class_mask,
            struct target *t) {
  t->peer = peer;
  t->mask = 0;
  if (peer != nullptr) return peer_need_send(peer, type, subtype, static_cast<int>(slot), check, class_mask) != 0;
  // The filter keeps the slot in 16 bits and the check in 8, so larger values would be cut here,
  // though not on the single-peer path above.
  const struct peer_send_filter f = {nullptr, nullptr, static_cast<uint16_t>(slot), static_cast<uint8_t>(check),
                                     class_mask};
  t->mask = peer_get_send_mask(type, subtype, &f);
  return t->mask != 0;
}

int send_to(const struct target &t, void *payload) {
  if (t.peer != nullptr) return peer_send(t.peer, payload);
  // The peer layer takes the mask as two words, low half first: 0x100000002 goes out as 2 and then
  // 1.
  return peer_send_multi(static_cast<uint32_t>(t.mask), static_cast<uint32_t>(t.mask >> 32), payload);
}

// Builds and sends one message of len payload bytes that fill() writes:
// 0 when the peers do not want it, 12 without memory, else the send's.
template <typename Fill>
int send_msg(struct pfe_peer *peer, int type, int subtype, uint32_t slot, int check, uint8_t class_mask, int len,
             Fill fill) {
  struct target t;
  // A caller cannot tell an unwanted message from one that was sent, since both give 0.
  // family_send() therefore asks the peer itself first.
  if (!wanted(peer, type, subtype, slot, check, class_mask, &t)) return 0;
  void *payload = peer_build_ipc(peer, type, subtype, len);
  if (payload == nullptr) return ENOMEM;
  wire w(payload);
  // fill runs here, before send_msg() returns, so the senders' lambdas may capture their locals by
  // reference.
  fill(w);
  return send_to(t, payload);
}

// ---- devices ----

// A message about a device: present on the forwarding side, addressed by
// the device's slot (none without a peer) and class mask.
template <typename Fill>
int ifd_msg(ifd_t *ifd, struct pfe_peer *peer, int subtype, int len, Fill fill) {
  // An absent device is not an error: the call gives 0 and nothing is built.
  if (if_pfe_msg_ifd_present(ifd) != 0) return 0;
  const uint32_t slot = peer != nullptr ? peer_slot(fpc_of(ifd), pic_of(ifd), peer) : 0;
  return send_msg(peer, IFM_MSG_TYPE, subtype, slot, 1, get_peer_class_mask(ifd, peer), len, fill);
}

// A device's own link-level address: its length and bytes (after the name).
struct lladdr {
  // Length 0 with null bytes stands for no address, and bytes() then copies nothing.
  uint32_t len = 0;
  const uint8_t *bytes = nullptr;
};
// Reads the device's first address record: total length at byte 0, name length at 9, address
// length at 10, then the name from byte 12 with the address right behind it. An 8-byte name and a
// 6-byte address put the address at bytes 20 to 25, so the record must claim at least 26 bytes.
lladdr ifd_lladdr(const ifd_t *ifd) {
  lladdr a;
  const auto *sa = reinterpret_cast<const uint8_t *>(ifd->ifd_addrs[0]);
  if (sa == nullptr || sa[0] < 12) return a;
  const uint32_t nlen = sa[9], alen = sa[10];
  if (12 + nlen + alen > sa[0]) return a;  // a record that does not hold what it claims
  a.len = alen;
  a.bytes = sa + 12 + nlen;
  return a;
}

// The address of a config or aconfig record: {length, family, bytes}, or
// on Ethernet-like links its link-level form (count at byte 10, bytes from
// byte 12). Only bytes the record holds are read.
lladdr record_addr(const ifd_t *ifd, const struct sockaddr *addr) {
  // The record must not be null. The length returned is what the record claims, so callers clip
  // the copy with held().
  lladdr a;
  const auto *r = reinterpret_cast<const uint8_t *>(addr);
  if (ether_like(ifd)) {
    if (r[0] < 12) return a;
    a.len = r[10];
    a.bytes = r + 12;
    return a;
  }
  // This length counts the whole record, its two leading bytes included: a 16-byte record gives 16
  // although 14 bytes follow.
  a.len = r[0];
  a.bytes = r + 2;
  return a;
}
// How many of the claimed bytes lie inside the record. off must be the start record_addr() used,
// 12 for Ethernet-like links and 2 for others. A length of 16 in a 16-byte record at offset 2
// gives 14.
uint32_t held(const struct sockaddr *addr, const lladdr &a, uint32_t off) {
  const uint32_t rlen = reinterpret_cast<const uint8_t *>(addr)[0];
  // The comparison comes first because the subtraction is unsigned and would wrap to a huge count
  // for a record shorter than off.
  return rlen > off ? min(a.len, rlen - off) : 0;
}

}  // namespace

extern "C" {

int if_msg_ifd_add(ifd_t *ifd, uint32_t flags, struct pfe_peer *peer) {
  uint32_t slot = fpc_of(ifd), pic = pic_of(ifd);
  // For these devices and this peer type the payload names the peer's own place: index 14 becomes
  // slot 3, PIC 2, the reverse of peer_slot(). The message is still addressed by the device's real
  // slot, which ifd_msg() reads for itself.
  if ((link_type(ifd) == 26 || media_type(ifd) == kMediaVlanDemux) && peer != nullptr && peer->peer_type == 18) {
    slot = peer->peer_index / 4;
    pic = peer->peer_index % 4;
  }
  const struct ifmedia *m = media_of(ifd);
  const struct ifd_pfe_attrs &x = ifd->ifd_pfe_attr;
  // The name field is bytes 52 to 111, just before the byte at 112. A name of 60 characters fills
  // it without a terminator, so a reader has to use the length at offset 50.
  const uint32_t nlen = static_cast<uint32_t>(strnlen(ifd->ifd_name, 60));
  if (traced(ifd)) {
    kern_log(LOG_DEBUG, "if_msg_ifd_add(%s #%d:%d/%d/%d/%d)\n", ifd->ifd_name, ifd->ifd_index, slot, pic, m->med_f16,
             m->med_f19);
    kern_log(LOG_DEBUG, "if_msg_ifd_add ctlr(%s #%d flags %x %d-%d:%d:%d:%d:%d)\n", ifd->ifd_name, ifd->ifd_index,
             x.ipa_ctlr_flags, x.ipa_ctlr_attr1, x.ipa_ctlr_attr2, x.ipa_ctlr_attr3, m->med_f39, x.ipa_ctlr_attr4,
             x.ipa_ctlr_attr6);
  }
  return ifd_msg(ifd, peer, IFM_IFD_ADD, 116, [&](wire &w) {
    w.u32(0, ifd->ifd_gennum);
    w.u8(4, slot);
    w.u8(5, m->med_f14);
    w.u8(6, pic);
    w.u16(10, m->med_f16);
    w.u32(12, m->med_f19);
    w.u32(16, ifd->ifd_index);
    // 0 stands for a device without a controller.
    w.u32(20, ifd->ifd_controller != nullptr ? ifd->ifd_controller->ifd_index : 0);
    w.u32(24, flags);
    w.u16(28, x.ipa_nqueues);
    w.u16(30, x.ipa_attr_d);
    w.u8(32, x.ipa_ctlr_attr6);
    w.u8(33, x.ipa_ctlr_attr3);
    w.u16(34, x.ipa_ctlr_attr1);
    w.u16(36, x.ipa_ctlr_attr2);
    w.u32(40, x.ipa_ctlr_attr4);
    w.u32(44, x.ipa_ctlr_flags);
    w.u16(48, media_type(ifd));
    w.u16(50, nlen);
    w.bytes(52, ifd->ifd_name, nlen);
    w.u8(112, x.ipa_ctlr_attr7);
  });
}

// Carries nothing but the index, so the device need not exist here. The caller supplies the slot
// and class mask.
static int ifd_remove_send(struct pfe_peer *peer, uint32_t ifd_index, uint32_t slot, uint8_t class_mask) {
  return send_msg(peer, IFM_MSG_TYPE, IFM_IFD_REMOVE, slot, 0, class_mask, 4, [&](wire &w) { w.u32(0, ifd_index); });
}

// Tells every peer that takes the message for the device's slot. The slot is read from the device,
// so this must run while the index can still be looked up; afterwards it gives ENOENT.
int if_msg_ifd_remove(uint32_t ifd_index) {
  ifd_t *ifd = ifd_lookup_index(ifd_index);
  if (ifd == nullptr) return ENOENT;
  return ifd_remove_send(nullptr, ifd_index, fpc_of(ifd), 1);
}

// For one peer, and usable after the device is gone. The slot goes out unchanged, so the caller
// must already have it in the peer's own numbering.
int if_msg_ifd_remove_peer_slot(struct pfe_peer *peer, uint32_t ifd_index, uint32_t slot) {
  if (peer == nullptr) return 0;
  const int error = ifd_remove_send(peer, ifd_index, slot, own_class_bit(peer));
  // A failed build or send leaves the peer unmarked, so no acknowledgement is awaited for a
  // message that never left.
  if (error == 0) peer_set_ack_required(peer);
  return error;
}

// Goes straight to send_msg(), so unlike ifd_msg() it does not skip an absent device. fmt must
// take exactly a string and an integer, the name and the index.
static int ifd_media_resync(ifd_t *ifd, struct pfe_peer *peer, int subtype, const char *fmt) {
  if (traced(ifd)) kern_log(LOG_DEBUG, fmt, ifd->ifd_name, ifd->ifd_index);
  const uint32_t slot = peer != nullptr ? peer_slot(fpc_of(ifd), pic_of(ifd), peer) : 0;
  return send_msg(peer, IFM_MSG_TYPE, subtype, slot, 1, get_peer_class_mask(ifd, peer), 4,
                  [&](wire &w) { w.u32(0, ifd->ifd_index); });
}

int if_msg_ifd_mup_resync(ifd_t *ifd, struct pfe_peer *peer) {
  return ifd_media_resync(ifd, peer, IFM_IFD_MUP_RESYNC, "if_msg_ifd_mup_resync(%s #%d)\n");
}

int if_msg_ifd_mdown_resync(ifd_t *ifd, struct pfe_peer *peer) {
  return ifd_media_resync(ifd, peer, IFM_IFD_MDOWN_RESYNC, "if_msg_ifd_mdown_resync(%s #%d)\n");
}

// Ethernet-like links send the device's own address and take just the family and record length
// from addr; other links take everything from addr. The media values come from the argument, not
// from the device.
int if_msg_ifd_config(ifd_t *ifd, uint32_t flags, const ifmedia_t *media, const struct sockaddr *addr,
                      struct pfe_peer *peer) {
  const auto *m = reinterpret_cast<const struct ifmedia *>(media);
  const auto *rec = reinterpret_cast<const uint8_t *>(addr);
  // What goes in the link-address fields: count, family, record length.
  uint32_t count = 0, family = 0, reclen = 0;
  lladdr a;
  if (ether_like(ifd)) {
    a = ifd_lladdr(ifd);
    // Both sources are needed: without the caller's record there is no family to send, and without
    // a device address there is nothing to count.
    if (rec != nullptr && a.bytes != nullptr) {
      count = a.len;
      reclen = rec[0];
      family = rec[1];
    } else {
      // Drops an address found on the device, which the trace below would otherwise print beside a
      // count of 0.
      a = {};
    }
  } else if (rec != nullptr) {
    a = record_addr(ifd, addr);
    count = a.len;
    reclen = rec[0];
    family = rec[1];
    // count keeps the length the record claims while the copy is limited to bytes it holds: a
    // 16-byte record is sent with count 16 and 14 bytes of data.
    a.len = held(addr, a, 2);
  }
  // Length bytes can reach 255, and this keeps the copy at offset 18 inside its 64-byte field. It
  // runs before tracing and before any payload exists.
  if (count > kLinkAddrMax) return EINVAL;
  if (traced(ifd)) {
    kern_log(LOG_DEBUG, "if_msg_ifd_config(%s #%d)\n", ifd->ifd_name, ifd->ifd_index);
    kern_log(LOG_DEBUG, "\tflags 0x%x, len %d, family %d, mtu %d, physsel %d, clocksel %d\n", flags, count, family,
             m->mtu, m->phys_sel, m->clock_sel);
    kern_log(LOG_DEBUG, "\tlinksel %d, link %d, hdrlen %d, linkflags %d\n", m->link_sel, m->link_type,
             m->link_hdr_len, m->link_flags);
    kern_log(LOG_DEBUG, "\tup hold time %d, down hold time %d\n", m->up_hold, m->down_hold);
    // %6D is the kernel's hex dump, unknown to the compiler's format check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    if (ether_like(ifd) && a.len >= 6)
      kern_log(LOG_DEBUG, "if_msg_ifd_config:(%s) ETHER mac addr= %6D addrlen=%d family=%d msa_len=%d\n",
               ifd->ifd_name, a.bytes, ":", count, family, reclen);
#pragma GCC diagnostic pop
  }
  return ifd_msg(ifd, peer, IFM_IFD_CONFIG, 136, [&](wire &w) {
    w.u32(0, ifd->ifd_index);
    w.u32(4, flags);
    w.u64(8, m->speed);
    w.u8(16, count);
    w.u8(17, family);
    w.bytes(18, a.bytes, min(a.len, count));
    w.u8(82, m->phys_sel);
    w.u8(83, m->clock_sel);
    w.u8(84, m->link_sel);
    w.u8(85, m->link_type);
    w.u8(86, m->link_hdr_len);
    w.u8(87, reclen);
    w.u16(88, m->link_flags);
    w.u8(90, m->med_f39);
    w.u8(91, m->med_f47);
    w.u32(92, m->mtu);
    w.u32(120, m->up_hold);
    w.u32(124, m->down_hold);
    const uint64_t b = m->med_f46;  // travels in this engine's own byte order
    w.bytes(128, &b, sizeof b);
  });
}

int if_msg_ifd_fconfig(ifd_t *ifd, uint32_t flags, struct pfe_peer *peer) {
  if (traced(ifd)) kern_log(LOG_DEBUG, "if_msg_ifd_fconfig(%s #%d) flags 0x%x\n", ifd->ifd_name, ifd->ifd_index, flags);
  return ifd_msg(ifd, peer, IFM_IFD_FCONFIG, 8, [&](wire &w) {
    w.u32(0, ifd->ifd_index);
    w.u32(4, flags);
  });
}

// Reads the media values from the device itself, so they must be stored there before the call;
// if_msg_ifd_config() is given them instead.
int if_msg_ifd_mconfig(ifd_t *ifd, struct pfe_peer *peer) {
  const struct ifmedia *m = media_of(ifd);
  if (traced(ifd)) {
    kern_log(LOG_DEBUG, "if_msg_ifd_mconfig(%s #%d)\n", ifd->ifd_name, ifd->ifd_index);
    kern_log(LOG_DEBUG, "\tmtu %d, physsel %d, clocksel %d, linksel %d, link %d, hdrlen %d, linkflags 0x%x\n", m->mtu,
             m->phys_sel, m->clock_sel, m->link_sel, m->link_type, m->link_hdr_len, m->link_flags);
    kern_log(LOG_DEBUG, "\tup hold time %d, down hold time %d\n", m->up_hold, m->down_hold);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    kern_log(LOG_DEBUG, "\tspeed:Org %qu Conv %qu\n", static_cast<unsigned long long>(m->speed),
             static_cast<unsigned long long>(m->speed));
#pragma GCC diagnostic pop
  }
  return ifd_msg(ifd, peer, IFM_IFD_MCONFIG, 48, [&](wire &w) {
    w.u32(0, ifd->ifd_index);
    w.u32(4, m->mtu);
    w.u8(8, m->phys_sel);
    w.u8(9, m->clock_sel);
    w.u8(10, m->link_sel);
    w.u8(11, m->link_type);
    w.u8(12, m->link_hdr_len);
    // Just the length of the link address is sent here, and it is 0 when the device has no usable
    // address record.
    w.u8(13, ifd_lladdr(ifd).len);
    w.u16(14, m->link_flags);
    w.u32(16, m->up_hold);
    w.u32(20, m->down_hold);
    w.u64(24, m->speed);
    w.u8(32, m->med_f39);
    const uint64_t b = m->med_f46;
    // Copied as it lies in memory, as in the config message, so a reader must not treat it as
    // big-endian.
    w.bytes(36, &b, sizeof b);
    w.u8(44, m->med_f47);
  });
}

int if_msg_ifd_bconfig(ifd_t *ifd, uint32_t rcv_flags, uint32_t rcv_rate, uint32_t rcv_thresh, uint32_t tx_flags,
                       uint32_t tx_rate, uint32_t tx_thresh, struct pfe_peer *peer) {
  // Checked here because this sender bypasses ifd_msg(): it uses the plain FPC slot and class mask
  // 1 even for a PIC-class peer.
  if (if_pfe_msg_ifd_present(ifd) != 0) return 0;
  if (traced(ifd)) {
    kern_log(LOG_DEBUG, "if_msg_ifd_bconfig(%s #%d)\n", ifd->ifd_name, ifd->ifd_index);
    kern_log(LOG_DEBUG, "\trcv flags 0x%x rate %d, thresh %d\n", rcv_flags, rcv_rate, rcv_thresh);
    kern_log(LOG_DEBUG, "\ttx flags 0x%x rate %d, thresh %d\n", tx_flags, tx_rate, tx_thresh);
  }
  return send_msg(peer, IFM_MSG_TYPE, IFM_IFD_BCONFIG, fpc_of(ifd), 1, 1, 28, [&](wire &w) {
    // The array order is the wire order: seven words of four bytes make the 28-byte payload.
    const uint32_t v[] = {ifd->ifd_index, rcv_flags, rcv_rate, rcv_thresh, tx_flags, tx_rate, tx_thresh};
    for (int i = 0; i < 7; i++) w.u32(4 * i, v[i]);
  });
}

int if_msg_ifd_aconfig(ifd_t *ifd, const struct sockaddr *addr, struct pfe_peer *peer) {
  const auto *rec = reinterpret_cast<const uint8_t *>(addr);
  // The record is required here, while if_msg_ifd_config() accepts null. The limit is on the
  // record's total length, so 63 is the largest accepted.
  if (rec == nullptr || rec[0] >= kLinkAddrMax) return EINVAL;
  const lladdr a = record_addr(ifd, addr);
  // 66 is the room from offset 6 to the end of the 72-byte payload. The record limit above already
  // keeps the count below it, at 61 for offset 2 and 51 for offset 12.
  const uint32_t n = min(held(addr, a, ether_like(ifd) ? 12 : 2), 66);
  if (traced(ifd)) kern_log(LOG_DEBUG, "if_msg_ifd_aconfig(%s #%d)\n", ifd->ifd_name, ifd->ifd_index);
  return ifd_msg(ifd, peer, IFM_IFD_ACONFIG, 72, [&](wire &w) {
    w.u32(0, ifd->ifd_index);
    w.u8(4, a.len);
    w.u8(5, rec[1]);
    w.bytes(6, a.bytes, n);
  });
}

int if_msg_redirect_control(struct pfe_peer *peer) {
  // Sends the setting as it stands at the time of the call, so a later change of it needs another
  // message.
  return send_msg(peer, IFM_MSG_TYPE, IFM_REDIRECT_CONTROL, kAnySlot, 0, 0, 4,
                  [&](wire &w) { w.u32(0, static_cast<uint32_t>(ipsendredirects)); });
}

// Answers yes (1) or no (0), not an errno value. The PIC's message-mode attribute decides which
// peers may hear about it.
int if_pfe_check_ok_to_send_msg(uint32_t fpc_slot, uint32_t pic_slot, struct pfe_peer *peer) {
  if (peer == nullptr) {
    kern_log(LOG_CRIT, "%s: Peer NULL \n", "if_pfe_check_ok_to_send_msg");
    return 0;
  }
  struct pic *p = pic_find(fpc_slot, pic_slot);
  if (p == nullptr) {
    kern_log(LOG_CRIT, "%s: PIC Structure NULL. pic slot %d  nic slot %d\n", "if_pfe_check_ok_to_send_msg", pic_slot,
             fpc_slot);
    return 0;
  }
  uint16_t len = 0;
  void *value = nullptr;
  uint32_t mode = 0;
  // A missing attribute, or one shorter than two bytes, leaves mode 0, which admits PFE-class
  // peers and no others.
  if (attrib_pic_get(p->pic_id, ATTRIB_PIC_MSG_MODE, &len, &value) == 0 && value != nullptr && len >= 2) {
    uint16_t v;
    // Copied out because the attribute's bytes need not be aligned for a 16-bit read. The value is
    // taken in this machine's byte order.
    memcpy(&v, value, sizeof v);
    mode = v;
  }
  // A PIC-class peer is named by its index, FPC slot x 4 + PIC slot; only
  // the PIC's own hears of it.
  const bool own_pic = peer->peer_class == PFE_PEER_CLASS_PIC && peer->peer_index == fpc_slot * PIC_PER_FPC + pic_slot;
  // For FPC 2, PIC 1 the PIC's own peer has index 9. Mode 2 admits that peer alone. Mode 3 admits
  // it and every peer outside the PIC class, but not PIC peer 10. Values above 3 admit everyone.
  switch (mode) {
    case 0: return peer->peer_class == PFE_PEER_CLASS_PFE;
    case 1: return 0;
    case 2: return own_pic;
    case 3: return peer->peer_class != PFE_PEER_CLASS_PIC || own_pic;
    default: return 1;
  }
}

// ---- pass-through sub-structures ----

int if_msg_pass_thru_subs_request(uint8_t kind, ifd_t *ifd, void *data, uint8_t value, uint16_t number) {
  // Without its replication record the device has no peer to tell.
  if (ifd == nullptr || ifd->ifd_ifstate == nullptr) return ENOENT;
  // The allocation may not sleep, so callers must be ready for ENOMEM.
  auto *r = static_cast<struct if_pass_thru_subs *>(malloc(sizeof(struct if_pass_thru_subs), M_IFSTATE,
                                                           M_NOWAIT | M_ZERO));
  if (r == nullptr) return ENOMEM;
  r->pt_subs.kind = kind;
  // Nothing here keeps a pointer to the record, so it has to be released by the queue once it is
  // done with it.
  r->pt_subs.free_when_done = 1;
  r->pt_kind = kind;
  r->pt_flag = 1;
  r->pt_ifd = ifd;
  // Only the pointer is stored. What data points to must stay valid for as long as the record is
  // queued.
  r->pt_data = data;
  r->pt_number = number;
  r->pt_value = value;
  ifd_change(ifd, 16);
  rts_ifstate_substruct_request(ifd->ifd_ifstate, &r->pt_subs, 1);
  // Success means the record was queued, not that a peer has received it.
  return 0;
}

int if_msg_set_pass_thru(ifd_t *ifd, void *data, uint8_t value, uint16_t number) {
  return if_msg_pass_thru_subs_request(IF_SUBS_PASS_THRU, ifd, data, value, number);
}

int if_msg_media_set_pass_thru(ifd_t *ifd, void *data, uint8_t value, uint16_t number) {
  return if_msg_pass_thru_subs_request(IF_SUBS_MEDIA_PASS_THRU, ifd, data, value, number);
}

// ---- multipoint circuits ----

int if_pfe_mpt_queue(ifl_t *ifl, struct rts_ifs_subs **pending, void *circuit,
                     void (*done)(struct rts_ifs_subs *, int, int), int mflags, uint32_t slot, uint32_t value,
                     int action) {
  // Without its replication record the unit has no peer to tell.
  if (ifl->ifl_ifstate == nullptr) return ENOENT;
  // The cast works because mp_subs lies at the start of the record. *pending is the circuit's
  // pointer to its current record, or null when it has none.
  auto *r = reinterpret_cast<struct if_multipoint_subs *>(*pending);
  if (r != nullptr && action == IFOP_ADD && r->mp_subs.list.tqe_prev != nullptr) {
    // A record still queued takes a withdrawal; an announcement over a
    // queued announcement is already owed to every peer.
    if (r->mp_action == IFOP_ADD) return EBUSY;
    // The circuit comes back while its withdrawal is still owed to the
    // peers that heard it: the withdrawal stays queued on its own, and the
    // announcement follows it in a record of its own, so that every peer
    // ends with the circuit, whichever of the two it had read.
    r->mp_pending = nullptr;
    *pending = nullptr;
    // Makes the code below allocate a new record. For add, delete, add in quick succession, the
    // delete rewrites the first record and the second add gets a record of its own behind it.
    r = nullptr;
  }
  if (r == nullptr) {
    r = static_cast<struct if_multipoint_subs *>(malloc(sizeof(*r), M_IFSTATE, mflags | M_ZERO));
    // After a detached withdrawal this leaves the circuit without a record, while the withdrawal
    // itself is still queued.
    if (r == nullptr) return ENOMEM;
    r->mp_subs.kind = IF_SUBS_MULTIPOINT;
    r->mp_subs.free_when_done = 1;
    r->mp_subs.owner = circuit;
    r->mp_subs.done = done;
    r->mp_circuit = circuit;
    // Lets the completion callback clear the circuit's pointer, so the place pending points to
    // must exist until that callback has run.
    r->mp_pending = pending;
    *pending = &r->mp_subs;
  }
  // Written for new and reused records alike. An announcement turned into a withdrawal while still
  // queued carries the values of the withdrawal.
  r->mp_slot = slot;
  r->mp_ifl_index = ifl->ifl_index;
  r->mp_value = value;
  r->mp_action = action;
  ifl_change(ifl, 0x80);
  rts_ifstate_substruct_request(ifl->ifl_ifstate, &r->mp_subs, action);
  return 0;
}

// The record is freed once this returns, whichever way it ended (a
// withdrawal's record has no owner left): the circuit forgets it.
static void mpt_forget(struct rts_ifs_subs *node) {
  auto *r = reinterpret_cast<struct if_multipoint_subs *>(node);
  // The second test protects a newer record: if the circuit has moved on to another one, finishing
  // the old one must not clear its pointer.
  if (r->mp_pending != nullptr && *r->mp_pending == node) *r->mp_pending = nullptr;
}

void vpci_mpt_update_all_done(struct rts_ifs_subs *node, int, int) { mpt_forget(node); }
void dlci_mpt_update_all_done(struct rts_ifs_subs *node, int, int) { mpt_forget(node); }

// Checks the request and finds the circuit, then leaves the queueing to if_pfe_mpt_queue(). The
// cookie is used twice: the device's hook turns it into the value sent, and it is the key for the
// circuit tree.
int if_msg_ifl_multipoint_request(ifl_t *ifl, uint32_t cookie, int action) {
  if (ifl == nullptr || ifl->ifl_dev == nullptr) return EINVAL;
  ifd_t *ifd = ifl->ifl_dev;
  const struct ifd_pfe_ops *ops = ifd->ifd_pfe_ops;
  if (ops == nullptr || ops->multipoint == nullptr) return EOPNOTSUPP;
  const uint32_t value = ops->multipoint(ifl, cookie);
  if (action != IFOP_ADD && action != IFOP_DELETE) {
    kern_log(LOG_ERR, "Unknown action code %d in if_msg_multipoint", action);
    return EINVAL;
  }
  struct ifvc *vc = vpci_node_from_vpci_tree(ifl, cookie);
  if (vc == nullptr) {
    kern_log(LOG_ERR, "VPCI node not present in the vpci tree: cookie %d\n", static_cast<int>(cookie));
    return ENOENT;
  }
  // The circuit owns the pending pointer, which is why it has to be found first. The slot is the
  // plain FPC slot, not renumbered for PIC peers.
  return if_pfe_mpt_queue(ifl, &vc->ifvc_mpt, vc, vpci_mpt_update_all_done, M_NOWAIT, fpc_of(ifd), value, action);
}

}  // extern "C"

// ---- units, families and addresses ----

namespace {

// A message about a unit for one peer: addressed by its device's slot and
// the peer's class. Nothing without a peer or for an absent device.
template <typename Fill>
int unit_msg(ifd_t *ifd, struct pfe_peer *peer, int subtype, int len, Fill fill) {
  // An absent device gives 0 here, so a caller that needs to know about it uses
  // unit_msg_checked().
  if (peer == nullptr || if_pfe_msg_ifd_present(ifd) != 0) return 0;
  return send_msg(peer, IFM_MSG_TYPE, subtype, peer_slot(fpc_of(ifd), pic_of(ifd), peer), 1, own_class_bit(peer),
                  len, fill);
}

// The same for the senders that answer the presence check's result.
template <typename Fill>
int unit_msg_checked(ifd_t *ifd, struct pfe_peer *peer, int subtype, int len, Fill fill) {
  if (peer == nullptr) return 0;
  // Tested before unit_msg(), whose own test would turn the same result into 0.
  if (const int error = if_pfe_msg_ifd_present(ifd); error != 0) return error;
  return unit_msg(ifd, peer, subtype, len, fill);
}

// A message about a unit that may be gone: addressed by the slot and PIC
// it lived on.
template <typename Fill>
int unit_gone_msg(uint32_t slot, uint32_t pic, struct pfe_peer *peer, int subtype, int len, Fill fill) {
  if (peer == nullptr) return 0;
  // With no device to ask, the stored slot and PIC go through the same numbering: slot 1, PIC 3 is
  // 7 for a PIC-class peer and 1 for others.
  return send_msg(peer, IFM_MSG_TYPE, subtype, peer_slot(slot, pic, peer), 1, own_class_bit(peer), len, fill);
}

// A message any engine may take, whatever its slot.
template <typename Fill>
int any_slot_msg(struct pfe_peer *peer, int type, int subtype, int len, Fill fill) {
  if (peer == nullptr) return 0;
  return send_msg(peer, type, subtype, kAnySlot, 0, 0, len, fill);
}

// Rounds up to whole bytes: 0 gives 0, 24 gives 3 and 25 gives 4. The sum is 32 bits wide, so a
// length near 65535 does not wrap to a small count.
uint32_t prefix_bytes(uint16_t plen) { return (plen + 7u) / 8u; }

// The address fields of addr add and delete.
void fill_addr(wire &w, uint32_t ifd_index, uint32_t ifl_index, uint8_t value, const uint8_t *local,
               uint16_t local_plen, const uint8_t *dest, uint16_t dest_plen, uint16_t flags) {
  w.u32(0, ifd_index);
  w.u32(4, ifl_index);
  w.u16(8, flags);
  w.u16(10, local_plen);
  w.u16(12, dest_plen);
  w.u8(14, value);
  // The local prefix starts at 15 and the destination at 35, so neither may exceed 20 bytes; both
  // callers check this first. A null prefix leaves its bytes unwritten, although its length has
  // been sent.
  if (local != nullptr) w.bytes(15, local, prefix_bytes(local_plen));
  if (dest != nullptr) w.bytes(35, dest, prefix_bytes(dest_plen));
}

constexpr uint8_t kAfVpls = 50;
constexpr uint64_t kIffUnnumbered = 0x20000000;
constexpr uint64_t kIffVplsToken = 0x4000000;
constexpr uint32_t kIffAttrPCleared = 0x40000000;
// The fixed part of a family message. The family's own data follows directly behind it.
constexpr int kFamilyLen = 140;

// The first address of an unnumbered family's donor: prefix length and
// bytes of its local route.
uint16_t donor_prefix(const iff_t *iff, const uint8_t **bytes) {
  *bytes = nullptr;
  // The cast is there because iff_unnum_of() takes a non-const pointer; nothing is written through
  // it. The family must be an unnumbered one, which fill_family() tests before calling.
  iff_t *self = const_cast<iff_t *>(iff);
  ifl_t *dl = ifl_lookup_index(iff_unnum_of(self)->iffu_donor);
  iff_t *donor = dl != nullptr ? iff_find(dl, iff->iff_af) : nullptr;
  // A donor unit that is gone, lacks this family or has no address yields length 0 and null bytes,
  // and the message then carries the donor's index alone.
  if (donor == nullptr || donor->iff_addrs == nullptr) return 0;
  void *route = donor->iff_addrs->ifa_nh[1] != nullptr ? rt_nh_route(donor->iff_addrs->ifa_nh[1]) : nullptr;
  if (route == nullptr) return 0;
  const unsigned plen = rt_route_plen(route);
  // A longer prefix is left out rather than cut, since bytes 14 to 33 are all the room before the
  // unit index at 36.
  if (prefix_bytes(static_cast<uint16_t>(plen)) > kPrefixMax) return 0;
  *bytes = rt_route_prefix(route);
  // Length and bytes are reported together or not at all, so a non-zero length always comes with
  // bytes to copy.
  return *bytes != nullptr ? static_cast<uint16_t>(plen) : 0;
}

// Used to size the message and again to fill it, so both must see the same value. A length without
// a data pointer counts as 0.
uint32_t family_data_len(const iff_t *iff) { return iff->iff_data != nullptr ? iff->iff_pfe_attr.ipf_data_len : 0; }

// The body of a family add or change.
void fill_family(wire &w, const iff_t *iff, bool add) {
  const ifl_t *ifl = iff->iff_ifl;
  const struct iff_pfe_attrs &x = iff->iff_pfe_attr;
  const bool vpls = iff->iff_af == kAfVpls;
  w.u64(0, iff->iff_flags);
  if (iff->iff_flags & kIffUnnumbered) {
    w.u32(8, iff_unnum_of(const_cast<iff_t *>(iff))->iffu_donor);
    const uint8_t *bytes;
    const uint16_t plen = donor_prefix(iff, &bytes);
    w.u16(12, plen);
    if (bytes != nullptr) w.bytes(14, bytes, prefix_bytes(plen));
  }
  w.u32(36, ifl->ifl_index);
  w.u32(44, x.ipf_attr_k);
  w.u16(48, if_msg_family_code(iff->iff_af));
  w.u16(50, x.ipf_attr_l);
  // Five 16-bit words fill offsets 54 to 63. The third, at offset 58, is cut to its low byte.
  for (int i = 0; i < 5; i++) w.u16(54 + 2 * i, i == 2 ? x.ipf_hw[i] & 0xff : x.ipf_hw[i]);
  for (int i = 0; i < 22; i++) w.u16(64 + 2 * i, x.ipf_n[i]);
  // 0xffff is what both fields hold unless the VPLS branch below finds a value for the one at 114.
  w.u16(114, 0xffff);
  w.u16(116, 0xffff);
  if (vpls) {
    // Started at zero so that the four fields have a defined value even where the helper leaves
    // one alone.
    uint32_t a40 = 0;
    uint16_t a52 = 0, a112 = 0;
    uint8_t a124 = 0;
    vpls_iff_msg_attr_add(iff, &a40, &a52, &a112, &a124);
    w.u32(40, a40);
    w.u16(52, a52);
    w.u16(112, a112);
    w.u8(124, a124);
    // These helpers get the start of the payload, not a field, and place their own values, so the
    // message layout must stay in step with them.
    if (iff->iff_flags & kIffVplsToken) vpls_msg_token_add(w.at(0), iff);
    vpls_msg_mesh_group_index_add(w.at(0), iff);
    uint16_t bd = 0;
    // A result of 0 means an index was found and replaces the 0xffff at 114. A result of 1 leaves
    // it there and is logged on add but not on change.
    const int bound = vpls_iff_ifbd_index(ifl->ifl_index, &bd);
    if (bound == 0)
      w.u16(114, bd);
    else if (bound == 1 && add)
      kern_log(LOG_ERR, "if_msg_ifl_family_add (%u) - IFBD Not found\n", ifl->ifl_index);
  }
  // The top marker bit says the word is to be sent and is itself removed: 0x40000005 goes out as
  // 5, while a plain 5 is not written.
  if (x.ipf_attr_p & kIffAttrPCleared) w.u32(120, x.ipf_attr_p & ~kIffAttrPCleared);
  const uint32_t dlen = family_data_len(iff);
  w.u32(128, dlen);
  // The data length appears at both 128 and 136, and the two must agree with the bytes that follow
  // at 140: 12 bytes of data make a 152-byte message.
  w.u32(136, dlen);
  w.bytes(kFamilyLen, iff->iff_data, dlen);
}

int family_send(iff_t *iff, struct pfe_peer *peer, int subtype, bool *wanted_out) {
  ifl_t *ifl = iff->iff_ifl;
  ifd_t *ifd = ifl->ifl_dev;
  *wanted_out = true;
  if (peer == nullptr) return 0;
  if (const int error = if_pfe_msg_ifd_present(ifd); error != 0) return error;
  const uint32_t len = kFamilyLen + family_data_len(iff);
  const uint32_t slot = peer_slot(fpc_of(ifd), pic_of(ifd), peer);
  // Asked here although send_msg() asks again, because its 0 would hide that the peer declined.
  // if_msg_ifl_family_add() needs to know the difference.
  if (!peer_need_send(peer, IFM_MSG_TYPE, subtype, static_cast<int>(slot), 1, own_class_bit(peer))) {
    *wanted_out = false;
    return 0;
  }
  return send_msg(peer, IFM_MSG_TYPE, subtype, slot, 1, own_class_bit(peer), static_cast<int>(len),
                  [&](wire &w) { fill_family(w, iff, subtype == IFM_IFL_FAMILY_ADD); });
}

constexpr struct {
  uint8_t af;
  uint16_t code;
} kFamilyCodes[] = {
    {2, 2}, {7, 10}, {28, 6}, {37, 5}, {40, 14}, {47, 23}, {50, 27}, {51, 36}, {54, 39}, {55, 35}, {56, 40},
    {60, 41}, {61, 44},
};

// Demultiplexing of one family on a unit: bits of the unit's demux byte.
int demux_send(ifl_t *ifl, struct pfe_peer *peer, uint8_t bits, uint8_t family, uint8_t bit1, uint8_t bit2,
               const char *who) {
  ifd_t *ifd = ifl->ifl_dev;
  if (traced(ifd)) kern_log(LOG_DEBUG, "%s: index %s #%d(%d) subunit %d\n", who, ifd->ifd_name, ifl->ifl_index,
                            ifd->ifd_index, ifl->ifl_subunit);
  // The first bit wins when both are set, so for IPv4 bits 0x03 give mode 1, 0x02 gives mode 2,
  // and neither gives 0.
  const uint8_t mode = (bits & bit1) ? 1 : (bits & bit2) ? 2 : 0;
  // Read from the unit's stored demux byte and not from the bits passed in, so the caller's 0x80
  // has no effect on it.
  const uint8_t source = (ifl->ifl_pfe_attr.ipl_demux & 0x80) ? 2 : 3;
  // Bit 7 only says how the source is matched: a family without its own
  // bits is taken off demultiplexing.
  const bool enable = (bits & (bit1 | bit2)) != 0;
  return unit_msg(ifd, peer, enable ? IFM_IFL_DEMUX_ADD : IFM_IFL_DEMUX_DELETE, 8, [&](wire &w) {
    w.u32(0, ifl->ifl_index);
    w.u8(4, mode);
    w.u8(5, family);
    w.u8(6, source);
  });
}

// Gates the demultiplexing and storm-control messages: a unit outside states 14 to 16 gets
// neither.
bool ifl_state_live(const ifl_t *ifl) { return ifl->ifl_byte_d >= 14 && ifl->ifl_byte_d <= 16; }

int multipoint_send(int subtype, uint32_t slot, uint32_t ifl_index, uint32_t value, struct pfe_peer *peer) {
  if (peer == nullptr) return 0;
  // The slot goes out as given and the class mask is 1, so a PIC-class peer's numbering is not
  // applied. The value comes first in the payload and the unit index second.
  const int error = send_msg(peer, IFM_MSG_TYPE, subtype, slot, 1, 1, 8, [&](wire &w) {
    w.u32(0, value);
    w.u32(4, ifl_index);
  });
  if (error == 0) peer_set_ack_required(peer);
  return error;
}

int tunnel_token_send(int subtype, const struct if_tunnel_token_rec *r, struct pfe_peer *peer) {
  if (peer == nullptr) return 0;
  kern_log(LOG_DEBUG, "%s: ifl idx (%u) peer ifl idx(%u) nic_slot(%u) token: rx(%u.%u), tx(%u.%u)\n",
           subtype == IFM_IFL_TUNNEL_TOKEN_ADD ? "if_msg_ifl_tunnel_token_add" : "if_msg_ifl_tunnel_token_delete",
           r->tt_ifl_index, r->tt_peer_ifl_index, r->tt_nic_slot, r->tt_rx_hi, r->tt_rx_lo, r->tt_tx_hi, r->tt_tx_lo);
  // Everything comes from the record, so this works after the unit is gone. Two unused bytes
  // follow each 16-bit half, at 10 and 18, which puts the 32-bit halves at 12 and 20.
  return send_msg(peer, IFM_MSG_TYPE, subtype, r->tt_nic_slot, 1, own_class_bit(peer), 24, [&](wire &w) {
    w.u32(0, r->tt_ifl_index);
    w.u32(4, r->tt_peer_ifl_index);
    w.u16(8, r->tt_rx_hi);
    w.u32(12, r->tt_rx_lo);
    w.u16(16, r->tt_tx_hi);
    w.u32(20, r->tt_tx_lo);
  });
}

// Filter bindings travel as tagged records {type, length, value}.
constexpr uint16_t kFwRecApply = 1, kFwRecIfd = 2, kFwRecIfl = 3;

// The apply-information record of a binding list at off: its length.
int apply_len(const void *bindings) {
  // Called without a buffer, the builder just reports the size. A negative result means there is
  // no apply record at all, which differs from 0, a record with an empty body.
  return bindings != nullptr ? dfw_pfe_build_apply_info(nullptr, 0, bindings) : -1;
}
// Adds the 4-byte header and rounds up to a multiple of four: 5 bytes of bindings need 9 and get
// 12, and 0 bytes get 4.
int apply_room(int alen) { return alen < 0 ? 0 : (alen + 7) & ~3; }
void fill_apply(wire &w, int off, const void *bindings, int alen) {
  if (alen < 0) return;
  w.u16(off, kFwRecApply);
  // The record's length counts header and body but not the padding: 9 in a 12-byte space for 5
  // bytes of bindings.
  w.u16(off + 2, static_cast<uint32_t>(alen + 4));
  // The second pass over the same list. It must not have changed since apply_len() measured it,
  // because the payload was sized from that result.
  if (alen > 0) dfw_pfe_build_apply_info(w.at(off + 4), alen, bindings);
}

// Builds and sends a filter-binding message; failures are logged with
// what they were about.
template <typename Fill>
int filter_send(struct pfe_peer *peer, uint32_t slot, int len, const char *who, bool unit, uint32_t index,
                Fill fill) {
  // Repeats the steps of send_msg() by hand so that a failed build and a failed send can each be
  // logged with the index concerned.
  if (peer == nullptr) return 0;
  struct target t;
  if (!wanted(peer, IFM_FW_MSG_TYPE, IFM_FW_FILTER_BIND, slot, 1, own_class_bit(peer), &t)) return 0;
  void *payload = peer_build_ipc(peer, IFM_FW_MSG_TYPE, IFM_FW_FILTER_BIND, len);
  if (payload == nullptr) {
    kern_log(LOG_ERR, unit ? "%s(): Failed to build IPC message for IFL %u.\n"
                                      : "%s(): Failed to build IPC message for IFD %d.\n",
             who, index);
    return ENOMEM;
  }
  wire w(payload);
  fill(w);
  const int error = send_to(t, payload);
  if (error != 0)
    kern_log(LOG_ERR, unit ? "%s(): Failed to send IPC message to IFL %u.\n"
                                      : "%s(): Failed to send IPC message to IFD %u.\n",
             who, index);
  return error;
}

}  // namespace

extern "C" {

// Translates a kernel address family into the number used on the wire: 2 stays 2, 28 becomes 6. A
// family missing from the table becomes 1, so a new one needs an entry to be told apart.
uint16_t if_msg_family_code(uint8_t af) {
  for (const auto &f : kFamilyCodes)
    if (f.af == af) return f.code;
  return 1;
}

void if_msg_ifl_add(ifl_t *ifl, struct pfe_peer *peer) {
  // The layer-2 device decides presence and slot, while the device index inside the message is
  // that of the unit's own device.
  ifd_t *l2 = ifl_get_l2ifd(ifl);
  ifd_t *ifd = ifl->ifl_dev;
  const struct ifl_pfe_attrs &x = ifl->ifl_pfe_attr;
  if (traced(ifd))
    kern_log(LOG_DEBUG, "if_msg_ifl_add index %s #%d(%d) subunit %d\n", ifd->ifd_name, ifl->ifl_index,
             ifd->ifd_index, ifl->ifl_subunit);
  (void)unit_msg(l2, peer, IFM_IFL_ADD, 36, [&](wire &w) {
    w.u32(0, ifl->ifl_gennum);
    w.u32(4, ifd->ifd_index);
    w.u32(8, ifl->ifl_index);
    w.u32(12, ifl->ifl_subunit);
    w.u32(16, ifl->ifl_attr_e);
    w.u32(20, ifl->ifl_snmp_index);
    w.u32(24, ifl->ifl_attr_f);
    // Just units on IRB devices have a value of their own here; others send 0xffff.
    w.u32(28, media_type(ifd) == kMediaIrb ? x.ipl_attr_g : 0xffffu);
    w.u16(32, x.ipl_attr_h);
    w.u8(34, x.ipl_attr_i);
  });
}

int if_msg_ifl_remove(uint32_t ifl_index, uint32_t slot, uint32_t pic, struct pfe_peer *peer) {
  const int error = unit_gone_msg(slot, pic, peer, IFM_IFL_REMOVE, 4, [&](wire &w) { w.u32(0, ifl_index); });
  // The null test is needed because a missing peer also gives 0 above and there would be nothing
  // to mark.
  if (error == 0 && peer != nullptr) peer_set_ack_required(peer);
  return error;
}

int if_msg_ifl_addr_add(ifl_t *ifl, uint8_t value, const uint8_t *local, uint16_t local_plen, const uint8_t *dest,
                        uint16_t dest_plen, uint16_t flags, struct pfe_peer *peer) {
  ifd_t *ifd = ifl->ifl_dev;
  if (traced(ifd))
    kern_log(LOG_DEBUG, "if_msg_ifl_addr_add(%d) local_prefix %p dest_prefix %p dest_plen %d flags 0x%x\n",
             ifl->ifl_index, local, dest, dest_plen, flags);
  // Tested before any payload exists, since fill_addr() copies without a limit. A length of 128
  // needs 16 bytes and passes; 161 needs 21, and the call returns 0 with nothing sent.
  if (prefix_bytes(local_plen) > kPrefixMax || prefix_bytes(dest_plen) > kPrefixMax) return 0;
  return unit_msg_checked(ifd, peer, IFM_IFL_ADDR_ADD, 56, [&](wire &w) {
    fill_addr(w, ifd->ifd_index, ifl->ifl_index, value, local, local_plen, dest, dest_plen, flags);
  });
}

int if_msg_ifl_addr_delete(uint32_t ifl_index, uint32_t slot, uint32_t pic, uint8_t value, const uint8_t *local,
                           uint16_t local_plen, const uint8_t *dest, uint16_t dest_plen, uint16_t flags,
                           struct pfe_peer *peer) {
  kern_log(LOG_DEBUG, "if_msg_ifl_addr_delete(%u) local_prefix %p dest_prefix %p dest_plen %d flags 0x%x\n", ifl_index,
           local, dest, dest_plen, flags);
  if (prefix_bytes(local_plen) > kPrefixMax || prefix_bytes(dest_plen) > kPrefixMax) return 0;
  return unit_gone_msg(slot, pic, peer, IFM_IFL_ADDR_DELETE, 56, [&](wire &w) {
    // The device index is sent as 0: the unit may be gone, and the caller has just its slot and
    // PIC.
    fill_addr(w, 0, ifl_index, value, local, local_plen, dest, dest_plen, flags);
  });
}

int if_msg_ifl_maddr_add(ifl_t *ifl, uint8_t family, uint8_t len, uint16_t value, const uint8_t *addr,
                         struct pfe_peer *peer) {
  ifd_t *ifd = ifl->ifl_dev;
  if (len > kLinkAddrMax) return EINVAL;
  if (traced(ifd)) kern_log(LOG_DEBUG, "if_msg_ifl_maddr_add(%d) family %d, len %d\n", ifl->ifl_index, family, len);
  uint8_t cookie[4] = {};
  const bool fr = if_pfe_need_cookie_fr(ifl);
  if (fr) {
    const uint32_t w = if_pfe_getrewrite(ifl, 0);
    // Copied as raw bytes, so the rewrite word keeps this machine's byte order where the other
    // fields are big-endian.
    memcpy(cookie, &w, sizeof w);
  }
  return unit_msg_checked(ifd, peer, IFM_IFL_MADDR_ADD, 76, [&](wire &w) {
    w.u32(0, ifl->ifl_index);
    w.u8(4, len);
    w.u8(5, family);
    w.u16(6, value);
    if (fr) w.bytes(8, cookie, sizeof cookie);
    // The address starts at 12 whether or not the cookie field before it was written.
    if (addr != nullptr) w.bytes(12, addr, len);
  });
}

int if_msg_ifl_config_flags(ifl_t *ifl, uint32_t flags, struct pfe_peer *peer) {
  ifd_t *ifd = ifl->ifl_dev;
  if (traced(ifd)) kern_log(LOG_DEBUG, "if_msg_ifl_config_flags(%u) flags 0x%x\n", ifl->ifl_index, flags);
  return unit_msg_checked(ifd, peer, IFM_IFL_CONFIG_FLAGS, 12, [&](wire &w) {
    w.u32(0, ifl->ifl_index);
    w.u32(4, flags);
    w.u16(8, ifl->ifl_pfe_attr.ipl_attr_j);
  });
}

int if_msg_ifl_config_encap(ifl_t *ifl, uint32_t mtu, uint16_t flags, uint8_t type, uint8_t encaps,
                            struct pfe_peer *peer) {
  ifd_t *ifd = ifl->ifl_dev;
  if (traced(ifd))
    kern_log(LOG_DEBUG, "if_msg_ifl_config_encap(%u) mtu %d flags 0x%x, type %d, encaps %d\n", ifl->ifl_index, mtu,
             flags, type, encaps);
  return unit_msg_checked(ifd, peer, IFM_IFL_CONFIG_ENCAP, 12, [&](wire &w) {
    w.u32(0, ifl->ifl_index);
    w.u32(4, mtu);
    w.u16(8, flags);
    w.u8(10, type);
    w.u8(11, encaps);
  });
}

int if_msg_ifl_family_add(iff_t *iff, struct pfe_peer *peer) {
  if (traced(iff->iff_ifl->ifl_dev))
    kern_log(LOG_DEBUG, "if_msg_ifl_family_add(%u) family %d, flags 0x%llx\n", iff->iff_ifl->ifl_index, iff->iff_af,
             static_cast<unsigned long long>(iff->iff_flags));
  bool wanted_by_peer;
  (void)family_send(iff, peer, IFM_IFL_FAMILY_ADD, &wanted_by_peer);
  return wanted_by_peer ? 0 : ENOMEM;
}

int if_msg_ifl_family_change(iff_t *iff, struct pfe_peer *peer) {
  if (traced(iff->iff_ifl->ifl_dev))
    kern_log(LOG_DEBUG, "if_msg_ifl_family_change(%d) family %d, flags 0x%llx\n", iff->iff_ifl->ifl_index,
             iff->iff_af, static_cast<unsigned long long>(iff->iff_flags));
  bool wanted_by_peer;
  // Passes on the send's own result; the flag is ignored, so a message the peer does not want
  // counts as success.
  return family_send(iff, peer, IFM_IFL_FAMILY_CHANGE, &wanted_by_peer);
}

int if_msg_ifl_family_delete(uint32_t ifl_index, uint32_t slot, uint32_t pic, struct pfe_peer *peer, uint8_t family,
                             uint16_t value) {
  kern_log(LOG_DEBUG, "if_msg_ifl_family_delete(%u) family %d\n", ifl_index, family);
  // Uses the layout of family add with a few of its fields, so these offsets must follow
  // fill_family(). value sits at 62, where add puts the last of its five 16-bit words.
  return unit_gone_msg(slot, pic, peer, IFM_IFL_FAMILY_DELETE, kFamilyLen, [&](wire &w) {
    w.u32(36, ifl_index);
    w.u16(48, if_msg_family_code(family));
    w.u16(62, value);
    w.u16(114, 0xffff);
  });
}

int if_msg_ifl_alias_update(uint32_t old_index, uint32_t new_index, uint32_t slot, uint32_t pic, int subtype,
                            struct pfe_peer *peer) {
  kern_log(LOG_DEBUG, "if_msg_ifl_alias_cmd_t(%d->%d)\n", old_index, new_index);
  return unit_gone_msg(slot, pic, peer, subtype, 8, [&](wire &w) {
    w.u32(0, old_index);
    w.u32(4, new_index);
  });
}

int if_msg_ifl_demux_enable_peer_send(ifl_t *ifl, struct pfe_peer *peer, uint8_t bits) {
  // IPv4 uses bits 0x01 and 0x02 of the demux byte, and IPv6 below uses 0x04 and 0x08. The 2 and 6
  // are sent as they are and do not go through if_msg_family_code().
  return demux_send(ifl, peer, bits, 2, 0x01, 0x02, "if_msg_ifl_demux_enable_peer_send");
}

int if_msg_ifl_demux_enable6_peer_send(ifl_t *ifl, struct pfe_peer *peer, uint8_t bits) {
  return demux_send(ifl, peer, bits, 6, 0x04, 0x08, "if_msg_ifl_demux_enable6_peer_send");
}

int if_msg_ifl_demux_enable(ifl_t *ifl, struct pfe_peer *peer, int change_type, uint32_t change_bits) {
  const uint8_t demux = ifl->ifl_pfe_attr.ipl_demux;
  if (media_type(ifl->ifl_dev) == kMediaVlanDemux || !ifl_state_live(ifl)) return 0;
  // A type 1 change needs some demux bit set, and a type 2 change needs 0x4000 among the changed
  // bits. Other types go straight on.
  if ((change_type == 1 && demux == 0) || (change_type == 2 && !(change_bits & 0x4000))) return 0;
  // The masks keep each family's two bits plus 0x80. A demux byte of 0x82 sends an IPv4 add with
  // mode 2 and then, as just 0x80 is left, an IPv6 delete.
  const int error = if_msg_ifl_demux_enable_peer_send(ifl, peer, demux & 0x83);
  if (error != 0) return error;
  return if_msg_ifl_demux_enable6_peer_send(ifl, peer, demux & 0x8c);
}

int if_msg_ifl_st_ctl(ifl_t *ifl, struct pfe_peer *peer) {
  ifd_t *ifd = ifl->ifl_dev;
  // Each of these conditions means the message does not apply, so the result is 0 and not an
  // error.
  if (peer == nullptr || media_type(ifd) == kMediaVlanDemux || !ifl_state_live(ifl) ||
      !if_pfe_platform_supports_storm_control() || link_type(ifd) != kIfdLinkEther || (ifd->ifd_pfe_attr.ipa_attr_q & 1) ||
      if_pfe_msg_ifd_present(ifd) != 0)
    return 0;
  const struct ifl_storm_ctl *sc = media_type(ifd) == kMediaAggMember ? ifl->ifl_pfe_attr.ipl_agg_storm : ifl->ifl_pfe_attr.ipl_storm;
  // A unit without a record still sends a message, with both levels at 100 and no flags, so the
  // engine is given definite values.
  const struct ifl_storm_ctl levels = sc != nullptr ? *sc : ifl_storm_ctl{100, 100, 0};
  if (traced(ifd))
    kern_log(LOG_DEBUG, "if_msg_ifl_st_ctl br_level %d unk_uni_level %d flags 0x%x\n", levels.sc_bcast_level,
             levels.sc_unk_uni_level, levels.sc_flags);
  return any_slot_msg(peer, IFM_MSG_TYPE, IFM_IFL_ST_CTL, 20, [&](wire &w) {
    w.u32(0, ifl->ifl_index);
    w.u16(4, 0xffff);
    w.u32(8, ifl->ifl_attr_f);
    w.u8(12, levels.sc_bcast_level);
    w.u8(13, levels.sc_unk_uni_level);
    w.u8(14, levels.sc_flags);
  });
}

int if_msg_ifl_multipoint_add(uint32_t slot, uint32_t ifl_index, uint32_t value, struct pfe_peer *peer) {
  return multipoint_send(IFM_IFL_MULTIPOINT_ADD, slot, ifl_index, value, peer);
}

int if_msg_ifl_multipoint_delete(uint32_t slot, uint32_t ifl_index, uint32_t value, struct pfe_peer *peer) {
  return multipoint_send(IFM_IFL_MULTIPOINT_DELETE, slot, ifl_index, value, peer);
}

int if_msg_ifl_channel_add(ifl_t *ifl, uint32_t channel, const uint32_t *channel_index, struct pfe_peer *peer) {
  ifd_t *ifd = ifl->ifl_dev;
  if (traced(ifd))
    kern_log(LOG_DEBUG, "if_msg_ifl_channel_add(%u) channel 0x%xchannel_index(%d) peer(%p)\n", ifl->ifl_index, channel,
             channel_index != nullptr ? *channel_index : 0, peer);
  const uint32_t cidx = channel_index != nullptr ? *channel_index : 0;
  // Index 0 means no channel unit, as does a null pointer. An index whose unit is gone is still
  // sent, but without an address.
  const ifl_t *cifl = cidx != 0 ? ifl_lookup_index(cidx) : nullptr;
  lladdr mac;
  if (cifl != nullptr && cifl->ifl_pfe_attr.ipl_type == 63 && cifl->ifl_dev != nullptr) mac = ifd_lladdr(cifl->ifl_dev);
  return unit_msg(ifd, peer, IFM_IFL_CHANNEL_ADD, 24, [&](wire &w) {
    w.u32(0, channel);
    w.u32(4, ifl->ifl_index);
    w.u32(8, cidx);
    w.u16(12, ifl->ifl_subunit);
    // The field holds six bytes, so a shorter address is left out and a longer one is cut.
    if (mac.len >= 6) w.bytes(16, mac.bytes, 6);
  });
}

int if_msg_ifl_channel_delete(uint32_t ifl_index, uint32_t channel, uint32_t channel_index, struct pfe_peer *peer,
                              uint32_t slot, uint32_t ifd_index) {
  if (peer == nullptr) return 0;
  uint32_t to = slot;
  uint8_t mask = 1;
  // The stored slot and class mask 1 serve as the fallback. If the device still exists and the
  // peer is of this type, the slot is worked out afresh: FPC 2, PIC 1 becomes 9 for a PIC-class
  // peer.
  if (ifd_t *ifd = ifd_lookup_index(ifd_index); ifd != nullptr && peer->peer_type == 18) {
    to = peer_slot(fpc_of(ifd), pic_of(ifd), peer);
    mask = own_class_bit(peer);
  }
  return send_msg(peer, IFM_MSG_TYPE, IFM_IFL_CHANNEL_DELETE, to, 1, mask, 24, [&](wire &w) {
    w.u32(0, channel);
    w.u32(4, ifl_index);
    w.u32(8, channel_index);
    // The device index goes at 14, while add puts the subunit at 12, so the two messages differ in
    // this word.
    w.u16(14, ifd_index);
  });
}

int if_msg_es_ifl_channel_add(ifl_t *ifl, uint16_t channel, ifl_t *encap_ifl, struct pfe_peer *peer) {
  ifd_t *ifd = ifl->ifl_dev;
  const uint32_t encap = encap_ifl != nullptr ? encap_ifl->ifl_index : 0;
  if (traced(ifd))
    kern_log(LOG_DEBUG, "if_msg_es_ifl_channel_add(%u) channel 0x%x encap_ifl %d\n", ifl->ifl_index, channel, encap);
  if (peer == nullptr || if_pfe_msg_ifd_present(ifd) != 0) return 0;
  // Not sent through unit_msg() because the class mask here is 1 and not the peer's own bit.
  return send_msg(peer, IFM_MSG_TYPE, IFM_ES_IFL_CHANNEL_ADD, peer_slot(fpc_of(ifd), pic_of(ifd), peer), 1, 1, 12,
                  [&](wire &w) {
                    w.u32(0, ifl->ifl_index);
                    w.u32(4, encap);
                    w.u16(8, channel);
                    // Tells a reader whether the encapsulating unit at offset 4 is present or was
                    // simply sent as 0.
                    w.u16(10, encap_ifl != nullptr ? 1 : 0);
                  });
}

int if_msg_es_ifl_channel_delete(uint32_t ifl_index, uint16_t channel, struct pfe_peer *peer, uint32_t slot) {
  kern_log(LOG_DEBUG, "CRYPTO: %s: del channel 0x%x to ifl %d\n", "if_msg_es_ifl_channel_delete", channel, ifl_index);
  if (peer == nullptr) return 0;
  return send_msg(peer, IFM_MSG_TYPE, IFM_ES_IFL_CHANNEL_DELETE, slot, 1, 1, 12, [&](wire &w) {
    w.u32(0, ifl_index);
    w.u16(8, channel);
  });
}

int if_ggsn_dot_local_ifl(ifl_t *ifl, struct pfe_peer *peer) {
  return any_slot_msg(peer, IFM_MSG_TYPE, IFM_IFL_DOT_LOCAL, 8, [&](wire &w) {
    w.u32(0, ifl->ifl_index);
    w.u8(4, 1);
  });
}

int if_msg_ifl_tunnel_token_add(const struct if_tunnel_token_rec *rec, struct pfe_peer *peer) {
  // The unit may have gone while the record was queued. Delete has no such test, since a vanished
  // unit is its normal case.
  if (ifl_lookup_index(rec->tt_ifl_index) == nullptr) return EINVAL;
  return tunnel_token_send(IFM_IFL_TUNNEL_TOKEN_ADD, rec, peer);
}

int if_msg_ifl_tunnel_token_delete(const struct if_tunnel_token_rec *rec, struct pfe_peer *peer) {
  return tunnel_token_send(IFM_IFL_TUNNEL_TOKEN_DELETE, rec, peer);
}

int if_msg_ifl_snmp_update(ifl_t *ifl, struct pfe_peer *peer) {
  if (peer == nullptr || !peer_need_send(peer, IFM_MSG_TYPE, IFM_IFL_SNMP, kAnySlot, 0, 0)) return 1;
  void *payload = peer_build_ipc(peer, IFM_MSG_TYPE, IFM_IFL_SNMP, 8);
  if (payload == nullptr) return 0;
  wire w(payload);
  w.u32(0, ifl->ifl_index);
  w.u32(4, ifl->ifl_snmp_index);
  return peer_send(peer, payload);
}

int if_msg_ifl_filter_update(ifl_t *ifl, struct pfe_peer *peer) {
  ifd_t *ifd = ifl->ifl_dev;
  // Measured once and used for both the payload size and the fill, so the two cannot disagree: 5
  // bytes of bindings make 12 + 12 = 24 bytes.
  const int alen = apply_len(ifl->ifl_apply_info);
  return filter_send(peer, peer != nullptr ? peer_slot(fpc_of(ifd), pic_of(ifd), peer) : 0, 12 + apply_room(alen),
                     "if_msg_ifl_filter_update", true, ifl->ifl_index, [&](wire &w) {
                       w.u16(0, kFwRecIfl);
                       w.u16(2, 12);
                       w.u32(4, ifl->ifl_index);
                       w.u16(8, ifd->ifd_index);
                       fill_apply(w, 12, ifl->ifl_apply_info, alen);
                     });
}

int if_msg_ifl_filter_delete(const struct if_filter_bind_rec *rec, struct pfe_peer *peer) {
  // Sends the unit record with no apply record behind it, the same form an update takes when the
  // unit has no bindings.
  return filter_send(peer, peer != nullptr ? peer_slot(rec->fb_slot, rec->fb_pic, peer) : 0, 12,
                     "if_msg_ifl_filter_delete", true, rec->fb_ifl_index, [&](wire &w) {
                       w.u16(0, kFwRecIfl);
                       w.u16(2, 12);
                       w.u32(4, rec->fb_ifl_index);
                       w.u16(8, rec->fb_ifd_index);
                     });
}

int if_msg_ifd_filter_update(ifd_t *ifd, struct pfe_peer *peer) {
  const int alen = apply_len(ifd->ifd_apply_info);
  // As for units, but the device record is 8 bytes long, so the apply record starts at 8.
  return filter_send(peer, peer != nullptr ? peer_slot(fpc_of(ifd), pic_of(ifd), peer) : 0, 8 + apply_room(alen),
                     "if_msg_ifd_filter_update", false, ifd->ifd_index, [&](wire &w) {
                       w.u16(0, kFwRecIfd);
                       w.u16(2, 8);
                       w.u32(4, ifd->ifd_index);
                       fill_apply(w, 8, ifd->ifd_apply_info, alen);
                     });
}

// ---- sub-structure handlers ----

int if_msg_ifl_multipoint_update(void *context, struct rts_ifs_subs *node, int op) {
  auto *peer = static_cast<struct pfe_peer *>(context);
  // The node is the first member of its record, which makes the cast valid. The record holds the
  // slot, index and value itself, so no unit is looked up.
  auto *r = reinterpret_cast<struct if_multipoint_subs *>(node);
  if (op == 1) return if_msg_ifl_multipoint_add(r->mp_slot, r->mp_ifl_index, r->mp_value, peer);
  if (op == 3) return if_msg_ifl_multipoint_delete(r->mp_slot, r->mp_ifl_index, r->mp_value, peer);
  return 0;
}

int if_msg_ifl_channel_update(void *context, struct rts_ifs_subs *node, int op) {
  auto *peer = static_cast<struct pfe_peer *>(context);
  auto *r = reinterpret_cast<struct if_channel_subs *>(node);
  // Handled before the lookup below because a channel's unit may already be gone when its
  // withdrawal is sent.
  if (op == 3)
    return if_msg_ifl_channel_delete(r->ch_ifl_index, r->ch_channel, r->ch_channel_index, peer, r->ch_slot,
                                     r->ch_ifd_index);
  if (op != 1) return 0;
  ifl_t *ifl = ifl_lookup_index(r->ch_ifl_index);
  // An announcement for a unit that has since disappeared is dropped and counts as done.
  if (ifl == nullptr) return 0;
  // A channel unit that no longer exists is announced as 0, so the engine is not given a stale
  // index.
  const uint32_t cidx = r->ch_channel_index != 0 && ifl_lookup_index(r->ch_channel_index) != nullptr
                            ? r->ch_channel_index
                            : 0;
  return if_msg_ifl_channel_add(ifl, r->ch_channel, &cidx, peer);
}

int if_msg_ifl_tunnel_token_update(void *context, struct rts_ifs_subs *node, int op) {
  auto *peer = static_cast<struct pfe_peer *>(context);
  auto *r = reinterpret_cast<struct if_tunnel_token_rec *>(node);
  if (op == 1) return if_msg_ifl_tunnel_token_add(r, peer);
  if (op == 3) return if_msg_ifl_tunnel_token_delete(r, peer);
  // Unlike the two handlers above, which answer 0, this one reports an operation it does not know.
  return EOPNOTSUPP;
}

}  // extern "C"
