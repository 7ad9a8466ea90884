// Registration traffic between routers: the registration thread, the
// announcement of single labels, the handling of registration traffic that
// comes up a stack, and the bridge rules. The router core calls these entry
// points (router_internal.hpp); until registration traffic is in place they
// do nothing and report success.
#include "router/router_internal.hpp"

namespace qor::detail {

unsigned router_registration_thread(void * /*router*/) { return 0; }

ZU_Status router_send_registration_entry(ZU_Router_Record * /*router*/, uint32_t /*label*/,
                                         uint32_t /*domain*/, uint32_t /*action*/) {
  return ZU_Status_SUCCESS;
}

void router_receive_registration(ZU_Router_Record * /*router*/,
                                 ZU_Router_Protocol_Type /*layer*/,
                                 routerProtocolHeaderStructure * /*buffer*/) {}

void router_free_bridge_rules(ZU_Router_Record * /*router*/) {}

}  // namespace qor::detail
