// Values of 1 to 8 bytes read from and written to kernel memory, little
// endian, through the machine layer's fault-catching copies: a fault is
// reported and ends the command.

#include "ddb/ddb.h"

#include "sys/kdb.h"

#include "machine/db_machdep.h"

namespace {
constexpr uint32_t kSignExtend[] = {0, 0xffffff80u, 0xffff8000u, 0xff800000u};
}

extern "C" {

db_expr_t db_get_value(db_addr_t addr, int size, bool is_signed) {
  unsigned char data[8];
  if (db_read_bytes(addr, static_cast<size_t>(size), reinterpret_cast<char *>(data)) != 0) {
    db_printf("*** error reading from address %llx ***\n", static_cast<unsigned long long>(addr));
    kdb_reenter();
  }
  uint32_t value = 0;
  for (int i = (size > 4 ? 4 : size) - 1; i >= 0; i--) value = (value << 8) | data[i];
  if (is_signed && size < 4 && (value & kSignExtend[size]) != 0) value |= kSignExtend[size];
  return static_cast<int32_t>(value);
}

void db_put_value(db_addr_t addr, int size, db_expr_t value) {
  char data[4];
  uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < size; i++) {
    data[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  if (db_write_bytes(addr, static_cast<size_t>(size), data) != 0) {
    db_printf("*** error writing to address %llx ***\n", static_cast<unsigned long long>(addr));
    kdb_reenter();
  }
}

}  // extern "C"
