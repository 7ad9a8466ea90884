// Internals of the label database object that the router and the tests use.
#pragma once

#include <cstdint>

#include "qor/zu_router_database.h"

// Slot 23's wrapper: the router withdraws bridge registrations through it;
// it is not part of the exported interface.
extern "C" ZU_Status ZU_Router_Database_Deregister_Bridge(ZU_Router_Database_Type database,
                                                          ZU_Router_Protocol_Type protocol,
                                                          uint32_t media_address, uint32_t label,
                                                          uint32_t domain);

namespace qor_internal {

// The private data of a live database (what every slot receives), or null.
void *router_database_private_data(ZU_Router_Database_Type database);

// True for a live database whose answers change only through its interface
// (the library's reference label database), with the number of calls that
// may have changed them so far in *changes.
bool router_database_cacheable(ZU_Router_Database_Type database, uint64_t *changes);

// Where the reference label database's print finds a stack's diagnostic name
// (the router's protocol-name list). Without a lookup, or when it returns
// null, the print shows "NULL". The lookup is called with the database lock
// held, so it must not call into the database.
using ProtocolNameLookup = const char *(*)(ZU_Router_Protocol_Type protocol);
void set_database_protocol_name_lookup(ProtocolNameLookup lookup);

}  // namespace qor_internal
