// Configured passwords in messages given to routing sockets: whole to a
// socket that may change the configuration, zeroes of the same lengths to
// any other, and the kernel's own copy untouched either way.
#include "idl/ifppp_idl.h"
#include "idl/rts_idl.h"
#include "mbuf_zones.h"
#include "net/if_uppp_options.h"
#include "netpfe/if_pfe_multiservice.h"
#include "netrtsock/rts_dump.h"
#include "rts_fixture.h"
#include "sys/mbuf.h"

namespace rtst {
namespace {

// A type-0 message carrying a CHAP element, an options element with a PAP
// record and a services card's options with its password, in message
// memory.
struct secret_msg {
  struct mbuf *mem = nullptr;
  uint8_t chap_pw[12] = "chap-secret", pap_pw[11] = "pap-secret", pap_dflt[5] = "dflt", name[3] = "me";
  struct ppp_options_info pap = {};
  struct ppp_options_info *slots[1] = {&pap};
  struct rts_msg_info chap_el = {}, opt_el = {}, card_el = {};
  struct rts_msg_info *infos[3] = {&chap_el, &opt_el, &card_el};
  secret_msg() {
    auto *b = static_cast<struct rts_base *>(rtsm_mbuf_alloc(&mem, sizeof(struct rts_base), RTSM_F_PKTHDR));
    b->hdr.version = 96;
    b->hdr.op = 4;
    chap_el.type = UPPP_INFO_CHAP_OPTIONS;
    chap_el.u.if_ppp_chap_options_msg.local_name = name;
    chap_el.u.if_ppp_chap_options_msg.local_name_len = sizeof name;
    chap_el.u.if_ppp_chap_options_msg.default_password = chap_pw;
    chap_el.u.if_ppp_chap_options_msg.default_password_len = sizeof chap_pw;
    pap.type = UPPP_OPT_PAP;
    pap.u.if_ppp_pap_options_msg.local_password = pap_pw;
    pap.u.if_ppp_pap_options_msg.local_password_len = sizeof pap_pw;
    pap.u.if_ppp_pap_options_msg.default_password = pap_dflt;
    pap.u.if_ppp_pap_options_msg.default_password_len = sizeof pap_dflt;
    opt_el.type = UPPP_INFO_PPP_OPTIONS;
    opt_el.u.if_ppp_options = {0, slots, 1};
    card_el.type = IF_PFE_MS_KIND_OPTIONS;
    card_el.u.if_pfe_multiservice_options.password.len = 7;
    memcpy(card_el.u.if_pfe_multiservice_options.password.text, "card-pw", 7);
    b->hdr.info = infos;
    b->hdr.info_count = 3;
  }
  ~secret_msg() { rtsm_mbuf_free(mem); }
  int append(struct rtcb *rp) {
    struct rts_msg msg;
    rtsm_msg(mem, &msg);
    return rts_sockappendmsg(&msg, 0, rp);
  }
};

std::string field(const uint8_t *p, uint32_t len) { return p != nullptr ? std::string(reinterpret_cast<const char *>(p), len) : "(none)"; }

// The passwords of a received record: CHAP default, PAP local, PAP
// default, the card's (its whole text area, and its length).
std::vector<std::string> passwords(const bytes &rec) {
  struct rts_msg got = {};
  struct mbuf *mem = nullptr;
  std::vector<std::string> out;
  EXPECT_GT(idr_decode_rts_msg_0(&got, rec.data(), static_cast<uint32_t>(rec.size()), rts_idl_alloc, &mem), 0);
  if (got.u.ptr == nullptr) return out;
  const struct rts_hdr &h = static_cast<struct rts_base *>(got.u.ptr)->hdr;
  for (uint32_t i = 0; i < h.info_count; i++) {
    const struct rts_msg_info *e = h.info[i];
    if (e->type == UPPP_INFO_CHAP_OPTIONS) {
      const auto &c = e->u.if_ppp_chap_options_msg;
      out.push_back(field(c.default_password, c.default_password_len));
      EXPECT_EQ(field(c.local_name, c.local_name_len), std::string("me", 3)) << "names are no secret";
    } else if (e->type == UPPP_INFO_PPP_OPTIONS && e->u.if_ppp_options.options_count == 1) {
      const auto &p = e->u.if_ppp_options.options[0]->u.if_ppp_pap_options_msg;
      out.push_back(field(p.local_password, p.local_password_len));
      out.push_back(field(p.default_password, p.default_password_len));
    } else if (e->type == IF_PFE_MS_KIND_OPTIONS) {
      const auto &pw = e->u.if_pfe_multiservice_options.password;
      out.push_back(field(pw.text, IF_PFE_MS_PASSWORD_MAX));
      out.push_back(std::to_string(pw.len));
    }
  }
  rtsm_mbuf_free(mem);
  return out;
}

class rtsockSecrets : public Rts {};

TEST_F(rtsockSecrets, OnlyASocketThatMayChangeTheConfigurationReadsThePasswords) {
  struct perm_case {
    const char *name;
    uint8_t slave_perms;
    bool priv;
    bool whole;
  };
  const perm_case cases[] = {
      {"read and write", RTS_PERM_REQUIRED | RTS_PERM_READ | RTS_PERM_WRITE, true, true},
      {"read only", RTS_SLAVE_PERMS_DEFAULT, true, false},
      {"read and write, without privilege", RTS_PERM_REQUIRED | RTS_PERM_READ | RTS_PERM_WRITE, false, false},
  };
  std::string card(IF_PFE_MS_PASSWORD_MAX, '\0');
  card.replace(0, 7, "card-pw");
  const std::vector<std::string> whole = {std::string("chap-secret", 12), std::string("pap-secret", 11),
                                          std::string("dflt", 5), card, "7"};
  const std::vector<std::string> zeroed = {std::string(12, '\0'), std::string(11, '\0'), std::string(5, '\0'),
                                           std::string(IF_PFE_MS_PASSWORD_MAX, '\0'), "7"};
  for (const perm_case &c : cases) {
    SCOPED_TRACE(c.name);
    int fd = rts(c.priv, 100);
    // Whichever role the engine has, the socket's modes are these.
    rtcb_of(fd)->rtcb_slave_perms = c.slave_perms;
    rtcb_of(fd)->rtcb_master_perms = c.slave_perms;
    secret_msg m;
    ASSERT_GT(m.append(rtcb_of(fd)), 0);
    auto recs = records(fd);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(passwords(recs[0]), c.whole ? whole : zeroed);
    // What the kernel keeps is what it had.
    EXPECT_STREQ(reinterpret_cast<char *>(m.chap_el.u.if_ppp_chap_options_msg.default_password), "chap-secret");
    EXPECT_STREQ(reinterpret_cast<char *>(m.pap.u.if_ppp_pap_options_msg.local_password), "pap-secret");
    EXPECT_STREQ(reinterpret_cast<char *>(m.card_el.u.if_pfe_multiservice_options.password.text), "card-pw");
    EXPECT_FALSE(rtcb_of(fd)->rtcb_slave_failed) << "asking marks nothing";
  }
}

TEST_F(rtsockSecrets, ASysctlDumpCarriesZeroesOfThePasswordsLengths) {
  secret_msg m;
  struct rts_msg msg;
  rtsm_msg(m.mem, &msg);
  struct rts_dump_ctx ctx = {};
  ASSERT_EQ(sysctl_grow_tmem(&ctx, 4096), 0);
  uint32_t n = sysctl_rts_msg_encode_idl(&msg, &ctx);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(passwords(bytes(ctx.rd_tmem, ctx.rd_tmem + n)),
            (std::vector<std::string>{std::string(12, '\0'), std::string(11, '\0'), std::string(5, '\0'),
                                      std::string(IF_PFE_MS_PASSWORD_MAX, '\0'), "7"}));
  EXPECT_STREQ(reinterpret_cast<char *>(m.chap_el.u.if_ppp_chap_options_msg.default_password), "chap-secret");
  EXPECT_STREQ(reinterpret_cast<char *>(m.card_el.u.if_pfe_multiservice_options.password.text), "card-pw");
  sysctl_free_tmem(&ctx);
}

TEST_F(rtsockSecrets, AMessageWhoseSecretCannotBeHiddenIsNotGivenToAReader) {
  int fd = rts(true, 100);
  rtcb_of(fd)->rtcb_slave_perms = RTS_SLAVE_PERMS_DEFAULT;
  rtcb_of(fd)->rtcb_master_perms = RTS_SLAVE_PERMS_DEFAULT;
  secret_msg m;
  std::vector<uint8_t> big(UPPP_SECRET_ZEROES + 1, 'x');
  m.chap_el.u.if_ppp_chap_options_msg.default_password = big.data();
  m.chap_el.u.if_ppp_chap_options_msg.default_password_len = static_cast<uint32_t>(big.size());
  EXPECT_EQ(m.append(rtcb_of(fd)), ENOMEM);
  EXPECT_TRUE(records(fd).empty());
  EXPECT_EQ(m.pap.u.if_ppp_pap_options_msg.local_password, m.pap_pw) << "nothing stays hidden";
}

}  // namespace
}  // namespace rtst
