/* The whole C interface of the library. */
#ifndef QOR_QOR_H
#define QOR_QOR_H

#include "qor_base.h"
#include "port.h"
#include "zu_dlist.h"
#include "avl_tree.h"
#include "zu_log.h"
#include "byte_order.h"
#include "zu_status.h"
#include "zu_object.h"
#include "zu_mutex.h"
#include "zu_router_types.h"
#include "zu_router_buffer.h"
#include "zu_router_protocol.h"
#include "zu_router_database.h"
#include "zu_protocols.h"
#include "zu_textbook.h"
#include "zu_environment.h"
#include "zu_semaphore.h"
#include "zu_rw_lock.h"
#include "zu_signal.h"
#include "zu_thread.h"
#include "zu_event.h"
#include "zu_event_mapper.h"
#include "zu_clock.h"
#include "data_interchange.h"
#include "zu_encryptor.h"
#include "zu_message.h"
#include "zu_endpoint.h"
#include "zu_config.h"

#endif
