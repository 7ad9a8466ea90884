// Helpers shared by the label database tests: a database made from the
// reference table, handles that only need to be stored and compared, and
// queries and registration changes collected into vectors.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "qor/zu_router_database.h"
#include "router/reference_database_internal.hpp"
#include "router/router_database_internal.hpp"

namespace db_test {

namespace ldb = qor_internal::label_database;

// The values are positional and follow the member order of the library's structure. A test that
// needs something else changes the named member afterwards.
inline zu_router_database_configuration_structure default_configuration() {
  return {2, 4, 4, 128, 32, 0, 0, 0};
}

// Handles of endpoints and stacks are stored and compared, never followed;
// on a 64-bit build they use the upper half so that a truncation shows.
inline uintptr_t handle_value(uint32_t n) {
  // With the 64-bit base, endpoint 3 becomes 0x7A55000000C0. Cut to 32 bits it would be 0xC0,
  // which matches no expected handle.
  const uintptr_t base = sizeof(uintptr_t) > 4 ? static_cast<uintptr_t>(0x7A5500000000ull) : 0x40000000u;
  return base + uintptr_t{n} * 0x40u;
}
inline ZU_Endpoint_Type endpoint(uint32_t n) {
  return reinterpret_cast<ZU_Endpoint_Type>(handle_value(n));
}
inline ZU_Router_Protocol_Type protocol(uint32_t n) {
  // The offset of 1000 keeps stacks apart from endpoints numbered below 1000, so a mixed-up
  // destination does not compare equal by chance. Stack 1 is 0x7A550000FA40 on a 64-bit build.
  return reinterpret_cast<ZU_Router_Protocol_Type>(handle_value(1000 + n));
}

// One database for a test's lifetime.
class Database {
 public:
  // Failures are reported with EXPECT because the ASSERT macros return from the function and
  // cannot be used in a constructor. A failed creation therefore leaves a null handle, which the
  // destructor skips.
  explicit Database(zu_router_database_configuration_structure configuration = default_configuration()) {
    ZU_Status status = 99;
    handle_ = ZU_Router_Database_Create(zu_get_router_reference_database(), &configuration, &status);
    EXPECT_EQ(status, 0u);
    EXPECT_NE(handle_, nullptr);
  }
  ~Database() {
    if (handle_ != nullptr) {
      EXPECT_EQ(ZU_Router_Database_Delete(handle_), 0u);
    }
  }
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;
  ZU_Router_Database_Type get() const { return handle_; }
  operator ZU_Router_Database_Type() const { return handle_; }

  ldb::DatabaseCounts counts() const {
    ldb::DatabaseCounts counts{};
    EXPECT_TRUE(ldb::database_counts(handle_, &counts));
    return counts;
  }
  // The domain comes first here, while route() and Change put the label first. Both are uint32_t,
  // so the compiler does not notice a swap.
  ldb::LabelState label(uint32_t domain, uint32_t label) const {
    ldb::LabelState state{};
    EXPECT_TRUE(ldb::registration_label_state(handle_, domain, label, &state));
    return state;
  }

 private:
  ZU_Router_Database_Type handle_ = nullptr;
};

// Equality compares all six members, so an expected value must also state the media address and
// the flags.
struct Result {
  uint32_t kind;
  uintptr_t destination;
  uint32_t label;
  uint32_t domain;
  uint32_t media_address;
  uint32_t flags;
  bool operator==(const Result &) const = default;
};

// GoogleTest prints mismatches through this operator. The switch back to std::dec keeps later
// numbers on the same stream decimal.
inline std::ostream &operator<<(std::ostream &out, const Result &r) {
  return out << "{kind " << r.kind << ", destination 0x" << std::hex << r.destination << std::dec
             << ", label " << r.label << ", domain " << r.domain << ", media " << r.media_address
             << ", flags 0x" << std::hex << r.flags << std::dec << "}";
}

inline Result endpoint_result(uint32_t n, uint32_t label, uint32_t domain, uint32_t flags = 0) {
  return {ZU_ROUTER_RESULT_ENDPOINT, handle_value(n), label, domain, 0, flags};
}
// The media address precedes the label in the parameters but follows the domain in Result. The
// 1000 must match the offset in protocol().
inline Result protocol_result(uint32_t n, uint32_t media, uint32_t label, uint32_t domain,
                              uint32_t flags = 0) {
  return {ZU_ROUTER_RESULT_PROTOCOL, handle_value(1000 + n), label, domain, media, flags};
}

// Opens, walks to the end and closes; *open_status gets Open's result.
inline std::vector<Result> run_query(ZU_Router_Database_Type database, const void *key,
                                     uint32_t type, ZU_Status *open_status = nullptr) {
  std::vector<Result> results;
  ZU_Router_Database_Query_Type query = nullptr;
  const ZU_Status status = ZU_Router_Database_Query_Open(database, key, type, &query);
  if (open_status != nullptr) *open_status = status;
  if (status != 0) {
    // A refused open must leave the query null, so there is nothing to walk or close.
    EXPECT_EQ(query, nullptr);
    return results;
  }
  // Each row is copied by value before the next step, so the returned vector does not depend on
  // the query after it is closed.
  while (const zu_router_query_result *r = ZU_Router_Database_Query_Next(query))
    results.push_back({r->kind, r->destination, r->label, r->domain, r->media_address, r->flags});
  EXPECT_EQ(ZU_Router_Database_Query_Close(query), 0u);
  return results;
}

inline std::vector<Result> route(ZU_Router_Database_Type database, uint32_t type, uint32_t label,
                                 uint32_t domain, ZU_Status *open_status = nullptr) {
  // The key carries no stack and media address 0, which leaves the label and domain as the only
  // inputs a caller chooses.
  zu_router_query_key key{label, domain, nullptr, 0};
  return run_query(database, &key, type, open_status);
}

struct Change {
  uint32_t label;
  uint32_t domain;
  uint32_t action;
  bool operator==(const Change &) const = default;
};
inline std::ostream &operator<<(std::ostream &out, const Change &c) {
  return out << "{" << c.label << ":" << c.domain << " action " << c.action << "}";
}

// Takes every queued change without waiting.
inline std::vector<Change> drain(ZU_Router_Database_Type database) {
  // Changes come out in feed order. The loop ends at the first non-zero status, and anything but
  // NOT_FOUND there fails the test.
  std::vector<Change> changes;
  for (;;) {
    Change change{};
    uint32_t remaining = 0;
    const ZU_Status status = ZU_Router_Database_Query_Registration(
        database, &change.label, &change.domain, &change.action, &remaining, nullptr, 0, 0);
    if (status != 0) {
      EXPECT_EQ(status, ZU_Status_NOT_FOUND);
      break;
    }
    changes.push_back(change);
  }
  return changes;
}

}  // namespace db_test
