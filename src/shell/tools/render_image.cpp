// Build-time renderer of our SVG drawings into the raster images the resource tree carries:
//   render_image png  IN.svg OUT.png WIDTH HEIGHT
//   render_image icns IN.svg OUT.icns     (PNG entries from 16 x 16 to 1024 x 1024)
#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// A new QImage holds uninitialised pixels, so it is cleared before drawing. A width or height of 0
// gives a null image.
QImage render(QSvgRenderer& svg, int width, int height) {
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  svg.render(&painter);
  painter.end();
  return image;
}

// A null image cannot be saved and gives an empty array, which main() treats as a failure.
QByteArray png_bytes(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Highest byte first: 264 is 0x108 and is appended as 00 00 01 08.
void put_be32(QByteArray& out, quint32 value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.append(static_cast<char>((value >> shift) & 0xff));
}

// An icon set of PNG entries (the entry types that carry PNG data, one per size).
QByteArray icns_bytes(QSvgRenderer& svg) {
  const std::pair<const char*, int> entries[] = {{"icp4", 16},  {"icp5", 32},  {"icp6", 64},  {"ic07", 128},
                                                 {"ic08", 256}, {"ic09", 512}, {"ic10", 1024}};
  QByteArray body;
  for (const auto& [type, size] : entries) {
    const QByteArray png = png_bytes(render(svg, size, size));
    body.append(type, 4);
    // The length counts the entry's own 8-byte header, four bytes of type and four of length, so a
    // 1000-byte PNG is stored as 1008.
    put_be32(body, static_cast<quint32>(png.size() + 8));
    body.append(png);
  }
  QByteArray out("icns");
  // The file header follows the same rule: its length covers the whole file, the 8 header bytes
  // included.
  put_be32(out, static_cast<quint32>(body.size() + 8));
  out.append(body);
  return out;
}

int usage() {
  std::fprintf(stderr, "usage: render_image png IN.svg OUT.png WIDTH HEIGHT | icns IN.svg OUT.icns\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const bool png = std::strcmp(argv[1], "png") == 0;
  const bool icns = std::strcmp(argv[1], "icns") == 0;
  // argc counts the program name: png takes five arguments after it, icns three. The check above
  // makes argv[1] to argv[3] readable.
  if ((png && argc != 6) || (icns && argc != 4) || (!png && !icns)) return usage();
  QSvgRenderer svg{QString::fromLocal8Bit(argv[2])};
  if (!svg.isValid()) {
    std::fprintf(stderr, "render_image: cannot read %s\n", argv[2]);
    return 1;
  }
  // atoi() gives 0 for text that is not a number, so a width of "abc" ends in empty bytes and the
  // error below.
  const QByteArray bytes = png ? png_bytes(render(svg, std::atoi(argv[4]), std::atoi(argv[5]))) : icns_bytes(svg);
  QFile out(QString::fromLocal8Bit(argv[3]));
  // Emptiness is tested before open(), which would truncate an existing output file; a failed PNG
  // rendering therefore leaves the old file as it was.
  if (bytes.isEmpty() || !out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) {
    std::fprintf(stderr, "render_image: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
