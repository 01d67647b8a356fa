// BLAKE2s-256 against RFC 7693 and the reference known-answer vectors (key 00..1f,
// message 00 01 02 ... of each length), crossing the 64-byte block boundary.
#include <gtest/gtest.h>

#include <string>

#include "extensions/crypto/blake2s/blake2s.h"
#include "extensions/crypto/crypt/codec.h"

namespace loam::blake2s {
namespace {

std::string counting(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

std::string hex(std::string_view data, std::string_view key = {}) {
  auto d = Hash256(data, key);
  if (d.err) return "error: " + std::string(d.err.text());
  return crypt::HexEncode(std::string_view(reinterpret_cast<const char*>(d.value.data()), 32));
}

TEST(Blake2s, UnkeyedRfc7693) {
  EXPECT_EQ(hex("abc"), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(hex(""), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
}

TEST(Blake2s, KeyedKnownAnswers) {
  const std::pair<size_t, const char*> cases[] = {
      {0, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
      {1, "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1"},
      {63, "c65382513f07460da39833cb666c5ed82e61b9e998f4b0c4287cee56c3cc9bcd"},
      {64, "8975b0577fd35566d750b362b0897a26c399136df07bababbde6203ff2954ed4"},
      {65, "21fe0ceb0052be7fb0f004187cacd7de67fa6eb0938d927677f2398c132317a8"},
      {255, "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd"},
  };
  for (auto [n, expected] : cases) EXPECT_EQ(hex(counting(n), counting(32)), expected) << n;
}

TEST(Blake2s, KeyLengths) {
  EXPECT_EQ(hex("hello", "k"), "99efa56521fb5c439eb7557ad58ac3e103e3c66aa6b01d86a88136903bced4c7");
  EXPECT_EQ(hex("abc", ""), hex("abc"));
  EXPECT_EQ(hex("abc", counting(33)), "error: blake2s: key longer than 32 bytes");
}

}  // namespace
}  // namespace loam::blake2s
