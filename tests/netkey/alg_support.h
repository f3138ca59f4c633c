#pragma once
// Keys, SAs and buffer chains for the algorithm tests.

#include <algorithm>
#include <cstdint>
#include <unistd.h>
#include <string>
#include <vector>

#include "netkey/sadb_entry_interim.h"
#include "sys/mbuf.h"

namespace algt {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string &s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return b;
}

inline Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// An SA with an authentication or encryption key and an IV record.
struct sa {
  std::vector<uint8_t> auth_store, enc_store, iv_store;
  sadb_entry e = {};
  sa(uint16_t alg, const Bytes &auth, uint16_t ealg = 0, const Bytes *enc = nullptr, const Bytes *iv = nullptr) {
    auth_store.assign(sizeof(sadbe_keyrec) + auth.size() + 1, 0);
    auto *a = reinterpret_cast<sadbe_keyrec *>(auth_store.data());
    a->alg = alg;
    a->bits = static_cast<uint16_t>(8 * auth.size());
    std::copy(auth.begin(), auth.end(), a->key);
    e.sadbe_auth_key = a;
    if (enc != nullptr) {
      enc_store.assign(sizeof(sadbe_keyrec) + enc->size() + 1, 0);
      auto *k = reinterpret_cast<sadbe_keyrec *>(enc_store.data());
      k->alg = ealg;
      k->bits = static_cast<uint16_t>(8 * enc->size());
      std::copy(enc->begin(), enc->end(), k->key);
      e.sadbe_enc_key = k;
    }
    if (iv != nullptr) {
      iv_store.assign(sizeof(sadbe_ivrec) + iv->size(), 0);
      auto *v = reinterpret_cast<sadbe_ivrec *>(iv_store.data());
      v->len = static_cast<uint32_t>(iv->size());
      std::copy(iv->begin(), iv->end(), v->iv);
      e.sadbe_iv = v;
    }
  }
  sadb_entry *get() { return &e; }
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
