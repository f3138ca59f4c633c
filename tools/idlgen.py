#!/usr/bin/env python3
"""Message-codec generator.

Reads the record families (one .idl file each) and writes, per family, a
header with the record and mask structures, bit accessors and declarations,
and a unit with the record descriptors, the six codec functions of every
exported record and its three size constants. The IDR codecs and the TLV
encoders are straight-line code built from the per-field steps of
sys/idl/idl_steps.h, which the interpreter of sys/idl/idl_runtime.cc (TLV
decoding, short buffers and short input of fixed records) shares.

Usage: idlgen.py --out DIR [--include-prefix P] file.idl...

The IDL:

    # comment
    record NAME [size N] [map N] [netorder] [tlv16be] {
        KIND NAME[, NAME...] [= NUMBER];    # numbers follow on from the last
        unit u8|u64 NAME { bits N NAME [= NUMBER]; ... }
        hidden u32 NAME;                     # a word with no field
    }
    static record NAME { ... }               # file-local nested record
    union NAME [storage N] [magic TLV IDR] [netorder] {
        VALUE[-VALUE][, ...]: [pending] MEMBER[*];
    }
    extend union NAME { rows that were pending in NAME }
    extern record NAME "header" [size N] [align N] [map N];

KIND: u8 u16 u32 u64 i16 flex, u8[N] u16[N] u32[N], bytes, u16[] u32[] u64[],
box u32, box u16, seq u32, seq R, seq R*, R, R[N].
"""

import os
import re
import sys

PTR_I386 = 4


class IdlError(Exception):
    pass


def fail(where, msg):
    raise IdlError('%s: %s' % (where, msg))


# --- parsing -----------------------------------------------------------------

TOKEN = re.compile(r'(#[^\n]*)|("[^"\n]*")|(0[xX][0-9a-fA-F]+|\d+)|([A-Za-z_][A-Za-z0-9_]*)|(\s+)|(.)')


def tokenize(path, text):
    toks = []
    for m in TOKEN.finditer(text):
        comment, string, number, ident, space, punct = m.groups()
        if comment is not None or space is not None:
            continue
        line = text.count('\n', 0, m.start()) + 1
        if string is not None:
            toks.append(('str', string[1:-1], line))
        elif number is not None:
            toks.append(('num', int(number, 0), line))
        elif ident is not None:
            toks.append(('id', ident, line))
        else:
            toks.append(('p', punct, line))
    return toks


class Field:
    def __init__(self, where, kind, name):
        self.where = where
        self.kind = kind          # u8 u16 u32 u64 i16 flex bits fixed bytes vec rec recn seq32 seq seqp hidden
        self.name = name
        self.number = None
        self.width = 0            # element width
        self.count = 0            # fixed arrays, R[N]
        self.sub = None           # record name
        self.box = None           # 'u32' / 'u16' for boxes
        self.unit = None          # Unit for bits
        self.bits = 0
        self.bitpos = 0


class Unit:
    def __init__(self, where, utype, name):
        self.where = where
        self.utype = utype
        self.name = name
        self.fields = []


class Record:
    def __init__(self, where, name, family):
        self.where = where
        self.name = name
        self.family = family
        self.fields = []          # Field, with units expanded in order
        self.members = []         # memory members: Field or Unit in order
        self.is_union = False
        self.is_static = False
        self.is_extern = False
        self.header = None
        self.attrs = {}
        self.rows = []            # [Row]
        self.storage = None
        self.magic = None

    @property
    def c(self):
        return self.attrs.get('cname', self.name)


class Row:
    def __init__(self, where, values, member, pointer, pending):
        self.where = where
        self.values = values      # [(lo, hi)]
        self.member = member
        self.pointer = pointer
        self.pending = pending


class Parser:
    def __init__(self, path, family, model):
        self.path = path
        self.family = family
        self.model = model
        with open(path) as f:
            self.toks = tokenize(path, f.read())
        self.i = 0

    def where(self, tok=None):
        if tok is None:
            tok = self.toks[self.i] if self.i < len(self.toks) else (None, None, self.toks[-1][2] if self.toks else 1)
        return '%s:%d' % (self.path, tok[2])

    def peek(self, k=0):
        j = self.i + k
        return self.toks[j] if j < len(self.toks) else ('eof', None, self.toks[-1][2] if self.toks else 1)

    def next(self):
        t = self.peek()
        self.i += 1
        return t

    def expect(self, typ, val=None):
        t = self.next()
        if t[0] != typ or (val is not None and t[1] != val):
            want = repr(val) if val is not None else typ
            fail(self.where(t), 'expected %s, found %r' % (want, t[1]))
        return t

    def accept(self, val):
        t = self.peek()
        if t[0] in ('p', 'id') and t[1] == val:
            self.i += 1
            return True
        return False

    def parse(self):
        while self.peek()[0] != 'eof':
            t = self.next()
            if t[0] == 'id' and t[1] == 'record':
                self.record(t, False)
            elif t[0] == 'id' and t[1] == 'static':
                self.expect('id', 'record')
                self.record(t, True)
            elif t[0] == 'id' and t[1] == 'union':
                self.union(t)
            elif t[0] == 'id' and t[1] == 'extend':
                self.expect('id', 'union')
                self.extend(t)
            elif t[0] == 'id' and t[1] == 'extern':
                self.extern(t)
            else:
                fail(self.where(t), 'expected a record, union or extern, found %r' % (t[1],))

    def new_record(self, t, name):
        if name in self.model.records:
            fail(self.where(t), 'record %s is defined twice (first at %s)' % (name, self.model.records[name].where))
        r = Record(self.where(t), name, self.family)
        self.model.records[name] = r
        self.model.order.append(r)
        return r

    def attrs(self, r, allowed):
        while True:
            t = self.peek()
            if t[0] != 'id' or t[1] not in allowed:
                return
            self.next()
            if t[1] in ('size', 'map', 'storage', 'align'):
                r.attrs[t[1]] = self.expect('num')[1]
            elif t[1] == 'cname':
                r.attrs[t[1]] = self.expect('id')[1]
            elif t[1] == 'magic':
                r.magic = (self.expect('num')[1], self.expect('num')[1])
            else:
                r.attrs[t[1]] = True

    def extern(self, t):
        self.expect('id', 'record')
        name = self.expect('id')[1]
        r = self.new_record(t, name)
        r.is_extern = True
        r.header = self.expect('str')[1]
        self.attrs(r, ('size', 'align', 'map'))
        self.expect('p', ';')

    def record(self, t, static):
        name = self.expect('id')[1]
        r = self.new_record(t, name)
        r.is_static = static
        self.attrs(r, ('size', 'map', 'netorder', 'tlv16be', 'cname'))
        self.expect('p', '{')
        self.next_number = 1
        while not self.accept('}'):
            self.field_decl(r)

    def number(self, f):
        if self.accept('='):
            self.next_number = self.expect('num')[1]
        f.number = self.next_number
        self.next_number += 1

    def field_decl(self, r):
        t = self.peek()
        where = self.where(t)
        if t[0] != 'id':
            fail(where, 'expected a field kind, found %r' % (t[1],))
        word = self.next()[1]
        if word == 'unit':
            utype = self.expect('id')[1]
            if utype not in ('u8', 'u64'):
                fail(where, 'unknown unit type %r' % utype)
            u = Unit(where, utype, self.expect('id')[1])
            r.members.append(u)
            self.expect('p', '{')
            pos = 0
            while not self.accept('}'):
                bt = self.expect('id', 'bits')
                n = self.expect('num')[1]
                if n < 1 or n > 32:
                    fail(self.where(bt), 'bits %d: a bit field has 1 to 32 bits' % n)
                f = Field(self.where(bt), 'bits', self.expect('id')[1])
                f.bits = n
                f.bitpos = pos
                f.unit = u
                f.width = 1 if utype == 'u8' else 8
                pos += n
                self.number(f)
                self.expect('p', ';')
                u.fields.append(f)
                r.fields.append(f)
            cap = 8 if utype == 'u8' else 64
            if pos > cap:
                fail(where, 'unit %s of %s holds %d bits in %d' % (u.name, r.name, pos, cap))
            return
        kind = self.kind(word, where)
        names = [self.expect('id')[1]]
        while self.accept(','):
            names.append(self.expect('id')[1])
        fields = []
        for n in names:
            f = Field(where, kind[0], n)
            f.width, f.count, f.sub, f.box = kind[1], kind[2], kind[3], kind[4]
            fields.append(f)
        if kind[0] == 'hidden':
            pass
        elif self.peek()[1] == '=':
            self.number(fields[0])
            for f in fields[1:]:
                self.number(f)
        else:
            for f in fields:
                self.number(f)
        self.expect('p', ';')
        for f in fields:
            r.fields.append(f)
            r.members.append(f)

    def kind(self, word, where):
        """Returns (kind, width, count, sub, box)."""
        scal = {'u8': 1, 'u16': 2, 'u32': 4, 'u64': 8, 'i16': 2}
        if word in scal or word == 'flex':
            if word in ('u8', 'u16', 'u32') and self.peek()[1] == '[':
                self.next()
                if self.accept(']'):
                    if word == 'u8':
                        fail(where, 'unknown kind u8[] (a byte string is bytes)')
                    return ('vec', scal[word], 0, None, None)
                n = self.expect('num')[1]
                self.expect('p', ']')
                return ('fixed', scal[word], n, None, None)
            if word == 'u64' and self.peek()[1] == '[':
                self.next()
                self.expect('p', ']')
                return ('vec', 8, 0, None, None)
            return (word, 4 if word == 'flex' else scal[word], 0, None, None)
        if word == 'bytes':
            return ('bytes', 1, 0, None, None)
        if word == 'hidden':
            self.expect('id', 'u32')
            return ('hidden', 4, 0, None, None)
        if word == 'box':
            b = self.expect('id')[1]
            if b not in ('u32', 'u16'):
                fail(where, 'unknown kind box %s' % b)
            return ('rec', 0, 0, None, b)
        if word == 'seq':
            e = self.expect('id')[1]
            if e == 'u32':
                return ('seq32', 4, 0, None, None)
            if e in scal or e in ('bytes', 'flex', 'box', 'seq'):
                fail(where, 'unknown kind seq %s' % e)
            if self.accept('*'):
                return ('seqp', 0, 0, e, None)
            return ('seq', 0, 0, e, None)
        if word in ('record', 'union', 'unit', 'bits', 'static', 'extern', 'extend'):
            fail(where, 'unknown kind %r' % word)
        # A record or union by name, possibly an array of them.
        if self.peek()[1] == '[':
            self.next()
            n = self.expect('num')[1]
            self.expect('p', ']')
            return ('recn', 0, n, word, None)
        if self.peek()[1] == '*':
            fail(where, 'a pointer to %s is only a union member' % word)
        return ('rec', 0, 0, word, None)

    def rows(self, u):
        self.expect('p', '{')
        rows = []
        while not self.accept('}'):
            t = self.peek()
            values = []
            while True:
                lo = self.expect('num')[1]
                hi = lo
                if self.accept('-'):
                    hi = self.expect('num')[1]
                values.append((lo, hi))
                if not self.accept(','):
                    break
            self.expect('p', ':')
            pending = self.accept('pending')
            member = self.expect('id')[1]
            pointer = self.accept('*')
            self.expect('p', ';')
            rows.append(Row(self.where(t), values, member, pointer, pending))
        return rows

    def union(self, t):
        name = self.expect('id')[1]
        u = self.new_record(t, name)
        u.is_union = True
        self.attrs(u, ('storage', 'magic', 'netorder', 'size', 'map'))
        u.storage = u.attrs.get('storage')
        u.rows = self.rows(u)

    def extend(self, t):
        name = self.expect('id')[1]
        self.model.extends.append((self.where(t), name, self.family, self.rows(None)))


class Model:
    def __init__(self):
        self.records = {}
        self.order = []
        self.extends = []
        self.families = []


# --- checks and layout -------------------------------------------------------

def check(model):
    recs = model.records
    # Extensions flip pending rows of their union.
    for where, name, family, rows in model.extends:
        u = recs.get(name)
        if u is None or not u.is_union:
            fail(where, 'unknown union %s' % name)
        for row in rows:
            match = [r for r in u.rows if r.pending and r.values == row.values and r.member == row.member]
            if not match:
                fail(row.where, 'union %s has no pending row %s: %s' % (name, fmt_values(row.values), row.member))
            m = match[0]
            m.pending = row.pending
            m.pointer = row.pointer
            m.where = row.where
    for r in model.order:
        if r.is_extern:
            continue
        if r.is_union:
            seen = []
            for row in r.rows:
                for lo, hi in row.values:
                    if lo > hi:
                        fail(row.where, 'empty range %s in union %s' % (fmt_values([(lo, hi)]), r.name))
                    for (slo, shi, w) in seen:
                        if lo <= shi and slo <= hi:
                            fail(row.where, 'value %s of union %s is also at %s' % (fmt_values([(max(lo, slo), min(hi, shi))]), r.name, w))
                    seen.append((lo, hi, row.where))
                if not row.pending and row.member not in recs:
                    fail(row.where, 'unknown record %s' % row.member)
            continue
        numbers = {}
        names = {}
        for f in r.fields:
            if f.name in names:
                fail(f.where, 'duplicate field name %s in record %s' % (f.name, r.name))
            names[f.name] = f
            if f.kind == 'hidden':
                continue
            if f.number in numbers:
                fail(f.where, 'duplicate field number %d in record %s' % (f.number, r.name))
            numbers[f.number] = f
            if f.sub is not None and f.sub not in recs:
                if f.kind == 'rec':
                    fail(f.where, 'unknown kind %s' % f.sub)
                fail(f.where, 'unknown record %s' % f.sub)
            if f.kind in ('recn',) and f.count == 0:
                fail(f.where, 'array %s of record %s has no elements' % (f.name, r.name))
    # Inline containment must not loop.
    state = {}

    def visit(r, path):
        if state.get(r.name) == 2:
            return
        if state.get(r.name) == 1:
            fail(r.where, 'record %s contains itself (%s)' % (r.name, ' -> '.join(path + [r.name])))
        state[r.name] = 1
        for d in inline_deps(model, r):
            visit(recs[d], path + [r.name])
        state[r.name] = 2
    for r in model.order:
        visit(r, [])
    for r in model.order:
        layout_i386(model, r)
    for r in model.order:
        if r.is_union and not r.is_extern:
            for row in r.rows:
                if row.pending or row.pointer:
                    continue
                m = recs[row.member]
                if r.storage is not None and m.i386[0] > r.storage:
                    fail(row.where, 'member %s of union %s is %d bytes, storage %d' % (m.name, r.name, m.i386[0], r.storage))
        for key, idx, what in (('size', 0, 'size'), ('map', 2, 'mask')):
            if key in r.attrs and not r.is_extern and r.attrs[key] != r.i386[idx]:
                fail(r.where, 'record %s: %s %d on i386, declared %d' % (r.name, what, r.i386[idx], r.attrs[key]))


def fmt_values(values):
    return ', '.join(('0x%X' % lo if lo > 255 else str(lo)) + ('' if lo == hi else '-' + ('0x%X' % hi if hi > 255 else str(hi)))
                     for lo, hi in values)


def inline_deps(model, r):
    deps = []
    if r.is_extern:
        return deps
    if r.is_union:
        for row in r.rows:
            if not row.pending and not row.pointer:
                deps.append(row.member)
        return deps
    for f in r.fields:
        if f.kind in ('rec', 'recn') and f.sub:
            deps.append(f.sub)
    return deps


def pointer_deps(model, r):
    deps = []
    if r.is_union:
        for row in r.rows:
            if not row.pending and row.pointer:
                deps.append(row.member)
    else:
        for f in r.fields:
            if f.kind in ('seq', 'seqp') and f.sub:
                deps.append(f.sub)
    return deps


def align_up(v, a):
    return (v + a - 1) // a * a


def layout_i386(model, r):
    """(size, align, mask size) of r with 4-byte pointers, as on i386."""
    if hasattr(r, 'i386'):
        return r.i386
    if r.is_extern:
        r.i386 = (r.attrs.get('size', 0), r.attrs.get('align', 4), r.attrs.get('map', 4))
        return r.i386
    recs = model.records
    if r.is_union:
        size, al, mp = 0, 4, 4
        for row in r.rows:
            if row.pending:
                continue
            if row.pointer:
                size, mp = max(size, PTR_I386), max(mp, PTR_I386)
            else:
                ms, ma, mm = layout_i386(model, recs[row.member])
                size, al, mp = max(size, ms), max(al, ma), max(mp, mm)
        if r.storage is not None:
            size = r.storage
        r.i386 = (align_up(4 + size, al), al, align_up(mp, 4))
        return r.i386
    off, al = 0, 1
    for m in r.members:
        if isinstance(m, Unit):
            s, a = (1, 1) if m.utype == 'u8' else (8, 4)
        else:
            s, a = member_i386(model, m)
        off = align_up(off, a)
        off += s
        al = max(al, a)
    size = align_up(off, al)
    r.i386 = (size, al, mask_i386(model, r))
    return r.i386


def member_i386(model, f):
    k = f.kind
    if k in ('u8', 'u16', 'i16', 'u32', 'flex', 'hidden'):
        return f.width, f.width
    if k == 'u64':
        return 8, 4
    if k == 'fixed':
        return f.width * f.count, f.width
    if k in ('bytes', 'vec', 'seq32', 'seq', 'seqp'):
        return 8, 4
    if k == 'rec' and f.box:
        return (4, 4) if f.box == 'u32' else (2, 2)
    s, a, _ = layout_i386(model, model.records[f.sub])
    if k == 'recn':
        return s * f.count, a
    return s, a


def mask_plan(model, r):
    """The mask of a record: a list of ('group', [fields]) and ('sub', field)."""
    plan = []
    group = []
    for f in r.fields:
        if f.kind == 'hidden':
            continue
        group.append(f)
        if f.kind in ('rec', 'recn', 'seq32', 'seq', 'seqp'):
            plan.append(('group', group))
            plan.append(('sub', f))
            group = []
    if group:
        plan.append(('group', group))
    if not plan:
        plan.append(('group', []))
    return plan


def mask_i386(model, r):
    size = 0
    for what, x in mask_plan(model, r):
        if what == 'group':
            size += max(1, (len(x) + 31) // 32) * 4
        else:
            f = x
            if f.kind in ('seq32', 'seq', 'seqp'):
                size += PTR_I386
            elif f.box:
                size += 4
            else:
                sub = layout_i386(model, model.records[f.sub])[2]
                size += sub * (f.count if f.kind == 'recn' else 1)
    return size


def owns_memory(model, r, memo=None):
    if memo is None:
        memo = {}
    if r.name in memo:
        return memo[r.name]
    memo[r.name] = False
    res = False
    if r.is_extern:
        res = True
    elif r.is_union:
        for row in r.rows:
            if row.pending:
                continue
            if row.pointer or owns_memory(model, model.records[row.member], memo):
                res = True
    else:
        for f in r.fields:
            if f.kind in ('bytes', 'vec', 'seq32', 'seq', 'seqp'):
                res = True
            elif f.kind in ('rec', 'recn') and f.sub and owns_memory(model, model.records[f.sub], memo):
                res = True
    memo[r.name] = res
    return res


def is_fixed(model, r):
    if r.is_extern:
        return False
    if r.is_union:
        return False
    for f in r.fields:
        if f.kind in ('bytes', 'vec', 'seq32', 'seq', 'seqp'):
            return False
        if f.kind in ('rec', 'recn') and f.sub and not is_fixed(model, model.records[f.sub]):
            return False
    return True


# --- emission ----------------------------------------------------------------

CTYPE = {'u8': 'uint8_t', 'u16': 'uint16_t', 'u32': 'uint32_t', 'u64': 'idl_u64', 'i16': 'int16_t',
         'flex': 'uint32_t', 'hidden': 'uint32_t'}
WTYPE = {1: 'uint8_t', 2: 'uint16_t', 4: 'uint32_t', 8: 'uint64_t'}
KIND = {'u8': 'IDL_K_U8', 'u16': 'IDL_K_U16', 'u32': 'IDL_K_U32', 'u64': 'IDL_K_U64', 'i16': 'IDL_K_I16',
        'flex': 'IDL_K_FLEX', 'bits': 'IDL_K_BITS', 'fixed': 'IDL_K_FIXED', 'bytes': 'IDL_K_BYTES',
        'vec': 'IDL_K_VEC', 'rec': 'IDL_K_REC', 'recn': 'IDL_K_RECN', 'seq32': 'IDL_K_SEQ32',
        'seq': 'IDL_K_SEQ', 'seqp': 'IDL_K_SEQP', 'hidden': 'IDL_K_HIDDEN'}


MODEL = None


def cn(name):
    return MODEL.records[name].c


def cstruct(model, r):
    out = []
    name = r.c
    if r.is_union:
        out.append('struct %s {' % name)
        out.append('  uint32_t type;')
        out.append('  union {')
        if r.storage is not None:
            out.append('    uint8_t storage[%d];' % r.storage)
        members = []
        anyptr = False
        for row in r.rows:
            if row.pending or row.member in members:
                continue
            members.append(row.member)
            if row.pointer:
                anyptr = True
                out.append('    struct %s *%s;' % (cn(row.member), row.member))
            else:
                out.append('    struct %s %s;' % (cn(row.member), row.member))
        if anyptr:
            out.append('    void *ptr;')
        if r.storage is None and not members:
            out.append('    uint32_t none;')
        out.append('  } u;')
        out.append('};')
        out.append('struct %s_mask {' % name)
        out.append('  union {')
        out.append('    uint32_t w;')
        mm = []
        for row in r.rows:
            if row.pending or row.member in mm:
                continue
            mm.append(row.member)
            if not row.pointer:
                out.append('    struct %s_mask %s;' % (cn(row.member), row.member))
        if anyptr:
            out.append('    void *ptr;')
        out.append('  } u;')
        out.append('};')
        return out
    out.append('struct %s {' % name)
    for m in r.members:
        if isinstance(m, Unit):
            out.append('  %s %s;' % ('uint8_t' if m.utype == 'u8' else 'uint32_t', m.name + ('' if m.utype == 'u8' else '[2]')))
            continue
        f = m
        k = f.kind
        if k in CTYPE:
            out.append('  %s %s;' % (CTYPE[k], f.name))
        elif k == 'fixed':
            out.append('  %s %s[%d];' % (WTYPE[f.width], f.name, f.count))
        elif k == 'bytes':
            out.append('  uint8_t *%s;' % f.name)
            out.append('  uint32_t %s_len;' % f.name)
        elif k == 'vec':
            out.append('  %s *%s;' % (WTYPE[f.width], f.name))
            out.append('  uint32_t %s_count;' % f.name)
        elif k == 'rec' and f.box:
            out.append('  %s %s;' % (CTYPE[f.box], f.name))
        elif k == 'rec':
            out.append('  struct %s %s;' % (cn(f.sub), f.name))
        elif k == 'recn':
            out.append('  struct %s %s[%d];' % (cn(f.sub), f.name, f.count))
        elif k == 'seq32':
            out.append('  uint32_t *%s;' % f.name)
            out.append('  uint32_t %s_count;' % f.name)
        elif k == 'seq':
            out.append('  struct %s *%s;' % (cn(f.sub), f.name))
            out.append('  uint32_t %s_count;' % f.name)
        elif k == 'seqp':
            out.append('  struct %s **%s;' % (cn(f.sub), f.name))
            out.append('  uint32_t %s_count;' % f.name)
    out.append('};')
    out.append('struct %s_mask {' % name)
    gi = 0
    r.maskplan = []
    for what, x in mask_plan(model, r):
        if what == 'group':
            words = max(1, (len(x) + 31) // 32)
            gname = 'g%d' % gi
            gi += 1
            out.append('  uint32_t %s[%d];' % (gname, words))
            for i, f in enumerate(x):
                f.mgroup = gname
                f.mindex = i
        else:
            f = x
            f.msub = 'm_' + f.name
            if f.kind in ('seq32', 'seq', 'seqp'):
                out.append('  void *%s;' % f.msub)
            elif f.box:
                out.append('  uint32_t %s;' % f.msub)
            elif f.kind == 'recn':
                out.append('  struct %s_mask %s[%d];' % (cn(f.sub), f.msub, f.count))
            else:
                out.append('  struct %s_mask %s;' % (cn(f.sub), f.msub))
    out.append('};')
    return out


def accessors(r):
    out = []
    for f in r.fields:
        if f.kind != 'bits':
            continue
        u = f.unit
        mask = (1 << f.bits) - 1
        rt = 'uint32_t' if f.bits <= 32 else 'uint64_t'
        if u.utype == 'u8':
            out.append('static inline %s %s_%s(const struct %s *r) { return (r->%s >> %d) & 0x%Xu; }'
                       % (rt, r.name, f.name, r.c, u.name, f.bitpos, mask))
            out.append('static inline void %s_set_%s(struct %s *r, %s v) {' % (r.name, f.name, r.c, rt))
            out.append('  r->%s = (uint8_t)((r->%s & ~(0x%Xu << %d)) | ((v & 0x%Xu) << %d));'
                       % (u.name, u.name, mask, f.bitpos, mask, f.bitpos))
            out.append('}')
        else:
            out.append('static inline %s %s_%s(const struct %s *r) {' % (rt, r.name, f.name, r.c))
            out.append('  uint64_t u = r->%s[0] | ((uint64_t)r->%s[1] << 32);' % (u.name, u.name))
            out.append('  return (%s)((u >> %d) & 0x%XULL);' % (rt, f.bitpos, mask))
            out.append('}')
            out.append('static inline void %s_set_%s(struct %s *r, %s v) {' % (r.name, f.name, r.c, rt))
            out.append('  uint64_t u = r->%s[0] | ((uint64_t)r->%s[1] << 32);' % (u.name, u.name))
            out.append('  u = (u & ~(0x%XULL << %d)) | (((uint64_t)v & 0x%XULL) << %d);' % (mask, f.bitpos, mask, f.bitpos))
            out.append('  r->%s[0] = (uint32_t)u;' % u.name)
            out.append('  r->%s[1] = (uint32_t)(u >> 32);' % u.name)
            out.append('}')
    return out


def desc_name(r):
    return 'idl_desc_' + r.name


def protos(r):
    n = r.name
    c = r.c
    return [
        'uint32_t tlv_encode_%s_0(const struct %s *rec, const struct %s_mask *mask, void *buf, uint32_t size);' % (n, c, c),
        'int32_t tlv_decode_%s_0(struct %s *rec, struct %s_mask *mask, const void *data, uint32_t len, idl_alloc_fn alloc, void *ctx);' % (n, c, c),
        'void tlv_release_%s_0(struct %s *rec, struct %s_mask *mask, idl_release_fn rel, void *ctx);' % (n, c, c),
    ] + ([] if r.attrs.get('tlv16be') else [
        'uint32_t idr_encode_%s_0(const struct %s *rec, void *buf, uint32_t size);' % (n, c),
        'int32_t idr_decode_%s_0(struct %s *rec, const void *data, uint32_t len, idl_alloc_fn alloc, void *ctx);' % (n, c),
        'void idr_release_%s_0(struct %s *rec, idl_release_fn rel, void *ctx);' % (n, c),
    ])


def consts(r):
    n = r.name
    out = ['tlv_rtti_sizeof_%s_0' % n, 'tlv_rtti_sizeof_map_%s_0' % n]
    if not r.attrs.get('tlv16be'):
        out.append('idr_rtti_sizeof_%s_0' % n)
    return out


def family_records(model, fam):
    return [r for r in model.order if r.family == fam]


def sorted_records(model, fam):
    """The family's records with inline dependencies first."""
    out, done = [], set()
    recs = model.records

    def add(r):
        if r.name in done:
            return
        done.add(r.name)
        for d in inline_deps(model, r):
            if recs[d].family == fam:
                add(recs[d])
        out.append(r)
    for r in family_records(model, fam):
        add(r)
    return out


def header_of(fam, prefix):
    return '%s%s_idl.h' % (prefix, fam)


def family_header_deps(model, fam):
    deps, externs = [], []
    for r in family_records(model, fam):
        for d in inline_deps(model, r):
            dr = model.records[d]
            if dr.is_extern:
                if dr.header not in externs:
                    externs.append(dr.header)
            elif dr.family != fam and dr.family not in deps:
                deps.append(dr.family)
    return deps, externs


def check_family_cycles(model):
    graph = {fam: family_header_deps(model, fam)[0] for fam, _ in model.families}
    state = {}

    def visit(f, path):
        if state.get(f) == 2:
            return
        if state.get(f) == 1:
            where = [r for r in model.order if r.family == f][0].where
            fail(where, 'families include each other (%s)' % ' -> '.join(path + [f]))
        state[f] = 1
        for d in graph[f]:
            visit(d, path + [f])
        state[f] = 2
    for f in graph:
        visit(f, [])


def emit_header(model, fam, prefix):
    out = ['// Generated by tools/idlgen.py from %s.idl: do not edit.' % fam, '#pragma once', '',
           '#include "idl/idl_runtime.h"']
    deps, externs = family_header_deps(model, fam)
    for d in deps:
        out.append('#include "%s"' % header_of(d, prefix))
    for h in externs:
        out.append('#include "%s"' % h)
    out.append('')
    recs = family_records(model, fam)
    fwd = set()
    for r in recs:
        for d in pointer_deps(model, r) + [r.name]:
            fwd.add(d)
    for d in sorted(fwd):
        out.append('struct %s;' % cn(d))
        out.append('struct %s_mask;' % cn(d))
    out.append('')
    for r in sorted_records(model, fam):
        if r.is_extern:
            continue
        out.extend(cstruct(model, r))
        out.extend(accessors(r))
        out.append('')
    out.append('__BEGIN_DECLS')
    for r in recs:
        if r.is_extern or r.is_static:
            continue
        out.append('extern const idl_record %s;' % desc_name(r))
        for c in consts(r):
            out.append('extern const uint32_t %s;' % c)
        out.extend(protos(r))
    out.append('// Every exported record of the family, for tests.')
    out.append('extern const idl_record *const idl_family_%s[];' % fam)
    out.append('extern const uint32_t idl_family_%s_count;' % fam)
    out.append('__END_DECLS')
    out.append('')
    return '\n'.join(out)


def cexpr_desc(model, name):
    r = model.records[name]
    return '&' + desc_name(r)


def emit_unit(model, fam, prefix):
    out = ['// Generated by tools/idlgen.py from %s.idl: do not edit.' % fam,
           '#include "%s"' % header_of(fam, prefix), '', '#include <cstddef>', '',
           '#include "idl/idl_steps.h"', '#include "idl/idl_wire.h"', '']
    recs = family_records(model, fam)
    incl = []
    for r in recs:
        refs = []
        if r.is_union:
            refs = [row.member for row in r.rows if not row.pending]
        else:
            refs = [f.sub for f in r.fields if f.sub]
        for d in refs:
            dr = model.records[d]
            h = dr.header if dr.is_extern else header_of(dr.family, prefix)
            if dr.family != fam or dr.is_extern:
                if h not in incl:
                    incl.append(h)
    for h in incl:
        out.append('#include "%s"' % h)
    out.append('')
    # File-local records are not in the header: declare their descriptors
    # first so that the others may refer to them in any order.
    for r in recs:
        if r.is_static and not r.is_extern:
            out.append('extern const idl_record %s;' % desc_name(r))
    for r in recs:
        if straight_idr(model, r):
            out.extend(thunks(r, False))
        elif stepped_idr(model, r):
            out.extend(stepped(model, r, False))
        elif union_idr(model, r):
            out.extend(union_codec(model, r, False))
        if stepped_tlv(model, r):
            out.extend(stepped_tlv_encoder(r, False))
            out.extend(stepped_tlv_decoder(r, False))
    out.append('')
    for r in recs:
        if r.is_extern:
            continue
        if not has_pointer(model, r):
            out.append('static_assert(sizeof(struct %s) == %d, "%s keeps its i386 layout");'
                       % (r.c, r.i386[0], r.name))
        out.extend(emit_desc(model, r))
        out.append('')
    for r in recs:
        if union_idr(model, r):
            out.extend(union_codec(model, r, True))
            out.append('')
        if r.is_static and stepped_idr(model, r):
            out.extend(stepped(model, r, True))
        if r.is_static and stepped_tlv(model, r):
            out.extend(stepped_tlv_encoder(r, True))
            out.extend(stepped_tlv_decoder(r, True))
        if r.is_static and (stepped_idr(model, r) or stepped_tlv(model, r)):
            out.append('')
    for r in recs:
        if r.is_extern or r.is_static:
            continue
        out.extend(emit_funcs(model, r))
        if straight_idr(model, r):
            out.extend(thunks(r, True))
        out.append('')
    exported = [r for r in recs if not r.is_extern and not r.is_static]
    out.append('const idl_record *const idl_family_%s[] = {' % fam)
    for r in exported:
        out.append('    &%s,' % desc_name(r))
    if not exported:
        out.append('    nullptr,')
    out.append('};')
    out.append('const uint32_t idl_family_%s_count = %d;' % (fam, len(exported)))
    out.append('')
    return '\n'.join(out)


def emit_desc(model, r):
    n = r.name
    c = r.c
    out = []
    flags = []
    if r.is_union:
        flags.append('IDL_R_UNION')
    if owns_memory(model, r):
        flags.append('IDL_R_OWNS')
    if r.attrs.get('netorder') or r.attrs.get('tlv16be'):
        flags.append('IDL_R_NETORDER')
    if r.attrs.get('tlv16be'):
        flags.append('IDL_R_TLV16')
    if r.magic:
        flags.append('IDL_R_MAGIC')
    if is_fixed(model, r):
        flags.append('IDL_R_FIXED')
    fl = ' | '.join(flags) if flags else '0'
    fields, nf, rows, nr, storage = 'nullptr', 0, 'nullptr', 0, '0'
    if r.is_union:
        out.append('static const idl_row %s_rows[] = {' % n)
        cnt = 0
        for row in r.rows:
            for lo, hi in row.values:
                member = 'nullptr' if row.pending else cexpr_desc(model, row.member)
                out.append('    {0x%Xu, 0x%Xu, %s, "%s", %d},' % (lo, hi, member, row.member, 1 if row.pointer else 0))
                cnt += 1
        if cnt == 0:
            out.append('    {1u, 0u, nullptr, "", 0},')
        out.append('};')
        rows, nr = '%s_rows' % n, cnt
        storage = 'offsetof(struct %s, u)' % c
    else:
        out.append('static const idl_field %s_fields[] = {' % n)
        for f in r.fields:
            sub = 'nullptr'
            if f.kind in ('rec', 'recn', 'seq', 'seqp'):
                sub = ('&idl_box_%s_rec' % f.box) if f.box else cexpr_desc(model, f.sub)
            off = 'offsetof(struct %s, %s)' % (c, f.unit.name if f.kind == 'bits' else f.name)
            if f.kind == 'hidden':
                moff, mbit, subm = '0', 0, '0'
            else:
                moff = 'offsetof(struct %s_mask, %s) + %d' % (c, f.mgroup, f.mindex // 8)
                mbit = f.mindex % 8
                subm = 'offsetof(struct %s_mask, %s)' % (c, f.msub) if hasattr(f, 'msub') else '0'
            out.append('    {"%s", %du, %s, %d, %d, %d, %du, %s, %s, %d, %s, %s},'
                       % (f.name, f.number or 0, KIND[f.kind], f.width, f.bitpos, f.bits, f.count,
                          off, moff, mbit, subm, sub))
        if not r.fields:
            out.append('    {"", 0u, IDL_K_HIDDEN, 0, 0, 0, 0u, 0, 0, 0, 0, nullptr},')
        out.append('};')
        fields, nf = '%s_fields' % n, len(r.fields)
    magic = r.magic or (0, 0)
    out.append('extern const idl_record %s = {"%s", sizeof(struct %s), sizeof(struct %s_mask), %s, %s, %d, %s, %d, %s, 0x%Xu, 0x%Xu,'
               % (desc_name(r), n, c, c, fl, fields, nf, rows, nr, storage, magic[0], magic[1]))
    if straight_idr(model, r):
        out.append('    ' + tlv_entry(model, r) + ', nullptr, idl_thunk_idr_encode_%s, idl_thunk_idr_decode_%s, nullptr};' % (n, n))
    elif stepped_idr(model, r) or union_idr(model, r):
        out.append('    %s, nullptr, idl_sl_idr_encode_%s, idl_sl_idr_decode_%s, nullptr};' % (tlv_entry(model, r), n, n))
    else:
        out.append('    %s, nullptr, nullptr, nullptr, nullptr};' % tlv_entry(model, r))
    return out


def has_pointer(model, r, memo=None):
    """Whether the in-memory record holds a pointer (its hosted layout then
    differs from the i386 one)."""
    if r.is_extern:
        return True
    if r.is_union:
        for row in r.rows:
            if row.pending:
                continue
            if row.pointer or has_pointer(model, model.records[row.member]):
                return True
        return False
    for f in r.fields:
        if f.kind in ('bytes', 'vec', 'seq32', 'seq', 'seqp'):
            return True
        if f.kind in ('rec', 'recn') and f.sub and has_pointer(model, model.records[f.sub]):
            return True
    return False


def straight_idr(model, r):
    return (not r.is_union and not r.is_extern and not r.is_static and not r.attrs.get('tlv16be')
            and is_fixed(model, r) and not owns_memory(model, r))


def stepped_tlv(model, r):
    """Records with TLV codecs of their own: the encoder one call of the
    interpreter's step per field, the decoder a switch on the field number
    over the same steps."""
    return not r.is_union and not r.is_extern and not r.attrs.get('tlv16be')


def tlv_entry(model, r):
    if not stepped_tlv(model, r):
        return 'nullptr, nullptr'
    return 'idl_sl_tlv_encode_%s, idl_sl_tlv_decode_%s' % (r.name, r.name)


def stepped_tlv_encoder(r, define):
    n = r.name
    enc = 'static uint32_t idl_sl_tlv_encode_%s(const void *rec, const void *mask, void *buf, uint32_t size)' % n
    if not define:
        return [enc + ';']
    net = 'true' if r.attrs.get('netorder') else 'false'
    out = [enc + ' {',
           '  if (!buf) size = 0;',
           '  idl_steps::tlv_writer w{static_cast<uint8_t *>(buf), size, 0, %s, false};' % net]
    for i, f in enumerate(r.fields):
        if f.kind != 'hidden':
            out.append('  idl_steps::tlv_put(w, %s_fields[%d], rec, mask);' % (n, i))
    out += ['  (void)rec;', '  (void)mask;', '  return w.p;', '}']
    return out


def stepped_tlv_decoder(r, define):
    """The TLV decoder of a record: the interpreter's walk over the fields,
    with a switch on the field number in place of the search, and the step
    of each field inlined with its constant descriptor."""
    n, c = r.name, r.c
    dec = ('static int32_t idl_sl_tlv_decode_%s(void *rec, void *mask, const void *data, uint32_t len, '
           'idl_alloc_fn alloc, void *ctx)' % n)
    if not define:
        return [dec + ';']
    net = 'true' if r.attrs.get('netorder') else 'false'
    live = [(f.number, i) for i, f in enumerate(r.fields) if f.kind != 'hidden']
    out = [dec + ' {',
           '  idl_steps::zero_bytes(rec, sizeof(struct %s));' % c,
           '  if (mask) idl_steps::zero_bytes(mask, sizeof(struct %s_mask));' % c,
           '  const idl_steps::tlv_reader rd{static_cast<const uint8_t *>(data), len, %s, false};' % net,
           '  return idl_steps::tlv_fields(rd, [&](uint32_t number, uint64_t q, uint32_t flen, uint64_t *end) -> int32_t {']
    if live:
        out.append('    switch (number) {')
        for num, i in sorted(live):
            out.append('      case %du: return idl_steps::tlv_get(%s_fields[%d], rd, q, flen, rec, mask, alloc, ctx, end);'
                       % (num, n, i))
        out.append('    }')
    else:
        out += ['    (void)number;', '    (void)q;', '    (void)flen;', '    (void)end;']
    out += ['    return 0;', '  });', '}']
    return out


def stepped_idr(model, r):
    """Records with variable parts whose IDR codecs are unrolled: one call of
    the interpreter's step per field, with the field's descriptor constant."""
    return (not r.is_union and not r.is_extern and not r.attrs.get('tlv16be')
            and not straight_idr(model, r))


def inlinable(model, f):
    """Whether a field of a stepped record has a fixed IDR image that its
    record's codec may write and read in place, nested records flattened."""
    if f.kind in ('u8', 'u16', 'u32', 'u64', 'i16', 'flex', 'bits', 'fixed', 'hidden'):
        return True
    if f.kind == 'rec' and f.box:
        return True
    if f.kind in ('rec', 'recn'):
        sub = model.records[f.sub]
        return (not sub.is_union and not sub.is_extern and not sub.attrs.get('tlv16be')
                and all(inlinable(model, g) for g in sub.fields))
    return False


def word_aligned(f):
    """Whether a field starts on a 4-byte boundary of the IDR form."""
    return (f.kind in ('u32', 'flex', 'u64', 'rec', 'recn') or (f.kind == 'fixed' and f.width >= 4)
            or (f.kind == 'bits' and f.bits > 8))


def idr_segments(model, r):
    """The record's live fields as (fixed, [field index]): runs of fields
    with a fixed IDR image at a known alignment, each coded in one piece
    when the buffer or input holds it whole, and single fields between."""
    live = [i for i, f in enumerate(r.fields) if f.kind != 'hidden']
    segs, cur = [], []

    def close():
        fs = [r.fields[i] for i in cur]
        if len(cur) >= 2 or any(f.kind in ('rec', 'recn') and not f.box for f in fs):
            segs.append((True, list(cur)))
        else:
            segs.extend((False, [i]) for i in cur)
        del cur[:]
    for i in live:
        f = r.fields[i]
        if not inlinable(model, f):
            close()
            segs.append((False, [i]))
        elif cur or i == live[0] or word_aligned(f):
            cur.append(i)
        else:
            segs.append((False, [i]))
    close()
    return segs


def sl_idr_protos(n):
    """The heads of a record's own IDR encoder and decoder."""
    return ('static uint32_t idl_sl_idr_encode_%s(const void *rec, void *buf, uint32_t size)' % n,
            'static int32_t idl_sl_idr_decode_%s(void *rec, const void *data, uint32_t len, '
            'idl_alloc_fn alloc, void *ctx)' % n)


def stepped(model, r, define):
    n, c = r.name, r.c
    enc, dec = sl_idr_protos(n)
    if not define:
        return [enc + ';', dec + ';']
    netb = bool(r.attrs.get('netorder'))
    net = 'true' if netb else 'false'
    live = [i for i, f in enumerate(r.fields) if f.kind != 'hidden']
    segs = idr_segments(model, r)
    first = live[0] if live else None
    pieces = []
    for fixed, idx in segs:
        if fixed:
            items = []
            size = fixed_items(model, r, '(*r)', 0, items, netb, fields=[r.fields[i] for i in idx])
            pieces.append((idx, items, size, idx[0] == first))
        else:
            pieces.append((idx, None, 0, False))
    any_fixed = any(items is not None for _, items, _, _ in pieces)
    out = [enc + ' {',
           '  if (!buf) size = 0;',
           '  idl_steps::idr_writer w{static_cast<uint8_t *>(buf), size, 0, %s};' % net]
    if any_fixed:
        out.append('  const auto *r = static_cast<const struct %s *>(rec);' % c)
    for idx, items, size, at_start in pieces:
        if items is None:
            out.append('  idl_steps::idr_put(w, %s_fields[%d], rec);' % (n, idx[0]))
            continue
        # Fields whose image is fixed: written in one piece when the
        # buffer has room for all of them, else field by field.
        if not at_start:
            out.append('  w.zero_to(idl_steps::round4(w.p));')
        out.append('  if (uint8_t *b = w.room(%d)) {' % size)
        out.extend(items_encode(c, items, size, 'r', '(*r).', ind='    '))
        out.append('    w.p += %d;' % size)
        out.append('  } else {')
        for i in idx:
            out.append('    idl_steps::idr_put(w, %s_fields[%d], rec);' % (n, i))
        out.append('  }')
    out += ['  return idl_steps::idr_put_end(w);', '}',
            dec + ' {',
            '  const uint8_t *d = static_cast<const uint8_t *>(data);',
            '  idl_steps::zero_bytes(rec, sizeof(struct %s));' % c,
            '  uint64_t p = 0;']
    if any_fixed:
        out.append('  auto *r = static_cast<struct %s *>(rec);' % c)
    if live:
        out.append('  int32_t rc;')
    for idx, items, size, at_start in pieces:
        step = ('if ((rc = idl_steps::idr_get(%s_fields[%%d], rec, d, len, %s, p, alloc, ctx)) < 0) return rc;'
                % (n, net))
        if items is None:
            out.append('  ' + step % idx[0])
            continue
        # The same fields read in one piece when the input holds them all;
        # the record is zero already.
        if not at_start:
            out.append('  p = idl_steps::round4(p);')
        out.append('  if (p + %d <= len) {' % size)
        out.append('    const uint8_t *b = d + p;')
        out.extend(items_decode(items, 'r', ind='    '))
        out.append('    p += %d;' % size)
        out.append('  } else {')
        for i in idx:
            out.append('    ' + step % i)
        out.append('  }')
    out += ['  (void)d;', '  (void)alloc;', '  (void)ctx;',
            '  return idl_steps::idr_get_end(p, len);', '}']
    return out


def union_idr(model, r):
    """Unions whose IDR codecs are generated: the envelope, then a direct
    call of the member's codec chosen by a switch on the discriminant."""
    return r.is_union and not r.is_extern


def member_idr_call(model, name, enc, args):
    """A call of the IDR encoder (or decoder) of record name on args, the
    record pointer first; direct where the codec is generated code."""
    m = model.records[name]
    what = 'encode' if enc else 'decode'
    if m.is_extern or m.attrs.get('tlv16be'):
        return 'idl_steps::sub_idr_%s(&%s, %s)' % (what, desc_name(m), ', '.join(args))
    if m.is_static:
        return 'idl_sl_idr_%s_%s(%s)' % (what, name, ', '.join(args))
    cast = 'static_cast<%sstruct %s *>(%s)' % ('const ' if enc else '', m.c, args[0])
    return 'idr_%s_%s_0(%s)' % (what, name, ', '.join([cast] + args[1:]))


def union_cases(r):
    """(case labels, row) of the union's live rows, in row order."""
    out = []
    for row in r.rows:
        if row.pending:
            continue
        labels = ' '.join(('case 0x%Xu:' % lo) if lo == hi else ('case 0x%Xu ... 0x%Xu:' % (lo, hi))
                          for lo, hi in row.values)
        out.append((labels, row))
    return out


def union_codec(model, r, define):
    n, c = r.name, r.c
    enc, dec = sl_idr_protos(n)
    if not define:
        return [enc + ';', dec + ';']
    net = 'true' if r.attrs.get('netorder') else 'false'
    magic = 'true, 0x%Xu' % r.magic[1] if r.magic else 'false, 0u'
    cases = union_cases(r)
    out = [enc + ' {',
           '  if (!buf) size = 0;',
           '  const uint32_t disc = static_cast<uint32_t>(idl_steps::ld(rec, 4));',
           '  const void *s = idl_steps::at(rec, offsetof(struct %s, u));' % c,
           '  (void)s;',
           '  switch (disc) {']
    for labels, row in cases:
        out.append('    %s' % labels)
        if row.pointer:
            call = member_idr_call(model, row.member, True, ['m', 'b', 'n'])
            out.append('      return idl_steps::idr_union_put(%s, %s, disc, buf, size, [&](void *b, uint32_t n) -> uint32_t {'
                       % (magic, net))
            out.append('        const void *m = idl_steps::ldp(s);')
            out.append('        return m ? %s : 0;' % call)
            out.append('      });')
        else:
            call = member_idr_call(model, row.member, True, ['s', 'b', 'n'])
            out.append('      return idl_steps::idr_union_put(%s, %s, disc, buf, size, [&](void *b, uint32_t n) {'
                       % (magic, net))
            out.append('        return %s;' % call)
            out.append('      });')
    out += ['    default:',
            '      return idl_steps::idr_union_put(%s, %s, disc, buf, size, [](void *, uint32_t) { return 0u; });'
            % (magic, net),
            '  }',
            '}',
            dec + ' {',
            '  const uint8_t *d = static_cast<const uint8_t *>(data);',
            '  uint32_t l;',
            '  if (int32_t e = idl_steps::union_envelope(%s, %s, rec, d, len, &l); e != 1) return e;' % (magic, net),
            '  void *m = idl_steps::at(rec, offsetof(struct %s, u));' % c,
            '  (void)m;',
            '  (void)alloc;',
            '  (void)ctx;',
            '  switch (static_cast<uint32_t>(idl_steps::ld(rec, 4))) {']
    for labels, row in cases:
        out.append('    %s' % labels)
        if row.pointer:
            out.append('      if (!(m = idl_steps::union_new_member(m, sizeof(struct %s), alloc, ctx))) return IDL_ENOMEM;'
                       % model.records[row.member].c)
        call = member_idr_call(model, row.member, False, ['m', 'd + IDL_UNION_HDR', 'l', 'alloc', 'ctx'])
        out.append('      return idl_steps::union_end(%s, l);' % call)
    out += ['    default:',
            '      return IDL_ENODECODER;',
            '  }',
            '}']
    return out


def thunks(r, define):
    n, c = r.name, r.c
    if not define:
        return ['static uint32_t idl_thunk_idr_encode_%s(const void *rec, void *buf, uint32_t size);' % n,
                'static int32_t idl_thunk_idr_decode_%s(void *rec, const void *data, uint32_t len, idl_alloc_fn alloc, void *ctx);' % n]
    return ['static uint32_t idl_thunk_idr_encode_%s(const void *rec, void *buf, uint32_t size) {' % n,
            '  return idr_encode_%s_0(static_cast<const struct %s *>(rec), buf, size);' % (n, c),
            '}',
            'static int32_t idl_thunk_idr_decode_%s(void *rec, const void *data, uint32_t len, idl_alloc_fn alloc, void *ctx) {' % n,
            '  return idr_decode_%s_0(static_cast<struct %s *>(rec), data, len, alloc, ctx);' % (n, c),
            '}']


def member_offsets(model, r):
    """Offsets of the members of a record in memory, laid out as on i386
    (the hosted layout of the members before any pointer)."""
    offs, off = {}, 0
    for m in r.members:
        if isinstance(m, Unit):
            s, a = (1, 1) if m.utype == 'u8' else (8, 4)
        else:
            s, a = member_i386(model, m)
            if off is not None and holds_pointer(model, m):
                off = None
        if off is not None:
            off = align_up(off, a)
        offs[m.name] = off
        if off is not None:
            off += s
    return offs


def holds_pointer(model, f):
    if f.kind in ('bytes', 'vec', 'seq32', 'seq', 'seqp'):
        return True
    return f.kind in ('rec', 'recn') and not f.box and has_pointer(model, model.records[f.sub])


def fixed_items(model, r, path, base, items, net, mbase=0, fields=None):
    """Flattens fields of a fixed record (all of them by default) into
    (offset, width, get, set, net, memory offset) wire items, offsets from
    the record's start on the wire and in memory (None for bit fields);
    returns the end of the last item on the wire, before the padding."""
    p = 0
    offs = member_offsets(model, r)
    for f in (r.fields if fields is None else fields):
        k = f.kind
        if k == 'hidden':
            continue
        m = offs[f.unit.name if k == 'bits' else f.name]
        m = None if m is None or mbase is None else mbase + m
        if k in ('u8', 'u16', 'i16', 'u32', 'flex', 'u64'):
            w = {'u8': 1, 'u16': 2, 'i16': 2, 'u32': 4, 'flex': 4, 'u64': 8}[k]
            p = align_up(p, min(w, 4))
            ct = {'u8': 'uint8_t', 'u16': 'uint16_t', 'i16': 'int16_t', 'u32': 'uint32_t', 'flex': 'uint32_t',
                  'u64': 'uint64_t'}[k]
            items.append((base + p, w, '%s.%s' % (path, f.name), ct, net, m))
            p += w
        elif k == 'bits':
            w = 1 if f.bits <= 8 else 4
            p = align_up(p, w)
            items.append((base + p, w, '%s_%s(&%s)' % (r.name, f.name, path),
                          '%s_set_%s(&%s, ' % (r.name, f.name, path), net, None))
            p += w
        elif k == 'fixed' and f.width == 1:
            if f.count:
                items.append((base + p, -f.count, '%s.%s' % (path, f.name), None, False, m))
            p += f.count
        elif k == 'fixed':
            p = align_up(p, f.width)
            for i in range(f.count):
                items.append((base + p, f.width, '%s.%s[%d]' % (path, f.name, i), WTYPE[f.width], net,
                              None if m is None else m + i * f.width))
                p += f.width
        elif k == 'rec' and f.box:
            p = align_up(p, 4)
            w = 4 if f.box == 'u32' else 2
            items.append((base + p, w, '%s.%s' % (path, f.name), WTYPE[w], False, m))
            p += 4
        elif k in ('rec', 'recn'):
            sub = model.records[f.sub]
            subnet = bool(sub.attrs.get('netorder'))
            p = align_up(p, 4)
            for i in range(f.count if k == 'recn' else 1):
                sp = '%s.%s' % (path, f.name) + ('[%d]' % i if k == 'recn' else '')
                p = align_up(p + fixed_items(model, sub, sp, base + p, items, subnet,
                                             None if m is None else m + i * sub.i386[0]), 4)
    return p


def copy_runs(items):
    """Splits wire items into runs of two or more that are laid out alike on
    the wire and in memory and travel unswapped, to be copied as one block,
    and the items left over."""
    runs, rest, cur = [], [], []

    def close():
        if len(cur) >= 2:
            runs.append(list(cur))
        else:
            rest.extend(cur)
        del cur[:]
    for it in items:
        off, w, _, _, net, mem = it
        if mem is None or (net and w > 1):
            close()
            rest.append(it)
            continue
        if cur:
            last = cur[-1]
            if off - mem != last[0] - last[5] or off < last[0] + abs(last[1]):
                close()
        cur.append(it)
    close()
    return runs, rest


def run_span(run):
    return run[0][0], run[-1][0] + abs(run[-1][1])


def run_gaps(run):
    """The bytes of a run's span that no item covers: padding on the wire
    and in memory, cleared on the destination after the copy."""
    gaps, at = [], run[0][0]
    for off, w, _, _, _, _ in run:
        if off > at:
            gaps.append((at, off - at))
        at = off + abs(w)
    return gaps


def uncovered(lo, hi, spans):
    """The ranges of [lo, hi) outside the given (start, end) spans."""
    out, at = [], lo
    for s, e in sorted(spans):
        if s > at:
            out.append((at, s - at))
        at = max(at, e)
    if hi > at:
        out.append((at, hi - at))
    return out


def run_checks(c, runs, prefix):
    """Build-time checks that the memory offsets a run's copy relies on are
    the compiler's."""
    out = []
    for run in runs:
        for _, _, get, _, _, mem in run:
            out.append('  static_assert(offsetof(struct %s, %s) == %d, "copied as a block");'
                       % (c, get[len(prefix):], mem))
    return out


def items_encode(c, items, size, rec, prefix, ind='  '):
    """Stores of wire items into b[0, size): the bytes no item writes are
    zero, a record's own padding included."""
    runs, rest = copy_runs(items)
    out = run_checks(c, runs, prefix)
    for at, n in uncovered(0, size, [run_span(run) for run in runs]):
        out.append('%s__builtin_memset(b + %d, 0, %d);' % (ind, at, n))
    for run in runs:
        lo, hi = run_span(run)
        out.append('%s__builtin_memcpy(b + %d, reinterpret_cast<const uint8_t *>(%s) + %d, %d);'
                   % (ind, lo, rec, run[0][5], hi - lo))
        for at, n in run_gaps(run):
            out.append('%s__builtin_memset(b + %d, 0, %d);' % (ind, at, n))
    for off, w, get, _, net, _ in rest:
        if w < 0:
            out.append('%s__builtin_memcpy(b + %d, %s, %d);' % (ind, off, get, -w))
            continue
        out.append('%sidl_wst%d(b + %d, %s(%s), %s);' % (ind, w * 8, off, WTYPE[w], get, 'true' if net else 'false'))
    return out


def items_decode(items, rec, recsize=None, ind='  '):
    """Loads of wire items from b into the record; with recsize, the record
    bytes no item writes are cleared first, else the record is zero
    already. The record's padding is left zero either way."""
    runs, rest = copy_runs(items)
    out = []  # the encoder of the same items checks the offsets
    if recsize is not None:
        for at, n in uncovered(0, recsize, [(run[0][5], run[0][5] + run_span(run)[1] - run_span(run)[0])
                                            for run in runs]):
            out.append('%s__builtin_memset(reinterpret_cast<uint8_t *>(%s) + %d, 0, %d);' % (ind, rec, at, n))
    for run in runs:
        lo, hi = run_span(run)
        m = run[0][5]
        out.append('%s__builtin_memcpy(reinterpret_cast<uint8_t *>(%s) + %d, b + %d, %d);' % (ind, rec, m, lo, hi - lo))
        for at, n in run_gaps(run):
            out.append('%s__builtin_memset(reinterpret_cast<uint8_t *>(%s) + %d, 0, %d);' % (ind, rec, at - lo + m, n))
    for off, w, get, ct, net, _ in rest:
        if w < 0:
            out.append('%s__builtin_memcpy(%s, b + %d, %d);' % (ind, get, off, -w))
            continue
        val = 'idl_wld%d(b + %d, %s)' % (w * 8, off, 'true' if net else 'false')
        if ct.endswith(', '):
            out.append('%s%s%s);' % (ind, ct, val))
        else:
            out.append('%s%s = static_cast<%s>(%s);' % (ind, get, ct, val))
    return out


def emit_fixed_idr(model, r, d):
    """Straight-line IDR functions of a record without variable parts: plain
    loads and stores at offsets known here. Short buffers and short input
    take the field-by-field path, which gives the same results."""
    items = []
    size = align_up(fixed_items(model, r, '(*rec)', 0, items, bool(r.attrs.get('netorder'))), 4)
    p = protos(r)
    out = [p[3][:-1] + ' {']
    out.append('  if (!buf || size < %du) return idl_idr_encode(&%s, rec, buf, size);' % (size, d))
    out.append('  uint8_t *b = static_cast<uint8_t *>(buf);')
    out.extend(items_encode(r.c, items, size, 'rec', '(*rec).'))
    out.append('  return %du;' % size)
    out.append('}')
    out.append(p[4][:-1] + ' {')
    out.append('  if (len < %du) return IDL_EMALFORMED;' % size)
    out.append('  const uint8_t *b = static_cast<const uint8_t *>(data);')
    # Without pointers the record is laid out as on i386 (asserted above).
    out.extend(items_decode(items, 'rec', recsize=r.i386[0]))
    out.append('  return %d;' % size)
    out.append('}')
    out.append(p[5][:-1] + ' {')
    out.append('}')
    return out


def emit_funcs(model, r):
    n = r.name
    d = desc_name(r)
    owns = owns_memory(model, r)
    out = []
    for c, what in zip(consts(r), ('sizeof(struct %s)' % r.c, 'sizeof(struct %s_mask)' % r.c, 'sizeof(struct %s)' % r.c)):
        out.append('const uint32_t %s = %s;' % (c, what))
    p = protos(r)
    if stepped_tlv(model, r):
        out.extend(stepped_tlv_encoder(r, True))
        out.extend(stepped_tlv_decoder(r, True))
    out.append(p[0][:-1] + ' {')
    if stepped_tlv(model, r):
        out.append('  return idl_sl_tlv_encode_%s(rec, mask, buf, size);' % n)
    else:
        out.append('  return idl_tlv_encode(&%s, rec, mask, buf, size);' % d)
    out.append('}')
    out.append(p[1][:-1] + ' {')
    if stepped_tlv(model, r):
        out.append('  return idl_sl_tlv_decode_%s(rec, mask, data, len, alloc, ctx);' % n)
    else:
        out.append('  return idl_tlv_decode(&%s, rec, mask, data, len, alloc, ctx);' % d)
    out.append('}')
    out.append(p[2][:-1] + ' {')
    if owns:
        out.append('  idl_tlv_release(&%s, rec, mask, rel, ctx);' % d)
    out.append('}')
    if straight_idr(model, r):
        out.extend(emit_fixed_idr(model, r, d))
    elif len(p) > 3:
        stepping = stepped_idr(model, r) or union_idr(model, r)
        if stepped_idr(model, r):
            out.extend(stepped(model, r, True))
        out.append(p[3][:-1] + ' {')
        if stepping:
            out.append('  return idl_sl_idr_encode_%s(rec, buf, size);' % n)
        else:
            out.append('  return idl_idr_encode(&%s, rec, buf, size);' % d)
        out.append('}')
        out.append(p[4][:-1] + ' {')
        if stepping:
            out.append('  return idl_sl_idr_decode_%s(rec, data, len, alloc, ctx);' % n)
        else:
            out.append('  return idl_idr_decode(&%s, rec, data, len, alloc, ctx);' % d)
        out.append('}')
        out.append(p[5][:-1] + ' {')
        if owns:
            out.append('  idl_idr_release(&%s, rec, rel, ctx);' % d)
        out.append('}')
    return out


def write_if_changed(path, text):
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, 'w') as f:
        f.write(text)


def main(argv):
    out_dir, prefix, files = None, 'idl/', []
    i = 0
    while i < len(argv):
        if argv[i] == '--out':
            out_dir = argv[i + 1]
            i += 2
        elif argv[i] == '--include-prefix':
            prefix = argv[i + 1]
            i += 2
        else:
            files.append(argv[i])
            i += 1
    if not files:
        sys.stderr.write('usage: idlgen.py --out DIR [--include-prefix P] file.idl...\n')
        return 2
    global MODEL
    model = Model()
    MODEL = model
    try:
        for path in files:
            fam = os.path.splitext(os.path.basename(path))[0]
            model.families.append((fam, path))
            Parser(path, fam, model).parse()
        check(model)
        check_family_cycles(model)
        outputs = []
        for fam, _ in model.families:
            hdr = emit_header(model, fam, prefix)
            unit = emit_unit(model, fam, prefix)
            outputs.append((fam, hdr, unit))
    except IdlError as e:
        sys.stderr.write('%s\n' % e)
        return 1
    if out_dir is None:
        return 0
    os.makedirs(out_dir, exist_ok=True)
    for fam, hdr, unit in outputs:
        write_if_changed(os.path.join(out_dir, '%s_idl.h' % fam), hdr)
        write_if_changed(os.path.join(out_dir, '%s_idl.cc' % fam), unit)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
