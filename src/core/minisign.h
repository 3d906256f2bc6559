// Checks a file against a minisign signature with a known public key: the prehashed form ("ED",
// which signs the BLAKE2b-512 of the file and is read in pieces, so any size costs the same
// memory) and the legacy one ("Ed", which signs the file itself). Both the signature of the file
// and the global signature over it and its trusted comment must hold.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace parloom::core::minisign {

// The one text every failure gives: which part did not hold is nobody's business but the signer's.
inline constexpr std::string_view failure_text = "update signature verification failed";

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// `encoded` is the base64 text of a whole public-key file (comment line and key line).
std::expected<PublicKey, std::string> parse_public_key(std::string_view encoded);

// `signature_file` is the text of a .minisig file (four lines). Reads `file` once.
std::expected<void, std::string> verify_file(const std::filesystem::path& file,
                                             std::string_view signature_file, const PublicKey& key);

// The same with both given as base64 of their files, as a release manifest and the build carry
// them; an empty or unparsable key fails like a wrong signature.
std::expected<void, std::string> verify_file_encoded(const std::filesystem::path& file,
                                                     std::string_view signature_base64,
                                                     std::string_view public_key_base64);

}  // namespace parloom::core::minisign
