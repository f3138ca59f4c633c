#pragma once
// The debugger's input line and its tokens.

#include "ddb/ddb.h"
#include "sys/cdefs.h"

#define TOK_STRING_SIZE 120
#define DB_MAXLINE 120

// Tokens.
#define tEOF (-1)
#define tEOL 1
#define tNUMBER 2
#define tIDENT 3
#define tPLUS 4
#define tMINUS 5
#define tDOT 6
#define tSTAR 7
#define tSLASH 8
#define tEQ 9
#define tLPAREN 10
#define tRPAREN 11
#define tPCT 12
#define tHASH 13
#define tCOMMA 14
#define tDITTO 15
#define tDOLLAR 16
#define tEXCL 17
#define tSHIFT_L 18
#define tSHIFT_R 19
#define tDOTDOT 20

__BEGIN_DECLS
// Edits a line on the console; returns the characters stored, the
// end-of-line character included.
int db_readline(char *lstart, int lsize);
// Reads the next command line into db_line and starts the lexer on it.
int db_read_line(void);
// Starts the lexer on a line of text (the line editor's or another's).
void db_set_line(const char *sp, const char *ep);
int db_read_token(void);
void db_unread_token(int t);
void db_flush_lex(void);
int db_lex(void);

extern char db_line[DB_MAXLINE];
extern db_expr_t db_tok_number;
extern char db_tok_string[TOK_STRING_SIZE];

// Expressions (db_expr.cc): non-zero when one was found.
int db_expression(db_expr_t *valuep);
__END_DECLS
