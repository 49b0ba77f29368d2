/*
 * Checks that fit_frame and Converter place, scale and convert I420 frames into a 1280x720
 * four-byte-per-pixel canvas exactly as a reference does, where the reference scales with the
 * room's crop_and_scale and converts once with libyuv into a tight buffer. A table of source
 * sizes, including zero, one-pixel, odd and very large sides, runs through both convert paths, and
 * check_canvas compares every canvas pixel against the reference or, outside the fitted rectangle,
 * against opaque black. Further tests cover the fresh canvas, rejected canvas sizes, clearing on a
 * layout change, flat-colour grey levels, the absence of allocations after the first frame of a
 * size, and the release of the frame.
 */
#include "vcam-core/src/convert.hpp"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/room/video_frame.hpp"
#include "tests/vcam-core/convert/allocation_counter.hpp"

namespace vcam {
namespace {

// Canvas size used by every Converter here and assumed by check_canvas when it walks the canvas.
constexpr std::uint32_t W = 1280;
constexpr std::uint32_t H = 720;
// Opaque black as four canvas bytes with alpha last, matching the flat-colour test's check that
// byte 3 of each pixel is 255.
constexpr std::uint8_t BLACK[4] = {0, 0, 0, 255};

// A frame whose samples all differ a little, with rows padded beyond the width.
std::shared_ptr<room::I420Buffer> patterned_frame(std::uint32_t width, std::uint32_t height,
                                                  std::uint32_t padding = 0) {
  // Chroma width rounds up, so a width of 1279 gives 640 and a width of 1 gives 1.
  const std::uint32_t chroma = (width + 1) / 2;
  // Every plane's stride is its width plus `padding`, so a converter that steps rows by width
  // instead of stride produces wrong bytes and fails the comparison.
  auto frame =
      room::I420Buffer::create(width, height, width + padding, chroma + padding, chroma + padding);
  // The seed depends only on the size, so two frames of the same size get identical samples, which
  // the layout-change test relies on.
  std::uint32_t state = width * 7919u + height;
  auto fill = [&](std::uint8_t* plane, std::uint32_t stride, std::uint32_t w, std::uint32_t h) {
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        // Each sample takes the generator's top byte: (state >> 24) is 0..255, % 220 gives 0..219,
        // and adding 16 keeps every value in 16..235.
        state = state * 1664525u + 1013904223u;
        // Only the first `w` bytes of each row are written; the padding bytes keep whatever create
        // left in them.
        plane[std::size_t{y} * stride + x] = static_cast<std::uint8_t>(16 + (state >> 24) % 220);
      }
    }
  };
  fill(frame->mutable_data_y(), frame->stride_y(), width, height);
  // Chroma rows come from the buffer's own chroma_height so odd heights are handled the same way
  // the buffer does.
  fill(frame->mutable_data_u(), frame->stride_u(), chroma, frame->chroma_height());
  fill(frame->mutable_data_v(), frame->stride_v(), chroma, frame->chroma_height());
  return frame;
}

// The picture a frame should become, converted the plain way: scaled by the
// room's own crop-and-scale when the size differs, then one conversion into a
// tight buffer.
std::vector<std::uint8_t> expected_picture(const room::I420Buffer& frame, std::uint32_t fw,
                                           std::uint32_t fh) {
  // Tight output with a row length of fw * 4 bytes, the same layout check_canvas assumes when it
  // indexes the picture.
  std::vector<std::uint8_t> out(std::size_t{fw} * fh * 4);
  // A frame with a zero side is expected to show as solid opaque black over the whole fitted
  // rectangle.
  if (frame.width() == 0 || frame.height() == 0) {
    for (std::size_t i = 0; i < out.size(); i += 4)
      std::memcpy(&out[i], BLACK, 4);
    return out;
  }
  // The unscaled copy gives `source` the same type as the scaled result, so one conversion call
  // serves both branches.
  std::shared_ptr<const room::I420Buffer> source = frame.copy();
  if (frame.width() != fw || frame.height() != fh)
    source = frame.crop_and_scale(fw, fh);
  // The source's own strides are passed, so padding in the scaled or copied buffer is skipped
  // rather than converted.
  libyuv::I420ToARGB(source->data_y(), static_cast<int>(source->stride_y()), source->data_u(),
                     static_cast<int>(source->stride_u()), source->data_v(),
                     static_cast<int>(source->stride_v()), out.data(), static_cast<int>(fw * 4),
                     static_cast<int>(fw), static_cast<int>(fh));
  return out;
}

// Counts canvas pixels outside the layout that are not opaque black, and
// picture bytes that differ from `picture`.
struct CanvasCheck {
  std::size_t bad_bar_pixels = 0;
  std::size_t bad_picture_bytes = 0;
};

// Walks all W x H canvas pixels; the canvas must be tight, with rows of W * 4 bytes.
CanvasCheck check_canvas(std::span<const std::uint8_t> canvas, const CanvasLayout& layout,
                         const std::vector<std::uint8_t>& picture) {
  CanvasCheck check;
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      const std::uint8_t* pixel = &canvas[(std::size_t{y} * W + x) * 4];
      // The rectangle is half-open, so a layout at x 160 and width 960 covers columns 160 through
      // 1119.
      const bool inside = x >= layout.x && x < layout.x + layout.width && y >= layout.y &&
                          y < layout.y + layout.height;
      if (!inside) {
        if (std::memcmp(pixel, BLACK, 4) != 0)
          ++check.bad_bar_pixels;
        continue;
      }
      // The picture is indexed relative to the layout origin with layout.width as its row length,
      // so it must be exactly layout.width by layout.height.
      const std::uint8_t* want =
          &picture[(std::size_t{y - layout.y} * layout.width + (x - layout.x)) * 4];
      // Bytes are counted one by one, so one wrong pixel can add up to four.
      for (int i = 0; i < 4; ++i)
        check.bad_picture_bytes += pixel[i] != want[i];
    }
  }
  return check;
}

// Source size sw by sh and the expected rectangle fw by fh at x, y. For 1440x1080 the height
// limits: 1440 * 720 / 1080 = 960 wide, x = (1280 - 960) / 2 = 160; for 720x1280 the table expects
// 404 wide rather than 405, at x = 438. Widths and heights in the table are even and at least 2,
// and a zero side expects the full canvas.
struct FitCase {
  std::uint32_t sw, sh;
  std::uint32_t fw, fh, x, y;
  bool scaled;
  // Keeps gtest failure messages to the source size instead of a byte dump.
  friend void PrintTo(const FitCase& c, std::ostream* os) { *os << c.sw << "x" << c.sh; }
};

// Test names become the source size, such as 1440x1080, which are valid gtest name characters.
std::string fit_case_name(const testing::TestParamInfo<FitCase>& info) {
  return std::to_string(info.param.sw) + "x" + std::to_string(info.param.sh);
}

class FittingTable : public testing::TestWithParam<FitCase> {};

TEST_P(FittingTable, PlacesScalesAndConvertsOnBothPaths) {
  const FitCase& c = GetParam();
  // Layout fields in order: valid, width, height, x, y.
  const CanvasLayout want{true, c.fw, c.fh, c.x, c.y};
  EXPECT_EQ(fit_frame(W, H, c.sw, c.sh), want);
  // Guards the table itself: a row's scaled flag must agree with whether its fitted size differs
  // from its source size.
  EXPECT_EQ(c.scaled, c.sw != c.fw || c.sh != c.fh);

  // Rows padded beyond the width, as decoders hand them out.
  const auto frame = patterned_frame(c.sw, c.sh, 24);
  // One reference per case, shared by both paths, so the paths must produce identical bytes.
  const auto picture = expected_picture(*frame, c.fw, c.fh);
  for (ConvertPath path : {ConvertPath::direct, ConvertPath::via_scratch}) {
    SCOPED_TRACE(path == ConvertPath::direct ? "direct" : "via scratch");
    Converter converter(W, H, path);
    // The converter gets a copy of the pointer, so the frame stays alive here for the next path.
    const auto canvas = converter.convert(frame);
    ASSERT_EQ(canvas.size(), std::size_t{W} * H * 4);
    EXPECT_EQ(converter.layout(), want);
    // The converter's own layout is used for the comparison after being checked equal to the
    // expected one.
    const CanvasCheck check = check_canvas(canvas, converter.layout(), picture);
    EXPECT_EQ(check.bad_bar_pixels, 0u);
    EXPECT_EQ(check.bad_picture_bytes, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Canvas1280x720, FittingTable,
    testing::Values(
        FitCase{1280, 720, 1280, 720, 0, 0, false}, FitCase{640, 360, 1280, 720, 0, 0, true},
        FitCase{1920, 1080, 1280, 720, 0, 0, true}, FitCase{1440, 1080, 960, 720, 160, 0, true},
        FitCase{720, 1280, 404, 720, 438, 0, true}, FitCase{1280, 540, 1280, 540, 0, 90, false},
        FitCase{1279, 720, 1278, 720, 1, 0, true}, FitCase{641, 361, 1278, 720, 1, 0, true},
        FitCase{1, 1000, 2, 720, 639, 0, true}, FitCase{1000, 1, 1280, 2, 0, 359, true},
        FitCase{0, 480, 1280, 720, 0, 0, true},
        // Beyond the table: no side too small, large or odd may break it.
        FitCase{480, 0, 1280, 720, 0, 0, true}, FitCase{1, 1, 720, 720, 280, 0, true},
        FitCase{3, 3, 720, 720, 280, 0, true}, FitCase{7680, 4320, 1280, 720, 0, 0, true},
        FitCase{4320, 7680, 404, 720, 438, 0, true}, FitCase{1281, 721, 1278, 720, 1, 0, true}),
    fit_case_name);

// A converter that has not converted anything reports an invalid layout and a canvas of 1280 * 720
// * 4 = 3,686,400 bytes, all opaque black.
TEST(Converter, NewCanvasIsOpaqueBlack) {
  Converter converter(W, H);
  EXPECT_FALSE(converter.layout().valid);
  ASSERT_EQ(converter.canvas().size(), 3'686'400u);
  std::size_t not_black = 0;
  for (std::size_t i = 0; i < converter.canvas().size(); i += 4) {
    not_black += std::memcmp(&converter.canvas()[i], BLACK, 4) != 0;
  }
  EXPECT_EQ(not_black, 0u);
}

TEST(Converter, RejectsCanvasesOutOfRange) {
  // A side of 1 is rejected on either axis.
  EXPECT_THROW(Converter(1, 720), std::invalid_argument);
  EXPECT_THROW(Converter(1280, 1), std::invalid_argument);
  EXPECT_THROW(Converter(65536, 16384), std::invalid_argument);  // 2^32 bytes
}

// The canvas is cleared only when the fitted rectangle changes: a mark left
// in a bar survives a frame of the same layout and goes with a new layout.
TEST(Converter, ClearsOnlyWhenTheLayoutChanges) {
  Converter converter(W, H);
  const auto portrait = patterned_frame(720, 1280);
  const auto landscape = patterned_frame(1280, 540);
  // The span views the converter's canvas, so writing through it changes what converter.canvas()
  // returns next.
  auto mark_bar = [&](std::span<const std::uint8_t> canvas) {
    // Column 0 of row 0 lies in a bar of both layouts.
    const_cast<std::uint8_t&>(canvas[0]) = 77;
  };
  auto bar_marked = [&] { return converter.canvas()[0] == 77; };

  // The portrait frame fits as 404x720 at x 438 and the landscape one as 1280x540 at y 90, so
  // pixel 0,0 is bar in both.
  mark_bar(converter.convert(portrait));
  // A fresh frame of the same size has the same samples and the same layout, so nothing but the
  // bars could differ.
  converter.convert(patterned_frame(720, 1280));  // same layout: bars untouched
  EXPECT_TRUE(bar_marked());

  converter.convert(landscape);  // new layout: cleared first
  EXPECT_FALSE(bar_marked());
  // Checking every bar pixel proves the clear covered the old portrait picture, not just the
  // marked byte.
  const auto after_change =
      check_canvas(converter.canvas(), converter.layout(), expected_picture(*landscape, 1280, 540));
  EXPECT_EQ(after_change.bad_bar_pixels, 0u) << "the old picture must not show in the new bars";

  // Marking again and converting the same landscape frame shows a repeated layout leaves the bars
  // alone.
  mark_bar(converter.canvas());
  converter.convert(landscape);
  EXPECT_TRUE(bar_marked());
}

struct ColourCase {
  std::uint8_t y, u, v;
  int expected;  // blue = green = red; -1 when only equality matters
  friend void PrintTo(const ColourCase& c, std::ostream* os) {
    *os << "YUV " << int{c.y} << "," << int{c.u} << "," << int{c.v};
  }
};

class Colours : public testing::TestWithParam<ColourCase> {};

TEST_P(Colours, FlatFramesGiveGreyLevels) {
  const ColourCase& c = GetParam();
  auto frame = room::I420Buffer::create(1280, 720);
  // One flat Y, U, V value per case fills the whole frame at the canvas size, so the picture
  // covers every pixel.
  frame->fill(c.y, c.u, c.v);
  Converter converter(W, H);
  const auto canvas = converter.convert(frame);
  std::size_t off = 0;
  for (std::size_t i = 0; i < canvas.size(); i += 4) {
    const bool grey = canvas[i] == canvas[i + 1] && canvas[i + 1] == canvas[i + 2];
    // The level is checked against the first byte only, which is enough once the three colour
    // bytes are equal.
    const bool level = c.expected < 0 || canvas[i] == c.expected;
    off += !(grey && level && canvas[i + 3] == 255);
  }
  EXPECT_EQ(off, 0u) << "first pixel " << int{canvas[0]} << "," << int{canvas[1]} << ","
                     << int{canvas[2]} << "," << int{canvas[3]};
}

// Video-range cases: neutral chroma 128 must give grey, Y 16 must give level 0 and Y 235 level
// 255; the middle case checks only that the three bytes are equal.
INSTANTIATE_TEST_SUITE_P(Bt601VideoRange, Colours,
                         testing::Values(ColourCase{128, 128, 128, -1}, ColourCase{16, 128, 128, 0},
                                         ColourCase{235, 128, 128, 255}));

// After the first frame of a size, converting allocates nothing, on either
// path, scaled or not.
TEST(Converter, AllocatesNothingPerFrameAfterTheFirst) {
  for (ConvertPath path : {ConvertPath::direct, ConvertPath::via_scratch}) {
    for (auto [w, h] : {std::pair{1280u, 720u}, {640u, 360u}, {720u, 1280u}}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
      // A fresh converter per size and path, so each first convert is the one allowed to allocate.
      Converter converter(W, H, path);
      std::vector<std::shared_ptr<room::I420Buffer>> frames;
      // Frames are built before the counter exists, so their own allocations are not counted.
      for (int i = 0; i < 4; ++i)
        frames.push_back(patterned_frame(w, h));
      converter.convert(frames[0]);
      // The counter is created after the first convert and counts only operator new calls on this
      // thread while it lives.
      test_support::AllocationCounter counter;
      for (int i = 1; i < 4; ++i)
        converter.convert(std::move(frames[i]));
      EXPECT_EQ(counter.count(), 0);
    }
  }
}

TEST(Converter, ReleasesTheFrame) {
  Converter converter(W, H);
  auto frame = patterned_frame(640, 360);
  std::weak_ptr<room::I420Buffer> watch = frame;
  // The moved pointer is the only owner, so an expired watch shows the converter holds no
  // reference once convert returns.
  converter.convert(std::move(frame));
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace vcam
