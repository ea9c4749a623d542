// The screenshot PNG encoder: the per-row filter choice, and the bands
// deflated on several threads joined into one PNG with one zlib stream.

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include "desktop/desktop_fake.hpp"
#include "sdk/desktop/png.hpp"
#include "sdk/desktop/rfb.hpp"

namespace corvinthal::desktop::test {
namespace {

using detail::filter_row;

// After a first pixel of its own, each byte from the ones before it: rows
// that one filter predicts exactly.
Bytes predicted_row(const Bytes& above, std::uint8_t type) {
  Bytes x(above.size());
  for (std::size_t i = 0; i < x.size() && i < 4; ++i) x[i] = static_cast<std::uint8_t>(i + 1);
  for (std::size_t i = 4; i < x.size(); ++i) {
    const int a = x[i - 4], b = above[i], c = above[i - 4];
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    x[i] = static_cast<std::uint8_t>(type == 3 ? (a + b) / 2 : (pa <= pb && pa <= pc) ? a : pb <= pc ? b : c);
  }
  return x;
}

TEST(PngFilter, KeepsTheSmallestSignedSumAndTheLowestTypeOnATie) {
  std::mt19937 rng(5);
  Bytes noise(64);
  for (auto& v : noise) v = static_cast<std::uint8_t>(rng());
  Bytes flat(64);
  for (std::size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<std::uint8_t>(10 + i % 4);
  const Bytes zeros(64, 0);
  struct Case {
    const char* what;
    Bytes row, above;
    std::uint8_t type;
  } cases[] = {
      {"all zero: every filter ties", zeros, zeros, 0},
      {"one colour: Sub and Paeth tie at the first pixel", flat, zeros, 1},
      {"the row above again", noise, noise, 2},
      {"the mean of left and above", predicted_row(noise, 3), noise, 3},
      {"the Paeth predictor", predicted_row(noise, 4), noise, 4},
  };
  for (const auto& c : cases) {
    Bytes out(c.row.size() + 1);
    filter_row(c.row.data(), c.above.data(), c.row.size(), out.data());
    EXPECT_EQ(out[0], c.type) << c.what;
  }
}

TEST(PngFilter, SimdMatchesTheByteByByteFilter) {
  // Lengths around the 32-byte steps, on rows of every kind the choice
  // can fall on, the row above repeated among them.
  std::mt19937 rng(11);
  for (std::size_t len : {4u, 8u, 32u, 36u, 40u, 68u, 100u, 5120u}) {
    for (int kind = 0; kind < 7; ++kind) {
      Bytes row(len), above(len);
      for (std::size_t i = 0; i < len; ++i) {
        above[i] = static_cast<std::uint8_t>(rng());
        row[i] = kind == 0 ? static_cast<std::uint8_t>(rng())
                 : kind == 1 ? static_cast<std::uint8_t>(above[i] + rng() % 3)
                 : kind == 2 ? static_cast<std::uint8_t>(i * 3 + rng() % 2)
                 : kind == 3 ? static_cast<std::uint8_t>(rng() % 2 ? 0x80 : 0x7f)
                             : static_cast<std::uint8_t>(rng() % 4);
      }
      if (kind == 4 || kind == 5) row = predicted_row(above, static_cast<std::uint8_t>(kind - 1));
      if (kind == 6) row = above;
      Bytes simd(len + 1), portable(len + 1);
      filter_row(row.data(), above.data(), len, simd.data());
      detail::filter_row_portable(row.data(), above.data(), len, portable.data());
      EXPECT_EQ(simd, portable) << "length " << len << ", kind " << kind;
    }
  }
}

struct Chunk {
  std::string type;
  Bytes data;
};

std::vector<Chunk> chunks_of(const Bytes& png) {
  std::vector<Chunk> out;
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const std::size_t n = std::size_t{png[at]} << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
    const std::uint8_t* type = png.data() + at + 4;
    EXPECT_EQ(crc32(0, type, static_cast<uInt>(n + 4)),
              std::uint32_t{png[at + 8 + n]} << 24 | png[at + 9 + n] << 16 | png[at + 10 + n] << 8 | png[at + 11 + n]);
    out.push_back({std::string(type, type + 4), Bytes(type + 4, type + 4 + n)});
    at += 12 + n;
  }
  EXPECT_EQ(at, png.size());
  return out;
}

TEST(PngEncoder, BandsMakeOneValidStreamOfTheFilteredRows) {
  struct Case {
    const char* what;
    std::uint16_t width, height;
    int noise_percent;  // the rest is a smooth picture
  } cases[] = {
      {"a desktop-sized picture", 1280, 800, 3},
      {"noise: several IDAT chunks", 1280, 800, 100},
      {"one pixel wide: bands of tiny rows", 1, 60000, 30},
      {"one row", 700, 1, 50},
  };
  std::mt19937 rng(3);
  for (const auto& c : cases) {
    const std::size_t stride = std::size_t{c.width} * 4;
    Bytes rgba(stride * c.height);
    for (std::size_t i = 0; i < rgba.size(); ++i)
      rgba[i] = static_cast<int>(rng() % 100) < c.noise_percent ? static_cast<std::uint8_t>(rng())
                                                                  : static_cast<std::uint8_t>(i / stride + i % 7);
    // What the stream must inflate to: every row with its chosen filter.
    Bytes filtered(c.height * (stride + 1));
    const Bytes zero_row(stride);
    for (std::size_t r = 0; r < c.height; ++r)
      filter_row(rgba.data() + r * stride, r ? rgba.data() + (r - 1) * stride : zero_row.data(), stride,
                 filtered.data() + r * (stride + 1));
    for (std::size_t threads : {std::size_t{1}, std::size_t{16}}) {
      const std::string what = std::string(c.what) + ", threads " + std::to_string(threads);
      auto png = detail::encode_png(c.width, c.height, rgba, threads);
      ASSERT_TRUE(png.ok()) << what;
      unsigned w = 0, h = 0;
      EXPECT_EQ(decode_png(*png, w, h), rgba) << what;
      EXPECT_EQ(Bytes(png->begin(), png->begin() + 8), (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'})) << what;

      const std::vector<Chunk> chunks = chunks_of(*png);
      ASSERT_GE(chunks.size(), 3u) << what;
      EXPECT_EQ(chunks.front().type, "IHDR") << what;
      EXPECT_EQ(chunks.front().data, concat({be32(c.width), be32(c.height), Bytes{8, 6, 0, 0, 0}})) << what;
      EXPECT_EQ(chunks.back().type, "IEND") << what;
      EXPECT_TRUE(chunks.back().data.empty()) << what;
      Bytes stream;
      for (std::size_t i = 1; i + 1 < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].type, "IDAT") << what;
        stream.insert(stream.end(), chunks[i].data.begin(), chunks[i].data.end());
      }
      if (c.noise_percent == 100) {
        EXPECT_GT(chunks.size(), 3u) << what;
      }
      // The header of level 6; inflate checks the Adler-32 at the end.
      EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 2), (Bytes{0x78, 0x9c})) << what;
      Bytes inflated(filtered.size() + 1);
      uLongf got = inflated.size();
      ASSERT_EQ(uncompress(inflated.data(), &got, stream.data(), stream.size()), Z_OK) << what;
      inflated.resize(got);
      EXPECT_TRUE(inflated == filtered) << what;
    }
  }
}

TEST(PngEncoder, AKeptEncoderGivesWhatAFreshOneGivesAfterEveryChange) {
  // 1280 x 800 on 16 threads: 31 bands (of at least 128 KiB); band 9
  // starts at row 800 * 9 / 31 = 232, its dictionary is the last 32 KiB of
  // rows 225 to 231 (5121-byte lines), and row 225 is filtered against 224.
  // Small signed values make every row's best filter None (the raw bytes),
  // except row 225, which is row 224 plus such values (Up). Band 9 starts
  // with what row 225 filters to near its end, just inside deflate's reach
  // (32 KiB less 262 bytes): a long match that only stays right while rows
  // 224 and 225 do.
  constexpr std::uint16_t kW = 1280, kH = 800;
  constexpr std::size_t kStride = std::size_t{kW} * 4;
  std::mt19937 rng(9);
  auto small = [&] { return static_cast<std::uint8_t>(static_cast<int>(rng() % 7) - 3); };
  Bytes rgba(kStride * kH);
  for (auto& v : rgba) v = small();
  std::uint8_t* row224 = rgba.data() + 224 * kStride;
  std::uint8_t* row225 = rgba.data() + 225 * kStride;
  std::uint8_t* row232 = rgba.data() + 232 * kStride;
  Bytes up(kStride);
  for (std::size_t i = 0; i < kStride; ++i) up[i] = small(), row225[i] = static_cast<std::uint8_t>(row224[i] + up[i]);
  std::copy(up.begin() + 3400, up.begin() + 5100, row232);

  auto touch = [&](std::size_t row, std::size_t byte) { rgba[row * kStride + byte] ^= 0x5a; };
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"nothing changed", [] {}},
      {"nothing changed again", [] {}},
      {"a row inside a band", [&] { touch(310, 2560); }},
      {"nothing changed after a change", [] {}},
      {"that row back as it was two shots ago", [&] { touch(310, 2560); }},
      {"the first row of band 9's dictionary", [&] { touch(225, 4000); }},
      {"the row that row is filtered against", [&] { touch(224, 4400); }},
      {"the first and the last row", [&] { touch(0, 0), touch(799, kStride - 1); }},
      {"every row", [&] { for (std::size_t r = 0; r < kH; ++r) touch(r, r); }},
      {"back to nothing changed", [] {}},
  };
  PngEncoder kept;
  ASSERT_TRUE(kept.encode(kW, kH, rgba, 16).ok());
  for (const auto& step : steps) {
    step.change();
    auto again = kept.encode(kW, kH, rgba, 16);
    auto fresh = detail::encode_png(kW, kH, rgba, 16);
    ASSERT_TRUE(again.ok() && fresh.ok()) << step.what;
    EXPECT_TRUE(*again == *fresh) << step.what;
  }
  // Another size starts over.
  const Bytes other_pixels(std::size_t{64} * 4 * 32, 7);
  auto other = kept.encode(64, 32, other_pixels, 16);
  ASSERT_TRUE(other.ok());
  unsigned w = 0, h = 0;
  EXPECT_EQ(decode_png(*other, w, h), other_pixels);
}

TEST(PngEncoder, RowsFinalAsTheyArriveGiveTheSamePng) {
  // The rows of a 1280 x 800 image arrive in pieces of 137 rows (bands end
  // inside pieces and pieces inside bands), each piece told final as it
  // lands; once with nothing kept, once after the rows changed, once after
  // a begin that never finished (whose early bands must not serve).
  constexpr std::uint16_t kW = 1280, kH = 800;
  constexpr std::size_t kStride = std::size_t{kW} * 4;
  std::mt19937 rng(4);
  Bytes image(kStride * kH);
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = rng() % 40 == 0 ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(i / kStride);
  PngEncoder kept;
  Bytes arriving(image.size());
  auto stream_in = [&](std::size_t upto) {
    for (std::size_t row = 0; row < upto;) {
      const std::size_t n = std::min<std::size_t>(137, kH - row);
      std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(row * kStride), n * kStride,
                  arriving.begin() + static_cast<std::ptrdiff_t>(row * kStride));
      row += n;
      kept.rows_final(row);
    }
  };
  for (const char* what : {"nothing kept", "rows changed", "after an unfinished begin"}) {
    if (std::string(what) == "after an unfinished begin") {
      // Other rows arrive and the first bands are deflated from them, then
      // the capture stops; the next one brings the kept rows back.
      const Bytes before = image;
      for (std::size_t r = 0; r < kH; r += 3) image[r * kStride + 8] ^= 0x33;
      kept.begin(kW, kH, arriving, 16);
      stream_in(400);
      image = before;
    } else if (std::string(what) == "rows changed") {
      for (std::size_t r = 300; r < 340; ++r) image[r * kStride + 100] ^= 0x77;
    }
    kept.begin(kW, kH, arriving, 16);
    stream_in(kH);
    auto png = kept.finish();
    auto fresh = detail::encode_png(kW, kH, image, 16);
    ASSERT_TRUE(png.ok() && fresh.ok()) << what;
    EXPECT_TRUE(*png == *fresh) << what;
  }
}

TEST(PngEncoder, MovedWhileItsBandsDeflateItStillFinishes) {
  // Bands are handed to the pool, then the encoder changes hands (or is
  // dropped) before the pool is done: the helpers must not touch the old
  // address, and no band may be lost.
  constexpr std::uint16_t kW = 1280, kH = 800;
  std::mt19937 rng(11);
  Bytes image(std::size_t{kW} * 4 * kH);
  for (auto& v : image) v = rng() % 16 == 0 ? static_cast<std::uint8_t>(rng()) : 0x40;
  const auto fresh = detail::encode_png(kW, kH, image, 16);
  ASSERT_TRUE(fresh.ok());
  for (int round = 0; round < 5; ++round) {
    // Half the bands go to the helpers before the moves, the rest after.
    PngEncoder first;
    first.begin(kW, kH, image, 16);
    first.rows_final(kH / 2);
    PngEncoder second(std::move(first));
    PngEncoder third;
    third = std::move(second);
    third.rows_final(kH);
    auto png = third.finish();
    ASSERT_TRUE(png.ok());
    EXPECT_TRUE(*png == *fresh) << "round " << round;
    PngEncoder dropped;
    dropped.begin(kW, kH, image, 16);
    dropped.rows_final(kH / 2);
  }
}

TEST(PngEncoder, RefusesImagesItCannotEncode) {
  for (auto [w, h, size, why] : {std::tuple{0, 5, 0, "Image width is zero in IHDR"},
                                 {5, 0, 0, "Image height is zero in IHDR"},
                                 {2, 2, 15, "the pixel buffer does not match the image size"}}) {
    auto png = encode_png(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), Bytes(size));
    ASSERT_FALSE(png.ok()) << why;
    EXPECT_EQ(png.error().display(), std::string("Client error: failed to encode desktop screenshot: ") + why);
  }
}

}  // namespace
}  // namespace corvinthal::desktop::test
