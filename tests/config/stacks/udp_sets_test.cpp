// The UDP configuration sets without stacks: making sets, their copies of
// set 0, their readers and sections, and their pool accessors.
#include <gtest/gtest.h>

#include <string>

#include "config/stacks/stack_test_support.hpp"

namespace {

using namespace stacks_test;

using UdpSetsTest = RecordsTest;

// Indices are handed out from 1 upwards because set 0 is there from the start and is never given
// out. They rise by one as long as no set is released in between.
TEST_F(UdpSetsTest, TwentyFourSetsCanBeMadeThenNoMore) {
  for (int32_t expected = 1; expected < ZU_UDP_CONFIGURATION_SETS; ++expected)
    EXPECT_EQ(create_new_udp_config_index(), expected);
  // A full table answers -1 rather than reusing an index, so a caller has to check for an index
  // below 1 before passing it on.
  EXPECT_EQ(create_new_udp_config_index(), -1);
}

TEST_F(UdpSetsTest, AMissingSetIsRefusedEverywhere) {
  // The section is present and readable, so when the media binding reader refuses below, the cause
  // is the index and not the file.
  Database database("[UDP_MEDIA_BINDING_CONFIG]\nMTU_SIZE = 1000\n");
  // Both start at 7 as a marker. The getter is later called with missing sets, and the checks
  // after the loop expect 7 still, so a refused getter leaves its outputs untouched.
  uint32_t number = 7, size = 7;
  // No set is made in this test, so only set 0 exists. The list covers a negative index, the first
  // index that could have been made, and values up to far above the table.
  for (int32_t index : {-1, 1, 24, 25, 1000}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(configure_udp_buffer_pools_params_by_name(database.get(), index, nullptr), -1);
    EXPECT_EQ(configure_udp_router_protocol_params_by_name(database.get(), index, nullptr), -1);
    EXPECT_EQ(
        configure_udp_simple_registration_protocol_params_by_name(database.get(), index, nullptr),
        -1);
    EXPECT_EQ(configure_udp_decoupler_protocol_params_by_name(database.get(), index, nullptr), -1);
    EXPECT_EQ(configure_udp_media_binding_params_by_name(database.get(), index, nullptr), -1);
    EXPECT_EQ(udp_media_binding_configure_by_index(nullptr, index), ZU_STACK_BUILD_FAILED);
    // Shutting down a missing set gives 2, not -1. It is the same answer that a shut-down of set 0
    // gives when nothing is built there.
    EXPECT_EQ(udp_media_binding_shutdown_by_index(index), 2);
    EXPECT_EQ(configure_udp_media_binding_set_default_max_buffer_pool_bin_by_index(1, 2, index),
              -1);
    EXPECT_EQ(configure_udp_media_binding_set_default_max_buffer_size_by_index(2, index), -1);
    EXPECT_EQ(configure_udp_media_binding_set_default_max_number_buffers_by_index(1, index), -1);
    EXPECT_EQ(
        configure_udp_media_binding_get_default_max_buffer_pool_bin_by_index(&number, &size, index),
        -1);
    // This getter returns the size itself, so -1 is its only sign of a missing set and has to be
    // ruled out before the result is used as a size.
    EXPECT_EQ(configure_udp_media_binding_get_default_max_buffer_size_by_index(index), -1);
    EXPECT_EQ(configure_udp_media_binding_get_default_max_number_buffers_by_index(index), -1);
  }
  EXPECT_EQ(number, 7u);
  EXPECT_EQ(size, 7u);
  // Index 0 exists, so here the null database alone causes the refusal.
  EXPECT_EQ(configure_udp_media_binding_params_by_name(nullptr, 0, nullptr), -1);
}

TEST_F(UdpSetsTest, ARouterSectionWithoutANameNamesTheLayerAfterItsSet) {
  // The section exists but has no PROTOCOL_NAME, which makes the reader supply a name of its own.
  Database database("[ROUTER_PROTOCOL_CONFIG]\nDISPLAY_DEBUG_RECV = 1\n");
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(create_new_udp_config_index(), i);
  // A null section name stands for the standard section, here [ROUTER_PROTOCOL_CONFIG].
  ASSERT_EQ(configure_udp_router_protocol_params_by_name(database.get(), 3, nullptr), 0);
  // The supplied name is UDP_MB followed by the set's index, so set 3 becomes UDP_MB3. The older
  // edition leaves the name empty instead.
  EXPECT_EQ(text(set(3).router.value.PROTOCOL_NAME), kOlder ? "" : "UDP_MB3");
  EXPECT_EQ(set(3).router.value.DISPLAY_DEBUG_RECV, 1u);
  EXPECT_EQ(text(set(2).router.value.PROTOCOL_NAME), "") << "the others keep theirs";
  Database named("[ROUTER_PROTOCOL_CONFIG]\nPROTOCOL_NAME = LINK_A\n");
  // The second read replaces the whole record. LINK_A takes the place of the supplied name, and
  // DISPLAY_DEBUG_RECV falls from 1 back to 0 because the new section lacks that key.
  ASSERT_EQ(configure_udp_router_protocol_params_by_name(named.get(), 3, nullptr), 0);
  EXPECT_EQ(text(set(3).router.value.PROTOCOL_NAME), "LINK_A");
  EXPECT_EQ(set(3).router.value.DISPLAY_DEBUG_RECV, 0u);
}

#if !QOR_OLDER_EDITION
TEST_F(UdpSetsTest, ByIndexReadersReadTheStandardSections) {
  Database database(
      "[ROUTER_BUFFER_POOLS]\nPOOL_ENTRY = 4, 2048\n[ROUTER_PROTOCOL_CONFIG]\n"
      "[BASIC_REGISTRATION_CONFIG]\nPING_RATE = 50\n[UDP_MEDIA_BINDING_CONFIG]\nMTU_SIZE = 2000\n");
  // The set has to exist before a reader is given its index; without this call the readers would
  // answer -1.
  ASSERT_EQ(create_new_udp_config_index(), 1);
  EXPECT_EQ(configure_udp_buffer_pools_params_by_index(database.get(), 1), 0);
  EXPECT_EQ(configure_udp_router_protocol_params_by_index(database.get(), 1), 0);
  EXPECT_EQ(configure_udp_simple_registration_protocol_params_by_index(database.get(), 1), 0);
  EXPECT_EQ(configure_udp_media_binding_params_by_index(database.get(), 1), 0);
  // The entry read from the file replaces the four compiled-in ones; it is not added to them.
  EXPECT_EQ(list_of(set(1).pools.configuration),
            (std::vector<zu_router_buffer_pool_entry>{{4, 2048}}));
  EXPECT_EQ(text(set(1).router.value.PROTOCOL_NAME), "UDP_MB1");
  EXPECT_EQ(set(1).registration.value.ping_rate, 50u);
  EXPECT_EQ(set(1).binding.value.MTU_SIZE, 2000u);
  // Set 0 read nothing.
  EXPECT_EQ(set(0).binding.value.MTU_SIZE, 65536u);
  // Four entries is the compiled-in list, so reading pools into set 1 did not reach set 0.
  EXPECT_EQ(set(0).pools.configuration.number_of_entries, 4u);
}
#endif

// A set starts with copies of set 0's records as they are when it is made,
// texts included; each set owns its own copies, so re-reading set 0 (which
// frees its texts) or releasing the new set leaves the other intact (the
// address sanitizer would see a text used after it was freed).
TEST_F(UdpSetsTest, ANewSetCopiesSetZeroDeeply) {
  Database first(
      "[ROUTER_PROTOCOL_CONFIG]\nPROTOCOL_NAME = ZERO\n[BASIC_REGISTRATION_CONFIG]\n"
      "PING_RATE = 300\nTHREAD_NAME = Pinger\n[UDP_MEDIA_BINDING_CONFIG]\n"
      "LOCAL_IP_ADDRESS = 10.9.9.9\nTHREAD_NAME = Listener\n[ROUTER_BUFFER_POOLS]\n"
      "POOL_ENTRY = 2, 64\n");
  ASSERT_EQ(configure_udp_router_protocol_params(first.get()), 0);
  ASSERT_EQ(configure_udp_simple_registration_protocol_params(first.get()), 0);
  ASSERT_EQ(configure_udp_media_binding_params(first.get()), 0);
  ASSERT_EQ(configure_udp_buffer_pools_params(first.get()), 0);
  ASSERT_EQ(create_new_udp_config_index(), 1);
  // A reference into the table, not a snapshot, so the checks after set 0 is read again look at
  // what set 1 holds by then.
  auto &copy = set(1);
  EXPECT_EQ(text(copy.router.value.PROTOCOL_NAME), "ZERO");
  // The text is equal but the pointers must differ. With a shared pointer, the next read of set 0
  // would free the name that set 1 still uses.
  EXPECT_NE(copy.router.value.PROTOCOL_NAME, set(0).router.value.PROTOCOL_NAME);
  EXPECT_EQ(copy.registration.value.ping_rate, 300u);
  EXPECT_EQ(text(copy.registration.value.ping_thread.name), "Pinger");
  EXPECT_EQ(text(copy.binding.value.LOCAL_IP_ADDRESS), "10.9.9.9");
  EXPECT_EQ(text(copy.binding.value.RECV_THREAD.name), "Listener");
  // The pool list is the compiled-in one, not set 0's.
  EXPECT_EQ(list_of(copy.pools.configuration),
            (std::vector<zu_router_buffer_pool_entry>{{10, 65536}, {10, 65536}, {50, 128}, {100, 8}}));

  // The router section is left empty on purpose. Reading it drops ZERO from set 0, so the check on
  // set 1 proves that the two names are separate.
  Database second("[UDP_MEDIA_BINDING_CONFIG]\nLOCAL_IP_ADDRESS = 10.1.1.1\n[ROUTER_PROTOCOL_CONFIG]\n");
  ASSERT_EQ(configure_udp_media_binding_params(second.get()), 0);
  ASSERT_EQ(configure_udp_router_protocol_params(second.get()), 0);
  EXPECT_EQ(text(copy.binding.value.LOCAL_IP_ADDRESS), "10.9.9.9");
  EXPECT_EQ(text(copy.router.value.PROTOCOL_NAME), "ZERO");
  EXPECT_EQ(text(set(0).router.value.PROTOCOL_NAME), kOlder ? "" : "UDP_MB0");
  // A set copied from set 0 now, and a third one: each with its own texts.
  ASSERT_EQ(create_new_udp_config_index(), 2);
  EXPECT_EQ(text(set(2).binding.value.LOCAL_IP_ADDRESS), "10.1.1.1");
  // The second file names no thread, so set 0 went back to the default name and set 2 copied that.
  // The expected text has to keep this exact spelling.
  EXPECT_EQ(text(set(2).binding.value.RECV_THREAD.name), "RawRecveiverMB");
}

// A longer section name reads only the sections that begin with it, while
// the standard name also matches the longer section, which supplies set 0's
// values when it comes first.
TEST_F(UdpSetsTest, SectionNamesMatchByPrefix) {
  // LOCAL_RECV_PORT stands in both binding sections, MTU_SIZE only in the _B one and RECV_TIMEOUT
  // only in the standard one. The values therefore show which section each key was taken from.
  Database database(
      "[UDP_MEDIA_BINDING_CONFIG_B]\nLOCAL_RECV_PORT = 2001\nMTU_SIZE = 1400\n"
      "[UDP_MEDIA_BINDING_CONFIG]\nLOCAL_RECV_PORT = 1001\nRECV_TIMEOUT = 50\n"
      "[ROUTER_BUFFER_POOLS_B]\nPOOL_ENTRY = 8, 1500\n"
      "[ROUTER_BUFFER_POOLS]\nPOOL_ENTRY = 9, 900\n");
  ASSERT_EQ(create_new_udp_config_index(), 1);
  ASSERT_EQ(configure_udp_media_binding_params_by_name(database.get(), 1,
                                                       "UDP_MEDIA_BINDING_CONFIG_B"),
            0);
  // Both sections match the standard name, and each key takes its first match. The port is 2001
  // from the _B section, while RECV_TIMEOUT is missing there and comes from the later one as 50.
  ASSERT_EQ(configure_udp_media_binding_params(database.get()), 0);
  EXPECT_EQ(set(1).binding.value.LOCAL_RECV_PORT, 2001u);
  EXPECT_EQ(set(1).binding.value.MTU_SIZE, 1400u);
  EXPECT_EQ(set(1).binding.value.RECV_TIMEOUT, 200u) << "only the _B section was read";
  EXPECT_EQ(set(0).binding.value.LOCAL_RECV_PORT, 2001u) << "the _B section comes first";
  EXPECT_EQ(set(0).binding.value.RECV_TIMEOUT, 50u);
  // Every "POOL_ENTRY" of every matching section counts.
  ASSERT_EQ(configure_udp_buffer_pools_params_by_name(database.get(), 1, "ROUTER_BUFFER_POOLS_B"),
            0);
  ASSERT_EQ(configure_udp_buffer_pools_params(database.get()), 0);
  EXPECT_EQ(list_of(set(1).pools.configuration),
            (std::vector<zu_router_buffer_pool_entry>{{8, 1500}}));
  // Unlike single keys, pool entries add up. The standard name collects {8, 1500} and then {9,
  // 900} in file order, where the longer name found only the first.
  EXPECT_EQ(list_of(set(0).pools.configuration),
            (std::vector<zu_router_buffer_pool_entry>{{8, 1500}, {9, 900}}));
}

TEST_F(UdpSetsTest, PoolAccessorsChangeTheFirstEntryOfTheListTheNextBuildUses) {
  ASSERT_EQ(create_new_udp_config_index(), 1);
  uint32_t number = 0, size = 0;
  // The accessors without an index work on set 0, whose compiled-in first entry is 10 buffers of
  // 65536 bytes.
  EXPECT_EQ(configure_udp_media_binding_get_default_max_buffer_pool_bin(&number, &size), 0);
  EXPECT_EQ(number, 10u);
  EXPECT_EQ(size, 65536u);
  EXPECT_EQ(configure_udp_media_binding_set_default_max_buffer_pool_bin(12, 9000), 0);
  EXPECT_EQ(configure_udp_media_binding_get_default_max_number_buffers(), 12);
  EXPECT_EQ(configure_udp_media_binding_get_default_max_buffer_size(), 9000);
  // Each of these setters changes one half of the entry and keeps the other: {12, 9000} becomes
  // {13, 9000} and then {13, 9001}.
  EXPECT_EQ(configure_udp_media_binding_set_default_max_number_buffers(13), 0);
  EXPECT_EQ(configure_udp_media_binding_set_default_max_buffer_size(9001), 0);
  EXPECT_EQ(set(0).pools.configuration.entries[0], (zu_router_buffer_pool_entry{13, 9001}));
  // Set 1 was made before the changes and has a list of its own, so it keeps the compiled-in
  // entry.
  EXPECT_EQ(set(1).pools.configuration.entries[0], (zu_router_buffer_pool_entry{10, 65536}));

  // After a list was read, the accessors change that list's first entry.
  Database database("[ROUTER_BUFFER_POOLS]\nPOOL_ENTRY = 4, 100\nPOOL_ENTRY = 5, 200\n");
  ASSERT_EQ(configure_udp_buffer_pools_params_by_name(database.get(), 1, nullptr), 0);
  EXPECT_EQ(configure_udp_media_binding_set_default_max_buffer_size_by_index(1472, 1), 0);
  EXPECT_EQ(configure_udp_media_binding_set_default_max_number_buffers_by_index(6, 1), 0);
  // The first entry went from {4, 100} to {4, 1472} and then to {6, 1472}. The second entry is out
  // of the accessors' reach and stays {5, 200}.
  EXPECT_EQ(list_of(set(1).pools.configuration),
            (std::vector<zu_router_buffer_pool_entry>{{6, 1472}, {5, 200}}));
  EXPECT_EQ(configure_udp_media_binding_get_default_max_buffer_pool_bin_by_index(&number, &size, 1),
            0);
  EXPECT_EQ(number, 6u);
  EXPECT_EQ(size, 1472u);
}

TEST_F(UdpSetsTest, SingleTransportPoolAccessorsChangeTheirCompiledInEntry) {
  // One row for each transport: its accessor functions, the pool list they work on, the position
  // of the entry they change, and that entry's compiled-in value. The loop below runs the same
  // steps on each row.
  struct Case {
    const char *transport;
    void (*set_bin)(uint32_t, uint32_t);
    void (*set_number)(uint32_t);
    void (*set_size)(uint32_t);
    void (*get_bin)(uint32_t *, uint32_t *);
    uint32_t (*get_number)();
    uint32_t (*get_size)();
    // A reference to the live record, so the checks see what the setters did without looking the
    // list up again.
    qor_internal::PoolList &pools;
    uint32_t entry;
    zu_router_buffer_pool_entry compiled;
  };
// The argument is pasted into the function names and also used as a member of records(), so it has
// to be spelled as both. The expansion follows the member order of Case. set_number and set_size
// have the same type, so swapping them would still compile.
#define QOR_ACCESSORS(t)                                                                        \
  #t, &configure_##t##_media_binding_set_default_max_buffer_pool_bin,                           \
      &configure_##t##_media_binding_set_default_max_number_buffers,                            \
      &configure_##t##_media_binding_set_default_max_buffer_size,                               \
      &configure_##t##_media_binding_get_default_max_buffer_pool_bin,                           \
      &configure_##t##_media_binding_get_default_max_number_buffers,                            \
      &configure_##t##_media_binding_get_default_max_buffer_size, records().t.pools
  // The changed entry is not the same everywhere: udpf changes entry 0, the others entry 3. The
  // compiled-in sizes differ too, for example 1472 for local and 1024 for serial.
  const Case cases[] = {
      {QOR_ACCESSORS(udpf), 0, {10, 65536}},  {QOR_ACCESSORS(local), 3, {50, 1472}},
      {QOR_ACCESSORS(serial), 3, {50, 1024}}, {QOR_ACCESSORS(tcp), 3, {50, 1024}},
      {QOR_ACCESSORS(mq), 3, {50, 1472}},     {QOR_ACCESSORS(mqf), 3, {50, 1472}},
  };
#undef QOR_ACCESSORS
  for (const Case &c : cases) {
    SCOPED_TRACE(c.transport);
    uint32_t number = 0, size = 0;
    c.get_bin(&number, &size);
    EXPECT_EQ((zu_router_buffer_pool_entry{number, size}), c.compiled);
    c.set_bin(20, 2048);
    // The change is looked up in the compiled-in array here and through the configuration further
    // down. While no list has been read from a file, both show the same entry.
    EXPECT_EQ(c.pools.defaults[c.entry], (zu_router_buffer_pool_entry{20, 2048}));
    c.set_number(21);
    c.set_size(2049);
    EXPECT_EQ(c.get_number(), 21u);
    EXPECT_EQ(c.get_size(), 2049u);
    EXPECT_EQ(c.pools.configuration.entries[c.entry], (zu_router_buffer_pool_entry{21, 2049}));
  }
  // A list read from a file is not what they change.
  Database database("[ROUTER_BUFFER_POOLS]\nPOOL_ENTRY = 1, 64\n");
  // The list from the file now takes the place of the compiled-in one. The setter after it still
  // changes the compiled-in entry, so the list in use keeps {1, 64}. The indexed UDP accessors
  // differ here: they change the list that was read.
  ASSERT_EQ(configure_serial_buffer_pools_params(database.get()), 0);
  configure_serial_media_binding_set_default_max_buffer_pool_bin(22, 4096);
  EXPECT_EQ(list_of(records().serial.pools.configuration),
            (std::vector<zu_router_buffer_pool_entry>{{1, 64}}));
}

}  // namespace
