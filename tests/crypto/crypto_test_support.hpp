// Shared by the tests of the library's own algorithm tables: hex strings,
// an owned encryptor, and running one operation through an encryptor in one
// step or in steps split at given offsets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qor/zu_encryptor.h"

namespace crypto_test {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string &text) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

inline Bytes text_bytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

inline std::string to_hex(const Bytes &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// An encryptor made from one of the library's tables with a u32 init
// parameter, deleted with the object.
class OwnedEncryptor {
 public:
  OwnedEncryptor(const encryptor_algorithm_configuration_structure *table, uint32_t parameter) {
    handle_ = ZU_Encryptor_Create(table, nullptr, &parameter, sizeof parameter, 0, &status_);
  }
  ~OwnedEncryptor() {
    if (handle_ != nullptr) {
      EXPECT_EQ(ZU_Encryptor_Delete(handle_), ZU_Status_SUCCESS);
    }
  }
  OwnedEncryptor(const OwnedEncryptor &) = delete;
  OwnedEncryptor &operator=(const OwnedEncryptor &) = delete;
  ZU_Encryptor_Type get() const { return handle_; }
  operator ZU_Encryptor_Type() const { return handle_; }
  ZU_Status status() const { return status_; }
  template <class Context>
  Context &context() const {
    return *static_cast<Context *>(handle_->context);
  }

 private:
  ZU_Status status_ = 99;
  ZU_Encryptor_Type handle_ = nullptr;
};

// Runs `operation` over `input`: one SEQUENCE_SINGLE step when `cuts` is
// empty, else SEQUENCE_FIRST up to the first cut, SEQUENCE_CONTINUE between
// cuts and SEQUENCE_LAST for the rest. The outputs are appended; every step
// must succeed. `capacity` is the output room each step gets beyond its input.
inline Bytes run_steps(ZU_Encryptor_Type encryptor, uint32_t operation, const Bytes &input,
                       const std::vector<size_t> &cuts, size_t extra_room = 0) {
  Bytes output;
  std::vector<size_t> bounds{0};
  bounds.insert(bounds.end(), cuts.begin(), cuts.end());
  bounds.push_back(input.size());
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    const uint32_t sequence = cuts.empty()         ? SEQUENCE_SINGLE
                              : i == 0             ? SEQUENCE_FIRST
                              : i + 2 == bounds.size() ? SEQUENCE_LAST
                                                       : SEQUENCE_CONTINUE;
    const size_t length = bounds[i + 1] - bounds[i];
    Bytes part(length + extra_room + 64);
    uint32_t produced = 0xFFFFFFFF;
    static const uint8_t kEmpty = 0;
    const uint8_t *from = length != 0 ? input.data() + bounds[i] : &kEmpty;
    const ZU_Status status =
        ZU_Encryptor_Execute(encryptor, operation, sequence, from, static_cast<uint32_t>(length),
                             part.data(), static_cast<uint32_t>(part.size()), &produced);
    EXPECT_EQ(status, ZU_Status_SUCCESS) << "step " << i << " of " << bounds.size() - 1;
    if (status != ZU_Status_SUCCESS) return {};
    output.insert(output.end(), part.begin(), part.begin() + produced);
  }
  return output;
}

// Every block boundary of `length`, each alone, and all of them together.
inline std::vector<std::vector<size_t>> block_splits(size_t length, size_t block) {
  std::vector<std::vector<size_t>> splits{{}};
  std::vector<size_t> all;
  for (size_t cut = block; cut < length; cut += block) {
    splits.push_back({cut});
    all.push_back(cut);
  }
  if (all.size() > 1) splits.push_back(all);
  return splits;
}

inline std::string describe(const std::vector<size_t> &cuts) {
  if (cuts.empty()) return "one step";
  std::string text = "cuts";
  for (size_t c : cuts) text += " " + std::to_string(c);
  return text;
}

}  // namespace crypto_test
