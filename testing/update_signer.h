#pragma once
// A throwaway Ed25519 key for update tests and the small writer of its public-key and signature
// files, in the format the updater reads; both come out as the Base64 of the whole file.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace qov::testing {

class UpdateSigner {
  public:
    UpdateSigner();  // a fresh key pair with a random key id
    ~UpdateSigner();
    UpdateSigner(const UpdateSigner&) = delete;
    UpdateSigner& operator=(const UpdateSigner&) = delete;

    std::string public_key() const;
    // The signature file of `data`; `prehashed` signs its BLAKE2b-512 digest.
    std::string sign(std::span<const std::uint8_t> data, std::string_view trusted_comment,
                     bool prehashed = false) const;
    std::string sign(std::string_view data, std::string_view trusted_comment,
                     bool prehashed = false) const;
    // The signature file with its trusted comment replaced and nothing signed again.
    static std::string with_comment(std::string_view signature, std::string_view comment);
    // The usual trusted comment of a release.
    static std::string comment(std::string_view version);

  private:
    std::array<std::uint8_t, 64> raw_sign(std::span<const std::uint8_t> message) const;

    EVP_PKEY* key_ = nullptr;
    std::array<std::uint8_t, 8> id_{};
};

}  // namespace qov::testing
