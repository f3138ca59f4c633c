// Expressions of the debugger: signed 32-bit arithmetic over numbers,
// symbols, variables and the remembered addresses, with C's shifts, the
// round-up operator "#" and "*" to read a word of memory.

#include "ddb/db_lex.h"

#include "ddb/db_sym.h"
#include "ddb/db_variables.h"

namespace {

bool db_expr(int32_t *valuep);

bool db_term(int32_t *valuep) {
  int t = db_read_token();
  db_expr_t v;
  switch (t) {
    case tIDENT:
      if (!db_value_of_name(db_tok_string, &v)) db_error("Symbol not found\n");
      *valuep = db_value32(v);
      return true;
    case tNUMBER:
      *valuep = db_value32(db_tok_number);
      return true;
    case tDOT:
      *valuep = static_cast<int32_t>(db_dot);
      return true;
    case tDOTDOT:
      *valuep = static_cast<int32_t>(db_prev);
      return true;
    case tPLUS:
      *valuep = static_cast<int32_t>(db_next);
      return true;
    case tDITTO:
      *valuep = static_cast<int32_t>(db_last_addr);
      return true;
    case tDOLLAR:
      if (!db_get_variable(&v)) return false;
      *valuep = db_value32(v);
      return true;
    case tLPAREN:
      if (!db_expr(valuep)) db_error("Syntax error\n");
      if (db_read_token() != tRPAREN) db_error("Syntax error\n");
      return true;
    default:
      db_unread_token(t);
      return false;
  }
}

bool db_unary(int32_t *valuep) {
  int t = db_read_token();
  if (t == tMINUS) {
    if (!db_unary(valuep)) db_error("Syntax error\n");
    *valuep = static_cast<int32_t>(0u - static_cast<uint32_t>(*valuep));
    return true;
  }
  if (t == tSTAR) {
    if (!db_unary(valuep)) db_error("Syntax error\n");
    *valuep = db_value32(db_get_value(static_cast<uint32_t>(*valuep), 4, false));
    return true;
  }
  db_unread_token(t);
  return db_term(valuep);
}

bool db_mult_expr(int32_t *valuep) {
  int32_t lhs;
  if (!db_unary(&lhs)) return false;
  int t = db_read_token();
  while (t == tSTAR || t == tSLASH || t == tPCT || t == tHASH) {
    int32_t rhs;
    if (!db_term(&rhs)) db_error("Syntax error\n");
    if (t == tSTAR) {
      lhs = static_cast<int32_t>(static_cast<uint32_t>(lhs) * static_cast<uint32_t>(rhs));
    } else {
      if (rhs == 0) db_error("Divide by 0\n");
      // INT32_MIN / -1 overflows: the 32-bit result wraps as the hardware's does.
      int64_t a = lhs, b = rhs;
      if (t == tSLASH)
        lhs = static_cast<int32_t>(a / b);
      else if (t == tPCT)
        lhs = static_cast<int32_t>(a % b);
      else
        lhs = static_cast<int32_t>((a + b - 1) / b * b);
    }
    t = db_read_token();
  }
  db_unread_token(t);
  *valuep = lhs;
  return true;
}

bool db_add_expr(int32_t *valuep) {
  int32_t lhs;
  if (!db_mult_expr(&lhs)) return false;
  int t = db_read_token();
  while (t == tPLUS || t == tMINUS) {
    int32_t rhs;
    if (!db_mult_expr(&rhs)) db_error("Syntax error\n");
    uint32_t a = static_cast<uint32_t>(lhs), b = static_cast<uint32_t>(rhs);
    lhs = static_cast<int32_t>(t == tPLUS ? a + b : a - b);
    t = db_read_token();
  }
  db_unread_token(t);
  *valuep = lhs;
  return true;
}

bool db_shift_expr(int32_t *valuep) {
  int32_t lhs;
  if (!db_add_expr(&lhs)) return false;
  int t = db_read_token();
  while (t == tSHIFT_L || t == tSHIFT_R) {
    int32_t rhs;
    if (!db_add_expr(&rhs)) db_error("Syntax error\n");
    if (rhs < 0) db_error("Negative shift amount\n");
    uint32_t a = static_cast<uint32_t>(lhs), n = static_cast<uint32_t>(rhs) % 32;
    lhs = static_cast<int32_t>(t == tSHIFT_L ? a << n : a >> n);
    t = db_read_token();
  }
  db_unread_token(t);
  *valuep = lhs;
  return true;
}

bool db_expr(int32_t *valuep) { return db_shift_expr(valuep); }

}  // namespace

extern "C" int db_expression(db_expr_t *valuep) {
  int32_t v;
  if (!db_expr(&v)) return 0;
  *valuep = v;
  return 1;
}
