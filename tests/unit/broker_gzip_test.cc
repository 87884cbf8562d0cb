#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <string>

#include "broker/gzip.h"

namespace {

using broker::GzipInflater;
using State = broker::GzipInflater::State;

// `plain` as one gzip member, compressed `repeat` times over (so that a huge
// output needs no huge input buffer).
std::string gzipOf(std::string_view plain, int repeat = 1) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                         Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out;
  unsigned char buffer[64 * 1024];
  for (int i = 0; i < repeat; ++i) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    const int flush = i + 1 == repeat ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      stream.next_out = buffer;
      stream.avail_out = sizeof buffer;
      rc = deflate(&stream, flush);
      out.append(reinterpret_cast<char*>(buffer), sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&stream);
  return out;
}

struct Inflated {
  std::string output;
  State state;
  bool complete;
};

Inflated inflateInPieces(std::string_view compressed, std::size_t pieceSize) {
  GzipInflater inflater;
  Inflated result{};
  const GzipInflater::Consumer collect = [&](std::string_view piece) {
    result.output.append(piece);
    return true;
  };
  for (std::size_t at = 0; at < compressed.size(); at += pieceSize) {
    inflater.write(compressed.substr(at, pieceSize), collect);
  }
  result.state = inflater.state();
  result.complete = inflater.complete();
  return result;
}

std::string samplePayload() {
  std::string plain = R"({"status":"ok","data":{"domains":[)";
  for (int i = 0; i < 5000; ++i) plain += "\"d" + std::to_string(i * 7919 % 10007) + ".example\",";
  plain += R"("last.example"]}})";
  return plain;
}

TEST(GzipInflater, RoundTripsWhateverThePieceSize) {
  const std::string plain = samplePayload();
  const std::string compressed = gzipOf(plain);
  for (std::size_t pieceSize :
       {std::size_t{1}, std::size_t{7}, std::size_t{4096}, compressed.size()}) {
    const Inflated got = inflateInPieces(compressed, pieceSize);
    EXPECT_EQ(got.output, plain) << pieceSize;
    EXPECT_TRUE(got.complete) << pieceSize;
  }
}

TEST(GzipInflater, DeliversAllOutputOfInputThatExpandsALot) {
  // 1 MiB of spaces from about a kilobyte: most output comes after the input is
  // used up, and must still come out before more input arrives.
  const std::string plain = std::string(1 << 20, ' ') + R"({"status":"ok"})";
  const std::string compressed = gzipOf(plain);
  ASSERT_LT(compressed.size(), 4096u);
  const Inflated got = inflateInPieces(compressed, compressed.size());
  EXPECT_EQ(got.output.size(), plain.size());
  EXPECT_TRUE(got.complete);
}

TEST(GzipInflater, ReadsConcatenatedMembers) {
  const std::string compressed = gzipOf(R"({"status":)") + gzipOf(R"("ok"})");
  const Inflated got = inflateInPieces(compressed, 5);
  EXPECT_EQ(got.output, R"({"status":"ok"})");
  EXPECT_TRUE(got.complete);
}

TEST(GzipInflater, EndsOutputOnCorruptOrTruncatedInput) {
  const std::string plain = samplePayload();
  const std::string compressed = gzipOf(plain);

  std::string corrupt = compressed;
  corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
  std::string badChecksum = compressed;
  badChecksum[badChecksum.size() - 6] = static_cast<char>(badChecksum[badChecksum.size() - 6] ^ 1);
  struct Case {
    std::string name, input;
    State state;
  };
  const Case cases[] = {
      {"not gzip", R"({"status":"ok"})", State::broken},
      {"corrupt", corrupt, State::broken},
      {"bad checksum", badChecksum, State::broken},
      {"truncated trailer", compressed.substr(0, compressed.size() - 4), State::reading},
      {"truncated data", compressed.substr(0, compressed.size() / 2), State::reading},
      {"garbage after a member", compressed + "\r\n", State::broken},
  };
  for (const auto& c : cases) {
    for (std::size_t pieceSize : {std::size_t{3}, c.input.size()}) {
      const Inflated got = inflateInPieces(c.input, pieceSize);
      EXPECT_EQ(got.state, c.state) << c.name;
      EXPECT_FALSE(got.complete) << c.name;
      if (c.name == "garbage after a member") {
        EXPECT_EQ(got.output, plain);
      }
    }
  }
}

// zlib's allocations, failing once `allowed` of them have succeeded.
struct AllocationBudget {
  int allowed;
  static voidpf allocate(voidpf opaque, uInt items, uInt size) {
    auto* budget = static_cast<AllocationBudget*>(opaque);
    if (budget->allowed-- <= 0) return nullptr;
    return std::calloc(items, size);
  }
  static void release(voidpf, voidpf address) { std::free(address); }
};

TEST(GzipInflater, ToldOutOfMemoryApartFromBrokenInput) {
  const std::string compressed = gzipOf(samplePayload());
  // zlib allocates its state when it starts and its window after the first output.
  for (int allowed : {0, 1}) {
    AllocationBudget budget{allowed};
    GzipInflater inflater({&AllocationBudget::allocate, &AllocationBudget::release, &budget});
    EXPECT_EQ(inflater.write(compressed, [](std::string_view) { return true; }), State::outOfMemory)
        << allowed;
    EXPECT_FALSE(inflater.complete()) << allowed;
  }
  AllocationBudget plenty{100};
  GzipInflater inflater({&AllocationBudget::allocate, &AllocationBudget::release, &plenty});
  EXPECT_EQ(inflater.write(compressed, [](std::string_view) { return true; }), State::ended);
}

TEST(GzipInflater, StopsInflatingWhenTheConsumerHasEnough) {
  // 64 MiB of zeros after the answer, in well under a megabyte of input.
  const std::string chunk = R"({"status":"ok"})" + std::string(1 << 20, '\0');
  const std::string compressed = gzipOf(chunk, 64);
  GzipInflater inflater;
  std::size_t delivered = 0;
  int calls = 0;
  const State state = inflater.write(compressed, [&](std::string_view piece) {
    delivered += piece.size();
    ++calls;
    return false;
  });
  EXPECT_EQ(state, State::stopped);
  EXPECT_EQ(calls, 1);
  EXPECT_LE(delivered, 64u * 1024);
  // Input after the stop is ignored.
  EXPECT_EQ(inflater.write(compressed, [](std::string_view) { return true; }), State::stopped);
}

}  // namespace
