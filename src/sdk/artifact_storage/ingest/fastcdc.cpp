/*
 * Cuts content into chunks with a gear rolling hash, in the manner of FastCDC. FastCdc::create
 * checks the three sizes and derives two cut masks from the average size. cut finds where the next
 * chunk ends in a buffer, using one mask before the average size and the other after it.
 * StreamChunker keeps a buffer that a reader fills up to max bytes past the unread start, and it
 * hands out one chunk per next call. Each chunk is a view into that buffer.
 */
#include "sdk/artifact_storage/ingest/fastcdc.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace corvinthal::artifact_storage::ingest {

// Holds one 64-bit value per byte value, which is added into the rolling hash as that byte goes
// in. Every cut point, and so every chunk hash, depends on these exact values.
const std::array<std::uint64_t, 256> GEAR = {
    0x3b5d3c7d207e37dc, 0x784d68ba91123086, 0xcd52880f882e7298, 0xeacf8e4e19fdcca7,
    0xc31f385dfbd1632b, 0x1d5f27001e25abe6, 0x83130bde3c9ad991, 0xc4b225676e9b7649,
    0xaa329b29e08eb499, 0xb67fcbd21e577d58, 0x0027baaada2acf6b, 0xe3ef2d5ac73c2226,
    0x0890f24d6ed312b7, 0xa809e036851d7c7e, 0xf0a6fe5e0013d81b, 0x1d026304452cec14,
    0x03864632648e248f, 0xcdaacf3dcd92b9b4, 0xf5e012e63c187856, 0x8862f9d3821c00b6,
    0xa82f7338750f6f8a, 0x1e583dc6c1cb0b6f, 0x7a3145b69743a7f1, 0xabb20fee404807eb,
    0xb14b3cfe07b83a5d, 0xb9dc27898adb9a0f, 0x3703f5e91baa62be, 0xcf0bb866815f7d98,
    0x3d9867c41ea9dcd3, 0x1be1fa65442bf22c, 0x14300da4c55631d9, 0xe698e9cbc6545c99,
    0x4763107ec64e92a5, 0xc65821fc65696a24, 0x76196c064822f0b7, 0x485be841f3525e01,
    0xf652bc9c85974ff5, 0xcad8352face9e3e9, 0x2a6ed1dceb35e98e, 0xc6f483badc11680f,
    0x3cfd8c17e9cf12f1, 0x89b83c5e2ea56471, 0xae665cfd24e392a9, 0xec33c4e504cb8915,
    0x3fb9b15fc9fe7451, 0xd7fd1fd1945f2195, 0x31ade0853443efd8, 0x255efc9863e1e2d2,
    0x10eab6008d5642cf, 0x46f04863257ac804, 0xa52dc42a789a27d3, 0xdaaadf9ce77af565,
    0x6b479cd53d87febb, 0x6309e2d3f93db72f, 0xc5738ffbaa1ff9d6, 0x6bd57f3f25af7968,
    0x67605486d90d0a4a, 0xe14d0b9663bfbdae, 0xb7bbd8d816eb0414, 0xdef8a4f16b35a116,
    0xe7932d85aaaffed6, 0x08161cbae90cfd48, 0x855507beb294f08b, 0x91234ea6ffd399b2,
    0xad70cf4b2435f302, 0xd289a97565bc2d27, 0x8e558437ffca99de, 0x96d2704b7115c040,
    0x0889bbcdfc660e41, 0x5e0d4e67dc92128d, 0x72a9f8917063ed97, 0x438b69d409e016e3,
    0xdf4fed8a5d8a4397, 0x00f41dcf41d403f7, 0x4814eb038e52603f, 0x9dafbacc58e2d651,
    0xfe2f458e4be170af, 0x4457ec414df6a940, 0x06e62f1451123314, 0xbd1014d173ba92cc,
    0xdef318e25ed57760, 0x9fea0de9dfca8525, 0x459de1e76c20624b, 0xaeec189617e2d666,
    0x126a2c06ab5a83cb, 0xb1321532360f6132, 0x65421503dbb40123, 0x2d67c287ea089ab3,
    0x6c93bff5a56bd6b6, 0x4ffb2036cab6d98d, 0xce7b785b1be7ad4f, 0xedb42ef6189fd163,
    0xdc905288703988f6, 0x365f9c1d2c691884, 0xc640583680d99bfe, 0x3cd4624c07593ec6,
    0x7f1ea8d85d7c5805, 0x014842d480b57149, 0x0b649bcb5a828688, 0xbcd5708ed79b18f0,
    0xe987c862fbd2f2f0, 0x982731671f0cd82c, 0xbaf13e8b16d8c063, 0x8ea3109cbd951bba,
    0xd141045bfb385cad, 0x2acbc1a0af1f7d30, 0xe6444d89df03bfdf, 0xa18cc771b8188ff9,
    0x9834429db01c39bb, 0x214add07fe086a1f, 0x8f07c19b1f6b3ff9, 0x56a297b1bf4ffe55,
    0x94d558e493c54fc7, 0x40bfc24c764552cb, 0x931a706f8a8520cb, 0x32229d322935bd52,
    0x2560d0f5dc4fefaf, 0x9dbcc48355969bb6, 0x0fd81c3985c0b56a, 0xe03817e1560f2bda,
    0xc1bb4f81d892b2d5, 0xb0c4864f4e28d2d7, 0x3ecc49f9d9d6c263, 0x51307e99b52ba65e,
    0x8af2b688da84a752, 0xf5d72523b91b20b6, 0x6d95ff1ff4634806, 0x562f21555458339a,
    0xc0ce47f889336346, 0x487823e5089b40d8, 0xe4727c7ebc6d9592, 0x5a8f7277e94970ba,
    0xfca2f406b1c8bb50, 0x5b1f8a95f1791070, 0xd304af9fc9028605, 0x5440ab7fc930e748,
    0x312d25fbca2ab5a1, 0x10f4a4b234a4d575, 0x90301d55047e7473, 0x3b6372886c61591e,
    0x293402b77c444e06, 0x451f34a4d3e97dd7, 0x3158d814d81bc57b, 0x034942425b9bda69,
    0xe2032ff9e532d9bb, 0x62ae066b8b2179e5, 0x9545e10c2f8d71d8, 0x7ff7483eb2d23fc0,
    0x00945fcebdc98d86, 0x8764bbbe99b26ca2, 0x1b1ec62284c0bfc3, 0x58e0fcc4f0aa362b,
    0x5f4abefa878d458d, 0xfd74ac2f9607c519, 0xa4e3fb37df8cbfa9, 0xbf697e43cac574e5,
    0x86f14a3f68f4cd53, 0x24a23d076f1ce522, 0xe725cd8048868cc8, 0xbf3c729eb2464362,
    0xd8f6cd57b3cc1ed8, 0x6329e52425541577, 0x62aa688ad5ae1ac0, 0x0a242566269bf845,
    0x168b1a4753aca74b, 0xf789afefff2e7e3c, 0x6c3362093b6fccdb, 0x4ce8f50bd28c09b2,
    0x006a2db95ae8aa93, 0x975b0d623c3d1a8c, 0x18605d3935338c5b, 0x5bb6f6136cad3c71,
    0x0f53a20701f8d8a6, 0xab8c5ad2e7e93c67, 0x40b5ac5127acaa29, 0x8c7bf63c2075895f,
    0x78bd9f7e014a805c, 0xb2c9e9f4f9c8c032, 0xefd6049827eb91f3, 0x2be459f482c16fbd,
    0xd92ce0c5745aaa8c, 0x0aaa8fb298d965b9, 0x2b37f92c6c803b15, 0x8c54a5e94e0f0e78,
    0x95f9b6e90c0a3032, 0xe7939faa436c7874, 0xd16bfe8f6a8a40c9, 0x44982b86263fd2fa,
    0xe285fb39f984e583, 0x779a8df72d7619d3, 0xf2d79a8de8d5dd1e, 0xd1037354d66684e2,
    0x004c82a4e668a8e5, 0x31d40a7668b044e6, 0xd70578538bd02c11, 0xdb45431078c5f482,
    0x977121bb7f6a51ad, 0x73d5ccbd34eff8dd, 0xe437a07d356e17cd, 0x47b2782043c95627,
    0x9fb251413e41d49a, 0xccd70b60652513d3, 0x1c95b31e8a1b49b2, 0xcae73dfd1bcb4c1b,
    0x34d98331b1f5b70f, 0x784e39f22338d92f, 0x18613d4a064df420, 0xf1d8dae25f0bcebe,
    0x33f77c15ae855efc, 0x3c88b3b912eb109c, 0x956a2ec96bafeea5, 0x1aa005b5e0ad0e87,
    0x5500d70527c4bb8e, 0xe36c57196421cc44, 0x13c4d286cc36ee39, 0x5654a23d818b2a81,
    0x77b1dc13d161abdc, 0x734f44de5f8d5eb5, 0x60717e174a6c89a2, 0xd47d9649266a211e,
    0x5b13a4322bb69e90, 0xf7669609f8b5fc3c, 0x21e6ac55bedcdac9, 0x9b56b62b61166dea,
    0xf48f66b939797e9c, 0x35f332f9c0e6ae9a, 0xcc733f6a9a878db0, 0x3da161e41cc108c2,
    0xb7d74ae535914d51, 0x4d493b0b11d36469, 0xce264d1dfba9741a, 0xa9d1f2dc7436dc06,
    0x70738016604c2a27, 0x231d36e96e93f3d5, 0x7666881197838d19, 0x4a2a83090aaad40c,
    0xf1e761591668b35d, 0x7363236497f730a7, 0x301080e37379dd4d, 0x502dea2971827042,
    0xc2c5eb858f32625f, 0x786afb9edfafbdff, 0xdaee0d868490b2a4, 0x617366b3268609f6,
    0xae0e35a0fe46173e, 0xd1a07de93e824f11, 0x079b8b115ea4cca8, 0x93a99274558faebb,
    0xfb1e6e22e08a03b3, 0xea635fdba3698dd0, 0xcf53659328503a5c, 0xcde3b31e6fd5d780,
    0x8e3e4221d3614413, 0xef14d0d86bf1a22c, 0xe1d830d3f16c5ddb, 0xaabd2b2a451504e1,
};

namespace {
// Returns each entry shifted left by one, the form that the first byte of a two-byte step needs in
// scan.
constexpr std::array<std::uint64_t, 256> shifted(const std::array<std::uint64_t, 256>& t) {
  std::array<std::uint64_t, 256> out{};
  for (std::size_t i = 0; i < t.size(); ++i) out[i] = t[i] << 1;
  return out;
}
}  // namespace

// Built once, from GEAR, when the module loads, so the two tables always agree.
const std::array<std::uint64_t, 256> GEAR_LS = shifted(GEAR);

// Cut masks indexed by a bit count; create reads the entries one above and one below the average
// size's bit count.
const std::array<std::uint64_t, 26> MASKS = {
    0x0000000000000000,
    0x0000000000000000,
    0x0000000000000000,
    0x0000000000000000,
    0x0000000000000000,
    0x0000000001804110,
    0x0000000001803110,
    0x0000000018035100,
    0x0000001800035300,
    0x0000019000353000,
    0x0000590003530000,
    0x0000d90003530000,
    0x0000d90103530000,
    0x0000d90303530000,
    0x0000d90313530000,
    0x0000d90f03530000,
    0x0000d90303537000,
    0x0000d90703537000,
    0x0000d90707537000,
    0x0000d91707537000,
    0x0000d91747537000,
    0x0000d91767537000,
    0x0000d93767537000,
    0x0000d93777537000,
    0x0000d93777577000,
    0x0000db3777577000,
};

std::uint32_t FastCdc::bits_for(std::uint32_t avg_size) {
  // Gives the nearest whole power of two. An average of 16384 gives log2 14 and so 14; 12000 gives
  // about 13.55, which rounds to 14; 10000 gives about 13.29, which rounds to 13.
  return static_cast<std::uint32_t>(std::round(std::log2(static_cast<double>(avg_size))));
}

Result<FastCdc, std::string> FastCdc::create(std::uint64_t min_size, std::uint64_t avg_size,
                                             std::uint64_t max_size) {
  struct Bound {
    bool ok;
    const char* text;
  };
  const Bound bounds[] = {
      {min_size >= MINIMUM_MIN, "assertion failed: min_size >= MINIMUM_MIN"},
      {min_size <= MINIMUM_MAX, "assertion failed: min_size <= MINIMUM_MAX"},
      {avg_size >= AVERAGE_MIN, "assertion failed: avg_size >= AVERAGE_MIN"},
      {avg_size <= AVERAGE_MAX, "assertion failed: avg_size <= AVERAGE_MAX"},
      {max_size >= MAXIMUM_MIN, "assertion failed: max_size >= MAXIMUM_MIN"},
      {max_size <= MAXIMUM_MAX, "assertion failed: max_size <= MAXIMUM_MAX"},
  };
  // The bounds are checked in the order listed, and the first one that fails is the only one
  // reported.
  for (const auto& b : bounds)
    if (!b.ok) return fail(std::string(b.text));

  FastCdc c;
  c.min_ = static_cast<std::uint32_t>(min_size);
  c.avg_ = static_cast<std::uint32_t>(avg_size);
  c.max_ = static_cast<std::uint32_t>(max_size);
  // Worked example: an average of 16384 gives bits_ 14, so mask_s_ is MASKS[15] and mask_l_ is
  // MASKS[13].
  c.bits_ = bits_for(c.avg_);
  c.mask_s_ = MASKS[c.bits_ + 1];
  c.mask_l_ = MASKS[c.bits_ - 1];
  // The shifted masks test the hash halfway through a two-byte step, where it stands shifted left
  // by one.
  c.mask_s_ls_ = c.mask_s_ << 1;
  c.mask_l_ls_ = c.mask_l_ << 1;
  return c;
}

namespace {

// Rolls the gear hash over the two-byte steps [i, limit) and returns the
// cut position, or 0 when none was found (a cut is never at 0: i starts at
// min / 2 >= 32). The only branches per step are the two cut tests.
inline std::size_t scan(const std::uint8_t* data, std::size_t& i, std::size_t limit,
                        std::uint64_t& hash, std::uint64_t mask, std::uint64_t mask_ls) {
  std::uint64_t h = hash;
  for (; i < limit; ++i) {
    const std::size_t a = 2 * i;
    // Two gear steps are folded into one here. ((h << 1) + GEAR[x]) << 1 equals (h << 2) +
    // GEAR_LS[x], so after the first byte h holds the one-step hash shifted left by one, and
    // mask_ls tests it.
    h = (h << 2) + GEAR_LS[data[a]];
    if ((h & mask_ls) == 0) return a;
    // Adding GEAR of the second byte completes the second step, (H << 1) + GEAR[y], so h is the
    // plain hash again and the plain mask tests it. Each returned position is the chunk's length.
    h += GEAR[data[a + 1]];
    if ((h & mask) == 0) return a + 1;
  }
  // The hash is saved only when no cut was found, and i moves on in place. The second scan
  // therefore carries the same rolling hash on from where the first one stopped.
  hash = h;
  return 0;
}

}  // namespace

std::size_t FastCdc::cut(const std::uint8_t* data, std::size_t n) const {
  // Look at max bytes at most, as a stream buffered in a window of max
  // bytes would.
  n = std::min<std::size_t>(n, max_);
  // A buffer no longer than min becomes one whole chunk, which is how the tail of a stream ends as
  // a short last chunk.
  if (n <= min_) return n;
  const std::size_t end = n;
  // Trace with min 4096, avg 16384, max 65536 and n 100000: n is capped at 65536. Steps 2048 to
  // 8191 cover bytes 4096 to 16383 with mask_s_, steps 8192 to 32767 cover bytes up to 65535 with
  // mask_l_, and with no cut the result is 65536.
  const std::size_t center = std::min<std::size_t>(avg_, n);
  std::uint64_t hash = 0;
  // The bytes before min are never hashed, so the hash starts from 0 at the min position of every
  // chunk.
  std::size_t i = min_ / 2;
  if (std::size_t at = scan(data, i, center / 2, hash, mask_s_, mask_s_ls_)) return at;
  if (std::size_t at = scan(data, i, end / 2, hash, mask_l_, mask_l_ls_)) return at;
  return end;
}

StreamChunker::StreamChunker(const FastCdc& cdc, ChunkReader reader, std::uint64_t size_hint)
    : cdc_(cdc), reader_(std::move(reader)) {
  // Two windows let the chunker move leftovers to the front at most once per
  // window of content; a short stream needs one slot past its end to see it.
  const std::uint64_t full = 2 * static_cast<std::uint64_t>(cdc.max_size());
  // For example, a 1000-byte hint with max 65536 allocates 1001 bytes. After reading 1000 bytes
  // there is still room, so the next read returns 0 and marks the end without growing the buffer.
  // Any hint of 131072 or more allocates 131072 bytes.
  allocate(static_cast<std::size_t>(size_hint < full ? size_hint + 1 : full));
}

void StreamChunker::allocate(std::size_t size) {
  // Not value-initialised: the buffer is only ever read where it was filled.
  auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  // Only the unread bytes [start_, end_) are kept, at the front of the new buffer.
  if (end_ > start_) std::memcpy(grown.get(), buf_.get() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
  buf_ = std::move(grown);
  size_ = size;
}

Result<void, IoError> StreamChunker::fill() {
  const std::size_t want = cdc_.max_size();
  // The loop reads until max bytes wait unread or the reader has ended, so cut always sees a full
  // window except at the tail.
  while (!eof_ && end_ - start_ < want) {
    if (end_ == size_) {
      if (start_ > 0) {
        // Unread bytes move to the front to reuse the consumed space before the buffer grows.
        std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      // A stream longer than its hint.
      if (end_ == size_) allocate(2 * want);
    }
    // The reader gets the free tail of the buffer and returns the number of bytes it read; a
    // return of 0 marks the end of the stream.
    auto r = reader_(buf_.get() + end_, size_ - end_);
    if (!r.ok()) return fail(std::move(r).error());
    if (*r == 0) eof_ = true;
    end_ += *r;
    // read_ totals every byte read, across compactions and growth.
    read_ += *r;
  }
  return {};
}

Result<std::span<const std::uint8_t>, IoError> StreamChunker::next() {
  if (auto r = fill(); !r.ok()) return fail(std::move(r).error());
  // An empty span means the stream is used up.
  if (end_ == start_) return std::span<const std::uint8_t>{};
  const std::size_t n = cdc_.cut(buf_.get() + start_, end_ - start_);
  // The span points into buf_. The next call may move or replace that buffer, so the chunk must be
  // used before next is called again.
  std::span<const std::uint8_t> chunk(buf_.get() + start_, n);
  start_ += n;
  return chunk;
}

}  // namespace corvinthal::artifact_storage::ingest
