// The screenshot PNG encoder beside libpng's writer with the same settings
// (RGBA, depth 8, zlib level 6, every filter tried on each row), in the
// same run, on a 1280x800 desktop-like image (or raw RGBA from a file):
//
//   ours, one thread  vs  libpng
//   ours, all threads (the runtime's data-parallel pool)  vs  libpng
//   ours, all threads, an encoder kept from the shot before, with the
//     pointer moved in between (a few rows changed)  vs  libpng
//
// Each figure (wall time, and CPU time over all threads) is the best of several runs, taken in turns, to keep other
// load on the machine out of the comparison; every PNG is decoded and
// checked against the pixels.
//
//   png_bench [runs] [file.rgba width height]      default: 15 runs

#include <png.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "sdk/core/async/runtime.hpp"
#include "sdk/desktop/png.hpp"

using namespace corvinthal;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A desktop: a flat background, windows with shaded title bars, lines of
// glyph-like marks, a photo-like smooth area and a little noise.
Bytes desktop_image(unsigned w, unsigned h) {
  Bytes px(std::size_t{w} * h * 4, 255);
  auto put = [&](unsigned x, unsigned y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
    p[0] = r, p[1] = g, p[2] = b;
  };
  std::mt19937 rng(7);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) put(x, y, 40, 90, 140);
  const unsigned windows[][4] = {{60, 40, 700, 460}, {420, 260, 800, 500}, {900, 80, 360, 300}};
  for (const auto& win : windows) {
    const unsigned x0 = win[0], y0 = win[1], ww = std::min(win[2], w - x0), wh = std::min(win[3], h - y0);
    for (unsigned y = 0; y < wh; ++y)
      for (unsigned x = 0; x < ww; ++x) {
        if (y < 28)
          put(x0 + x, y0 + y, std::uint8_t(60 + y * 3), std::uint8_t(60 + y * 3), std::uint8_t(90 + y * 4));
        else
          put(x0 + x, y0 + y, 245, 245, 240);
      }
    // Text: short dark strokes along lines 16 pixels apart.
    for (unsigned line = 40; line + 12 < wh; line += 16)
      for (unsigned x = 8; x + 8 < ww; ++x)
        for (unsigned y = 0; y < 10; ++y)
          if (rng() % 5 == 0) put(x0 + x, y0 + line + y, 20, 20, 30);
  }
  // A photo: smooth gradients with a little grain.
  for (unsigned y = 520; y < std::min(h, 780u); ++y)
    for (unsigned x = 80; x < std::min(w, 560u); ++x)
      put(x, y, std::uint8_t((x * 255 / w + rng() % 6)), std::uint8_t((y * 255 / h + rng() % 6)),
          std::uint8_t(((x + y) & 255)));
  for (unsigned y = 600; y < std::min(h, 700u); ++y)
    for (unsigned x = 1000; x < std::min(w, 1200u); ++x) put(x, y, rng(), rng(), rng());
  return px;
}

Bytes libpng_encode(unsigned w, unsigned h, const Bytes& rgba) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) std::abort();
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), d, d + n);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 6);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  for (unsigned r = 0; r < h; ++r) png_write_row(png, rgba.data() + std::size_t{r} * w * 4);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// CPU time of the whole process: every thread an encoder used.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool decodes_to(const Bytes& png, const Bytes& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
  image.format = PNG_FORMAT_RGBA;
  Bytes out(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, out.data(), 0, nullptr) && out == rgba;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  unsigned w = 1280, h = 800;
  Bytes rgba;
  if (argc > 4) {
    std::ifstream f(argv[2], std::ios::binary);
    rgba.assign(std::istreambuf_iterator<char>(f), {});
    w = static_cast<unsigned>(std::atoi(argv[3]));
    h = static_cast<unsigned>(std::atoi(argv[4]));
    if (rgba.size() != std::size_t{w} * h * 4) {
      std::fprintf(stderr, "%s is not %ux%u RGBA\n", argv[2], w, h);
      return 2;
    }
  } else {
    rgba = desktop_image(w, h);
  }
  const std::size_t all = runtime::Runtime::get().parallel_threads() + 1;
  // The same image with a 12 x 20 pointer drawn at one of two places in
  // turns, for the kept encoder.
  Bytes pointed = rgba;
  const Bytes plain = rgba;
  int shot = 0;
  desktop::PngEncoder kept;
  auto move_pointer = [&] {
    pointed = plain;
    const unsigned px = (shot % 2 ? 300u : 700u) % w, py = (shot % 2 ? 200u : 500u) % h;
    ++shot;
    for (unsigned y = py; y < std::min(h, py + 20); ++y)
      for (unsigned x = px; x < std::min(w, px + 12); ++x) pointed[(std::size_t{y} * w + x) * 4] ^= 0xff;
  };
  move_pointer();
  (void)kept.encode(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), pointed, all);

  struct Side {
    const char* name;
    std::function<Bytes()> encode;
    const Bytes* image;
    double best = std::numeric_limits<double>::infinity();
    double best_cpu = std::numeric_limits<double>::infinity();
    std::size_t size = 0;
  } sides[] = {
      {"libpng (level 6, all filters)", [&] { return libpng_encode(w, h, rgba); }, &rgba},
      {"ours, 1 thread", [&] { return *desktop::detail::encode_png(w, h, rgba, 1); }, &rgba},
      {"ours, all threads", [&] { return *desktop::detail::encode_png(w, h, rgba, all); }, &rgba},
      {"ours, kept, pointer moved",
       [&] {
         move_pointer();
         return *kept.encode(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), pointed, all);
       },
       &pointed},
  };
  for (int run = 0; run < runs; ++run)
    for (Side& s : sides) {
      const double cpu0 = cpu_seconds();
      const auto t0 = Clock::now();
      const Bytes png = s.encode();
      s.best = std::min(s.best, std::chrono::duration<double>(Clock::now() - t0).count());
      s.best_cpu = std::min(s.best_cpu, cpu_seconds() - cpu0);
      if (s.size == 0 && !decodes_to(png, *s.image)) {
        std::fprintf(stderr, "%s: the PNG does not decode to the pixels\n", s.name);
        return 1;
      }
      s.size = png.size();
    }
  fmt::print("{}x{} RGBA to PNG, best of {} (the machine is shared: figures are noisy), {} threads at most:\n", w,
             h, runs, all);
  for (const Side& s : sides)
    fmt::print("  {:<30} {:7.2f} ms ({:6.2f} ms of CPU)  {:8} bytes  {:5.2f}x libpng\n", s.name, s.best * 1e3,
               s.best_cpu * 1e3, s.size, sides[0].best / s.best);
}
