// Draws the application icon at every size the program and its packages use.
//   icon_generator <output dir>
#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Near-black background, also the colour of the stripes.
constexpr double kDark[3] = {9 / 255.0, 11 / 255.0, 15 / 255.0};

// Stripes across the disc as [top, bottom] in disc units (-1 top, 1 bottom):
// each lower one wider than the one above.
constexpr double kStripes[][2] = {{0.08, 0.16}, {0.30, 0.42}, {0.54, 0.70}, {0.80, 1.0}};

// Traces a size×size square with corners of `radius`, as four quarter arcs running clockwise from
// the top-right. cairo_arc joins each arc to the previous one with a straight edge, and the new
// sub-path keeps a stray line from running in from any current point. At size 256, draw_png's
// radius is 56.32.
void rounded_square(cairo_t* cr, double size, double radius) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, size - radius, radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, size - radius, size - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, radius, size - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, radius, radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Write callback for the PNG stream: `closure` is the Bytes vector passed with it, and each piece
// is appended in order. It always reports success.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<Bytes*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

// Renders one size×size icon and returns it PNG-encoded: a dark rounded square, then a white disc
// of radius 0.31·size at the centre, then dark stripes. At size 256 the disc radius is 79.36 and
// the first stripe spans y 134.35 to 140.70.
Bytes draw_png(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const double s = size;

  rounded_square(cr, s, s * 0.22);
  cairo_set_source_rgb(cr, kDark[0], kDark[1], kDark[2]);
  cairo_fill(cr);

  const double cx = s / 2;
  const double cy = s / 2;
  const double r = s * 0.31;
  cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
  // The disc clip stays in force for the white paint and the stripe fill, cutting the full-width
  // stripe rectangles to the disc's outline.
  cairo_clip(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, kDark[0], kDark[1], kDark[2]);
  for (const auto& stripe : kStripes) {
    const double top = cy + stripe[0] * r;
    const double bottom = cy + stripe[1] * r;
    cairo_rectangle(cr, cx - r, top, 2 * r, bottom - top);
  }
  cairo_fill(cr);

  cairo_destroy(cr);
  Bytes png;
  cairo_surface_write_to_png_stream(surface, append_bytes, &png);
  cairo_surface_destroy(surface);
  return png;
}

// Appends the low `bytes` bytes of `value`, least significant first.
void put_le(Bytes& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// Appends all four bytes, most significant first.
void put_be(Bytes& out, std::uint32_t value) {
  for (int i = 3; i >= 0; --i)
    out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// ICO with PNG-coded 32-bit images.
Bytes make_ico(const std::map<int, Bytes>& pngs, const std::vector<int>& sizes) {
  Bytes out;
  put_le(out, 0, 2);
  put_le(out, 1, 2);  // icon
  put_le(out, static_cast<std::uint32_t>(sizes.size()), 2);
  // Images start after the 6-byte header and one 16-byte entry per size; for the six sizes main
  // passes, that is 6 + 96 = 102.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(sizes.size());
  // Each size needs a PNG in `pngs`, or at() throws. Entries and images follow one order, which
  // keeps the offsets right.
  for (int size : sizes) {
    const Bytes& png = pngs.at(size);
    out.push_back(static_cast<unsigned char>(size >= 256 ? 0 : size));  // 0 means 256
    out.push_back(static_cast<unsigned char>(size >= 256 ? 0 : size));
    out.push_back(0);  // no palette
    out.push_back(0);
    put_le(out, 1, 2);   // planes
    put_le(out, 32, 2);  // bits per pixel
    put_le(out, static_cast<std::uint32_t>(png.size()), 4);
    put_le(out, offset, 4);
    offset += static_cast<std::uint32_t>(png.size());
  }
  for (int size : sizes)
    out.insert(out.end(), pngs.at(size).begin(), pngs.at(size).end());
  return out;
}

// ICNS with PNG entries.
Bytes make_icns(const std::map<int, Bytes>& pngs) {
  const std::pair<const char*, int> types[] = {
      {"icp4", 16}, {"icp5", 32}, {"icp6", 64}, {"ic07", 128}, {"ic08", 256}};
  Bytes body;
  for (const auto& [type, size] : types) {
    const Bytes& png = pngs.at(size);
    body.insert(body.end(), type, type + 4);
    // The entry length counts the entry's own 8-byte type and length header plus the PNG.
    put_be(body, static_cast<std::uint32_t>(png.size() + 8));
    body.insert(body.end(), png.begin(), png.end());
  }
  Bytes out{'i', 'c', 'n', 's'};
  // The total likewise includes the file's own 8-byte header.
  put_be(out, static_cast<std::uint32_t>(body.size() + 8));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool write(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The stream is checked after close, so failures that appear only on flush are caught.
  if (!out)
    std::cerr << "icon_generator: cannot write " << path << "\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: icon_generator <output dir>\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);

  std::map<int, Bytes> pngs;
  bool ok = true;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    pngs[size] = draw_png(size);
    const std::string name = std::to_string(size) + "x" + std::to_string(size) + ".png";
    // write comes first so each file is still written after an earlier failure; `ok && write`
    // would skip it.
    ok = write(dir / name, pngs[size]) && ok;
  }
  ok = write(dir / "128x128@2x.png", pngs[256]) && ok;
  ok = write(dir / "icon.ico", make_ico(pngs, {16, 24, 32, 48, 64, 256})) && ok;
  ok = write(dir / "icon.icns", make_icns(pngs)) && ok;
  // Exits 0 only if every file was written, 1 otherwise; 2 means wrong usage.
  return ok ? 0 : 1;
}
