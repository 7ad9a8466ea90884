// The reference label database's print: the reference index, written
// straight to standard output under the database lock taken as reader.
#include <atomic>
#include <cstdio>

#include "router/reference_database_internal.hpp"
#include "router/router_database_internal.hpp"

namespace qor_internal {
namespace {

// Prints the reference index as text, one line for a node, in sections picked by bits of the
// request's mask: domains by tree and by list with their labels, then endpoints, then protocols.
// The lock is held as reader from the first walk to the flush, so the walks must leave nodes and
// trees unchanged. Stack names come from a callback kept in one atomic pointer, which stands
// outside the database and its lock.
std::atomic<ProtocolNameLookup> protocol_name_lookup{nullptr};

}  // namespace

// Null takes the callback away again, and names then print as "NULL". The release store pairs with
// the acquire load in protocol_name, so a thread that sees the new callback also sees what was
// written before it was set.
void set_database_protocol_name_lookup(ProtocolNameLookup lookup) {
  protocol_name_lookup.store(lookup, std::memory_order_release);
}

}  // namespace qor_internal

namespace qor_internal::label_database {
namespace {

// Readers print side by side, so the walks only read: the tree engine's own
// iteration keeps a cursor inside the tree.
const avl_tree_node *first_in_order(const avl_tree_node *node) {
  // An empty tree has a null root, and null ends the caller's loop before its first turn.
  if (node == nullptr) return nullptr;
  while (node->left != nullptr) node = node->left;
  return node;
}

// The successor is the leftmost node of the right subtree or, without one, the first ancestor
// reached from its left side. With root 2 over 1 and 3, node 1 goes to 2, 2 goes to 3, and 3
// climbs past 2 to null, the end.
const avl_tree_node *next_in_order(const avl_tree_node *node) {
  if (node->right != nullptr) return first_in_order(node->right);
  const avl_tree_node *parent = node->parent;
  while (parent != nullptr && parent->right == node) {
    node = parent;
    parent = parent->parent;
  }
  return parent;
}

const char *protocol_name(ZU_Router_Protocol_Type protocol) {
  // Loaded once into a local: a second load could find null after the test. The callback runs
  // under print's reader lock, so it must not wait for the writer side.
  const ProtocolNameLookup lookup = protocol_name_lookup.load(std::memory_order_acquire);
  const char *name = lookup != nullptr ? lookup(protocol) : nullptr;
  return name != nullptr ? name : "NULL";
}

#if QOR_OLDER_EDITION
using Address = unsigned long long;
inline Address address_of(const void *pointer) {
  return static_cast<Address>(reinterpret_cast<uintptr_t>(pointer));
}
// Pasted into the printf formats below, so it has to change together with Address, the type of the
// argument it consumes.
#define QOR_DB_ADDRESS "%016llX"
#else
using Address = const void *;
inline Address address_of(const void *pointer) { return pointer; }
#define QOR_DB_ADDRESS "%p"
#endif

// For the %d columns. A value above INT_MAX prints as negative, so 0xFFFFFFFF shows as -1.
int as_int(uint32_t value) { return static_cast<int>(value); }

void print_label(const char *kind, const LabelNode *label) {
  // Adds up the address counts of the stacks' references, so two references with counts 1 and 3
  // give PR Count 4, not 2.
  uint32_t protocol_count = 0;
  for (const zu_dlist_node *at = label->protocol_list.first; at != nullptr; at = at->next)
    protocol_count += reference_of(const_cast<zu_dlist_node *>(at))->media_address_count;
  std::printf("%s Node - Label    [" QOR_DB_ADDRESS "] - %d, Domain[" QOR_DB_ADDRESS
              "] - %d, Flags [%08X], Description[" QOR_DB_ADDRESS
              "], Reg Count %d, EP Count %d, PR Count %d\n",
              kind, address_of(label), as_int(label->label), address_of(label->domain),
              as_int(label->domain->domain), label->options, address_of(label->description),
              as_int(label->reference_count), as_int(label->endpoint_list.number_of_items),
              as_int(protocol_count));
}

// With both bits set the labels come out twice, once in key order and once in list order. The cast
// from tree node to label needs the tree node to be the label's first member.
void print_domain_labels(const DomainNode *domain, uint32_t mask) {
  if ((mask & ZU_ROUTER_PRINT_LABEL_TREE) != 0)
    for (const avl_tree_node *at = first_in_order(domain->labels.root); at != nullptr;
         at = next_in_order(at))
      print_label("Tree", reinterpret_cast<const LabelNode *>(at));
  if ((mask & ZU_ROUTER_PRINT_LABEL_LIST) != 0)
    for (const zu_dlist_node *at = domain->label_list.first; at != nullptr; at = at->next)
      print_label("List", label_of_list_link(const_cast<zu_dlist_node *>(at)));
}

void print_domain(const char *kind, const DomainNode *domain, uint32_t mask) {
  std::printf("\n");
  std::printf("%s Node - Domain   [" QOR_DB_ADDRESS "] - %d : # Unique Labels in Domain: %d\n",
              kind, address_of(domain), as_int(domain->domain),
              as_int(domain->label_list.number_of_items));
  print_domain_labels(domain, mask);
}

void print_protocol(const ProtocolNode *protocol) {
  const char *name = protocol_name(protocol->protocol);
  // Without the flag the references hang on the stack itself and make one line. With it they hang
  // on the address nodes, one line for each, and a stack without addresses prints nothing.
  if ((protocol->flags & ZU_ROUTER_PROTOCOL_FLAG_MULTIPLE_ADDRESSES) == 0) {
    std::printf("List Node - Protocol [" QOR_DB_ADDRESS "] - %d, Flags %08X, # Labels %d, %s\n",
                address_of(protocol->protocol), 0, protocol->flags,
                as_int(protocol->references.number_of_items), name);
    return;
  }
  for (const zu_dlist_node *at = protocol->addresses.first; at != nullptr; at = at->next) {
    const AddressNode *address =
        QOR_DB_OWNER(AddressNode, link, const_cast<zu_dlist_node *>(at));
#if QOR_OLDER_EDITION
    std::printf("List Node - Protocol [" QOR_DB_ADDRESS "] - %d, Flags %08X, # Labels %d, %s\n",
                address_of(protocol->protocol), as_int(address->media_address), protocol->flags,
                as_int(address->references.number_of_items), name);
#else
    std::printf("List Node - Protocol [%p] - Address[%u], Flags %08X, # Labels %d, %s\n",
                address_of(protocol->protocol), address->media_address, protocol->flags,
                as_int(address->references.number_of_items), name);
#endif
  }
}

}  // namespace

ZU_Status print(void *area, const zu_router_database_print_request *request) {
  if (request == nullptr) return ZU_Status_NULL_ARGUMENT;
  ReferenceDatabase &database = *static_cast<ReferenceDatabase *>(area);
  DatabaseLock lock(&database, ZU_RW_LOCK_READER);
  if (!lock.locked()) return lock.status();
  const uint32_t mask = request->mask;
  // Set once a node was printed, so that a blank line sets off a later section only when something
  // stands above it.
  bool printed = false;
  if ((mask & ZU_ROUTER_PRINT_DOMAIN_TREE) != 0) {
    for (const avl_tree_node *at = first_in_order(database.reference.domains.root); at != nullptr;
         at = next_in_order(at)) {
      print_domain("Tree", reinterpret_cast<const DomainNode *>(at), mask);
      printed = true;
    }
  }
  if ((mask & ZU_ROUTER_PRINT_DOMAIN_LIST) != 0) {
    if (printed) std::printf("\n");
    for (const zu_dlist_node *at = database.reference.domain_list.first; at != nullptr;
         at = at->next) {
      print_domain("List", domain_of_list_link(const_cast<zu_dlist_node *>(at)), mask);
      printed = true;
    }
  }
  if ((mask & ZU_ROUTER_PRINT_ENDPOINTS) != 0) {
    if (printed) std::printf("\n");
    for (const zu_dlist_node *at = database.endpoints.first; at != nullptr; at = at->next) {
      const EndpointNode *endpoint =
          QOR_DB_OWNER(EndpointNode, link, const_cast<zu_dlist_node *>(at));
      std::printf("List Node - Endpoint [" QOR_DB_ADDRESS "], Flags %08X, # Labels %d\n",
                  address_of(endpoint->endpoint), endpoint->flags,
                  as_int(endpoint->references.number_of_items));
      printed = true;
    }
  }
  if ((mask & ZU_ROUTER_PRINT_PROTOCOLS) != 0) {
    if (printed) std::printf("\n");
    for (const zu_dlist_node *at = database.protocols.first; at != nullptr; at = at->next)
      print_protocol(QOR_DB_OWNER(ProtocolNode, link, const_cast<zu_dlist_node *>(at)));
  }
  // Flushed before the lock's destructor runs, so buffered text is written out by the time the
  // caller gets its status.
  std::fflush(stdout);
  return ZU_Status_SUCCESS;
}

}  // namespace qor_internal::label_database
