// SHA-256 against the FIPS 180-4 example messages and, over random buffers of many lengths fed
// in uneven pieces, against the host's sha256sum.
#include "module/core/Sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sim/report/Report.h"

namespace {

std::string Digest(const void* data, size_t length, size_t piece = SIZE_MAX) {
  Sha256Context context;
  Sha256Init(&context);
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t done = 0; done < length;) {
    const size_t take = std::min(piece, length - done);
    Sha256Update(&context, bytes + done, take);
    done += take;
  }
  UINT8 digest[kSha256DigestSize];
  Sha256Final(&context, digest);
  return sim::HexBytes(digest, sizeof(digest));
}

std::string Digest(const std::string& text) { return Digest(text.data(), text.size()); }

TEST(Sha256, Fips180ExampleMessages) {
  EXPECT_EQ(Digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Digest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  const std::string million(1000000, 'a');
  EXPECT_EQ(Digest(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // The same million bytes in pieces that straddle block boundaries.
  EXPECT_EQ(Digest(million.data(), million.size(), 997),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(Digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, MatchesTheHostsSha256sumOverRandomBuffers) {
  char dir_template[] = "/tmp/sha256-test-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  ASSERT_NE(dir, nullptr);
  // Lengths around the padding edges (55/56 bytes leave room for the length or not, 63..65
  // cross a block) and a spread of others.
  std::vector<size_t> lengths = {0,   1,   54,   55,   56,   57,   63,   64,  65,
                                 111, 112, 119,  120,  127,  128,  129,  191, 192,
                                 255, 256, 1000, 4095, 4096, 4097, 65537};
  std::mt19937 random(0x5EED);
  for (int i = 0; i < 24; ++i) lengths.push_back(random() % 3000);
  std::vector<std::string> ours;
  std::string command = "cd " + std::string(dir) + " && sha256sum";
  for (size_t i = 0; i < lengths.size(); ++i) {
    std::vector<uint8_t> buffer(lengths[i]);
    for (uint8_t& b : buffer) b = static_cast<uint8_t>(random());
    const std::string name = "b" + std::to_string(i);
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(buffer.data()),
               static_cast<std::streamsize>(buffer.size()));
    // Fed in pieces of 1..70 bytes, so every split of a block is exercised somewhere.
    ours.push_back(Digest(buffer.data(), buffer.size(), 1 + i % 70));
    command += " " + name;
  }
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char line[256];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) output += line;
  ASSERT_EQ(pclose(pipe), 0) << "sha256sum failed";
  std::istringstream in(output);
  for (size_t i = 0; i < lengths.size(); ++i) {
    std::string theirs, name;
    ASSERT_TRUE(in >> theirs >> name);
    EXPECT_EQ(ours[i], theirs) << "length " << lengths[i];
  }
  std::system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace
