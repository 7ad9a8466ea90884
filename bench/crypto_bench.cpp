// The library's table AES in counter mode and SHA-256 beside libcrypto
// (which uses the processor's AES and SHA instructions), and the random
// generator beside libcrypto's RAND_bytes. Each pair runs in one process and
// the summary prints both throughputs and their ratio (qor / libcrypto).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "crypto/aes/aes_internal.hpp"
#include "crypto/random/random_internal.hpp"
#include "crypto/sha/sha_internal.hpp"
#include "qor/port.h"

namespace {

// Each timed AES step and each long SHA-256 message is this many bytes, 16384. The byte totals
// below multiply by it, so buffer size and reported throughput change together.
constexpr size_t kStep = 16 * 1024;

// Deterministic filler for keys, counter blocks and input, so both libraries work on identical
// bytes. The values start 7, 38, 69 and wrap modulo 256: index 8 gives 255 and index 9 gives 286 -
// 256 = 30. As 31 is odd, the pattern repeats only after 256 bytes.
std::vector<uint8_t> data(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  return bytes;
}

// ---- AES counter mode, 16 KiB steps ----------------------------------------

void qor_aes_ctr(benchmark::State &state, uint32_t key_bytes) {
  uint32_t mode = AES_MODE_CTR;
  ZU_Status status = 0;
  ZU_Encryptor_Type aes =
      ZU_Encryptor_Create(&aes_encryptor_algorithm, nullptr, &mode, sizeof mode, 0, &status);
  const std::vector<uint8_t> key = data(key_bytes), iv = data(16);
  ZU_Encryptor_Set_Key(aes, key.data(), key_bytes, iv.data(), 16);
  std::vector<uint8_t> in = data(kStep), out(kStep);
  uint32_t produced = 0;
  // The FIRST step runs once before the loop, so the timed steps are CONTINUE steps of one running
  // stream and the setup above stays out of the measurement.
  ZU_Encryptor_Execute(aes, OPERATION_ENCRYPT, SEQUENCE_FIRST, in.data(), kStep, out.data(), kStep,
                       &produced);
  for (auto _ : state) {
    ZU_Encryptor_Execute(aes, OPERATION_ENCRYPT, SEQUENCE_CONTINUE, in.data(), kStep, out.data(),
                         kStep, &produced);
    benchmark::DoNotOptimize(out.data());
  }
  // This total is what makes the benchmark library publish the bytes_per_second counter that
  // RatioReporter collects. Without it the case would drop out of the summary.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStep));
  ZU_Encryptor_Delete(aes);
}

void libcrypto_aes_ctr(benchmark::State &state, uint32_t key_bytes) {
  EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
  const std::vector<uint8_t> key = data(key_bytes), iv = data(16);
  // Any size other than 16 selects AES-256, which reads 32 key bytes, so key_bytes has to be 16 or
  // 32. The context is set up once and keeps its counter across the updates, matching the CONTINUE
  // steps of the other side.
  EVP_EncryptInit_ex(context, key_bytes == 16 ? EVP_aes_128_ctr() : EVP_aes_256_ctr(), nullptr,
                     key.data(), iv.data());
  std::vector<uint8_t> in = data(kStep), out(kStep);
  for (auto _ : state) {
    int written = 0;
    EVP_EncryptUpdate(context, out.data(), &written, in.data(), static_cast<int>(kStep));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStep));
  EVP_CIPHER_CTX_free(context);
}

// ---- SHA-256: 16 KiB messages, and 64-byte continue steps as the pools -----

void qor_sha256_16k(benchmark::State &state) {
  const std::vector<uint8_t> in = data(kStep);
  uint8_t digest[32];
  for (auto _ : state) {
    // One complete digest per iteration, so setup and final padding are part of the measured cost,
    // as they are in the EVP_Digest counterpart.
    sha_Digest(in.data(), kStep, SHA_TYPE_SHA256, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStep));
}

void libcrypto_sha256_16k(benchmark::State &state) {
  const std::vector<uint8_t> in = data(kStep);
  uint8_t digest[32];
  unsigned size = 0;
  for (auto _ : state) {
    EVP_Digest(in.data(), kStep, digest, &size, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStep));
}

void qor_sha256_64(benchmark::State &state) {
  uint32_t type = SHA_TYPE_SHA256;
  ZU_Status status = 0;
  ZU_Encryptor_Type digest =
      ZU_Encryptor_Create(&hash_encryptor_algorithm, nullptr, &type, sizeof type, 0, &status);
  const std::vector<uint8_t> block = data(64);
  uint32_t produced = 0;
  // The sequence is opened outside the loop and no closing step is timed. What remains is the cost
  // of a 64-byte call, and 64 bytes is exactly one SHA-256 block.
  ZU_Encryptor_Execute(digest, OPERATION_DIGEST, SEQUENCE_FIRST, block.data(), 64, nullptr, 0,
                       &produced);
  for (auto _ : state)
    ZU_Encryptor_Execute(digest, OPERATION_DIGEST, SEQUENCE_CONTINUE, block.data(), 64, nullptr, 0,
                         &produced);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 64));
  ZU_Encryptor_Delete(digest);
}

void libcrypto_sha256_64(benchmark::State &state) {
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  const std::vector<uint8_t> block = data(64);
  // Only updates are timed and the digest is never finalized, which mirrors the CONTINUE steps of
  // qor_sha256_64.
  for (auto _ : state) EVP_DigestUpdate(context, block.data(), 64);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 64));
  EVP_MD_CTX_free(context);
}

// ---- random bytes (the generator is the newer edition's) --------------------
#if !QOR_OLDER_EDITION
void qor_random(benchmark::State &state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  const thread_spec gatherer = {"entropyGatherer", 0, 0, 0};
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The benchmark library may call this function several times while it settles on an iteration
  // count, so each call pairs its own initialize with the shutdown at the end. On failure it
  // returns before the loop and reports no bytes, which leaves the case out of the summary.
  if (random_initialize(100, 10, &gatherer, key) != ZU_Status_SUCCESS) {
    state.SkipWithError("random_initialize failed");
    return;
  }
  std::vector<uint8_t> out(count);
  for (auto _ : state) {
    random_generate(out.data(), count, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count));
  random_shutdown();
}

void libcrypto_random(benchmark::State &state) {
  const auto count = static_cast<int>(state.range(0));
  std::vector<uint8_t> out(static_cast<size_t>(count));
  for (auto _ : state) {
    RAND_bytes(out.data(), count);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count));
}
#endif

// Console output as usual, plus the bytes per second of every run by name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Receives single runs and, with repetitions, the aggregates, whose names carry a suffix such as
  // "_median". A repeated name overwrites the earlier rate, so the last run stays. Runs without a
  // byte count are not stored, and the base class still prints everything.
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      auto found = run.counters.find("bytes_per_second");
      if (found != run.counters.end()) rates[run.benchmark_name()] = found->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

// Entries serve both as registration names and as summary rows. main picks them by position, and
// indexes 4 and 5 must remain the random cases because they get an argument suffix there.
const char *const kCases[] = {"AES-128-CTR 16KiB", "AES-256-CTR 16KiB", "SHA-256 16KiB",
                              "SHA-256 64B steps", "random 16B",        "random 4KiB"};

}  // namespace

int main(int argc, char **argv) {
  if (port_Configure() != port_Status_SUCCESS) return 1;
  // Registers the two sides under one case name with different prefixes, which is how the summary
  // pairs them again. The auto parameters accept plain functions as well as the lambdas that fix a
  // key size.
  auto both = [](const char *name, auto qor, auto reference) {
    benchmark::RegisterBenchmark((std::string("qor/") + name).c_str(), qor);
    benchmark::RegisterBenchmark((std::string("libcrypto/") + name).c_str(), reference);
  };
  both(kCases[0], [](benchmark::State &s) { qor_aes_ctr(s, 16); },
       [](benchmark::State &s) { libcrypto_aes_ctr(s, 16); });
  both(kCases[1], [](benchmark::State &s) { qor_aes_ctr(s, 32); },
       [](benchmark::State &s) { libcrypto_aes_ctr(s, 32); });
  both(kCases[2], qor_sha256_16k, libcrypto_sha256_16k);
  both(kCases[3], qor_sha256_64, libcrypto_sha256_64);
#if !QOR_OLDER_EDITION
  for (int64_t count : {16, 4096}) {
    const char *name = count == 16 ? kCases[4] : kCases[5];
    // Arg appends its value to the registered name, so the 16-byte case is reported as "qor/random
    // 16B/16". The summary has to rebuild that suffix.
    benchmark::RegisterBenchmark((std::string("qor/") + name).c_str(), qor_random)->Arg(count);
    benchmark::RegisterBenchmark((std::string("libcrypto/") + name).c_str(), libcrypto_random)
        ->Arg(count);
  }
#endif
  // Removes the benchmark library's own flags from argv, so whatever is left afterwards is
  // unrecognized and ends the program.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-20s %14s %14s %8s\n", "case", "qor MB/s", "libcrypto MB/s", "ratio");
  // With repetitions the median stands for a case, else its one run.
  auto rate = [&reporter](const std::string &name) {
    // The median key is tried first because with repetitions the plain name holds only the last
    // run. A result of 0 means that the case has no recorded rate.
    for (const std::string &key : {name + "_median", name}) {
      auto found = reporter.rates.find(key);
      if (found != reporter.rates.end()) return found->second;
    }
    return 0.0;
  };
  for (const char *name : kCases) {
    // Comparing pointers is enough here, since name is itself an element of kCases.
    const std::string suffix = std::string(name) + (name == kCases[4]   ? "/16"
                                                    : name == kCases[5] ? "/4096"
                                                                        : "");
    const double qor = rate("qor/" + suffix), reference = rate("libcrypto/" + suffix);
    // Skips cases that lack either side, such as those excluded by a filter flag or the random
    // cases in the older edition. It also keeps the division below from meeting a zero.
    if (qor == 0 || reference == 0) continue;
    // Rates are in decimal megabytes, so 2500000000 bytes per second prints as 2500.0. A ratio
    // above 1 means the qor side was faster.
    std::printf("%-20s %14.1f %14.1f %8.3f\n", name, qor / 1e6, reference / 1e6, qor / reference);
  }
  return port_Destroy() == port_Status_SUCCESS ? 0 : 1;
}
