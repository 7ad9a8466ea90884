// Helpers of the configuration tests: files written to disk and parsed, a
// printed form of a database, and captured log output.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/objects/zu_log_internal.hpp"
#include "support/log_capture.hpp"
#include "support/text_file.hpp"
#include "qor/zu_config.h"
#include "qor/zu_log.h"

namespace config_test {

#if QOR_OLDER_EDITION
constexpr bool kOlder = true;
#else
constexpr bool kOlder = false;
#endif

// A file with the given bytes that lives as long as the object.
using qor_test::TextFile;

// A database parsed from a file of the given bytes, deleted at the end.
class Database {
 public:
  explicit Database(const std::string &bytes) : file_(bytes) {
    FILE *stream = std::fopen(file_.path().c_str(), "rb");
    if (stream == nullptr) {
      ADD_FAILURE() << "cannot open " << file_.path();
      return;
    }
    status_ = create_config_database(stream, &database_);
    std::fclose(stream);
  }
  // An empty database for add_config_item.
  Database() : file_("") {}
  ~Database() { EXPECT_EQ(delete_config_database(&database_), CONFIG_STATUS_SUCCESS); }
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;

  config_database *get() { return &database_; }
  int32_t status() const { return status_; }
  const std::string &path() const { return file_.path(); }

 private:
  TextFile file_;
  config_database database_{};
  int32_t status_ = CONFIG_STATUS_SUCCESS;
};

// The database printed as "[section]{element:value,value}..." in list order;
// it also checks that every count matches its list.
inline std::string dump(const config_database *database) {
  std::string out;
  for (const config_section *section = database->next; section != nullptr;
       section = section->next) {
    out += "[";
    out += section->name;
    out += "]";
    uint32_t elements = 0;
    for (const config_element *element = section->elements->next; element != nullptr;
         element = element->next, ++elements) {
      out += "{";
      out += element->name;
      uint32_t values = 0;
      for (const config_value *value = element->values->next; value != nullptr;
           value = value->next, ++values) {
        out += values == 0 ? ":" : ",";
        out += value->text;
      }
      out += "}";
      EXPECT_EQ(values, element->value_count) << element->name;
    }
    EXPECT_EQ(elements, section->element_count) << section->name;
  }
  return out;
}

using qor_test::logged;

}  // namespace config_test
