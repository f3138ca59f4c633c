// The hosted board's dial modem; see board_modem.h.

#include "board_modem.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

const char kIdent[] = "Hosted V.90 data modem, firmware 2.1";

struct event {
  enum { kRead, kCarrier, kTxDone } kind;
  std::string bytes;
  int on = 0;
};

}  // namespace

struct board_modem {
  board_modem_cbs cbs;
  void *arg;
  uint32_t chunk = 0;
  int dialtone = 1;
  bool data_mode = false;
  bool carrier = false;
  std::string line;
  std::string commands;
  std::vector<uint8_t> data;
  std::map<std::string, std::string> numbers;
  board_modem *peer = nullptr;
  std::map<std::string, std::string> lines;  // number -> socket path of the far modem
  int listen_fd = -1;
  std::string listen_path;
  int call_fd = -1;  // the call on the host line
  std::string escape;  // the part of the escape sequence seen in data mode
  std::deque<event> pending;
};

namespace {

void say(board_modem *m, const std::string &result) { m->pending.push_back({event::kRead, "\r\n" + result + "\r\n", 0}); }

void set_carrier(board_modem *m, bool on) {
  if (m->carrier == on) return;
  m->carrier = on;
  m->data_mode = on;
  m->pending.push_back({event::kCarrier, {}, on ? 1 : 0});
}

// Ends the call on the host line, if any: the far end sees it go.
void drop_call(board_modem *m) {
  if (m->call_fd < 0) return;
  close(m->call_fd);
  m->call_fd = -1;
}

bool unix_address(const std::string &path, sockaddr_un *sa) {
  *sa = {};
  sa->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa->sun_path) return false;
  memcpy(sa->sun_path, path.c_str(), path.size());
  return true;
}

// Calls the modem listening at `path`: the connected socket, or -1.
int call_line(const std::string &path) {
  sockaddr_un sa;
  if (!unix_address(path, &sa)) return -1;
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(s);
    return -1;
  }
  (void)fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  return s;
}

// Sends data-mode bytes down the host line; a line that fails ends the call.
void line_send(board_modem *m, const uint8_t *bytes, size_t len) {
  while (len > 0 && m->call_fd >= 0) {
    const ssize_t n = send(m->call_fd, bytes, len, MSG_NOSIGNAL);
    if (n > 0) {
      bytes += n;
      len -= static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      usleep(1000);  // the far board reads on its own time
    } else {
      drop_call(m);
    }
  }
}

// Takes a waiting call and reads what the line brought; the far end's
// hang-up drops carrier.
void service_line(board_modem *m) {
  if (m->listen_fd >= 0) {
    for (int s; (s = accept4(m->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
      if (m->call_fd >= 0 || m->carrier) {
        close(s);  // busy
        continue;
      }
      m->call_fd = s;
      set_carrier(m, true);
      say(m, "CONNECT 57600");
    }
  }
  if (m->call_fd < 0) return;
  uint8_t buf[255];
  for (;;) {
    const ssize_t n = recv(m->call_fd, buf, sizeof buf, 0);
    if (n > 0) {
      m->pending.push_back({event::kRead, std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(n)), 2});
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    drop_call(m);
    if (m->carrier) {
      say(m, "NO CARRIER");
      set_carrier(m, false);
    }
    return;
  }
}

void hang_up(board_modem *m) {
  drop_call(m);
  board_modem *p = m->peer;
  if (m->carrier && p != nullptr && p->carrier) {
    say(p, "NO CARRIER");
    set_carrier(p, false);
  }
  set_carrier(m, false);
}

void command(board_modem *m, std::string cmd) {
  while (!cmd.empty() && (cmd.back() == ' ' || cmd.back() == '\r')) cmd.pop_back();
  if (cmd.empty()) return;
  if (!m->commands.empty()) m->commands += '|';
  m->commands += cmd;
  if (cmd.compare(0, 3, "+++") == 0) {
    hang_up(m);
    say(m, "OK");
    return;
  }
  if (cmd.size() < 2 || (cmd[0] != 'A' && cmd[0] != 'a') || (cmd[1] != 'T' && cmd[1] != 't')) {
    say(m, "ERROR");
    return;
  }
  const std::string body = cmd.substr(2);
  if (body == "I3") {
    m->pending.push_back({event::kRead, std::string("\r\n") + kIdent + "\r\n\r\nOK\r\n", 0});
    return;
  }
  if (body.compare(0, 2, "DT") == 0 || body.compare(0, 2, "dt") == 0) {
    if (!m->dialtone) {
      say(m, "NO DIALTONE");
      return;
    }
    if (auto line = m->lines.find(body.substr(2)); line != m->lines.end()) {
      if (m->call_fd >= 0) drop_call(m);
      m->call_fd = call_line(line->second);
      if (m->call_fd < 0) {
        say(m, "NO ANSWER");
        return;
      }
      say(m, "CONNECT 57600");
      set_carrier(m, true);
      return;
    }
    auto it = m->numbers.find(body.substr(2));
    const std::string result = it == m->numbers.end() ? "NO ANSWER" : it->second;
    if (result == "JOIN") {
      board_modem *p = m->peer;
      if (p == nullptr || p->carrier) {
        say(m, p == nullptr ? "NO ANSWER" : "BUSY");
        return;
      }
      // The far modem rings and answers at once; both ends connect.
      set_carrier(p, true);
      say(p, "CONNECT 57600");
      say(m, "CONNECT 57600");
      set_carrier(m, true);
      return;
    }
    say(m, result);
    if (result.compare(0, 7, "CONNECT") == 0) set_carrier(m, true);
    return;
  }
  if (body.find('!') != std::string::npos) {
    say(m, "ERROR");
    return;
  }
  say(m, "OK");
}

}  // namespace

extern "C" {

board_modem *board_modem_create(const board_modem_cbs *cbs, void *arg) {
  auto *m = new board_modem;
  m->cbs = *cbs;
  m->arg = arg;
  return m;
}

void board_modem_destroy(board_modem *m) {
  if (m == nullptr) return;
  if (m->peer != nullptr) m->peer->peer = nullptr;
  drop_call(m);
  if (m->listen_fd >= 0) {
    close(m->listen_fd);
    (void)unlink(m->listen_path.c_str());
  }
  delete m;
}

void board_modem_set_chunk(board_modem *m, uint32_t chunk) { m->chunk = chunk; }
void board_modem_set_dialtone(board_modem *m, int on) { m->dialtone = on; }
void board_modem_set_number(board_modem *m, const char *number, const char *result) { m->numbers[number] = result; }
void board_modem_join(board_modem *a, board_modem *b) {
  a->peer = b;
  b->peer = a;
}
int board_modem_listen(board_modem *m, const char *path) {
  sockaddr_un sa;
  if (m->listen_fd >= 0 || !unix_address(path, &sa)) return EINVAL;
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  (void)unlink(path);
  if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(s, 4) != 0) {
    const int e = errno;
    close(s);
    return e;
  }
  m->listen_fd = s;
  m->listen_path = path;
  return 0;
}
void board_modem_set_line(board_modem *m, const char *number, const char *path) { m->lines[number] = path; }
const char *board_modem_commands(const board_modem *m) { return m->commands.c_str(); }
const uint8_t *board_modem_data(const board_modem *m, uint32_t *len) {
  *len = static_cast<uint32_t>(m->data.size());
  return m->data.data();
}
void board_modem_clear(board_modem *m) {
  m->commands.clear();
  m->data.clear();
}

namespace {

// A data-mode byte: down the host line (gathered in `to_line`), to the
// joined modem, or into the record.
void data_byte(board_modem *m, char c, std::string *to_line) {
  if (m->call_fd >= 0) {
    *to_line += c;
  } else if (m->peer != nullptr && m->peer->carrier) {
    auto &q = m->peer->pending;
    if (q.empty() || q.back().kind != event::kRead || q.back().on != 2 || q.back().bytes.size() >= 255)
      q.push_back({event::kRead, std::string(), 2});  // on 2: line data, not a result
    q.back().bytes += c;
  } else {
    m->data.push_back(static_cast<uint8_t>(c));
  }
}

}  // namespace

int board_modem_write(board_modem *m, const uint8_t *bytes, uint32_t len, uint32_t *accepted) {
  uint32_t n = m->chunk != 0 && len > m->chunk ? m->chunk : len;
  std::string to_line;  // data-mode bytes for the host line, sent at once
  for (uint32_t i = 0; i < n; i++) {
    const char c = static_cast<char>(bytes[i]);
    if (m->data_mode) {
      // "+++" and the "AT" of a command leave data mode (a modem's guard
      // times, which the far end cannot see, stand in the sequence's
      // place); a prefix of it that goes on otherwise was data.
      static const char kEscape[] = "+++AT";
      if (c == kEscape[m->escape.size()] || (m->escape.size() >= 3 && c == (kEscape[m->escape.size()] | 0x20))) {
        m->escape += c;
        if (m->escape.size() < sizeof kEscape - 1) continue;
        m->data_mode = false;
        m->line = m->escape;
        m->escape.clear();
        continue;
      }
      if (m->escape == "+++" && c == '+') {  // the sequence may start one later
        data_byte(m, '+', &to_line);
        continue;
      }
      for (char h : m->escape) data_byte(m, h, &to_line);
      m->escape.clear();
      if (c == '+') m->escape = "+";
      else data_byte(m, c, &to_line);
      continue;
    }
    if (c == '\n' || c == '\r') {
      command(m, m->line);
      m->line.clear();
    } else {
      m->line += c;
    }
  }
  line_send(m, reinterpret_cast<const uint8_t *>(to_line.data()), to_line.size());
  *accepted = n;
  m->pending.push_back({event::kTxDone, {}, 0});
  return 0;
}

int board_modem_poll(board_modem *m) {
  service_line(m);
  int ran = 0;
  while (!m->pending.empty()) {
    event e = m->pending.front();
    m->pending.pop_front();
    ran++;
    switch (e.kind) {
      case event::kRead:
        if (m->cbs.read != nullptr)
          m->cbs.read(m->arg, reinterpret_cast<const uint8_t *>(e.bytes.data()), static_cast<uint32_t>(e.bytes.size()));
        break;
      case event::kCarrier:
        if (m->cbs.carrier != nullptr) m->cbs.carrier(m->arg, e.on);
        break;
      case event::kTxDone:
        if (m->cbs.tx_done != nullptr) m->cbs.tx_done(m->arg);
        break;
    }
  }
  return ran;
}

void board_modem_hangup_line(board_modem *m) {
  drop_call(m);
  if (!m->carrier) return;
  say(m, "NO CARRIER");
  set_carrier(m, false);
}

}  // extern "C"
