#!/usr/bin/env python3
"""Build-time generator of the language library's resource inputs.

  make-resources.py strings OUT.rc TABLE:PRIMARY:SUB [TABLE:PRIMARY:SUB ...]
      One STRINGTABLE per text table (texts/<lang>.txt), each under its LANGUAGE.
      Every text becomes a wide string with non-ASCII characters as \\x escapes,
      so the resource compiler's code page does not matter.
  make-resources.py logo OUT.bmp WIDTH HEIGHT
      The product logo: a 24-bit bitmap on light grey (0xC0C0C0, the colour the
      About page draws as transparent).
  make-resources.py icon OUT.ico
      The program icon in nine images: 16, 32 and 48 pixels in 16 colours,
      256 colours and 32-bit colour with alpha.

Text tables: a line is `<id> "<text>"` with \\n, \\t, \\" and \\\\ escapes; blank
lines and lines starting with # are skipped.
"""
import re
import struct
import sys

LINE = re.compile(r'^(\d+)\s+"((?:[^"\\]|\\.)*)"\s*$')
ESCAPES = {'n': '\n', 't': '\t', '"': '"', '\\': '\\'}


def read_table(path):
    texts = {}
    with open(path, encoding='utf-8') as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip('\n')
            if not line.strip() or line.lstrip().startswith('#'):
                continue
            m = LINE.match(line)
            if not m:
                sys.exit(f'{path}:{number}: not an id and a quoted text')
            ident = int(m.group(1))
            if ident in texts:
                sys.exit(f'{path}:{number}: text {ident} given twice')
            text = re.sub(r'\\(.)', lambda e: ESCAPES.get(e.group(1), None) or
                          sys.exit(f'{path}:{number}: unknown escape \\{e.group(1)}'),
                          m.group(2))
            if not text:
                sys.exit(f'{path}:{number}: empty text')
            texts[ident] = text
    return texts


def rc_string(text):
    out = []
    for ch in text:
        c = ord(ch)
        if ch == '"':
            out.append('""')
        elif ch == '\\':
            out.append('\\\\')
        elif ch == '\n':
            out.append('\\n')
        elif ch == '\t':
            out.append('\\t')
        elif 0x20 <= c < 0x7F:
            out.append(ch)
        elif c <= 0xFFFF:
            out.append('\\x%04x' % c)
        else:
            sys.exit(f'character U+{c:X} is outside UTF-16 single units')
    return 'L"' + ''.join(out) + '"'


def write_strings(out, specs):
    lines = ['// Generated from the text tables by make-resources.py; do not edit.', '']
    for spec in specs:
        path, primary, sub = spec.rsplit(':', 2)
        texts = read_table(path)
        lines.append(f'LANGUAGE {primary}, {sub}')
        lines.append('STRINGTABLE')
        lines.append('BEGIN')
        for ident in sorted(texts):
            lines.append(f'  {ident}, {rc_string(texts[ident])}')
        lines.append('END')
        lines.append('')
    with open(out, 'w', encoding='ascii', newline='\n') as f:
        f.write('\n'.join(lines))


# ---------------------------------------------------------------- images

GREY = (0xC0, 0xC0, 0xC0)
BLUE = (0x1F, 0x4E, 0x9A)
DARK = (0x10, 0x28, 0x50)
GOLD = (0xE0, 0xB0, 0x30)
WHITE = (0xFF, 0xFF, 0xFF)

# 5x7 letters of the product word.
FONT = {
    'V': ['10001', '10001', '10001', '10001', '01010', '01010', '00100'],
    'E': ['11111', '10000', '10000', '11110', '10000', '10000', '11111'],
    'L': ['10000', '10000', '10000', '10000', '10000', '10000', '11111'],
    'Q': ['01110', '10001', '10001', '10001', '10101', '10010', '01101'],
    'U': ['10001', '10001', '10001', '10001', '10001', '10001', '01110'],
    'I': ['01110', '00100', '00100', '00100', '00100', '00100', '01110'],
    'S': ['01111', '10000', '10000', '01110', '00001', '00001', '11110'],
    'T': ['11111', '00100', '00100', '00100', '00100', '00100', '00100'],
}


def card_pixel(x, y, w, h):
    """A smart card with its chip, in a w x h box; None outside the card."""
    r = max(1, min(w, h) // 6)
    inside_x = min(x, w - 1 - x)
    inside_y = min(y, h - 1 - y)
    if inside_x < r and inside_y < r:
        dx, dy = r - inside_x, r - inside_y
        if dx * dx + dy * dy > r * r:
            return None
    if inside_x == 0 or inside_y == 0:
        return DARK
    cx0, cx1 = w * 2 // 10, w * 2 // 10 + max(2, w * 3 // 10)
    cy0, cy1 = h * 35 // 100, h * 35 // 100 + max(2, h * 3 // 10)
    if cx0 <= x < cx1 and cy0 <= y < cy1:
        return DARK if (x == cx0 or x == cx1 - 1 or y == cy0 or y == cy1 - 1) else GOLD
    if y >= h * 3 // 4 and x >= w // 2 and y < h * 3 // 4 + max(1, h // 12):
        return WHITE
    return BLUE


def logo_pixels(w, h):
    px = [[GREY] * w for _ in range(h)]
    card_w = min(w, h * 3 // 2)
    for y in range(h):
        for x in range(card_w):
            c = card_pixel(x, y, card_w, h)
            if c:
                px[y][x] = c
    word = 'VELQUIST'
    scale = max(1, min(h // 10, (w - card_w - 4) // (len(word) * 6)))
    x0 = card_w + 2 * scale
    y0 = (h - 7 * scale) // 2
    for i, letter in enumerate(word):
        for row, bits in enumerate(FONT[letter]):
            for col, bit in enumerate(bits):
                if bit != '1':
                    continue
                for yy in range(scale):
                    for xx in range(scale):
                        X = x0 + (i * 6 + col) * scale + xx
                        Y = y0 + row * scale + yy
                        if 0 <= X < w and 0 <= Y < h:
                            px[Y][X] = DARK
    return px


def write_logo(out, w, h):
    px = logo_pixels(w, h)
    stride = (w * 3 + 3) & ~3
    data = bytearray()
    for y in range(h - 1, -1, -1):
        row = bytearray()
        for (r, g, b) in px[y]:
            row += bytes((b, g, r))
        row += b'\0' * (stride - len(row))
        data += row
    header = struct.pack('<IiiHHIIiiII', 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    filehdr = struct.pack('<2sIHHI', b'BM', 14 + len(header) + len(data), 0, 0, 14 + len(header))
    with open(out, 'wb') as f:
        f.write(filehdr + header + data)


VGA16 = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
         (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
         (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]


def nearest(palette, c):
    return min(range(len(palette)),
               key=lambda i: sum((palette[i][k] - c[k]) ** 2 for k in range(3)))


def icon_image(size, bpp):
    card_h = size * 3 // 4
    top = size // 8
    px = [[card_pixel(x, y - top, size, card_h) if 0 <= y - top < card_h else None
           for x in range(size)] for y in range(size)]
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for y in range(size - 1, -1, -1):
        row = bytearray(mask_stride)
        for x in range(size):
            if px[y][x] is None:
                row[x // 8] |= 0x80 >> (x % 8)
        mask += row
    if bpp == 32:
        xor = bytearray()
        for y in range(size - 1, -1, -1):
            for x in range(size):
                c = px[y][x]
                xor += bytes((0, 0, 0, 0)) if c is None else bytes((c[2], c[1], c[0], 255))
        palette = b''
    else:
        colours = VGA16 if bpp == 4 else sorted({c for row in px for c in row if c} |
                                                {(0, 0, 0)})
        stride = ((size * bpp + 31) // 32) * 4
        xor = bytearray()
        for y in range(size - 1, -1, -1):
            row = bytearray(stride)
            for x in range(size):
                c = px[y][x]
                i = 0 if c is None else nearest(colours, c)
                if bpp == 4:
                    row[x // 2] |= i << (4 if x % 2 == 0 else 0)
                else:
                    row[x] = i
            xor += row
        count = 16 if bpp == 4 else 256
        colours = list(colours) + [(0, 0, 0)] * (count - len(colours))
        palette = b''.join(bytes((b, g, r, 0)) for (r, g, b) in colours)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, bpp, 0,
                         len(xor) + len(mask), 0, 0, 0, 0)
    return header + palette + bytes(xor) + bytes(mask)


def write_icon(out):
    images = []
    for bpp in (4, 8, 32):
        for size in (16, 32, 48):
            images.append((size, bpp, icon_image(size, bpp)))
    data = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b''
    for size, bpp, image in images:
        colours = 16 if bpp == 4 else 0
        data += struct.pack('<BBBBHHII', size, size, colours, 0, 1, bpp, len(image), offset)
        offset += len(image)
        body += image
    with open(out, 'wb') as f:
        f.write(data + body)


def main(argv):
    if len(argv) >= 3 and argv[1] == 'strings':
        write_strings(argv[2], argv[3:])
    elif len(argv) == 5 and argv[1] == 'logo':
        write_logo(argv[2], int(argv[3]), int(argv[4]))
    elif len(argv) == 3 and argv[1] == 'icon':
        write_icon(argv[2])
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main(sys.argv)
