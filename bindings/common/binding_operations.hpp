// Operations that the media bindings at the bottom of a stack share.
#pragma once

#include "qor/zu_router_types.h"
#include "qor/zu_status.h"

namespace qor_internal {

// The receive operation of a binding: nothing is sent up into the bottom of
// a stack, so a frame handed to it comes from the wrong direction (the older
// edition answers PORT_ERROR).
inline ZU_Status binding_receive_from_above(ZU_Router_Protocol_Type, routerProtocolHeaderStructure *) {
#if QOR_OLDER_EDITION
  return ZU_Status_PORT_ERROR;
#else
  return ZU_Status_WRONG_DIRECTION;
#endif
}

}  // namespace qor_internal
