// Model-based harness for the pooled containers, the array containers and
// the message store. An operation script (a byte string: seeded random bytes
// in the unit tests, the input of the fuzz target) first sets up one
// container, then picks operations from that container's table. Each row of a
// table has a precondition, the call under test, the model's step (which
// yields the result the call must have given) and, after every step, the
// fixture compares the whole state (contents, order, cursors, counts, free
// counts; the AVL checker on trees) with its std:: model. The first
// difference ends the run with a description of the step.
//
// Free of the test framework, so that the fuzz target links it as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qor_test {

enum class ContainerKind : uint8_t {
  kList,
  kHashTable,
  kTree,
  kFixedCollection,  // ZU_collection in caller memory
  kCollection,       // ZU_Collection on the heap
  kSequence,
  kString,
  kStack,
  kMessageStore,
  kCount
};

const char *container_name(ContainerKind kind);

// "" when every step agreed with the model, else what differed and where.
std::string run_container_script(ContainerKind kind, const uint8_t *script, size_t size);

// ---- what each container's table is built from ----

// Reads the script; past its end every byte reads 0.
class Script {
 public:
  Script(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint32_t byte() { return at_ < size_ ? data_[at_++] : 0u; }
  uint32_t below(uint32_t n) { return n == 0 ? 0 : byte() % n; }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

// The arguments of one step, drawn before the call and the model run, so
// that both see the same ones.
struct Args {
  uint32_t a, b, c, d;
};

template <class Fixture>
struct Operation {
  const char *name;
  bool (*applies)(const Fixture &);            // null: always
  int64_t (*call)(Fixture &, const Args &);    // the library; reads the model only to choose
  int64_t (*model)(Fixture &, const Args &);   // the model's step; the expected result
};

std::string describe_step(size_t step, const char *name, const Args &args, int64_t got,
                          int64_t want, const std::string &detail);

// Runs the script's operations; the fixture provides compare() (the whole
// state, "" when equal) and finish() (deletion and its checks).
template <class Fixture, size_t N>
std::string drive(Fixture &fixture, const Operation<Fixture> (&table)[N], Script &script) {
  for (size_t step = 0; !script.done(); ++step) {
    const Operation<Fixture> &operation = table[script.below(N)];
    const Args args{script.byte(), script.byte(), script.byte(), script.byte()};
    if (operation.applies != nullptr && !operation.applies(fixture)) continue;
    const int64_t got = operation.call(fixture, args);
    const int64_t want = operation.model(fixture, args);
    if (got != want) return describe_step(step, operation.name, args, got, want, "");
    std::string difference = fixture.compare();
    if (!difference.empty())
      return describe_step(step, operation.name, args, got, want, difference);
  }
  return fixture.finish();
}

// FNV-1a over bytes, for comparing contents through one number.
uint32_t hash_bytes(const void *data, size_t size, uint32_t hash = 2166136261u);

// Results of calls that return an address: the id of a known address, -1
// for null, and a new id (the next one) for an address not seen before.
class AddressIds {
 public:
  int64_t id_of(const void *address);
  // The id of a known address; -1 for null, -2 for an address not seen.
  int64_t find(const void *address) const;
  const void *address(int64_t id) const {
    return id >= 0 && static_cast<size_t>(id) < addresses_.size() ? addresses_[id] : nullptr;
  }
  size_t size() const { return addresses_.size(); }

 private:
  std::vector<const void *> addresses_;
};

// memcmp and memcpy that take empty ranges at null addresses.
int compare_bytes(const void *a, const void *b, size_t size);
void copy_bytes(void *to, const void *from, size_t size);

// Fills bytes with a pattern that names its owner and its serial.
void fill_pattern(void *data, size_t size, uint32_t owner, uint32_t serial);

}  // namespace qor_test
