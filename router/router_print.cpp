// Router diagnostics: every router with its database, its stacks, and who
// receives, sends and bridges each label, logged at level 8.
#include <cstdint>

#include "qor/zu_log.h"
#include "qor/zu_router_database.h"
#include "qor/zu_router_registration.h"
#include "router/router_internal.hpp"
#include "router/router_registration.hpp"

namespace qor_internal {
namespace {

#if QOR_OLDER_EDITION
// This format piece and the return type of shown() form a pair and must change together, since the
// variadic ZU_Log can't convert a mismatched argument. Here a pointer becomes an integer printed
// as 16 zero-padded hex digits: 0x1A2B appears as 0000000000001A2B.
#define QOR_ROUTER_POINTER "%016llX"
unsigned long long shown(const void *pointer) {
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer));
}
#else
// With %p the pointer is passed through unconverted, and the width and prefix of the output are
// left to the C library.
#define QOR_ROUTER_POINTER "%p"
const void *shown(const void *pointer) { return pointer; }
#endif

// Matches the %d conversions in the log lines. Values above INT_MAX come out negative: 0xFFFFFFFF
// is logged as -1.
int as_int(uint32_t value) { return static_cast<int>(value); }

void log_router_line(const ZU_Router_Record *router) {
#if QOR_OLDER_EDITION
  ZU_Log(8, "Router - [%016llX]\n", shown(router));
#else
  ZU_Log(8, "Node %d Router - [%p]\n", as_int(router->node_id), shown(router));
#endif
}

// Runs `visit` for every router, then the closing blank line; or reports that
// there is no router at all.
void for_every_router(void (*visit)(ZU_Router_Record *router, void *context),
                      void *context = nullptr) {
  if (!for_each_router(visit, context)) {
    ZU_Log(1, "No Routers have been created!!!\n");
    return;
  }
  ZU_Log(8, "\n");
}

// Holds a label by value, so that the callback can run further queries without relying on the
// result record of the label query.
struct LabelKey {
  uint32_t label;
  uint32_t domain;
};

// Calls `each` for every label the router's registration index knows.
template <class Each>
void for_each_label(ZU_Router_Record *router, Each each) {
  ZU_Router_Database_Query_Type labels = nullptr;
  // When the query can't be opened there is nothing to close, and the router's section simply has
  // no entries below its heading.
  if (ZU_Router_Database_Query_Open(router->database, nullptr, ZU_ROUTER_QUERY_ALL_LABELS,
                                    &labels) != ZU_Status_SUCCESS)
    return;
  // The callback runs while this query is still open, so the per-label queries of the print
  // functions are nested inside it.
  while (const zu_router_query_result *result = ZU_Router_Database_Query_Next(labels))
    each(LabelKey{result->label, result->domain});
  ZU_Router_Database_Query_Close(labels);
}

// Calls `each` for every result of a keyed query for one label.
template <class Each>
void for_each_destination(ZU_Router_Record *router, const LabelKey &key, uint32_t query_type,
                          Each each) {
  // Value-initialised so that the fields not set below reach the query as zero.
  zu_router_query_key query_key{};
  query_key.label = key.label;
  query_key.domain = key.domain;
  ZU_Router_Database_Query_Type query = nullptr;
  if (ZU_Router_Database_Query_Open(router->database, &query_key, query_type, &query) !=
      ZU_Status_SUCCESS)
    return;
  while (const zu_router_query_result *result = ZU_Router_Database_Query_Next(query)) {
    // The callback gets its own copy, independent of the record that the query returned.
    const zu_router_query_result copy = *result;
    each(copy);
  }
  ZU_Router_Database_Query_Close(query);
}

// The unused second parameter is there to fit the visitor signature that for_every_router takes;
// the other print visitors have it for the same reason.
void print_database(ZU_Router_Record *router, void *) {
  zu_router_database_print_request request{};
  request.mask = ZU_ROUTER_PRINT_DOMAIN_TREE | ZU_ROUTER_PRINT_LABEL_TREE |
                 ZU_ROUTER_PRINT_DOMAIN_LIST | ZU_ROUTER_PRINT_LABEL_LIST;  // 51
  const ZU_Status status = ZU_Router_Database_Print(router->database, &request);
#if QOR_OLDER_EDITION
  (void)status;
#else
  // A failed print is reported at level 1 and doesn't stop the walk: the next router is still
  // visited.
  if (status != ZU_Status_SUCCESS) ZU_Log(1, "Print_Database_Query error\n");
#endif
}

void print_mapping(ZU_Router_Record *router, void *) {
#if QOR_OLDER_EDITION
  ZU_Log(8, "Router - [%016llX], Database[%016llX]\n", shown(router), shown(router->database));
#else
  ZU_Log(8, "Node %d Router - [%p], Database[%p]\n", as_int(router->node_id), shown(router),
         shown(router->database));
#endif
}

void print_protocols(ZU_Router_Record *router, void *) {
  log_router_line(router);
  ZU_Router_Database_Query_Type query = nullptr;
  if (ZU_Router_Database_Query_Open(router->database, nullptr, ZU_ROUTER_QUERY_ALL_PROTOCOLS,
                                    &query) != ZU_Status_SUCCESS)
    return;
  // Numbering starts again at 0 for each router, so an index identifies a stack only within its
  // router's section.
  int index = 0;
  while (const zu_router_query_result *result = ZU_Router_Database_Query_Next(query)) {
    ZU_Log(8, "%d) Registered Protocol [" QOR_ROUTER_POINTER "]\n", index++,
           shown(reinterpret_cast<const void *>(result->destination)));
  }
  ZU_Router_Database_Query_Close(query);
}

void print_internal(ZU_Router_Record *router, void *) {
  log_router_line(router);
  for_each_label(router, [router](const LabelKey &key) {
    for_each_destination(router, key, ZU_ROUTER_QUERY_RECEIVED,
                         [&key](const zu_router_query_result &result) {
                           // A received query can also yield stacks that bridge the label; those
                           // are left to print_bridges. A label without a local endpoint therefore
                           // produces no line here.
                           if (result.kind != ZU_ROUTER_RESULT_ENDPOINT) return;
                           // The label is shown in hex and in decimal, so label 26 reads [001A -
                           // (26)]. The address is padded to three places to keep the columns
                           // aligned.
                           ZU_Log(8,
                                  "Registered to Recv : Domain [%d] - Label [%04X - (%d)] - "
                                  "Addr [%3d] - Destination [" QOR_ROUTER_POINTER "]\n",
                                  as_int(key.domain), key.label, as_int(key.label),
                                  as_int(result.media_address),
                                  shown(reinterpret_cast<const void *>(result.destination)));
                         });
  });
}

void print_external(ZU_Router_Record *router, void *) {
  log_router_line(router);
  for_each_label(router, [router](const LabelKey &key) {
    for_each_destination(
        router, key, ZU_ROUTER_QUERY_LOCAL_SEND, [&key](const zu_router_query_result &result) {
          // This test has to come before the cast below: only for a protocol result is the
          // destination used as a stack, whose name is then looked up.
          if (result.kind != ZU_ROUTER_RESULT_PROTOCOL) return;
          auto *stack = reinterpret_cast<ZU_Router_Protocol_Type>(result.destination);
          ZU_Log(8,
                 "Registered to Send : Domain [%d] - Label [%04X - (%d)] - Addr [%3d] - "
                 "Destination [" QOR_ROUTER_POINTER "] - %s\n",
                 as_int(key.domain), key.label, as_int(key.label), as_int(result.media_address),
                 shown(stack), printable_protocol_name(stack));
        });
  });
}

void print_bridges(ZU_Router_Record *router, void *) {
  log_router_line(router);
  for_each_label(router, [router](const LabelKey &key) {
    // Same layout as print_external, but driven by the bridge query, so a label gets one line for
    // each bridging stack returned.
    for_each_destination(
        router, key, ZU_ROUTER_QUERY_BRIDGES, [&key](const zu_router_query_result &result) {
          if (result.kind != ZU_ROUTER_RESULT_PROTOCOL) return;
          auto *stack = reinterpret_cast<ZU_Router_Protocol_Type>(result.destination);
          ZU_Log(8,
                 "Registered to Bridge : Domain [%d] - Label [%04X - (%d)] - Addr [%3d] - "
                 "Destination [" QOR_ROUTER_POINTER "] - %s\n",
                 as_int(key.domain), key.label, as_int(key.label), as_int(result.media_address),
                 shown(stack), printable_protocol_name(stack));
        });
  });
}

}  // namespace

// Substitutes text for a missing name because the result goes to a %s conversion, where a null
// pointer is undefined behaviour.
const char *printable_protocol_name(ZU_Router_Protocol_Type protocol) {
  const char *name = router_protocol_name(protocol);
  return name != nullptr ? name : "NULL";
}

// The three registration listings cover every router, whatever argument is passed; the argument
// only selects the database printed at the end, and must not be null. With two routers, one call
// logs six router sections and then one database.
void print_registration_diagnostics(ZU_Router_Record *router) {
  Print_Router_Internal_Registration();
  Print_Router_External_Registration();
  Print_Router_Bridge_Registration();
  zu_router_database_print_request request{};
  request.mask = ZU_ROUTER_PRINT_DOMAIN_TREE | ZU_ROUTER_PRINT_LABEL_TREE |
                 ZU_ROUTER_PRINT_ENDPOINTS | ZU_ROUTER_PRINT_PROTOCOLS;  // 195
  // Unlike print_database, this ignores the status in both editions.
  ZU_Router_Database_Print(router->database, &request);
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

// Like the entry points below, this takes no router and logs a single level 1 message when none
// exists.
QOR_API void Print_Database_Query(void) { for_every_router(&print_database); }

QOR_API void Print_Router_Database_Mapping(void) { for_every_router(&print_mapping); }

QOR_API void Print_Router_Protocol_Registration(void) { for_every_router(&print_protocols); }

// Also the first step of print_registration_diagnostics, so a change to this output shows up there
// too.
QOR_API void Print_Router_Internal_Registration(void) { for_every_router(&print_internal); }

QOR_API void Print_Router_External_Registration(void) { for_every_router(&print_external); }

QOR_API void Print_Router_Bridge_Registration(void) { for_every_router(&print_bridges); }

}  // extern "C"
