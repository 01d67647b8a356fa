// Encodings and RSA: base64 strictness, PEM blocks, keys that other tools accept, digests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/lisp.h"
#include "extensions/crypto/crypt/codec.h"
#include "extensions/crypto/crypt/default_key.h"
#include "extensions/crypto/crypt/rsa.h"
#include "platform/platform.h"

using namespace std::string_literals;

namespace loam::crypt {
namespace {

TEST(Base64, Encode) {
  const std::pair<std::string, const char*> cases[] = {
      {"", ""},        {"a", "YQ=="},       {"ab", "YWI="},
      {"abc", "YWJj"}, {"\0\xff"s, "AP8="}, {"\xfb\xff", "+/8="},
  };
  for (auto& [bytes, text] : cases) EXPECT_EQ(Base64Encode(bytes), text);
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n < 6; ++n) {
    auto back = Base64Decode(Base64Encode(all.substr(n)));
    ASSERT_FALSE(back.err);
    EXPECT_EQ(back.value, all.substr(n));
  }
}

TEST(Base64, DecodeIsStrictAndNamesTheOffset) {
  const std::pair<const char*, const char*> cases[] = {
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"", ""},
      {"YW\r\nJj", "abc"},
      {"YWJj\nYQ==\n", "abca"},
      {"YQ=\n=", "a"},
      {"YQ", "error 2"},    // padding missing
      {"YQ=", "error 3"},   // half the padding
      {"Y===", "error 1"},  // padding after one sextet
      {"=", "error 0"},
      {"Y!Jj", "error 1"},
      {"YQ=x", "error 3"},
      {"YQ==YQ==", "error 4"},  // nothing may follow the padding
      {"YWJj YQ==", "error 4"},
  };
  for (auto [text, expected] : cases) {
    auto r = Base64Decode(text);
    std::string got = r.err ? "error " + std::string(r.err.text()).substr(34) : r.value;
    EXPECT_EQ(got, expected) << text;
  }
  EXPECT_EQ(Base64Decode("YQ").err.text(), "illegal base64 data at input byte 2");
}

TEST(Pem, FirstWellFormedBlock) {
  std::string block = PemEncode("PUBLIC KEY", "\x01\x02\x03"s);
  EXPECT_EQ(block, "-----BEGIN PUBLIC KEY-----\nAQID\n-----END PUBLIC KEY-----\n");
  auto plain = PemDecode("some text first\n" + block + PemEncode("OTHER", "x"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->type, "PUBLIC KEY");
  EXPECT_EQ(plain->der, "\x01\x02\x03"s);
  auto broken = PemDecode("-----BEGIN A-----\n!!!!\n-----END A-----\n" + block);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->type, "PUBLIC KEY");
  auto headers = PemDecode(
      "-----BEGIN X-----\r\nProc-Type: 4,ENCRYPTED\r\n\r\nAQ\r\nID\r\n"
      "-----END X-----\r\n");
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->der, "\x01\x02\x03"s);
  auto empty = PemDecode("-----BEGIN E-----\n-----END E-----\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->der, "");
  EXPECT_FALSE(PemDecode("no pem here"));
  EXPECT_FALSE(PemDecode("x-----BEGIN A-----\nAQID\n-----END A-----\n"));
  EXPECT_FALSE(PemDecode("-----BEGIN A-----\nAQID\n-----END B-----\n"));
  std::string wide(100, 'z');
  std::string lines = PemEncode("T", wide);
  EXPECT_EQ(lines.find('\n', 18), 18u + 64);  // lines of 64 characters
}

std::string scratch(const char* name, const std::string& content) {
  std::string path = platform::TempDir() + "/loam-crypt-" + std::to_string(getpid()) + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class Rsa : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pair = RsaGenerate(2048);
    ASSERT_FALSE(pair.err);
    pub = new std::string(pair.value.first);
    priv = new std::string(pair.value.second);
  }
  static std::string* pub;
  static std::string* priv;
};
std::string* Rsa::pub;
std::string* Rsa::priv;

TEST_F(Rsa, GeneratedPairWorksBothWays) {
  EXPECT_TRUE(pub->starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_TRUE(priv->starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  auto c1 = RsaEncrypt(*pub, "hello");
  auto c2 = RsaEncrypt(*pub, "hello");
  ASSERT_FALSE(c1.err);
  EXPECT_EQ(c1.value.size(), 256u);
  EXPECT_NE(c1.value, c2.value);  // random padding
  auto plain = RsaDecrypt(c1.value, *priv);
  ASSERT_FALSE(plain.err);
  EXPECT_EQ(plain.value, "hello");
  // The public half of the private key is the generated public key.
  auto derived = PublicKeyPem(*priv);
  ASSERT_FALSE(derived.err);
  EXPECT_EQ(derived.value, *pub);
  EXPECT_EQ(PublicKeyPem(*pub).value, *pub);
}

TEST_F(Rsa, PlaintextLimitIsKeySizeMinusEleven) {
  EXPECT_FALSE(RsaEncrypt(*pub, std::string(245, 'x')).err);
  EXPECT_EQ(RsaEncrypt(*pub, std::string(246, 'x')).err.text(),
            "rsa: message too long for RSA key size");
  auto empty = RsaEncrypt(*pub, "");
  ASSERT_FALSE(empty.err);
  EXPECT_EQ(RsaDecrypt(empty.value, *priv).value, "");
}

TEST_F(Rsa, FailuresOfDecryption) {
  auto other = RsaGenerate(1024);
  ASSERT_FALSE(other.err);
  auto c = RsaEncrypt(*pub, "secret");
  EXPECT_EQ(RsaDecrypt(c.value, other.value.second).err.text(), "rsa: decryption error");
  EXPECT_EQ(RsaDecrypt("short", *priv).err.text(), "rsa: decryption error");
  std::string flipped = c.value;
  flipped[100] ^= 1;
  EXPECT_EQ(RsaDecrypt(flipped, *priv).err.text(), "rsa: decryption error");
  EXPECT_EQ(RsaDecrypt(c.value, "no pem here").err.text(), "private key error!");
  // A public key is not a PKCS#1 private key.
  EXPECT_TRUE(RsaDecrypt(c.value, *pub).err.text().starts_with("rsa: cannot parse"));
}

TEST_F(Rsa, FixedMessagesAndParseErrors) {
  EXPECT_EQ(PublicKeyPem("no pem here").err.text(), "pem decode error");
  EXPECT_EQ(RsaEncrypt("no pem here", "x").err.text(), "public key error");
  std::string junk = PemEncode("RSA PRIVATE KEY", "junk");
  EXPECT_TRUE(PublicKeyPem(junk).err.text().starts_with("rsa: cannot parse PKCS#1"));
  std::string junkPublic = PemEncode("PUBLIC KEY", "junk");
  EXPECT_TRUE(RsaEncrypt(junkPublic, "x").err.text().starts_with("rsa: cannot parse public"));
  EXPECT_TRUE(RsaGenerate(16).err.text().starts_with("rsa: key generation failed"));
  EXPECT_TRUE(RsaGenerate(-1).err);
}

// Keys and ciphertexts are in the standard formats another implementation reads.
TEST_F(Rsa, InteroperatesWithTheOpensslTool) {
  std::string key = scratch("priv.pem", *priv);
  EXPECT_NE(run("openssl rsa -in " + key + " -check -noout").find("RSA key ok"), std::string::npos);
  std::string cipher = scratch("cipher.bin", RsaEncrypt(*pub, "interop").value);
  EXPECT_EQ(run("openssl pkeyutl -decrypt -pkeyopt rsa_padding_mode:pkcs1 -inkey " + key + " -in " +
                cipher),
            "interop");
  std::string ec =
      run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 | "
          "openssl pkey -pubout");
  EXPECT_EQ(RsaEncrypt(ec, "x").err.text(), "rsa: not an RSA public key");
  std::remove(key.c_str());
  std::remove(cipher.c_str());
}

TEST(DefaultRsaKey, ReadFromTheFileNamedByTheSetting) {
  unsetenv(kDefaultRsaKeyVariable);
  EXPECT_EQ(DefaultRsaKey().value, "");
  std::string path = scratch("default.pem", "PEM TEXT");
  setenv(kDefaultRsaKeyVariable, path.c_str(), 1);
  EXPECT_EQ(DefaultRsaKey().value, "PEM TEXT");
  std::remove(path.c_str());
  EXPECT_TRUE(DefaultRsaKey().err.text().starts_with("open " + path));
  unsetenv(kDefaultRsaKeyVariable);
}

// rsa-encrypt without a key encrypts for the default key's public half.
TEST_F(Rsa, DefaultKeyServesRsaEncrypt) {
  Lisp* env = NewLisp("default-key");
  env->bind(Sym::Intern("priv"), Token::MakeString(*priv));
  unsetenv(kDefaultRsaKeyVariable);
  EXPECT_EQ(env->Eval("(rsa-encrypt \"x\")").err.text(),
            "pem decode error\n    (rsa-encrypt \"x\")");
  std::string path = scratch("default-priv.pem", *priv);
  setenv(kDefaultRsaKeyVariable, path.c_str(), 1);
  auto plain = env->Eval("(rsa-decrypt (rsa-encrypt \"via default\") priv)");
  unsetenv(kDefaultRsaKeyVariable);
  std::remove(path.c_str());
  ASSERT_FALSE(plain.err) << plain.err.text();
  EXPECT_EQ(plain.value.text(), "via default");
}

TEST(Digest, KnownValues) {
  EXPECT_EQ(Md5Hex("").value, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Sha1Hex("").value, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  std::string fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(Md5Hex(fox).value, "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(Sha1Hex(fox).value, "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12");
  EXPECT_EQ(Md5Hex("\0"s).value, "93b885adfe0da089cdf634904fd59f71");
}

}  // namespace
}  // namespace loam::crypt
