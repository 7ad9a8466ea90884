// One model per container for the container harness (container_harness.hpp);
// each reads its set-up from the script, then drives its table.
#pragma once

#include <string>

#include "support/container_harness.hpp"

namespace qor_test {

std::string run_list_script(Script &script);
std::string run_hash_table_script(Script &script);
std::string run_tree_script(Script &script);
std::string run_fixed_collection_script(Script &script);
std::string run_collection_script(Script &script);
std::string run_sequence_script(Script &script);
std::string run_string_script(Script &script);
std::string run_stack_script(Script &script);
std::string run_message_store_script(Script &script);

}  // namespace qor_test
