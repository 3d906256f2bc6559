/*
 * Verifies a file in two steps: first the signature over its content or digest, then the global
 * signature over that signature and the trusted comment. Key and signature texts are decoded from
 * base64 and checked for exact length before their bytes are copied into fixed arrays. The encoded
 * entry point unwraps an outer base64 layer first, then passes the decoded texts through the same
 * parsing. Every failure yields the same message.
 */
#include "core/minisign.h"

#include <cstring>
#include <optional>
#include <sodium.h>
#include <vector>

#include "core/files.h"
#include "core/utf8.h"

namespace parloom::core::minisign {
namespace {

constexpr std::size_t key_id_size = 8;
constexpr std::size_t signature_size = crypto_sign_BYTES;
constexpr std::string_view trusted_prefix = "trusted comment: ";
// Signature and key files are a few hundred bytes; anything much larger is not one.
constexpr std::size_t max_encoded_size = 64 * 1024;

std::unexpected<std::string> failed() { return std::unexpected(std::string(failure_text)); }

// Decodes standard base64, skipping spaces, tabs and line breaks; none on oversized or malformed
// input. It serves both whole encoded files and the single lines inside them.
std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  if (text.size() > max_encoded_size) return std::nullopt;
  // Four characters give three bytes, and the extra three leave room for an incomplete last group:
  // 10 characters reserve 9 bytes. The vector is cut to the decoded length afterwards.
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Because `end` is passed, libsodium can succeed after stopping at a foreign character, so the
  // comparison with the end of the text is what rejects trailing junk.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), " \t\r\n", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, key_id_size> key_id{};
  std::array<unsigned char, signature_size> signature{};
  std::string trusted_comment;
  std::array<unsigned char, signature_size> global_signature{};
};

// Expects a comment line, the signature line, the trusted comment and the global signature, in
// that order; lines after the fourth are ignored.
std::optional<Signature> parse_signature(std::string_view text) {
  const auto lines = utf8::split_lines(text);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(trusted_prefix)) {
    return std::nullopt;
  }
  const auto body = from_base64(lines[1]);
  const auto global = from_base64(lines[3]);
  // The signature line holds a 2-byte algorithm tag, the 8-byte key id and the 64-byte signature,
  // 74 bytes in all. The exact size check is what keeps the copies below within bounds.
  if (!body || body->size() != 2 + key_id_size + signature_size || !global ||
      global->size() != signature_size) {
    return std::nullopt;
  }
  Signature parsed;
  if ((*body)[0] == 'E' && (*body)[1] == 'D') {
    parsed.prehashed = true;
  } else if (!((*body)[0] == 'E' && (*body)[1] == 'd')) {
    return std::nullopt;
  }
  std::memcpy(parsed.key_id.data(), body->data() + 2, key_id_size);
  std::memcpy(parsed.signature.data(), body->data() + 2 + key_id_size, signature_size);
  // Stored without its prefix, since the global signature covers only the text after it.
  parsed.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  std::memcpy(parsed.global_signature.data(), global->data(), signature_size);
  return parsed;
}

// The file's BLAKE2b-512, read in pieces of a fixed size.
std::optional<std::array<unsigned char, crypto_generichash_BYTES_MAX>> file_digest(
    const std::filesystem::path& file) {
  crypto_generichash_state state;
  // No key and the full 64-byte output; another digest length would give a different hash and no
  // signature would match.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  const auto read = read_file_in_chunks(file, [&state](std::string_view piece) {
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
  });
  // A read that fails partway gives no digest, so a partial file is never compared.
  if (!read) return std::nullopt;
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

// The tag in the signature picks what is verified: the 64-byte digest for the prehashed form, or
// the whole content, held in memory, for the legacy one.
bool file_signature_holds(const std::filesystem::path& file, const Signature& signature,
                          const PublicKey& key) {
  if (signature.prehashed) {
    const auto digest = file_digest(file);
    return digest && crypto_sign_verify_detached(signature.signature.data(), digest->data(),
                                                 digest->size(), key.key.data()) == 0;
  }
  std::string content;
  if (read_file(file, content) != ReadOutcome::ok) return false;
  return crypto_sign_verify_detached(signature.signature.data(),
                                     reinterpret_cast<const unsigned char*>(content.data()),
                                     content.size(), key.key.data()) == 0;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view encoded) {
  // Returns 1 when the library is already initialised, so only negative values are failures and
  // repeated calls are fine.
  if (sodium_init() < 0) return failed();
  const auto file = from_base64(encoded);
  if (!file) return failed();
  const auto lines = utf8::split_lines(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (lines.size() < 2) return failed();
  const auto body = from_base64(lines[1]);
  // A key carries the tag "Ed" whichever form its signatures use, followed by the 8-byte id and
  // the 32-byte key: 42 bytes.
  if (!body || body->size() != 2 + key_id_size + crypto_sign_PUBLICKEYBYTES || (*body)[0] != 'E' ||
      (*body)[1] != 'd') {
    return failed();
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), body->data() + 2, key_id_size);
  std::memcpy(key.key.data(), body->data() + 2 + key_id_size, key.key.size());
  return key;
}

std::expected<void, std::string> verify_file(const std::filesystem::path& file,
                                             std::string_view signature_file, const PublicKey& key) {
  if (sodium_init() < 0) return failed();
  const auto signature = parse_signature(signature_file);
  // A signature naming another key is turned away before the file is read.
  if (!signature || signature->key_id != key.key_id) return failed();
  if (!file_signature_holds(file, *signature, key)) return failed();
  // The trusted comment is bound to this very signature: signature ‖ comment.
  std::vector<unsigned char> global(signature->signature.begin(), signature->signature.end());
  // The signed message is the raw 64 signature bytes followed directly by the comment, so a
  // 20-byte comment makes 84 bytes. Any separator or changed order would make the check fail.
  global.insert(global.end(), signature->trusted_comment.begin(), signature->trusted_comment.end());
  if (crypto_sign_verify_detached(signature->global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return failed();
  }
  return {};
}

std::expected<void, std::string> verify_file_encoded(const std::filesystem::path& file,
                                                     std::string_view signature_base64,
                                                     std::string_view public_key_base64) {
  const auto key = parse_public_key(public_key_base64);
  if (!key) return std::unexpected(key.error());
  const auto signature = from_base64(signature_base64);
  if (!signature) return failed();
  // The view borrows the decoded bytes, which `signature` keeps alive through the call.
  return verify_file(file, std::string_view(reinterpret_cast<const char*>(signature->data()), signature->size()),
                     *key);
}

}  // namespace parloom::core::minisign
