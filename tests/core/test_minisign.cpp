/*
 * Signs one file with freshly made keys and checks that verification accepts the right key and
 * refuses everything else. The fixture writes the artifact before each test, and its verify helper
 * runs each signature through the same encoded entry point. The failing cases share that intact
 * artifact, so the steps that damage or delete it come last.
 */
#include <gtest/gtest.h>

#include "core/minisign.h"
#include "support/minisign_keys.h"
#include "support/temp_home.h"

namespace parloom::core::minisign {
namespace {

using parloom::testing::base64;
using parloom::testing::MinisignKey;

struct Minisign : ::testing::Test {
  testing::TempHome home;
  std::filesystem::path artifact;

  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body does not run, so no test signs without the
    // tool.
    if (!testing::have_minisign()) GTEST_SKIP() << "minisign is not installed";
    artifact = home.write("artifact.tar.gz", std::string(100000, 'x') + "end");
  }

  // The signature is encoded here but the key is passed on as given, so callers hand over a key
  // that is already base64.
  std::expected<void, std::string> verify(const std::string& signature, const std::string& key) const {
    return verify_file_encoded(artifact, base64(signature), key);
  }
};

// Changes the line `index` of a signature file.
std::string with_line(const std::string& signature, std::size_t index, const std::string& line) {
  // Lines count from 0, so 1 is the signature and 2 the trusted comment; at() throws if the index
  // is past the end.
  std::vector<std::string> lines;
  std::istringstream in(signature);
  for (std::string each; std::getline(in, each);) lines.push_back(each);
  lines.at(index) = line;
  std::string out;
  for (const auto& each : lines) out += each + "\n";
  return out;
}

TEST_F(Minisign, BothFormsOfTheRightKeyPass) {
  const MinisignKey key(home.path() / "keys", "release");
  for (const bool legacy : {false, true}) {
    const std::string signature = key.sign(artifact, legacy);
    // Both searches give the first line break only if the second line starts with the expected
    // letters, the base64 of "Ed" (legacy) or "ED".
    EXPECT_EQ(signature.find(legacy ? "\nRW" : "\nRU"), signature.find('\n')) << "the algorithm the test means";
    EXPECT_TRUE(verify(signature, key.public_key())) << (legacy ? "legacy" : "prehashed");
  }
}

TEST_F(Minisign, AnythingChangedFails) {
  const MinisignKey key(home.path() / "keys", "release");
  const MinisignKey other(home.path() / "keys", "other");
  const std::string prehashed = key.sign(artifact);
  const std::string legacy = key.sign(artifact, true);
  const std::string other_signature = other.sign(artifact);

  // The same signature body under another key's id: the ids decide before any key is tried.
  const auto body_of = [](const std::string& signature) {
    std::istringstream in(signature);
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    return line;
  };
  // The decoded line is 2 algorithm bytes, 8 key id bytes, then the signature. Characters 3 to 12
  // carry bits 18 to 77, which lie wholly inside the id (bits 16 to 79), so algorithm and
  // signature stay intact.
  std::string swapped_id = body_of(prehashed);
  swapped_id.replace(3, 10, body_of(other_signature).substr(3, 10));

  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"another key's signature", other_signature, key.public_key()},
      {"another key id", with_line(prehashed, 1, swapped_id), key.public_key()},
      {"a changed trusted comment", with_line(prehashed, 2, "trusted comment: release2"), key.public_key()},
      {"a changed legacy trusted comment", with_line(legacy, 2, "trusted comment: x"), key.public_key()},
      {"garbage", "not a signature at all\n", key.public_key()},
      {"a truncated file", prehashed.substr(0, prehashed.size() / 2), key.public_key()},
      {"no key", prehashed, ""},
      {"a key that is not one", prehashed, base64("untrusted comment: x\nAAAA\n")},
  };
  for (const auto& [what, signature, public_key] : cases) {
    const auto result = verify(signature, public_key);
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error(), "update signature verification failed") << what;
  }

  // Called directly because the helper would encode the text into valid base64.
  EXPECT_FALSE(verify_file_encoded(artifact, "%%%", key.public_key())) << "a signature that is not base64";
  for (const auto& signature : {prehashed, legacy}) {
    // Same length, last byte changed, so only the content can give it away.
    home.write("artifact.tar.gz", std::string(100000, 'x') + "enD");
    EXPECT_FALSE(verify(signature, key.public_key())) << "one changed byte";
  }
  std::filesystem::remove(artifact);
  EXPECT_FALSE(verify(prehashed, key.public_key())) << "a missing file";
}

}  // namespace
}  // namespace parloom::core::minisign
