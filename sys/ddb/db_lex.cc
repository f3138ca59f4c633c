// The debugger's lexer: numbers in the current radix or with a 0o, 0t or
// 0x prefix, identifiers (symbols, commands, variable names), and the
// operators of expressions and command syntax.

#include "ddb/db_lex.h"

#include "ddb/db_variables.h"
#include "sys/libkern.h"

// Cuts a command line into tokens for the command and expression parsers. db_read_line fills
// db_line through db_readline and passes its bounds to db_set_line; db_lex then takes characters
// through db_read_char and returns a token code, leaving a number in db_tok_number or a name in
// db_tok_string until the next one overwrites it. Characters and tokens have one push-back slot
// each, and a pushed-back token comes back only through db_read_token, since db_lex does not look
// at it.
char db_line[DB_MAXLINE];
db_expr_t db_tok_number;
char db_tok_string[TOK_STRING_SIZE];

namespace {
const char *db_lp, *db_endlp;
int db_look_char;   // a pushed-back character, 0: none
int db_look_token;  // a pushed-back token, 0: none

// Gives the pushed-back character first, then the next one of the line, and -1 once the line is
// used up. The cast keeps a byte such as 0xff at 255, apart from that -1.
int db_read_char() {
  if (db_look_char != 0) {
    int c = db_look_char;
    db_look_char = 0;
    return c;
  }
  if (db_lp >= db_endlp) return -1;
  return static_cast<unsigned char>(*db_lp++);
}

void db_unread_char(int c) { db_look_char = c; }

bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Digits are read in db_radix unless a prefix overrides it: in radix 16, 0t10 is ten and a plain
// 10 is sixteen.
int scan_number(int c) {
  int r = db_radix;
  if (c == '0') {
    int n = db_read_char();
    bool prefixed = true;
    if (n == 'O' || n == 'o')
      r = 8;
    else if (n == 'T' || n == 't')
      r = 10;
    else if (n == 'X' || n == 'x')
      r = 16;
    else
      prefixed = false;
    if (prefixed)
      c = db_read_char();
    else
      db_unread_char(n);  // the 0 is the first digit
  }
  uint32_t value = 0;
  for (;;) {
    int digit;
    if (c >= '0' && c <= (r == 8 ? '7' : '9'))
      digit = c - '0';
    else if (r == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (r == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      break;
    value = value * static_cast<uint32_t>(r) + static_cast<uint32_t>(digit);
    c = db_read_char();
  }
  // The value wraps at 32 bits and is then taken as signed, so 0xffffffff gives -1.
  db_tok_number = static_cast<int32_t>(value);
  // A digit too large for the radix ends up here as well: 0o18 stops at the 8 and is refused.
  if (is_letter(c) || is_digit(c) || c == '_') {
    db_error("Bad character in number\n");
  }
  db_unread_char(c);
  return tNUMBER;
}

int scan_identifier(int c) {
  char *cp = db_tok_string;
  for (;;) {
    // A backslash takes the next character as it is, so a\-b is the single name a-b.
    if (c == '\\') {
      c = db_read_char();
      if (c == '\n' || c == -1) db_error("Bad escape\n");
    }
    *cp++ = static_cast<char>(c);
    c = db_read_char();
    if (!(is_letter(c) || is_digit(c) || c == '_' || c == '\\' || c == ':' || c == '.')) break;
    // Tested with one more character in hand, so 119 fit beside the NUL; the loop counts on
    // db_error not returning.
    if (cp == db_tok_string + sizeof db_tok_string - 1) db_error("String too long\n");
  }
  *cp = '\0';
  db_unread_char(c);
  return tIDENT;
}
}  // namespace

extern "C" {

void db_set_line(const char *sp, const char *ep) {
  db_lp = sp;
  db_endlp = ep;
}

int db_read_line(void) {
  int i = db_readline(db_line, sizeof db_line);
  if (i == 0) return 0;  // end of input
  db_set_line(db_line, db_line + i);
  return i;
}

void db_unread_token(int t) { db_look_token = t; }

int db_read_token(void) {
  if (db_look_token != 0) {
    int t = db_look_token;
    db_look_token = 0;
    return t;
  }
  return db_lex();
}

void db_flush_lex(void) {
  db_set_line(nullptr, nullptr);
  db_look_char = 0;
  db_look_token = 0;
}

int db_lex(void) {
  int c = db_read_char();
  // -1 is below a blank, so the end of the line is also caught inside this loop.
  while (c <= ' ' || c > '~') {
    if (c == '\n' || c == -1) return tEOL;
    c = db_read_char();
  }
  if (is_digit(c)) return scan_number(c);
  if (is_letter(c) || c == '_' || c == '\\') return scan_identifier(c);
  switch (c) {
    case '+': return tPLUS;
    case '-': return tMINUS;
    case '.':
      c = db_read_char();
      if (c == '.') return tDOTDOT;
      db_unread_char(c);
      return tDOT;
    case '*': return tSTAR;
    case '/': return tSLASH;
    case '=': return tEQ;
    case '%': return tPCT;
    case '#': return tHASH;
    case '(': return tLPAREN;
    case ')': return tRPAREN;
    case ',': return tCOMMA;
    case '"': return tDITTO;
    case '$': return tDOLLAR;
    case '!': return tEXCL;
    case '<':
      c = db_read_char();
      if (c == '<') return tSHIFT_L;
      break;
    case '>':
      c = db_read_char();
      if (c == '>') return tSHIFT_R;
      break;
    default:
      break;
  }
  db_printf("Bad character\n");
  // The rest of the line is dropped with the bad character, so a further read gives tEOL.
  db_flush_lex();
  return tEOF;
}

}  // extern "C"
