// The FRF.16 link integrity protocol: one state machine per link unit,
// driven by received control frames, its timers and the state of the line
// and of the bundle. Transitions are a table of (event, state) steps; a
// pair the table does not list leaves the state as it is and sends nothing.

#include "net/if_mfr_bl.h"

#include "net/if_mfr_mb.h"
#include "net/if_mlsubr.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {
const char *const mfrlip_st_tbl[MFRLIP_NSTATES] = {"invalid state 0", "add_sent", "ack_rx", "add_rx", "up",
                                                   "idle_pending", "idle", "down", "down_idle"};
const char *const mfrlip_ev_tbl[MFRLIP_NEVENTS] = {
    "Invalid event 0", "Rx_Valid_ADD_LINK", "Rx_Invalid_ADD_LINK", "Rx_ADD_LINK_ACK", "Rx_ADD_LINK_REJ", "Rx_HELLO",
    "Rx_HELLO_ACK",    "Rx_REMOVE_LINK",    "Rx_REMOVE_LINK_ACK",  "T_HELLO_EXP",     "T_ACK_EXP_Retry",
    "T_ACK_EXP_No_Retry", "PH_DEACTIVATE",  "PH_ACTIVATE",         "PH_DATA",         "BL_ACTIVATE",
    "BL_DEACTIVATE",   "BL_DATA"};
const char *const mfrlip_msg_str_table[8] = {"Invalid MSG ", "add link", "add link ack", "add link rej",
                                             "hello",        "hello ack", "remove link", "remove link ack"};
}

namespace {

constexpr uint8_t kLipFlag = 0xE1;
constexpr uint32_t kLocalControl = 0x200;  // m_flags: a control frame made here
constexpr int kClusterAt = 205;

struct mfr_bl_link *lip(ifl_t *ifl) { return ifl->ifl_mfr; }
const char *dname(const ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "?"; }
bool dbg(uint32_t bits) { return ml_debug(bits); }

// ---- timers ----

void arm(ifl_t *ifl, uint32_t seconds) {
  struct mfr_bl_link *l = lip(ifl);
  l->timer = timeout(mfrlip_timeout, ifl, static_cast<int>(seconds) * hz);
  l->timer_armed = true;
}
void cancel(ifl_t *ifl) {
  struct mfr_bl_link *l = lip(ifl);
  if (l->timer_armed) untimeout(mfrlip_timeout, ifl, l->timer);
  l->timer_armed = false;
}
void start_timer(ifl_t *ifl, uint8_t flag) {
  struct mfr_bl_link *l = lip(ifl);
  if (l->tflags == 0) arm(ifl, flag == MFRLIP_T_HELLO ? l->t_hello : l->t_ack);
  l->tflags |= flag;
}
void stop_timer(ifl_t *ifl, uint8_t flag) {
  struct mfr_bl_link *l = lip(ifl);
  l->tflags &= static_cast<uint8_t>(~flag);
  if (l->tflags == 0) cancel(ifl);
}
void stop_all(ifl_t *ifl) {
  lip(ifl)->tflags = 0;
  cancel(ifl);
}

// ---- the transition table ----

enum op : uint8_t {
  END,
  STOP_ACK,
  STOP_BOTH,
  START_ACK,
  START_HELLO,
  SEND_ADD,
  SEND_ACK,
  SEND_REJ_UNEXPECTED,  // cause 8
  SEND_REJ_IDLE,        // cause 3
  SEND_REJ_GIVEN,
  SEND_HELLO,
  SEND_HELLO_ACK,
  SEND_REMOVE_IDLE,     // cause 3
  SEND_REMOVE_DOWN,     // cause 4
  SEND_REMOVE_ACK,
  RETRY_0,
  RETRY_INC,
  LINK_UP,
  LINK_DOWN,
  LOG_UNEXPECTED,
  INTEROP,
  DELAY,
};

struct step {
  uint8_t event, state;
  uint8_t ops[7];
  uint8_t next;  // 0: stay
};

constexpr uint8_t S1 = MFRLIP_ADD_SENT, S2 = MFRLIP_ACK_RX, S3 = MFRLIP_ADD_RX, S4 = MFRLIP_UP,
                  S5 = MFRLIP_IDLE_PENDING, S6 = MFRLIP_IDLE, S7 = MFRLIP_DOWN, S8 = MFRLIP_DOWN_IDLE;

const step kSteps[] = {
    {1, S1, {SEND_ACK}, S3},
    {1, S2, {STOP_ACK, SEND_ACK, START_HELLO, LINK_UP}, S4},
    {1, S3, {SEND_ACK}, 0},
    {1, S4, {LOG_UNEXPECTED, SEND_REJ_UNEXPECTED}, 0},
    {1, S5, {SEND_REJ_IDLE}, 0},
    {1, S6, {SEND_REJ_IDLE}, 0},
    {2, S1, {LINK_DOWN, SEND_REJ_GIVEN}, 0},
    {2, S2, {LINK_DOWN, SEND_REJ_GIVEN, SEND_ADD, START_ACK}, S1},
    {2, S3, {LINK_DOWN, SEND_REJ_GIVEN, SEND_ADD, START_ACK}, S1},
    {2, S4, {LINK_DOWN, SEND_REJ_GIVEN, SEND_ADD, START_ACK}, S1},
    {3, S1, {STOP_ACK, START_HELLO}, S2},
    {3, S2, {START_HELLO}, 0},
    {3, S3, {STOP_ACK, START_HELLO, LINK_UP}, S4},
    {4, S1, {INTEROP, LINK_DOWN, STOP_ACK, START_HELLO}, 0},
    {4, S2, {INTEROP, LINK_DOWN, STOP_ACK, START_HELLO}, S1},
    {4, S3, {INTEROP, LINK_DOWN, STOP_ACK, START_HELLO}, 0},
    {5, S4, {SEND_HELLO_ACK}, 0},
    {6, S4, {STOP_ACK, START_HELLO, RETRY_0, DELAY}, 0},
    {7, S1, {STOP_ACK, SEND_REMOVE_ACK, START_HELLO, RETRY_0}, S1},
    {7, S2, {STOP_ACK, SEND_REMOVE_ACK, START_HELLO, RETRY_0}, S1},
    {7, S3, {STOP_ACK, SEND_REMOVE_ACK, START_HELLO, RETRY_0}, S1},
    {7, S4, {STOP_ACK, SEND_REMOVE_ACK, START_HELLO, RETRY_0, LINK_DOWN}, S1},
    {7, S5, {SEND_REMOVE_ACK, LINK_DOWN}, S6},
    {7, S6, {SEND_REMOVE_ACK}, 0},
    {8, S5, {STOP_ACK, LINK_DOWN}, S6},
    {9, S1, {SEND_ADD, START_ACK}, 0},
    {9, S2, {SEND_ADD, START_ACK}, 0},
    {9, S3, {SEND_ADD, START_ACK}, 0},
    {9, S4, {SEND_HELLO, START_ACK}, 0},
    {10, S1, {START_HELLO}, 0},
    {10, S2, {START_HELLO}, 0},
    {10, S3, {START_HELLO}, 0},
    {10, S4, {SEND_HELLO, RETRY_INC, START_ACK}, 0},
    {10, S5, {SEND_REMOVE_IDLE, RETRY_INC, START_ACK}, 0},
    // At the retry limit outside "up" (after a bundle activation cut an
    // idle wait short) the count starts again and hellos resume.
    {11, S1, {RETRY_0, START_HELLO}, 0},
    {11, S2, {RETRY_0, START_HELLO}, 0},
    {11, S3, {RETRY_0, START_HELLO}, 0},
    {11, S4, {SEND_ADD, START_ACK, RETRY_0, LINK_DOWN}, S1},
    {11, S5, {RETRY_0, LINK_DOWN}, S6},
    {12, S1, {STOP_BOTH, LINK_DOWN}, S7},
    {12, S2, {STOP_BOTH, LINK_DOWN}, S7},
    {12, S3, {STOP_BOTH, LINK_DOWN}, S7},
    {12, S4, {STOP_BOTH, RETRY_0, LINK_DOWN}, S7},
    {12, S5, {STOP_ACK, RETRY_0, LINK_DOWN}, S8},
    {12, S6, {}, S8},
    {13, S7, {SEND_ADD, START_ACK}, S1},
    {13, S8, {}, S6},
    {15, S5, {SEND_ADD, START_ACK}, S1},
    {15, S6, {SEND_ADD, START_ACK}, S1},
    {15, S8, {}, S7},
    {16, S1, {STOP_BOTH, SEND_REMOVE_DOWN, LINK_DOWN}, S6},
    {16, S2, {STOP_BOTH, SEND_REMOVE_DOWN, LINK_DOWN}, S6},
    {16, S3, {STOP_BOTH, SEND_REMOVE_DOWN, LINK_DOWN}, S6},
    // T_ACK runs on, so that REMOVE_LINK repeats until it is answered.
    {16, S4, {SEND_REMOVE_DOWN, STOP_BOTH, RETRY_0, LINK_DOWN, START_ACK}, S5},
    {16, S7, {LINK_DOWN}, S8},
    {16, S8, {LINK_DOWN}, S8},
};

const step *find_step(int event, uint32_t state) {
  for (const step &s : kSteps)
    if (s.event == event && s.state == state) return &s;
  return nullptr;
}

struct mfrlip_cause make_cause(uint8_t code, const char *text, int number) {
  struct mfrlip_cause c{};
  c.code = code;
  snprintf(c.text, sizeof c.text, "%s %d", text, number);
  return c;
}

void send(ifl_t *ifl, int type, const struct mfrlip_cause *cause) { (void)mfrlip_tx_packet(ifl, type, cause); }

struct run_args {
  const struct mfrlip_cause *given;
  const struct timeval *rx;
};

void measure_delay(ifl_t *ifl, const struct timeval *rx);
void interop(ifl_t *ifl);

void run(ifl_t *ifl, int event, run_args a = {}) {
  struct mfr_bl_link *l = lip(ifl);
  uint32_t old = l->state;
  const step *s = find_step(event, old);
  if (s != nullptr) {
    // With link state frozen an exhausted retry count keeps hellos going in "up".
    if (event == MFRLIP_EV_T_ACK_EXP_NO_RETRY && old == MFRLIP_UP && dbg(ML_DBG_FREEZE)) {
      send(ifl, MFRLIP_MSG_HELLO, nullptr);
      l->retry++;
      start_timer(ifl, MFRLIP_T_ACK);
    } else {
      for (uint8_t o : s->ops) {
        if (o == END) break;
        switch (o) {
          case STOP_ACK: stop_timer(ifl, MFRLIP_T_ACK); break;
          case STOP_BOTH:
            stop_timer(ifl, MFRLIP_T_HELLO);
            stop_timer(ifl, MFRLIP_T_ACK);
            break;
          case START_ACK: start_timer(ifl, MFRLIP_T_ACK); break;
          case START_HELLO: start_timer(ifl, MFRLIP_T_HELLO); break;
          case SEND_ADD: send(ifl, MFRLIP_MSG_ADD_LINK, nullptr); break;
          case SEND_ACK: send(ifl, MFRLIP_MSG_ADD_LINK_ACK, nullptr); break;
          case SEND_REJ_UNEXPECTED: {
            struct mfrlip_cause c = make_cause(8, "add_link: unexpected. state=", static_cast<int>(old));
            send(ifl, MFRLIP_MSG_ADD_LINK_REJ, &c);
            break;
          }
          case SEND_REJ_IDLE: {
            struct mfrlip_cause c = make_cause(3, "add_link: link idle=", static_cast<int>(old));
            send(ifl, MFRLIP_MSG_ADD_LINK_REJ, &c);
            break;
          }
          case SEND_REJ_GIVEN: send(ifl, MFRLIP_MSG_ADD_LINK_REJ, a.given); break;
          case SEND_HELLO: send(ifl, MFRLIP_MSG_HELLO, nullptr); break;
          case SEND_HELLO_ACK: send(ifl, MFRLIP_MSG_HELLO_ACK, nullptr); break;
          case SEND_REMOVE_IDLE: {
            struct mfrlip_cause c = make_cause(3, "Link idle", static_cast<int>(old));
            send(ifl, MFRLIP_MSG_REMOVE_LINK, &c);
            break;
          }
          case SEND_REMOVE_DOWN: {
            struct mfrlip_cause c = make_cause(4, "Bundle down", static_cast<int>(old));
            send(ifl, MFRLIP_MSG_REMOVE_LINK, &c);
            break;
          }
          case SEND_REMOVE_ACK: send(ifl, MFRLIP_MSG_REMOVE_LINK_ACK, nullptr); break;
          case RETRY_0: l->retry = 0; break;
          case RETRY_INC: l->retry++; break;
          case LINK_UP: mfrlip_is_up(ifl); break;
          case LINK_DOWN: mfrlip_is_down(ifl); break;
          case LOG_UNEXPECTED:
            if (dbg(ML_DBG_LIP)) kern_log(LOG_DEBUG, "%s: unexpected (ADD_LINK) received.\n", dname(ifl));
            break;
          case INTEROP: interop(ifl); break;
          case DELAY: measure_delay(ifl, a.rx); break;
          default: break;
        }
      }
      if (s->next != 0) l->state = s->next;
    }
  }
  mfrlip_print_event_state(ifl, event, static_cast<int>(old));
}

void interop(ifl_t *ifl) {
  struct mfr_bl_link *l = lip(ifl);
  ifd_t *b = mfr_mb_find_bundle(ifl);
  if (b == nullptr || !mfr_mb_interop(b)) return;
  if (!(l->rx_info & (1u << MFRLIP_IE_LINK_ID)) || !(l->rx_info & (1u << MFRLIP_IE_CAUSE)) || l->rx_cause != 7) return;
  if (dbg(ML_DBG_LIP))
    kern_log(LOG_INFO, "%s: Received lid: %s, Conf lid: %s\n", "mfrlip_ev_add_link_rej", l->rx_lid, l->own_lid);
  struct mfrlip_cause c = make_cause(7, "Cisco interop", static_cast<int>(l->state));
  send(ifl, MFRLIP_MSG_REMOVE_LINK, &c);
}

uint32_t le32(const uint8_t *p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void measure_delay(ifl_t *ifl, const struct timeval *rx) {
  struct mfr_bl_link *l = lip(ifl);
  if (!(l->rx_info & (1u << MFRLIP_IE_TIMESTAMP))) return;
  uint32_t delay;
  if (dbg(ML_DBG_HWSTAMP)) {
    if (l->ts_len < 8) return;
    uint32_t tx = le32(l->ts), rxs = le32(l->ts + 4);
    if (rxs >= tx)
      delay = static_cast<uint32_t>(static_cast<uint64_t>(rxs - tx) * 16 / 32 / 3125);
    else
      delay = 687195 - ((tx - rxs) / 32 / 3125) * 16;
    if (dbg(ML_DBG_LIP))
      kern_log(LOG_DEBUG, "%s: HW: tx=%d, rx=%d, round trip = %d, tenth-millisec\n", dname(ifl), tx, rxs, delay);
  } else {
    if (l->ts_len != 8) {
      kern_log(LOG_DEBUG, "rx tm len = %d, expected(%d)\n", l->ts_len, 8);
      return;
    }
    int64_t sent_s = le32(l->ts), sent_us = le32(l->ts + 4);
    int64_t rx_s = rx != nullptr ? rx->tv_sec : 0, rx_us = rx != nullptr ? rx->tv_usec : 0;
    int64_t dus = rx_us - sent_us, ds = rx_s - sent_s;
    if (rx_us < sent_us) {
      dus += 1000000;
      ds -= 1;
    }
    delay = static_cast<uint32_t>(ds * 10000 + dus / 100 + (dus % 1000 >= 500 ? 1 : 0));
    if (dbg(ML_DBG_LIP))
      kern_log(LOG_DEBUG, "%s: SW: round trip delay: %d %d %d tenth-millisec\n", dname(ifl), static_cast<int>(ds),
               static_cast<int>(dus), delay);
  }
  if (delay != l->delay) {
    l->delay = delay;
    if (ifd_t *b = mfr_mb_find_bundle(ifl); b != nullptr) mfr_mb_report_link_delay(b, ifl->ifl_index, delay);
  }
}

// ---- building frames ----

struct frame {
  uint8_t b[256];
  int len = 0;
  void put(uint8_t v) {
    if (len < static_cast<int>(sizeof b)) b[len++] = v;
  }
  void put_str(uint8_t type, const char *s) {
    size_t n = strnlen(s, MFRLIP_ID_LEN - 1);
    put(type);
    put(static_cast<uint8_t>(n + 3));
    for (size_t i = 0; i < n; i++) put(static_cast<uint8_t>(s[i]));
    put(0);
  }
  void put_le32(uint32_t v) {
    for (int i = 0; i < 4; i++) put(static_cast<uint8_t>(v >> (8 * i)));
  }
};

int counter_tx(int type) {
  static const int map[] = {-1, MFRLIP_C_ADD_TX, MFRLIP_C_ACK_TX, MFRLIP_C_REJ_TX, MFRLIP_C_HELLO_TX,
                            MFRLIP_C_HACK_TX, MFRLIP_C_REM_TX, MFRLIP_C_REMACK_TX};
  return type >= 1 && type <= 7 ? map[type] : -1;
}
int counter_rx(int type) {
  static const int map[] = {-1, MFRLIP_C_ADD_RX, MFRLIP_C_ACK_RX, MFRLIP_C_REJ_RX, MFRLIP_C_HELLO_RX,
                            MFRLIP_C_HACK_RX, MFRLIP_C_REM_RX, MFRLIP_C_REMACK_RX};
  return type >= 1 && type <= 7 ? map[type] : -1;
}

// The bundle device's record of this link counts each message beside the
// unit's own counter.
void count_in_bundle(ifl_t *ifl, ifd_t *bundle, int counter) {
  struct mfr_bl_link *l = lip(ifl);
  if (bundle == nullptr || bundle->ifd_mfr_mb == nullptr || l->slot < 0 || l->slot >= MFR_MB_LINKS) return;
  struct mfr_mb_link &r = bundle->ifd_mfr_mb->links[l->slot];
  if (r.ifl_index != ifl->ifl_index) return;
  switch (counter) {
    case MFRLIP_C_ADD_TX: r.add_tx++; break;
    case MFRLIP_C_ADD_RX: r.add_rx++; break;
    case MFRLIP_C_ACK_TX: r.ack_tx++; break;
    case MFRLIP_C_ACK_RX: r.ack_rx++; break;
    case MFRLIP_C_REJ_TX: r.rej_tx++; break;
    case MFRLIP_C_REJ_RX: r.rej_rx++; break;
    case MFRLIP_C_HELLO_TX: r.hello_tx++; break;
    case MFRLIP_C_HELLO_RX: r.hello_rx++; break;
    case MFRLIP_C_HACK_TX: r.hack_tx++; break;
    case MFRLIP_C_HACK_RX: r.hack_rx++; break;
    case MFRLIP_C_REM_TX: r.rem_tx++; break;
    case MFRLIP_C_REMACK_TX: r.remack_tx++; break;
    case MFRLIP_C_REM_RX: r.rem_rx++; break;
    case MFRLIP_C_REMACK_RX: r.remack_rx++; break;
    default: break;
  }
}

}  // namespace

extern "C" {

struct mfr_bl_link *mfr_bl_link_of(ifl_t *ifl) {
  if (ifl->ifl_mfr == nullptr) {
    auto *l = static_cast<struct mfr_bl_link *>(malloc(sizeof(struct mfr_bl_link), M_IFFAMILY, M_NOWAIT | M_ZERO));
    if (l == nullptr) return nullptr;
    l->t_hello = 10;
    l->t_ack = 4;
    l->n = 2;
    l->delay = MFRLIP_DELAY_NONE;
    l->state = MFRLIP_DOWN;
    l->slot = -1;
    if (ifl->ifl_dev != nullptr) strlcpy(l->own_lid, ifl->ifl_dev->ifd_name, sizeof l->own_lid);
    ifl->ifl_mfr = l;
  }
  return ifl->ifl_mfr;
}

void mfr_bl_link_release(ifl_t *ifl) {
  if (ifl->ifl_mfr == nullptr) return;
  stop_all(ifl);
  free(ifl->ifl_mfr, M_IFFAMILY);
  ifl->ifl_mfr = nullptr;
}

int mfrlip_tx_packet(ifl_t *ifl, int type, const struct mfrlip_cause *cause) {
  if (dbg(ML_DBG_NOSEND)) return 0;
  struct mfr_bl_link *l = lip(ifl);
  const char *msg = type >= 0 && type <= 7 ? mfrlip_msg_str_table[type] : mfrlip_msg_str_table[0];
  ifd_t *ifd = ifl->ifl_dev;
  if (ifd == nullptr) {
    kern_log(LOG_DEBUG, "%s: no ifd: %d(=%d)%s\n", "mfrlip_tx_packet", type, type, msg);
    return ENODEV;
  }
  if (ifd->ifd_status & IFF_HARDDOWN) {
    if (dbg(ML_DBG_LIP))
      kern_log(LOG_DEBUG, "%s %s: ifd HARDOWN: %x/%x %d(=%d)%s\n", ifd->ifd_name, "mfrlip_tx_packet", ifd->ifd_status,
               ifl->ifl_status, type, type, msg);
    return EIO;
  }
  ifd_t *bundle = mfr_mb_find_bundle(ifl);
  if (bundle == nullptr) return EIO;
  if (dbg(ML_DBG_LIP))
    kern_log(LOG_DEBUG, "%s %s: tx_packet type=%d %s\n", ifd->ifd_name, "mfrlip_tx_packet", type,
             cause != nullptr ? cause->text : "no cause");
  int c = counter_tx(type);
  if (c < 0) return EINVAL;
  l->counters[c]++;
  count_in_bundle(ifl, bundle, c);

  frame f;
  f.put(kLipFlag);
  f.put(0);
  f.put(static_cast<uint8_t>(type));
  if (type == MFRLIP_MSG_ADD_LINK || type == MFRLIP_MSG_ADD_LINK_ACK || type == MFRLIP_MSG_ADD_LINK_REJ) {
    f.put_str(MFRLIP_IE_BUNDLE_ID, l->own_bid);
    f.put_str(MFRLIP_IE_LINK_ID, l->own_lid);
  }
  struct timeval now;
  getmicrotime(&now);
  l->magic_tx = static_cast<uint32_t>(now.tv_sec) + static_cast<uint32_t>(now.tv_usec);
  f.put(MFRLIP_IE_MAGIC);
  f.put(6);
  for (int i = 3; i >= 0; i--) f.put(static_cast<uint8_t>(l->magic_tx >> (8 * i)));
  if (type == MFRLIP_MSG_HELLO) {
    f.put(MFRLIP_IE_TIMESTAMP);
    f.put(10);
    if (dbg(ML_DBG_HWSTAMP)) {
      f.put_le32(0);
      f.put_le32(0);
    } else {
      struct timeval t;
      microtime(&t);
      f.put_le32(static_cast<uint32_t>(t.tv_sec));
      f.put_le32(static_cast<uint32_t>(t.tv_usec));
    }
  } else if ((type == MFRLIP_MSG_ADD_LINK_ACK || type == MFRLIP_MSG_HELLO_ACK) &&
             (l->rx_info & (1u << MFRLIP_IE_TIMESTAMP))) {
    f.put(MFRLIP_IE_TIMESTAMP);
    f.put(static_cast<uint8_t>(l->ts_len + 2));
    for (int i = 0; i < l->ts_len; i++) f.put(l->ts[i]);
  }
  if (cause != nullptr) {
    size_t n = strnlen(cause->text, sizeof cause->text);
    f.put(MFRLIP_IE_CAUSE);
    f.put(static_cast<uint8_t>(n + 4));
    f.put(cause->code);
    for (size_t i = 0; i < n; i++) f.put(static_cast<uint8_t>(cause->text[i]));
    f.put(0);
  }

  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) {
    if (dbg(ML_DBG_LIP)) kern_log(LOG_DEBUG, "%s no buffer available\n", ifd->ifd_name);
    return ENOMEM;
  }
  if (f.len >= kClusterAt) {
    m_freem(m);
    m = m_getclust(M_NOWAIT, MT_DATA, M_PKTHDR);
    if (m == nullptr) {
      if (dbg(ML_DBG_LIP)) kern_log(LOG_DEBUG, "%s no cluster buffer available\n", ifd->ifd_name);
      return ENOMEM;
    }
  }
  memcpy(mtod(m, uint8_t *), f.b, static_cast<size_t>(f.len));
  m->m_len = m->m_pkthdr.len = f.len;
  m->m_pkthdr.rcvif = ifl->ifl_index;
  m->m_flags |= kLocalControl;
  return ifd_output(ifd, m);
}

int mfrlip_parse_packet(ifl_t *ifl, struct mbuf **mp) {
  struct mfr_bl_link *l = lip(ifl);
  struct mbuf *m = *mp;
  const char *dev = dname(ifl);
  int prev = 0;
  for (;;) {
    int left = m->m_pkthdr.len;
    if (left <= 2) return prev == 0 ? 0 : 1;
    uint8_t hdr[2];
    m_copydata(m, 0, 2, hdr);
    int type = hdr[0], len = hdr[1];
    if (len == 0 || len > left) {
      if (dbg(ML_DBG_LIP)) kern_log(LOG_DEBUG, "%s Rx pkt has %d left but pinfo is %d\n", dev, left, len);
      if (type == MFRLIP_IE_CAUSE && len != 0 && left >= 5 && len >= 5) {
        uint8_t code;
        m_copydata(m, 2, 1, &code);
        l->rx_cause = code;
        l->rx_info |= 1u << MFRLIP_IE_CAUSE;
        if (dbg(ML_DBG_LIP)) kern_log(LOG_DEBUG, "%s: rx_info 0x%x, cause_id %d\n", "mfrlip_decode_cause_id", l->rx_info, code);
      }
      return 0;
    }
    if (type <= prev) {
      if (dbg(ML_DBG_LIP)) kern_log(LOG_DEBUG, "%s Rx pkt info field %d not in ascending order %d\n", dev, type, prev);
      return 0;
    }
    uint8_t v[256];
    m_copydata(m, 0, len, v);
    const uint8_t *val = v + 2;
    int vlen = len - 2;
    switch (type) {
      case MFRLIP_IE_BUNDLE_ID:
      case MFRLIP_IE_LINK_ID: {
        bool link = type == MFRLIP_IE_LINK_ID;
        if (len < 3 || len > 52) {
          if (link && dbg(ML_DBG_LIP)) kern_log(LOG_DEBUG, "%s invalid link id field\n", dev);
          return 0;
        }
        if (link && !(l->rx_info & (1u << MFRLIP_IE_BUNDLE_ID))) {
          if (dbg(ML_DBG_LIP)) kern_log(LOG_DEBUG, "%s bundle id not in LIP packet\n", dev);
          return 0;
        }
        size_t n = strnlen(reinterpret_cast<const char *>(val), static_cast<size_t>(vlen));
        if (n >= MFRLIP_ID_LEN) {
          if (!link && dbg(ML_DBG_LIP)) kern_log(LOG_DEBUG, "%s bundle id too long\n", dev);
          return 0;
        }
        char *to = link ? l->rx_lid : l->rx_bid;
        memcpy(to, val, n);
        to[n] = '\0';
        l->rx_info |= 1u << type;
        break;
      }
      case MFRLIP_IE_MAGIC:
        l->magic_rx = 0;
        if (len != 6) {
          if (dbg(ML_DBG_LIP)) kern_log(LOG_DEBUG, "%s improper magic num field\n", dev);
          return 0;
        }
        l->magic_rx = static_cast<uint32_t>(val[0]) << 24 | static_cast<uint32_t>(val[1]) << 16 |
                      static_cast<uint32_t>(val[2]) << 8 | val[3];
        l->rx_info |= 1u << MFRLIP_IE_MAGIC;
        break;
      case MFRLIP_IE_TIMESTAMP:
        // A stamp longer than its store is not taken.
        if (len >= 3 && vlen <= MFRLIP_TS_LEN) {
          memcpy(l->ts, val, static_cast<size_t>(vlen));
          l->ts_len = static_cast<uint8_t>(vlen);
          l->rx_info |= 1u << MFRLIP_IE_TIMESTAMP;
        }
        break;
      case MFRLIP_IE_VENDOR:
        if (len >= 5 && len <= 50) {
          l->vendor_present = 1;
          memcpy(l->vendor_oui, val, 3);
          l->vendor_subtype = len > 5 ? val[3] : 0;
          l->vendor_len = static_cast<uint8_t>(len > 6 ? len - 6 : 0);
          memcpy(l->vendor_data, val + 4, l->vendor_len);
          l->rx_info |= 1u << MFRLIP_IE_VENDOR;
        }
        break;
      case MFRLIP_IE_CAUSE:
        if (len >= 5) {
          l->rx_cause = val[0];
          l->rx_info |= 1u << MFRLIP_IE_CAUSE;
        }
        if (dbg(ML_DBG_LIP))
          kern_log(LOG_DEBUG, "%s: rx_info 0x%x, cause_id %d\n", "mfrlip_decode_cause_id", l->rx_info, l->rx_cause);
        break;
      case 4:
        break;
      default:
        return 0;
    }
    m_adj(m, len);
    prev = type;
    if (m->m_pkthdr.len < 3 || type > 6) return 1;
  }
}

void mfrlip_rx_add_link(ifl_t *ifl) {
  struct mfr_bl_link *l = lip(ifl);
  if (!(l->rx_info & (1u << MFRLIP_IE_BUNDLE_ID))) {
    struct mfrlip_cause c{7, "add_link: Invalid bundle id field"};
    mfrlip_ev_add_link_invalid(ifl, &c);
    return;
  }
  if (l->bundle_name == nullptr) {
    if (dbg(ML_DBG_LIP)) kern_log(LOG_DEBUG, "%s no bundle name option\n", dname(ifl));
    return;
  }
  ifd_t *b = mfr_mb_find_bundle(ifl);
  if (b == nullptr || !(b->ifd_ml_devflags & MFR_IFD_READY)) {
    if (dbg(ML_DBG_LIP)) kern_log(LOG_DEBUG, "%s no bundle ifd\n", dname(ifl));
    return;
  }
  char bid[MFRLIP_ID_LEN];
  strlcpy(bid, l->rx_bid, sizeof bid);
  if (mfr_mb_check_bid(b, bid)) {
    mfrlip_ev_add_link_valid(ifl);
    return;
  }
  struct mfrlip_cause c{};
  c.code = 1;
  snprintf(c.text, sizeof c.text, "%s %s", bid, "add_link: inconsistent bundle");
  mfrlip_ev_add_link_invalid(ifl, &c);
}

int mfrlip_check_same_magic(ifd_t *bundle, uint32_t magic) {
  if (!mfr_bl_magic_issued(magic)) return 0;
  mfr_mb_set_magic(bundle, mfr_bl_gen_new_mn());
  return 1;
}

int mfrlip_check_bid_lid(void) { return 1; }

void mfrlip_input(ifd_t *ifd, struct mbuf *m) {
  if (if_re_is_backup() || dbg(ML_DBG_FREEZE)) {
    m_freem(m);
    return;
  }
  ifl_t *ifl = ifl_find(ifd, 0);
  if (ifl == nullptr || lip(ifl) == nullptr) {
    kern_log(LOG_DEBUG, "%s, mfrlip_input: can't find any unit 0 ifl.\n", ifd->ifd_name);
    m_freem(m);
    return;
  }
  ifd_t *bundle = mfr_mb_find_bundle(ifl);
  if (bundle == nullptr || m->m_pkthdr.len < 1) {
    m_freem(m);
    return;
  }
  struct mfr_bl_link *l = lip(ifl);
  struct timeval rx{};
  if (struct m_tag *t = m_tag_locate(m, 0, MFRLIP_RXTIME_TAG, nullptr); t != nullptr) {
    if (t->mt_len >= 8) {
      uint32_t w[2];
      memcpy(w, t + 1, sizeof w);
      rx.tv_sec = w[0];
      rx.tv_usec = w[1];
    }
    m_tag_delete(m, t);
  }
  uint8_t type;
  m_copydata(m, 0, 1, &type);
  m_adj(m, 1);
  l->rx_info = 0;
  (void)mfrlip_parse_packet(ifl, &m);
  if (dbg(ML_DBG_LIP))
    kern_log(LOG_DEBUG, " %s: rcv %d magic=0x%x prev=0x%x\n", ifd->ifd_name, type, l->magic_rx, l->magic_tx);
  if (l->rx_info & (1u << MFRLIP_IE_MAGIC)) {
    bool loop = false;
    if (dbg(ML_DBG_NOLOOP))
      loop = false;
    else if (dbg(ML_DBG_HWSTAMP))
      loop = l->magic_rx == l->magic_tx;
    else
      loop = l->magic_rx == l->magic_tx ||
             ((type == MFRLIP_MSG_HELLO || type == MFRLIP_MSG_HELLO_ACK) && mfrlip_check_same_magic(bundle, l->magic_rx));
    if (loop) {
      if (++l->loops > 1) {
        l->loops = 0;
        ifd->ifd_ml_devflags |= MFR_IFD_LOOPED;
        mfrlip_is_down(ifl);
        m_freem(m);
        return;
      }
    } else {
      l->loops = 0;
      ifd->ifd_ml_devflags &= ~MFR_IFD_LOOPED;
    }
  } else if (dbg(ML_DBG_LIP)) {
    kern_log(LOG_DEBUG, "%s missing magic num\n", ifd->ifd_name);
  }
  if (int c = counter_rx(type); c >= 0) {
    l->counters[c]++;
    count_in_bundle(ifl, bundle, c);
  }
  switch (type) {
    case MFRLIP_MSG_ADD_LINK: mfrlip_rx_add_link(ifl); break;
    case MFRLIP_MSG_ADD_LINK_ACK: mfrlip_ev_add_link_ack(ifl); break;
    case MFRLIP_MSG_ADD_LINK_REJ: mfrlip_ev_add_link_rej(ifl); break;
    case MFRLIP_MSG_HELLO: mfrlip_ev_hello(ifl); break;
    case MFRLIP_MSG_HELLO_ACK: mfrlip_ev_hello_ack(ifl, &rx); break;
    case MFRLIP_MSG_REMOVE_LINK: mfrlip_ev_remove_link(ifl); break;
    case MFRLIP_MSG_REMOVE_LINK_ACK: mfrlip_ev_remove_link_ack(ifl); break;
    default:
      if (dbg(ML_DBG_LIP)) kern_log(LOG_DEBUG, "%s: mfrlip_input: got unknown msg type: %d\n", ifd->ifd_name, type);
  }
  m_freem(m);
}

// ---- events ----

void mfrlip_ev_add_link_valid(ifl_t *ifl) { run(ifl, MFRLIP_EV_ADD_LINK_VALID); }
void mfrlip_ev_add_link_invalid(ifl_t *ifl, const struct mfrlip_cause *cause) {
  run(ifl, MFRLIP_EV_ADD_LINK_INVALID, {cause, nullptr});
}
void mfrlip_ev_add_link_ack(ifl_t *ifl) { run(ifl, MFRLIP_EV_ADD_LINK_ACK); }
void mfrlip_ev_add_link_rej(ifl_t *ifl) { run(ifl, MFRLIP_EV_ADD_LINK_REJ); }
void mfrlip_ev_hello(ifl_t *ifl) {
  if (dbg(ML_DBG_LIP)) kern_log(LOG_DEBUG, "%s: rx hello packet with magic num: 0x%x\n", dname(ifl), lip(ifl)->magic_rx);
  run(ifl, MFRLIP_EV_HELLO);
}
void mfrlip_ev_hello_ack(ifl_t *ifl, const struct timeval *rx) {
  if (dbg(ML_DBG_LIP)) kern_log(LOG_DEBUG, "%s: rx hello-ack packet\n", dname(ifl));
  run(ifl, MFRLIP_EV_HELLO_ACK, {nullptr, rx});
}
void mfrlip_ev_remove_link(ifl_t *ifl) { run(ifl, MFRLIP_EV_REMOVE_LINK); }
void mfrlip_ev_remove_link_ack(ifl_t *ifl) { run(ifl, MFRLIP_EV_REMOVE_LINK_ACK); }
void mfrlip_ev_t_hello_exp(ifl_t *ifl) { run(ifl, MFRLIP_EV_T_HELLO_EXP); }
void mfrlip_ev_t_ack_exp_retry(ifl_t *ifl) { run(ifl, MFRLIP_EV_T_ACK_EXP_RETRY); }
void mfrlip_ev_t_ack_exp_retry_over(ifl_t *ifl) { run(ifl, MFRLIP_EV_T_ACK_EXP_NO_RETRY); }
void mfrlip_ev_phy_deact(ifl_t *ifl) {
  if (ifl->ifl_dev == nullptr || !(ifl->ifl_dev->ifd_status & IFF_HARDDOWN)) return;
  run(ifl, MFRLIP_EV_PH_DEACTIVATE);
}
void mfrlip_ev_phy_act(ifl_t *ifl) {
  ifd_t *d = ifl->ifl_dev;
  if ((ifl->ifl_status & ML_IFL_DOWN) || d == nullptr || (d->ifd_status & (IFF_HARDDOWN | ML_IFL_DOWN))) {
    if (dbg(ML_DBG_LIP))
      kern_log(LOG_DEBUG, "%s: IFD %s: NOT ACTIVE, IFD/IFL flags: 0x%x/%x\n", "mfrlip_ev_phy_act", dname(ifl),
               d != nullptr ? d->ifd_status : 0, ifl->ifl_status);
    return;
  }
  run(ifl, MFRLIP_EV_PH_ACTIVATE);
}
void mfrlip_ev_bl_act(ifl_t *ifl) {
  if (if_re_is_backup()) {
    mfrlip_replicated_up_down(ifl, 0);
    return;
  }
  if ((ifl->ifl_status & ML_IFL_DOWN) || ifl->ifl_dev == nullptr || (ifl->ifl_dev->ifd_status & ML_IFL_DOWN)) return;
  run(ifl, MFRLIP_EV_BL_ACTIVATE);
}
void mfrlip_ev_bl_deact(ifl_t *ifl, int force) {
  if (if_re_is_backup()) {
    mfrlip_replicated_up_down(ifl, ML_IFL_DOWN);
    return;
  }
  if (dbg(ML_DBG_LIP | ML_DBG_DATA))
    kern_log(LOG_DEBUG, "%s, mfrlip_ev_bl_deact: cur_state=%d force=%d\n", dname(ifl), lip(ifl)->state, force);
  run(ifl, MFRLIP_EV_BL_DEACTIVATE);
}

// ---- life cycle ----

void mfrlip_stop_timers(ifl_t *ifl) {
  if (lip(ifl) != nullptr) stop_all(ifl);
}

void mfrlip_start(ifl_t *ifl) {
  struct mfr_bl_link *l = lip(ifl);
  if (dbg(ML_DBG_LIP)) kern_log(LOG_DEBUG, "%s: mfrlip_start (flags: %x).\n", dname(ifl), ifl->ifl_status);
  stop_all(ifl);
  l->delay = MFRLIP_DELAY_NONE;
  l->loops = 0;
  l->bl_lflags &= static_cast<uint8_t>(~MFR_BL_UP);
  l->state = MFRLIP_DOWN;
  if (!if_re_is_backup()) {
    mfrlip_ev_phy_act(ifl);
  } else {
    l->tflags = MFRLIP_T_RESTART;
    arm(ifl, l->t_ack);
  }
}

void mfrlip_timeout(void *arg) {
  auto *ifl = static_cast<ifl_t *>(arg);
  struct mfr_bl_link *l = lip(ifl);
  if (l == nullptr) return;
  l->timer_armed = false;
  if (dbg(ML_DBG_NOTIMERS)) return;
  uint8_t flags = l->tflags;
  if (flags == (MFRLIP_T_HELLO | MFRLIP_T_ACK | MFRLIP_T_RESTART))
    kern_log(LOG_DEBUG, "%s: multiple timers active.\n", dname(ifl));
  l->tflags = 0;
  if (if_re_is_backup()) {
    if (l->state == MFRLIP_UP) {
      start_timer(ifl, MFRLIP_T_HELLO);
    } else if (l->state == MFRLIP_DOWN) {
      l->tflags = MFRLIP_T_RESTART;
      arm(ifl, l->t_ack);
    }
    return;
  }
  if (flags & MFRLIP_T_RESTART) {
    mfrlip_start(ifl);
    return;
  }
  if (flags & MFRLIP_T_ACK) {
    if (l->retry < l->n)
      mfrlip_ev_t_ack_exp_retry(ifl);
    else
      mfrlip_ev_t_ack_exp_retry_over(ifl);
  }
  if (flags & MFRLIP_T_HELLO) mfrlip_ev_t_hello_exp(ifl);
}

void mfrlip_is_up(ifl_t *ifl) {
  struct mfr_bl_link *l = lip(ifl);
  if (dbg(ML_DBG_LIP))
    kern_log(LOG_DEBUG, "%s %s ifl_flags=0x%x bl_lflags=0x%x\n", "mfrlip_is_up", dname(ifl), ifl->ifl_status,
             l->bl_lflags);
  ifl->ifl_status &= ~ML_IFL_HARDDOWN;
  if (ifl->ifl_status & ML_IFL_DOWN) return;
  ifl_change(ifl, 1);
  if (!(l->bl_lflags & MFR_BL_JOINED)) {
    kern_log(LOG_DEBUG, "%s %s \n", "mfrlip_is_up", dname(ifl));
    (void)mfr_bl_link_op(ifl, 1);
  }
  if (l->bl_lflags & MFR_BL_JOINED) (void)mfr_bl_linkstate_op(ifl, ML_LINK_UP);
}

void mfrlip_is_down(ifl_t *ifl) {
  struct mfr_bl_link *l = lip(ifl);
  if (dbg(ML_DBG_TRACE))
    kern_log(LOG_DEBUG, "%s %s ifl_flags=0x%x bl_lflags=0x%x\n", "mfrlip_is_down", dname(ifl), ifl->ifl_status,
             l->bl_lflags);
  if (dbg(ML_DBG_FREEZE)) return;
  if ((l->bl_lflags & (MFR_BL_JOINED | MFR_BL_UP)) == (MFR_BL_JOINED | MFR_BL_UP)) {
    (void)mfr_bl_linkstate_op(ifl, ML_LINK_DOWN);
    l->bl_lflags &= static_cast<uint8_t>(~MFR_BL_UP);
  }
  bool was_up = (ifl->ifl_status & (ML_IFL_HARDDOWN | ML_IFL_DOWN | ML_IFL_LINKDOWN)) == 0;
  ifl->ifl_status |= ML_IFL_HARDDOWN;
  if (was_up) ifl_change(ifl, 1);
}

void mfrlip_replicated_up_down(ifl_t *ifl, uint32_t flags) {
  struct mfr_bl_link *l = lip(ifl);
  l->tflags = 0;
  if (flags & (ML_IFL_HARDDOWN | ML_IFL_DOWN | ML_IFL_LINKDOWN)) {
    mfrlip_is_down(ifl);
    l->state = MFRLIP_DOWN;
    cancel(ifl);
    l->tflags = MFRLIP_T_RESTART;
    arm(ifl, l->t_ack);
  } else {
    mfrlip_is_up(ifl);
    l->state = MFRLIP_UP;
    cancel(ifl);
    l->tflags = MFRLIP_T_HELLO;
    arm(ifl, l->t_hello);
  }
}

void mfrlip_print_event_state(ifl_t *ifl, int event, int old_state) {
  if (!dbg(ML_DBG_LIP)) return;
  int now = static_cast<int>(lip(ifl)->state);
  if (event < 1 || event >= MFRLIP_NEVENTS || old_state < 1 || old_state >= MFRLIP_NSTATES || now < 1 ||
      now >= MFRLIP_NSTATES) {
    kern_log(LOG_DEBUG, "%s: invalid old/new state (%d/%d) or event%d\n", dname(ifl), old_state, now, event);
    return;
  }
  kern_log(LOG_DEBUG, "%s: event(%s): state (%s)=>(%s)\n", dname(ifl), mfrlip_ev_tbl[event], mfrlip_st_tbl[old_state],
           mfrlip_st_tbl[now]);
}

}  // extern "C"
