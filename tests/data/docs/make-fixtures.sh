#!/bin/sh
# Rebuilds the document fixtures of readers_test from sources/. Not run by CI:
# the results are committed. Needs LibreOffice (libreoffice-writer-nogui,
# libreoffice-impress-nogui), fonts-wqy-microhei for the Chinese in the PDF,
# qpdf and python3.
#
#   tests/data/docs/make-fixtures.sh
#
# Good documents come from LibreOffice; the damaged and hostile ones are made
# from them with python3's zipfile, or written out byte by byte.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A profile of its own, so a running LibreOffice of the user's does not swallow
# the conversion.
soffice_convert() {
    soffice -env:UserInstallation="file://$work/profile" --headless \
        --convert-to "$1" --outdir "$work" "$2" >/dev/null
}

soffice_convert docx "$here/sources/paragraphs.fodt"
soffice_convert doc "$here/sources/paragraphs.fodt"
soffice_convert pptx "$here/sources/slides.fodp"
soffice_convert ppt "$here/sources/legacy.fodp"
soffice_convert pdf "$here/sources/pages.fodt"

cp "$work/paragraphs.docx" "$here/paragraphs.docx"
cp "$work/pages.pdf" "$here/pages.pdf"
# A binary PowerPoint file, and a binary Word file under a .docx name.
cp "$work/legacy.ppt" "$here/legacy.ppt"
cp "$work/paragraphs.doc" "$here/word97.docx"

# Encrypted with a user password, and with only an owner password (which opens
# with the empty password).
qpdf --encrypt secret owner 256 -- "$work/pages.pdf" "$here/encrypted.pdf"
qpdf --encrypt "" owner 256 -- "$work/pages.pdf" "$here/owner-only.pdf"

python3 - "$here" "$work" <<'PYTHON'
import bz2, os, re, struct, sys, zipfile, zlib

here, work = sys.argv[1], sys.argv[2]
DATE = (2024, 1, 1, 0, 0, 0)

def read_zip(path):
    with zipfile.ZipFile(path) as z:
        return [(i.filename, z.read(i)) for i in z.infolist()]

def write_zip(name, entries, method=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(os.path.join(here, name), 'w') as z:
        for filename, data in entries:
            info = zipfile.ZipInfo(filename, DATE)
            info.compress_type = method
            z.writestr(info, data)

def replace(entries, filename, data):
    return [(n, data if n == filename else d) for n, d in entries]

def write(name, data):
    with open(os.path.join(here, name), 'wb') as f:
        f.write(data)

def source(name):
    with open(os.path.join(here, 'sources', name), 'rb') as f:
        return f.read()

docx = read_zip(os.path.join(work, 'paragraphs.docx'))
pptx = read_zip(os.path.join(work, 'slides.pptx'))
body_open = (b'<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">'
             b'<w:body>')
body_close = b'</w:body></w:document>'

# --- good documents ---------------------------------------------------------

# Only the section properties in the body: LibreOffice always writes a paragraph.
document = dict(docx)['word/document.xml']
write_zip('no-paragraphs.docx', replace(docx, 'word/document.xml',
          re.sub(rb'<w:body>.*(<w:sectPr>)', rb'<w:body>\1', document, flags=re.S)))

# The rules of what counts, in a main part that only the package relationship
# names (no word/document.xml).
features = [(n, d) for n, d in docx if n != 'word/document.xml']
features = [(n.replace('word/_rels/document.xml.rels', 'word/_rels/main.xml.rels'), d) for n, d in features]
features = replace(features, '_rels/.rels', dict(features)['_rels/.rels'].replace(b'word/document.xml', b'word/main.xml'))
features = replace(features, '[Content_Types].xml',
                   dict(features)['[Content_Types].xml'].replace(b'/word/document.xml', b'/word/main.xml'))
features.append(('word/main.xml', source('features-document.xml')))
write_zip('features.docx', features)

# Part names out of step with the presentation's order: the first slide lives
# in slide3.xml and the third in slide1.xml.
def swap_slides(entries):
    d = dict(entries)
    swap = {'ppt/slides/slide1.xml': 'ppt/slides/slide3.xml', 'ppt/slides/slide3.xml': 'ppt/slides/slide1.xml',
            'ppt/slides/_rels/slide1.xml.rels': 'ppt/slides/_rels/slide3.xml.rels',
            'ppt/slides/_rels/slide3.xml.rels': 'ppt/slides/_rels/slide1.xml.rels'}
    rels = d['ppt/_rels/presentation.xml.rels']
    rels = rels.replace(b'slides/slide1.xml', b'slides/slideX.xml').replace(b'slides/slide3.xml', b'slides/slide1.xml')
    rels = rels.replace(b'slides/slideX.xml', b'slides/slide3.xml')
    out = []
    for n, data in entries:
        if n in swap:
            data = d[swap[n]]
        if n == 'ppt/_rels/presentation.xml.rels':
            data = rels
        out.append((n, data))
    return out

slides = swap_slides(pptx)
write_zip('slides.pptx', slides)

# The first slide replaced by the rules of what has a text value, alone in the
# presentation.
d = dict(slides)
presentation = re.sub(rb'<p:sldIdLst>.*?</p:sldIdLst>',
                      b'<p:sldIdLst><p:sldId id="256" r:id="rId3"/></p:sldIdLst>', d['ppt/presentation.xml'], flags=re.S)
rid3 = re.search(rb'Id="rId3"[^>]*Target="([^"]+)"', d['ppt/_rels/presentation.xml.rels']).group(1).decode()
write_zip('features.pptx', replace(replace(slides, 'ppt/presentation.xml', presentation),
                                   'ppt/' + rid3, source('features-slide.xml')))

# Relationships that point out of the package, to a missing part, to the web,
# and one absolute target that is fine: only the first and third slide show.
rels = d['ppt/_rels/presentation.xml.rels']
rels = rels.replace(b'Target="slides/slide2.xml"', b'Target="../../outside/slide2.xml"')
rels = rels.replace(b'Target="slides/slide1.xml"', b'Target="/ppt/slides/slide1.xml"')
rels = rels.replace(b'</Relationships>',
                    b'<Relationship Id="rId90" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide" Target="slides/slide99.xml"/>'
                    b'<Relationship Id="rId91" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide" Target="https://example.org/slide.xml" TargetMode="External"/>'
                    b'</Relationships>')
presentation = d['ppt/presentation.xml'].replace(
    b'<p:sldId id="257" r:id="rId4"/>',
    b'<p:sldId id="300" r:id="rId90"/><p:sldId id="257" r:id="rId4"/><p:sldId id="301" r:id="rId91"/><p:sldId id="302" r:id="rId404"/>')
write_zip('broken-links.pptx', replace(replace(slides, 'ppt/_rels/presentation.xml.rels', rels),
                                       'ppt/presentation.xml', presentation))

# Every slide the presentation lists points out of the package or at a part
# that is not there: nothing of it is left. And a sound presentation with no
# slides at all.
d = dict(slides)
rels = re.sub(rb'Target="slides/slide1\.xml"', b'Target="../../../../etc/passwd"', d['ppt/_rels/presentation.xml.rels'])
rels = re.sub(rb'Target="slides/slide(\d)\.xml"', rb'Target="slides/missing\1.xml"', rels)
write_zip('outside-slides.pptx', replace(slides, 'ppt/_rels/presentation.xml.rels', rels))
presentation = re.sub(rb'<p:sldIdLst>.*?</p:sldIdLst>', b'', d['ppt/presentation.xml'], flags=re.S)
write_zip('no-slides.pptx', replace(slides, 'ppt/presentation.xml', presentation))

# A PDF whose page tree is empty.
objects = [b'<< /Type /Catalog /Pages 2 0 R >>', b'<< /Type /Pages /Kids [] /Count 0 >>']
pdf = b'%PDF-1.4\n'
offsets = []
for number, body in enumerate(objects, 1):
    offsets.append(len(pdf))
    pdf += b'%d 0 obj\n' % number + body + b'\nendobj\n'
xref = len(pdf)
pdf += b'xref\n0 %d\n0000000000 65535 f \n' % (len(objects) + 1)
pdf += b''.join(b'%010d 00000 n \n' % o for o in offsets)
pdf += b'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % (len(objects) + 1, xref)
write('no-pages.pdf', pdf)

# --- damaged documents ------------------------------------------------------

for name in ('paragraphs.docx', 'slides.pptx', 'pages.pdf'):
    with open(os.path.join(here, name), 'rb') as f:
        data = f.read()
    stem, ext = os.path.splitext(name)
    write('truncated' + ext, data[:len(data) // 2])

write('not-a-zip.docx', '这不是 Word 文档，只是一段文字。\n'.encode())
write('not-a-pdf.pdf', '这不是 PDF 文档。\n'.encode())
write_zip('no-main-part.docx', [(n, d) for n, d in docx if n != 'word/document.xml'])

# 1 GiB of zeros as the main part, honestly declared; bzip2 keeps it under a KiB.
info = zipfile.ZipInfo('word/document.xml', DATE)
info.compress_type = zipfile.ZIP_BZIP2
with zipfile.ZipFile(os.path.join(here, 'bomb.docx'), 'w') as z:
    for n, data in docx:
        if n != 'word/document.xml':
            z.writestr(zipfile.ZipInfo(n, DATE), data)
    with z.open(info, 'w') as f:
        chunk = bytes(1 << 20)
        for _ in range(1024):
            f.write(chunk)

# 80 MiB of XML whose local and central headers claim 1000 bytes.
big = body_open + b'<w:p><w:r><w:t>' + b'x' * (80 << 20) + b'</w:t></w:r></w:p>' + body_close
path = os.path.join(here, 'lying-sizes.docx')
write_zip('lying-sizes.docx', replace(docx, 'word/document.xml', big))
with open(path, 'rb') as f:
    data = bytearray(f.read())
name = b'word/document.xml'
for signature, size_offset in ((b'PK\x03\x04', 22), (b'PK\x01\x02', 24)):
    start = 0
    while True:
        at = data.find(signature, start)
        if at < 0:
            break
        name_offset = 30 if signature == b'PK\x03\x04' else 46
        if data[at + name_offset:at + name_offset + len(name)] == name:
            struct.pack_into('<I', data, at + size_offset, 1000)
        start = at + 4
write('lying-sizes.docx', bytes(data))

# 100,000 nested elements.
deep = body_open + b'<w:sdt>' * 100000 + b'</w:sdt>' * 100000 + body_close
write_zip('deep.docx', replace(docx, 'word/document.xml', deep))

# "Billion laughs": nine levels of tenfold entity expansion, in a docx body and
# in a slide.
laughs = b'<?xml version="1.0"?>\n<!DOCTYPE lolz [\n<!ENTITY lol "lol">\n'
laughs += b'<!ENTITY lol1 "' + b'&lol;' * 10 + b'">\n'
for level in range(2, 10):
    laughs += b'<!ENTITY lol%d "' % level + (b'&lol%d;' % (level - 1)) * 10 + b'">\n'
laughs += b']>\n'
write_zip('laughs.docx', replace(docx, 'word/document.xml',
          laughs + body_open + b'<w:p><w:r><w:t>&lol9;</w:t></w:r></w:p>' + body_close))
write_zip('laughs.pptx', replace(slides, 'ppt/' + rid3,
          laughs + b'<p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"'
          b' xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><p:cSld><p:spTree>'
          b'<p:sp><p:txBody><a:p><a:r><a:t>&lol9;</a:t></a:r></a:p></p:txBody></p:sp>'
          b'</p:spTree></p:cSld></p:sld>'))

# A password-protected .docx as Office writes it: an OLE compound file with
# the streams EncryptionInfo and EncryptedPackage (contents are filler).
def compound_file(streams):
    sector = 512
    free, end, fat_sector = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD
    fat = [fat_sector, end]  # sector 0: FAT, sector 1: directory
    starts = []
    for _, data in streams:
        count = len(data) // sector
        first = len(fat)
        starts.append(first)
        fat += [first + i + 1 for i in range(count - 1)] + [end]
    fat += [free] * (sector // 4 - len(fat))
    header = b'\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1' + bytes(16)
    header += struct.pack('<HHHHH', 0x3E, 3, 0xFFFE, 9, 6) + bytes(6)
    header += struct.pack('<IIIIIIIII', 0, 1, 1, 0, 4096, end, 0, end, 0)
    header += struct.pack('<I', 0) + struct.pack('<I', free) * 108

    def entry(name, kind, left, right, child, start, size):
        encoded = name.encode('utf-16-le') + b'\0\0'
        return (encoded.ljust(64, b'\0') + struct.pack('<HBB', len(encoded), kind, 1)
                + struct.pack('<III', left, right, child) + bytes(16 + 4 + 16)
                + struct.pack('<IQ', start, size))

    none = 0xFFFFFFFF
    directory = entry('Root Entry', 5, none, none, 1, end, 0)
    # Siblings sorted by name length: EncryptionInfo (14) < EncryptedPackage (16).
    directory += entry(streams[0][0], 2, none, 2, none, starts[0], len(streams[0][1]))
    directory += entry(streams[1][0], 2, none, none, none, starts[1], len(streams[1][1]))
    directory = directory.ljust(sector, b'\0')
    return header + b''.join(struct.pack('<I', x) for x in fat) + directory + b''.join(d for _, d in streams)

write('encrypted.docx', compound_file([('EncryptionInfo', bytes(4096)), ('EncryptedPackage', bytes(4096))]))
PYTHON

echo "fixtures written to $here"
