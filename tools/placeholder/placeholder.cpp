// Draws the camera's placeholder picture and writes it as an 8-bit RGB PNG.
//   nevatro_placeholder_gen <output.png>
// The title and the line are sized and placed from their ink extents so that
// their glyphs cover the rows given below; the program checks the result.

#include <cairo.h>
#include <pango/pangocairo.h>
#include <spng.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 720;

struct Rgb {
  int r, g, b;
};
constexpr Rgb BACKGROUND{7, 8, 11};
constexpr Rgb RECORD{244, 62, 92};
constexpr Rgb TITLE_COLOUR{255, 255, 255};
constexpr Rgb LINE_COLOUR{156, 155, 155};

// Centre of the record symbol. The ring spans rows 242.5 to 337.5, above both text search windows
// in main.
constexpr double SYMBOL_X = 640.0;
constexpr double SYMBOL_Y = 290.0;
constexpr double RING_OUTER_DIAMETER = 95.0;
constexpr double RING_THICKNESS = 7.0;
constexpr double DOT_DIAMETER = 33.0;

struct TextLine {
  const char* text;
  const char* font;  // family and style
  Rgb colour;
  int first_row;  // glyph rows, inclusive
  int last_row;
};
// Title glyphs must cover exactly rows 400 to 441.
constexpr TextLine TITLE{"Nevatro Camera", "DejaVu Sans Bold", TITLE_COLOUR, 400, 441};
constexpr TextLine SUBTITLE{"Start a session in the Nevatro app to go live", "DejaVu Sans",
                            LINE_COLOUR, 466, 488};

void set_colour(cairo_t* cr, Rgb c) {
  cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
}

// Builds a layout for `line` at an absolute size given in pixels; each caller releases it with
// g_object_unref.
PangoLayout* make_layout(cairo_t* cr, const TextLine& line, double pixel_size) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string(line.font);
  pango_font_description_set_absolute_size(font, pixel_size * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_text(layout, line.text, -1);
  return layout;
}

double pixels(int pango_units) {
  return pango_units / static_cast<double>(PANGO_SCALE);
}

// Returns only the ink rectangle; its x and y are offsets from the layout origin.
PangoRectangle ink_extents(PangoLayout* layout) {
  PangoRectangle ink{};
  pango_layout_get_extents(layout, &ink, nullptr);
  return ink;
}

struct Placement {
  double size;  // pixels
  double x, y;  // where the layout is drawn
};

void draw_layout(cairo_t* cr, const TextLine& line, const Placement& at) {
  PangoLayout* layout = make_layout(cr, line, at.size);
  set_colour(cr, line.colour);
  cairo_move_to(cr, at.x, at.y);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

void set_text_options(cairo_t* cr) {
  // Unhinted outlines, so the ink scales and moves smoothly.
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
}

// First and last rows (inclusive) in which the line, drawn alone on the
// background, changes any pixel after rounding to 8 bits.
std::pair<int, int> rendered_rows(const TextLine& line, const Placement& at) {
  // A fresh full canvas is made on each call, so only this line's pixels can differ from the
  // background.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, WIDTH, HEIGHT);
  cairo_t* cr = cairo_create(surface);
  set_text_options(cr);
  set_colour(cr, BACKGROUND);
  cairo_paint(cr);
  draw_layout(cr, line, at);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  std::uint32_t background;
  // Pixel (0,0) gives the background; the masks ignore the unused top byte of RGB24 pixels.
  __builtin_memcpy(&background, data, 4);
  int first = -1, last = -1;
  // Each row stops at its first changed pixel; if nothing changes, the result stays (-1, -1).
  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < WIDTH; ++x) {
      std::uint32_t pixel;
      __builtin_memcpy(&pixel, data + y * stride + x * 4, 4);
      if ((pixel & 0xFFFFFF) != (background & 0xFFFFFF)) {
        if (first < 0)
          first = y;
        last = y;
        break;
      }
    }
  }
  cairo_surface_destroy(surface);
  return {first, last};
}

// Centred across; the top of the ink put just low enough that nothing
// reaches above the line's first row.
Placement place(cairo_t* cr, const TextLine& line, double size) {
  PangoLayout* layout = make_layout(cr, line, size);
  const PangoRectangle ink = ink_extents(layout);
  g_object_unref(layout);
  // ink.x is the ink's offset from the layout origin, so subtracting it puts the ink's left edge
  // at (WIDTH - ink width)/2. y likewise puts the ink top on first_row.
  Placement at{size, (WIDTH - pixels(ink.width)) / 2 - pixels(ink.x),
               line.first_row - pixels(ink.y)};
  // Antialiased edges can still tint the row above, so the shift is bisected within one pixel
  // either way.
  double low = -1.0, high = 1.0;  // shift down: too high at `low`, clean at `high`
  // Twenty halvings narrow the 2-pixel range to about 2e-6 px. `high` ends as the smallest tested
  // shift whose render starts on or below first_row.
  for (int i = 0; i < 20; ++i) {
    const double mid = (low + high) / 2;
    Placement shifted = at;
    shifted.y += mid;
    (rendered_rows(line, shifted).first < line.first_row ? low : high) = mid;
  }
  at.y += high;
  return at;
}

// The largest size whose glyphs end on the line's last row.
Placement fit_text(cairo_t* cr, const TextLine& line) {
  // First pass: bisect the size on ink height until the ink fills the rows, which for the title is
  // 441 - 400 + 1 = 42 pixels.
  double low = 4.0, high = 200.0;
  for (int i = 0; i < 40; ++i) {
    const double mid = (low + high) / 2;
    PangoLayout* layout = make_layout(cr, line, mid);
    const double height = pixels(ink_extents(layout).height);
    g_object_unref(layout);
    (height < line.last_row - line.first_row + 1 ? low : high) = mid;
  }
  // Second pass, within 2 pixels of that size: each step places and renders the line, keeping the
  // largest size whose last drawn row is not past last_row. Each step costs 21 full renders, 20 in
  // place and one here.
  double small = low - 2.0, large = low + 2.0;  // fits at `small`, too tall at `large`
  for (int i = 0; i < 24; ++i) {
    const double mid = (small + large) / 2;
    (rendered_rows(line, place(cr, line, mid)).second <= line.last_row ? small : large) = mid;
  }
  // Placed again, since the placement depends on the size.
  return place(cr, line, small);
}

// RGB24 keeps each pixel as a native 32-bit xRGB word, so the shifts give red, green and blue on
// either byte order. Rows are read at the surface stride, which may exceed WIDTH × 4.
std::vector<std::uint8_t> to_rgb(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  std::vector<std::uint8_t> rgb;
  rgb.reserve(std::size_t{WIDTH} * HEIGHT * 3);
  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < WIDTH; ++x) {
      std::uint32_t pixel;  // xRGB in native order
      __builtin_memcpy(&pixel, data + y * stride + x * 4, 4);
      rgb.push_back(static_cast<std::uint8_t>(pixel >> 16));
      rgb.push_back(static_cast<std::uint8_t>(pixel >> 8));
      rgb.push_back(static_cast<std::uint8_t>(pixel));
    }
  }
  return rgb;
}

// Rows (inclusive) in which any pixel differs from the background, searched
// between `from` and `to`.
std::pair<int, int> drawn_rows(const std::vector<std::uint8_t>& rgb, int from, int to) {
  int first = -1, last = -1;
  for (int y = from; y <= to; ++y) {
    for (int x = 0; x < WIDTH; ++x) {
      const std::uint8_t* p = &rgb[(std::size_t{static_cast<unsigned>(y)} * WIDTH + x) * 3];
      // Compared with BACKGROUND itself, not with pixel (0,0).
      if (p[0] != BACKGROUND.r || p[1] != BACKGROUND.g || p[2] != BACKGROUND.b) {
        if (first < 0)
          first = y;
        last = y;
        break;
      }
    }
  }
  return {first, last};
}

std::uint32_t read_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void append_be32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void append_chunk(std::vector<std::uint8_t>& out, const char* type,
                  const std::vector<std::uint8_t>& data) {
  // Chunk layout: big-endian data length, type, data, then the CRC-32 of type and data counted
  // from `start`.
  append_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  append_be32(out, static_cast<std::uint32_t>(
                       crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// The encoder splits the image data into several chunks; the picture keeps
// one: signature, IHDR, a single IDAT, IEND.
std::vector<std::uint8_t> with_one_idat(const std::uint8_t* png, std::size_t size) {
  std::vector<std::uint8_t> out(png, png + 8);
  std::vector<std::uint8_t> idat;
  // A chunk takes 12 bytes plus its data: 4 for length, 4 for type and 4 for CRC.
  for (std::size_t at = 8; at + 12 <= size;) {
    const std::uint32_t length = read_be32(png + at);
    const std::string type(reinterpret_cast<const char*>(png + at + 4), 4);
    const std::uint8_t* data = png + at + 8;
    if (type == "IDAT") {
      // IDAT payloads are consecutive pieces of one zlib stream, so joining them in order keeps
      // the stream valid.
      idat.insert(idat.end(), data, data + length);
    } else if (type == "IEND") {
      // The joined data goes just before IEND, after every other chunk.
      append_chunk(out, "IDAT", idat);
      append_chunk(out, "IEND", {});
    } else {
      // Other chunks are copied with a freshly computed CRC.
      append_chunk(out, type.c_str(), std::vector<std::uint8_t>(data, data + length));
    }
    at += 12 + std::size_t{length};
  }
  return out;
}

bool write_png(const char* path, const std::vector<std::uint8_t>& rgb) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (!ctx)
    return false;
  spng_ihdr header{};
  header.width = WIDTH;
  header.height = HEIGHT;
  header.bit_depth = 8;
  header.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  // Encodes into memory so the chunks can be rewritten before writing; each call runs only if the
  // one before it returned 0.
  bool ok = spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1) == 0 &&
            spng_set_ihdr(ctx, &header) == 0 &&
            spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 9) == 0 &&
            spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0;
  std::vector<std::uint8_t> png;
  if (ok) {
    std::size_t size = 0;
    int error = 0;
    void* encoded = spng_get_png_buffer(ctx, &size, &error);
    ok = encoded != nullptr && error == 0;
    if (ok)
      png = with_one_idat(static_cast<const std::uint8_t*>(encoded), size);
    std::free(encoded);
  }
  spng_ctx_free(ctx);
  if (!ok)
    return false;
  std::FILE* file = std::fopen(path, "wb");
  if (!file)
    return false;
  ok = std::fwrite(png.data(), 1, png.size(), file) == png.size();
  // fclose is checked too, since buffered data may fail to write only then.
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.png>\n", argv[0]);
    return 2;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, WIDTH, HEIGHT);
  cairo_t* cr = cairo_create(surface);

  // Uses the same options as the measuring renders, so the final glyphs land on the measured rows.
  set_text_options(cr);

  set_colour(cr, BACKGROUND);
  cairo_paint(cr);

  set_colour(cr, RECORD);
  cairo_set_line_width(cr, RING_THICKNESS);
  // The stroke is centred on the path: a radius of (95 - 7)/2 = 44 puts the outer edge at 47.5,
  // half the outer diameter.
  cairo_arc(cr, SYMBOL_X, SYMBOL_Y, (RING_OUTER_DIAMETER - RING_THICKNESS) / 2, 0, 2 * M_PI);
  cairo_stroke(cr);
  cairo_arc(cr, SYMBOL_X, SYMBOL_Y, DOT_DIAMETER / 2, 0, 2 * M_PI);
  cairo_fill(cr);

  for (const TextLine* line : {&TITLE, &SUBTITLE}) {
    const Placement at = fit_text(cr, *line);
    std::printf("%-48s %.3f px at (%.3f, %.3f)\n", line->text, at.size, at.x, at.y);
    draw_layout(cr, *line, at);
  }

  const auto rgb = to_rgb(surface);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);

  bool placed = true;
  for (const TextLine* line : {&TITLE, &SUBTITLE}) {
    // Each window reaches 10 rows past its wanted range so spill beyond it is found; for the title
    // that is rows 390 to 451.
    const auto [first, last] = drawn_rows(rgb, line->first_row - 10, line->last_row + 10);
    std::printf("%-48s glyph rows %d to %d (wanted %d to %d)\n", line->text, first, last,
                line->first_row, line->last_row);
    placed = placed && first == line->first_row && last == line->last_row;
  }
  // A mismatch exits with 1 before any file is written.
  if (!placed) {
    std::fprintf(stderr, "text does not cover the wanted rows\n");
    return 1;
  }
  if (!write_png(argv[1], rgb)) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
