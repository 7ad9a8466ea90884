// Raw-device message definition sets for tests: built up in plain C++ and
// linked into the C records the binding reads. The set owns all storage;
// call link() after the last change and before handing set() out.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "qor/zu_raw_device.h"

namespace xrd_test {

inline xrd_field_definition field(uint32_t number, uint32_t type, uint32_t size,
                                  uint32_t start_byte = 0, uint32_t end_byte = 0,
                                  uint32_t flags = 0, uint64_t fixed = 0) {
  xrd_field_definition f{};
  f.number = number;
  f.type = type;
  f.size = size;
  f.start_byte = start_byte;
  f.end_byte = end_byte;
  f.flags = flags;
  f.fixed_value.u64 = fixed;
  return f;
}

inline xrd_message_parameter parameter(const std::string &name, uint32_t value) {
  xrd_message_parameter p{};
  std::memcpy(p.name, name.data(), std::min(name.size(), sizeof p.name));
  p.value = value;
  return p;
}

// A fixed-layout definition of `frame_size` bytes with the given start and
// end bytes (a count of 0 leaves them out).
inline xrd_frame_definition fixed_layout(uint32_t frame_size, std::vector<uint8_t> start = {},
                                         std::vector<uint8_t> end = {}) {
  xrd_frame_definition d{};
  d.frame_size = frame_size;
  d.minimum_length = frame_size;
  d.fixed_layout = 1;
  d.start_byte_count = static_cast<uint32_t>(start.size());
  if (!start.empty()) d.start_byte_1 = start[0];
  if (start.size() > 1) d.start_byte_2 = start[1];
  d.end_byte_count = static_cast<uint32_t>(end.size());
  if (!end.empty()) d.end_byte_1 = end[0];
  if (end.size() > 1) d.end_byte_2 = end[1];
  return d;
}

inline xrd_frame_definition text_layout(char delimiter, std::vector<uint8_t> start,
                                        std::vector<uint8_t> end, uint32_t minimum_length = 1) {
  xrd_frame_definition d = fixed_layout(0, std::move(start), std::move(end));
  d.fixed_layout = 0;
  d.minimum_length = minimum_length;
  d.delimiter = static_cast<uint8_t>(delimiter);
  return d;
}

class DefinitionSet {
 public:
  struct Entry {
    uint32_t label = 0;
    uint32_t domain = 0;
    std::vector<xrd_field_definition> fields;
    std::vector<xrd_message_parameter> parameters;
  };
  struct Group {
    std::deque<Entry> entries;
    std::vector<xrd_message_entry> linked;
  };
  struct Definition {
    xrd_frame_definition record{};
    std::deque<Group> groups;
    std::vector<xrd_message_group> linked;
  };

  // Adds a definition with one empty group; returns its index.
  uint32_t define(const xrd_frame_definition &record) {
    definitions_.push_back(Definition{record, std::deque<Group>(1), {}});
    return static_cast<uint32_t>(definitions_.size() - 1);
  }

  // Adds an entry to a group (a group index past the last adds groups).
  Entry &entry(uint32_t definition, uint32_t label, uint32_t domain,
               std::vector<xrd_field_definition> fields,
               std::vector<xrd_message_parameter> parameters = {}, uint32_t group = 0) {
    Definition &d = definitions_.at(definition);
    while (d.groups.size() <= group) d.groups.emplace_back();
    d.groups[group].entries.push_back(Entry{label, domain, std::move(fields), std::move(parameters)});
    return d.groups[group].entries.back();
  }

  // Adds to the last definition.
  Entry &entry(uint32_t label, uint32_t domain, std::vector<xrd_field_definition> fields,
               std::vector<xrd_message_parameter> parameters = {}) {
    return entry(static_cast<uint32_t>(definitions_.size() - 1), label, domain, std::move(fields),
                 std::move(parameters));
  }

  xrd_frame_definition &record(uint32_t definition) { return definitions_.at(definition).record; }

  xrd_message_definition_set *link(uint32_t read_size = 64) {
    records_.clear();
    for (Definition &d : definitions_) {
      d.linked.clear();
      for (Group &g : d.groups) {
        g.linked.clear();
        for (Entry &e : g.entries) {
          xrd_message_entry linked{};
          linked.label = e.label;
          linked.domain = e.domain;
          linked.parameter_count = static_cast<uint32_t>(e.parameters.size());
          linked.parameters = e.parameters.empty() ? nullptr : e.parameters.data();
          linked.field_count = static_cast<uint32_t>(e.fields.size());
          linked.fields = e.fields.empty() ? nullptr : e.fields.data();
          g.linked.push_back(linked);
        }
        xrd_message_group group{};
        group.entry_count = static_cast<uint32_t>(g.linked.size());
        group.entries = g.linked.empty() ? nullptr : g.linked.data();
        d.linked.push_back(group);
      }
      d.record.message_group_count = static_cast<uint32_t>(d.linked.size());
      d.record.message_groups = d.linked.data();
      records_.push_back(d.record);
    }
    set_.definition_count = static_cast<uint32_t>(records_.size());
    set_.read_size = read_size;
    set_.definitions = records_.empty() ? nullptr : records_.data();
    return &set_;
  }

  xrd_message_definition_set *set() { return &set_; }
  // The linked copy of a definition, as the binding sees it.
  xrd_frame_definition &linked(uint32_t definition) { return records_.at(definition); }

 private:
  std::deque<Definition> definitions_;
  std::vector<xrd_frame_definition> records_;
  xrd_message_definition_set set_{};
};

}  // namespace xrd_test
