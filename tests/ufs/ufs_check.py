#!/usr/bin/env python3
"""Checks a UFS1 or UFS2 image on its own, from the on-disk format alone.

It shares no code with the kernel. It finds the superblock, reads every
cylinder group and every inode in use, and reports:
  - group summaries against the group blocks and the superblock totals,
    the free-fragment run counts and the cluster map and its run counts,
  - the free-fragment and inode maps against the block pointers of the
    inodes in use (no fragment claimed twice, none claimed and free, none
    used and unclaimed),
  - link counts against the directory entries that name each inode,
  - the chunk rules of every directory.
A snapshot file's pointers below a block's worth of fragments are marks,
not blocks; every other pointer of it is a block it owns.

With --crashed it checks what ordered metadata writes promise of an image
left by a crash instead: no pointer to a free fragment, no fragment claimed
twice, no entry naming a free or zero-mode inode, no link count below the
entries that name the inode. Fragments used but claimed by nothing, inodes
in use that no entry names (a new directory's among them, zeroed on disk
but counted by its group), link counts above their entries and stale
summary totals are allowed, and so are entries naming inode 0 inside a
chunk (new names rolled back) and a directory still empty on disk (its
inode written while the pointer to its first block was rolled back); the
leaked fragments and inodes are counted.

usage: ufs_check.py [--counts] [--extract DIR] [--xattrs PATH] [--require-clean] [--crashed] IMAGE
  --counts         print the statfs figures: blocks, bfree, bavail, files, ffree
  --extract DIR    write the tree below DIR (files, directories, symbolic links)
  --xattrs PATH    print the extended-attribute records of a file: namespace,
                   name and value length, one a line
  --require-clean  a volume not marked clean is an error
  --crashed        check only what must hold after a crash; print the leaks
Exit status 0 when consistent, 1 with one line per fault otherwise.
"""

import os
import struct
import sys

SBLOCKSEARCH = (65536, 8192, 0, 262144)
UFS1_MAGIC = 0x011954
UFS2_MAGIC = 0x19540119
CG_MAGIC = 0x090255
IFMT, IFDIR, IFREG, IFLNK = 0o170000, 0o040000, 0o100000, 0o120000
NDADDR, NIADDR = 12, 3
SF_SNAPSHOT = 0x00200000


class Volume:
    def __init__(self, data, crashed=False):
        self.data = data
        self.crashed = crashed
        self.leaked_frags = 0
        self.leaked_inodes = 0
        self.faults = []
        self.sb = self._superblock()

    def fault(self, text):
        self.faults.append(text)

    def i32(self, off):
        return struct.unpack_from('<i', self.data, off)[0]

    def u32(self, off):
        return struct.unpack_from('<I', self.data, off)[0]

    def i64(self, off):
        return struct.unpack_from('<q', self.data, off)[0]

    def _superblock(self):
        for loc in SBLOCKSEARCH:
            if loc + 8192 > len(self.data):
                continue
            magic = self.i32(loc + 1372)
            bsize = self.i32(loc + 48)
            if magic == UFS1_MAGIC or (magic == UFS2_MAGIC and
                                       (self.i64(loc + 1000) == loc or not self.data[loc + 211] & 0x80)):
                if 1376 <= bsize <= 65536:
                    return self._parse(loc)
        raise SystemExit('no superblock')

    def _parse(self, loc):
        s = {'loc': loc}
        names = {'sbfrag': 8, 'cgfrag': 12, 'inofrag': 16, 'datafrag': 20, 'cgstagger': 24, 'cgmask': 28,
                 'v1_size': 36, 'v1_dsize': 40, 'ncg': 44, 'bsize': 48, 'fsize': 52, 'fpb': 56, 'minfree': 60,
                 'v1_sumaddr': 152, 'sumsize': 156, 'cgsize': 160, 'ipg': 184, 'fpg': 188,
                 'maxshortlink': 1320, 'clustersumlen': 1316, 'magic': 1372}
        for k, off in names.items():
            s[k] = self.i32(loc + off)
        s['ufs2'] = s['magic'] == UFS2_MAGIC
        s['clean'] = self.data[loc + 209]
        s['v1_totals'] = struct.unpack_from('<4i', self.data, loc + 192)
        s['totals'] = struct.unpack_from('<5q', self.data, loc + 1008)
        if s['ufs2']:
            s['size'], s['dsize'], s['sumaddr'] = self.i64(loc + 1080), self.i64(loc + 1088), self.i64(loc + 1096)
        else:
            s['size'], s['dsize'], s['sumaddr'] = s['v1_size'], s['v1_dsize'], s['v1_sumaddr']
        s['isize'] = 256 if s['ufs2'] else 128
        s['ptrsize'] = 8 if s['ufs2'] else 4
        s['inopb'] = s['bsize'] // s['isize']
        s['nindir'] = s['bsize'] // s['ptrsize']
        if s['fpb'] not in (1, 2, 4, 8) or s['fsize'] * s['fpb'] != s['bsize'] or s['ncg'] < 1:
            raise SystemExit('superblock layout is not sound')
        return s

    # ---- addresses ---------------------------------------------------------------

    def cgstart(self, g):
        s = self.sb
        base = g * s['fpg']
        if not s['ufs2']:
            base += s['cgstagger'] * (g & ~s['cgmask'])
        return base

    def frag_bytes(self, frag, count=1):
        off = frag * self.sb['fsize']
        return self.data[off:off + count * self.sb['fsize']]

    def inode_offset(self, ino):
        s = self.sb
        g, r = divmod(ino, s['ipg'])
        frag = self.cgstart(g) + s['inofrag'] + (r // s['inopb']) * s['fpb']
        return frag * s['fsize'] + (ino % s['inopb']) * s['isize']

    def inode(self, ino):
        off = self.inode_offset(ino)
        d = self.data
        if self.sb['ufs2']:
            mode, nlink = struct.unpack_from('<Hh', d, off)
            size, blocks = struct.unpack_from('<QQ', d, off + 16)
            db = list(struct.unpack_from('<12q', d, off + 112))
            ib = list(struct.unpack_from('<3q', d, off + 208))
            ext = list(struct.unpack_from('<2q', d, off + 96))
            extsize = self.i32(off + 92)
            flags = self.u32(off + 88)
            raw_link = d[off + 112:off + 112 + 120]
        else:
            mode, nlink = struct.unpack_from('<Hh', d, off)
            size = struct.unpack_from('<Q', d, off + 8)[0]
            db = list(struct.unpack_from('<12i', d, off + 40))
            ib = list(struct.unpack_from('<3i', d, off + 88))
            blocks = self.i32(off + 104)
            ext, extsize = [], 0
            flags = self.u32(off + 100)
            raw_link = d[off + 40:off + 40 + 60]
        return {'mode': mode, 'nlink': nlink, 'size': size, 'blocks': blocks, 'db': db, 'ib': ib, 'ext': ext,
                'extsize': extsize, 'raw_link': raw_link, 'flags': flags}

    def blksize(self, size, lbn):
        s = self.sb
        if lbn >= NDADDR or (lbn + 1) * s['bsize'] <= size:
            return s['bsize']
        rest = size % s['bsize']
        return (rest + s['fsize'] - 1) // s['fsize'] * s['fsize']

    def pointers(self, frag):
        n, fmt = self.sb['nindir'], ('<%dq' if self.sb['ufs2'] else '<%di')
        return struct.unpack_from(fmt % n, self.data, frag * self.sb['fsize'])

    def file_blocks(self, ip):
        """(logical block, fragment, fragments) of every block of a file, and
        (fragment, fragments) of its indirect blocks."""
        s = self.sb
        data, meta = [], []
        kind = ip['mode'] & IFMT
        if kind not in (IFDIR, IFREG, IFLNK) or (kind == IFLNK and self.short_link(ip)):
            return data, meta  # no blocks: a device number or the link text
        marks = s['fpb'] if ip['flags'] & SF_SNAPSHOT else 1
        for lbn, p in enumerate(ip['db']):
            if p >= marks:
                data.append((lbn, p, self.blksize(ip['size'], lbn) // s['fsize']))
        span, start = 1, NDADDR
        for level, p in enumerate(ip['ib']):
            span = s['nindir'] ** (level + 1)
            if p:
                self._walk_indirect(p, level, start, data, meta, marks)
            start += span
        for lbn, p in enumerate(ip['ext']):
            if p:
                meta.append((p, self.blksize(ip['extsize'], lbn) // s['fsize']))
        return data, meta

    def ext_records(self, ip):
        """(namespace, name, value length) of every record of a UFS2 file's
        extended-attribute area, in order; a fault for a damaged area."""
        s = self.sb
        size = ip['extsize']
        if size < 0 or size > 2 * s['bsize']:
            self.fault('extended-attribute size %d out of range' % size)
            return []
        area = b''
        for lbn, p in enumerate(ip['ext']):
            if p and lbn * s['bsize'] < size:
                off = p * s['fsize']
                area += self.data[off:off + self.blksize(size, lbn)]
        area = area[:size]
        out, off = [], 0
        while off + 8 <= size:
            length, ns, pad, n = struct.unpack_from('<IBBB', area, off)
            head = 7 + n + (8 - (7 + n) % 8) % 8
            if length < 8 or off + length > size or head + pad > length:
                self.fault('extended-attribute record at %d damaged' % off)
                break
            out.append((ns, area[off + 7:off + 7 + n].decode('latin-1'), length - head - pad))
            off += length
        return out

    def lookup(self, path):
        ino = 2
        for part in [c for c in path.split('/') if c]:
            found = [i for name, i in self.children.get(ino, []) if name == part]
            if not found:
                return None
            ino = found[0]
        return ino

    def _walk_indirect(self, frag, level, start, data, meta, marks=1):
        s = self.sb
        meta.append((frag, s['fpb']))
        if frag + s['fpb'] > s['size']:
            return
        span = s['nindir'] ** level
        for i, p in enumerate(self.pointers(frag)):
            if p < marks:
                continue
            if level == 0:
                data.append((start + i, p, s['fpb']))
            else:
                self._walk_indirect(p, level - 1, start + i * span, data, meta, marks)

    def read_file(self, ip):
        s = self.sb
        out = bytearray(ip['size'])
        data, _ = self.file_blocks(ip)
        for lbn, frag, nfrags in data:
            off = lbn * s['bsize']
            if off >= ip['size']:
                continue
            chunk = self.frag_bytes(frag, nfrags)
            n = min(len(chunk), ip['size'] - off)
            out[off:off + n] = chunk[:n]
        return bytes(out)

    def short_link(self, ip):
        s = self.sb
        return ip['size'] < s['maxshortlink'] or (s['maxshortlink'] <= 0 and ip['blocks'] == 0)

    def link_target(self, ip):
        if self.short_link(ip):
            return bytes(ip['raw_link'][:ip['size']])
        return self.read_file(ip)

    # ---- the checks --------------------------------------------------------------

    def check(self):
        s = self.sb
        owner = {}  # fragment -> inode that claims it
        used_inodes = []
        totals = [0, 0, 0, 0]
        summary = self.data[s['sumaddr'] * s['fsize']:s['sumaddr'] * s['fsize'] + s['sumsize']]
        free_frags = set()
        self.meta = set()
        for g in range(s['ncg']):
            cgoff = (self.cgstart(g) + s['cgfrag']) * s['fsize']
            cg = self.data[cgoff:cgoff + s['cgsize']]
            if struct.unpack_from('<i', cg, 4)[0] != CG_MAGIC:
                self.fault('group %d: bad magic' % g)
                continue
            nfrags = struct.unpack_from('<i', cg, 20)[0]
            cgsum = struct.unpack_from('<4i', cg, 24)
            inomap, fragmap = struct.unpack_from('<II', cg, 92)
            ninodes = struct.unpack_from('<I', cg, 116)[0] if s['ufs2'] else s['ipg']
            count = [0, 0, 0, 0]
            for i in range(s['ipg']):
                ino = g * s['ipg'] + i
                if cg[inomap + i // 8] >> (i % 8) & 1:
                    if ino >= 2:
                        used_inodes.append(ino)
                        if self.inode(ino)['mode'] & IFMT == IFDIR:
                            count[0] += 1
                else:
                    count[2] += 1
            base = g * s['fpg']
            runs = [0] * 8
            whole = []
            for b in range(0, nfrags, s['fpb']):
                bits = [cg[fragmap + (b + k) // 8] >> ((b + k) % 8) & 1 for k in range(s['fpb'])]
                for k, bit in enumerate(bits):
                    if bit:
                        free_frags.add(base + b + k)
                whole.append(all(bits))
                if all(bits):
                    count[1] += 1
                else:
                    count[3] += sum(bits)
                    n = 0
                    for bit in bits + [0]:
                        if bit:
                            n += 1
                        elif n:
                            runs[n] += 1
                            n = 0
            # Free fragment runs inside blocks, by length.
            fragruns = list(struct.unpack_from('<8i', cg, 52))
            if fragruns[1:s['fpb']] != runs[1:s['fpb']]:
                self.fault('group %d: fragment runs %s, group block says %s' %
                           (g, runs[1:s['fpb']], fragruns[1:s['fpb']]))
            self._check_clusters(g, cg, whole)
            # The group's metadata: superblock copy, group block, inode blocks.
            start = self.cgstart(g)
            inoblocks = (s['ipg'] + s['inopb'] - 1) // s['inopb'] * s['fpb']
            first_meta = base if g == 0 else start + s['sbfrag']
            for f in range(first_meta, start + s['inofrag'] + inoblocks):
                self.meta.add(f)
            # A new directory's inode still zeroed on disk is allocated in
            # the map and counted by its group, but shows no mode.
            dirs_ok = count[0] <= cgsum[0] if self.crashed else count[0] == cgsum[0]
            if not dirs_ok or tuple(count[1:]) != cgsum[1:]:
                self.fault('group %d: counts %s, group block says %s' % (g, tuple(count), cgsum))
            # The summary area and the totals are written lazily: a crash
            # leaves them stale.
            if not self.crashed and len(summary) >= (g + 1) * 16 and struct.unpack_from('<4i', summary, g * 16) != cgsum:
                self.fault('group %d: summary area %s, group block %s' %
                           (g, struct.unpack_from('<4i', summary, g * 16), cgsum))
            for k in range(4):
                totals[k] += count[k]
        sumfrags = (s['sumsize'] + s['fsize'] - 1) // s['fsize']
        for f in range(s['sumaddr'], s['sumaddr'] + sumfrags):
            self.meta.add(f)
        want = list(s['totals'][:4]) if s['ufs2'] else list(s['v1_totals'])
        if totals != want and not self.crashed:
            self.fault('totals %s, superblock says %s' % (totals, want))
        self.counts = totals
        self.inodes = {}
        for ino in used_inodes:
            ip = self.inode(ino)
            self.inodes[ino] = ip
            data, meta = self.file_blocks(ip)
            for _, frag, n in data:
                self._claim(owner, free_frags, ino, frag, n)
            for frag, n in meta:
                self._claim(owner, free_frags, ino, frag, n)
        for f in range(s['size']):
            if f in free_frags or f in owner or f in self.meta:
                continue
            # The last group's fragments past its end are neither.
            g = f // s['fpg']
            if g >= s['ncg']:
                continue
            if self.crashed:
                self.leaked_frags += 1
                continue
            self.fault('fragment %d used but claimed by nothing' % f)
            break
        self._check_tree()

    def _check_clusters(self, g, cg, whole):
        """The cluster map marks the free blocks; its summary counts their runs."""
        sumlen = self.sb['clustersumlen']
        if sumlen <= 0:
            return
        sumoff, mapoff, nblks = struct.unpack_from('<III', cg, 104)
        want = [0] * (sumlen + 1)
        run = 0
        for b in range(nblks):
            bit = cg[mapoff + b // 8] >> (b % 8) & 1
            if b < len(whole) and bit != whole[b]:
                self.fault('group %d: cluster map bit %d is %d, block free %d' % (g, b, bit, whole[b]))
                return
            if bit:
                run += 1
            elif run:
                want[min(run, sumlen)] += 1
                run = 0
        if run:
            want[min(run, sumlen)] += 1
        have = list(struct.unpack_from('<%di' % sumlen, cg, sumoff + 4))
        if have != want[1:]:
            self.fault('group %d: cluster runs %s, group block says %s' % (g, want[1:], have))

    def _claim(self, owner, free_frags, ino, frag, n):
        for f in range(frag, frag + n):
            if f >= self.sb['size'] or f < 0:
                self.fault('inode %d: fragment %d outside the volume' % (ino, f))
                return
            if f in owner:
                self.fault('fragment %d claimed by inodes %d and %d' % (f, owner[f], ino))
            elif f in free_frags:
                self.fault('fragment %d of inode %d is marked free' % (f, ino))
            elif f in self.meta:
                self.fault('fragment %d of inode %d is metadata' % (f, ino))
            owner[f] = ino

    def entries(self, ino, ip):
        """The entries of a directory, checking its chunk rules."""
        data = self.read_file(ip)
        out = []
        oldfmt = self.sb['maxshortlink'] <= 0
        if len(data) % 512:
            self.fault('directory %d: size %d not a multiple of 512' % (ino, len(data)))
        for c in range(0, len(data) - len(data) % 512, 512):
            off = 0
            while off < 512:
                d_ino, reclen = struct.unpack_from('<IH', data, c + off)
                namlen = data[c + off + 6] if oldfmt else data[c + off + 7]
                dtype = 0 if oldfmt else data[c + off + 6]
                minsize = 8 + 4 * ((namlen + 4) // 4)
                if reclen % 4 or reclen < minsize or off + reclen > 512 or reclen == 0:
                    self.fault('directory %d: bad entry at %d' % (ino, c + off))
                    break
                # A new entry rolled back at a crash names inode 0 wherever
                # it lies in its chunk.
                if d_ino == 0 and off != 0 and not self.crashed:
                    self.fault('directory %d: unused entry inside a chunk at %d' % (ino, c + off))
                if d_ino:
                    name = data[c + off + 8:c + off + 8 + namlen]
                    if b'\0' in name or data[c + off + 8 + namlen] != 0 or namlen == 0:
                        self.fault('directory %d: bad name at %d' % (ino, c + off))
                    out.append((name.decode('latin-1'), d_ino, dtype))
                off += reclen
        return out

    def _check_tree(self):
        refs = {}
        self.children = {}
        parent = {2: 2}
        seen = set()
        stack = [2]
        while stack:
            d = stack.pop()
            if d in seen:
                self.fault('directory %d reached twice' % d)
                continue
            seen.add(d)
            ip = self.inodes.get(d)
            if ip is None:
                self.fault('directory %d not in use' % d)
                continue
            ents = self.entries(d, ip)
            # A new directory whose inode went out with its first block's
            # pointer still rolled back: its name is safe, its contents not
            # yet reachable.
            if self.crashed and not ents and ip['size'] == 0:
                self.children[d] = []
                continue
            if len(ents) < 2 or ents[0][:2] != ('.', d) or ents[1][0] != '..' or ents[1][1] != parent.get(d):
                self.fault('directory %d: bad "." or ".."' % d)
            self.children[d] = []
            for name, ino, dtype in ents:
                if ino == 1 and dtype == 14:
                    continue  # whiteout
                refs[ino] = refs.get(ino, 0) + 1
                if name in ('.', '..'):
                    continue
                child = self.inodes.get(ino)
                if child is None:
                    self.fault('directory %d: "%s" names unused inode %d' % (d, name, ino))
                    continue
                if child['mode'] == 0:
                    self.fault('directory %d: "%s" names zero-mode inode %d' % (d, name, ino))
                    continue
                if dtype and dtype != (child['mode'] & IFMT) >> 12:
                    self.fault('directory %d: "%s" type %d, inode says %o' % (d, name, dtype, child['mode']))
                self.children[d].append((name, ino))
                if child['mode'] & IFMT == IFDIR:
                    parent[ino] = d
                    stack.append(ino)
        for ino, ip in self.inodes.items():
            n = refs.get(ino, 0)
            if self.crashed:
                if n > ip['nlink']:
                    self.fault('inode %d: link count %d below its %d entries' % (ino, ip['nlink'], n))
                elif n == 0:
                    self.leaked_inodes += 1
            elif n != ip['nlink']:
                self.fault('inode %d: link count %d, %d entries' % (ino, ip['nlink'], n))

    def extract(self, top):
        os.makedirs(top, exist_ok=True)
        stack = [(2, top)]
        while stack:
            d, path = stack.pop()
            for name, ino in self.children.get(d, []):
                ip = self.inodes[ino]
                p = os.path.join(top if path is None else path, name)
                kind = ip['mode'] & IFMT
                if kind == IFDIR:
                    os.makedirs(p, exist_ok=True)
                    stack.append((ino, p))
                elif kind == IFREG and ip['flags'] & SF_SNAPSHOT:
                    continue  # an image of the volume, not a file's contents
                elif kind == IFREG:
                    with open(p, 'wb') as f:
                        f.write(self.read_file(ip))
                elif kind == IFLNK:
                    os.symlink(self.link_target(ip), p)


def main(argv):
    args = argv[1:]
    counts = '--counts' in args
    clean = '--require-clean' in args
    crashed = '--crashed' in args
    extract = None
    xattrs = None
    if '--xattrs' in args:
        xattrs = args[args.index('--xattrs') + 1]
    if '--extract' in args:
        extract = args[args.index('--extract') + 1]
    image = args[-1]
    with open(image, 'rb') as f:
        v = Volume(f.read(), crashed)
    v.check()
    s = v.sb
    if clean and not s['clean']:
        v.fault('not clean')
    if counts:
        # Blocks of the data area in fragments, as a mount reports them.
        blocks = s['dsize']
        bfree = v.counts[1] * s['fpb'] + v.counts[3]
        reserve = blocks * s['minfree'] // 100
        print('blocks %d bfree %d bavail %d files %d ffree %d' %
              (blocks, bfree, bfree - reserve, s['ncg'] * s['ipg'] - 2, v.counts[2]))
    if extract:
        v.extract(extract)
    if xattrs:
        ino = v.lookup(xattrs)
        if ino is None:
            v.fault('%s: not found' % xattrs)
        else:
            for ns, name, vlen in v.ext_records(v.inodes[ino]):
                print('%d %s %d' % (ns, name, vlen))
    if crashed:
        print('leaked fragments %d inodes %d' % (v.leaked_frags, v.leaked_inodes))
    for f in v.faults:
        print(f)
    if v.faults:
        return 1
    print('consistent%s' % (' and clean' if s['clean'] else ''))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
