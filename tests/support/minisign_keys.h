// Key pairs and signatures made by the real minisign for one test, in a folder of their own.
#pragma once

#include <filesystem>
#include <fstream>
#include <sodium.h>
#include <sstream>
#include <string>
#include <vector>

#include "core/process.h"
#include "temp_home.h"

namespace parloom::testing {

inline constexpr const char* minisign_program = "/usr/bin/minisign";

inline bool have_minisign() { return std::filesystem::exists(minisign_program); }

inline std::string base64(std::string_view bytes) {
  if (sodium_init() < 0) return {};
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

class MinisignKey {
 public:
  MinisignKey(const std::filesystem::path& folder, const std::string& name)
      : public_(folder / (name + ".pub")), secret_(folder / (name + ".key")) {
    std::filesystem::create_directories(folder);
    run({"-G", "-f", "-W", "-p", public_.string(), "-s", secret_.string()});
  }

  // Base64 of the public-key file, as the build carries it.
  std::string public_key() const { return base64(read_file(public_)); }

  // The text of a signature file for `file`; `legacy` signs the file itself instead of its hash.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "release") const {
    const auto signature = file.string() + ".minisig";
    std::vector<std::string> args = {"-S", "-W", "-s", secret_.string(), "-m", file.string(), "-x", signature,
                                     "-t", trusted_comment};
    if (legacy) args.insert(args.begin() + 1, "-l");
    run(args);
    auto text = read_file(signature);
    std::filesystem::remove(signature);
    return text;
  }

 private:
  static void run(std::vector<std::string> args) {
    args.insert(args.begin(), minisign_program);
    const auto result = core::run({.argv = args, .stdin_stream = core::Stream::pipe}, {.input = ""});
    if (!result || !result->success()) throw std::runtime_error("minisign failed: " + (result ? result->err : ""));
  }

  std::filesystem::path public_;
  std::filesystem::path secret_;
};

}  // namespace parloom::testing
