/* Handles of the message router's objects, shared by every router header so
 * that each can name the others without including them. */
#ifndef QOR_ZU_ROUTER_TYPES_H
#define QOR_ZU_ROUTER_TYPES_H

#include "qor_base.h"

QOR_EXTERN_C_BEGIN

/* A router (labeled routing, registration traffic, bridging). */
typedef struct ZU_Router_Record *ZU_Router_Type;
/* One layer of a protocol stack (zu_router_protocol.h). */
typedef struct ZU_Router_Protocol_Record *ZU_Router_Protocol_Type;
/* A router buffer pool (zu_router_buffer.h). */
typedef struct ZU_Router_Buffer_Record *ZU_Router_Buffer_Type;
/* A router's label database. */
typedef struct ZU_Router_Database_Record *ZU_Router_Database_Type;
/* An endpoint. */
typedef struct ZU_Endpoint_Record *ZU_Endpoint_Type;

/* One router buffer as every layer receives it (zu_router_buffer.h). */
typedef struct routerProtocolHeaderStructure routerProtocolHeaderStructure;

QOR_EXTERN_C_END

#endif
