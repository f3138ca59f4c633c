#pragma once
// How a fuzz target reports an input that broke one of its rules: the
// rule, then the input in hex so that it can be replayed, then an abort so
// that the harness keeps the input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

class input_log {
 public:
  explicit input_log(const char *target) : target_(target) {}

  // The input the next failure reports.
  void set(const uint8_t *data, size_t size) {
    data_ = data;
    size_ = size;
  }

  [[noreturn]] void fail(const char *what) const {
    fprintf(stderr, "%s: %s; input:", target_, what);
    for (size_t i = 0; i < size_; i++) fprintf(stderr, "%02x", data_[i]);
    fprintf(stderr, "\n");
    abort();
  }

 private:
  const char *target_;
  const uint8_t *data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace fuzz
