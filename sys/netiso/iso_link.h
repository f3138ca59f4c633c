#pragma once
// The ISO family's link handlers. Each handler's procedure table carries,
// behind the slots the interface, route and next-hop layers call, the two
// the ISO code itself calls: the output of a PDU to a link-level address
// (the ES-IS and IS-IS sockets' sends, the handlers' next hops) and the
// decoding of a received frame's link header into the sender's record.

#include <stdint.h>

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"

struct mbuf;

// The link-level address record (the sender of a received frame, the
// destination of a daemon's PDU): length, family, two zero octets, the
// unit index, the device's link type, name, address and selector lengths,
// then the name and the address.
inline constexpr int ISO_SDL_LEN = 76;
inline constexpr int ISO_SDL_TYPE = 8, ISO_SDL_NLEN = 9, ISO_SDL_ALEN = 10, ISO_SDL_SLEN = 11, ISO_SDL_DATA = 12;
inline constexpr uint8_t ISO_SDL_AF_LINK = 18, ISO_SDL_AF_DAEMON = 13;

struct iso_link_procs {
  struct iff_procs ilp_procs;  // first: the family's iff_procs points here
  // Sends a PDU (NLPID first) on the family to the record's link address
  // (NULL where the link has one peer); consumes the packet.
  int (*ilp_output)(iff_t *iff, struct mbuf *m, const uint8_t *sdl);
  // Fills the sender's record of a frame received on the family: the
  // link-header octets to strip, negative when the frame is unusable.
  int (*ilp_sdl)(iff_t *iff, struct mbuf *m, uint8_t *sdl);
};

// The table of a link whose families take no next hops (FDDI, ATM): the
// generic refusals stand in the next-hop slots; the change, output and
// received-frame routines are the link's.
#define ISO_NO_NH_LINKPROCS(change, out, sdl)                                                                  \
  {                                                                                                            \
    .ilp_procs =                                                                                               \
        {                                                                                                      \
            .nhresolve = nullptr,                                                                              \
            .nhrequest = iso_nhrequest,                                                                        \
            .rtrequest = iso_rtrequest,                                                                        \
            .moutput = nullptr,                                                                                \
            .ifarequest = iso_ifarequest,                                                                      \
            .nhfree = iso_nhfree,                                                                              \
            .getrewrite = nullptr,                                                                             \
            .mfilter = iso_mfilter,                                                                            \
            .ifchange = change,                                                                                \
            .stats = nullptr,                                                                                  \
            .spare = nullptr,                                                                                  \
            .output = nullptr,                                                                                 \
            .arpoutput = nullptr,                                                                              \
            .setrewrite = nullptr,                                                                             \
            .setlocal = nullptr,                                                                               \
            .arpoffset = nullptr,                                                                              \
            .driver_nh = nullptr,                                                                              \
            .getenaddr = nullptr,                                                                              \
            .getl2len = nullptr,                                                                               \
        },                                                                                                     \
    .ilp_output = out, .ilp_sdl = sdl,                                                                         \
  }

__BEGIN_DECLS
extern const struct iso_link_procs iso_ether_linkprocs;
extern const struct iso_link_procs iso_lt_ether_linkprocs;
extern const struct iso_link_procs iso_fddi_linkprocs;
extern const struct iso_link_procs iso_sppp_linkprocs;
extern const struct iso_link_procs iso_gre_linkprocs;
extern const struct iso_link_procs iso_fr_linkprocs;
extern const struct iso_link_procs iso_atm_linkprocs;
extern const struct iso_link_procs iso_mlppp_linkprocs;
extern const struct iso_link_procs iso_mfr_linkprocs;
extern const struct iso_link_procs iso_lt_fr_linkprocs;

// The link handler's table of an ISO family, NULL when the family has none.
const struct iso_link_procs *iso_link_procs_of(const iff_t *iff);
// The unit index a record names.
uint32_t iso_sdl_unit(const uint8_t *sdl);

// Point-to-point links: the family made (held down on the master engine
// when asked, with its PPP options where the unit runs PPP) and removed
// (EISCONN while it has addresses; its one next hop dropped), its MTU
// lowered to a limit, and a PDU framed behind hdr (each segment of a
// longer CLNP PDU behind its own copy) and sent: what left in *bytes and
// *packets.
[[nodiscard]] int iso_p2p_family_add(ifl_t *ifl, const struct iso_link_procs *procs, uint32_t mtu,
                                     struct iffconfig_req *req, struct iff_filter *filter, bool ppp, bool harddown,
                                     iff_t **out);
[[nodiscard]] int iso_p2p_family_delete(ifl_t *ifl, iff_t *iff, bool ppp);
void iso_p2p_lower_mtu(iff_t *iff, uint32_t limit);
int iso_p2p_send(iff_t *iff, struct mbuf *m, const uint8_t *hdr, int hdrlen, uint32_t *bytes, uint32_t *packets);

// Ethernet.
void iso_ether_nhinit(void);
int iso_ether_output(iff_t *iff, struct mbuf *m, const uint8_t *sdl);
int iso_ether_sdl(iff_t *iff, struct mbuf *m, uint8_t *sdl);
int iso_ether_nhoutput(struct rnh *nh, struct mbuf *m, int flags);
int iso_ether_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                        uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                        struct rnh **out);
void iso_ether_nhfree(struct rnh *nh);
int iso_ether_getrewrite(struct rnh *nh, int op, void **out);
int iso_ether_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
void iso_ether_ifaddrchange(iff_t *iff);
// The (unit, MAC) neighbour next hop, NULL when there is none.
struct rnh *iso_ether_nhfind(uint32_t ifl_index, const uint8_t mac[6]);
int iso_ether_l2len(const ifl_t *ifl);
int iso_ether_l2hdr_build(uint8_t *buf, ifl_t *ifl, const uint8_t dst[6], int pdu_len);

// FDDI.
[[nodiscard]] int iso_fddi_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                     struct iff_filter *filter);
int iso_fddi_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
int iso_fddi_output(iff_t *iff, struct mbuf *m, const uint8_t *sdl);
int iso_fddi_sdl(iff_t *iff, struct mbuf *m, uint8_t *sdl);

// PPP and Cisco HDLC.
extern const uint8_t sppp_iso_header[4];
extern const uint8_t cisco_iso_header[5];
void iso_sppp_get_ppp_header(const ifl_t *ifl, const uint8_t **header, int *len);
int iso_sppp_output(iff_t *iff, struct mbuf *m, const uint8_t *sdl);
int iso_sppp_rnhoutput(struct rnh *nh, struct mbuf *m, int flags);
int iso_sppp_unnum_nexthop(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte,
                           const void *gateway, uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req,
                           const uint8_t *tag, struct rnh **out);
void iso_sppp_nhfree(struct rnh *nh);
int iso_sppp_getrewrite(struct rnh *nh, int op, void **out);
int iso_sppp_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);

// GRE.
[[nodiscard]] int iso_gre_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                    uint32_t extra);
int iso_gre_output(iff_t *iff, struct mbuf *m, const uint8_t *sdl);
int isogre_rnhoutput(struct rnh *nh, struct mbuf *m, int flags);
int isogre_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                     uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                     struct rnh **out);
void isogre_nhfree(struct rnh *nh);
int isogre_getrewrite(struct rnh *nh, int op, void **out);
int iso_gre_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
// Frame relay (point-to-point units).
int iso_fr_output(iff_t *iff, struct mbuf *m, const uint8_t *sdl);
int iso_fr_sdl(iff_t *iff, struct mbuf *m, uint8_t *sdl);
int iso_frame_rnhoutput(struct rnh *nh, struct mbuf *m, int flags);
int isoframe_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                       uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                       struct rnh **out);
void isoframe_nhfree(struct rnh *nh);
int iso_fr_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
// ATM.
int iso_atm_output(iff_t *iff, struct mbuf *m, const uint8_t *sdl);
int iso_atm_sdl(iff_t *iff, struct mbuf *m, uint8_t *sdl);
int iso_atm_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
// Multilink PPP and multilink frame relay bundles.
[[nodiscard]] int iso_mlppp_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                      uint32_t extra);
[[nodiscard]] int iso_mfr_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                    uint32_t extra);
int iso_mlppp_output(iff_t *iff, struct mbuf *m, const uint8_t *sdl);
int iso_mfr_output(iff_t *iff, struct mbuf *m, const uint8_t *sdl);
int iso_mlppp_rnhoutput(struct rnh *nh, struct mbuf *m, int flags);
int iso_mfr_rnhoutput(struct rnh *nh, struct mbuf *m, int flags);
int iso_mlppp_unnum_nexthop(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte,
                            const void *gateway, uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req,
                            const uint8_t *tag, struct rnh **out);
int iso_mfr_unnum_nexthop(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                          uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                          struct rnh **out);
void iso_mlppp_nhfree(struct rnh *nh);
void iso_mfr_nhfree(struct rnh *nh);
int iso_mlppp_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
int iso_mfr_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
// A PDU the GRE decapsulation found (protocol type 0x00FE) on the unit.
void iso_gre_input(ifl_t *ifl, struct mbuf *m);
__END_DECLS
