// Digests from Windows CNG (bcrypt), base64 from CryptoAPI's string conversion.
#include <windows.h>
// windows.h first: the two below depend on its types.
#include <bcrypt.h>
#include <wincrypt.h>

#include <stdexcept>
#include <string>

#include "quarvel/util/digest.hpp"

namespace quarvel {

namespace {

// One CNG hash object; BCRYPT_HASH_REUSABLE_FLAG lets BCryptFinishHash start it over,
// which is what digest() promises.
class CngHash {
 public:
  explicit CngHash(const wchar_t* algorithm) {
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg_, algorithm, nullptr, BCRYPT_HASH_REUSABLE_FLAG)))
      throw std::runtime_error("The system offers no digest provider");
    if (!BCRYPT_SUCCESS(BCryptCreateHash(alg_, &hash_, nullptr, 0, nullptr, 0, BCRYPT_HASH_REUSABLE_FLAG))) {
      BCryptCloseAlgorithmProvider(alg_, 0);
      throw std::runtime_error("The system cannot create a digest");
    }
  }
  ~CngHash() {
    BCryptDestroyHash(hash_);
    BCryptCloseAlgorithmProvider(alg_, 0);
  }
  CngHash(const CngHash&) = delete;
  CngHash& operator=(const CngHash&) = delete;

  void update(std::span<const uint8_t> data) {
    // BCryptHashData takes at most 4 GiB at a time.
    while (!data.empty()) {
      const ULONG n = data.size() > 0x40000000u ? 0x40000000u : static_cast<ULONG>(data.size());
      if (!BCRYPT_SUCCESS(BCryptHashData(hash_, const_cast<PUCHAR>(data.data()), n, 0)))
        throw std::runtime_error("The system failed to compute a digest");
      data = data.subspan(n);
    }
  }
  void finish(uint8_t* out, size_t len) {
    if (!BCRYPT_SUCCESS(BCryptFinishHash(hash_, out, static_cast<ULONG>(len), 0)))
      throw std::runtime_error("The system failed to compute a digest");
  }

 private:
  BCRYPT_ALG_HANDLE alg_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

struct Md5::State : CngHash {
  State() : CngHash(BCRYPT_MD5_ALGORITHM) {}
};
struct Sha256::State : CngHash {
  State() : CngHash(BCRYPT_SHA256_ALGORITHM) {}
};

Md5::Md5() : state_(std::make_unique<State>()) {}
Md5::~Md5() = default;
void Md5::update(std::span<const uint8_t> data) { state_->update(data); }
Md5Digest Md5::digest() {
  Md5Digest d{};
  state_->finish(d.data(), d.size());
  return d;
}

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
void Sha256::update(std::span<const uint8_t> data) { state_->update(data); }
Sha256Digest Sha256::digest() {
  Sha256Digest d{};
  state_->finish(d.data(), d.size());
  return d;
}

bool base64_decode(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  // The system also takes text whose last group lacks its padding; the other platforms'
  // decoder, and so the stub files everywhere, must have whole groups of four.
  size_t significant = 0;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') ++significant;
  if (significant % 4 != 0) return false;
  if (significant == 0) return true;
  if (text.size() > 0x7FFFFFFFu) return false;
  DWORD len = 0;
  const DWORD in_len = static_cast<DWORD>(text.size());
  if (!CryptStringToBinaryA(text.data(), in_len, CRYPT_STRING_BASE64, nullptr, &len, nullptr, nullptr)) return false;
  out.resize(len);
  if (!CryptStringToBinaryA(text.data(), in_len, CRYPT_STRING_BASE64, out.data(), &len, nullptr, nullptr)) return false;
  out.resize(len);
  return true;
}

}  // namespace quarvel
