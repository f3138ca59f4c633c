#pragma once
// Keys, SAs and buffer chains for the algorithm tests.

#include <algorithm>
#include <cstdint>
#include <unistd.h>
#include <string>
#include <vector>

#include "netkey/ah_core.h"
#include "netkey/ipsec_sadb.h"
#include "sys/mbuf.h"

namespace algt {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string &s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return b;
}

inline Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// An SA with an authentication or encryption key and an IV. An SA holds
// SADB_KEY_MAX key bytes; a longer authentication key is lent to the
// digest state (see state()), as TCP lends its key-chain keys.
struct sa {
  Bytes auth_store;
  ipsec_sa e = {};
  sa(uint16_t alg, const Bytes &auth, uint16_t ealg = 0, const Bytes *enc = nullptr, const Bytes *iv = nullptr) {
    auth_store = auth;
    e.sa_has_auth = 1;
    e.sa_auth.word = alg;
    e.sa_auth.bits = static_cast<uint16_t>(8 * auth.size());
    std::copy_n(auth.begin(), std::min(auth.size(), sizeof e.sa_auth.key), e.sa_auth.key);
    if (enc != nullptr) {
      e.sa_has_enc = 1;
      e.sa_enc.word = ealg;
      e.sa_enc.bits = static_cast<uint16_t>(8 * enc->size());
      std::copy_n(enc->begin(), std::min(enc->size(), sizeof e.sa_enc.key), e.sa_enc.key);
    }
    if (iv != nullptr) {
      e.sa_has_iv = 1;
      e.sa_ivlen = static_cast<uint32_t>(iv->size());
      std::copy_n(iv->begin(), std::min(iv->size(), sizeof e.sa_iv), e.sa_iv);
    }
  }
  ipsec_sa *get() { return &e; }
  // A digest state that carries the whole authentication key.
  ah_digest_state state() const {
    ah_digest_state st = {};
    if (e.sa_has_auth) st.key = {e.sa_auth.word, e.sa_auth.bits, auth_store.data()};
    return st;
  }
};

// A chain over a copy of data cut at the given lengths (0 for an empty
// buffer); whatever is left goes into one last buffer.
struct chain {
  std::vector<Bytes> store;
  std::vector<mbuf> m;
  chain(const Bytes &data, std::vector<size_t> lens) {
    size_t sum = 0;
    for (size_t &l : lens) {
      l = std::min(l, data.size() - sum);  // cuts past the data become empty buffers
      sum += l;
    }
    if (sum < data.size()) lens.push_back(data.size() - sum);
    store.resize(lens.size());
    m.resize(lens.size());
    size_t at = 0;
    for (size_t i = 0; i < lens.size(); i++) {
      store[i].assign(data.begin() + at, data.begin() + at + lens[i]);
      store[i].push_back(0xee);  // a guard byte that must stay
      at += lens[i];
      m[i] = {};
      m[i].m_data = store[i].data();
      m[i].m_len = static_cast<int>(lens[i]);
      m[i].m_next = i + 1 < lens.size() ? &m[i + 1] : nullptr;
    }
  }
  mbuf *head() { return &m[0]; }
  Bytes flat() const {
    Bytes out;
    for (size_t i = 0; i < store.size(); i++) {
      out.insert(out.end(), store[i].begin(), store[i].end() - 1);
    }
    return out;
  }
  bool guards_intact() const {
    for (const Bytes &s : store)
      if (s.back() != 0xee) return false;
    return true;
  }
};

// Runs f with the console line (standard output) on standard error, where a
// death test reads what the dying kernel wrote.
template <typename F>
void on_stderr(F f) {
  dup2(2, 1);
  f();
}

}  // namespace algt
